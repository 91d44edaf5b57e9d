// The body every reader's fuzz target shares: the bytes are loaded by the
// graphic class the registry gives for an extension, as the picture does
// for a file, then drawn (which decodes a JPEG) and reduced as on a 16-bit
// screen. Any exception of ours is a clean refusal; anything else is a find.
#pragma once

#include <cstddef>
#include <cstdint>

// maxBitmapBytes caps each bitmap (TBitmap::SetMaxBytes) during the load: a
// reader whose every accepted header is made into a whole bitmap, however
// short the file, passes a smaller cap to keep each run quick.
int FuzzLoad(const char* extension, const uint8_t* data, size_t size, int64_t maxBitmapBytes = int64_t{256} << 20);

// The viewer's whole road for one file: the content's signature picks the
// format (Targa without one), the picture is loaded, fitted into a 256 x 192
// client area as the main window fits it (a JPEG's decode scale, a bitmap
// shrunk to fit, the others at actual size, cropped), prepared for a 16-bit
// screen and drawn into an offscreen picture of the fitted size. A header
// that only costs memory or time once drawn is found here.
int FuzzView(const uint8_t* data, size_t size);

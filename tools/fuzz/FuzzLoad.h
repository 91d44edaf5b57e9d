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

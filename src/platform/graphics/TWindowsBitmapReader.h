// Reads a Windows bitmap file (BITMAPFILEHEADER followed by a core, info, V4
// or V5 header) into a TBitmap, keeping the file's pixel format.
#pragma once

class TBitmap;
class TStream;

class TWindowsBitmapReader {
public:
    // Reads from the stream's position. Raises EInvalidGraphic with a clear
    // message for a malformed file and EOutOfResources for one too large.
    static void Read(TStream& stream, TBitmap& bitmap);
};

// The image data of a plain PNG read straight, without libpng: 8-bit grey,
// grey and alpha, RGB or RGBA, not interlaced, without a colour key. That is
// what photographs and screenshots are, and there libpng's zlib inflate is
// most of the decode; ISA-L inflates the same stream about twice as fast.
// Everything else, and every chunk before the image data, stays with libpng.
//
// The rows come out as libpng would give them (blue, green, red, straight
// alpha), and the file is judged as libpng judges it: a wrong CRC on an
// image data chunk, a broken deflate stream, a bad filter type or image data
// that ends before the last row while the file goes on are damage; a file
// that ends early keeps the rows that arrived; what follows the last row
// (more data, the stream's checksum) is not looked at.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class TStoredBytes;
class TStreamedRows;

class TPngImageData {
public:
    // Whether the straight reading takes a picture of this header.
    static bool Takes(int bitDepth, int colourType, bool interlaced, bool keyed);

    // The picture's header, and where its first IDAT chunk starts.
    TPngImageData(const TStoredBytes& data, int64_t firstIdat, uint32_t width, uint32_t height, int colourType);

    // Decodes the rows into out from the top, asking proceed before each
    // and ending early when told to; false when it stopped at damage or at
    // the end of the file.
    bool Run(TStreamedRows& out, const std::function<bool()>& proceed);

    // Rows handed over.
    int RowsDone() const { return FRowsDone; }
    // Whether it stopped because the file ended.
    bool RanOut() const { return FRanOut; }
    // Why it stopped, for damage.
    const std::string& Message() const { return FMessage; }

private:
    const TStoredBytes& FData;
    int64_t FPosition;
    uint32_t FWidth;
    uint32_t FHeight;
    int FColourType;
    int FRowsDone = 0;
    bool FRanOut = false;
    std::string FMessage;
};

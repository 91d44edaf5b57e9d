// Shrinking a picture by area averaging, fed one source row at a time from
// the top: every source pixel contributes to the output pixels it overlaps,
// in proportion to the overlap. A decoder can hand its rows over as they
// come, so the picture at its decoded size is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// How one output pixel is made from a run of input pixels along one axis,
// with weights in fixed point that sum to exactly 1 << bits.
struct TShrinkTaps {
    std::vector<int> First;  // first input index of each output pixel
    std::vector<int> Count;  // input pixels it covers
    std::vector<int> Offset; // where its weights start in Weights
    std::vector<uint32_t> Weights;
};

// Taps for in pixels to out pixels (1 <= out <= in) with bits-bit weights.
TShrinkTaps MakeShrinkTaps(int in, int out, int bits);

class TRowShrinker {
public:
    // Shrinks srcWidth x srcHeight to dstWidth x dstHeight (each at least 1
    // and no larger than the source's), writing output rows [firstRow,
    // endRow) as 0xFFRRGGBB words into dst, row y at dst + y * dstStride
    // bytes. Only the source rows those output rows cover are to be added:
    // FirstSourceRow() to EndSourceRow().
    TRowShrinker(int srcWidth, int srcHeight, int dstWidth, int dstHeight, uint8_t* dst, ptrdiff_t dstStride,
                 int firstRow, int endRow);
    // All of the output.
    TRowShrinker(int srcWidth, int srcHeight, int dstWidth, int dstHeight, uint8_t* dst, ptrdiff_t dstStride)
        : TRowShrinker(srcWidth, srcHeight, dstWidth, dstHeight, dst, dstStride, 0, dstHeight)
    {
    }

    int FirstSourceRow() const { return FFirstSource; }
    int EndSourceRow() const { return FEndSource; }

    // The next source row (FirstSourceRow() first), srcWidth words of
    // 0xAARRGGBB (alpha ignored). Output rows are written as they complete.
    void AddRow(const uint32_t* row);
    // Output rows written so far, from firstRow on.
    int RowsDone() const { return FRow - FFirstRow; }

private:
    void EmitRow();

    int FDstWidth;
    uint8_t* FDst;
    ptrdiff_t FDstStride;
    int FFirstRow;
    int FEndRow;
    int FFirstSource = 0;
    int FEndSource = 0;
    TShrinkTaps FAcross;
    TShrinkTaps FDown;
    int FRow;        // the output row being summed
    int FSourceRow;  // the next source row expected
    std::vector<uint32_t> FShrunk;  // the last source row shrunk across, 3 channels
    std::vector<uint32_t> FSum;     // sums for output row FRow, 3 channels
    std::vector<uint32_t> FNextSum; // sums for output row FRow + 1
};

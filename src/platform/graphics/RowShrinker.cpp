#include "graphics/RowShrinker.h"

#include <algorithm>
#include <cstring>

namespace {

// Across: 16-bit weights, so a channel sum stays below 255 << 16; it is
// kept as 8.8 fixed point. Down: 14-bit weights, so a sum of 8.8 values
// stays below 2^30.
constexpr int kAcrossBits = 16;
constexpr int kDownBits = 14;

} // namespace

// Input pixel i covers [i * out, (i + 1) * out) and output pixel o covers
// [o * in, (o + 1) * in) on a common axis of in * out units, so every
// overlap is an exact integer before it becomes a fixed-point fraction; the
// rounding remainder goes to the largest tap so each output keeps full
// weight.
TShrinkTaps MakeShrinkTaps(int in, int out, int bits)
{
    TShrinkTaps t;
    t.First.resize(static_cast<size_t>(out));
    t.Count.resize(static_cast<size_t>(out));
    t.Offset.resize(static_cast<size_t>(out));
    const int64_t inL = in, outL = out, one = int64_t(1) << bits;
    for (int o = 0; o < out; ++o) {
        const int64_t lo = o * inL, hi = (o + 1) * inL;
        const int first = static_cast<int>(lo / outL);
        const int last = static_cast<int>((hi - 1) / outL);
        t.First[static_cast<size_t>(o)] = first;
        t.Count[static_cast<size_t>(o)] = last - first + 1;
        t.Offset[static_cast<size_t>(o)] = static_cast<int>(t.Weights.size());
        int64_t sum = 0;
        size_t largest = t.Weights.size();
        uint32_t largestWeight = 0;
        for (int i = first; i <= last; ++i) {
            const int64_t overlap = std::min<int64_t>((i + 1) * outL, hi) - std::max<int64_t>(i * outL, lo);
            const auto w = static_cast<uint32_t>(overlap * one / inL);
            if (w > largestWeight) {
                largest = t.Weights.size();
                largestWeight = w;
            }
            t.Weights.push_back(w);
            sum += w;
        }
        t.Weights[largest] += static_cast<uint32_t>(one - sum);
    }
    return t;
}

TRowShrinker::TRowShrinker(int srcWidth, int srcHeight, int dstWidth, int dstHeight, uint8_t* dst,
                           ptrdiff_t dstStride, int firstRow, int endRow)
    : FDstWidth(dstWidth), FDst(dst), FDstStride(dstStride), FFirstRow(firstRow), FEndRow(endRow),
      FAcross(MakeShrinkTaps(srcWidth, dstWidth, kAcrossBits)), FDown(MakeShrinkTaps(srcHeight, dstHeight, kDownBits)),
      FRow(firstRow), FShrunk(static_cast<size_t>(dstWidth) * 3), FSum(FShrunk.size()), FNextSum(FShrunk.size())
{
    if (firstRow < endRow) {
        FFirstSource = FDown.First[static_cast<size_t>(firstRow)];
        FEndSource = FDown.First[static_cast<size_t>(endRow - 1)] + FDown.Count[static_cast<size_t>(endRow - 1)];
    }
    FSourceRow = FFirstSource;
}

void TRowShrinker::AddRow(const uint32_t* row)
{
    const int sy = FSourceRow++;
    if (FRow >= FEndRow)
        return;

    // Across.
    const uint32_t* weightsAcross = FAcross.Weights.data();
    uint32_t* a = FShrunk.data();
    for (int x = 0; x < FDstWidth; ++x, a += 3) {
        const uint32_t* p = row + FAcross.First[static_cast<size_t>(x)];
        const uint32_t* wx = weightsAcross + FAcross.Offset[static_cast<size_t>(x)];
        const int n = FAcross.Count[static_cast<size_t>(x)];
        uint32_t r = 0, g = 0, b = 0;
        for (int j = 0; j < n; ++j) {
            const uint32_t v = p[j], w = wx[j];
            r += w * ((v >> 16) & 0xFF);
            g += w * ((v >> 8) & 0xFF);
            b += w * (v & 0xFF);
        }
        a[0] = (r + 128) >> 8;
        a[1] = (g + 128) >> 8;
        a[2] = (b + 128) >> 8;
    }

    // Down: a source row reaches the output row being summed and, where it
    // straddles their border, the next one.
    auto add = [&](int y, std::vector<uint32_t>& sum) {
        const size_t i = static_cast<size_t>(y);
        const int first = FDown.First[i];
        if (sy < first || sy >= first + FDown.Count[i])
            return;
        const uint32_t weight = FDown.Weights[static_cast<size_t>(FDown.Offset[i] + (sy - first))];
        const uint32_t* shrunk = FShrunk.data();
        uint32_t* s = sum.data();
        for (size_t k = 0, n = sum.size(); k < n; ++k)
            s[k] += weight * shrunk[k];
    };
    add(FRow, FSum);
    if (FRow + 1 < FEndRow)
        add(FRow + 1, FNextSum);

    while (FRow < FEndRow) {
        const size_t i = static_cast<size_t>(FRow);
        if (sy < FDown.First[i] + FDown.Count[i] - 1)
            break;
        EmitRow();
    }
}

void TRowShrinker::EmitRow()
{
    auto* out = reinterpret_cast<uint32_t*>(FDst + FDstStride * FRow);
    constexpr int kShift = 8 + kDownBits;
    constexpr uint32_t kHalf = 1u << (kShift - 1);
    const uint32_t* s = FSum.data();
    for (int x = 0; x < FDstWidth; ++x, s += 3)
        out[x] = 0xFF000000u | ((s[0] + kHalf) >> kShift) << 16 | ((s[1] + kHalf) >> kShift) << 8 |
                 ((s[2] + kHalf) >> kShift);
    FSum.swap(FNextSum);
    std::fill(FNextSum.begin(), FNextSum.end(), 0u);
    ++FRow;
}

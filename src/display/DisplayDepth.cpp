#include "display/DisplayDepth.h"

#include "graphics/TBitmap.h"
#include "graphics/TScreen.h"
#include "ui/TApplication.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define IMGVIEW_REDUCE_SSSE3 1
#endif

int32_t DisplayBits = 0;
int32_t Levels5Bit[256];
int32_t Levels6Bit[256];

void MeasureDisplayDepth()
{
    DisplayBits = 0;
    switch (const int bits = TScreen::BitsPerPixel()) {
    case 8:
    case 15:
    case 16:
    case 24:
    case 32: DisplayBits = bits; break;
    default: break;
    }
    for (int i = 0; i < 256; ++i)
        Levels5Bit[i] = i * 248 / 255;
    for (int i = 0; i < 256; ++i)
        Levels6Bit[i] = i * 252 / 255;
}

namespace {

// One row. The stored byte keeps its low bits (the screen ignores them) and
// the same bits travel on as the carry, so the run's average stays exact.
//
// The carry after a pixel is (level + carry) mod 8 (mod 4 for 6-bit green),
// which is the running sum of the levels mod 8. Keeping the unmasked sum
// leaves one addition on the dependency chain from pixel to pixel instead
// of a table load, an addition and a mask; unsigned wrap-around keeps the
// low bits exact.
template <int Stride>
void ReduceRow(uint8_t* p, int width, const int32_t* greenTable, uint32_t greenMask, uint32_t sum[3])
{
    uint32_t s0 = sum[0], s1 = sum[1], s2 = sum[2];
    for (int x = 0; x < width; ++x, p += Stride) {
        const uint32_t l0 = static_cast<uint32_t>(Levels5Bit[p[0]]);
        const uint32_t l1 = static_cast<uint32_t>(greenTable[p[1]]);
        const uint32_t l2 = static_cast<uint32_t>(Levels5Bit[p[2]]);
        p[0] = static_cast<uint8_t>(l0 + (s0 & 7));
        p[1] = static_cast<uint8_t>(l1 + (s1 & greenMask));
        p[2] = static_cast<uint8_t>(l2 + (s2 & 7));
        s0 += l0;
        s1 += l1;
        s2 += l2;
    }
    sum[0] = s0;
    sum[1] = s1;
    sum[2] = s2;
}


#ifdef IMGVIEW_REDUCE_SSSE3
// The same reduction sixteen bytes at a time. Levels are computed instead of
// looked up: floor(v * f / 255) == (x + (x >> 8) + 1) >> 8 with x = v * f for
// every byte v and f = 248 or 252, so the results equal the tables. The
// carries are exclusive running sums of the levels per channel, formed with
// byte shifts inside a register and a shuffle that hands each register the
// totals of the one before it.

__attribute__((target("ssse3"))) inline __m128i ComputeLevels(__m128i x, __m128i factorLo, __m128i factorHi)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi16(1);
    __m128i lo = _mm_mullo_epi16(_mm_unpacklo_epi8(x, zero), factorLo);
    __m128i hi = _mm_mullo_epi16(_mm_unpackhi_epi8(x, zero), factorHi);
    lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(lo, _mm_srli_epi16(lo, 8)), one), 8);
    hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(hi, _mm_srli_epi16(hi, 8)), one), 8);
    return _mm_packus_epi16(lo, hi);
}

// The lane layout of one 16-byte register that starts at byte offset start
// of a row of pixels of stride bytes: per lane its level factor, carry mask
// and, for the shuffle, where the previous register's last lane of the same
// channel is.
struct LaneLayout {
    __m128i factorLo, factorHi, mask, fromPrevious;
};

LaneLayout MakeLayout(int start, int stride, int previousStart, bool sixBitGreen)
{
    alignas(16) uint16_t factor[16];
    alignas(16) uint8_t mask[16];
    alignas(16) uint8_t from[16];
    for (int j = 0; j < 16; ++j) {
        const int channel = (start + j) % stride;
        const bool green = channel == 1 && sixBitGreen;
        factor[j] = channel == 3 ? 0 : green ? 252 : 248;
        mask[j] = channel == 3 ? 0 : green ? 3 : 7;
        int k = 15;
        while (k > 0 && (previousStart + k) % stride != channel)
            --k;
        from[j] = static_cast<uint8_t>(k);
    }
    return {_mm_load_si128(reinterpret_cast<const __m128i*>(factor)),
            _mm_load_si128(reinterpret_cast<const __m128i*>(factor + 8)),
            _mm_load_si128(reinterpret_cast<const __m128i*>(mask)),
            _mm_load_si128(reinterpret_cast<const __m128i*>(from))};
}

// Reduces one register; running holds, per lane, the sum of the levels of
// that lane's channel before the register. Returns the inclusive sums.
template <int Stride>
__attribute__((target("ssse3"))) inline __m128i ReduceRegister(uint8_t* p, const LaneLayout& layout,
                                                               __m128i running)
{
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i levels = ComputeLevels(x, layout.factorLo, layout.factorHi);
    __m128i sums = _mm_add_epi8(levels, _mm_slli_si128(levels, Stride));
    sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 2 * Stride));
    if constexpr (Stride == 3)
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 12));
    sums = _mm_add_epi8(sums, running);
    const __m128i carries = _mm_and_si128(_mm_sub_epi8(sums, levels), layout.mask);
    __m128i out = _mm_add_epi8(levels, carries);
    if constexpr (Stride == 4) {
        // The fourth byte of a 32-bit pixel is never touched.
        const __m128i fourth = _mm_set1_epi32(static_cast<int>(0xFF000000u));
        out = _mm_or_si128(out, _mm_and_si128(x, fourth));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), out);
    return sums;
}

// Reduces whole blocks of 16 pixels and returns how many pixels it did; sum
// carries the running sums in and out.
template <int Stride>
__attribute__((target("ssse3"))) int ReduceRowSsse3(uint8_t* p, int width, bool sixBitGreen, uint32_t sum[3])
{
    const int blocks = width / 16;
    if (blocks == 0)
        return 0;
    constexpr int registers = Stride == 3 ? 3 : 4; // 16 pixels
    LaneLayout layout[registers];
    for (int r = 0; r < registers; ++r)
        layout[r] = MakeLayout(16 * r, Stride, 16 * ((r + registers - 1) % registers), sixBitGreen);
    alignas(16) uint8_t start[16];
    for (int j = 0; j < 16; ++j)
        start[j] = j % Stride == 3 ? 0 : static_cast<uint8_t>(sum[j % Stride]);
    __m128i running = _mm_load_si128(reinterpret_cast<const __m128i*>(start));
    for (int b = 0; b < blocks; ++b, p += 16 * Stride) {
        for (int r = 0; r < registers; ++r) {
            const __m128i sums = ReduceRegister<Stride>(p + 16 * r, layout[r], running);
            running = _mm_shuffle_epi8(sums, layout[(r + 1) % registers].fromPrevious);
        }
    }
    alignas(16) uint8_t end[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(end), running);
    for (int k = 0; k < 3; ++k)
        sum[k] = end[k];
    return blocks * 16;
}

bool HaveSsse3()
{
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}
#endif

template <int Stride>
void ReduceRowFast(uint8_t* p, int width, bool sixBitGreen, uint32_t sum[3])
{
    int done = 0;
#ifdef IMGVIEW_REDUCE_SSSE3
    if (HaveSsse3())
        done = ReduceRowSsse3<Stride>(p, width, sixBitGreen, sum);
#endif
    ReduceRow<Stride>(p + done * Stride, width - done, sixBitGreen ? Levels6Bit : Levels5Bit,
                      sixBitGreen ? 3u : 7u, sum);
}

} // namespace

// 5-5-5 on 8- and 15-bit screens, 5-6-5 on 16-bit ones, else unchanged.
bool ReducesToDisplayDepth() { return DisplayBits == 8 || DisplayBits == 15 || DisplayBits == 16; }

void ReduceToDisplayDepth(TBitmap& bitmap)
{
    const TPixelFormat format = bitmap.PixelFormat();
    const bool trueColour = format == pf24bit || format == pf32bit;
    const bool reduce = ReducesToDisplayDepth();
    // Running sums of the levels per channel; their low bits are the carries.
    uint32_t carry[3] = {0, 0, 0};
    const int width = bitmap.GetWidth();
    const int height = bitmap.GetHeight();
    for (int row = 0; row < height; ++row) {
        if (trueColour && reduce) {
            uint8_t* p = bitmap.ScanLine(row);
            if (format == pf32bit)
                ReduceRowFast<4>(p, width, DisplayBits == 16, carry);
            else
                ReduceRowFast<3>(p, width, DisplayBits == 16, carry);
        }
        if (row % 100 == 0)
            TApplication::ProcessMessages();
    }
    bitmap.SetModified(true);
}

void ReduceLoaded(TGraphic& graphic)
{
    if (graphic.ClassType().Traits.Reduce != TReduction::AfterLoad)
        return;
    TBitmap* pixels = graphic.ShownPixels();
    if (pixels)
        ReduceToDisplayDepth(*pixels);
    if (pixels != &graphic)
        graphic.Changed(&graphic);
}

void ReduceDecoded(TGraphic& graphic)
{
    if (graphic.ClassType().Traits.Reduce != TReduction::AfterDecode)
        return;
    if (TBitmap* pixels = graphic.ShownPixels())
        ReduceToDisplayDepth(*pixels);
}

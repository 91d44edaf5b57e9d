// ReduceToDisplayDepth on a 6000 x 4000 24-bit bitmap at 16 bits per pixel,
// beside a plain copy of the same bytes.
#include "display/DisplayDepth.h"
#include "graphics/TBitmap.h"
#include "graphics/TScreen.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// Steps a linear congruential generator once per byte and keeps the top 8 bits, the ones that vary
// best. The seed is fixed, so both benchmarks start from identical pixels on each run.
void Fill(TBitmap& bitmap)
{
    bitmap.SetSize(kWidth, kHeight, pf24bit);
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* p = bitmap.ScanLine(y);
        for (int64_t i = 0; i < bitmap.BytesPerLine(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            p[i] = static_cast<uint8_t>(seed >> 24);
        }
    }
}

void BM_PlainCopy(benchmark::State& state)
{
    TBitmap bitmap;
    Fill(bitmap);
    // One memcpy from ScanLine(0) covers the whole picture only because the rows lie one after
    // another from the top row onwards, BytesPerLine apart. The length therefore counts whole
    // lines, with whatever padding they have.
    const size_t bytes = static_cast<size_t>(bitmap.BytesPerLine()) * kHeight;
    std::vector<uint8_t> target(bytes);
    for (auto _ : state) {
        std::memcpy(target.data(), bitmap.ScanLine(0), bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_ReduceToDisplayDepth16(benchmark::State& state)
{
    // The override has to be in place before the depth is measured, or the measuring could not see
    // the 16 bits.
    TScreen::SetBitsPerPixelOverride(16);
    MeasureDisplayDepth();
    TBitmap bitmap;
    Fill(bitmap);
    const int64_t bytes = bitmap.BytesPerLine() * kHeight;
    for (auto _ : state) {
        ReduceToDisplayDepth(bitmap);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

} // namespace

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReduceToDisplayDepth16)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

// Loading a 4000 x 3000 Targa (24- and 16-bit) from memory, beside a plain
// copy of the same file bytes (into fresh memory, and into a buffer that is
// already there) and beside making and filling a new bitmap of that size.
#include "display/DisplayDepth.h"
#include "formats/TQRNImage.h"
#include "TgaFixtures.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <sys/mman.h>
#include <vector>

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

std::vector<uint8_t> MakeFile(uint8_t depth)
{
    tgafixtures::TgaFields f;
    f.width = kWidth;
    f.height = kHeight;
    f.pixelDepth = depth;
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * (depth / 8));
    uint32_t seed = 12345;
    for (uint8_t& b : pixels) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return tgafixtures::TgaFile(f, pixels);
}

const std::vector<uint8_t>& File(uint8_t depth)
{
    static const std::vector<uint8_t> file24 = MakeFile(24);
    static const std::vector<uint8_t> file16 = MakeFile(16);
    return depth == 24 ? file24 : file16;
}

// The file's bytes copied into fresh memory, which the system hands out page
// by page as it is first written, just as it does a new bitmap's pixels.
// Mapped directly so that the allocator cannot hand back warm memory.
void BM_PlainCopy(benchmark::State& state)
{
    const std::vector<uint8_t>& file = File(static_cast<uint8_t>(state.range(0)));
    for (auto _ : state) {
        void* target = ::mmap(nullptr, file.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (target == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            break;
        }
        std::memcpy(target, file.data(), file.size());
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
        ::munmap(target, file.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}

// The same copy into memory that is already in use: the bare cost of moving
// the bytes.
void BM_PlainCopyWarm(benchmark::State& state)
{
    const std::vector<uint8_t>& file = File(static_cast<uint8_t>(state.range(0)));
    std::vector<uint8_t> target(file.size());
    for (auto _ : state) {
        std::memcpy(target.data(), file.data(), file.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}

// What every load pays before reading a byte: a new 4000 x 3000 32-bit
// bitmap, each of its pixels written once.
void BM_NewBitmapFilled(benchmark::State& state)
{
    for (auto _ : state) {
        TBitmap bitmap;
        bitmap.SetSize(kWidth, kHeight, pf32bit);
        std::memset(bitmap.ScanLine(0), 0x5A, static_cast<size_t>(bitmap.BytesPerLine()) * kHeight);
        benchmark::DoNotOptimize(bitmap.ScanLine(0));
        benchmark::ClobberMemory();
    }
}

void BM_LoadTarga(benchmark::State& state)
{
    DisplayBits = 32;
    const std::vector<uint8_t>& file = File(static_cast<uint8_t>(state.range(0)));
    TMemoryStream stream(file.data(), static_cast<int64_t>(file.size()));
    for (auto _ : state) {
        // Each load makes its bitmap afresh, as the viewer's picture does.
        TQRNImage image;
        image.LoadFromStream(stream);
        benchmark::DoNotOptimize(image.Bitmap());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}

} // namespace

BENCHMARK(BM_PlainCopy)->ArgName("bits")->Arg(24)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopyWarm)->ArgName("bits")->Arg(24)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewBitmapFilled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTarga)->ArgName("bits")->Arg(24)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

// Loading a 6000 x 4000 24-bit Windows bitmap file (bottom-up and top-down
// rows), beside a plain read of the same file's bytes into fresh memory.
#include "BmpFixtures.h"
#include "core/TStream.h"
#include "graphics/TBitmap.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// The test file, written once to the temporary folder and removed at exit.
class TBenchFile {
public:
    // The process id in the name keeps two runs at the same time from sharing a file. The
    // temporary stream closes at the end of its statement, so the file is complete when the
    // constructor returns.
    explicit TBenchFile(bool topDown)
    {
        FPath = std::filesystem::temp_directory_path() /
                ("imgview-bench-" + std::to_string(::getpid()) + (topDown ? "-topdown.bmp" : ".bmp"));
        std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * 3 * kHeight); // 18000-byte rows: no padding
        uint32_t seed = 12345;
        for (uint8_t& b : pixels) {
            // A fixed seed gives the same noise in every run; the top byte of the 32-bit state is
            // taken because the low bits of such a generator repeat with short periods.
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(seed >> 24);
        }
        const auto file = bmpfixtures::MakeBmp(
            bmpfixtures::BmpLayout().Size(kWidth, topDown ? -kHeight : kHeight).Bits(24), pixels);
        std::ofstream(FPath, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                     static_cast<std::streamsize>(file.size()));
    }
    ~TBenchFile() { std::filesystem::remove(FPath); }
    std::string Path() const { return FPath.string(); }

private:
    std::filesystem::path FPath;
};

// The first call writes both files, whichever is asked for, so callers fetch the path before their
// timed loop.
const TBenchFile& File(bool topDown)
{
    static const TBenchFile bottomUp(false);
    static const TBenchFile topDownFile(true);
    return topDown ? topDownFile : bottomUp;
}

void BM_PlainRead(benchmark::State& state)
{
    const std::string path = File(false).Path();
    int64_t bytes = 0;
    for (auto _ : state) {
        TFileStream stream(path);
        bytes = stream.Size();
        // A plain new[] leaves the bytes unset, where make_unique would first zero all of them,
        // some 72 MB, and add that to the read's time.
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(bytes)]);
        stream.ReadBuffer(buffer.get(), bytes);
        benchmark::DoNotOptimize(buffer.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void BM_LoadBitmap(benchmark::State& state)
{
    const std::string path = File(state.range(0) != 0).Path();
    int64_t bytes = 0;
    for (auto _ : state) {
        // Opened afresh in each iteration, so the load starts at the first byte; opening the file
        // and making and freeing the bitmap are part of the time, as in the plain read.
        TFileStream stream(path);
        bytes = stream.Size();
        TBitmap bitmap;
        bitmap.LoadFromStream(stream);
        benchmark::DoNotOptimize(bitmap.ScanLine(0));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

} // namespace

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBitmap)->ArgName("topDown")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

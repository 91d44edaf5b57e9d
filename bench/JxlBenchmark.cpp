// Decoding JPEG XL through TJXLImage (the file's bytes taken from a stream,
// the header checks, libjxl's decode on its thread pool fed a piece at a
// time, the rows written straight into the bitmap) beside libjxl's own plain
// decode of the same bytes (the whole file at once, RGBA into one buffer, on
// the same pool), in the same run.
//
// The pictures: the shared benchmark's photo-4000x3000.jxl (lossy, cjxl -q 90
// -e 3; ../shared/bench/make-images.sh), taken from $BENCH_IMAGES (default
// /tmp/viewer-bench/images), and a 2000 x 1500 lossless picture encoded
// here once. Both decoders use several threads, so the figures are
// wall-clock milliseconds, the two in turn within each iteration.
#include "codecs/jxl/TJXLImage.h"
#include "core/TByteBuffer.h"
#include "core/TStream.h"

#include "JxlFixtures.h"

#include <benchmark/benchmark.h>
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> SharedPicture()
{
    const char* dir = std::getenv("BENCH_IMAGES");
    const std::string path = std::string(dir ? dir : "/tmp/viewer-bench/images") + "/photo-4000x3000.jxl";
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Smooth shading with a fine grain, as a photograph has.
jxlfixtures::Rgba Photograph(int x, int y)
{
    const double u = x / 2000.0;
    const double v = y / 1500.0;
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    jxlfixtures::Rgba p{0, 0, 0, 255};
    for (int c = 0; c < 3; ++c) {
        double s = 128 + 60 * std::sin(6.0 * u + 2.0 * c) * std::cos(4.0 * v - c) + 40 * (u - v) * (c - 1);
        s += static_cast<int>((h >> (8 * c)) & 15) - 8;
        p[static_cast<size_t>(c)] = static_cast<uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s);
    }
    return p;
}

const std::vector<uint8_t>& Bytes(int which)
{
    static const std::vector<uint8_t> lossy = SharedPicture();
    static const std::vector<uint8_t> lossless = jxlfixtures::Encode(2000, 1500, Photograph);
    return which == 0 ? lossy : lossless;
}

const char* Name(int which) { return which == 0 ? "lossy 4000x3000" : "lossless 2000x1500"; }

// libjxl on its own: the whole file, the full image into one RGBA buffer.
bool DecodeDirect(const std::vector<uint8_t>& bytes)
{
    JxlDecoder* decoder = JxlDecoderCreate(nullptr);
    void* runner = JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads());
    JxlDecoderSetParallelRunner(decoder, JxlThreadParallelRunner, runner);
    JxlDecoderSubscribeEvents(decoder, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
    JxlDecoderSetInput(decoder, bytes.data(), bytes.size());
    JxlDecoderCloseInput(decoder);
    const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    // A fresh block from the allocator the bitmap's rows come from, as the
    // graphic's are on every load.
    TBlock pixels;
    bool ok = false;
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
        if (status == JXL_DEC_BASIC_INFO)
            continue;
        if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            size_t size = 0;
            JxlDecoderImageOutBufferSize(decoder, &format, &size);
            pixels = AllocateBlock(size);
            JxlDecoderSetImageOutBuffer(decoder, &format, pixels.get(), size);
            continue;
        }
        ok = status == JXL_DEC_FULL_IMAGE;
        break;
    }
    benchmark::DoNotOptimize(pixels.get());
    JxlThreadParallelRunnerDestroy(runner);
    JxlDecoderDestroy(decoder);
    return ok;
}

void DecodeThroughGraphic(TMemoryStream& stream)
{
    stream.SetPosition(0);
    TJXLImage image;
    image.LoadFromStream(stream);
    benchmark::DoNotOptimize(image.ScanLine(0));
}

double Milliseconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Ours beside libjxl's plain decode, wall clock, in turn. Argument: 0 the
// shared lossy photograph, 1 lossless.
void BM_JxlWrapperRatio(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    const std::vector<uint8_t>& bytes = Bytes(which);
    if (bytes.empty()) {
        state.SkipWithError("no photo-4000x3000.jxl: run ../shared/bench/make-images.sh");
        return;
    }
    TMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    double direct = 0;
    double ours = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!DecodeDirect(bytes))
            state.SkipWithError("libjxl failed");
        auto t1 = std::chrono::steady_clock::now();
        direct += Milliseconds(t1 - t0);
        t0 = std::chrono::steady_clock::now();
        DecodeThroughGraphic(stream);
        t1 = std::chrono::steady_clock::now();
        ours += Milliseconds(t1 - t0);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["libjxl_ms"] = direct / n;
    state.counters["TJXLImage_ms"] = ours / n;
    state.counters["ratio"] = direct > 0 ? ours / direct : 0;
    state.SetLabel(Name(which));
}
BENCHMARK(BM_JxlWrapperRatio)->ArgName("lossless")->DenseRange(0, 1)->Iterations(6)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

// Decoding WebP through TWebPImage (the file's bytes taken from a stream,
// the checks, the decode into the bitmap's rows) beside libwebp's own plain
// decode of the same bytes (WebPDecodeBGRAInto into a buffer of the same
// rows, a fresh block from the allocator the bitmap's rows come from, as
// the viewer's are for every picture: with calloc, glibc handed the 12 MB
// lossless buffer back warm from the run before, and mapped the 48 MB lossy
// one afresh in pages of 4 KiB, whose faults took more time than the
// decode's difference), in the same run. The pictures: a 4000 x 3000 photograph-like
// picture, lossy at quality 90 (as the shared benchmark's cwebp -q 90
// makes it), and a 2000 x 1500 one, lossless. Both are encoded once, with
// libwebp's encoder, when first used. Decoding is single-threaded, so the
// CPU time is the figure to compare on a busy machine.
//
// BM_WebpWrapperRatio runs both in turn and reports the ratio of their CPU
// times, the figure to read against the 1.1 target.
#include "codecs/webp/TWebPImage.h"
#include "core/TByteBuffer.h"
#include "core/TStream.h"

#include "CpuRatio.h"

#include <benchmark/benchmark.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Sample {
    int width;
    int height;
    std::vector<uint8_t> bytes;
};

// Smooth shading with a fine grain, as a photograph has.
std::vector<uint8_t> Photograph(int width, int height)
{
    std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
            const double u = x / static_cast<double>(width);
            const double v = y / static_cast<double>(height);
            uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
            h ^= h >> 15;
            h *= 0x2c1b3c6du;
            for (int c = 0; c < 3; ++c) {
                double s = 128 + 60 * std::sin(6.0 * u + 2.0 * c) * std::cos(4.0 * v - c) + 40 * (u - v) * (c - 1);
                s += static_cast<int>((h >> (8 * c)) & 15) - 8; // grain of +-8
                p[c] = static_cast<uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s);
            }
            p[3] = 255;
        }
    return bgra;
}

Sample Encode(int width, int height, bool lossless)
{
    const std::vector<uint8_t> bgra = Photograph(width, height);
    uint8_t* out = nullptr;
    const size_t size = lossless ? WebPEncodeLosslessBGRA(bgra.data(), width, height, width * 4, &out)
                                 : WebPEncodeBGRA(bgra.data(), width, height, width * 4, 90, &out);
    if (size == 0)
        throw std::runtime_error("libwebp could not encode the benchmark's picture");
    Sample sample{width, height, std::vector<uint8_t>(out, out + size)};
    WebPFree(out);
    return sample;
}

const Sample& Picture(int which)
{
    static const Sample lossy = Encode(4000, 3000, false);
    static const Sample lossless = Encode(2000, 1500, true);
    return which == 0 ? lossy : lossless;
}

// libwebp on its own: the whole picture into fresh rows.
bool DecodeDirect(const Sample& sample)
{
    const size_t stride = static_cast<size_t>(sample.width) * 4;
    const size_t size = stride * sample.height;
    TBlock block = AllocateBlock(size);
    uint8_t* pixels = block.get();
    const bool ok = WebPDecodeBGRAInto(sample.bytes.data(), sample.bytes.size(), pixels, size,
                                       static_cast<int>(stride)) != nullptr;
    benchmark::DoNotOptimize(pixels);
    return ok;
}

// The viewer's way: the graphic takes the file's bytes from the stream.
void DecodeThroughGraphic(TMemoryStream& stream)
{
    stream.SetPosition(0);
    TWebPImage image;
    image.LoadFromStream(stream);
    benchmark::DoNotOptimize(image.DecodeNow().ScanLine(0));
}

const char* Name(int which) { return which == 0 ? "lossy 4000x3000" : "lossless 2000x1500"; }

// Arguments: the picture (0 lossy, 1 lossless), then 0 for libwebp
// directly, 1 for TWebPImage.
void BM_WebpDecode(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    const Sample& sample = Picture(which);
    const bool wrapper = state.range(1) != 0;
    TMemoryStream stream(sample.bytes.data(), static_cast<int64_t>(sample.bytes.size()));
    for (auto _ : state) {
        if (wrapper)
            DecodeThroughGraphic(stream);
        else if (!DecodeDirect(sample))
            state.SkipWithError("libwebp failed");
    }
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(sample.width) * sample.height * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.SetLabel(std::string(Name(which)) + (wrapper ? ", TWebPImage" : ", libwebp"));
}
BENCHMARK(BM_WebpDecode)->ArgNames({"lossless", "wrapper"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// TWebPImage beside libwebp (bench/CpuRatio.h).
void BM_WebpWrapperRatio(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    const Sample& sample = Picture(which);
    TMemoryStream stream(sample.bytes.data(), static_cast<int64_t>(sample.bytes.size()));
    MeasureCpuRatio(
        state, "libwebp", "TWebPImage", [&] { return DecodeDirect(sample); }, [&] { DecodeThroughGraphic(stream); });
    state.SetLabel(Name(which));
}
BENCHMARK(BM_WebpWrapperRatio)->ArgName("lossless")->DenseRange(0, 1)->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

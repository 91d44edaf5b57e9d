// Decoding a 4000 x 3000 photograph-like PNG (8-bit RGB, libpng's default
// compression and filters) through TPNGImage (load from a stream, then the
// whole decode into its blue-green-red-alpha bitmap), beside libpng driven directly to the same
// output: the same transformations, rows of a buffer of the same size. The
// graphic's extra work is taking the file's bytes, the chunk walk and the
// size check, so the two should take about the same time. Decoding is
// single-threaded: the CPU time column is the one to compare on a busy
// machine.
//
// BM_PngWrapperRatio runs both in turn and reports the ratio of their CPU
// times, the figure to read against the 1.1 target.
#include "codecs/png/TPNGImage.h"
#include "core/TByteBuffer.h"
#include "graphics/TBitmap.h"

#include "CpuRatio.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// Smooth shading with a fine grain, as a photograph has: the filters find
// the shapes, the grain keeps deflate from packing the rows too tightly.
const std::vector<uint8_t>& Photograph()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const double u = x / static_cast<double>(kWidth);
                const double v = y / static_cast<double>(kHeight);
                uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
                h ^= h >> 15;
                h *= 0x2c1b3c6du;
                for (int c = 0; c < 3; ++c) {
                    double s = 128 + 60 * std::sin(6.0 * u + 2.0 * c) * std::cos(4.0 * v - c) + 40 * (u - v) * (c - 1);
                    s += static_cast<int>(h >> (28 - 4 * c) & 7) - 4; // grain of +-4
                    rgb[(static_cast<size_t>(y) * kWidth + x) * 3 + c] =
                        static_cast<uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s);
                }
            }
        }
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = kWidth;
        image.height = kHeight;
        image.format = PNG_FORMAT_RGB;
        png_alloc_size_t size = 0;
        png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr);
        std::vector<uint8_t> png(size);
        if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgb.data(), 0, nullptr))
            std::abort();
        png.resize(size);
        return png;
    }();
    return bytes;
}

// ---------------------------------------------------------------------------
// libpng on its own

struct DirectSource {
    const uint8_t* data;
    size_t size;
    size_t position;
};

void DirectRead(png_structp png, png_bytep out, size_t count)
{
    auto* source = static_cast<DirectSource*>(png_get_io_ptr(png));
    if (count > source->size - source->position)
        png_error(png, "short");
    std::memcpy(out, source->data + source->position, count);
    source->position += count;
}

// Decodes into rows of 4 bytes a pixel, blue, green, red, alpha, as the
// graphic does; false on an error. Nothing with a destructor lives in
// this frame.
bool DecodeDirect(const std::vector<uint8_t>& data, uint8_t* pixels, uint8_t** rows)
{
    DirectSource source{data.data(), data.size(), 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &source, DirectRead);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const size_t stride = png_get_rowbytes(png, info);
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = pixels + stride * y;
    png_read_image(png, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// The direct decode with its own output buffer, as the graphic allocates
// its bitmap on every load: a fresh block from the allocator the bitmap's
// rows come from (calloc maps 48 MB afresh in pages of 4 KiB every time,
// whose faults cost more than the decoding's differences).
bool DecodeDirectAllocating(const std::vector<uint8_t>& data)
{
    const TBlock block = AllocateBlock(static_cast<size_t>(kWidth) * kHeight * 4);
    uint8_t* pixels = block.get();
    std::vector<uint8_t*> rows(kHeight);
    const bool ok = DecodeDirect(data, pixels, rows.data());
    benchmark::DoNotOptimize(pixels);
    return ok;
}

// ---------------------------------------------------------------------------

void DecodeThroughGraphic(TMemoryStream& stream)
{
    stream.SetPosition(0);
    TPNGImage image;
    image.LoadFromStream(stream);
    benchmark::DoNotOptimize(image.DecodeNow().ScanLine(0));
}

// Argument: 0 for libpng directly, 1 for TPNGImage.
void BM_PngDecode(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Photograph();
    const bool wrapper = state.range(0) != 0;
    // The stream stands for the open file; taking its bytes is the graphic's
    // work and is timed.
    TMemoryStream stream(data.data(), static_cast<int64_t>(data.size()));
    for (auto _ : state) {
        if (wrapper)
            DecodeThroughGraphic(stream);
        else if (!DecodeDirectAllocating(data))
            state.SkipWithError("libpng failed");
    }
    state.counters["Mpixel/s"] = benchmark::Counter(
        static_cast<double>(kWidth) * kHeight * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["file_MB"] = static_cast<double>(data.size()) / (1024.0 * 1024.0);
    state.SetLabel(wrapper ? "TPNGImage" : "libpng");
}
BENCHMARK(BM_PngDecode)->ArgName("wrapper")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// TPNGImage beside libpng (bench/CpuRatio.h).
void BM_PngWrapperRatio(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Photograph();
    TMemoryStream stream(data.data(), static_cast<int64_t>(data.size()));
    MeasureCpuRatio(
        state, "libpng", "TPNGImage", [&] { return DecodeDirectAllocating(data); },
        [&] { DecodeThroughGraphic(stream); });
}
BENCHMARK(BM_PngWrapperRatio)->Iterations(8)->Unit(benchmark::kMillisecond);

// The picture as a window shows it fitted: rows averaged straight into
// 1600 x 1200 as they are decoded, the whole picture never held. Beside the
// whole decode above, the cost of the averaging.
void BM_PngFittedDecode(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Photograph();
    TMemoryStream stream(data.data(), static_cast<int64_t>(data.size()));
    constexpr int kShownWidth = 1600;
    constexpr int kShownHeight = 1200;
    std::vector<uint32_t> shown(size_t{kShownWidth} * kShownHeight);
    for (auto _ : state) {
        stream.SetPosition(0);
        TPNGImage image;
        image.LoadFromStream(stream);
        image.DecodeForScreen(reinterpret_cast<uint8_t*>(shown.data()), kShownWidth * 4, kShownWidth, kShownHeight);
        benchmark::DoNotOptimize(shown.data());
    }
    state.SetLabel("TPNGImage fitted to 1600x1200");
}
BENCHMARK(BM_PngFittedDecode)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace

BENCHMARK_MAIN();

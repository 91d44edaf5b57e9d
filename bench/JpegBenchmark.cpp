// Decoding a 6000 x 4000 photograph-like JPEG (quality 90, 4:2:0) at each
// scale through TJPEGImage (load from a stream, then DecodedBitmap), beside
// libjpeg driven directly with the same settings (block smoothing, the
// scale, blue-green-red output into padded rows) in the same run. The
// wrapper's rows are rows of the bitmap libjpeg writes into, so the two
// should take the same time. Decoding is single-threaded, so the CPU time
// column is the one to compare on a busy machine.
//
// BM_JpegWrapperRatio runs both in turn and reports the ratio of their CPU
// times, the figure to read against the 1.1 target.
//
// BM_JpegTurned times the same photograph with EXIF orientation 6 beside
// it without, decoded as the window asks for it at 1/4: for the screen
// (averaged into 1000 x 667, then turned to 667 x 1000) and whole (each
// 1500 x 1000 row placed as a column of the 1000 x 1500 bitmap). "ratio" is
// the turned over the plain: what turning the reduced picture costs.
//
// BM_JpegHeap reports the heap in use during a TJPEGImage decode, sampled at
// every progress poll: the copy of the file plus the scaled bitmap plus
// libjpeg's working memory, never a full-size buffer for a reduced scale.
#include "codecs/jpeg/TJPEGImage.h"
#include "CpuRatio.h"
#include "ExifFixtures.h"
#include "graphics/TBitmap.h"
#include "JpegFixtures.h"

#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cmath>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <vector>

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// A photograph's shading and grain (JpegFixtures.h), made once.
const std::vector<uint8_t>& Photograph()
{
    static const std::vector<uint8_t> bytes = PhotoLikeJpeg(kWidth, kHeight);
    return bytes;
}

// ---------------------------------------------------------------------------
// libjpeg on its own

struct DirectError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void DirectErrorExit(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<DirectError*>(cinfo->err)->jump, 1);
}

// Decodes into a buffer of padded rows like a bitmap's; returns its size,
// or 0 on error. Nothing with a destructor lives in this frame.
size_t DecodeDirect(const std::vector<uint8_t>& data, unsigned denominator, uint8_t** pixels)
{
    DirectError error;
    jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&error.pub);
    error.pub.error_exit = DirectErrorExit;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.scale_num = 1;
    cinfo.scale_denom = denominator;
    cinfo.do_block_smoothing = TRUE;
    cinfo.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&cinfo);
    const size_t stride = (static_cast<size_t>(cinfo.output_width) * 3 + 3) & ~size_t{3};
    const size_t size = stride * cinfo.output_height;
    *pixels = static_cast<uint8_t*>(std::calloc(size, 1));
    JSAMPROW rows[16];
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION top = cinfo.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(16, cinfo.output_height - top);
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = *pixels + stride * (top + i);
        jpeg_read_scanlines(&cinfo, rows, count);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return size;
}

// ---------------------------------------------------------------------------

// Arguments: scale (0..3), then 0 for libjpeg directly, 1 for TJPEGImage.
// The viewer's way: the graphic takes the file's bytes from the stream and
// decodes them at the scale.
void DecodeThroughGraphic(TMemoryStream& stream, TJPEGScale scale)
{
    stream.SetPosition(0);
    TJPEGImage image;
    image.SetPixelFormat(jf24Bit);
    image.LoadFromStream(stream);
    image.SetScale(scale);
    benchmark::DoNotOptimize(image.DecodedBitmap().ScanLine(0));
}

void BM_JpegDecode(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Photograph();
    const auto scale = static_cast<TJPEGScale>(state.range(0));
    const bool wrapper = state.range(1) != 0;
    // The stream stands for the open file; taking its bytes is the graphic's
    // work and is timed.
    TMemoryStream stream(data.data(), static_cast<int64_t>(data.size()));
    for (auto _ : state) {
        if (wrapper) {
            DecodeThroughGraphic(stream, scale);
        } else {
            uint8_t* pixels = nullptr;
            const size_t size = DecodeDirect(data, 1u << scale, &pixels);
            benchmark::DoNotOptimize(pixels);
            std::free(pixels);
            if (size == 0)
                state.SkipWithError("libjpeg failed");
        }
    }
    state.counters["Mpixel/s"] = benchmark::Counter(
        static_cast<double>(kWidth) * kHeight * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(wrapper ? "TJPEGImage" : "libjpeg");
}
BENCHMARK(BM_JpegDecode)
    ->ArgNames({"scale", "wrapper"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond);


// TJPEGImage beside libjpeg (bench/CpuRatio.h).
void BM_JpegWrapperRatio(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Photograph();
    const auto scale = static_cast<TJPEGScale>(state.range(0));
    TMemoryStream stream(data.data(), static_cast<int64_t>(data.size()));
    MeasureCpuRatio(
        state, "libjpeg", "TJPEGImage",
        [&] {
            uint8_t* pixels = nullptr;
            const bool decoded = DecodeDirect(data, 1u << scale, &pixels) != 0;
            benchmark::DoNotOptimize(pixels);
            std::free(pixels);
            return decoded;
        },
        [&] { DecodeThroughGraphic(stream, scale); });
}
BENCHMARK(BM_JpegWrapperRatio)->ArgName("scale")->DenseRange(0, 3)->Iterations(6)->Unit(benchmark::kMillisecond);

// Argument: 1 for the decode for the screen, 0 for the whole bitmap.
void BM_JpegTurned(benchmark::State& state)
{
    static const std::vector<uint8_t> turned = exiffixture::InJpeg(Photograph(), exiffixture::Orientation(6));
    const std::vector<uint8_t>& plain = Photograph();
    const bool forScreen = state.range(0) != 0;
    std::vector<uint32_t> pixels(size_t{1000} * 667);
    const auto decode = [&](const std::vector<uint8_t>& data, bool turn) {
        TMemoryStream stream(data.data(), static_cast<int64_t>(data.size()));
        TJPEGImage image;
        image.SetPixelFormat(jf24Bit);
        image.LoadFromStream(stream);
        image.SetScale(jsQuarter);
        if (forScreen) {
            const int width = turn ? 667 : 1000;
            image.DecodeForScreen(reinterpret_cast<uint8_t*>(pixels.data()), ptrdiff_t{width} * 4, width,
                                  turn ? 1000 : 667);
            benchmark::DoNotOptimize(pixels.data());
        } else {
            benchmark::DoNotOptimize(image.DecodedBitmap().ScanLine(0));
        }
        return true;
    };
    MeasureCpuRatio(
        state, "plain", "turned", [&] { return decode(plain, false); }, [&] { decode(turned, true); });
}
BENCHMARK(BM_JpegTurned)->ArgName("screen")->DenseRange(0, 1)->Iterations(10)->Unit(benchmark::kMillisecond);

// Heap in use while decoding, sampled at every progress poll.
size_t gHeapPeak = 0;
uint64_t gTicks = 0;
uint64_t EveryPollReports() { return gTicks += 1000; }

size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_JpegHeap(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Photograph();
    const auto scale = static_cast<TJPEGScale>(state.range(0));
    TJPEGImage::SetTickSource(EveryPollReports);
    for (auto _ : state) {
        // The stream stands for the file; what the graphic takes is counted.
        TMemoryStream stream(data.data(), static_cast<int64_t>(data.size()));
        const size_t before = HeapInUse();
        gHeapPeak = before;
        TJPEGImage image;
        image.SetPixelFormat(jf24Bit);
        image.LoadFromStream(stream);
        image.SetScale(scale);
        image.OnProgress = [](TObject*, TProgressStage, uint8_t, bool, const TRect&, const std::string&) {
            gHeapPeak = std::max(gHeapPeak, HeapInUse());
        };
        const TBitmap& bitmap = image.DecodedBitmap();
        const double mb = 1024.0 * 1024.0;
        state.counters["heap_MB"] = static_cast<double>(gHeapPeak - before) / mb;
        state.counters["data_MB"] = static_cast<double>(data.size()) / mb;
        state.counters["bitmap_MB"] = static_cast<double>(bitmap.BytesPerLine() * bitmap.GetHeight()) / mb;
        state.counters["fullsize_MB"] = static_cast<double>(TBitmap::RowBytes(kWidth, pf24bit) * kHeight) / mb;
    }
    TJPEGImage::SetTickSource(nullptr);
}
BENCHMARK(BM_JpegHeap)->ArgName("scale")->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

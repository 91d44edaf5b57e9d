// Decoding HEIC and AVIF through THEIFImage (the file's bytes taken from a
// stream, the box checks, libheif's decode, the copy into the bitmap's rows)
// beside libheif's own plain decode of the same bytes (the primary image to
// interleaved RGB), in the same run; and that plain decode in a child
// process (system/IsolatedCall, the pixels back through a pipe) beside the
// same decode in this process: what isolating the decoder would cost. And
// the HEIC's HEVC decoded by libavcodec (TAvcodecHevc) beside libde265, as
// coded and through THEIFImage.
//
// The pictures are the shared benchmark's photo-4000x3000.heic and .avif
// (../shared/bench/make-images.sh), taken from $BENCH_IMAGES (default
// /tmp/viewer-bench/images). libheif decodes on several threads and our
// decode runs on a thread of its own, so the figures are wall-clock
// milliseconds, ours and the library's in turn within each iteration.
#include "codecs/heif/TAvcodecHevc.h"
#include "codecs/heif/THEIFImage.h"
#include "core/TStream.h"
#include "system/IsolatedCall.h"

#include <benchmark/benchmark.h>
#include <libheif/heif.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Picture(const char* extension)
{
    const char* dir = std::getenv("BENCH_IMAGES");
    const std::string path = std::string(dir ? dir : "/tmp/viewer-bench/images") + "/photo-4000x3000." + extension;
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

const std::vector<uint8_t>& Bytes(int which)
{
    static const std::vector<uint8_t> heic = Picture("heic");
    static const std::vector<uint8_t> avif = Picture("avif");
    return which == 0 ? heic : avif;
}

const char* Name(int which) { return which == 0 ? "HEIC 4000x3000" : "AVIF 4000x3000"; }

// libheif on its own: the primary image decoded to interleaved RGB; the
// pixels' bytes, or an empty string when it failed.
std::string DecodeDirect(const std::vector<uint8_t>& bytes, bool keep)
{
    std::string pixels;
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    if (heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code ==
            heif_error_Ok) {
        int stride = 0;
        const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        benchmark::DoNotOptimize(plane);
        const size_t size = static_cast<size_t>(stride) * static_cast<size_t>(heif_image_get_height(image, heif_channel_interleaved));
        pixels = keep ? std::string(reinterpret_cast<const char*>(plane), size) : std::string(1, 'x');
    }
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(context);
    return pixels;
}

void DecodeThroughGraphic(TMemoryStream& stream)
{
    stream.SetPosition(0);
    THEIFImage image;
    image.LoadFromStream(stream);
    benchmark::DoNotOptimize(image.ScanLine(0));
}

double Milliseconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Ours beside libheif's plain decode, wall clock, in turn. Argument: 0 HEIC, 1 AVIF.
void BM_HeifWrapperRatio(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    const std::vector<uint8_t>& bytes = Bytes(which);
    if (bytes.empty()) {
        state.SkipWithError("no photo-4000x3000 picture: run ../shared/bench/make-images.sh");
        return;
    }
    TMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    double direct = 0;
    double ours = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (DecodeDirect(bytes, false).empty())
            state.SkipWithError("libheif failed");
        auto t1 = std::chrono::steady_clock::now();
        direct += Milliseconds(t1 - t0);
        t0 = std::chrono::steady_clock::now();
        DecodeThroughGraphic(stream);
        t1 = std::chrono::steady_clock::now();
        ours += Milliseconds(t1 - t0);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["libheif_ms"] = direct / n;
    state.counters["THEIFImage_ms"] = ours / n;
    state.counters["ratio"] = direct > 0 ? ours / direct : 0;
    state.SetLabel(Name(which));
}
BENCHMARK(BM_HeifWrapperRatio)->ArgName("avif")->DenseRange(0, 1)->Iterations(6)->Unit(benchmark::kMillisecond);

// The plain decode in a child process, its pixels back through a pipe,
// beside the same decode here. Argument: 0 HEIC, 1 AVIF.
void BM_HeifChildCost(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    const std::vector<uint8_t>& bytes = Bytes(which);
    if (bytes.empty()) {
        state.SkipWithError("no photo-4000x3000 picture: run ../shared/bench/make-images.sh");
        return;
    }
    double here = 0;
    double child = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const std::string local = DecodeDirect(bytes, true);
        auto t1 = std::chrono::steady_clock::now();
        here += Milliseconds(t1 - t0);
        t0 = std::chrono::steady_clock::now();
        const TIsolatedResult result =
            RunIsolated([&] { return DecodeDirect(bytes, true); }, std::chrono::seconds(60), size_t{1} << 30);
        t1 = std::chrono::steady_clock::now();
        child += Milliseconds(t1 - t0);
        if (result.Status != TIsolatedResult::TStatus::Done || result.Output.size() != local.size())
            state.SkipWithError("the child's decode failed");
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["here_ms"] = here / n;
    state.counters["child_ms"] = child / n;
    state.counters["ratio"] = here > 0 ? child / here : 0;
    state.SetLabel(Name(which));
}
BENCHMARK(BM_HeifChildCost)->ArgName("avif")->DenseRange(0, 1)->Iterations(6)->Unit(benchmark::kMillisecond);

// The primary image as coded (Y, Cb, Cr planes, no conversion to RGB).
bool DecodeAsCoded(const std::vector<uint8_t>& bytes)
{
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    const bool ok =
        heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr).code ==
            heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
        heif_decode_image(handle, &image, heif_colorspace_undefined, heif_chroma_undefined, nullptr).code ==
            heif_error_Ok;
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(context);
    return ok;
}

// The HEIC's HEVC by libde265 and by libavcodec, in turn, wall clock.
// Argument: 0 the decode alone, 1 through THEIFImage (conversion and copy
// included).
void BM_HevcDecoders(benchmark::State& state)
{
    const bool graphic = state.range(0) == 1;
    const std::vector<uint8_t>& bytes = Bytes(0);
    if (bytes.empty()) {
        state.SkipWithError("no photo-4000x3000.heic: run ../shared/bench/make-images.sh");
        return;
    }
    TAvcodecHevc::Register();
    if (!TAvcodecHevc::Available()) {
        state.SkipWithError("libavcodec cannot be opened");
        return;
    }
    TMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    double took[2] = {0, 0};
    for (auto _ : state) {
        for (const bool libavcodec : {false, true}) {
            TAvcodecHevc::SetPreferred(libavcodec);
            const int64_t before = TAvcodecHevc::PicturesDecoded();
            const auto t0 = std::chrono::steady_clock::now();
            if (graphic)
                DecodeThroughGraphic(stream);
            else if (!DecodeAsCoded(bytes))
                state.SkipWithError("libheif failed");
            took[libavcodec] += Milliseconds(std::chrono::steady_clock::now() - t0);
            if ((TAvcodecHevc::PicturesDecoded() > before) != libavcodec)
                state.SkipWithError("the picture was not decoded by the decoder asked for");
        }
    }
    TAvcodecHevc::SetPreferred(true);
    const auto n = static_cast<double>(state.iterations());
    state.counters["libde265_ms"] = took[0] / n;
    state.counters["libavcodec_ms"] = took[1] / n;
    state.counters["speedup"] = took[1] > 0 ? took[0] / took[1] : 0;
    state.SetLabel(graphic ? "HEIC 4000x3000 through THEIFImage" : "HEIC 4000x3000 as coded");
}
BENCHMARK(BM_HevcDecoders)->ArgName("graphic")->DenseRange(0, 1)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

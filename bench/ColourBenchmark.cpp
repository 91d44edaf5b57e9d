// Converting a picture's colours from a Display P3 profile to an sRGB
// display: the fitted view of a 4000 x 3000 photo (at the size a 1920 x 1080
// screen's work area shows it, 1360 x 1020, as the window converts it once
// shrunk), the whole picture at actual size, and beside it the transform
// lcms2's jpgicc makes (RGB rows in, RGB rows out, relative colorimetric,
// no black-point compensation) over the same pixels, row by row as jpgicc
// runs it. Making the transform, which the first picture with a profile
// pays once, is measured on its own. A block of half a megapixel or more is
// converted on two threads: those benchmarks report the time that passed.
//
// The real path, on a photograph (a 4000 x 3000 JPEG made here, or the file
// BENCH_COLOUR_JPEG names) tagged with Display P3: its fitted view's words
// converted as the window's decode converts them (BM_ColourFittedPhoto),
// the same for the first picture with a profile, which also makes the
// transform (BM_ColourFittedFirstPicture), and the whole decode for the
// window with the profile beside the same file without it
// (BM_ColourJpegFitted: medians of each, and "colour_ms", their
// difference).
#include "codecs/jpeg/TJPEGImage.h"
#include "core/TStream.h"
#include "graphics/TColorProfile.h"
#include "graphics/TColorTransform.h"
#include "IccFixtures.h"
#include "JpegFixtures.h"

#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
constexpr int kFittedWidth = 1360;
constexpr int kFittedHeight = 1020;

std::vector<uint8_t> Pixels(int width, int height, int bytesPerPixel)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) *
                                static_cast<size_t>(bytesPerPixel));
    uint32_t seed = 12345;
    for (uint8_t& p : pixels) {
        seed = seed * 1664525u + 1013904223u;
        p = static_cast<uint8_t>(seed >> 24);
    }
    return pixels;
}

const std::shared_ptr<const TColorProfile>& Profile()
{
    static const auto profile = TColorProfile::FromIcc(iccfixture::DisplayP3());
    return profile;
}

void Convert(benchmark::State& state, int width, int height, TColorLayout layout)
{
    const auto transform = TColorTransform::ToDisplay(Profile().get(), layout, layout);
    if (!transform) {
        state.SkipWithError("no transform");
        return;
    }
    const int bytes = layout == TColorLayout::Bgr24 ? 3 : 4;
    std::vector<uint8_t> pixels = Pixels(width, height, bytes);
    for (auto _ : state) {
        transform->ConvertRows(pixels.data(), static_cast<ptrdiff_t>(width) * bytes, width, height);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * width * height);
    state.counters["ns_per_pixel"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * width * height,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The fitted view's words (blue, green, red, 255), converted once shrunk.
void BM_ColourFitted4000x3000(benchmark::State& state)
{
    Convert(state, kFittedWidth, kFittedHeight, TColorLayout::Bgra32);
}

// Actual size: the words of a streamed picture, and a JPEG's bitmap rows.
void BM_ColourFull4000x3000Words(benchmark::State& state)
{
    Convert(state, kWidth, kHeight, TColorLayout::Bgra32);
}

void BM_ColourFull4000x3000Rows(benchmark::State& state)
{
    Convert(state, kWidth, kHeight, TColorLayout::Bgr24);
}

// The same rows converted the way jpgicc runs its transform: each row out
// of the picture into a row of its own.
void BM_ColourFull4000x3000RowByRow(benchmark::State& state)
{
    const auto transform = TColorTransform::ToDisplay(Profile().get(), TColorLayout::Bgr24, TColorLayout::Bgr24);
    std::vector<uint8_t> pixels = Pixels(kWidth, kHeight, 3);
    std::vector<uint8_t> row(static_cast<size_t>(kWidth) * 3);
    for (auto _ : state) {
        for (int y = 0; y < kHeight; ++y)
            transform->ConvertRow(pixels.data() + static_cast<size_t>(y) * kWidth * 3, row.data(), kWidth);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
    state.counters["ns_per_pixel"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kWidth * kHeight,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// jpgicc's transform over the same picture, row by row.
void BM_JpgiccTransform4000x3000(benchmark::State& state)
{
    const std::vector<uint8_t>& icc = iccfixture::DisplayP3();
    cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    cmsHPROFILE out = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_RGB_8, out, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
    std::vector<uint8_t> pixels = Pixels(kWidth, kHeight, 3);
    std::vector<uint8_t> row(static_cast<size_t>(kWidth) * 3);
    for (auto _ : state) {
        for (int y = 0; y < kHeight; ++y)
            cmsDoTransform(t, pixels.data() + static_cast<size_t>(y) * kWidth * 3, row.data(), kWidth);
        benchmark::ClobberMemory();
    }
    cmsDeleteTransform(t);
    cmsCloseProfile(in);
    cmsCloseProfile(out);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
    state.counters["ns_per_pixel"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kWidth * kHeight,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// What the first picture with a profile pays once: the profile checked and
// the transform made (the cache dropped each time).
void BM_ColourTransformMade(benchmark::State& state)
{
    const std::vector<uint8_t> icc = iccfixture::DisplayP3();
    for (auto _ : state) {
        TColorTransform::SetDisplayProfile({});
        const auto profile = TColorProfile::FromIcc(icc);
        benchmark::DoNotOptimize(TColorTransform::ToDisplay(profile.get()));
    }
}

// ---------------------------------------------------------------------------
// The real path

// A photograph's smooth shading and fine grain, 4000 x 3000, quality 90.
std::vector<uint8_t> MadePhoto() { return PhotoLikeJpeg(kWidth, kHeight); }

const std::vector<uint8_t>& PlainPhoto()
{
    static const std::vector<uint8_t> bytes = [] {
        if (const char* path = std::getenv("BENCH_COLOUR_JPEG")) {
            std::ifstream file(path, std::ios::binary);
            std::vector<uint8_t> read((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            if (read.size() > 4)
                return read;
        }
        return MadePhoto();
    }();
    return bytes;
}

const std::vector<uint8_t>& TaggedPhoto()
{
    static const std::vector<uint8_t> bytes = iccfixture::InJpeg(PlainPhoto(), iccfixture::DisplayP3());
    return bytes;
}

// The photograph's words as the window's decode makes them for a
// 1360 x 1020 view (half scale, averaged), before any conversion.
void DecodeFitted(const std::vector<uint8_t>& data, std::vector<uint32_t>& words)
{
    TMemoryStream stream(data.data(), static_cast<int64_t>(data.size()));
    TJPEGImage image;
    image.SetPixelFormat(jf24Bit);
    image.LoadFromStream(stream);
    image.SetScale(jsHalf);
    words.assign(size_t{kFittedWidth} * kFittedHeight, 0);
    image.DecodeForScreen(reinterpret_cast<uint8_t*>(words.data()), ptrdiff_t{kFittedWidth} * 4, kFittedWidth,
                          kFittedHeight);
}

const std::vector<uint32_t>& FittedPhotoWords()
{
    static const std::vector<uint32_t> words = [] {
        std::vector<uint32_t> w;
        DecodeFitted(PlainPhoto(), w);
        return w;
    }();
    return words;
}

// The profile as the JPEG reader takes it from the tagged file.
std::shared_ptr<const TColorProfile> PhotoProfile()
{
    return TColorProfile::FromJpeg(TaggedPhoto().data(), TaggedPhoto().size());
}

void ConvertFittedPhoto(benchmark::State& state, bool firstPicture)
{
    const std::vector<uint32_t>& photo = FittedPhotoWords();
    std::vector<uint32_t> words(photo.size());
    TColorTransform::SetDisplayProfile({});
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(words.data(), photo.data(), photo.size() * 4);
        // The first picture finds no transform made and the display's
        // profile not yet read.
        if (firstPicture)
            TColorTransform::SetDisplayProfileSource([] { return std::vector<uint8_t>(); });
        const auto profile = PhotoProfile();
        state.ResumeTiming();
        const auto transform = TColorTransform::ToDisplay(profile.get());
        if (!transform) {
            state.SkipWithError("no transform");
            break;
        }
        transform->ConvertRows(reinterpret_cast<uint8_t*>(words.data()), ptrdiff_t{kFittedWidth} * 4, kFittedWidth,
                               kFittedHeight);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFittedWidth * kFittedHeight);
}

void BM_ColourFittedPhoto(benchmark::State& state) { ConvertFittedPhoto(state, false); }
void BM_ColourFittedFirstPicture(benchmark::State& state) { ConvertFittedPhoto(state, true); }

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The decode for the window, with and without the profile, in turn.
void BM_ColourJpegFitted(benchmark::State& state)
{
    TColorTransform::SetDisplayProfile({});
    std::vector<uint32_t> words;
    std::vector<double> plain, tagged;
    const auto time = [&](const std::vector<uint8_t>& data) {
        const auto start = std::chrono::steady_clock::now();
        DecodeFitted(data, words);
        benchmark::DoNotOptimize(words.data());
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        plain.push_back(time(PlainPhoto()));
        tagged.push_back(time(TaggedPhoto()));
    }
    state.counters["plain_ms"] = Median(plain);
    state.counters["tagged_ms"] = Median(tagged);
    state.counters["colour_ms"] = Median(tagged) - Median(plain);
}

} // namespace

BENCHMARK(BM_ColourFittedPhoto)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColourFittedFirstPicture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColourJpegFitted)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColourFitted4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColourFull4000x3000Words)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColourFull4000x3000Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColourFull4000x3000RowByRow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpgiccTransform4000x3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourTransformMade)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

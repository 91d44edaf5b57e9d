// Converting a picture's colours from a Display P3 profile to an sRGB
// display: the fitted view of a 4000 x 3000 photo (at the size a 1920 x 1080
// screen's work area shows it, 1360 x 1020, as the window converts it once
// shrunk), the whole picture at actual size, and beside it the transform
// lcms2's jpgicc makes (RGB rows in, RGB rows out, relative colorimetric,
// no black-point compensation) over the same pixels, row by row as jpgicc
// runs it. Making the transform, which the first picture with a profile
// pays once, is measured on its own. A block of half a megapixel or more is
// converted on two threads: those benchmarks report the time that passed.
#include "graphics/TColorProfile.h"
#include "graphics/TColorTransform.h"
#include "IccFixtures.h"

#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <cstdint>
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

} // namespace

BENCHMARK(BM_ColourFitted4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColourFull4000x3000Words)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColourFull4000x3000Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColourFull4000x3000RowByRow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpgiccTransform4000x3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourTransformMade)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// Shrinking a decoded picture to the window for a stretched drawing: our
// area-averaging shrink beside Qt's smooth scaling of the same pixels. The
// sizes are those of the 6000 x 4000 photograph decoded at 1/2 and of the
// 4000 x 3000 bitmap, each fitted to a 1920 x 1080 screen.
#include "graphics/ImageShrink.h"

#include <QImage>
#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

QImage Source(int width, int height)
{
    QImage image(width, height, QImage::Format_BGR888);
    uint32_t state = 12345;
    for (int y = 0; y < height; ++y) {
        uchar* p = image.scanLine(y);
        for (int x = 0; x < width * 3; ++x) {
            state = state * 1103515245u + 12345u;
            p[x] = static_cast<uchar>(((x + y) & 0xFF) ^ (state >> 27));
        }
    }
    return image;
}

void BM_ShrinkImage(benchmark::State& state)
{
    const QImage src = Source(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ShrinkImage(src, static_cast<int>(state.range(2)), static_cast<int>(state.range(3))));
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

void BM_QtSmoothScaled(benchmark::State& state)
{
    const QImage src = Source(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(src.scaled(static_cast<int>(state.range(2)), static_cast<int>(state.range(3)),
                                            Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

} // namespace

BENCHMARK(BM_ShrinkImage)->Args({3000, 2000, 1591, 1061})->Args({4000, 3000, 1408, 1056})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QtSmoothScaled)->Args({3000, 2000, 1591, 1061})->Args({4000, 3000, 1408, 1056})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

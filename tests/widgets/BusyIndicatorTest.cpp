// The sign of long work: the busy cursor and the progress bar of a decode
// held past their delays, and nothing for a quick one.
#include "codecs/jpeg/TJPEGImage.h"
#include "core/TStream.h"
#include "JpegFixtures.h"
#include "ui/TBusyIndicator.h"
#include "ui/TImage.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QProgressBar>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

std::shared_ptr<TJPEGImage> Jpeg(int width, int height)
{
    JpegFixture f;
    f.width = width;
    f.height = height;
    f.sample = [](int x, int y, int c) { return static_cast<uint8_t>((x + 2 * y + 80 * c) & 0xFF); };
    TMemoryStream stream(EncodeJpeg(f));
    auto jpeg = std::make_shared<TJPEGImage>();
    jpeg->LoadFromStream(stream);
    return jpeg;
}

// Lets the window's events through for ms, as a long decode does.
void Answer(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

struct TSeen {
    bool Busy = false;
    bool Cursor = false;
    bool Bar = false;
    int Percent = -1;
};

// Decodes a picture of width x height in an image control with an indicator;
// the first running notification holds the decode for holdMs while the
// window answers. What the indicator showed then, and after.
struct TRun {
    TSeen During;
    TSeen After;
};

TRun Decode(int width, int height, int holdMs)
{
    // A running notification at every chance.
    TJPEGImage::SetTickSource([] {
        static uint64_t now = 0;
        return now += 1000;
    });
    QWidget window;
    window.resize(320, 240);
    auto* image = new TImage(&window);
    image->resize(320, 240);
    auto* busy = new TBusyIndicator(&window, &window);
    image->SetBusyIndicator(busy);
    window.show();
    const auto seen = [&] {
        return TSeen{busy->Busy(), window.cursor().shape() == Qt::WaitCursor, busy->BarShown(),
                     busy->BarPercent()};
    };
    TRun run;
    bool held = false;
    image->OnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&, const std::string&) {
        if (stage == psStarting || held)
            return;
        held = true;
        Answer(holdMs);
        run.During = seen();
    };
    image->Picture().SetGraphic(Jpeg(width, height));
    image->DecodePending();
    if (!held)
        run.During = seen();
    // Nothing shows late either.
    Answer(TBusyIndicator::kBarDelayMs + 200);
    run.After = seen();
    TJPEGImage::SetTickSource(nullptr);
    return run;
}

TEST(BusyIndicator, ShowsASlowDecodeAndNothingOfAQuickOne)
{
    const TRun slow = Decode(640, 480, TBusyIndicator::kBarDelayMs + 300);
    EXPECT_TRUE(slow.During.Busy);
    EXPECT_TRUE(slow.During.Cursor) << "busy cursor over the window";
    EXPECT_TRUE(slow.During.Bar) << "progress bar";
    EXPECT_GT(slow.During.Percent, 0) << "the bar shows the decode's percentage";
    EXPECT_LT(slow.During.Percent, 100);
    EXPECT_FALSE(slow.After.Busy);
    EXPECT_FALSE(slow.After.Cursor) << "the cursor is restored";
    EXPECT_FALSE(slow.After.Bar);

    // Held a little, under the cursor's delay.
    const TRun quick = Decode(64, 48, TBusyIndicator::kCursorDelayMs / 3);
    EXPECT_TRUE(quick.During.Busy) << "the decode was seen";
    EXPECT_FALSE(quick.During.Cursor);
    EXPECT_FALSE(quick.During.Bar);
    EXPECT_FALSE(quick.After.Cursor);
    EXPECT_FALSE(quick.After.Bar);
}

// Only past a second does the bar show; a bar with no percentage yet runs
// back and forth, and takes the percentage when one comes. Nothing shows
// while a box waits for the user.
TEST(BusyIndicator, BarWithoutPercentageUntilOneIsReported)
{
    QWidget window;
    window.resize(200, 100);
    auto* busy = new TBusyIndicator(&window, &window);
    window.show();
    busy->Begin();
    Answer(TBusyIndicator::kCursorDelayMs + 150);
    EXPECT_EQ(window.cursor().shape(), Qt::WaitCursor);
    EXPECT_FALSE(busy->BarShown());
    Answer(TBusyIndicator::kBarDelayMs - TBusyIndicator::kCursorDelayMs);
    ASSERT_TRUE(busy->BarShown());
    EXPECT_EQ(busy->BarPercent(), -1);
    const auto* bar = window.findChild<QProgressBar*>("BusyBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->geometry().bottom(), window.height() - 1) << "along the bottom";
    EXPECT_EQ(bar->width(), window.width());
    EXPECT_LE(bar->height(), 8);
    busy->Progress(psRunning, 42);
    EXPECT_EQ(busy->BarPercent(), 42);
    // Nested work keeps it up until the outermost ends.
    busy->Begin();
    busy->End();
    EXPECT_TRUE(busy->BarShown());
    busy->End();
    EXPECT_FALSE(busy->BarShown());
    EXPECT_NE(window.cursor().shape(), Qt::WaitCursor);

    // A box the work opened waits for the user: nothing shows meanwhile.
    QDialog box(&window);
    box.setModal(true);
    box.show();
    busy->Begin();
    Answer(TBusyIndicator::kBarDelayMs + 200);
    EXPECT_NE(window.cursor().shape(), Qt::WaitCursor);
    EXPECT_FALSE(busy->BarShown());
    busy->End();
}

} // namespace

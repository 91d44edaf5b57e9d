// The image control: where it draws, its sizing to the picture, the decode
// it runs after (never inside) a paint, and the area-averaging shrink its
// stretched drawing uses.
#include "codecs/jpeg/TJPEGImage.h"
#include "core/TStream.h"
#include "display/DisplayDepth.h"
#include "graphics/BitmapImage.h"
#include "graphics/ImageShrink.h"
#include "graphics/ScreenCarry.h"
#include "graphics/TBitmap.h"
#include "JpegFixtures.h"
#include "ui/TImage.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace {

std::shared_ptr<TBitmap> Bitmap(int width, int height)
{
    auto bitmap = std::make_shared<TBitmap>();
    bitmap->SetSize(width, height, pf24bit);
    return bitmap;
}

TEST(ImageControl, DestRect)
{
    struct Row {
        bool stretch, center;
        QSize control;
        QSize picture;
        TRect expected;
    };
    const Row rows[] = {
        {false, false, {100, 50}, {60, 20}, {0, 0, 60, 20}},
        {false, true, {100, 50}, {60, 20}, {20, 15, 80, 35}},
        // Larger than the control: cropped evenly, the odd pixel truncated
        // toward zero.
        {false, true, {100, 50}, {121, 41}, {-10, 4, 111, 45}},
        {true, true, {100, 50}, {121, 41}, {0, 0, 100, 50}},
        {true, false, {100, 50}, {6, 4}, {0, 0, 100, 50}},
    };
    for (const Row& row : rows) {
        TImage image;
        image.resize(row.control);
        image.SetStretch(row.stretch);
        image.SetCenter(row.center);
        image.Picture().SetGraphic(Bitmap(row.picture.width(), row.picture.height()));
        EXPECT_EQ(image.DestRect(), row.expected) << row.stretch << row.center << row.picture.width();
    }
}

TEST(ImageControl, AutoSizeFollowsThePicture)
{
    TImage image;
    image.resize(121, 41);
    image.Picture().SetGraphic(Bitmap(30, 20));
    EXPECT_EQ(image.size(), QSize(121, 41)) << "AutoSize off";
    image.SetAutoSize(true);
    EXPECT_EQ(image.size(), QSize(30, 20)) << "at once when switched on";
    image.Picture().SetGraphic(Bitmap(7, 9));
    EXPECT_EQ(image.size(), QSize(7, 9));
    image.SetAutoSize(false);
    image.Picture().SetGraphic(Bitmap(70, 90));
    EXPECT_EQ(image.size(), QSize(7, 9));
}

// Every pixel of a 24-bit bitmap set to one colour (0xRRGGBB).
void Fill(TBitmap& bitmap, uint32_t rgb)
{
    for (int y = 0; y < bitmap.GetHeight(); ++y) {
        uint8_t* p = bitmap.ScanLine(y);
        for (int x = 0; x < bitmap.GetWidth(); ++x, p += 3) {
            p[0] = rgb & 0xFF;
            p[1] = (rgb >> 8) & 0xFF;
            p[2] = (rgb >> 16) & 0xFF;
        }
    }
}

QRgb Centre(TImage& image)
{
    const QImage shot = image.grab().toImage();
    return shot.pixel(shot.width() / 2, shot.height() / 2) & 0xFFFFFF;
}

QImage Plain(QSize size, uint32_t rgb)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor::fromRgb(rgb));
    return image;
}

std::shared_future<QImage> Ready(QImage image)
{
    std::promise<QImage> made;
    made.set_value(std::move(image));
    return made.get_future().share();
}

// A stretched bitmap is shrunk once and the drawing kept between paints:
// kept through a change notification that changed no pixel (a reduction on
// a screen that shows every colour sends one), remade after one that did.
// A drawing made ahead is shown only while the pixels are those it was made
// of, and a drawing still in the making is waited for.
TEST(ImageControl, StretchedBitmapShowsThePixelsItHasNow)
{
    const QSize control(40, 30);
    const auto stretched = [&](const std::shared_ptr<TBitmap>& bitmap) {
        auto image = std::make_unique<TImage>();
        image->SetStretch(true);
        image->resize(control);
        image->Picture().SetGraphic(bitmap);
        return image;
    };
    const uint32_t red = 0xFF0000, blue = 0x0000FF, green = 0x00FF00;

    auto bitmap = Bitmap(80, 60);
    Fill(*bitmap, red);
    auto image = stretched(bitmap);
    EXPECT_EQ(Centre(*image), red);
    bitmap->SetModified(true);
    EXPECT_EQ(Centre(*image), red) << "nothing changed";
    Fill(*bitmap, blue);
    bitmap->SetModified(true);
    EXPECT_EQ(Centre(*image), blue) << "the pixels changed and said so";

    // Made ahead of the pixels as they are: shown instead of shrinking.
    bitmap = Bitmap(80, 60);
    Fill(*bitmap, red);
    image = stretched(bitmap);
    image->SetPreparedDrawing(bitmap, Ready(Plain(control, green)), bitmap->PixelsVersion());
    EXPECT_EQ(Centre(*image), green);

    // Made of pixels that have changed since: never shown.
    bitmap = Bitmap(80, 60);
    Fill(*bitmap, red);
    image = stretched(bitmap);
    image->SetPreparedDrawing(bitmap, Ready(Plain(control, green)), bitmap->PixelsVersion());
    Fill(*bitmap, blue);
    bitmap->SetModified(true);
    EXPECT_EQ(Centre(*image), blue);

    // Of another size than the control's: not shown either.
    image = stretched(bitmap);
    image->SetPreparedDrawing(bitmap, Ready(Plain({20, 15}, green)), bitmap->PixelsVersion());
    EXPECT_EQ(Centre(*image), blue);

    // Still being made when the control is first drawn: waited for.
    std::promise<QImage> making;
    image = stretched(bitmap);
    image->SetPreparedDrawing(bitmap, making.get_future().share(), bitmap->PixelsVersion());
    std::thread maker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        making.set_value(Plain(control, green));
    });
    EXPECT_EQ(Centre(*image), green);
    maker.join();
}

// Records whether a progress notification arrives inside a paint.
class ProbeImage : public TImage {
public:
    bool painting = false;

protected:
    void paintEvent(QPaintEvent* e) override
    {
        painting = true;
        TImage::paintEvent(e);
        painting = false;
    }
};

TEST(ImageControl, DecodesAJpegAfterThePaintThatFoundIt)
{
    JpegFixture f;
    f.width = 64;
    f.height = 48;
    TMemoryStream stream(EncodeJpeg(f));
    auto jpeg = std::make_shared<TJPEGImage>();
    jpeg->LoadFromStream(stream);

    ProbeImage image;
    image.SetAutoSize(true);
    image.SetIncrementalDisplay(true);
    std::vector<TProgressStage> stages;
    bool progressInsidePaint = false;
    image.OnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&, const std::string&) {
        stages.push_back(stage);
        progressInsidePaint = progressInsidePaint || image.painting;
    };
    image.Picture().SetGraphic(jpeg);
    image.show();
    image.repaint();
    EXPECT_FALSE(jpeg->IsDecoded()) << "the paint only queues the decode";
    for (int i = 0; i < 5 && !jpeg->IsDecoded(); ++i)
        QApplication::processEvents();
    ASSERT_TRUE(jpeg->IsDecoded());
    EXPECT_FALSE(progressInsidePaint);
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), psStarting);
    EXPECT_EQ(stages.back(), psEnding);
}

// The largest difference of one colour channel between two images of the
// same size.
int MaxChannelDifference(const QImage& a, const QImage& b)
{
    int most = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            most = std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                             std::abs(qBlue(p) - qBlue(q))});
        }
    return most;
}

// A JPEG stretched smaller than its decoded size is decoded straight into
// the control's size: the same pixels as decoding it whole and shrinking
// that, without the whole ever being made. Grey, colour and CMYK files, at
// full and reduced scale. (A grey file decoded whole is quantised to 236
// levels; for the screen it keeps all 256.)
TEST(ImageControl, DecodesAStretchedJpegForTheScreen)
{
    struct Case {
        const char* name;
        int components;
        bool progressive;
        TJPEGScale scale;
        QSize control;
        int tolerance;
        QSize picture = {203, 135};
    };
    const Case cases[] = {
        {"colour", 3, false, jsFullSize, {97, 61}, 0},
        {"colour at a quarter", 3, false, jsQuarter, {41, 30}, 0},
        {"grey", 1, false, jsHalf, {70, 45}, 2},
        {"CMYK", 4, false, jsFullSize, {150, 20}, 0},
        {"progressive", 3, true, jsHalf, {99, 66}, 0},
        // Large enough for the averaging to run beside libjpeg.
        {"large", 3, false, jsFullSize, {601, 333}, 0, {2000, 1100}},
        {"large CMYK", 4, false, jsFullSize, {1999, 1}, 0, {2000, 1100}},
    };
    // Running notifications at every chance, each of them repainting what
    // has been averaged in so far.
    TJPEGImage::SetTickSource([] {
        static uint64_t now = 0;
        return now += 1000;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JpegFixture f;
        f.width = c.picture.width();
        f.height = c.picture.height();
        f.components = c.components;
        f.progressive = c.progressive;
        f.sample = [](int x, int y, int component) {
            return static_cast<uint8_t>((x * 7 + y * 3 + component * 60 + (x / 9) * (y / 7) * 11) & 0xFF);
        };
        const std::vector<uint8_t> bytes = EncodeJpeg(f);
        auto load = [&] {
            TMemoryStream stream(bytes);
            auto jpeg = std::make_shared<TJPEGImage>();
            jpeg->LoadFromStream(stream);
            jpeg->SetScale(c.scale);
            return jpeg;
        };

        const std::shared_ptr<TJPEGImage> whole = load();
        const QImage expected = ShrinkImage(BitmapToQImage(whole->DecodedBitmap()), c.control.width(),
                                            c.control.height());

        const std::shared_ptr<TJPEGImage> jpeg = load();
        TImage image;
        image.SetShrinkWhileDecoding(true);
        image.SetIncrementalDisplay(true);
        image.SetStretch(true);
        image.resize(c.control);
        image.show();
        std::vector<TProgressStage> stages;
        image.OnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&, const std::string&) {
            stages.push_back(stage);
        };
        image.Picture().SetGraphic(jpeg);
        image.DecodePending();
        EXPECT_FALSE(jpeg->IsDecoded()) << "no bitmap of the decoded size was made";
        ASSERT_FALSE(stages.empty());
        EXPECT_EQ(stages.front(), psStarting);
        EXPECT_EQ(stages.back(), psEnding);

        const QImage shown = image.grab().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(shown.size(), c.control);
        ASSERT_EQ(expected.size(), c.control);
        EXPECT_LE(MaxChannelDifference(shown, expected), c.tolerance);
        if (c.picture.width() > 1000) {
            EXPECT_GT(std::count(stages.begin(), stages.end(), psRunning), 0);
        }
    }
    TJPEGImage::SetTickSource(nullptr);
}

// Resized after it was decoded for the screen (the window refitted once
// the window manager's frame was known): decoded again for the new size,
// the old pixels scaled in the meantime.
TEST(ImageControl, DecodesForTheScreenAgainWhenResized)
{
    JpegFixture f;
    f.width = 203;
    f.height = 135;
    f.sample = [](int x, int y, int component) { return static_cast<uint8_t>((x * 5 + y * 9 + component * 70) & 0xFF); };
    const std::vector<uint8_t> bytes = EncodeJpeg(f);
    TMemoryStream stream(bytes);
    auto jpeg = std::make_shared<TJPEGImage>();
    jpeg->LoadFromStream(stream);
    TMemoryStream again(bytes);
    TJPEGImage whole;
    whole.LoadFromStream(again);

    TImage image;
    image.SetShrinkWhileDecoding(true);
    image.SetStretch(true);
    image.resize(97, 61);
    image.show();
    image.Picture().SetGraphic(jpeg);
    image.DecodePending();
    ASSERT_FALSE(jpeg->IsDecoded());

    image.resize(80, 50);
    const QImage meanwhile = image.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage expected = ShrinkImage(BitmapToQImage(whole.DecodedBitmap()), 80, 50);
    EXPECT_LE(MaxChannelDifference(meanwhile, expected), 40) << "the old pixels, scaled";
    // The paint queued the decode; the event loop runs it.
    QApplication::processEvents();
    const QImage shown = image.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shown.size(), QSize(80, 50));
    EXPECT_EQ(MaxChannelDifference(shown, expected), 0);
    EXPECT_FALSE(jpeg->IsDecoded()) << "decoded for the screen again, not whole";
}

// Off, or stretched no smaller than the decoded size, the decoded bitmap
// is what gets drawn.
TEST(ImageControl, DecodesWholeWhereTheScreenNeedsIt)
{
    JpegFixture f;
    f.width = 40;
    f.height = 30;
    const std::vector<uint8_t> bytes = EncodeJpeg(f);
    struct Case {
        const char* name;
        bool shrinkWhileDecoding;
        bool stretch;
        QSize control;
    };
    const Case cases[] = {
        {"off", false, true, {20, 15}},
        {"unstretched", true, false, {20, 15}},
        {"stretched larger", true, true, {80, 60}},
        {"stretched to its size", true, true, {40, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryStream stream(bytes);
        auto jpeg = std::make_shared<TJPEGImage>();
        jpeg->LoadFromStream(stream);
        TImage image;
        image.SetShrinkWhileDecoding(c.shrinkWhileDecoding);
        image.SetStretch(c.stretch);
        image.resize(c.control);
        image.Picture().SetGraphic(jpeg);
        image.DecodePending();
        EXPECT_TRUE(jpeg->IsDecoded());
    }
}

QImage Row(QImage::Format format, std::initializer_list<uint8_t> greys)
{
    QImage image(static_cast<int>(greys.size()), 1, format);
    if (format == QImage::Format_Indexed8) {
        QList<QRgb> table;
        for (int i = 0; i < 256; ++i)
            table << qRgb(i, i, i);
        image.setColorTable(table);
    }
    int x = 0;
    for (uint8_t g : greys) {
        if (format == QImage::Format_Indexed8)
            image.setPixel(x++, 0, g);
        else
            image.setPixel(x++, 0, qRgb(g, g, g));
    }
    return image;
}

TEST(ImageShrink, AveragesByOverlapInEveryFormat)
{
    for (QImage::Format format : {QImage::Format_RGB32, QImage::Format_BGR888, QImage::Format_RGB888,
                                  QImage::Format_Indexed8, QImage::Format_Grayscale8}) {
        // 4 -> 2: pairs; 3 -> 2: the middle pixel split between both.
        const QImage halves = ShrinkImage(Row(format, {0, 0, 248, 248}), 2, 1);
        ASSERT_FALSE(halves.isNull());
        EXPECT_EQ(qGray(halves.pixel(0, 0)), 0) << format;
        EXPECT_EQ(qGray(halves.pixel(1, 0)), 248) << format;
        const QImage thirds = ShrinkImage(Row(format, {0, 96, 192}), 2, 1);
        EXPECT_EQ(qRed(thirds.pixel(0, 0)), 32) << format;
        EXPECT_EQ(qRed(thirds.pixel(1, 0)), 160) << format;
    }
    // Vertically as well: a 1 x 4 column of two colours.
    QImage column(1, 4, QImage::Format_RGB32);
    column.setPixel(0, 0, qRgb(255, 0, 0));
    column.setPixel(0, 1, qRgb(255, 0, 0));
    column.setPixel(0, 2, qRgb(0, 0, 255));
    column.setPixel(0, 3, qRgb(0, 0, 255));
    const QImage small = ShrinkImage(column, 1, 2);
    EXPECT_EQ(small.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(small.pixel(0, 1), qRgb(0, 0, 255));
    EXPECT_TRUE(ShrinkImage(column, 2, 2).isNull()) << "never enlarges";
}

// What a 16-bit screen shows of a drawn pixel, read back as 8-bit channels
// the way an X server's screenshot widens them (the top bits repeated).
std::array<int, 3> ShownAt16Bits(QRgb pixel)
{
    const int r = qRed(pixel) >> 3, g = qGreen(pixel) >> 2, b = qBlue(pixel) >> 3;
    return {r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2};
}

struct TColumnAverages {
    double Spread = 0; // mean over columns of the largest channel minus the smallest
    double Grey = 0;   // mean of all channels
};

// Column averages of red, green and blue of a control as a 16-bit screen
// shows it: the spread between them is the colour cast of a grey picture.
TColumnAverages ColumnAverages(TImage& image)
{
    const QImage shot = image.grab().toImage();
    TColumnAverages result;
    for (int x = 0; x < shot.width(); ++x) {
        std::array<double, 3> sum{};
        for (int y = 0; y < shot.height(); ++y) {
            const std::array<int, 3> shown = ShownAt16Bits(shot.pixel(x, y));
            for (int k = 0; k < 3; ++k)
                sum[k] += shown[k];
        }
        const auto [lo, hi] = std::minmax_element(sum.begin(), sum.end());
        result.Spread += (*hi - *lo) / shot.height();
        result.Grey += (sum[0] + sum[1] + sum[2]) / (3.0 * shot.height());
    }
    result.Spread /= shot.width();
    result.Grey /= shot.width();
    return result;
}

// A grey ramp reduced for a 16-bit screen stays grey when it is fitted: the
// stretched drawing averages what the screen shows of the reduced pixels and
// carries what it drops again, so red, green and blue agree about as closely
// as at actual size, and the ramp is as bright. (Averaged without the carry,
// the screen truncated 5-bit red and blue and 6-bit green apart: bands with
// a colour cast.)
TEST(ImageControl, FittedPictureKeepsTheReductionToA16BitScreen)
{
    const int32_t savedBits = DisplayBits;
    DisplayBits = 16;
    auto ramp = Bitmap(1000, 60);
    for (int y = 0; y < ramp->GetHeight(); ++y) {
        uint8_t* p = ramp->ScanLine(y);
        for (int x = 0; x < ramp->GetWidth(); ++x, p += 3)
            p[0] = p[1] = p[2] = static_cast<uint8_t>(x * 255 / 999);
    }
    ReduceToDisplayDepth(*ramp);
    DisplayBits = savedBits;

    TImage actual;
    actual.SetScreenDepth(16);
    actual.SetAutoSize(true);
    actual.Picture().SetGraphic(ramp);
    const TColumnAverages atActualSize = ColumnAverages(actual);

    TImage fitted;
    fitted.SetScreenDepth(16);
    fitted.SetStretch(true);
    fitted.resize(400, 24);
    fitted.Picture().SetGraphic(ramp);
    const TColumnAverages atFit = ColumnAverages(fitted);

    EXPECT_LT(atActualSize.Spread, 2.0);
    EXPECT_LT(atFit.Spread, atActualSize.Spread + 0.5) << "actual size " << atActualSize.Spread;
    EXPECT_NEAR(atFit.Grey, atActualSize.Grey, 1.0);

    // On a screen that shows every colour the stretched drawing is the plain
    // average.
    fitted.SetScreenDepth(0);
    const QImage plain = fitted.grab().toImage();
    EXPECT_EQ(plain, ShrinkBitmap(*ramp, 400, 24).convertToFormat(plain.format()));
}

// The carry keeps a run's average, and a channel with no room above its top
// level stays there instead of carrying ever more.
TEST(ScreenCarry, KeepsTheRunsAverage)
{
    struct Case {
        int bits;
        QRgb colour;
        std::array<double, 3> shown; // average red, green, blue the screen shows
    };
    const Case cases[] = {
        {15, qRgb(100, 100, 100), {100, 100, 100}},
        {16, qRgb(100, 101, 37), {100, 101, 37}},
        {16, qRgb(255, 255, 255), {248, 252, 248}},
        {8, qRgb(3, 250, 0), {3, 248, 0}},
    };
    for (const Case& c : cases) {
        QImage image(64, 3, QImage::Format_RGB32);
        image.fill(c.colour);
        CarryToScreen(image, c.bits);
        const uint32_t mask = ShownChannelMask(c.bits);
        std::array<double, 3> sum{};
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = image.pixel(x, y);
                ASSERT_EQ(p & mask, p) << "the screen shows every bit kept";
                sum[0] += qRed(p);
                sum[1] += qGreen(p);
                sum[2] += qBlue(p);
            }
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(sum[k] / (64 * 3), c.shown[k], 8.0 / (64 * 3)) << c.bits << " channel " << k;
    }
    QImage unchanged(5, 5, QImage::Format_RGB32);
    unchanged.fill(qRgb(1, 2, 3));
    const QImage before = unchanged;
    CarryToScreen(unchanged, 24);
    EXPECT_EQ(unchanged, before);
}

} // namespace

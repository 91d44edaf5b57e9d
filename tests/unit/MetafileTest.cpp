// The metafile graphic: the shared corpus through the registry, drawing the
// frame into a rectangle, text and fonts, and generated malformed files.
//
// Size policy checked here: metafile sizes are screen pixels at 96 dots per
// inch (the manifest's sizes are given at 96 dpi too), a plain WMF's window
// extent counts as pixels, and no side exceeds kMaxPictureSide.
#include "ByteWriter.h"
#include "codecs/metafile/ConverterOutput.h"
#include "codecs/metafile/MetafileRecords.h"
#include "codecs/metafile/TEmfConverter.h"
#include "codecs/metafile/TMetafile.h"
#include "codecs/metafile/WmfRecords.h"
#include "core/Exception.h"
#include "CorpusHarness.h"
#include "GraphicHelpers.h"
#include "MetafileFixtures.h"
#include "graphics/TBitmap.h"
#include "graphics/TCanvas.h"
#include "graphics/TPicture.h"
#include "system/IsolatedCall.h"
#include "TestSupport.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainterPath>
#include <QPolygonF>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using metafilefixtures::DibInfo;
using metafilefixtures::EmfBitmapRecord;
using metafilefixtures::EmfHeader;
using metafilefixtures::EmfPlusComment;
using metafilefixtures::EmfPlusRecord;
using metafilefixtures::WmfHeaders;
using metafilefixtures::WmfRecord;
using testsupport::DrawOn;
using testsupport::LoadError;
using testsupport::Near;

namespace {

// --- Fixtures ----------------------------------------------------------------

// A placeable WMF, 960 x 480 logical units at 960 units per inch (96 x 48
// pixels), whose window is the same; a red rectangle fills its right half.
// extra is written before the rectangle.
std::vector<uint8_t> MakeWmf(const std::function<void(ByteWriter&)>& extra = {})
{
    ByteWriter f;
    WmfHeaders(f, 960, 480, 960, 2);
    WmfRecord(f, 0x020B, {0, 0});                   // SetWindowOrg y, x
    WmfRecord(f, 0x020C, {480, 960});               // SetWindowExt y, x
    WmfRecord(f, 0x02FC, {0, 0x00FF, 0x0000, 0});   // CreateBrushIndirect solid, COLORREF red, hatch
    WmfRecord(f, 0x012D, {0});                      // SelectObject 0
    if (extra)
        extra(f);
    WmfRecord(f, 0x041B, {480, 960, 0, 480});       // Rectangle bottom, right, top, left
    WmfRecord(f, 0x0000, {});                       // end
    return f.Data();
}

// An EMF whose frame is 25.40 x 12.70 mm (96 x 48 pixels at 96 dpi) on a
// reference device of 1000 x 1000 pixels over 264 x 264 mm; a red rectangle
// fills the frame's right half. The bounds reach beyond the frame, as when
// a drawing overflows it. extra is written before the rectangle.
std::vector<uint8_t> MakeEmf(const std::function<void(ByteWriter&)>& extra = {})
{
    ByteWriter f;
    EmfHeader(f, {-40, -40, 97, 49}, {0, 0, 2540, 1270}, 2);
    f.U32(39).U32(24).U32(1).U32(0).U32(0x0000FF).U32(0); // CreateBrushIndirect 1: solid red
    f.U32(37).U32(12).U32(1);                       // SelectObject 1
    f.U32(37).U32(12).U32(0x80000008);              // SelectObject NULL_PEN
    if (extra)
        extra(f);
    f.U32(43).U32(24).I32(48).I32(0).I32(97).I32(49); // Rectangle: right half
    f.U32(14).U32(20).U32(0).U32(16).U32(20);       // EOF
    return f.Data();
}

// A picture of 96 x 48 whose left half is white and right half red.
void ExpectRightHalfRed(TGraphic& graphic)
{
    ASSERT_EQ(graphic.GetWidth(), 96);
    ASSERT_EQ(graphic.GetHeight(), 48);
    const QImage drawn = DrawOn(graphic, 96, 48, qRgb(255, 255, 255));
    for (int x : {2, 20, 44})
        EXPECT_TRUE(Near(drawn.pixel(x, 24), qRgb(255, 255, 255), 8)) << x << ": " << std::hex << drawn.pixel(x, 24);
    for (int x : {52, 76, 93})
        EXPECT_TRUE(Near(drawn.pixel(x, 24), qRgb(255, 0, 0), 8)) << x << ": " << std::hex << drawn.pixel(x, 24);
    // Drawn into half the width, the red half shrinks with it.
    const QImage half = DrawOn(graphic, 48, 48, qRgb(255, 255, 255));
    EXPECT_TRUE(Near(half.pixel(20, 24), qRgb(255, 255, 255), 8)) << std::hex << half.pixel(20, 24);
    EXPECT_TRUE(Near(half.pixel(28, 24), qRgb(255, 0, 0), 8)) << std::hex << half.pixel(28, 24);
}

// A paint device of 96 x 48 pixels that draws nothing and records how far
// the shapes handed to it reach, in its own coordinates, before clipping.
class TReachRecorder final : public QPaintDevice {
public:
    QRectF Reach;
    QPaintEngine* paintEngine() const override { return &FEngine; }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth: return 96;
        case PdmHeight: return 48;
        case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
        case PdmDepth: return 32;
        case PdmNumColors: return 0;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
        default: return 0;
        }
    }

private:
    class TEngine final : public QPaintEngine {
    public:
        explicit TEngine(QRectF& reach) : QPaintEngine(AllFeatures), FReach(reach) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        Type type() const override { return User; }
        void updateState(const QPaintEngineState& state) override
        {
            if (state.state() & DirtyTransform)
                FTransform = state.transform();
        }
        void drawPath(const QPainterPath& path) override { Add(path.controlPointRect()); }
        void drawPolygon(const QPointF* points, int count, PolygonDrawMode) override
        {
            Add(QPolygonF(QList<QPointF>(points, points + count)).boundingRect());
        }
        void drawPixmap(const QRectF& r, const QPixmap&, const QRectF&) override { Add(r); }

    private:
        void Add(const QRectF& r)
        {
            const QRectF mapped = FTransform.mapRect(r);
            FReach = FReach.isValid() ? FReach.united(mapped) : mapped;
        }
        QRectF& FReach;
        QTransform FTransform;
    };
    mutable TEngine FEngine{Reach};
};

// A copy of bytes that ends where the process's memory does: the page after
// its last byte is mapped without access, so that a converter reading past
// the end faults at once instead of reading whatever the heap holds there.
class TGuardedCopy {
public:
    explicit TGuardedCopy(const std::vector<uint8_t>& bytes)
    {
        const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        FLength = (bytes.size() + page - 1) / page * page + page;
        FMapping = mmap(nullptr, FLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (FMapping == MAP_FAILED)
            throw std::runtime_error("no memory for a guarded copy");
        uint8_t* guard = static_cast<uint8_t*>(FMapping) + FLength - page;
        if (mprotect(guard, page, PROT_NONE) != 0) {
            munmap(FMapping, FLength);
            throw std::runtime_error("the guard page cannot be protected");
        }
        FData = guard - bytes.size();
        std::memcpy(FData, bytes.data(), bytes.size());
    }
    ~TGuardedCopy() { munmap(FMapping, FLength); }
    TGuardedCopy(const TGuardedCopy&) = delete;
    TGuardedCopy& operator=(const TGuardedCopy&) = delete;
    const uint8_t* Data() const { return FData; }

private:
    void* FMapping = nullptr;
    size_t FLength = 0;
    uint8_t* FData = nullptr;
};

// How many EMF records the bytes hold, one after another.
size_t RecordCount(const std::vector<uint8_t>& records)
{
    size_t count = 0;
    for (size_t at = 0; at + 8 <= records.size(); ++count)
        at += records[at + 4] | records[at + 5] << 8 | records[at + 6] << 16 | size_t{records[at + 7]} << 24;
    return count;
}

// libemf2svg's conversion of size bytes at data (the last kConverterSlack of
// them slack), in a child process: a fault there is a status, not the end
// of the test.
TIsolatedResult ConvertInChild(const uint8_t* data, size_t size)
{
    return RunIsolated([&] { return EmfToSvg(data, size); }, std::chrono::seconds(20), size_t{1} << 24);
}

// Whether a conversion gave SVG text Qt's XML reader reads to its end.
bool ReadableDrawing(const TIsolatedResult& converted)
{
    if (converted.Status != TIsolatedResult::TStatus::Done)
        return false;
    QXmlStreamReader reader(QByteArray::fromStdString(converted.Output));
    while (!reader.atEnd())
        reader.readNext();
    return !reader.hasError();
}

class MetafileCorpus : public testsupport::CorpusTest {};

} // namespace

// --- The corpus ------------------------------------------------------------

TEST_P(MetafileCorpus, LoadsWithTheManifestSizeOrIsRefused)
{
    TPicture picture;
    TGraphic* graphic = LoadThroughPicture(picture);
    if (!graphic)
        return;
    EXPECT_FALSE(graphic->GetEmpty());
    if (const auto size = testsupport::StatedSize(Row())) {
        const auto [w, h] = *size;
        if (std::max(w, h) > kMaxPictureSide) {
            // Bounded: the longest side at the limit, the shape kept.
            EXPECT_EQ(std::max(graphic->GetWidth(), graphic->GetHeight()), kMaxPictureSide);
            EXPECT_NEAR(static_cast<double>(graphic->GetWidth()) / graphic->GetHeight(),
                        static_cast<double>(w) / h, 0.01);
        } else {
            EXPECT_EQ(graphic->GetWidth(), w);
            EXPECT_EQ(graphic->GetHeight(), h);
        }
    } else {
        EXPECT_GT(graphic->GetWidth(), 0);
        EXPECT_GT(graphic->GetHeight(), 0);
    }
}

INSTANTIATE_CORPUS_TEST(Wmf, MetafileCorpus, "wmf");
INSTANTIATE_CORPUS_TEST(Emf, MetafileCorpus, "emf");

// The corpus chart's heading, "Metafile Companion Test Chart" in Arial
// Bold 1693 units high (64 pixels) centred on x 13865 of its 27940-unit
// window, set in MM_ANISOTROPIC with no viewport extent. It must be as wide
// as the face's metrics make it, centred where the file puts it, and inside
// the picture (it once came out 29% too wide, both ends cut off).
TEST(MetafileCorpusChart, WmfHeadingKeepsTheFontsWidth)
{
    REQUIRE_SHARED_CORPUS();
    TPicture picture;
    picture.LoadFromFile((testsupport::CorpusDir() / "wmf/libwmf/fulltest.wmf").string());
    TGraphic* graphic = picture.Graphic();
    ASSERT_NE(graphic, nullptr);
    const int w = graphic->GetWidth();
    const int h = graphic->GetHeight();
    ASSERT_EQ(w, 1056);
    const QImage drawn = DrawOn(*graphic, w, h, qRgb(255, 255, 255));
    // The heading is all there is in the top fifth.
    int left = w;
    int right = -1;
    for (int y = 0; y < h / 5; ++y)
        for (int x = 0; x < w; ++x)
            if (qGray(drawn.pixel(x, y)) < 128) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    ASSERT_GE(right, left);
    QFont face(QStringLiteral("Arial"));
    face.setBold(true);
    face.setPixelSize(64);
    const int expected = QFontMetrics(face).boundingRect(QStringLiteral("Metafile Companion Test Chart")).width();
    EXPECT_NEAR(right - left + 1, expected, expected * 0.05) << "ink " << left << ".." << right;
    EXPECT_NEAR((left + right) / 2.0, 13865.0 / 27940 * w, w * 0.01);
    EXPECT_GE(left, w / 50);
    EXPECT_LE(right, w - 1 - w / 50);
}

// --- Generated files ---------------------------------------------------------

TEST(Metafile, DrawsTheFrameIntoTheRectangle)
{
    for (const auto& [name, file] : {std::pair{"WMF", MakeWmf()}, std::pair{"EMF", MakeEmf()}}) {
        SCOPED_TRACE(name);
        TMetafile metafile;
        ASSERT_EQ(LoadError(file, metafile), "");
        EXPECT_EQ(metafile.Enhanced(), std::string(name) == "EMF");
        EXPECT_EQ(metafile.LeftOutRecords(), 0);
        ExpectRightHalfRed(metafile);
    }
}

// A WMF names objects by slot, and a new object takes the lowest free slot.
// Here the selected brush is deleted and a dotted pen takes its slot: the
// rectangle is still filled with the brush, as the platform plays it (an
// object in use is not deleted), and the pen is not read as a brush.
TEST(Metafile, WmfObjectDeletedWhileSelectedKeepsItsMeaning)
{
    const auto file = MakeWmf([](ByteWriter& f) {
        WmfRecord(f, 0x01F0, {0});                  // DeleteObject 0: the selected red brush
        WmfRecord(f, 0x02FA, {2, 1, 0, 0xFF00, 0}); // CreatePenIndirect, now slot 0: dotted, green
    });
    TMetafile metafile;
    ASSERT_EQ(LoadError(file, metafile), "");
    ExpectRightHalfRed(metafile);
    const QImage drawn = DrawOn(metafile, 96, 48, qRgb(255, 255, 255));
    int red = 0;
    for (int y = 8; y < 40; ++y)
        for (int x = 56; x < 88; ++x)
            red += Near(drawn.pixel(x, y), qRgb(255, 0, 0), 8);
    EXPECT_EQ(red, 32 * 32);
}

// An ellipse is filled with the brush and outlined with the pen, as the
// platform draws it (libwmf on its own strokes the outline only).
TEST(Metafile, WmfEllipseIsFilledAndOutlined)
{
    const auto file = MakeWmf([](ByteWriter& f) {
        WmfRecord(f, 0x0418, {440, 440, 40, 40}); // Ellipse bottom, right, top, left: pixels 4 to 44
    });
    TMetafile metafile;
    ASSERT_EQ(LoadError(file, metafile), "");
    const QImage drawn = DrawOn(metafile, 96, 48, qRgb(255, 255, 255));
    int red = 0;
    for (int y = 14; y < 34; ++y)
        for (int x = 14; x < 34; ++x)
            red += Near(drawn.pixel(x, y), qRgb(255, 0, 0), 8);
    EXPECT_EQ(red, 20 * 20);
    // Outside the ellipse, in its bounding box's corners: the background.
    for (const auto& [x, y] : {std::pair{6, 6}, std::pair{42, 6}, std::pair{6, 42}, std::pair{42, 42}})
        EXPECT_TRUE(Near(drawn.pixel(x, y), qRgb(255, 255, 255), 8)) << x << "," << y;
    // The pen's black outline on the ellipse's left and top edges.
    int dark = 0;
    for (int x = 3; x < 7; ++x)
        dark += qRed(drawn.pixel(x, 24)) < 64 && qGreen(drawn.pixel(x, 24)) < 64;
    for (int y = 3; y < 7; ++y)
        dark += qRed(drawn.pixel(24, y)) < 64 && qGreen(drawn.pixel(24, y)) < 64;
    EXPECT_GE(dark, 2);
}

// Fonts libwmf cannot draw as they stand: of height 0 (it hangs) and
// stretched to 80 times their height (it crashes). Both are drawn, at the
// default height and in the face's own shape.
TEST(Metafile, WmfTextInFontsLibwmfCannotDrawAsTheyStand)
{
    const struct {
        const char* name;
        int height, width;
    } cases[] = {
        {"height 0", 0, 0},
        {"width 80 heights", -120, 9600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = MakeWmf([&](ByteWriter& f) {
            // CreateFontIndirect, slot 1: height, width, escapement, orientation,
            // weight, four byte pairs, face "Arial".
            WmfRecord(f, 0x02FB, {c.height, c.width, 0, 0, 400, 0, 0, 0, 0, 0x7241, 0x6169, 0x006C});
            WmfRecord(f, 0x012D, {1});                          // SelectObject 1
            WmfRecord(f, 0x0521, {4, 0x6554, 0x7473, 60, 20});  // TextOut "Test" at x 20, y 60
        });
        TMetafile metafile;
        ASSERT_EQ(LoadError(file, metafile), "");
        EXPECT_EQ(metafile.LeftOutRecords(), 0);
        ExpectRightHalfRed(metafile);
        const QImage drawn = DrawOn(metafile, 96, 48, qRgb(255, 255, 255));
        int dark = 0;
        for (int y = 0; y < 22; ++y)
            for (int x = 0; x < 44; ++x)
                dark += qGray(drawn.pixel(x, y)) < 128;
        EXPECT_GT(dark, 10);
    }
}

// libwmf measures a text again up to each of its characters: n characters
// cost it n (n + 1) / 2 glyph loads, and a few thousand of them in one
// record kept the converter busy past its time. A text record that would
// take the file's texts past kMaxWmfTextGlyphLoads is left out; the texts
// before and after it that fit are drawn.
TEST(Metafile, WmfTextsPastTheGlyphLoadBudgetAreLeftOut)
{
    static_assert(700 * 701 / 2 + 50 * 51 / 2 <= kMaxWmfTextGlyphLoads);
    static_assert(700 * 701 / 2 + 200 * 201 / 2 > kMaxWmfTextGlyphLoads);
    const struct {
        const char* name;
        std::vector<int> texts; // characters in each TextOut
        int leftOut;
    } cases[] = {
        {"a text of 100 characters", {100}, 0},
        {"one of 800", {800}, 1},
        {"700, then 200 past the budget, then 50", {700, 200, 50}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = MakeWmf([&](ByteWriter& f) {
            // CreateFontIndirect, slot 1: height 12 pixels, face "Arial".
            WmfRecord(f, 0x02FB, {-120, 0, 0, 0, 400, 0, 0, 0, 0, 0x7241, 0x6169, 0x006C});
            WmfRecord(f, 0x012D, {1}); // SelectObject 1
            for (const int chars : c.texts) {
                // TextOut "TestTest..." at x 20, y 60.
                f.U32(static_cast<uint32_t>(3 + 1 + chars / 2 + 2)).U16(0x0521).U16(static_cast<uint16_t>(chars));
                for (int i = 0; i < chars / 2; ++i)
                    f.U16(i % 2 ? 0x7473 : 0x6554);
                f.U16(60).U16(20);
            }
        });
        TMetafile metafile;
        ASSERT_EQ(LoadError(file, metafile), "");
        EXPECT_EQ(metafile.LeftOutRecords(), c.leftOut);
        const QImage drawn = DrawOn(metafile, 96, 48, qRgb(255, 255, 255));
        int dark = 0;
        for (int y = 0; y < 22; ++y)
            for (int x = 0; x < 44; ++x)
                dark += qGray(drawn.pixel(x, y)) < 128;
        // Nothing drawn where the only text was left out.
        EXPECT_EQ(dark > 10, c.texts.size() > 1 || c.leftOut == 0) << dark;
    }
}

// libwmf's drawing layer walks every pixel of a bitmap record's destination
// at the raster's scale, whether it falls in the raster or not, and it reads
// a DIB blit's size as unsigned: a blit of -201 x -200 units, four by four
// pixels of data, is drawn 65335 x 65336 units large, 42 million pixels
// walked for this 96 x 48 picture (and billions for a larger one, where it
// kept the converter busy past its time). A bitmap record that would take
// the file's bitmaps past their budget of walked pixels is left out; those
// that fit are drawn, before it and after it.
TEST(Metafile, WmfBitmapsPastTheDrawingBudgetAreLeftOut)
{
    // A bitmap over the whole picture walks at least its 96 x 48 pixels.
    constexpr int64_t budget = kWmfBitmapRasters * 96 * 48 + kWmfBitmapPixelsBeyondRasters;
    static_assert(100 * 97 * 49 <= budget);
    static_assert(2000 * 96 * 48 > 2 * budget);
    using metafilefixtures::WmfDibBitBlt;
    const QRgb white = qRgb(255, 255, 255);
    const QRgb green = qRgb(0, 255, 0);
    const QRgb blue = qRgb(0, 0, 255);
    auto leftHalf = [](ByteWriter& f) { WmfDibBitBlt(f, 0, 0, 480, 480, 0x00FF00); };
    auto negativeSize = [](ByteWriter& f) { WmfDibBitBlt(f, 0, 0, -201, -200, 0x0000FF); };
    auto wholePicture = [](int count) {
        return [count](ByteWriter& f) {
            for (int i = 0; i < count; ++i)
                WmfDibBitBlt(f, 0, 0, 960, 480, 0x0000FF);
        };
    };
    const struct {
        const char* name;
        std::vector<std::function<void(ByteWriter&)>> blits; // before the red right half
        int leftOutMin, leftOutMax;
        QRgb left; // the left half's colour
    } cases[] = {
        {"a bitmap over the left half", {leftHalf}, 0, 0, green},
        {"a bitmap of -201 x -200 units", {negativeSize}, 1, 1, white},
        {"that bitmap, then one over the left half", {negativeSize, leftHalf}, 1, 1, green},
        {"100 bitmaps over the whole picture", {wholePicture(100)}, 0, 0, blue},
        {"2000 bitmaps over the whole picture: more than half past the budget", {wholePicture(2000)}, 1001, 1999, blue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = MakeWmf([&](ByteWriter& f) {
            for (const auto& blit : c.blits)
                blit(f);
        });
        TMetafile metafile;
        ASSERT_EQ(LoadError(file, metafile), "");
        EXPECT_GE(metafile.LeftOutRecords(), c.leftOutMin);
        EXPECT_LE(metafile.LeftOutRecords(), c.leftOutMax);
        const QImage drawn = DrawOn(metafile, 96, 48, white);
        for (const int x : {2, 24, 44})
            for (const int y : {2, 24, 45})
                EXPECT_TRUE(Near(drawn.pixel(x, y), c.left, 8)) << x << ", " << y << ": " << std::hex << drawn.pixel(x, y);
        for (const int x : {52, 76, 93})
            EXPECT_TRUE(Near(drawn.pixel(x, 24), qRgb(255, 0, 0), 8)) << x << ": " << std::hex << drawn.pixel(x, 24);
    }
}

// Text in a scaled mapping mode keeps the face's shape when the file sets
// no viewport: the window here is twice as wide as high and the picture is
// too, so the same text must come out as it does with no mapping mode at
// all (both 96 x 48 pixels). An isotropic window is drawn alike.
TEST(Metafile, WmfTextInAScaledMappingModeKeepsItsShape)
{
    // The extent of the dark pixels: width, height.
    auto inkOf = [](TGraphic& graphic) {
        const QImage drawn = DrawOn(graphic, 96, 48, qRgb(255, 255, 255));
        int left = 96, right = -1, top = 48, bottom = -1;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 96; ++x)
                if (qGray(drawn.pixel(x, y)) < 128) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        return std::pair<int, int>{right - left + 1, bottom - top + 1};
    };
    // A placeable 960 x 480 units at 960 per inch; "Test" in Arial 240
    // units (24 pixels) high.
    auto file = [](int mapMode) {
        ByteWriter f;
        WmfHeaders(f, 960, 480, 960, 1);
        if (mapMode != 0)
            WmfRecord(f, 0x0103, {mapMode});            // SetMapMode
        WmfRecord(f, 0x020B, {0, 0});                   // SetWindowOrg y, x
        WmfRecord(f, 0x020C, {480, 960});               // SetWindowExt y, x
        WmfRecord(f, 0x02FB, {-240, 0, 0, 0, 400, 0, 0, 0, 0, 0x7241, 0x6169, 0x006C}); // Arial
        WmfRecord(f, 0x012D, {0});                      // SelectObject 0
        WmfRecord(f, 0x0521, {4, 0x6554, 0x7473, 120, 100}); // TextOut "Test", top left at x 100, y 120
        WmfRecord(f, 0x0000, {});
        return f.Data();
    };
    TMetafile plain;
    ASSERT_EQ(LoadError(file(0), plain), "");
    const auto [plainWidth, plainHeight] = inkOf(plain);
    ASSERT_GT(plainWidth, 20);
    ASSERT_GT(plainHeight, 10);
    for (const int mode : {8, 7}) { // MM_ANISOTROPIC, MM_ISOTROPIC
        SCOPED_TRACE(mode);
        TMetafile scaled;
        ASSERT_EQ(LoadError(file(mode), scaled), "");
        const auto [width, height] = inkOf(scaled);
        EXPECT_NEAR(width, plainWidth, 2);
        EXPECT_NEAR(height, plainHeight, 2);
    }
}

// The platform's common sans-serif and fixed-pitch faces, which libwmf
// does not know by name, are drawn as faces of their kind (it would draw
// them all in Times); a serif face it does not know stays in Times.
TEST(Metafile, WmfFacesKeepTheirKind)
{
    // "Illi WWW mmm" in the face, 40 pixels high, on a 400 x 40 picture.
    auto drawnIn = [](const std::string& face) {
        ByteWriter f;
        WmfHeaders(f, 4000, 400, 960, 1); // 400 x 40 pixels
        WmfRecord(f, 0x020B, {0, 0});
        WmfRecord(f, 0x020C, {400, 4000});
        f.U32(3 + 9 + 16).U16(0x02FB);                          // CreateFontIndirect
        f.U16(static_cast<uint16_t>(-400)).U16(0).U16(0).U16(0).U16(400); // height, width, angles, weight
        f.U32(0).U32(0);                                        // italic ... pitch and family
        std::string name = face;
        name.resize(32, '\0');
        for (char c : name)
            f.U8(static_cast<uint8_t>(c));
        WmfRecord(f, 0x012D, {0});
        WmfRecord(f, 0x0521, {12, 0x6C49, 0x696C, 0x5720, 0x5757, 0x6D20, 0x6D6D, 0, 40}); // "Illi WWW mmm"
        WmfRecord(f, 0x0000, {});
        TMetafile metafile;
        EXPECT_EQ(LoadError(f.Data(), metafile), "") << face;
        return DrawOn(metafile, 400, 40, qRgb(255, 255, 255));
    };
    const struct {
        const char* face;
        const char* like;
    } cases[] = {
        {"Tahoma", "Arial"},           {"Verdana", "Arial"},         {"Segoe UI Semibold", "Arial"},
        {"Consolas", "Courier New"},   {"Lucida Console", "Courier New"},
        {"Lucida Sans Typewriter", "Courier New"},                   {"Garamond", "Times New Roman"},
    };
    const QImage arial = drawnIn("Arial");
    const QImage times = drawnIn("Times New Roman");
    ASSERT_NE(arial, times);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        const QImage drawn = drawnIn(c.face);
        EXPECT_EQ(drawn, drawnIn(c.like));
        if (std::string(c.like) != "Times New Roman") {
            EXPECT_NE(drawn, times);
        }
    }
}

// A font's height is its character cell's when positive and its
// character height (the em, about a ninth less for the common faces) when
// negative: text at +40 pixels is drawn as at -36 (0.89 of the cell),
// smaller than at -40. WMF and EMF alike.
TEST(Metafile, PositiveFontHeightIsTheCellHeight)
{
    // "H" in Arial of the height in pixels; the height of its ink.
    auto wmfInk = [](int height) {
        ByteWriter f;
        WmfHeaders(f, 960, 480, 960, 1); // 96 x 48 pixels, a pixel 10 units
        WmfRecord(f, 0x020B, {0, 0});
        WmfRecord(f, 0x020C, {480, 960});
        WmfRecord(f, 0x02FB, {height * 10, 0, 0, 0, 400, 0, 0, 0, 0, 0x7241, 0x6169, 0x006C}); // Arial
        WmfRecord(f, 0x012D, {0});
        WmfRecord(f, 0x0521, {1, 0x0048, 40, 40}); // TextOut "H" at x 4, y 4 pixels
        WmfRecord(f, 0x0000, {});
        return f.Data();
    };
    auto emfInk = [](int height) {
        return MakeEmf([height](ByteWriter& f) {
            f.U32(82).U32(12 + 92).U32(2);                     // ExtCreateFontIndirectW, object 2
            f.I32(height).I32(0).I32(0).I32(0).I32(400);       // height, width, angles, weight
            f.U32(0).U32(0);                                   // italic ... pitch and family
            for (char c : std::string("Arial"))
                f.U16(static_cast<uint16_t>(c));
            f.Fill(64 - 10, 0);
            f.U32(37).U32(12).U32(2);                          // SelectObject 2
            f.U32(84).U32(76 + 4 + 4);                         // ExtTextOutW, "H" and one advance
            f.I32(0).I32(0).I32(48).I32(48);                   // bounds
            f.U32(1).U32(0).U32(0);                            // graphics mode, scales
            f.I32(4).I32(4).U32(1).U32(76).U32(0);             // reference point, 1 char at 76, options
            f.I32(0).I32(0).I32(0).I32(0).U32(80);             // rectangle, advances at 80
            f.U16('H').U16(0).U32(static_cast<uint32_t>(std::abs(height)));
        });
    };
    // The left half only: the fixture's right half is a red rectangle.
    auto inkHeight = [](const std::vector<uint8_t>& file) {
        TMetafile metafile;
        EXPECT_EQ(LoadError(file, metafile), "");
        const QImage drawn = DrawOn(metafile, 96, 48, qRgb(255, 255, 255));
        int top = 48, bottom = -1;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 44; ++x)
                if (qGray(drawn.pixel(x, y)) < 128) {
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        return bottom - top + 1;
    };
    for (const auto& [kind, file] : {std::pair<const char*, std::function<std::vector<uint8_t>(int)>>{"wmf", wmfInk},
                                     {"emf", emfInk}}) {
        SCOPED_TRACE(kind);
        const int em = inkHeight(file(-40)); // a capital of a 40-pixel em: about 29 pixels
        ASSERT_GT(em, 20);
        ASSERT_LT(em, 40);
        EXPECT_NEAR(inkHeight(file(40)), inkHeight(file(-36)), 1);
        EXPECT_NEAR(inkHeight(file(40)), em * 0.89, 1.5);
    }
}

// Damaged records are left out and the rest is drawn: some fail our own
// checks, some are refused by the converter itself.
TEST(Metafile, LeavesOutDamagedRecordsAndDrawsTheRest)
{
    // EMF+ objects (a brush in slot 0) in an EMF comment: two without data,
    // then one of four bytes. libuemf's object buffer is asked for 0 bytes
    // twice, which frees it, and the third object's bytes go to the freed
    // buffer: a double free that ends the converter. The two empty objects
    // are left out; the comment and the third object stay.
    ByteWriter objects;
    EmfPlusRecord(objects, 0x4008, 0x0100, {});
    EmfPlusRecord(objects, 0x4008, 0x0100, {});
    EmfPlusRecord(objects, 0x4008, 0x0100, {0, 0, 0, 0});
    // CreateMonoBrush 2: a side x side bitmap of 1 bit a pixel. libemf2svg
    // keeps each brush's header and bits, cbBits bytes from the header, and
    // compares the next brush's as many bytes with each kept one: a second
    // brush larger than the first reads past the first's copy.
    auto monoBrush = [](ByteWriter& f, int32_t side) {
        const auto bits = static_cast<uint32_t>(4 * side);
        f.U32(93).U32(80 + bits).U32(2).U32(0);                // ihBrush, iUsage
        f.U32(32).U32(48).U32(80).U32(bits);                   // offBmi, cbBmi, offBits, cbBits
        f.U32(40).I32(side).I32(side).U16(1).U16(1).U32(0);    // BITMAPINFOHEADER
        f.U32(bits).I32(0).I32(0).U32(2).U32(0);
        f.U32(0x000000).U32(0xFFFFFF).Fill(bits, 0x55);        // two colours, the bits
    };
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        int leftOut;
    } cases[] = {
        {"EMF Polyline16 with more points than bytes",
         MakeEmf([](ByteWriter& f) { f.U32(87).U32(36).I32(0).I32(0).I32(9).I32(9).U32(1000).U32(0).U32(0); }), 1},
        {"EMF ExtTextOutW whose string runs past its record",
         MakeEmf([](ByteWriter& f) {
             f.U32(84).U32(80).Fill(28, 0);                       // bounds, mode, scales
             f.I32(0).I32(0).U32(500).U32(76).U32(0).Fill(16, 0); // reference, chars, offString, options, rect
             f.U32(0).U32(0x00410041);                            // offDx, two characters
         }),
         1},
        {"EMF comment with EMF+ objects that libuemf frees twice",
         MakeEmf([&](ByteWriter& f) { EmfPlusComment(f, objects.Data()); }), 2},
        {"EMF pattern brush with more bits than the one before",
         MakeEmf([&](ByteWriter& f) {
             monoBrush(f, 8);
             monoBrush(f, 16);
         }),
         1},
        {"WMF Polygon with more points than words", MakeWmf([](ByteWriter& f) { WmfRecord(f, 0x0324, {50, 1, 1}); }),
         1},
        {"WMF FillRegion of a region that does not exist",
         MakeWmf([](ByteWriter& f) { WmfRecord(f, 0x0228, {7, 0}); }), 1},
        {"WMF CreateRegion cut short (libwmf refuses it)",
         MakeWmf([](ByteWriter& f) { WmfRecord(f, 0x06FF, {0, 6, 0, 0x1000}); }), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMetafile metafile;
        ASSERT_EQ(LoadError(c.file, metafile), "");
        EXPECT_EQ(metafile.LeftOutRecords(), c.leftOut);
        ExpectRightHalfRed(metafile);
    }
}

// Texts reach the EMF converter's XML: characters XML reserves, control
// characters and a broken surrogate pair must cost neither the record nor
// its text.
TEST(Metafile, EmfTextWithAwkwardCharactersIsKept)
{
    // Records are whole 32-bit words: the texts have an even length.
    auto textOut = [](ByteWriter& f, int x, int y, const std::vector<uint16_t>& text) {
        const auto size = static_cast<uint32_t>(76 + 2 * text.size());
        f.U32(84).U32(size).Fill(28, 0);                      // ExtTextOutW: bounds, mode, scales
        f.I32(x).I32(y).U32(static_cast<uint32_t>(text.size())).U32(76).U32(0).Fill(16, 0).U32(0);
        for (uint16_t c : text)
            f.U16(c);
    };
    const auto file = MakeEmf([&](ByteWriter& f) {
        f.U32(82).U32(104).U32(2);                            // ExtCreateFontIndirectW 2
        f.I32(-12).Fill(24, 0);                               // LOGFONTW height, the rest 0
        for (uint16_t c : {'A', '"', '<', '&', '\''})
            f.U16(c);
        f.Fill(64 - 10, 0);                                   // face name
        f.U32(37).U32(12).U32(2);                             // SelectObject 2
        textOut(f, 2, 30, {']', ']', '>', '<', '&', 0x0001, 'W', 'W'});
        textOut(f, 2, 2, {'W', 0xD800, 'W', 'W', 0xFFFF, 'W'});
    });
    TMetafile metafile;
    ASSERT_EQ(LoadError(file, metafile), "");
    EXPECT_EQ(metafile.LeftOutRecords(), 0);
    const QImage drawn = DrawOn(metafile, 96, 48, qRgb(255, 255, 255));
    auto inked = [&](int top, int bottom) {
        int dark = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = 0; x < 44; ++x)
                dark += qGray(drawn.pixel(x, y)) < 128;
        return dark;
    };
    EXPECT_GT(inked(30, 46), 10);
    EXPECT_GT(inked(2, 18), 10);
    ExpectRightHalfRed(metafile);
}

// Records whose counts, offsets or bitmaps claim more than they hold never
// reach a converter.
TEST(Metafile, RecordsThatClaimMoreThanTheyHoldAreLeftOutBeforeConversion)
{
    // A 40-byte BITMAPINFOHEADER.
    auto dibHeader = [](ByteWriter& f, int32_t w, int32_t h, uint16_t bits) {
        f.U32(40).I32(w).I32(h).U16(1).U16(bits).U32(0).U32(0).I32(0).I32(0).U32(0).U32(0);
    };
    // StretchDIBits with a bitmap header and 4 bytes of pixels.
    auto stretchDibits = [&](int32_t w, int32_t h) {
        return [=](ByteWriter& f) {
            f.U32(81).U32(124).Fill(16, 0).Fill(24, 0);     // bounds; dest, source
            f.U32(80).U32(40).U32(120).U32(4);              // offBmiSrc, cbBmiSrc, offBitsSrc, cbBitsSrc
            f.U32(0).U32(0x00CC0020).I32(8).I32(8);         // usage, SRCCOPY, dest size
            dibHeader(f, w, h, 24);
            f.U32(0);
        };
    };
    const struct {
        const char* name;
        std::vector<uint8_t> file;
    } cases[] = {
        {"EMF Polyline16: 1000 points in 8 bytes",
         MakeEmf([](ByteWriter& f) { f.U32(87).U32(36).Fill(16, 0).U32(1000).U32(0).U32(0); })},
        {"EMF PolyPolygon16: a polygon of 5 points out of 2",
         MakeEmf([](ByteWriter& f) { f.U32(91).U32(44).Fill(16, 0).U32(1).U32(2).U32(5).U32(0).U32(0); })},
        {"EMF Rectangle without its rectangle", MakeEmf([](ByteWriter& f) { f.U32(43).U32(16).U32(0).U32(0); })},
        {"EMF ExtTextOutW: string past the record",
         MakeEmf([](ByteWriter& f) {
             f.U32(84).U32(80).Fill(28, 0).I32(0).I32(0).U32(2).U32(200).U32(0).Fill(16, 0).U32(0).U32(0);
         })},
        {"EMF StretchDIBits: 100000 x 100000 pixels", MakeEmf(stretchDibits(100000, 100000))},
        {"EMF StretchDIBits: 16 x 16 pixels in 4 bytes", MakeEmf(stretchDibits(16, 16))},
        {"EMF FillRgn: 1000 rectangles in 32 bytes",
         MakeEmf([](ByteWriter& f) {
             f.U32(71).U32(64).Fill(16, 0).U32(32).U32(1);     // bounds, cbRgnData, brush
             f.U32(32).U32(1).U32(1000).U32(0).Fill(16, 0);    // RGNDATAHEADER
         })},
        {"EMF Comment: 100 bytes of data in 4", MakeEmf([](ByteWriter& f) { f.U32(70).U32(16).U32(100).U32(0); })},
        {"EMF CreateMonoBrush: as many bytes as its bits from its header on run past the record",
         MakeEmf([](ByteWriter& f) {
             f.U32(93).U32(144).U32(2).U32(0);                  // ihBrush, iUsage
             f.U32(96).U32(48).U32(32).U32(64);                 // offBmi, cbBmi, offBits, cbBits
             f.Fill(64, 0x55);                                  // the bits of 16 x 16 pixels
             f.U32(40).I32(16).I32(16).U16(1).U16(1).U32(0);    // BITMAPINFOHEADER
             f.U32(64).I32(0).I32(0).U32(2).U32(0).U32(0x000000).U32(0xFFFFFF);
         })},
        {"WMF Polygon: 50 points in 2 words", MakeWmf([](ByteWriter& f) { WmfRecord(f, 0x0324, {50, 1, 1}); })},
        {"WMF TextOut: 40 characters in 2 words", MakeWmf([](ByteWriter& f) { WmfRecord(f, 0x0521, {40, 0x4141}); })},
        {"WMF StretchDIB: 100000 x 100000 pixels",
         MakeWmf([&](ByteWriter& f) {
             ByteWriter dib;
             dibHeader(dib, 100000, 100000, 24);
             f.U32(static_cast<uint32_t>(3 + 11 + dib.Size() / 2)).U16(0x0F43);
             f.U32(0x00CC0020).Fill(18, 0);                   // raster operation, usage, source and dest
             f.Bytes(dib.Data());
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TParsedMetafile parsed = ParseMetafile(c.file);
        EXPECT_EQ(parsed.LeftOut, 1);
        // The fixture's own records around it: four in the EMF, five in the WMF.
        EXPECT_EQ(parsed.Records.size(), parsed.Kind == TMetafileKind::Emf ? 4u : 5u);
    }
}

// libemf2svg reads every bitmap it draws by the header at offBmi, whatever
// cbBmi says, and libuemf looks each pixel of 1, 4 or 8 bits up in the
// colour table without comparing it with the table's length
// (EmfRecords.cpp): a bitmap whose pixels name colours past the table its
// record holds, or whose record does not count its header, is left out of
// every record type libemf2svg draws bitmaps of. Converted with unmapped
// memory right after the file, as the fuzzer once met it, the picture
// converts without a fault; without the check, libuemf reads colour 255 a
// kilobyte past the record.
TEST(Metafile, EmfBitmapsWhosePixelsNameColoursPastTheirTableAreLeftOut)
{
    const uint32_t black = 0x000000;
    const uint32_t white = 0xFFFFFF;
    // No biClrUsed: a whole table of 256 colours.
    std::vector<uint8_t> fullInfo = DibInfo(4, 2, 8, 0, {});
    for (int i = 0; i < 256; ++i)
        fullInfo.insert(fullInfo.end(), {0xFF, 0xFF, 0xFF, 0});
    const struct {
        const char* name;
        std::vector<uint8_t> bmi;
        std::vector<uint8_t> bits; // 4 x 2 pixels, rows of 4 bytes
        int64_t cbBmi;
        bool keptAsBlit;
        bool keptAsBrush;
    } bitmaps[] = {
        {"8 bits in a table of 2", DibInfo(4, 2, 8, 2, {black, white}), {0, 1, 1, 0, 1, 0, 0, 1}, -1, true, true},
        {"8 bits with colour 255 of 256", fullInfo, {0, 255, 1, 0, 1, 0, 0, 255}, -1, true, true},
        {"8 bits with colour 255 of 2", DibInfo(4, 2, 8, 2, {black, white}), {0, 1, 255, 0, 1, 0, 0, 1}, -1, false,
         false},
        {"8 bits with colour 255 of 2, its header not counted (cbBmi 0)", DibInfo(4, 2, 8, 2, {black, white}),
         {0, 1, 255, 0, 1, 0, 0, 1}, 0, false, false},
        {"4 bits with colour 15 of 2", DibInfo(4, 2, 4, 2, {black, white}), {0x01, 0x0F, 0, 0, 0x10, 0x01, 0, 0}, -1,
         false, false},
        // A brush's two colours are the text and background colours.
        {"1 bit with colour 1 of 1", DibInfo(4, 2, 1, 1, {black}), {0x50, 0, 0, 0, 0xA0, 0, 0, 0}, -1, false, true},
    };
    for (const auto& layout : metafilefixtures::kEmfDrawnBitmaps) {
        const bool brush = layout.Fixed == 32;
        for (const auto& b : bitmaps) {
            SCOPED_TRACE(std::string(layout.Name) + ": " + b.name);
            const TParsedMetafile parsed = ParseMetafile(
                MakeEmf([&](ByteWriter& f) { EmfBitmapRecord(f, layout, b.bmi, b.bits, b.cbBmi); }));
            const bool kept = brush ? b.keptAsBrush : b.keptAsBlit;
            EXPECT_EQ(parsed.LeftOut, kept ? 0 : 1);
            // The fixture's four records and, kept, the bitmap's.
            EXPECT_EQ(parsed.Records.size(), kept ? 5u : 4u);
            std::vector<size_t> records(parsed.Records.size());
            std::iota(records.begin(), records.end(), size_t{0});
            const std::vector<uint8_t> built = BuildMetafile(parsed, records);
            const TGuardedCopy guarded(built);
            const TIsolatedResult converted = ConvertInChild(guarded.Data(), built.size());
            EXPECT_EQ(converted.Status, TIsolatedResult::TStatus::Done)
                << (converted.Status == TIsolatedResult::TStatus::Crashed ? "the converter crashed"
                                                                          : converted.Message);
        }
    }
}

// Records that make libemf2svg refuse the whole file, or write a drawing
// Qt cannot read, are left out before conversion: one whose object index
// lies past the header's count of handles, by the index as libemf2svg
// reads it (16 bits for brushes, fonts and deletions, 32 for pens and
// selections; a stock object's is no index), a RestoreDC naming no state
// the SaveDCs before it saved, and a path bracket's BeginPath or EndPath
// without its pair. The file as written converts to a drawing Qt reads
// exactly when nothing is left out, and without the records left out it
// always does.
TEST(Metafile, EmfRecordsThatBreakTheConversionAreLeftOut)
{
    auto selectObject = [](uint32_t i) { return [=](ByteWriter& f) { f.U32(37).U32(12).U32(i); }; };
    auto deleteObject = [](uint32_t i) { return [=](ByteWriter& f) { f.U32(40).U32(12).U32(i); }; };
    auto createBrush = [](uint32_t i) {
        return [=](ByteWriter& f) { f.U32(39).U32(24).U32(i).U32(0).U32(0x00FF00).U32(0); }; // solid green
    };
    auto createPen = [](uint32_t i) {
        return [=](ByteWriter& f) { f.U32(38).U32(28).U32(i).U32(0).I32(1).I32(0).U32(0); }; // solid, 1 wide, black
    };
    auto extCreatePen = [](uint32_t i) {
        return [=](ByteWriter& f) {
            f.U32(95).U32(52).U32(i).Fill(16, 0);                 // ihPen, no bitmap
            f.U32(0).U32(1).U32(0).U32(0).U32(0).U32(0);           // solid, 1 wide, solid brush, black, no styles
        };
    };
    auto createFont = [](uint32_t i) {
        return [=](ByteWriter& f) {
            f.U32(82).U32(104).U32(i).I32(-12).Fill(24, 0); // ihFont, LOGFONTW height, the rest 0
            f.U16('A').Fill(62, 0);                         // face name
        };
    };
    auto createMonoBrush = [](uint32_t i) {
        return [=](ByteWriter& f) {
            f.U32(93).U32(88).U32(i).U32(0).U32(32).U32(48).U32(80).U32(8); // ihBrush, usage, bitmap
            f.Bytes(DibInfo(4, 2, 1, 2, {0x000000, 0xFFFFFF})).Fill(8, 0x50);
        };
    };
    // SaveDC `saves` times, then RestoreDC `restore`.
    auto restoreAfter = [](int saves, int32_t restore) {
        return [=](ByteWriter& f) {
            for (int i = 0; i < saves; ++i)
                f.U32(33).U32(8);
            f.U32(34).U32(12).I32(restore);
        };
    };
    // Path brackets of a line, stroked: B BeginPath, E EndPath, L a move and
    // a line.
    auto path = [](const char* records) {
        return [=](ByteWriter& f) {
            for (const char* r = records; *r; ++r) {
                if (*r == 'B')
                    f.U32(59).U32(8);
                else if (*r == 'E')
                    f.U32(60).U32(8);
                else
                    f.U32(27).U32(16).I32(2).I32(2).U32(54).U32(16).I32(40).I32(40); // MoveToEx, LineTo
            }
            f.U32(64).U32(24).I32(0).I32(0).I32(48).I32(48); // StrokePath
        };
    };
    // The fixture's header counts 2 handles.
    const struct {
        const char* name;
        std::function<void(ByteWriter&)> record;
        bool kept;
    } cases[] = {
        {"SaveDC, 8 bytes naming no object", [](ByteWriter& f) { f.U32(33).U32(8); }, true},
        {"SelectObject 2", selectObject(2), true},
        {"SelectObject 3", selectObject(3), false},
        {"SelectObject of the light grey stock brush", selectObject(0x80000001), true},
        {"DeleteObject 3", deleteObject(3), false},
        {"DeleteObject 0x10002, read as 2", deleteObject(0x10002), true},
        {"DeleteObject of stock object 5, read as 5", deleteObject(0x80000005), false},
        {"CreateBrushIndirect 3", createBrush(3), false},
        {"CreateBrushIndirect 0x10002, read as 2", createBrush(0x10002), true},
        {"CreatePen 2", createPen(2), true},
        {"CreatePen 0x10002, read whole", createPen(0x10002), false},
        {"ExtCreatePen 3", extCreatePen(3), false},
        {"ExtCreateFontIndirectW 0x10002, read as 2", createFont(0x10002), true},
        {"ExtCreateFontIndirectW 3", createFont(3), false},
        {"CreateMonoBrush 3", createMonoBrush(3), false},
        {"RestoreDC -1 after one SaveDC", restoreAfter(1, -1), true},
        {"RestoreDC -2 after two SaveDCs", restoreAfter(2, -2), true},
        {"RestoreDC -1 with nothing saved", restoreAfter(0, -1), false},
        {"RestoreDC -2 after one SaveDC", restoreAfter(1, -2), false},
        {"RestoreDC 1, absolute, after one SaveDC", restoreAfter(1, 1), false},
        {"a path bracket and another", path("BLEBLE"), true},
        {"a bracket never ended", path("BL"), false},
        {"a bracket begun inside another", path("BLBLE"), false},
        {"an EndPath outside a bracket", path("BLEE"), false},
        {"an EndPath before a bracket", path("EBLE"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file = MakeEmf(c.record);
        ByteWriter alone;
        c.record(alone);
        const TParsedMetafile parsed = ParseMetafile(file);
        EXPECT_EQ(parsed.LeftOut, c.kept ? 0 : 1);
        // The fixture's four records and this case's, but for the one left out.
        EXPECT_EQ(parsed.Records.size(), 4 + RecordCount(alone.Data()) - (c.kept ? 0 : 1));
        file.resize(file.size() + kConverterSlack, 0);
        EXPECT_EQ(ReadableDrawing(ConvertInChild(file.data(), file.size())), c.kept);
        std::vector<size_t> records(parsed.Records.size());
        std::iota(records.begin(), records.end(), size_t{0});
        const std::vector<uint8_t> built = BuildMetafile(parsed, records);
        EXPECT_TRUE(ReadableDrawing(ConvertInChild(built.data(), built.size())));
    }
}

// The fuzz build lowers an EMF's count of handles to the largest object
// index its records use, to spare libemf2svg a table of 65536 slots a run
// (EmfRecords.h): every record finds its object as before, one past the
// count is still refused, and the drawing is the same.
TEST(Metafile, EmfHandleCountLoweredToTheObjectsUsedConvertsAlike)
{
    // A header counting `handles` slots, then the records, a rectangle and
    // the end.
    auto emf = [](uint16_t handles, const std::function<void(ByteWriter&)>& records) {
        ByteWriter f;
        EmfHeader(f, {0, 0, 96, 48}, {0, 0, 2540, 1270}, handles);
        records(f);
        f.U32(43).U32(24).I32(10).I32(10).I32(60).I32(40); // Rectangle
        f.U32(14).U32(20).U32(0).U32(16).U32(20);         // EOF
        f.Fill(kConverterSlack, 0);
        return f.Data();
    };
    auto brush = [](ByteWriter& f, uint32_t i) { f.U32(39).U32(24).U32(i).U32(0).U32(0x0000FF).U32(0); };
    auto pen = [](ByteWriter& f, uint32_t i) { f.U32(38).U32(28).U32(i).U32(0).I32(3).I32(0).U32(0xFF0000); };
    auto select = [](ByteWriter& f, uint32_t i) { f.U32(37).U32(12).U32(i); };
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        uint16_t lowered;
        bool converts;
    } cases[] = {
        {"objects 3, 7 and a font read as 9, of 65535",
         emf(65535,
             [&](ByteWriter& f) {
                 brush(f, 7), select(f, 7), pen(f, 3), select(f, 3);
                 f.U32(82).U32(104).U32(0x10009).I32(-12).Fill(24, 0).U16('A').Fill(62, 0); // font 9
                 select(f, 9), select(f, 0x80000005);                                     // white brush
                 f.U32(40).U32(12).U32(7);                                                // DeleteObject 7
             }),
         9, true},
        {"stock objects only, of 65535", emf(65535, [&](ByteWriter& f) { select(f, 0x80000004); }), 0, true},
        {"object 7 of 7", emf(7, [&](ByteWriter& f) { brush(f, 7), select(f, 7); }), 7, true},
        {"object 6 past a count of 5", emf(5, [&](ByteWriter& f) { brush(f, 2), select(f, 6); }), 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> lowered = c.file;
        LowerEmfHandleCount(lowered);
        EXPECT_EQ(lowered[56] | lowered[57] << 8, c.lowered);
        lowered[56] = c.file[56], lowered[57] = c.file[57];
        EXPECT_EQ(lowered, c.file) << "only the count changes";
        LowerEmfHandleCount(lowered);
        const TIsolatedResult before = ConvertInChild(c.file.data(), c.file.size());
        const TIsolatedResult after = ConvertInChild(lowered.data(), lowered.size());
        EXPECT_EQ(before.Status, c.converts ? TIsolatedResult::TStatus::Done : TIsolatedResult::TStatus::Refused);
        EXPECT_EQ(after.Status, before.Status);
        EXPECT_EQ(after.Output, before.Output);
    }
}

// EMF+ objects without data make libuemf free its object buffer twice
// (EmfRecords.cpp): they are taken out of their comment before any
// conversion, the EMF+ records after them move up, and the rest of the
// comment is handed on as it was.
TEST(Metafile, EmfPlusObjectsWithoutDataAreTakenOutOfTheirComment)
{
    auto plus = [](const std::function<void(ByteWriter&)>& write) {
        ByteWriter f;
        write(f);
        return f.Data();
    };
    const std::vector<uint8_t> header = plus([](ByteWriter& f) {
        EmfPlusRecord(f, 0x4001, 0, {0x02, 0x10, 0xC0, 0xDB, 1, 0, 0, 0, 96, 0, 0, 0, 96, 0, 0, 0});
    });
    const std::vector<uint8_t> getDc = plus([](ByteWriter& f) { EmfPlusRecord(f, 0x4004, 0, {}); });
    const std::vector<uint8_t> brush = plus([](ByteWriter& f) {
        EmfPlusRecord(f, 0x4008, 0x0101, {0x02, 0x10, 0xC0, 0xDB, 0, 0, 0, 0, 0xFF, 0, 0, 0xFF});
    });
    const std::vector<uint8_t> end = plus([](ByteWriter& f) { EmfPlusRecord(f, 0x4002, 0, {}); });
    const std::vector<uint8_t> empty = plus([](ByteWriter& f) { EmfPlusRecord(f, 0x4008, 0x0100, {}); });
    // A piece of a continued object holds the object's total size first.
    const std::vector<uint8_t> emptyPiece =
        plus([](ByteWriter& f) { EmfPlusRecord(f, 0x4008, 0x8100, {16, 0, 0, 0}); });
    // Four bytes of record, none of them data by the data size.
    const std::vector<uint8_t> noDataBySize =
        plus([](ByteWriter& f) { EmfPlusRecord(f, 0x4008, 0x0100, {1, 2, 3, 4}, 0); });
    // Without the EMF+ flag: libemf2svg reads the record number alone.
    const std::vector<uint8_t> emptyUnflagged = plus([](ByteWriter& f) { EmfPlusRecord(f, 0x0008, 0x0100, {}); });
    // An object's first 8 header bytes as the comment's last: its data size
    // would be read from the next EMF record.
    const std::vector<uint8_t> cutHeader = plus([](ByteWriter& f) { f.U16(0x4008).U16(0x0100).U32(12); });
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> records;
        std::vector<uint8_t> kept;
        int leftOut;
    } cases[] = {
        {"among other records", join({header, empty, getDc, emptyPiece, brush, noDataBySize, end}),
         join({header, getDc, brush, end}), 3},
        {"the last of the comment", join({header, brush, emptyUnflagged}), join({header, brush}), 1},
        {"the only one", empty, {}, 1},
        {"with its header cut by the comment's end", join({getDc, cutHeader}), getDc, 1},
        {"none", join({header, brush, getDc, end}), join({header, brush, getDc, end}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TParsedMetafile parsed = ParseMetafile(MakeEmf([&](ByteWriter& f) { EmfPlusComment(f, c.records); }));
        EXPECT_EQ(parsed.LeftOut, c.leftOut);
        // The fixture's four records and the comment, which keeps its size.
        ASSERT_EQ(parsed.Records.size(), 5u);
        ByteWriter expected;
        EmfPlusComment(expected, c.kept, static_cast<uint32_t>(c.records.size() - c.kept.size()));
        std::vector<size_t> ends;
        const std::vector<uint8_t> built = BuildMetafile(parsed, {0, 1, 2, 3, 4}, &ends);
        const auto comment = built.begin() + static_cast<std::ptrdiff_t>(ends[2]);
        EXPECT_EQ(std::vector<uint8_t>(comment, comment + static_cast<std::ptrdiff_t>(expected.Size())),
                  expected.Data());
    }
}

// Inputs the fuzzer once found faults with: each loads or fails with one of
// our exceptions.
TEST(Metafile, KeptFuzzFindingsFailCleanly)
{
    int files = 0;
    for (const char* format : {"wmf", "emf"}) {
        const fs::path dir = fs::path(IMGVIEW_SOURCE_DIR) / "tests/fixtures/crashes" / format;
        if (!fs::is_directory(dir))
            continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            SCOPED_TRACE(entry.path().filename().string());
            TMetafile metafile;
            try {
                TFileStream stream(entry.path().string());
                metafile.LoadFromStream(stream);
                DrawOn(metafile, 64, 64, qRgb(255, 255, 255));
            } catch (const Exception&) {
            }
            ++files;
        }
    }
    EXPECT_GT(files, 0);
}

TEST(Metafile, MalformedFilesAreRefusedNamingTheFault)
{
    auto patched = [](std::vector<uint8_t> v, size_t at, std::initializer_list<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
        return v;
    };
    const std::vector<uint8_t> wmf = MakeWmf();
    const std::vector<uint8_t> emf = MakeEmf();
    std::vector<uint8_t> headerOnly(wmf.begin(), wmf.begin() + 40);
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        const char* message;
    } cases[] = {
        {"no metafile at all", {'G', 'I', 'F', '8', '9', 'a', 0, 0}, "neither a Windows metafile nor an enhanced"},
        {"placeable header cut short", std::vector<uint8_t>(wmf.begin(), wmf.begin() + 10), "placeable header is truncated"},
        {"0 units per inch", patched(wmf, 14, {0, 0}), "0 units per inch"},
        {"empty bounding box", patched(wmf, 10, {0, 0}), "placeable bounding box is empty"},
        {"WMF header of another size", patched(wmf, 24, {7, 0}), "not a Windows metafile header"},
        {"WMF without records", headerOnly, "holds no records"},
        {"EMF header larger than the file", patched(emf, 4, {0, 1, 0, 0}), "header record's size (256 bytes)"},
        {"EMF with an empty frame", patched(emf, 32, {0, 0, 0, 0}), "frame rectangle is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMetafile metafile;
        const std::string error = LoadError(c.file, metafile);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_TRUE(metafile.GetEmpty());
    }
}

TEST(Metafile, PictureSizeIsBoundedKeepingItsShape)
{
    const struct {
        int64_t width, height, maxBytes;
        int64_t wantWidth, wantHeight;
    } cases[] = {
        {12047, 15591, 0, 6329, 8192},           // longest side at the limit
        {0, -3, 0, 1, 1},                        // never below one pixel
        {9000, 10, 0, 8192, 9},
        {4000, 4000, int64_t{4} << 20, 1024, 1024}, // what a 4 MB bitmap holds
    };
    for (const auto& c : cases) {
        TBitmap::SetMaxBytes(c.maxBytes);
        int64_t w = c.width;
        int64_t h = c.height;
        FitPictureSize(w, h);
        EXPECT_EQ(w, c.wantWidth) << c.width << "x" << c.height;
        EXPECT_EQ(h, c.wantHeight) << c.width << "x" << c.height;
    }
    TBitmap::SetMaxBytes(0);
}

TEST(Metafile, ConverterOutputBecomesWellFormedUtf8)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain <svg/>", "plain <svg/>"},
        {"caf\xE9 \x80 \x81", "caf\xC3\xA9 \xE2\x82\xAC  "},            // Windows-1252; 0x81 has no character
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}, // valid UTF-8 kept
        {"\xE2\x82", "\xC3\xA2\xE2\x80\x9A"},                         // cut-short sequence, byte by byte
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},             // encoded surrogate is not UTF-8
        {"a\x01\tb\x1F", "a \tb "},                                   // control characters
        {"\xEF\xBF\xBF", "\xEF\xBF\xBD"},                             // U+FFFF is no XML character
    };
    for (const auto& c : cases)
        EXPECT_EQ(RepairConverterOutput(c.in.data(), c.in.size()), c.out) << c.in;
    // Long runs of printable text pass a word at a time: a byte to mend at
    // every place in and after the words of a run, and the bytes at the
    // edges of what passes as it is (space, DEL) kept.
    const std::string run = "abcdefghijklmnopqrstuvwx";
    for (size_t at = 0; at < run.size(); ++at)
        for (const auto& [bad, mended] : {std::pair<char, std::string>{'\x1F', " "}, {'\x80', "\xE2\x82\xAC"}}) {
            std::string in = run;
            in[at] = bad;
            const std::string out = run.substr(0, at) + mended + run.substr(at + 1);
            EXPECT_EQ(RepairConverterOutput(in.data(), in.size()), out) << "at " << at;
        }
    const std::string edges = "    \x7F\x7F\x7F\x7F ~ ~ ~ ~\x7F \x7F \x7F \x7F  ";
    EXPECT_EQ(RepairConverterOutput(edges.data(), edges.size()), edges);
}

// Strokes whose dashes are too dense to draw are drawn solid: the pattern
// attribute (or style property) is blanked out, the rest of the text kept.
TEST(Metafile, DenseDashesAreDrawnSolid)
{
    const auto path = [](const std::string& d, const std::string& dashes) {
        return "<path d=\"" + d + "\" stroke=\"#FF0000\" stroke-dasharray=\"" + dashes + "\" fill=\"none\" />";
    };
    // A zigzag of 100 strokes of 10000 units: a million dashes of 1 unit.
    std::string zigzag = "M 0,0";
    for (int i = 1; i <= 100; ++i)
        zigzag += i % 2 ? " L 10000,1" : " L 0,1";
    const struct {
        const char* name;
        std::string svg;
        double pixelsPerUnit;
        bool solid;
    } cases[] = {
        {"a few dashes", path("M 0,0 L 100,0 L 100,100", "5.0000,5.0000"), 1, false},
        {"a long zigzag of tiny dashes", path(zigzag, "1.0000,1.0000"), 1, true},
        {"the zigzag in coarse dashes", path(zigzag, "40,40"), 1, false},
        {"relative commands", path("m 0,0 l 30000,0 h -30000 v 10000 z", "1,1"), 1, true},
        {"curves count by their control points", path("M 0,0 C 0,30000 30000,30000 30000,0", "2,2"), 1, true},
        {"an arc by its radius", path("M 0,0 A 20000,20000 0 0 1 1,0", "2,2"), 1, true},
        {"a large ellipse", "<ellipse cx=\"0\" cy=\"0\" rx=\"40000\" ry=\"10\" stroke-dasharray=\"1,1\" />", 1, true},
        {"a small ellipse", "<ellipse cx=\"0\" cy=\"0\" rx=\"400\" ry=\"10\" stroke-dasharray=\"1,1\" />", 1, false},
        {"a large rectangle", "<rect x=\"0\" y=\"0\" width=\"30000\" height=\"30000\" stroke-dasharray=\"2,2\" />", 1,
         true},
        {"a style property", "<path style=\"stroke-dasharray:1,1;fill:none\" d=\"" + zigzag + "\" />", 1, true},
        {"dashes below a pixel at the picture's size", path("M 0,0 L 100,0", "1,1"), 0.25, true},
        {"the same dashes at a larger size", path("M 0,0 L 100,0", "1,1"), 4, false},
        {"unknown scale", path("M 0,0 L 100,0", "1,1"), 0, false},
        {"a pattern of zeros, solid already", path(zigzag, "0,0"), 1, false},
        {"a length past a double's range", path("M 0,0 L 1e308,0 L -1e308,0", "1,1"), 1, true},
        {"data it cannot read past", path("M 0,0 L 100,0 X 1e9,0", "1,1"), 1, false},
        {"a text element", "<text stroke-dasharray=\"1,1\">M 0,0 L 1e9,0</text>", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string svg = c.svg;
        DrawDenseDashesSolid(svg, c.pixelsPerUnit);
        EXPECT_EQ(svg.size(), c.svg.size());
        EXPECT_EQ(svg.find("stroke-dasharray") == std::string::npos, c.solid) << svg;
        EXPECT_NE(svg.find(c.svg.substr(0, 8)), std::string::npos);
    }
    // Each stroke below the limit, together past the drawing's: the first
    // ones stay dashed, the rest are solid.
    std::string many;
    const std::string stroke = path("M 0,0 L 30000,0", "1,1"); // 15000 dashes
    for (int i = 0; i < 20; ++i)
        many += stroke + "\n";
    DrawDenseDashesSolid(many, 1);
    size_t dashed = 0;
    for (size_t at = many.find("stroke-dasharray"); at != std::string::npos; at = many.find("stroke-dasharray", at + 1))
        ++dashed;
    EXPECT_EQ(dashed, static_cast<size_t>(kMaxDashesInAll / 15000));
    EXPECT_EQ(many.find("stroke-dasharray"), stroke.find("stroke-dasharray"));
}

// An EMF whose dashed pen runs along a line and then a zigzag of 8000
// points: Qt would stroke some 37000 dashes at every drawing, and a file
// of a few more records millions. The whole stroke is drawn solid, in the
// pen's colour.
TEST(Metafile, EmfDashedPenAlongALongPathIsDrawnSolid)
{
    const auto file = MakeEmf([](ByteWriter& f) {
        f.U32(38).U32(28).U32(2).U32(1).I32(2).I32(0).U32(0xFF0000); // CreatePen 2: dashed, width 2, blue
        f.U32(37).U32(12).U32(2);                                    // SelectObject 2
        const uint32_t points = 8000;
        f.U32(87).U32(28 + 4 * points).I32(0).I32(0).I32(0).I32(0).U32(points); // Polyline16
        f.U16(0).U16(10).U16(40).U16(10);
        for (uint32_t i = 2; i < points; ++i)
            f.U16(static_cast<uint16_t>(i % 2 ? 90 : 0)).U16(static_cast<uint16_t>(20 + i % 3 * 12));
    });
    TMetafile metafile;
    ASSERT_EQ(LoadError(file, metafile), "");
    const QImage drawn = DrawOn(metafile, 96, 48, qRgb(255, 255, 255));
    // Along the first stretch, y 10 from x 0 to 40, no gap between dashes
    // (which are 10 pixels on, 10 off).
    int inked = 0;
    for (int x = 4; x < 36; ++x) {
        int red = 255;
        for (int y = 9; y <= 11; ++y)
            red = std::min(red, qRed(drawn.pixel(x, y)));
        inked += red < 200;
    }
    EXPECT_EQ(inked, 32);
}

// Paths reaching far past the view are cut to the view grown by a margin:
// strokes line by line, fills as polygons, so the part inside is unchanged;
// what cannot be cut so is dropped. Every number left is inside the box.
TEST(Metafile, FarGeometryIsClippedToTheView)
{
    const TSvgBox view{0, 0, 100, 50};
    const double margin = kFarMargin * 100 + 256 + 8; // stroke width 1
    const auto path = [](const std::string& d, const std::string& paint) {
        return "<path d=\"" + d + "\" " + paint + " />";
    };
    const std::string line = "stroke=\"#000000\" stroke-width=\"1.0000\" fill=\"none\"";
    const std::string filled = "fill=\"#FF0000\"";
    const std::string both = "stroke=\"#000000\" stroke-width=\"1.0000\" fill=\"#FF0000\"";
    const struct {
        const char* name;
        std::string svg;
        bool changed;
        std::string keeps; // text the clipped path still holds; empty when dropped
    } cases[] = {
        {"a path inside the margin", path("M 10,10 L 300,-200 L 90,40", line), false, "M 10,10 L 300,-200"},
        {"a line running far out", path("M 10.0000,10.0000 L 10.0000,40000000.0000", line), true,
         "M 10.0000,10.0000 L 10.0000,"},
        {"a line in from far away and out again", path("M -4e7,20 L 50,20 L 50,4e9 Z", line), true,
         "L 50.0000,20.0000"},
        {"relative lines", path("m 10,10 l 0,4e7 h 5", line), true, "M 10.0000,10.0000"},
        {"a line wholly outside", path("M 5e6,5e6 L 6e6,6e6", line), true, "M 0,0"},
        {"a filled polygon with a far corner", path("M 10,10 L 4e7,10 L 10,40 Z", filled), true, "M 10.0000,10.0000"},
        {"a clip path's shape", "<clipPath><path d=\"M 0,0 L 4e8,0 L 0,50 Z\" /></clipPath>", true, "M 0.0000,0.0000"},
        {"a closed path filled and stroked", path("M 10,10 L 4e7,10 L 10,40 Z", both), true, "M 10.0000,10.0000"},
        {"an open path filled and stroked", path("M 10,10 L 4e7,10 L 10,40", both), true, ""},
        {"a far curve", path("M 10,10 C 4e7,0 0,4e7 20,20", line), true, ""},
        {"a far arc", path("M 10,10 A 4e7,4e7 0 1 1 20,20", filled), true, ""},
        {"data it cannot read past", path("M 10,10 L 4e7,10 X 1,1", line), true, ""},
        {"relative lines past a double's range", path("m 0,0 l 1e308,0 l 1e308,0 l 1,1", line), true, ""},
        // Groups' transforms: the box is the view's in the outermost coordinates.
        {"a fill reaching the view through a group's scale",
         "<g transform=\"matrix(0.25 0 0 0.25 0 0)\">" + path("M 0,0 L 1500,0 L 1500,100 Z", filled) + "</g>", false,
         ""},
        {"a line a group moves back into the view",
         "<g transform=\"translate(1e8, 0)\">" + path("M -100000000,10 L -99999950,10", line) + "</g>", false, ""},
        {"a line far through a group's scale",
         "<g transform=\"scale(10)\">" + path("M 1,1 L 1000000,1", line) + "</g>", true, "M 1.0000,1.0000 L "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string svg = c.svg;
        EXPECT_EQ(ClipFarGeometry(svg, view), c.changed ? 1 : 0);
        if (!c.changed) {
            EXPECT_EQ(svg, c.svg);
            continue;
        }
        const size_t from = svg.find("d=\"") + 3;
        const std::string d = svg.substr(from, svg.find('"', from) - from);
        if (c.keeps.empty())
            EXPECT_EQ(d, "M 0,0");
        else
            EXPECT_NE(d.find(c.keeps), std::string::npos) << d;
        // No coordinate past the box.
        for (size_t at = d.find_first_of("-0123456789"); at != std::string::npos;
             at = d.find_first_of("-0123456789", at)) {
            size_t used = 0;
            const double v = std::stod(d.substr(at), &used);
            EXPECT_LE(std::fabs(v), 100 + margin) << d;
            at += used;
        }
    }
}

// A line and a triangle that run some 8 million pixels past an EMF's
// frame (as a fuzzer's finds did: Qt rasterised such shapes whole, for
// seconds at every drawing). What shows inside the picture is drawn as before, and nothing
// drawn reaches far past the frame.
TEST(Metafile, EmfShapesFarOutsideTheFrameAreCutToIt)
{
    const fs::path file =
        fs::path(IMGVIEW_SOURCE_DIR) / "tests/fixtures/crashes/emf/line-and-triangle-8-million-pixels-out.emf";
    TMetafile metafile;
    TFileStream stream(file.string());
    ASSERT_NO_THROW(metafile.LoadFromStream(stream));
    ASSERT_EQ(metafile.GetWidth(), 96);
    const QImage drawn = DrawOn(metafile, 96, 48, qRgb(255, 255, 255));
    // The blue line at x 10, from y 10 down and out of the picture.
    for (int y : {12, 30, 46}) {
        const QRgb pixel = drawn.pixel(10, y);
        EXPECT_TRUE(qRed(pixel) < 200 && qGreen(pixel) < 200 && qBlue(pixel) > 240) << y << ": " << std::hex << pixel;
    }
    // The green triangle from (20, 5) and (20, 40) to a corner 8e6 to the
    // right: a band between y 5 and 40 from x 20 on, left of the red half.
    EXPECT_TRUE(Near(drawn.pixel(30, 20), qRgb(0, 255, 0), 8)) << std::hex << drawn.pixel(30, 20);
    EXPECT_TRUE(Near(drawn.pixel(30, 2), qRgb(255, 255, 255), 8)) << std::hex << drawn.pixel(30, 2);
    EXPECT_TRUE(Near(drawn.pixel(15, 20), qRgb(255, 255, 255), 8)) << std::hex << drawn.pixel(15, 20);
    // What the drawing hands the painter, before any clipping: within a
    // few picture sizes of the frame.
    TReachRecorder recorder;
    {
        QPainter painter(&recorder);
        TCanvas canvas(painter);
        metafile.Draw(canvas, {0, 0, 96, 48});
    }
    EXPECT_TRUE(recorder.Reach.isValid());
    EXPECT_TRUE(QRectF(-96 * 8, -96 * 8, 96 * 17, 96 * 17).contains(recorder.Reach))
        << recorder.Reach.left() << "," << recorder.Reach.top() << " " << recorder.Reach.right() << ","
        << recorder.Reach.bottom();
}

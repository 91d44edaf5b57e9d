// The Windows bitmap reader: the public corpus against its reference decodes,
// and generated files for the pixel formats and the faults that matter.
#include "BmpFixtures.h"
#include "core/Exception.h"
#include "core/TStream.h"
#include "CorpusHarness.h"
#include "graphics/BitmapImage.h"
#include "graphics/ImageShrink.h"
#include "graphics/TBitmap.h"
#include "graphics/TCanvas.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

using namespace bmpfixtures;
namespace fs = std::filesystem;

namespace {

// The bitmap as drawn, 0xRRGGBB per pixel, top row first.
std::vector<uint32_t> Pixels(const TBitmap& bitmap)
{
    const QImage image = BitmapToQImage(bitmap).convertToFormat(QImage::Format_RGB888);
    std::vector<uint32_t> pixels;
    for (int y = 0; y < image.height(); ++y) {
        const uchar* p = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x, p += 3)
            pixels.push_back(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
    }
    return pixels;
}

void Load(TBitmap& bitmap, const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes);
    bitmap.LoadFromStream(stream);
}

constexpr uint32_t Grey(uint32_t index) { return 0x111111u * index; }

} // namespace

// --- The shared corpus ----------------------------------------------------

namespace {

// Rows whose reference the reader may not match byte for byte.
struct CorpusAllowance {
    int tolerance = 0;              // per channel
    bool undrawnAsIndex0 = false;   // pixels the RLE data skips: ours are palette entry 0
    const char* reference = nullptr; // compare with this picture instead of the row's reference
};

const std::map<std::string, CorpusAllowance>& Allowances()
{
    // Channels narrower or wider than 8 bits expand with +-1 differences
    // between decoders (for 11-11-10 the suite's own rendering is 1 off the
    // reference too). pal4rlecut's reference came from a decoder that
    // misreads RLE4 (see reference/CHECKS.tsv); the pixels it draws are
    // g/pal4's picture.
    static const std::map<std::string, CorpusAllowance> rows = {
        {"bmp/pillow-bmpsuite/g/rgb16.bmp", {1}},
        {"bmp/pillow-bmpsuite/g/rgb16-565.bmp", {1}},
        {"bmp/pillow-bmpsuite/g/rgb16-565pal.bmp", {1}},
        {"bmp/pillow-bmpsuite/q/rgb16-231.bmp", {1}},
        {"bmp/pillow-bmpsuite/q/rgba16-4444.bmp", {1}},
        {"bmp/image-rs-bmpsuite/rgba16-1924.bmp", {1}},
        {"bmp/image-rs-bmpsuite/rgb16-880.bmp", {1}},
        {"bmp/image-rs/V4_R5_G6_B5.bmp", {1}},
        {"bmp/pillow-bmpsuite/q/rgb32-111110.bmp", {1}},
        {"bmp/image-rs-bmpsuite/pal4rlecut.bmp", {0, true, "reference/bmp/pillow-bmpsuite/g/pal4.ppm"}},
    };
    return rows;
}

// The bitmap as drawn, RGB only: the fourth byte of 32-bit pixels is not drawn.
testsupport::Image Drawn(const TBitmap& bitmap)
{
    testsupport::Image image{bitmap.GetWidth(), bitmap.GetHeight(), {}, {}};
    for (uint32_t p : Pixels(bitmap))
        image.rgb.insert(image.rgb.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
    return image;
}

class BitmapCorpus : public testsupport::CorpusTest {};

} // namespace

TEST_P(BitmapCorpus, DecodesToItsReferenceOrIsRefused)
{
    TBitmap bitmap;
    const auto refusal = testsupport::RefusalOf([&] {
        TFileStream stream(File().string());
        bitmap.LoadFromStream(stream);
    });
    if (Row().MustRefuse()) {
        EXPECT_TRUE(refusal) << "decoded " << bitmap.GetWidth() << "x" << bitmap.GetHeight();
    } else if (Row().MustDecode()) {
        ASSERT_FALSE(refusal) << "refused: " << refusal->className << ": " << refusal->message;
        const auto it = Allowances().find(Row().path);
        const CorpusAllowance allow = it == Allowances().end() ? CorpusAllowance{} : it->second;
        testsupport::PixelTolerance tolerance{allow.tolerance, std::nullopt};
        if (allow.undrawnAsIndex0) {
            const TPaletteEntry index0 = bitmap.Palette().empty() ? TPaletteEntry{} : bitmap.Palette()[0];
            tolerance.undrawn = testsupport::Rgb{index0.Red, index0.Green, index0.Blue};
        }
        EXPECT_TRUE(testsupport::MatchesReference(Drawn(bitmap), Reference(allow.reference ? allow.reference : ""),
                                                  tolerance));
    }
    // Rows that may go either way only had to load or fail cleanly.
}

INSTANTIATE_CORPUS_TEST(Corpus, BitmapCorpus, "bmp");

// --- Generated files ------------------------------------------------------

namespace {

struct DecodeCase {
    const char* name;
    std::vector<uint8_t> file;
    TPixelFormat format;
    int width;
    int height;
    std::vector<uint32_t> rgb; // top row first
};

std::vector<DecodeCase> DecodeCases()
{
    const uint32_t A = 0x102030, B = 0xF0E0D0;
    return {
        {"1 bit, 9 wide: rows padded to 4 bytes, stored bottom-up",
         MakeBmp(BmpLayout().Size(9, 2).Bits(1).Palette({A, B}),
                 {0x81, 0x80, 0, 0,   // bottom row: 1 0 0 0 0 0 0 1 | 1
                  0x40, 0x00, 0, 0}), // top row:    0 1 0 0 0 0 0 0 | 0
         pf1bit, 9, 2,
         {A, B, A, A, A, A, A, A, A,
          B, A, A, A, A, A, A, B, B}},
        {"2 bits become 4-bit indices",
         MakeBmp(BmpLayout().Size(5, 1).Bits(2).Palette({0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}),
                 {0x1B, 0x40, 0, 0}), // 00 01 10 11 | 01
         pf4bit, 5, 1, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x00FF00}},
        {"4 bits with a 2-entry table: other indices are black",
         MakeBmp(BmpLayout().Size(3, 1).Bits(4).ClrUsed(2).Palette({0x112233, 0x445566}),
                 {0x10, 0x70, 0, 0}),
         pf4bit, 3, 1, {0x445566, 0x112233, 0}},
        {"8 bits, negative height: rows stored top-down",
         MakeBmp(BmpLayout().Size(2, -2).Bits(8).Palette(GreyRamp(16)),
                 {1, 2, 0, 0,     // top row
                  3, 15, 0, 0}),  // bottom row
         pf8bit, 2, 2, {Grey(1), Grey(2), Grey(3), Grey(15)}},
        {"OS/2 1.x core header: 3-byte entries, table as long as bfOffBits leaves",
         MakeBmp(BmpLayout().Header(12).Size(2, 1).Bits(8).Palette({0x010203, 0xA0B0C0}), {1, 0, 2, 0}),
         pf8bit, 2, 1, {0xA0B0C0, 0x010203}},
        {"16 bits without masks are 5-5-5",
         MakeBmp(BmpLayout().Size(2, 1).Bits(16), {0xFF, 0x7F, 0x00, 0x7C}), // 0x7FFF white, 0x7C00 red
         pf15bit, 2, 1, {0xFFFFFF, 0xFF0000}},
        {"16-bit BITFIELDS 5-6-5",
         MakeBmp(BmpLayout().Size(2, 1).Bits(16, BI_BITFIELDS).Masks({0xF800, 0x07E0, 0x001F}),
                 {0xFF, 0xFF, 0xE0, 0x07}), // 0xFFFF white, 0x07E0 green
         pf16bit, 2, 1, {0xFFFFFF, 0x00FF00}},
        {"16-bit BITFIELDS 4-4-4-4 (V5): channels scaled into 32 bits",
         MakeBmp(BmpLayout().Header(124).Size(2, 1).Bits(16, BI_BITFIELDS).Masks({0x0F00, 0x00F0, 0x000F, 0xF000}),
                 {0x80, 0x0F, 0x0F, 0xF0}), // red 15 green 8; blue 15 alpha 15
         pf32bit, 2, 1, {0xFF8800, 0x0000FF}},
        {"24 bits, stored bottom-up",
         MakeBmp(BmpLayout().Size(2, 2), {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0, 0,  // bottom: white, red
                                             0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0, 0}), // top: blue, green
         pf24bit, 2, 2, {0x0000FF, 0x00FF00, 0xFFFFFF, 0xFF0000}},
        {"32 bits without masks keep BGRX",
         MakeBmp(BmpLayout().Bits(32), {0x30, 0x20, 0x10, 0xFF}), pf32bit, 1, 1, {0x102030}},
        {"32-bit BITFIELDS in the usual order (V4) are kept",
         MakeBmp(BmpLayout().Header(108).Bits(32, BI_BITFIELDS).Masks({0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
                 {0xEF, 0xCD, 0xAB, 0x80}),
         pf32bit, 1, 1, {0xABCDEF}},
        {"32-bit BITFIELDS 10-10-10: channels scaled",
         MakeBmp(BmpLayout().Bits(32, BI_BITFIELDS).Masks({0x3FF00000, 0x000FFC00, 0x000003FF}),
                 {0x00, 0x00, 0xF8, 0x3F}), // red 1023, green 512, blue 0
         pf32bit, 1, 1, {0xFF8000}},
        {"32-bit ALPHABITFIELDS with the masks in another order",
         MakeBmp(BmpLayout().Bits(32, BI_ALPHABITFIELDS).Masks({0xFF000000, 0x0000FF00, 0x000000FF, 0x00FF0000}),
                 {0x33, 0x22, 0x44, 0x11}), // blue, green, alpha, red
         pf32bit, 1, 1, {0x112233}},
        {"RLE8 runs, absolute mode, a run past the row, delta, end of bitmap", Rle8Escapes(), pf8bit, 4, 4,
         {0, Grey(6), Grey(6), 0,
          0, 0, 0, 0,
          Grey(2), Grey(3), Grey(4), Grey(5),
          Grey(1), Grey(1), Grey(1), 0}},
        {"RLE4 runs, absolute mode, a run past the row, a delta past the image", Rle4Escapes(), pf4bit, 5, 3,
         {Grey(1), Grey(2), Grey(1), Grey(2), Grey(1),
          Grey(3), Grey(4), Grey(5), Grey(6), Grey(7),
          0, 0, 0, 0, 0}},
        {"truncated pixel data: the rows that arrived, the rest black",
         MakeBmp(BmpLayout().Size(2, 3), {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0, 0, // bottom row: white, red
                                             0x00, 0xFF, 0x00}),                       // middle row: green, then the end
         pf24bit, 2, 3, {0, 0, 0x00FF00, 0, 0xFFFFFF, 0xFF0000}},
    };
}

} // namespace

TEST(BitmapReader, GeneratedFilesKeepTheirPixelFormatAndPixels)
{
    for (const DecodeCase& c : DecodeCases()) {
        SCOPED_TRACE(c.name);
        TBitmap bitmap;
        ASSERT_NO_THROW(Load(bitmap, c.file));
        EXPECT_EQ(PixelFormatName(bitmap.PixelFormat()), std::string(PixelFormatName(c.format)));
        EXPECT_EQ(bitmap.GetWidth(), c.width);
        EXPECT_EQ(bitmap.GetHeight(), c.height);
        EXPECT_EQ(Pixels(bitmap), c.rgb);
    }
}

namespace {

struct RefusalCase {
    const char* name;
    std::vector<uint8_t> file;
    const char* exceptionClass;
    const char* messagePart;
};

std::vector<RefusalCase> RefusalCases()
{
    return {
        {"65535 x 65535 at 24 bits in 4 bytes: refused before any allocation",
         MakeBmp(BmpLayout().Size(65535, 65535), {1, 2, 3, 4}), "EInvalidGraphic",
         "the header declares 65535 x 65535 pixels, more than 4 bytes of data can describe"},
        {"INT_MAX x INT_MAX at 32 bits: bytes per row times rows overflows 64 bits (found by fuzzing)",
         MakeBmp(BmpLayout().Size(INT_MAX, -INT_MAX).Bits(32), {1, 2, 3, 4}), "EInvalidGraphic",
         "2147483647 x 2147483647 pixels"},
        {"pixel data offset past the end of the file", MakeBmp(BmpLayout().OffBits(100000), {1, 2, 3, 0}),
         "EInvalidGraphic", "past the end"},
        {"pixel data offset inside the headers", MakeBmp(BmpLayout().OffBits(20), {1, 2, 3, 0}), "EInvalidGraphic",
         "inside the headers"},
        {"colour table count past the table",
         MakeBmp(BmpLayout().Bits(8).ClrUsed(1000).Palette(GreyRamp(4)), {1, 0, 0, 0}), "EInvalidGraphic",
         "colour table of 1000 entries"},
        {"height INT_MIN", MakeBmp(BmpLayout().Size(1, INT_MIN), {1, 2, 3, 0}), "EInvalidGraphic", "height"},
        {"overlapping BITFIELDS masks",
         MakeBmp(BmpLayout().Bits(16, BI_BITFIELDS).Masks({0xF800, 0x0FE0, 0x001F}), {0, 0, 0, 0}),
         "EInvalidGraphic", "overlap"},
        {"a BITFIELDS mask with a gap",
         MakeBmp(BmpLayout().Bits(16, BI_BITFIELDS).Masks({0xF00F, 0x07E0, 0}), {0, 0, 0, 0}),
         "EInvalidGraphic", "not contiguous"},
        {"RLE8 with 4 bits per pixel",
         MakeBmp(BmpLayout().Bits(4, BI_RLE8).Palette(GreyRamp(16)), {0, 1}), "EInvalidGraphic",
         "RLE8 compression with 4 bits per pixel"},
    };
}

} // namespace

TEST(BitmapReader, MalformedGeneratedFilesAreRefusedAndTheBitmapKeepsItsPicture)
{
    for (const RefusalCase& c : RefusalCases()) {
        SCOPED_TRACE(c.name);
        TBitmap bitmap;
        bitmap.SetSize(3, 2, pf24bit);
        bitmap.ScanLine(0)[0] = 0x5A;
        try {
            Load(bitmap, c.file);
            ADD_FAILURE() << "decoded " << bitmap.GetWidth() << "x" << bitmap.GetHeight();
        } catch (const Exception& e) {
            EXPECT_STREQ(e.ClassName(), c.exceptionClass) << e.Message();
            EXPECT_NE(e.Message().find(c.messagePart), std::string::npos) << e.Message();
        }
        EXPECT_EQ(bitmap.GetWidth(), 3);
        EXPECT_EQ(bitmap.PixelFormat(), pf24bit);
        EXPECT_EQ(bitmap.ScanLine(0)[0], 0x5A);
    }
}

// Inputs the fuzzer once crashed on: each loads or fails with one of our
// exceptions.
TEST(BitmapReader, KeptFuzzFindingsFailCleanly)
{
    const fs::path dir = fs::path(IMGVIEW_SOURCE_DIR) / "tests/fixtures/crashes/bmp";
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        TBitmap bitmap;
        try {
            Load(bitmap, testsupport::ReadFileBytes(entry.path()));
        } catch (const Exception&) {
        }
        ++files;
    }
    EXPECT_GT(files, 0);
}

// A 4-bit bitmap, which Qt cannot draw as it is, is converted only where it
// shows: at its own size and enlarged, the visible part comes out in its
// colours and the rest is left alone; shrunk, it is averaged row by row as
// the whole picture would be.
TEST(BitmapReader, FourBitBitmapsDrawOnlyWhatShows)
{
    TBitmap bitmap;
    bitmap.SetSize(8, 4, pf4bit);
    TPalette palette(16);
    for (int i = 0; i < 16; ++i)
        palette[static_cast<size_t>(i)] = {static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 16),
                                           static_cast<uint8_t>(i * 7), 0};
    bitmap.SetPalette(palette);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            uint8_t& byte = bitmap.ScanLine(y)[x / 2];
            const auto index = static_cast<uint8_t>((x + 3 * y) % 16);
            byte = x % 2 == 0 ? static_cast<uint8_t>((byte & 0x0F) | index << 4)
                              : static_cast<uint8_t>((byte & 0xF0) | index);
        }
    const QImage reference = BitmapToQImage(bitmap).convertToFormat(QImage::Format_RGB32);
    const QRgb white = qRgb(255, 255, 255);
    const auto draw = [&](int width, int height, const TRect& visible) {
        QImage out(width, height, QImage::Format_RGB32);
        out.fill(white);
        QPainter painter(&out);
        TCanvas canvas(painter);
        canvas.SetVisibleRect(visible);
        canvas.StretchDraw({0, 0, width, height}, bitmap);
        return out;
    };

    // Its own size, the right half showing.
    const QImage same = draw(8, 4, {4, 0, 8, 4});
    for (int y = 0; y < 4; ++y) {
        for (int x = 4; x < 8; ++x)
            EXPECT_EQ(same.pixel(x, y), reference.pixel(x, y)) << x << "," << y;
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(same.pixel(x, y), white) << "converted though hidden: " << x << "," << y;
    }

    // Three times as large, the middle showing.
    const QImage large = draw(24, 12, {9, 3, 15, 9});
    for (int y = 3; y < 9; ++y)
        for (int x = 9; x < 15; ++x)
            EXPECT_EQ(large.pixel(x, y), reference.pixel(x / 3, y / 3)) << x << "," << y;
    EXPECT_EQ(large.pixel(0, 0), white);
    EXPECT_EQ(large.pixel(23, 11), white);

    // Half the size: the average, as a shrink of the whole picture gives.
    const QImage small = draw(4, 2, {0, 0, 4, 2});
    const QImage averaged = ShrinkImage(reference, 4, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(small.pixel(x, y), averaged.pixel(x, y)) << x << "," << y;
}

// Past 16 megapixels, a run-length bitmap may declare as many pixels as its
// data could draw in runs of 255 (two bytes each) and no more: 5000 x 5000
// needs 196079 bytes.
TEST(BitmapReader, DeclaredSizeIsHeldToWhatTheDataCanDraw)
{
    const auto rle8 = [](size_t runs) {
        std::vector<uint8_t> data;
        for (size_t i = 0; i < runs; ++i)
            data.insert(data.end(), {255, 1});
        return MakeBmp(BmpLayout().Size(5000, 5000).Bits(8, BI_RLE8).Palette(GreyRamp(2)).ClrUsed(2), data);
    };
    TBitmap inside;
    Load(inside, rle8(98040));
    EXPECT_EQ(inside.GetWidth(), 5000);
    EXPECT_EQ(inside.GetHeight(), 5000);
    EXPECT_EQ(inside.ScanLine(4999)[254], 1) << "the first run, on the bottom row";

    TBitmap outside;
    try {
        Load(outside, rle8(98038));
        ADD_FAILURE() << "loaded";
    } catch (const EInvalidGraphic& e) {
        EXPECT_EQ(e.Message(), "Bitmap image is not valid: the header declares 5000 x 5000 pixels, more than "
                               "196076 bytes of data can describe");
    }
    EXPECT_TRUE(outside.GetEmpty());
}

// A drawing made from a bitmap's pixels is kept while their version is
// unchanged: every way of changing the pixels or the palette gives a new
// version, reading them does not, and two bitmaps never share one.
TEST(BitmapPixels, VersionChangesWithEveryWayOfChangingThePixels)
{
    TBitmap bitmap;
    bitmap.SetSize(4, 3, pf8bit);
    TBitmap other;
    other.SetSize(4, 3, pf8bit);
    EXPECT_NE(bitmap.PixelsVersion(), other.PixelsVersion());

    uint64_t seen = bitmap.PixelsVersion();
    const auto changes = [&](const char* what, const std::function<void()>& step) {
        step();
        EXPECT_NE(bitmap.PixelsVersion(), seen) << what;
        seen = bitmap.PixelsVersion();
    };
    const auto keeps = [&](const char* what, const std::function<void()>& step) {
        step();
        EXPECT_EQ(bitmap.PixelsVersion(), seen) << what;
    };
    const TBitmap& reader = bitmap;
    keeps("a row read", [&] { EXPECT_NE(reader.ScanLine(1), nullptr); });
    keeps("the size and format read", [&] { EXPECT_EQ(reader.GetWidth() + reader.GetHeight(), 7); });
    changes("a row handed out for writing", [&] { bitmap.ScanLine(2)[0] = 9; });
    changes("a palette", [&] { bitmap.SetPalette(TPalette(2, TPaletteEntry{0, 255, 0, 0})); });
    changes("a new width", [&] { bitmap.SetWidth(5); });
    changes("a new size", [&] { bitmap.SetSize(2, 2, pf24bit); });
    changes("a load", [&] { Load(bitmap, PlainBmp(2, 2, 0x123456)); });
    changes("emptied", [&] { bitmap.Clear(); });
}

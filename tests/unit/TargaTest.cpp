// The Targa graphic: header checks and their order, pixel conversion, row
// order, skipped fields, short files, and the public corpus.
#include "core/Exception.h"
#include "CorpusHarness.h"
#include "display/DisplayDepth.h"
#include "formats/TQRNImage.h"
#include "graphics/TCanvas.h"
#include "graphics/TPicture.h"
#include "TestSupport.h"
#include "TgaFixtures.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace tgafixtures;

namespace {

// One OnProgress call with its arguments copied, so the calls can be compared after the load has
// returned.
struct ProgressCall {
    TObject* sender;
    TProgressStage stage;
    uint8_t percent;
    bool redraw;
    TRect rect;
    std::string message;
};

// Restores the measured screen depth after each test.
class TargaTest : public testing::Test {
protected:
    void TearDown() override { DisplayBits = FSavedDisplayBits; }
    // DisplayBits is a global. GoogleTest builds a new fixture for each test, so this initialiser
    // runs before the test body can change it.
    int32_t FSavedDisplayBits = DisplayBits;
};

// One generated file and what loading it must give.
struct LoadCase {
    // Also becomes the GoogleTest parameter name, so it must be unique and hold only letters,
    // digits and underscores.
    std::string name;
    std::vector<uint8_t> file;
    int32_t displayBits = 32;
    // A load that succeeds: the size, the file's pixel format, and every
    // pixel as 0xRRGGBB, top row first (the fourth byte must be 0).
    int width = 0;
    int height = 0;
    TPixelFormat source = pfCustom;
    std::vector<uint32_t> pixels;
    // A load that is refused: the exception class and its message (for
    // EOutOfResources, a part of it), and whether the header had passed.
    const char* errorClass = nullptr;
    std::string message;
    bool headerValid = false;
};

// Failure reports name the case, not its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Leaves errorClass null, which is what makes the test take the path of a successful load, and
// keeps the 32-bit screen depth.
LoadCase Loads(std::string name, std::vector<uint8_t> file, int width, int height, TPixelFormat source,
               std::vector<uint32_t> pixels)
{
    LoadCase c;
    c.name = std::move(name);
    c.file = std::move(file);
    c.width = width;
    c.height = height;
    c.source = source;
    c.pixels = std::move(pixels);
    return c;
}

// Leaves headerValid false; a case refused only after its header passed has to set it afterwards.
LoadCase Refused(std::string name, std::vector<uint8_t> file, const char* errorClass, std::string message,
                 int32_t displayBits = 32)
{
    LoadCase c;
    c.name = std::move(name);
    c.file = std::move(file);
    c.displayBits = displayBits;
    c.errorClass = errorClass;
    c.message = std::move(message);
    return c;
}

std::vector<uint8_t> Pixels24(const std::vector<uint32_t>& rgb)
{
    std::vector<uint8_t> bytes;
    for (const uint32_t c : rgb)
        Pixel24(bytes, c);
    return bytes;
}

std::vector<uint8_t> Pixels16(const std::vector<uint16_t>& words)
{
    std::vector<uint8_t> bytes;
    for (const uint16_t w : words)
        Pixel16(bytes, w);
    return bytes;
}

// The header promises pixels that the file does not hold. A case that uses this to expect a
// refusal therefore shows that the header alone decides it.
std::vector<uint8_t> HeaderOnly(const TgaFields& f) { return TgaFile(f, {}); }

// A size beyond the end would pad with zeros instead of cutting, so callers must pass no more than
// the file's length.
std::vector<uint8_t> Truncated(std::vector<uint8_t> bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// The image type stays at the default of TgaFields; cases about other types set it themselves.
TgaFields Fields(uint16_t width, uint16_t height, uint8_t depth, uint8_t descriptor = 0)
{
    TgaFields f;
    f.width = width;
    f.height = height;
    f.pixelDepth = depth;
    f.descriptor = descriptor;
    return f;
}

std::vector<LoadCase> LoadCases()
{
    std::vector<LoadCase> cases;

    // Three stored rows of two pixels, first stored row first.
    const std::vector<uint32_t> stored = {0x010203, 0x040506, 0x070809, 0x0A0B0C, 0x0D0E0F, 0x101112};
    // The same rows in reverse order, while the pixels inside each row keep theirs.
    const std::vector<uint32_t> upsideDown = {0x0D0E0F, 0x101112, 0x070809, 0x0A0B0C, 0x010203, 0x040506};
    cases.push_back(Loads("BottomUpShowsTheFirstStoredRowAtTheBottom", TgaFile(Fields(2, 3, 24), Pixels24(stored)),
                          2, 3, pf24bit, upsideDown));
    cases.push_back(Loads("TopDownShowsTheFirstStoredRowAtTheTop",
                          TgaFile(Fields(2, 3, 24, kTopDown), Pixels24(stored)), 2, 3, pf24bit, stored));
    // The right-to-left bit and all four low bits are set, yet the result equals that of the plain
    // bottom-up file: rows reversed, pixels not mirrored.
    cases.push_back(Loads("RightToLeftAndAttributeBitsAreNotConsulted",
                          TgaFile(Fields(2, 3, 24, kRightToLeft | 0x0F), Pixels24(stored)), 2, 3, pf24bit,
                          upsideDown));
    {
        // Stored bottom row: white (bit 15 clear), black with bit 15 set,
        // blue 1. Stored top row: pure red, pure green, all channels 16.
        const std::vector<uint16_t> words = {0x7FFF, 0x8000, 0x0001, 0x7C00, 0x03E0, 0x4210};
        // The expected list starts with the second stored row, because the file is bottom-up. A
        // channel of 16 must become 0x83: 16 * 255 / 31 is 131 rounded down, where repeating the
        // high bits would give 132. A channel of 1 becomes 8 and 31 becomes 255.
        cases.push_back(Loads("SixteenBitChannelsExpandToEightBitsAndBit15IsIgnored",
                              TgaFile(Fields(3, 2, 16), Pixels16(words)), 3, 2, pf16bit,
                              {0xFF0000, 0x00FF00, 0x838383, 0xFFFFFF, 0x000000, 0x000008}));
    }
    {
        TgaFields f = Fields(2, 1, 24, kTopDown);
        f.idLength = 20;
        f.colorMapType = 1;
        f.colorMapLength = 256;
        f.colorMapDepth = 24; // 768 bytes: the pixels start at 18 + 20 + 768
        cases.push_back(Loads("IdFieldAndColorMapAreSkipped", TgaFile(f, Pixels24({0x112233, 0x445566})), 2, 1,
                              pf24bit, {0x112233, 0x445566}));
        // 16 entries of two bytes make 32, so the pixels start at 18 + 20 + 32 = 70. Dividing 15
        // bits by 8 without rounding up would skip only 16 bytes and read the map as pixels.
        f.colorMapLength = 16;
        f.colorMapDepth = 15; // two bytes an entry
        cases.push_back(Loads("FifteenBitColorMapEntriesTakeTwoBytes", TgaFile(f, Pixels24({0x112233, 0x445566})),
                              2, 1, pf24bit, {0x112233, 0x445566}));
        f.colorMapType = 0; // the map fields describe nothing: pixels follow the ID field
        f.colorMapLength = 256;
        f.colorMapDepth = 24;
        cases.push_back(Loads("ColorMapFieldsAreIgnoredWithoutAColorMap", TgaFile(f, Pixels24({0x112233, 0x445566})),
                              2, 1, pf24bit, {0x112233, 0x445566}));
    }
    {
        // 4 x 16 bottom-up, stored row i solid (i + 1) * 0x0A0B0C, cut in
        // the middle of stored row 10: stored rows 0-9 fill the bottom ten
        // rows, the six rows above are black.
        std::vector<uint32_t> rows;
        // The largest factor is 16, and 16 * 0x0C is 192, so no channel overflows into the next
        // and each row has its own colour.
        for (int i = 0; i < 16; ++i)
            rows.insert(rows.end(), 4, static_cast<uint32_t>((i + 1) * 0x0A0B0C));
        std::vector<uint32_t> expected(6 * 4, 0);
        // Row y shows stored row 15 - y: the bottom row 15 shows stored row 0 with factor 1, and
        // row 6 shows stored row 9 with factor 10.
        for (int y = 6; y < 16; ++y)
            expected.insert(expected.end(), 4, static_cast<uint32_t>((15 - y + 1) * 0x0A0B0C));
        const std::vector<uint8_t> file = TgaFile(Fields(4, 16, 24), Pixels24(rows));
        // A row takes 4 * 3 = 12 bytes. The 5 extra bytes hold one whole pixel of stored row 10,
        // but the expected rows show none of it: an incomplete row stays entirely black.
        cases.push_back(Loads("TruncatedInRow10OfABottomUpImage", Truncated(file, 18 + 10 * 12 + 5), 4, 16, pf24bit,
                              expected));
    }
    {
        // Wide enough that the rows come in several reads: 1000 x 300,
        // 16-bit, top-down, cut one byte into stored row 200.
        const uint16_t words[] = {0x7FFF, 0x0001, 0x7C00, 0x03E0, 0x001F};
        const uint32_t colours[] = {0xFFFFFF, 0x000008, 0xFF0000, 0x00FF00, 0x0000FF};
        std::vector<uint16_t> stored16;
        std::vector<uint32_t> expected;
        // The colours repeat every five rows, so a row lost or doubled between two reads shifts
        // them and shows up. The single byte of row 200 is not enough for a row, so black starts
        // there.
        for (int i = 0; i < 300; ++i) {
            stored16.insert(stored16.end(), 1000, words[i % 5]);
            expected.insert(expected.end(), 1000, i < 200 ? colours[i % 5] : 0);
        }
        const std::vector<uint8_t> file = TgaFile(Fields(1000, 300, 16, kTopDown), Pixels16(stored16));
        cases.push_back(Loads("TruncatedAfterSeveralReadBlocks", Truncated(file, 18 + 200 * 2000 + 1), 1000, 300,
                              pf16bit, expected));
    }
    // A zero dimension is no error: the load succeeds, the other dimension is still reported, and
    // there are no pixels to compare.
    cases.push_back(Loads("WidthZeroIsAnEmptyGraphic", HeaderOnly(Fields(0, 5, 24)), 0, 5, pf24bit, {}));
    cases.push_back(Loads("HeightZeroIsAnEmptyGraphic", HeaderOnly(Fields(5, 0, 16)), 5, 0, pf16bit, {}));
    {
        TgaFields f = Fields(2, 2, 24);
        f.idLength = 20;
        // Only 7 of the 20 ID bytes are there. The load still succeeds, with all four pixels
        // black.
        cases.push_back(
            Loads("EndsInsideTheIdField", Truncated(HeaderOnly(f), 18 + 7), 2, 2, pf24bit, std::vector<uint32_t>(4)));
        f.colorMapType = 1;
        f.colorMapLength = 256;
        f.colorMapDepth = 24;
        // The file stops after 100 of the 768 map bytes, which is treated like missing pixels, not
        // like a broken header.
        cases.push_back(Loads("EndsInsideTheColorMap", Truncated(HeaderOnly(f), 18 + 20 + 100), 2, 2, pf24bit,
                              std::vector<uint32_t>(4)));
    }
    {
        LoadCase c = Loads("AnEightBitScreenIsSupported", TgaFile(Fields(1, 1, 24), Pixels24({0x123456})), 1, 1,
                           pf24bit, {0x123456});
        c.displayBits = 8;
        cases.push_back(c);
    }

    cases.push_back(Refused("EmptyFile", {}, "EReadError", "Stream read error"));
    // One byte short of the 18-byte header. Unlike missing pixels, a short header is an error.
    cases.push_back(Refused("EndsInsideTheHeader", Truncated(HeaderOnly(Fields(2, 2, 24)), 17), "EReadError",
                            "Stream read error"));
    for (const uint8_t type : {0, 1, 3, 10}) {
        TgaFields f = Fields(2, 2, 24);
        f.imageType = type;
        cases.push_back(Refused("ImageType" + std::to_string(type), HeaderOnly(f), "ENotValidImage",
                                "Not a supported TGA format"));
    }
    // Each of the two interleave bits alone, then both together with the top-down bit, which must
    // not hide them.
    for (const uint8_t descriptor : {0x40, 0x80, 0xC0 | kTopDown}) {
        cases.push_back(Refused("Interleave" + std::to_string(descriptor), HeaderOnly(Fields(2, 2, 24, descriptor)),
                                "ENotValidImage", "Not a supported interlace factor (non-interlaced only)"));
    }
    for (const uint8_t depth : {8, 15, 32}) {
        cases.push_back(Refused("PixelDepth" + std::to_string(depth), HeaderOnly(Fields(2, 2, depth)),
                                "ENotValidImage", "Not a supported pixel size"));
    }
    {
        // Two faults in one header, depth 32 and interleave, fix the order of the checks: the
        // interleave is reported before the pixel size.
        TgaFields f = Fields(2, 2, 32, kTwoWayInterleave);
        cases.push_back(Refused("InterleavedThirtyTwoBitReportsTheInterleave", HeaderOnly(f), "ENotValidImage",
                                "Not a supported interlace factor (non-interlaced only)"));
        // With a third fault added, the image type is reported, so that check comes before the
        // other two.
        f.imageType = 10;
        cases.push_back(Refused("RunLengthInterleavedThirtyTwoBitReportsTheType", HeaderOnly(f), "ENotValidImage",
                                "Not a supported TGA format"));
    }
    // DisplayBits is 0 on a screen of any depth but 8, 15, 16, 24 and 32.
    for (const uint8_t depth : {16, 24}) {
        // Three bytes are enough for one pixel at either depth, so the screen depth is the only
        // reason left to refuse.
        cases.push_back(Refused("UnusualScreenDepthRefuses" + std::to_string(depth) + "Bit",
                                TgaFile(Fields(1, 1, depth), {0, 0, 0}), "ENotValidImage",
                                "Not a supported pixel size on this display", 0));
    }
    // Both the pixel size and the screen are unsuitable here; the message shows that the file is
    // judged before the display.
    cases.push_back(Refused("UnusualScreenDepthStillReportsThePixelSizeFirst", HeaderOnly(Fields(1, 1, 32)),
                            "ENotValidImage", "Not a supported pixel size", 0));
    {
        // 65535 x 65535 pixels over no pixel data at all: refused before any
        // pixel memory is taken, after the header passed.
        LoadCase c = Refused("HugeHeaderIsRefusedBeforeAllocation", HeaderOnly(Fields(65535, 65535, 24)),
                             "ENotValidImage",
                             "Not a valid TGA file: the header declares 65535 x 65535 pixels, more than 0 bytes of "
                             "data can describe");
        c.headerValid = true;
        cases.push_back(c);
    }
    return cases;
}

// Takes the restoring of DisplayBits from TargaTest, which matters because each case sets its own
// depth.
class TargaLoadTest : public TargaTest, public testing::WithParamInterface<LoadCase> {};

} // namespace

TEST_P(TargaLoadTest, LoadsOrRefusesAsTheFileSays)
{
    const LoadCase& c = GetParam();
    // Set before the load, because the load itself refuses a depth of 0.
    DisplayBits = c.displayBits;
    TQRNImage image;
    std::vector<ProgressCall> progress;
    image.OnProgress = [&](TObject* sender, TProgressStage stage, uint8_t percent, bool redraw, const TRect& r,
                           const std::string& msg) { progress.push_back({sender, stage, percent, redraw, r, msg}); };
    TMemoryStream stream(c.file);
    // The header is read from the start of the stream wherever it stands.
    stream.SetPosition(static_cast<int64_t>(c.file.size()));

    if (c.errorClass) {
        try {
            image.LoadFromStream(stream);
            FAIL() << "loaded, expected " << c.errorClass;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.ClassName(), c.errorClass);
            if (std::strcmp(c.errorClass, "EOutOfResources") == 0) {
                EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
            } else {
                EXPECT_EQ(e.Message(), c.message);
            }
            // Code that catches EInvalidGraphic, as users of TPicture do, must also catch this
            // class.
            if (std::strcmp(c.errorClass, "ENotValidImage") == 0) {
                EXPECT_NE(dynamic_cast<const EInvalidGraphic*>(&e), nullptr);
            }
        }
        EXPECT_TRUE(image.GetEmpty());
        EXPECT_EQ(image.HeaderValid(), c.headerValid);
        // Progress may start only once every check has passed, so a refused file reports no start
        // without an end.
        EXPECT_TRUE(progress.empty());
        return;
    }

    ASSERT_NO_THROW(image.LoadFromStream(stream));
    EXPECT_EQ(image.GetWidth(), c.width);
    EXPECT_EQ(image.GetHeight(), c.height);
    EXPECT_EQ(image.GetEmpty(), c.width == 0 || c.height == 0);
    EXPECT_TRUE(image.HeaderValid());
    EXPECT_EQ(image.GetSourceFormat(), c.source);
    // The palette is there after every successful load, even though the bitmap has 32 bits a
    // pixel.
    ASSERT_NE(image.GetPalette(), nullptr);
    EXPECT_EQ(*image.GetPalette(), TQRNImage::HalftonePalette());

    // Exactly one start and one end, also for cut and empty images; no calls in between for the
    // rows.
    ASSERT_EQ(progress.size(), 2u);
    const char* messages[] = {"TGA start", "TGA end"};
    const TProgressStage stages[] = {psStarting, psEnding};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(progress[i].sender, &image);
        EXPECT_EQ(progress[i].stage, stages[i]);
        EXPECT_EQ(progress[i].percent, 0);
        EXPECT_FALSE(progress[i].redraw);
        EXPECT_EQ(progress[i].rect, TRect{});
        EXPECT_EQ(progress[i].message, messages[i]);
    }

    const TBitmap* bitmap = image.Bitmap();
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->PixelFormat(), pf32bit);
    ASSERT_EQ(bitmap->GetWidth(), c.width);
    ASSERT_EQ(bitmap->GetHeight(), c.height);
    ASSERT_EQ(c.pixels.size(), static_cast<size_t>(c.width) * c.height);
    int mismatches = 0;
    for (int y = 0; y < c.height; ++y) {
        // Row 0 is the top row whatever order the file used. Each pixel takes four bytes: blue,
        // green, red and a zero.
        const uint8_t* p = bitmap->ScanLine(y);
        // The limit stops the reports after ten, since one wrong row order could otherwise print a
        // failure for each of 300,000 pixels.
        for (int x = 0; x < c.width && mismatches < 10; ++x, p += 4) {
            const uint32_t want = c.pixels[static_cast<size_t>(y) * c.width + x];
            const uint32_t got = uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
            if (got != want || p[3] != 0) {
                ++mismatches;
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): got " << std::hex << got << " fourth byte "
                              << int{p[3]} << ", want " << want;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Generated, TargaLoadTest, testing::ValuesIn(LoadCases()),
                         [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST_F(TargaTest, BeforeAnyLoadTheGraphicReportsNothing)
{
    TQRNImage image;
    TTGAHeader header;
    // Values no load would leave here, so that a GetHeader call that writes anything before the
    // first load is noticed.
    header.ImageType = 77;
    header.Width = 1234;
    image.GetHeader(header);
    EXPECT_EQ(header.ImageType, 77);
    EXPECT_EQ(header.Width, 1234);
    EXPECT_EQ(image.GetSourceFormat(), pfCustom);
    EXPECT_FALSE(image.HeaderValid());
    EXPECT_TRUE(image.GetEmpty());
    EXPECT_EQ(image.GetWidth(), 0);
    EXPECT_EQ(image.GetHeight(), 0);
    EXPECT_EQ(image.GetPalette(), nullptr);
}

TEST_F(TargaTest, HeaderIsKeptFieldForFieldAsRead)
{
    // The top-down bit 0x20 and the low bits 0x05 give the 0x25 expected below.
    TgaFields f = Fields(3, 2, 16, kTopDown | 0x05);
    f.idLength = 9;
    f.colorMapStart = 0x1234;
    f.colorMapLength = 0xABCD; // no colour map: ColorMapType is 0
    f.colorMapDepth = 32;
    f.xOrigin = 0x0102;
    f.yOrigin = 0xFEDC;
    TQRNImage image;
    // 3 x 2 pixels of two bytes need these 12 bytes.
    TMemoryStream stream(TgaFile(f, std::vector<uint8_t>(12, 0)));
    image.LoadFromStream(stream);

    TTGAHeader copy;
    image.GetHeader(copy);
    // The header can be had as a copy or as a reference to the kept one; both must show the same
    // values.
    const TTGAHeader& kept = image.GetHeader();
    for (const TTGAHeader* h : {&kept, static_cast<const TTGAHeader*>(&copy)}) {
        EXPECT_EQ(h->IDLength, 9);
        EXPECT_EQ(h->ColorMapType, 0);
        EXPECT_EQ(h->ImageType, 2);
        // The header is packed as in the file: its 16-bit fields are read
        // by value, never bound to a reference at an odd address.
        EXPECT_EQ(int{h->ColorMapStart}, 0x1234);
        EXPECT_EQ(int{h->ColorMapLength}, 0xABCD);
        EXPECT_EQ(h->ColorMapDepth, 32);
        EXPECT_EQ(int{h->XOrigin}, 0x0102);
        EXPECT_EQ(int{h->YOrigin}, 0xFEDC);
        EXPECT_EQ(int{h->Width}, 3);
        EXPECT_EQ(int{h->Height}, 2);
        EXPECT_EQ(h->PixelDepth, 16);
        EXPECT_EQ(h->ImageDescriptor, 0x25);
    }
}

TEST_F(TargaTest, HalftonePaletteIsACubeAndAGreyRampWithoutRepeats)
{
    const TPalette& palette = TQRNImage::HalftonePalette();
    // A cube with steps of 51 has 6 * 6 * 6 = 216 colours, which leaves 40 places for greys. Six
    // cube colours are grey already, so a ramp that included one of them would bring the distinct
    // count below 256.
    ASSERT_EQ(palette.size(), 256u);
    std::set<std::tuple<int, int, int>> distinct;
    for (const TPaletteEntry& e : palette)
        distinct.insert({e.Red, e.Green, e.Blue});
    EXPECT_EQ(distinct.size(), 256u);
    for (const auto& [r, g, b] : {std::tuple{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255},
                                   {102, 204, 51}, {6, 6, 6}, {249, 249, 249}})
        EXPECT_EQ(distinct.count({r, g, b}), 1u) << r << "," << g << "," << b;
}

TEST_F(TargaTest, ReduceToDisplayReducesInPlaceAndNotifiesTheOwner)
{
    DisplayBits = 16;
    TQRNImage image;
    std::vector<TObject*> senders;
    image.OnChange = [&](TObject* sender) { senders.push_back(sender); };
    // Two white pixels side by side would reveal an error carried from one to the next: the second
    // would differ from the first.
    TMemoryStream stream(TgaFile(Fields(3, 1, 24), Pixels24({0xFFFFFF, 0xFFFFFF, 0x000000})));
    image.LoadFromStream(stream);
    // Loading straight into the graphic does not raise its OnChange; only the reduction below
    // does.
    ASSERT_TRUE(senders.empty());

    image.ReduceToDisplay();
    ASSERT_EQ(senders.size(), 1u);
    EXPECT_EQ(senders[0], &image);
    const uint8_t* p = image.Bitmap()->ScanLine(0);
    // White becomes 248, 252, 248 on a 5-6-5 screen with no carry; black stays.
    const uint8_t expected[] = {248, 252, 248, 0, 248, 252, 248, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(p, p + 12), std::vector<uint8_t>(std::begin(expected), std::end(expected)));
}

TEST_F(TargaTest, DrawStretchesTheBitmapIntoTheRectangle)
{
    // 2 x 2 top-down: red, green / blue, white; drawn at twice the size.
    TQRNImage image;
    TMemoryStream stream(
        TgaFile(Fields(2, 2, 24, kTopDown), Pixels24({0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF})));
    image.LoadFromStream(stream);
    // One pixel larger on each side than the drawn area, so that drawing outside the rectangle
    // shows.
    QImage target(6, 6, QImage::Format_RGB32);
    target.fill(Qt::black);
    {
        // The inner block ends the painter before the image's pixels are read.
        QPainter painter(&target);
        TCanvas canvas(painter);
        // Right and bottom are exclusive: columns and rows 1 to 4 are painted, and pixel (5, 5)
        // stays black.
        image.Draw(canvas, {1, 1, 5, 5});
    }
    // Each source pixel covers a 2 x 2 block. Pixel (2, 2) lies next to the other colours and must
    // still be pure red, so the stretch may not blend.
    const std::tuple<int, int, QRgb> probes[] = {
        {0, 0, qRgb(0, 0, 0)},       {1, 1, qRgb(255, 0, 0)},     {2, 2, qRgb(255, 0, 0)},
        {4, 1, qRgb(0, 255, 0)},     {1, 4, qRgb(0, 0, 255)},     {4, 4, qRgb(255, 255, 255)},
        {5, 5, qRgb(0, 0, 0)},
    };
    for (const auto& [x, y, rgb] : probes)
        EXPECT_EQ(target.pixel(x, y), rgb) << x << "," << y;
}

TEST_F(TargaTest, RegisteredForTheTgaExtension)
{
    EXPECT_EQ(TPicture::FindExt("TGA"), &TQRNImage::StaticClass());
    bool found = false;
    // The list holds the extension in lower case, though the lookup above finds it in capitals.
    for (const TFileFormat& format : TPicture::FileFormats())
        if (format.Extension == "tga") {
            EXPECT_EQ(format.Description, "Targa (TGA) format");
            found = true;
        }
    EXPECT_TRUE(found);
}

namespace {

// The bitmap's pixels as RGB, mirrored for a file stored right to left: the
// references honour the right-to-left bit; this reader does not.
testsupport::Image AsTheReferenceHasIt(TQRNImage& image)
{
    const bool mirrored = (image.GetHeader().ImageDescriptor & kRightToLeft) != 0;
    testsupport::Image rgb{image.GetWidth(), image.GetHeight(), {}, {}};
    rgb.rgb.resize(static_cast<size_t>(rgb.width) * rgb.height * 3);
    for (int y = 0; y < rgb.height; ++y) {
        const uint8_t* p = image.Bitmap()->ScanLine(y);
        for (int x = 0; x < rgb.width; ++x, p += 4) {
            // With a width of 4, pixel 0 of row 1 goes to place 4 + 3 = 7 when mirrored, which is
            // byte 21; otherwise to place 4, byte 12.
            uint8_t* out = &rgb.rgb[(static_cast<size_t>(y) * rgb.width + (mirrored ? rgb.width - 1 - x : x)) * 3];
            // The bitmap stores blue first, the reference image red first, so the outer two bytes
            // change places.
            out[0] = p[2];
            out[1] = p[1];
            out[2] = p[0];
        }
    }
    return rgb;
}

// Cannot use TargaTest's restoring, as it builds on the corpus fixture instead. It therefore saves
// DisplayBits itself and must still call the base TearDown.
class TargaCorpus : public testsupport::CorpusTest {
protected:
    void TearDown() override
    {
        DisplayBits = FSavedDisplayBits;
        CorpusTest::TearDown();
    }
    int32_t FSavedDisplayBits = DisplayBits;
};

} // namespace

TEST_P(TargaCorpus, LoadsOrIsRefusedAsTheManifestSays)
{
    TPicture picture;
    // Files go through TPicture, so this also covers the choice of the class by extension. A
    // refusal must be ENotValidImage itself; a different class of refusal fails the test.
    if (Row().MustRefuse()) {
        const auto refusal = testsupport::RefusalOf<EInvalidGraphic>([&] { picture.LoadFromFile(File().string()); });
        ASSERT_TRUE(refusal) << "loaded, expected a refusal";
        EXPECT_EQ(refusal->className, "ENotValidImage") << refusal->message;
        return;
    }
    // A row that asks for neither refusal nor decoding fails here instead of passing unchecked.
    ASSERT_TRUE(Row().MustDecode()) << Row().expectation;
    ASSERT_NO_THROW(picture.LoadFromFile(File().string()));
    auto* image = dynamic_cast<TQRNImage*>(picture.Graphic());
    ASSERT_NE(image, nullptr);
    // Without a reference picture, loading as a TQRNImage is all that can be checked.
    if (Row().reference == "-")
        return;
    // 5-bit channels expand with rounding differences between decoders.
    const int tolerance = image->GetSourceFormat() == pf16bit ? 1 : 0;
    EXPECT_TRUE(testsupport::MatchesReference(AsTheReferenceHasIt(*image), Reference(), {tolerance, std::nullopt}));
}

INSTANTIATE_CORPUS_TEST(Corpus, TargaCorpus, "tga");

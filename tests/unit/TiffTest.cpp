// The TIFF graphic: sample layouts and colour types made in code, alpha,
// refusals and their messages, cut files, declared sizes over a few bytes,
// drawing over a background, and the public corpus.
#include "codecs/tiff/TTIFFImage.h"
#include "core/Exception.h"
#include "core/TStream.h"
#include "CorpusHarness.h"
#include "graphics/TPicture.h"
#include "TestSupport.h"
#include "TiffFixtures.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace tifffixtures;

namespace {

// An exception from LoadFromStream passes straight to the caller, which the refusal tests rely on.
// The stream is local, so the tests look at the image after its stream is gone.
std::unique_ptr<TTIFFImage> Load(const std::vector<uint8_t>& bytes)
{
    auto image = std::make_unique<TTIFFImage>();
    TMemoryStream stream(bytes);
    image->LoadFromStream(stream);
    return image;
}

// Pixels as 0xAARRGGBB, top row first.
std::vector<uint32_t> Pixels(const TBitmap& bitmap)
{
    // Bytes lie in memory as B, G, R, A, so p[3] becomes the top byte. The pointer is taken afresh
    // from ScanLine for each row, so the result does not depend on how rows are laid out in
    // memory. Widening to uint32_t before the shift keeps an alpha of 128 or more out of the sign
    // bit of an int.
    std::vector<uint32_t> pixels;
    for (int y = 0; y < bitmap.GetHeight(); ++y) {
        const uint8_t* p = bitmap.ScanLine(y);
        for (int x = 0; x < bitmap.GetWidth(); ++x, p += 4)
            pixels.push_back(uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
    }
    return pixels;
}

// A whole file of one page.
std::vector<uint8_t> File(TiffPage page, bool bigEndian = false) { return TiffFile({std::move(page)}, bigEndian); }

// Sets only what most cases vary. Planes, rows per strip, tiles, compression, extra samples and
// the offset and count overrides keep the defaults of TiffPage until the caller changes them. The
// photometric numbers are TIFF's own: 0 white is zero, 1 black is zero, 2 RGB, 3 palette, 5 CMYK,
// 6 YCbCr.
TiffPage Page(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples, uint16_t photometric,
              std::vector<std::vector<uint8_t>> blocks)
{
    TiffPage p;
    p.width = width;
    p.height = height;
    p.bits = bits;
    p.samples = samples;
    p.photometric = photometric;
    p.blocks = std::move(blocks);
    return p;
}

// One made file and what it must decode to. The pixels are in the form Pixels returns. The name
// also becomes the test's name once its punctuation is replaced, so two names must still differ
// after that.
struct DecodeCase {
    std::string name;
    std::vector<uint8_t> file;
    int width;
    int height;
    bool alpha;
    std::vector<uint32_t> pixels;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DecodeCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

std::vector<DecodeCase> DecodeCases()
{
    std::vector<DecodeCase> cases;
    cases.push_back({"RGB 8-bit", File(Page(2, 1, 8, 3, 2, {{10, 20, 30, 200, 100, 0}})), 2, 1, false,
                     {0xFF0A141E, 0xFFC86400}});
    // 255 / 257 rounds to 1 where a shift by 8 gives 0; 0x80FF to 128.
    cases.push_back({"grey 16-bit rounds to 8", File(Page(4, 1, 16, 1, 1, {Samples16({0, 255, 0x80FF, 65535})})), 4, 1,
                     false, {0xFF000000, 0xFF010101, 0xFF808080, 0xFFFFFFFF}});
    // 0xFF00 is 65280, and 65280 / 257 rounds to 254, where keeping just the high byte would give
    // 255. The two true flags belong together: one orders the bytes of the samples, the other
    // those of the file.
    cases.push_back({"grey 16-bit big-endian", File(Page(2, 1, 16, 1, 1, {Samples16({255, 0xFF00}, true)}), true), 2,
                     1, false, {0xFF010101, 0xFFFEFEFE}});
    // Ten pixels a row: each row starts on a byte of its own.
    cases.push_back({"1-bit white is zero, rows padded",
                     File(Page(10, 2, 1, 1, 0, {{0b10000000, 0b01000000, 0b00000000, 0b11000000}})), 10, 2, false,
                     [] {
                         // A set bit is black here. In the first row the bits set are 0 and 9; in
                         // the second they are 8 and 9, which are pixels 18 and 19 of the whole
                         // picture. A decoder that ran the rows together without the six padding
                         // bits would put the second row's black elsewhere.
                         std::vector<uint32_t> p(20, 0xFFFFFFFF);
                         p[0] = p[9] = p[18] = p[19] = 0xFF000000;
                         return p;
                     }()});
    // A 4-bit level is scaled by 17, so 15 becomes 255 and 8 becomes 136, or 0x88. The low half of
    // the second byte is padding, as the row has three pixels.
    cases.push_back({"4-bit grey", File(Page(3, 1, 4, 1, 1, {{0x0F, 0x80}})), 3, 1, false,
                     {0xFF000000, 0xFFFFFFFF, 0xFF888888}});
    {
        // Four entries of a 16-bit map; 0x1234 is rounded, 0xFFFF is 255.
        TiffPage p = Page(3, 1, 2, 1, 3, {{0b00011011}});
        // The map holds all reds, then all greens, then all blues. The pixel byte gives indexes 0,
        // 1 and 2, and its last two bits are padding. Entry 2 is 0x1234, 0x8080, 0x00FF, which
        // divided by 257 and rounded gives 0x12, 0x80 and 0x01.
        p.colormap = {0, 0xFFFF, 0x1234, 0, /**/ 0, 0, 0x8080, 0xFFFF, /**/ 0, 0, 0x00FF, 0x7F7F};
        cases.push_back({"2-bit palette, 16-bit colour map", File(p), 3, 1, false,
                         {0xFF000000, 0xFFFF0000, 0xFF128001}});
    }
    {
        TiffPage p = Page(2, 1, 8, 4, 2, {{10, 20, 30, 40, 1, 2, 3, 0}});
        // 2 marks the fourth sample as unassociated alpha, so the colours are kept as stored. The
        // second pixel has alpha 0 and must still keep its 1, 2, 3.
        p.extraSamples = {2};
        cases.push_back({"RGBA unassociated stays straight", File(p), 2, 1, true, {0x280A141E, 0x00010203}});
    }
    {
        // 100 and 50 premultiplied by 128: 199 and 100.
        TiffPage p = Page(2, 1, 8, 2, 1, {{100, 128, 50, 255}});
        // 1 marks the alpha as associated, so the grey is stored already multiplied. 100 * 255 /
        // 128 rounds to 199, or 0xC7, while the 50 under alpha 255 stays 50, or 0x32.
        p.extraSamples = {1};
        cases.push_back({"grey with associated alpha is divided out", File(p), 2, 1, true, {0x80C7C7C7, 0xFF323232}});
    }
    // Each ink and the black are taken off in turn: (255 - ink) * (255 - black) / 255. For 255, 0,
    // 51, 102 that is 0 for red, 153 (0x99) for green and 204 * 153 / 255, rounded to 122 (0x7A),
    // for blue.
    cases.push_back({"CMYK", File(Page(2, 1, 8, 4, 5, {{0, 0, 0, 0, 255, 0, 51, 102}})), 2, 1, false,
                     {0xFFFFFFFF, 0xFF00997A}});
    {
        TiffPage p = Page(2, 1, 8, 3, 2, {{1, 2}, {3, 4}, {5, 6}});
        // With separate planes each block is one colour of both pixels: reds 1 and 2, greens 3 and
        // 4, blues 5 and 6. The first pixel therefore collects 1, 3, 5.
        p.planar = 2;
        cases.push_back({"RGB in separate planes", File(p), 2, 1, false, {0xFF010305, 0xFF020406}});
    }
    {
        // 20 x 18 in 16 x 16 tiles: the edge tiles overhang.
        TiffPage p;
        p.width = 20;
        p.height = 18;
        p.tileWidth = p.tileHeight = 16;
        for (int t = 0; t < 4; ++t)
            p.blocks.push_back(std::vector<uint8_t>(256, static_cast<uint8_t>(t * 60)));
        std::vector<uint32_t> pixels;
        for (int y = 0; y < 18; ++y)
            for (int x = 0; x < 20; ++x) {
                // Tiles run left to right, then down, at levels 0, 60, 120 and 180. Pixel (17, 3)
                // is in tile 1 and reads 60; pixel (17, 17) is in tile 3 and reads 180. Just 4
                // columns and 2 rows of that last tile belong to the picture.
                const uint32_t v = ((y / 16) * 2 + x / 16) * 60;
                pixels.push_back(0xFF000000 | v << 16 | v << 8 | v);
            }
        cases.push_back({"grey tiles", File(p), 20, 18, false, pixels});
    }
    {
        TiffPage p = Page(1, 3, 8, 1, 1, {{7}, {8}, {9}});
        p.rowsPerStrip = 1;
        cases.push_back({"strips of one row", File(p), 1, 3, false, {0xFF070707, 0xFF080808, 0xFF090909}});
    }
    return cases;
}

class TiffDecode : public testing::TestWithParam<DecodeCase> {};

} // namespace

TEST_P(TiffDecode, GivesStraightBgraPixels)
{
    const DecodeCase& c = GetParam();
    std::unique_ptr<TTIFFImage> image;
    // Must be an ASSERT: if the load threw, image would stay null and the checks below would
    // dereference it.
    ASSERT_NO_THROW(image = Load(c.file));
    EXPECT_EQ(image->GetWidth(), c.width);
    EXPECT_EQ(image->GetHeight(), c.height);
    EXPECT_EQ(image->PixelFormat(), pf32bit);
    EXPECT_EQ(image->HasAlpha(), c.alpha);
    EXPECT_FALSE(image->Truncated());
    EXPECT_EQ(Pixels(*image), c.pixels);
}

INSTANTIATE_TEST_SUITE_P(Made, TiffDecode, testing::ValuesIn(DecodeCases()),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name, hence the replacement. The cast is needed because
                             // isalnum is undefined for a negative char.
                             std::string name;
                             for (const char ch : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST(TiffImage, RefusesWithAMessageAndNothingOnStandardError)
{
    TiffPage floats = Page(1, 1, 32, 1, 1, {{0, 0, 0, 0}});
    // Sample format 3 is IEEE floating point.
    floats.sampleFormat = 3;
    TiffPage noStrips = Page(4, 4, 8, 1, 1, {});
    // Offsets and counts override what the fixture would otherwise write. An empty list is not the
    // same as leaving them unset: here it states that the page has no strips.
    noStrips.offsets = std::vector<uint32_t>{};
    noStrips.counts = std::vector<uint32_t>{};
    std::vector<uint8_t> cutDirectory = File(Page(4, 4, 8, 1, 1, {std::vector<uint8_t>(16, 1)}));
    cutDirectory.resize(cutDirectory.size() - 20);
    TiffPage outside = Page(4, 4, 8, 1, 1, {std::vector<uint8_t>(16, 1)});
    // The offset lies far beyond a file that carries 16 bytes of pixels.
    outside.offsets = std::vector<uint32_t>{100000};
    // The first case starts with a valid byte order mark and the 42, but its directory offset
    // reads 0x7FFFFFFF, far past its eight bytes.
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        std::string message; // the start of it
    } cases[] = {
        {"no TIFF header", {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F}, "TIFF: "},
        {"directory cut off", cutDirectory, "TIFF: "},
        {"zero width", File(Page(0, 4, 8, 1, 1, {{1}})), "TIFF: "},
        {"float samples", File(floats), "TIFF: "},
        {"strip beyond the end", File(outside), "TIFF: "},
        {"first strip missing", File(noStrips), "TIFF: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTIFFImage image;
        TMemoryStream stream(c.file);
        // libtiff's default handlers print errors and warnings to standard error, so an empty
        // capture shows that they were kept from doing so. The capture is ended before the ASSERT
        // below, which may leave the test early.
        testing::internal::CaptureStderr();
        const auto refusal = testsupport::RefusalOf<ETIFF>([&] { image.LoadFromStream(stream); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(refusal.has_value());
        // rfind with position 0 can match only at the start, so this tests the prefix. The next
        // two checks want some text after it, and the prefix not doubled.
        EXPECT_EQ(refusal->message.rfind(c.message, 0), 0u) << refusal->message;
        EXPECT_GT(refusal->message.size(), c.message.size()) << "the reason is named";
        EXPECT_EQ(refusal->message.find("TIFF: TIFF"), std::string::npos) << refusal->message;
        EXPECT_TRUE(image.GetEmpty());
    }
}

// 65535 x 65535 over a strip of a few bytes: refused from the header and
// the strip table, before any pixel memory is asked for (a bitmap limit
// far below the declared size would raise EOutOfResources instead).
TEST(TiffImage, HugeDeclaredSizeIsRefusedBeforeAllocating)
{
    struct Case {
        const char* name;
        TiffPage page;
        std::string message;
    };
    // At three bytes a pixel this declares nearly 13 thousand million bytes and backs them with
    // 64.
    TiffPage plain = Page(65535, 65535, 8, 3, 2, {std::vector<uint8_t>(64, 0x80)});
    TiffPage lzw = plain;
    lzw.compression = 5;
    TiffPage tiled = plain;
    tiled.tileWidth = tiled.tileHeight = 16;
    // A deflate picture of 64M pixels in a file large enough for it, whose
    // one strip holds 100 bytes: the strip, not the file, is the measure.
    TiffPage deflate = Page(8000, 8000, 8, 1, 1, {std::vector<uint8_t>(70000, 0)});
    deflate.compression = 8;
    // Deflate expands at most about 1032 to 1. The 70000 bytes in the file could thus reach some
    // 72 million pixels, enough for the 64 million declared, but the 100 bytes counted here reach
    // only about 103 thousand.
    deflate.counts = std::vector<uint32_t>{100};
    const Case cases[] = {
        {"uncompressed", plain, "TIFF: the header declares 65535 x 65535 pixels, more than "},
        {"LZW", lzw, "TIFF: the header declares 65535 x 65535 pixels, more than "},
        {"tiled", tiled, "TIFF: the header declares 65535 x 65535 pixels, more than "},
        {"deflate strip of 100 bytes", deflate,
         "TIFF: the header declares 8000 x 8000 pixels, more than 100 bytes of data can describe"},
    };
    // Even the smallest page here, 8000 x 8000 at four bytes a pixel, needs 256 million bytes,
    // well over these 64 MiB. The limit is static, shared by all bitmaps, so it is set back after
    // the loop.
    TBitmap::SetMaxBytes(int64_t{64} << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = File(c.page);
        const auto start = std::chrono::steady_clock::now();
        // Catches the base class, so that a refusal of the wrong kind is reported by its class
        // name below.
        const auto refusal = testsupport::RefusalOf<Exception>([&] { Load(file); });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->className, std::string("ETIFF"));
        EXPECT_EQ(refusal->message.rfind(c.message, 0), 0u) << refusal->message;
    }
    TBitmap::SetMaxBytes(0);
}

// YCbCr without JPEG goes through libtiff's RGBA conversion: one 2 x 2
// block of the default 2 x 2 subsampling (four Y, then Cb and Cr), neutral
// chroma, a dark top row and a light bottom one, in the file's row order.
TEST(TiffImage, ColourSpacesLeftToLibtiffComeOutInRowOrder)
{
    // Cb and Cr of 128 mean no colour offset, so red, green and blue all come out near Y: 50 in
    // the top row, 200 in the bottom one. Swapped rows would show at once.
    const std::unique_ptr<TTIFFImage> image = Load(File(Page(2, 2, 8, 3, 6, {{50, 50, 200, 200, 128, 128}})));
    EXPECT_FALSE(image->HasAlpha());
    EXPECT_EQ(image->Facts().at(1), (TGraphicFact{"Colour type", "YCbCr"}));
    const std::vector<uint32_t> pixels = Pixels(*image);
    ASSERT_EQ(pixels.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const int want = i < 2 ? 50 : 200;
        EXPECT_EQ(pixels[i] >> 24, 0xFFu);
        // The conversion may round, so each channel is allowed to be one level off.
        for (int shift : {0, 8, 16})
            EXPECT_NEAR(static_cast<int>((pixels[i] >> shift) & 0xFF), want, 1) << "pixel " << i;
    }
}

TEST(TiffImage, CutFileShowsTheRowsBeforeTheCutAndBlackAfter)
{
    // 8 x 32 grey, 8 rows a strip, each row its own level, the strips
    // after the directory; the file ends half-way through the third strip
    // (rows 16-19 arrive).
    TiffPage page;
    page.width = 8;
    page.height = 32;
    page.rowsPerStrip = 8;
    // The offsets depend on the length of the directory, and the directory holds the offsets. A
    // first build with zeros gives the length; the lists already have their final four entries, so
    // filling in the values does not change it. The page has no blocks of its own, and the pixels
    // are appended by hand.
    page.offsets = std::vector<uint32_t>(4, 0);
    page.counts = std::vector<uint32_t>(4, 64);
    const size_t directoryEnd = File(page).size();
    for (uint32_t s = 0; s < 4; ++s)
        (*page.offsets)[s] = static_cast<uint32_t>(directoryEnd + 64 * s);
    std::vector<uint8_t> file = File(page);
    for (int row = 0; row < 32; ++row)
        file.insert(file.end(), 8, static_cast<uint8_t>(row + 1));
    // Two strips of 64 bytes and 32 bytes of the third make 160 bytes, or 20 rows of 8.
    file.resize(directoryEnd + 2 * 64 + 32);
    std::unique_ptr<TTIFFImage> image;
    ASSERT_NO_THROW(image = Load(file));
    EXPECT_TRUE(image->Truncated());
    EXPECT_FALSE(image->HasAlpha());
    const std::vector<uint32_t> pixels = Pixels(*image);
    for (int y = 0; y < 32; ++y) {
        // Levels start at 1, so a missing row, opaque black, cannot be taken for a decoded one.
        // The last column is read, so a row must have been filled to its end.
        const uint32_t v = y < 20 ? static_cast<uint32_t>(y + 1) : 0;
        EXPECT_EQ(pixels[static_cast<size_t>(y) * 8 + 7], 0xFF000000 | v << 16 | v << 8 | v) << "row " << y;
    }
}

// A page large enough to be decoded in bands on several threads: 2048 x
// 2048 grey, 16 rows a strip, row y at level y % 251 + 1. Read from memory
// and from a file, whole and with a strip in the upper part missing (its
// offset past the end): then the picture ends at that strip, as a decode in
// file order ends, although the strips below it are all there.
TEST(TiffImage, LargePageDecodedInBandsGivesTheRowsOfOneDecodeInFileOrder)
{
    constexpr uint32_t kSide = 2048;
    constexpr uint32_t kRowsPerStrip = 16;
    constexpr uint32_t kStrips = kSide / kRowsPerStrip;
    constexpr uint32_t kStripBytes = kSide * kRowsPerStrip;
    constexpr uint32_t kMissing = 10; // rows 160-175
    // Levels run from 1 to 251, so 0 can only mean a row that was not decoded. 251 is prime and
    // does not fit the 16 rows of a strip, so neighbouring strips differ and a band put in the
    // wrong place is noticed.
    const auto level = [](uint32_t y) { return static_cast<uint8_t>(y % 251 + 1); };

    TiffPage page;
    page.width = kSide;
    page.height = kSide;
    page.rowsPerStrip = kRowsPerStrip;
    page.offsets = std::vector<uint32_t>(kStrips, 0);
    page.counts = std::vector<uint32_t>(kStrips, kStripBytes);
    // Same two-pass build as in the cut file: zero offsets give the length of the directory, then
    // the real offsets are filled in.
    const size_t directoryEnd = File(page).size();
    for (uint32_t s = 0; s < kStrips; ++s)
        (*page.offsets)[s] = static_cast<uint32_t>(directoryEnd + size_t{kStripBytes} * s);
    std::vector<uint8_t> whole = File(page);
    for (uint32_t y = 0; y < kSide; ++y)
        whole.insert(whole.end(), kSide, level(y));
    (*page.offsets)[kMissing] = 0x7FFFFFF0;
    // Only the value of one offset changes, so the directory keeps its length and the same pixel
    // data can be copied in behind it. The bytes of strip 10 are still present, but nothing points
    // to them.
    std::vector<uint8_t> missing = File(page);
    missing.insert(missing.end(), whole.begin() + static_cast<ptrdiff_t>(directoryEnd), whole.end());

    const testsupport::TempDir dir;
    for (const bool fromFile : {false, true}) {
        for (const bool strip10Missing : {false, true}) {
            SCOPED_TRACE(std::string(fromFile ? "file" : "memory") + (strip10Missing ? ", strip missing" : ""));
            const std::vector<uint8_t>& bytes = strip10Missing ? missing : whole;
            auto image = std::make_unique<TTIFFImage>();
            if (fromFile) {
                TFileStream stream(dir.Write("banded.tif", bytes).string());
                ASSERT_NO_THROW(image->LoadFromStream(stream));
            } else {
                TMemoryStream stream(bytes);
                ASSERT_NO_THROW(image->LoadFromStream(stream));
            }
            EXPECT_EQ(image->Truncated(), strip10Missing);
            // With strip 10 missing the picture ends at row 160; the rows from there on are
            // expected black and opaque.
            const uint32_t end = strip10Missing ? kMissing * kRowsPerStrip : kSide;
            int wrongRows = 0;
            for (uint32_t y = 0; y < kSide; ++y) {
                const uint8_t v = y < end ? level(y) : 0;
                const uint8_t* row = image->ScanLine(static_cast<int>(y));
                // Samples five columns a row, 0 to 2036, to stay quick over four million pixels.
                // Wrong rows are counted rather than reported singly, so a failure gives one
                // message instead of thousands.
                for (uint32_t x = 0; x < kSide; x += 509)
                    if (row[4 * x] != v || row[4 * x + 1] != v || row[4 * x + 2] != v || row[4 * x + 3] != 0xFF) {
                        ++wrongRows;
                        break;
                    }
            }
            EXPECT_EQ(wrongRows, 0);
        }
    }
}

TEST(TiffImage, FactsNameTheFirstPageAndCountPages)
{
    TiffPage rgba = Page(2, 2, 8, 4, 2, {std::vector<uint8_t>(16, 9)});
    rgba.extraSamples = {2};
    TiffPage tiledGrey = Page(16, 16, 16, 1, 1, {std::vector<uint8_t>(512, 0)});
    tiledGrey.tileWidth = tiledGrey.tileHeight = 16;
    tiledGrey.compression = 1;

    // The first page differs from the second in depth, colour, alpha and layout, so facts taken
    // from the wrong page would show. Bit depth is that of a whole pixel: four samples of 8 bits
    // give 32.
    const std::unique_ptr<TTIFFImage> first = Load(TiffFile({rgba, tiledGrey, rgba}));
    EXPECT_EQ(first->FormatName(), "TIFF");
    EXPECT_EQ(first->Facts(), (std::vector<TGraphicFact>{{"Bit depth", "32"},
                                                         {"Colour type", "RGB"},
                                                         {"Alpha", "Yes"},
                                                         {"Compression", "None"},
                                                         {"Layout", "Strips"},
                                                         {"Pages", "3"}}));
    const std::unique_ptr<TTIFFImage> second = Load(TiffFile({tiledGrey}, true));
    EXPECT_EQ(second->Facts(), (std::vector<TGraphicFact>{{"Bit depth", "16"},
                                                          {"Colour type", "Greyscale"},
                                                          {"Alpha", "No"},
                                                          {"Compression", "None"},
                                                          {"Layout", "Tiles"},
                                                          {"Pages", "1"}}));
}

TEST(TiffImage, ComposeOverDrawsOnceAndOnlyWithAlpha)
{
    // Alpha 0, 128, 255 over 0x102030: c*a + bg*(255-a), rounded.
    TiffPage page = Page(3, 1, 8, 4, 2, {{200, 100, 0, 0, 200, 100, 0, 128, 200, 100, 0, 255}});
    page.extraSamples = {2};
    const std::unique_ptr<TTIFFImage> image = Load(File(page));
    image->ComposeOver(0x102030);
    // Adding 127 before dividing by 255 rounds to nearest. Red is (25600 + 2032 + 127) / 255 =
    // 108, green 66 and blue 24, so the middle pixel becomes 0x806C4218.
    const uint32_t half = ((200 * 128 + 0x10 * 127 + 127) / 255) << 16 | ((100 * 128 + 0x20 * 127 + 127) / 255) << 8 |
                          ((0 * 128 + 0x30 * 127 + 127) / 255);
    // The alpha bytes stay as they were although the colours are now blended; the first pixel is
    // plain background with alpha 0.
    EXPECT_EQ(Pixels(*image), (std::vector<uint32_t>{0x00102030, 0x80000000 | half, 0xFFC86400}));
    // A second call, with another background, must change nothing. Blending again would turn the
    // first pixel white and lighten the middle one.
    image->ComposeOver(0xFFFFFF);
    EXPECT_EQ(Pixels(*image), (std::vector<uint32_t>{0x00102030, 0x80000000 | half, 0xFFC86400}));

    const std::unique_ptr<TTIFFImage> opaque = Load(File(Page(1, 1, 8, 3, 2, {{1, 2, 3}})));
    opaque->ComposeOver(0xFFFFFF);
    EXPECT_EQ(Pixels(*opaque), std::vector<uint32_t>{0xFF010203});
}

TEST(TiffImage, LoadSendsStartAndEndThenAChange)
{
    TTIFFImage image;
    std::vector<std::string> events;
    // Any stage other than start or end is logged as running, so an extra progress call would
    // break the exact list expected below.
    image.OnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&, const std::string&) {
        events.push_back(stage == psStarting ? "starting" : stage == psEnding ? "ending" : "running");
    };
    image.OnChange = [&](TObject*) { events.push_back("change"); };
    TMemoryStream stream(File(Page(1, 1, 8, 1, 1, {{5}})));
    image.LoadFromStream(stream);
    EXPECT_EQ(events, (std::vector<std::string>{"starting", "ending", "change"}));
}

TEST(TiffImage, ClassCarriesTheBitmapTraitsAndSignature)
{
    const TGraphicTraits& traits = TTIFFImage::StaticClass().Traits;
    EXPECT_TRUE(TTIFFImage::StaticClass().InheritsFrom(TBitmap::StaticClass()));
    EXPECT_EQ(traits.Fit, TFitRule::Shrink);
    EXPECT_EQ(traits.Reduce, TReduction::AfterLoad);
    EXPECT_TRUE(traits.ReadAhead);
    ASSERT_NE(traits.Signature, nullptr);
    // The lengths are given because the strings contain zero bytes, at which a plain literal would
    // be cut. The plus sign is 43, the version number of BigTIFF, in either byte order.
    for (const std::string& good : {std::string("II*\0", 4), std::string("MM\0*", 4), std::string("II+\0", 4),
                                   std::string("MM\0+", 4)})
        EXPECT_TRUE(traits.Signature(reinterpret_cast<const uint8_t*>(good.data()), good.size())) << good;
    // Refused are a header one byte short, a mixed byte order mark, and a little-endian mark
    // followed by a big-endian 42.
    for (const std::string& bad : {std::string("II*", 3), std::string("MI\0*", 4), std::string("II\0*", 4)})
        EXPECT_FALSE(traits.Signature(reinterpret_cast<const uint8_t*>(bad.data()), bad.size())) << bad;
}

// ---------------------------------------------------------------------------
// The public corpus, through the picture as the viewer loads a file.

namespace {

class TiffCorpus : public testsupport::CorpusTest {};

// Splits each pixel into three rgb bytes and, only if the image has alpha, one alpha byte. For an
// opaque image the alpha list stays empty.
testsupport::Image ToImage(const TTIFFImage& image)
{
    testsupport::Image out{image.GetWidth(), image.GetHeight(), {}, {}};
    for (const uint32_t p : Pixels(image)) {
        out.rgb.insert(out.rgb.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
                                       static_cast<uint8_t>(p)});
        if (image.HasAlpha())
            out.alpha.push_back(static_cast<uint8_t>(p >> 24));
    }
    return out;
}

} // namespace

// The reference of this file, ImageMagick's, is opaque everywhere, where
// the file's alpha plane leaves 1953 of its 4096 pixels fully transparent
// (libtiff's own RGBA conversion disagrees with it as well). The pixels are
// checked against the file's samples as libtiff decodes them instead: the
// alpha plane exactly, and the straight grey times alpha within a level of
// the premultiplied grey stored.
const char* const kOpaqueReference = "tiff/libtiff/minisblack-2c-8b-alpha.tiff";

// Returns void because the ASSERT macros leave the function with a plain return.
void ExpectAssociatedGreyOfFile(const TTIFFImage& image, const std::string& path)
{
    ASSERT_TRUE(image.HasAlpha());
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint16_t planar = 0;
    TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar);
    ASSERT_EQ(planar, PLANARCONFIG_SEPARATE);
    // With separate planes strips are numbered plane by plane, so two strips mean that strip 0 is
    // all the grey and strip 1 all the alpha. At 8 bits a sample, each then holds exactly one byte
    // a pixel.
    ASSERT_EQ(TIFFNumberOfStrips(tif), 2u) << "one strip a plane";
    const size_t pixels = static_cast<size_t>(image.GetWidth()) * image.GetHeight();
    std::vector<uint8_t> grey(pixels), alpha(pixels);
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, grey.data(), static_cast<tmsize_t>(pixels)), static_cast<tmsize_t>(pixels));
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 1, alpha.data(), static_cast<tmsize_t>(pixels)), static_cast<tmsize_t>(pixels));
    TIFFClose(tif);
    const std::vector<uint32_t> got = Pixels(image);
    int transparent = 0;
    int far = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const uint32_t a = got[i] >> 24;
        // The lowest byte is blue, which stands for the grey as the three channels are equal.
        const uint32_t g = got[i] & 0xFF;
        transparent += a == 0;
        EXPECT_EQ(a, alpha[i]) << "pixel " << i;
        // Multiplies the straight grey back. A stored 100 under alpha 128 loads as 199, and (199 *
        // 128 + 127) / 255 is 100 again. Rounding on the way can cost a level, so only larger
        // differences count.
        far += std::abs(static_cast<int>((g * a + 127) / 255) - grey[i]) > 1;
    }
    EXPECT_EQ(far, 0);
    EXPECT_EQ(transparent, 1953);
}

TEST_P(TiffCorpus, MatchesItsReference)
{
    TPicture picture;
    TGraphic* graphic = LoadThroughPicture(picture);
    if (!graphic)
        return;
    // The picture chooses the graphic class itself, so this also checks that the file was given to
    // the TIFF class.
    auto* tiff = dynamic_cast<TTIFFImage*>(graphic);
    ASSERT_NE(tiff, nullptr) << graphic->ClassType().ClassName;
    EXPECT_FALSE(tiff->Truncated());
    if (Row().path == kOpaqueReference) {
        ExpectAssociatedGreyOfFile(*tiff, File().string());
        return;
    }
    // Exact, except where 16-bit samples or colour-map entries are rounded
    // (the reference truncates), and for JPEG, which the reference decoded
    // and converted with its own settings.
    const std::vector<TGraphicFact> facts = tiff->Facts();
    // Looks a fact up by name, so the order of the list does not matter; a name that is not there
    // gives an empty string, which equals none of the values compared below.
    const auto fact = [&](const std::string& name) {
        for (const TGraphicFact& f : facts)
            if (f.Name == name)
                return f.Value;
        return std::string();
    };
    const bool rounded = tiff->BitsPerSample() == 16 || fact("Colour type") == "Palette" || fact("Compression") == "JPEG";
    EXPECT_TRUE(testsupport::MatchesReference(ToImage(*tiff), Reference(), {rounded ? 1 : 0, std::nullopt}));
}

INSTANTIATE_CORPUS_TEST(Corpus, TiffCorpus, "tiff");

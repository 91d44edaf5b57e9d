// The PNG graphic: the public corpus against its reference decodes, and
// files made in code for what the corpus does not show: 16-bit rounding,
// palette indices past the palette, files cut short, headers that lie
// about their size, chunk floods, wrong CRCs, drawing over a background,
// the facts and the notifications.
#include "codecs/png/TPNGImage.h"
#include "core/Exception.h"
#include "CorpusHarness.h"
#include "graphics/Orientation.h"
#include "graphics/RowShrinker.h"
#include "graphics/TBitmap.h"
#include "graphics/TPicture.h"
#include "PngFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using testsupport::Image;

namespace {

// Reads the header, as opening the file does.
void Load(TPNGImage& image, const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes);
    image.LoadFromStream(stream);
}

// Reads the header and decodes the rows, as opening and showing it does.
void LoadAndDecode(TPNGImage& image, const std::vector<uint8_t>& bytes)
{
    Load(image, bytes);
    image.DecodeNow();
}

// Red, green, blue, alpha of pixel (x, y), decoded at the first request.
std::vector<int> Rgba(TPNGImage& image, int x, int y)
{
    const uint8_t* p = image.DecodeNow().ScanLine(y) + 4 * x;
    return {p[2], p[1], p[0], p[3]};
}

// The pixels for the corpus comparison: alpha only where the file has it.
Image ToImage(TPNGImage& image)
{
    const TBitmap& bitmap = image.DecodeNow();
    Image out{bitmap.GetWidth(), bitmap.GetHeight(), {}, {}};
    for (int y = 0; y < out.height; ++y) {
        const uint8_t* p = bitmap.ScanLine(y);
        for (int x = 0; x < out.width; ++x, p += 4) {
            out.rgb.insert(out.rgb.end(), {p[2], p[1], p[0]});
            if (image.HasAlpha())
                out.alpha.push_back(p[3]);
        }
    }
    return out;
}

// A width x height picture of 8-bit RGB noise: it hardly compresses, so a
// cut through the file falls at about the same fraction of its rows.
pngfixtures::PngFile NoiseRgb(uint32_t width, uint32_t height)
{
    pngfixtures::PngFile f;
    f.width = width;
    f.height = height;
    std::vector<uint8_t> samples;
    uint32_t h = 12345;
    for (uint32_t i = 0; i < width * height * 3; ++i) {
        h = h * 1103515245u + 12345u;
        samples.push_back(static_cast<uint8_t>(h >> 16));
    }
    f.raw = pngfixtures::UnfilteredRows(static_cast<int>(height), samples);
    return f;
}

} // namespace

// ---------------------------------------------------------------------------
// The public corpus: PngSuite and a few files from other projects, decoded
// as stored (no gamma, chromaticities or profile applied, as the references
// were made). Exact, but for 16-bit files: we round samples to the nearest
// 8-bit level, the references' decoder sometimes one lower.

class PngCorpus : public testsupport::CorpusTest {};

TEST_P(PngCorpus, DecodesToItsReferenceOrIsRefused)
{
    TPicture picture;
    TGraphic* graphic = LoadThroughPicture(picture);
    if (!graphic || Row().reference == "-")
        return;
    auto* png = dynamic_cast<TPNGImage*>(graphic);
    ASSERT_TRUE(png) << graphic->ClassType().ClassName;
    const auto size = testsupport::StatedSize(Row());
    ASSERT_TRUE(size) << Row().expectation;
    EXPECT_EQ(png->GetWidth(), size->first);
    EXPECT_EQ(png->GetHeight(), size->second);
    EXPECT_EQ(png->DecodeNow().PixelFormat(), pf32bit);
    EXPECT_EQ(png->RowsDecoded(), OrientationSwapsAxes(png->Orientation()) ? png->GetWidth() : png->GetHeight());
    const testsupport::PixelTolerance tolerance{.channel = png->BitDepth() == 16 ? 1 : 0, .undrawn = {}};
    EXPECT_TRUE(testsupport::MatchesReference(ToImage(*png), Reference(), tolerance));
}

INSTANTIATE_CORPUS_TEST(Corpus, PngCorpus, "png");
// The orientation rows (eXIf, and ImageMagick's text profile before the
// image data): the reference is the picture turned.
INSTANTIATE_CORPUS_TEST(Shown, PngCorpus, "png-shown", testsupport::NeedsOnlyOrientation);
// Shown with their profiles' colours, converted to sRGB.
INSTANTIATE_CORPUS_TEST(ShownInColour, PngCorpus, "png-shown", testsupport::NeedsOnlyColour);

// ---------------------------------------------------------------------------
// Samples

TEST(PngSamples, SixteenBitSamplesRoundToTheNearestLevel)
{
    // Grey levels at and around the points where the rounding turns.
    const std::vector<int> levels = {0, 128, 129, 257, 385, 386, 32639, 32767, 32768, 32896, 65406, 65407, 65535};
    pngfixtures::PngFile f;
    f.width = static_cast<uint32_t>(levels.size());
    f.bitDepth = 16;
    f.colourType = 0;
    std::vector<uint8_t> samples;
    for (int v : levels)
        samples.insert(samples.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    f.raw = pngfixtures::UnfilteredRows(1, samples);
    TPNGImage image;
    Load(image, pngfixtures::MakePng(f));
    for (size_t x = 0; x < levels.size(); ++x) {
        const int want = (levels[x] * 255 + 32767) / 65535;
        EXPECT_EQ(Rgba(image, static_cast<int>(x), 0), (std::vector<int>{want, want, want, 255})) << levels[x];
    }
}

TEST(PngSamples, PaletteIndicesPastThePaletteStayInsideIt)
{
    // Two entries, one of them given an alpha; indices 2 and 255 name none.
    pngfixtures::PngFile f;
    f.width = 4;
    f.colourType = 3;
    f.plte = {10, 20, 30, 200, 100, 50};
    f.trns = {77};
    f.raw = pngfixtures::UnfilteredRows(1, {0, 1, 2, 255});
    TPNGImage image;
    Load(image, pngfixtures::MakePng(f));
    ASSERT_EQ(image.GetWidth(), 4);
    EXPECT_TRUE(image.HasAlpha());
    EXPECT_EQ(Rgba(image, 0, 0), (std::vector<int>{10, 20, 30, 77}));
    EXPECT_EQ(Rgba(image, 1, 0), (std::vector<int>{200, 100, 50, 255}));
    // Past the palette: black, opaque (no alpha entry covers them).
    EXPECT_EQ(Rgba(image, 2, 0), (std::vector<int>{0, 0, 0, 255}));
    EXPECT_EQ(Rgba(image, 3, 0), (std::vector<int>{0, 0, 0, 255}));
}

TEST(PngSamples, ColourKeyMakesItsColourTransparent)
{
    pngfixtures::PngFile f;
    f.width = 2;
    f.colourType = 2;
    f.trns = {0, 1, 0, 2, 0, 3}; // 16-bit red, green, blue of the key
    f.raw = pngfixtures::UnfilteredRows(1, {1, 2, 3, 1, 2, 4});
    TPNGImage image;
    Load(image, pngfixtures::MakePng(f));
    EXPECT_TRUE(image.HasAlpha());
    EXPECT_EQ(Rgba(image, 0, 0)[3], 0);
    EXPECT_EQ(Rgba(image, 1, 0), (std::vector<int>{1, 2, 4, 255}));
}

// ---------------------------------------------------------------------------
// Broken and hostile files

TEST(PngBroken, FileCutShortShowsTheRowsDecoded)
{
    const pngfixtures::PngFile f = NoiseRgb(64, 64);
    std::vector<uint8_t> bytes = pngfixtures::MakePng(f);
    bytes.resize(bytes.size() / 2);
    TPNGImage image;
    LoadAndDecode(image, bytes);
    ASSERT_EQ(image.GetWidth(), 64);
    ASSERT_EQ(image.GetHeight(), 64);
    EXPECT_GT(image.RowsDecoded(), 16);
    EXPECT_LT(image.RowsDecoded(), 48);
    // The decoded rows carry the file's samples; the last is left as it was.
    for (int x = 0; x < 64; ++x) {
        const uint8_t* sample = &f.raw[1 + 3 * x];
        EXPECT_EQ(Rgba(image, x, 0), (std::vector<int>{sample[0], sample[1], sample[2], 255}));
    }
    EXPECT_EQ(Rgba(image, 0, 63), (std::vector<int>{0, 0, 0, 0}));
}

TEST(PngBroken, FileCutBeforeAnyRowIsRefused)
{
    const std::vector<uint8_t> whole = pngfixtures::MakePng(NoiseRgb(64, 64));
    // Inside the header and right after it: refused on opening, leaving
    // the graphic empty. A few bytes into the image data: the header is
    // sound, and the decode finds no row.
    struct Case {
        size_t keep;
        bool opens;
    };
    for (const Case c : {Case{20, false}, Case{33, false}, Case{50, true}}) {
        SCOPED_TRACE(c.keep);
        TPNGImage image;
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(c.keep));
        const auto opening = testsupport::RefusalOf<EPNG>([&] { Load(image, cut); });
        EXPECT_EQ(!opening, c.opens);
        const auto refusal = opening ? opening : testsupport::RefusalOf<EPNG>([&] { image.DecodeNow(); });
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->message.rfind("PNG image is not valid: ", 0), 0u) << refusal->message;
        EXPECT_EQ(image.GetEmpty(), !c.opens);
        EXPECT_EQ(image.Facts().empty(), !c.opens);
    }
}

TEST(PngBroken, HeaderLargerThanItsDataCanHoldIsRefusedBeforeAllocating)
{
    // 60000 x 60000 1-bit pixels need 450 MB of rows; the image data holds
    // a few hundred bytes. With room for the bitmap (14.4 GB) denied or not,
    // the refusal is the size rule's, not the allocator's.
    const std::vector<uint8_t> bomb = pngfixtures::ZlibBomb(60000, 60000);
    ASSERT_LT(bomb.size(), 1000u);
    TPNGImage image;
    const auto refusal = testsupport::RefusalOf<EPNG>([&] { Load(image, bomb); });
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message.rfind("PNG image is not valid: the header declares 60000 x 60000 pixels, more than ", 0),
              0u)
        << refusal->message;
    EXPECT_TRUE(image.GetEmpty());

    // The same header over as much data as deflate could have packed them
    // into passes the rule, and then meets the bitmap limit.
    TBitmap::SetMaxBytes(int64_t{64} << 20);
    std::vector<uint8_t> dense = pngfixtures::Signature();
    pngfixtures::PutChunk(dense, "IHDR", pngfixtures::Ihdr(60000, 60000, 1, 0));
    pngfixtures::PutChunk(dense, "IDAT", std::vector<uint8_t>(60000 / 8 * 60000 / 1032 + 1000, 0));
    pngfixtures::PutChunk(dense, "IEND", {});
    const auto limit = testsupport::RefusalOf<EOutOfResources>([&] { LoadAndDecode(image, dense); });
    TBitmap::SetMaxBytes(0);
    EXPECT_TRUE(limit);
}

TEST(PngBroken, ManyTinyAncillaryChunksAreSkipped)
{
    TPNGImage image;
    LoadAndDecode(image, pngfixtures::ChunkFlood(100000));
    EXPECT_EQ(image.GetWidth(), 16);
    EXPECT_EQ(image.RowsDecoded(), 16);
    EXPECT_EQ(Rgba(image, 5, 0), (std::vector<int>{5, 0x40, 0x80, 255}));
}

TEST(PngBroken, WrongCrcIsIgnoredOnAncillaryChunksAndRefusedOnCriticalOnes)
{
    struct Case {
        const char* chunk;
        bool loads;
    };
    for (const Case c : {Case{"tRNS", true}, Case{"gAMA", true}, Case{"zzPo", true}, Case{"PLTE", false},
                         Case{"IHDR", false}, Case{"IDAT", false}}) {
        SCOPED_TRACE(c.chunk);
        std::vector<uint8_t> file = pngfixtures::Signature();
        pngfixtures::PutChunk(file, "IHDR", pngfixtures::Ihdr(2, 1, 8, 3), std::string(c.chunk) == "IHDR");
        pngfixtures::PutChunk(file, "gAMA", {0, 0, 0xB1, 0x8F}, std::string(c.chunk) == "gAMA");
        pngfixtures::PutChunk(file, "zzPo", {1, 2, 3}, std::string(c.chunk) == "zzPo");
        pngfixtures::PutChunk(file, "PLTE", {1, 2, 3, 4, 5, 6}, std::string(c.chunk) == "PLTE");
        pngfixtures::PutChunk(file, "tRNS", {0}, std::string(c.chunk) == "tRNS");
        pngfixtures::PutChunk(file, "IDAT", pngfixtures::Deflate({0, 0, 1}), std::string(c.chunk) == "IDAT");
        pngfixtures::PutChunk(file, "IEND", {});
        TPNGImage image;
        const auto refusal = testsupport::RefusalOf<EPNG>([&] { LoadAndDecode(image, file); });
        EXPECT_EQ(!refusal, c.loads) << (refusal ? refusal->message : "");
        if (c.loads) {
            EXPECT_EQ(Rgba(image, 1, 0), (std::vector<int>{4, 5, 6, 255}));
            // A damaged tRNS is dropped with its transparency.
            EXPECT_EQ(Rgba(image, 0, 0)[3], std::string(c.chunk) == "tRNS" ? 255 : 0);
        }
    }
}

TEST(PngBroken, NotAPngIsRefusedWithItsReason)
{
    TPNGImage image;
    const auto refusal = testsupport::RefusalOf<EPNG>([&] { Load(image, {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0}); });
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message, "PNG image is not valid: the file does not start with the PNG signature");
}

// ---------------------------------------------------------------------------
// Plain 8-bit pictures, read without libpng

namespace {

// Rows of samples filtered as an encoder does: row y with filter type
// filterOf(y), bpp bytes a pixel.
std::vector<uint8_t> FilteredRows(const std::vector<uint8_t>& samples, size_t rowBytes, size_t bpp,
                                  const std::function<uint8_t(size_t)>& filterOf)
{
    std::vector<uint8_t> raw;
    const size_t height = samples.size() / rowBytes;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* x = samples.data() + y * rowBytes;
        const uint8_t* b = y > 0 ? x - rowBytes : nullptr;
        const uint8_t type = filterOf(y);
        raw.push_back(type);
        for (size_t i = 0; i < rowBytes; ++i) {
            const int left = i >= bpp ? x[i - bpp] : 0;
            const int up = b ? b[i] : 0;
            const int corner = b && i >= bpp ? b[i - bpp] : 0;
            int predictor = 0;
            switch (type) {
            case 1: predictor = left; break;
            case 2: predictor = up; break;
            case 3: predictor = (left + up) / 2; break;
            case 4: {
                const int pa = std::abs(up - corner), pb = std::abs(left - corner), pc = std::abs(left + up - 2 * corner);
                predictor = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
                break;
            }
            default: break;
            }
            raw.push_back(static_cast<uint8_t>(x[i] - predictor));
        }
    }
    return raw;
}

// A file of the given header over compressed image data cut into IDAT
// chunks of chunkBytes (0: one chunk).
std::vector<uint8_t> WithIdatChunks(uint32_t width, uint32_t height, uint8_t colourType,
                                    const std::vector<uint8_t>& compressed, size_t chunkBytes)
{
    std::vector<uint8_t> file = pngfixtures::Signature();
    pngfixtures::PutChunk(file, "IHDR", pngfixtures::Ihdr(width, height, 8, colourType));
    const size_t step = chunkBytes ? chunkBytes : compressed.size();
    for (size_t at = 0; at < compressed.size(); at += step) {
        const auto begin = compressed.begin() + static_cast<std::ptrdiff_t>(at);
        pngfixtures::PutChunk(file, "IDAT",
                              std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(
                                                                      std::min(step, compressed.size() - at))));
    }
    pngfixtures::PutChunk(file, "IEND", {});
    return file;
}

} // namespace

// Grey, grey and alpha, RGB and RGBA, every filter type by turns, the image
// data in one chunk, in 7-byte chunks and in 1-byte chunks (the zlib header
// split between two): the samples come back exactly.
TEST(PngPlain, EveryColourTypeAndFilterGivesBackItsSamples)
{
    constexpr uint32_t kWidth = 37;
    constexpr uint32_t kHeight = 15;
    for (const uint8_t colourType : {uint8_t{0}, uint8_t{2}, uint8_t{4}, uint8_t{6}}) {
        const size_t bpp = colourType == 0 ? 1 : colourType == 2 ? 3 : colourType == 4 ? 2 : 4;
        // Few levels, so that the Paeth predictor's ties, which its order of
        // preference settles, come often.
        std::vector<uint8_t> samples(kWidth * kHeight * bpp);
        uint32_t h = 777u + colourType;
        for (uint8_t& v : samples) {
            h = h * 1103515245u + 12345u;
            constexpr uint8_t kLevels[] = {0, 1, 2, 3, 4, 200, 255};
            v = kLevels[(h >> 16) % 7];
        }
        const std::vector<uint8_t> compressed = pngfixtures::Deflate(
            FilteredRows(samples, kWidth * bpp, bpp, [](size_t y) { return static_cast<uint8_t>(y % 5); }));
        for (const size_t chunkBytes : {size_t{0}, size_t{7}, size_t{1}}) {
            SCOPED_TRACE("colour type " + std::to_string(colourType) + ", chunks of " + std::to_string(chunkBytes));
            TPNGImage image;
            ASSERT_NO_THROW(LoadAndDecode(image, WithIdatChunks(kWidth, kHeight, colourType, compressed, chunkBytes)));
            ASSERT_EQ(image.RowsDecoded(), static_cast<int>(kHeight));
            int wrong = 0;
            for (uint32_t y = 0; y < kHeight; ++y)
                for (uint32_t x = 0; x < kWidth; ++x) {
                    const uint8_t* s = &samples[(y * kWidth + x) * bpp];
                    const std::vector<int> want = bpp == 1   ? std::vector<int>{s[0], s[0], s[0], 255}
                                                  : bpp == 2 ? std::vector<int>{s[0], s[0], s[0], s[1]}
                                                  : bpp == 3 ? std::vector<int>{s[0], s[1], s[2], 255}
                                                             : std::vector<int>{s[0], s[1], s[2], s[3]};
                    wrong += Rgba(image, static_cast<int>(x), static_cast<int>(y)) != want;
                }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// Damage in the image data of a plain picture is refused, as libpng refuses
// it in any other.
TEST(PngPlain, DamagedImageDataIsRefused)
{
    const pngfixtures::PngFile f = NoiseRgb(16, 16);
    const std::vector<uint8_t> compressed = pngfixtures::Deflate(f.raw);
    std::vector<uint8_t> badFilter = f.raw;
    badFilter[(16 * 3 + 1) * 5] = 5; // row 5's filter type
    std::vector<uint8_t> dictionary = compressed;
    dictionary[1] = static_cast<uint8_t>((dictionary[1] & 0xC0) | 0x20); // FDICT, FCHECK made again
    dictionary[1] = static_cast<uint8_t>(dictionary[1] + (31 - ((dictionary[0] << 8) | dictionary[1]) % 31) % 31);
    std::vector<uint8_t> badCrc = WithIdatChunks(16, 16, 2, compressed, 100);
    badCrc[33 + 12 + 100 + 8 + 50] ^= 1; // inside the second IDAT chunk's data
    std::vector<uint8_t> brokenStream = compressed;
    brokenStream[2] = 0xFF; // the first block's header: type 3, which deflate does not have
    const std::vector<uint8_t> halfRows(f.raw.begin(), f.raw.begin() + static_cast<std::ptrdiff_t>(f.raw.size() / 2));

    struct Case {
        const char* name;
        std::vector<uint8_t> file;
    };
    const Case cases[] = {
        {"wrong CRC", badCrc},
        {"filter type 5", WithIdatChunks(16, 16, 2, pngfixtures::Deflate(badFilter), 0)},
        {"preset dictionary", WithIdatChunks(16, 16, 2, dictionary, 0)},
        {"broken deflate stream", WithIdatChunks(16, 16, 2, brokenStream, 0)},
        {"stream of half the rows, then IEND", WithIdatChunks(16, 16, 2, pngfixtures::Deflate(halfRows), 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPNGImage image;
        ASSERT_NO_THROW(Load(image, c.file));
        const auto refusal = testsupport::RefusalOf<EPNG>([&] { image.DecodeNow(); });
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->message.rfind("PNG image is not valid: ", 0), 0u) << refusal->message;
    }
}

// ---------------------------------------------------------------------------
// Drawing over a background, facts, notifications

TEST(PngGraphic, ComposeOverDrawsOncePerTheAlpha)
{
    pngfixtures::PngFile f;
    f.width = 4;
    f.colourType = 6;
    f.raw = pngfixtures::UnfilteredRows(1, {200, 100, 0, 0,   200, 100, 0, 128,   200, 100, 0, 255,
                                            10, 250, 90, 1});
    TPNGImage image;
    Load(image, pngfixtures::MakePng(f));
    image.ComposeOver(0x0040C0FF); // red 0x40, green 0xC0, blue 0xFF
    // c = (c * a + bg * (255 - a) + 127) / 255, alpha kept.
    EXPECT_EQ(Rgba(image, 0, 0), (std::vector<int>{0x40, 0xC0, 0xFF, 0}));
    EXPECT_EQ(Rgba(image, 1, 0), (std::vector<int>{(200 * 128 + 64 * 127 + 127) / 255,
                                                   (100 * 128 + 192 * 127 + 127) / 255,
                                                   (0 * 128 + 255 * 127 + 127) / 255, 128}));
    EXPECT_EQ(Rgba(image, 2, 0), (std::vector<int>{200, 100, 0, 255}));
    EXPECT_EQ(Rgba(image, 3, 0), (std::vector<int>{(10 + 64 * 254 + 127) / 255, (250 + 192 * 254 + 127) / 255,
                                                   (90 + 255 * 254 + 127) / 255, 1}));
    const std::vector<int> composed = Rgba(image, 1, 0);
    image.ComposeOver(0x00000000);
    EXPECT_EQ(Rgba(image, 1, 0), composed);

    // Without alpha nothing changes, not even a pixel the file left at 0.
    TPNGImage opaque;
    std::vector<uint8_t> cut = pngfixtures::MakePng(NoiseRgb(64, 64));
    cut.resize(cut.size() / 2);
    LoadAndDecode(opaque, cut);
    ASSERT_FALSE(opaque.HasAlpha());
    opaque.ComposeOver(0x00FFFFFF);
    EXPECT_EQ(Rgba(opaque, 0, 63), (std::vector<int>{0, 0, 0, 0}));
}

TEST(PngGraphic, FactsNameDepthColourTypeAlphaInterlacingAndFrames)
{
    struct Case {
        pngfixtures::PngFile file;
        std::vector<TGraphicFact> facts;
    };
    std::vector<Case> cases;
    {
        pngfixtures::PngFile f; // palette with tRNS: alpha
        f.bitDepth = 4;
        f.colourType = 3;
        f.plte = {1, 2, 3};
        f.trns = {0};
        f.raw = {0, 0};
        cases.push_back({f, {{"Bit depth", "4"}, {"Colour type", "Palette"}, {"Alpha", "Yes"}, {"Interlaced", "No"}}});
    }
    {
        pngfixtures::PngFile f; // 16-bit RGBA, Adam7: a 1 x 1 picture is its first pass
        f.bitDepth = 16;
        f.colourType = 6;
        f.interlace = 1;
        f.raw = {0, 1, 2, 3, 4, 5, 6, 7, 8};
        cases.push_back({f,
                         {{"Bit depth", "16"}, {"Colour type", "RGB with alpha"}, {"Alpha", "Yes"},
                          {"Interlaced", "Adam7"}}});
    }
    {
        pngfixtures::PngFile f; // animated grey + alpha
        f.colourType = 4;
        f.frames = 12;
        f.raw = {0, 9, 9};
        cases.push_back({f,
                         {{"Bit depth", "8"}, {"Colour type", "Greyscale with alpha"}, {"Alpha", "Yes"},
                          {"Interlaced", "No"}, {"Frames", "12"}}});
    }
    {
        pngfixtures::PngFile f; // 1-bit grey
        f.bitDepth = 1;
        f.colourType = 0;
        f.raw = {0, 0x80};
        cases.push_back({f, {{"Bit depth", "1"}, {"Colour type", "Greyscale"}, {"Alpha", "No"}, {"Interlaced", "No"}}});
    }
    for (const Case& c : cases) {
        TPNGImage image;
        Load(image, pngfixtures::MakePng(c.file));
        EXPECT_EQ(image.FormatName(), "PNG");
        EXPECT_EQ(image.Facts(), c.facts);
    }
}

TEST(PngGraphic, LoadSendsStartingAndEndingEvenWhenRefused)
{
    pngfixtures::PngFile f;
    f.raw = {0, 1, 2, 3};
    const std::vector<uint8_t> good = pngfixtures::MakePng(f);
    std::vector<uint8_t> bad = good;
    bad[19] = 0; // IHDR's width (and so its CRC)
    for (const auto& [bytes, loads] : {std::pair{good, true}, std::pair{bad, false}}) {
        TPNGImage image;
        std::vector<std::string> order;
        image.OnChange = [&](TObject*) { order.push_back("change"); };
        image.OnProgress = [&](TObject*, TProgressStage stage, uint8_t percent, bool, const TRect&,
                               const std::string&) {
            order.push_back(stage == psStarting ? "starting" : stage == psEnding ? "ending " + std::to_string(percent)
                                                                                 : "running");
        };
        const bool refused = testsupport::RefusalOf<EPNG>([&] { Load(image, bytes); }).has_value();
        EXPECT_EQ(refused, !loads);
        EXPECT_EQ(order, loads ? (std::vector<std::string>{"starting", "ending 100", "change"})
                               : (std::vector<std::string>{"starting", "ending 0"}));
    }
}

TEST(PngGraphic, ClassIsDecodedForTheWindowWithTheSignature)
{
    const TGraphicClass& cls = TPNGImage::StaticClass();
    EXPECT_FALSE(cls.InheritsFrom(TBitmap::StaticClass()));
    EXPECT_EQ(cls.Traits.Fit, TFitRule::DecodeScaled);
    EXPECT_TRUE(cls.Traits.TogglesActualSize);
    EXPECT_EQ(TPicture::FindExt("PNG"), &cls);
    const std::vector<uint8_t> png = pngfixtures::Signature();
    ASSERT_TRUE(cls.Traits.Signature);
    EXPECT_TRUE(cls.Traits.Signature(png.data(), png.size()));
    EXPECT_FALSE(cls.Traits.Signature(png.data(), 7));
    const uint8_t gif[8] = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
    EXPECT_FALSE(cls.Traits.Signature(gif, sizeof gif));
}

// imgdump writes what the viewer shows as a PPM (transparent pixels over the
// window's colour) and, for an OUT ending in ".pam", the picture's own
// straight alpha beside its colours.
TEST(PngGraphic, ImgdumpKeepsStraightAlphaInAPamAndDrawsItOverTheWindowInAPpm)
{
    pngfixtures::PngFile f;
    f.width = 2;
    f.height = 1;
    f.colourType = 6;
    f.raw = {0, 200, 100, 50, 0, 10, 20, 30, 128};
    testsupport::TempDir dir;
    const std::string file = dir.Write("half.png", pngfixtures::MakePng(f)).string();
    for (const char* name : {"out.pam", "out.ppm"}) {
        const std::string out = (dir.Path() / name).string();
        const std::string command =
            std::string("'") + IMGDUMP_PATH + "' '" + file + "' '" + out + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const Image written = testsupport::ReadPnm(out);
        ASSERT_EQ(written.width, 2);
        if (std::string(name) == "out.pam") {
            EXPECT_EQ(written.rgb, (std::vector<uint8_t>{200, 100, 50, 10, 20, 30}));
            EXPECT_EQ(written.alpha, (std::vector<uint8_t>{0, 128}));
        } else {
            EXPECT_TRUE(written.alpha.empty());
            // The clear pixel takes the window's colour, whatever it is;
            // the half-covered one lies between its colour and that.
            const uint8_t* window = &written.rgb[0];
            for (int c = 0; c < 3; ++c) {
                const int own = std::vector<int>{10, 20, 30}[static_cast<size_t>(c)];
                EXPECT_EQ(written.rgb[3 + static_cast<size_t>(c)], (own * 128 + window[c] * 127 + 127) / 255) << c;
            }
        }
    }
}

// Fitted to the window, the rows are averaged straight into the window's
// size as they are decoded, drawn over the window's colour first: the same
// pixels as shrinking the whole decoded picture, whether decoded when asked
// or prepared ahead on a thread; and the whole picture is never held.
TEST(PngGraphic, ShrunkForTheScreenAsTheWholePictureWouldBe)
{
    pngfixtures::PngFile f;
    f.width = 97;
    f.height = 61;
    f.colourType = 6;
    std::vector<uint8_t> samples;
    uint32_t h = 777;
    for (uint32_t i = 0; i < f.width * f.height * 4; ++i) {
        h = h * 1103515245u + 12345u;
        samples.push_back(static_cast<uint8_t>(h >> 16));
    }
    f.raw = pngfixtures::UnfilteredRows(static_cast<int>(f.height), samples);
    const std::vector<uint8_t> bytes = pngfixtures::MakePng(f);
    constexpr uint32_t kBackground = 0x00336699;
    constexpr int kWidth = 40;
    constexpr int kHeight = 25;

    TPNGImage whole;
    Load(whole, bytes);
    whole.ComposeOver(kBackground);
    const TBitmap& bitmap = whole.DecodeNow();
    std::vector<uint32_t> want(size_t{kWidth} * kHeight);
    TRowShrinker shrinker(bitmap.GetWidth(), bitmap.GetHeight(), kWidth, kHeight,
                          reinterpret_cast<uint8_t*>(want.data()), kWidth * 4);
    for (int y = 0; y < bitmap.GetHeight(); ++y)
        shrinker.AddRow(reinterpret_cast<const uint32_t*>(bitmap.ScanLine(y)));

    for (const bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared ahead" : "decoded when asked");
        TPNGImage image;
        Load(image, bytes);
        image.ComposeOver(kBackground);
        TBlock block;
        if (prepared) {
            image.PrepareDecodeAt(1, kWidth, kHeight);
            ASSERT_TRUE(image.DecodePrepared());
            block = image.TakePreparedScreenPixels(kWidth, kHeight);
            ASSERT_TRUE(block);
        } else {
            block = AllocateBlock(want.size() * 4);
        }
        image.DecodeForScreen(block.get(), kWidth * 4, kWidth, kHeight);
        const auto* got = reinterpret_cast<const uint32_t*>(block.get());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got));
        EXPECT_FALSE(image.IsDecoded());
        EXPECT_EQ(image.ShownPixels(), nullptr);
    }
}

// Pictures shown the way round their EXIF orientation says: the EXIF
// reader on good and hostile blocks, the eight orientations in every format
// that carries them (pixels against the plain picture turned here, by steps
// of its own), the orientation of an XMP packet when the EXIF block gives
// none, the decode scale of a turned photo, and the corpus's HEIC whose EXIF
// orientation its own transforms already apply.

#include "codecs/heif/THEIFImage.h"
#include "codecs/jpeg/TJPEGImage.h"
#include "codecs/png/TPNGImage.h"
#include "codecs/tiff/TTIFFImage.h"
#include "codecs/webp/TWebPImage.h"
#include "core/TStream.h"
#include "CorpusHarness.h"
#include "GraphicHelpers.h"
#include "ExifFixtures.h"
#include "graphics/Orientation.h"
#include "graphics/TBitmap.h"
#include "graphics/TExifReader.h"
#include "graphics/TPictureFit.h"
#include "graphics/TXmpReader.h"
#include "JpegFixtures.h"
#include "PngFixtures.h"
#include "TestSupport.h"
#include "TiffFixtures.h"
#include "WebpFixtures.h"
#include "XmpFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using testsupport::Image;
using testsupport::Turned;
namespace ex = exiffixture;

namespace {

// Blue, green, red(, x) rows as RGB.
Image FromBgr(const uint8_t* pixels, ptrdiff_t stride, int width, int height, int bytes)
{
    Image out{width, height, {}, {}};
    for (int y = 0; y < height; ++y) {
        const uint8_t* p = pixels + stride * y;
        for (int x = 0; x < width; ++x, p += bytes)
            out.rgb.insert(out.rgb.end(), {p[2], p[1], p[0]});
    }
    return out;
}

Image FromBitmap(const TBitmap& b)
{
    const int bytes = b.PixelFormat() == pf32bit ? 4 : 3;
    return FromBgr(b.ScanLine(0), static_cast<ptrdiff_t>(b.BytesPerLine()), b.GetWidth(), b.GetHeight(), bytes);
}

// What the window gets: deferred's decode for the screen at width x height.
Image ForScreen(TDeferredDecode& deferred, int width, int height)
{
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
    deferred.DecodeForScreen(reinterpret_cast<uint8_t*>(pixels.data()), ptrdiff_t{width} * 4, width, height);
    return FromBgr(reinterpret_cast<const uint8_t*>(pixels.data()), ptrdiff_t{width} * 4, width, height, 4);
}

template <class G>
std::unique_ptr<G> Loaded(const std::vector<uint8_t>& bytes)
{
    auto graphic = std::make_unique<G>();
    TMemoryStream stream(bytes);
    graphic->LoadFromStream(stream);
    return graphic;
}

// ---------------------------------------------------------------------------
// The EXIF reader

TEST(ExifReader, ReadsAPhonesFacts)
{
    const std::vector<uint8_t> block = ex::Phone();
    const TExifData exif = TExifReader::Read(block.data(), block.size());
    EXPECT_TRUE(exif.Present);
    EXPECT_TRUE(exif.Problems.empty()) << exif.Problems.front();
    EXPECT_EQ(exif.Orientation, 6);
    EXPECT_EQ(exif.Make, "Pixelcraft");
    EXPECT_EQ(exif.Model, "Phone 7 Pro");
    EXPECT_EQ(exif.DateTaken, "2026:05:01 17:42:09"); // the original's, not the file's
    ASSERT_TRUE(exif.ExposureTime && exif.FNumber && exif.FocalLength && exif.Iso);
    EXPECT_EQ(TExifReader::ExposureText(*exif.ExposureTime), "1/120 s");
    EXPECT_EQ(TExifReader::FNumberText(*exif.FNumber), "f/1.8");
    EXPECT_EQ(TExifReader::FocalLengthText(*exif.FocalLength), "4.3 mm");
    EXPECT_EQ(*exif.Iso, 200u);
    EXPECT_EQ(exif.Lens, "Main camera 4.3mm f/1.8");
    EXPECT_TRUE(exif.GpsPosition);

    // The "Exif\0\0" a JPEG segment puts first, and the other byte order.
    std::vector<uint8_t> prefixed = {'E', 'x', 'i', 'f', 0, 0};
    const std::vector<uint8_t> little = ex::Orientation(8, false);
    prefixed.insert(prefixed.end(), little.begin(), little.end());
    EXPECT_EQ(TExifReader::Read(prefixed.data(), prefixed.size()).Orientation, 8);
}

TEST(ExifReader, ShowsTimesAndAperturesAsPhotographersWriteThem)
{
    const struct {
        TExifRational value;
        std::string exposure, aperture, focal;
    } cases[] = {
        {{1, 120}, "1/120 s", "f/0", "0 mm"},
        {{10, 1250}, "1/125 s", "f/0", "0 mm"},
        {{1, 3}, "1/3 s", "f/0.3", "0.3 mm"},
        {{5, 2}, "2.5 s", "f/2.5", "2.5 mm"},
        {{28, 10}, "2.8 s", "f/2.8", "2.8 mm"},
        {{1, 0}, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value.Numerator) + "/" + std::to_string(c.value.Denominator));
        EXPECT_EQ(TExifReader::ExposureText(c.value), c.exposure);
        EXPECT_EQ(TExifReader::FNumberText(c.value), c.aperture);
        EXPECT_EQ(TExifReader::FocalLengthText(c.value), c.focal);
    }
}

// Blocks that lie: the reader reads what it can, says what it could not,
// and never reads, or takes memory, past the block.
TEST(ExifReader, SaysWhatItCouldNotReadOfAHostileBlock)
{
    ex::Entry hugeMake = ex::Ascii(0x010F, "Maker");
    hugeMake.count = 0xFFFFFFFFu;
    ex::Entry farModel = ex::Ascii(0x0110, "A long model name");
    farModel.offset = 0x7FFFFFF0u;
    std::vector<uint8_t> manyEntries = ex::Orientation(3);
    manyEntries[8] = 0xFF; // the first directory declares 65535 entries
    manyEntries[9] = 0xFF;

    const struct {
        const char* name;
        std::vector<uint8_t> block;
        int orientation;
        const char* problem; // a piece of the first problem; null: none
    } cases[] = {
        {"orientation 0", ex::Orientation(0), 0, "orientation 0 is not one of 1 to 8"},
        {"orientation 9", ex::Orientation(9, true), 0, "orientation 9 is not one of 1 to 8"},
        {"Exif directory past the end", ex::Make({false, {ex::Short(0x0112, 6)}, {}, {}, 100000u}), 6,
         "offset 100000 lies past the end"},
        {"Exif directory pointing back at the first", ex::Make({false, {ex::Short(0x0112, 5)}, {}, {}, 8u}), 5,
         "points back at a directory already read"},
        {"a count of billions", ex::Make({true, {hugeMake, ex::Short(0x0112, 7)}, {}, {}, {}}), 7,
         "declares 4294967295 values"},
        {"values past the end", ex::Make({false, {ex::Short(0x0112, 2), farModel}, {}, {}, {}}), 2,
         "past the end of the"},
        {"a directory of 65535 entries", manyEntries, 3, "declares 65535 entries"},
        {"no byte-order mark", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, 0, "byte-order mark"},
        {"only the JPEG prefix", {'E', 'x', 'i', 'f', 0, 0}, 0, "byte-order mark"},
        {"a damaged header", {'I', 'I', 0, 0, 8, 0, 0, 0}, 0, "header is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TExifData exif = TExifReader::Read(c.block.data(), c.block.size());
        EXPECT_TRUE(exif.Present);
        EXPECT_EQ(exif.Orientation, c.orientation);
        ASSERT_FALSE(exif.Problems.empty());
        EXPECT_NE(exif.Problems.front().find(c.problem), std::string::npos) << exif.Problems.front();
    }
}

TEST(ExifReader, ReadsEveryCutOfABlockWithinIt)
{
    // Each cut is copied to memory of exactly its length, so that a read
    // past it is caught by the sanitizer builds.
    const std::vector<uint8_t> block = ex::Phone();
    int withOrientation = 0;
    for (size_t n = 0; n <= block.size(); ++n) {
        const std::vector<uint8_t> cut(block.begin(), block.begin() + static_cast<ptrdiff_t>(n));
        const TExifData exif = TExifReader::Read(cut.data(), cut.size());
        EXPECT_TRUE(exif.Orientation == 0 || exif.Orientation == 6) << n;
        EXPECT_TRUE(n == block.size() || !exif.Problems.empty() || !exif.GpsPosition) << n;
        withOrientation += exif.Orientation == 6;
    }
    EXPECT_GT(withOrientation, 0);
}

TEST(ExifReader, DecodesImageMagicksTextProfile)
{
    const std::string good = "\nexif\n      14\n457869660000\n4d4d002a0000\n0008\n";
    EXPECT_EQ(TExifReader::DecodeRawProfile(good),
              (std::vector<uint8_t>{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2A, 0, 0, 0, 8}));
    // A length larger than the text: only what the text holds.
    EXPECT_EQ(TExifReader::DecodeRawProfile("\nexif\n 4000000000\n4578\n").size(), 2u);
    EXPECT_TRUE(TExifReader::DecodeRawProfile("\nexif\n 4\n45zz6966\n").empty());
    EXPECT_TRUE(TExifReader::DecodeRawProfile("no newline at all").empty());
    EXPECT_TRUE(TExifReader::DecodeRawProfile("\nexif\n\n4578\n").empty());
}

// ---------------------------------------------------------------------------
// The XMP reader

TEST(XmpReader, FindsTheOrientationInEitherFormOrNone)
{
    namespace xf = xmpfixture;
    const struct {
        const char* name;
        std::string packet;
        int orientation;
    } cases[] = {
        {"attribute", xf::AttributePacket("6"), 6},
        {"attribute in single quotes, spaced", xf::Packet(" tiff:Orientation = '8'"), 8},
        {"element", xf::ElementPacket("3"), 3},
        {"element with spaces and lines", xf::ElementPacket("\n   5 \n  "), 5},
        {"element with an attribute", xf::Packet("<tiff:Orientation rdf:datatype=\"Integer\">7</tiff:Orientation>"), 7},
        {"another prefix bound to the namespace",
         "<x:xmpmeta><rdf:Description xmlns:t='http://ns.adobe.com/tiff/1.0/' t:Orientation=\"2\"/></x:xmpmeta>", 2},
        {"0", xf::AttributePacket("0"), 0},
        {"9", xf::ElementPacket("9"), 0},
        {"a number too long", xf::AttributePacket("0006"), 0},
        {"negative", xf::AttributePacket("-6"), 0},
        {"not a number", xf::ElementPacket("six"), 0},
        {"empty", xf::AttributePacket(""), 0},
        {"an empty element", xf::Packet("<tiff:Orientation/>"), 0},
        {"a longer name", xf::Packet(" tiff:OrientationHint=\"6\""), 0},
        {"another property ending the same", xf::Packet(" xtiff:Orientation=\"6\""), 0},
        {"a closing tag alone", xf::Packet("</tiff:Orientation>"), 0},
        {"no orientation", xf::Packet(" tiff:Make=\"Example\""), 0},
        {"cut inside the value", "<rdf:Description tiff:Orientation=\"6", 0},
        {"cut inside the element", "<tiff:Orientation>6", 0},
        {"not XML", std::string("\0\xff<<<>>>=\"\"", 12), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = xf::Bytes(c.packet);
        EXPECT_EQ(TXmpReader::Orientation(bytes.data(), bytes.size()), c.orientation);
    }
    EXPECT_EQ(TXmpReader::Orientation(nullptr, 0), 0);
}

TEST(XmpReader, ReadsEveryCutOfAPacketWithinItAndNoMoreThanItsLimit)
{
    // Each cut is copied to memory of exactly its length, so that a read
    // past it is caught by the sanitizer builds.
    for (const std::string& packet : {xmpfixture::AttributePacket("6"), xmpfixture::ElementPacket("6")}) {
        int found = 0;
        for (size_t n = 0; n <= packet.size(); ++n) {
            const std::vector<uint8_t> cut(packet.begin(), packet.begin() + static_cast<ptrdiff_t>(n));
            const int orientation = TXmpReader::Orientation(cut.data(), cut.size());
            EXPECT_TRUE(orientation == 0 || orientation == 6) << n;
            found += orientation == 6;
        }
        EXPECT_GT(found, 0);
    }
    // A huge packet: the property within the limit is found, one past it
    // is not looked for.
    const std::string property = " tiff:Orientation=\"8\"";
    std::string huge(TXmpReader::kMaxPacketBytes - property.size(), ' ');
    huge += property;
    EXPECT_EQ(TXmpReader::Orientation(reinterpret_cast<const uint8_t*>(huge.data()), huge.size()), 8);
    huge.insert(0, " ");
    EXPECT_EQ(TXmpReader::Orientation(reinterpret_cast<const uint8_t*>(huge.data()), huge.size()), 0);

    // A PNG chunk's text: the packet after the fields, unless compressed.
    const std::vector<uint8_t> chunk = xmpfixture::PngText(xmpfixture::AttributePacket("6"));
    const std::vector<uint8_t> fields(chunk.begin() + TXmpReader::kPngKeywordBytes, chunk.end());
    size_t size = 0;
    const uint8_t* text = TXmpReader::PngText(fields.data(), fields.size(), size);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(TXmpReader::Orientation(text, size), 6);
    std::vector<uint8_t> compressed = fields;
    compressed[0] = 1;
    EXPECT_EQ(TXmpReader::PngText(compressed.data(), compressed.size(), size), nullptr);
    const std::vector<uint8_t> unended = {0, 0, 'e', 'n'};
    EXPECT_EQ(TXmpReader::PngText(unended.data(), unended.size(), size), nullptr);
}

// ---------------------------------------------------------------------------
// The eight orientations in each format: the picture with the tag against
// the same picture without it, turned here.

// A picture no turn or mirror maps onto itself: four quadrants of their own
// colours and a gradient, 24 x 16.
uint8_t Sample(int x, int y, int c)
{
    const int quadrant = (x >= 12 ? 1 : 0) + (y >= 8 ? 2 : 0);
    static const uint8_t kColours[4][3] = {{220, 40, 40}, {40, 200, 60}, {50, 60, 210}, {230, 220, 40}};
    return static_cast<uint8_t>(kColours[quadrant][c] ^ ((x * 3 + y * 5) & 15));
}
constexpr int kW = 24;
constexpr int kH = 16;

struct FormatCase {
    const char* name;
    // The file with orientation's block (0: without one).
    std::function<std::vector<uint8_t>(int orientation)> file;
    std::function<std::unique_ptr<TGraphic>(const std::vector<uint8_t>&)> load;
};

std::vector<uint8_t> JpegFile(int orientation)
{
    static const std::vector<uint8_t> plain = EncodeJpeg(JpegFixture{kW, kH, 3, false, 95, Sample});
    return orientation ? ex::InJpeg(plain, ex::Orientation(orientation, orientation % 2 == 0)) : plain;
}

// The test picture as a PNG, before its chunks are added.
pngfixtures::PngFile PlainPng()
{
    pngfixtures::PngFile f;
    f.width = kW;
    f.height = kH;
    std::vector<uint8_t> samples;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c)
                samples.push_back(Sample(x, y, c));
    f.raw = pngfixtures::UnfilteredRows(kH, samples);
    return f;
}

std::vector<uint8_t> PngFile(int orientation)
{
    pngfixtures::PngFile f = PlainPng();
    if (orientation)
        pngfixtures::PutChunk(f.extraChunks, "eXIf", ex::Orientation(orientation));
    return pngfixtures::MakePng(f);
}

std::vector<uint8_t> WebpFile(int orientation)
{
    const webpfixtures::Picture picture = webpfixtures::MakePicture(kW, kH, [](int x, int y) {
        return webpfixtures::Bgra{Sample(x, y, 2), Sample(x, y, 1), Sample(x, y, 0), 255};
    });
    const std::vector<uint8_t> plain = webpfixtures::Encode(picture, true);
    return orientation ? ex::InWebp(webpfixtures::ImageChunks(plain), kW, kH, ex::Orientation(orientation)) : plain;
}

// The test picture as a TIFF page of one strip with the given orientation tag.
tifffixtures::TiffPage PlainTiffPage(int orientation)
{
    tifffixtures::TiffPage page;
    page.width = kW;
    page.height = kH;
    page.samples = 3;
    page.photometric = 2;
    page.orientation = static_cast<uint16_t>(orientation);
    std::vector<uint8_t> strip;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c)
                strip.push_back(Sample(x, y, c));
    page.blocks = {strip};
    return page;
}

std::vector<uint8_t> TiffFile(int orientation)
{
    return tifffixtures::TiffFile({PlainTiffPage(orientation)}, orientation == 3);
}

const FormatCase kFormats[] = {
    {"JPEG", JpegFile, [](const std::vector<uint8_t>& b) -> std::unique_ptr<TGraphic> {
         auto jpeg = Loaded<TJPEGImage>(b);
         jpeg->SetPixelFormat(jf24Bit);
         return jpeg;
     }},
    {"PNG", PngFile, [](const std::vector<uint8_t>& b) -> std::unique_ptr<TGraphic> { return Loaded<TPNGImage>(b); }},
    {"WebP", WebpFile, [](const std::vector<uint8_t>& b) -> std::unique_ptr<TGraphic> { return Loaded<TWebPImage>(b); }},
    {"TIFF", TiffFile, [](const std::vector<uint8_t>& b) -> std::unique_ptr<TGraphic> { return Loaded<TTIFFImage>(b); }},
};

// The whole picture, as the actual size shows it.
Image WholePicture(TGraphic& graphic)
{
    if (TDeferredDecode* deferred = graphic.Deferred())
        return FromBitmap(deferred->DecodeNow());
    return FromBitmap(*graphic.ShownPixels());
}

class EightOrientations : public testing::TestWithParam<int> {};

TEST_P(EightOrientations, EachFormatShowsThePictureTurned)
{
    const int orientation = GetParam();
    const bool swaps = orientation >= 5;
    for (const FormatCase& format : kFormats) {
        SCOPED_TRACE(format.name);
        const std::unique_ptr<TGraphic> plain = format.load(format.file(0));
        const std::unique_ptr<TGraphic> turned = format.load(format.file(orientation));
        ASSERT_EQ(plain->Orientation(), 1);
        EXPECT_EQ(turned->Orientation(), orientation);
        ASSERT_NE(turned->Exif(), nullptr);
        EXPECT_EQ(turned->Exif()->Orientation, orientation);
        // The size everyone sees is the shown one, before any decode.
        EXPECT_EQ(turned->Width(), swaps ? kH : kW);
        EXPECT_EQ(turned->Height(), swaps ? kW : kH);
        EXPECT_TRUE(testsupport::MatchesReference(WholePicture(*turned), Turned(WholePicture(*plain), orientation)));

        TDeferredDecode* deferred = turned->Deferred();
        if (!deferred)
            continue;
        EXPECT_EQ(deferred->StoredWidth(), turned->Width());
        EXPECT_EQ(deferred->StoredHeight(), turned->Height());
        // Shrunk for the window to a third (the size given as shown), then
        // turned: the same as the plain picture shrunk to the stored box and
        // turned.
        const std::unique_ptr<TGraphic> freshPlain = format.load(format.file(0));
        const std::unique_ptr<TGraphic> freshTurned = format.load(format.file(orientation));
        const Image window = ForScreen(*freshTurned->Deferred(), swaps ? kH / 3 : kW / 3, swaps ? kW / 3 : kH / 3);
        const Image box = ForScreen(*freshPlain->Deferred(), kW / 3, kH / 3);
        EXPECT_TRUE(testsupport::MatchesReference(window, Turned(box, orientation)));
    }
}

// A TIFF is read whole: its header tells the size shown, once and before
// the pixels are decoded, so that the window is fitted meanwhile.
TEST_P(EightOrientations, TiffTellsTheShownSizeBeforeItsPixels)
{
    const int orientation = GetParam();
    const bool swaps = orientation >= 5;
    TTIFFImage image;
    const std::vector<std::pair<int, int>> told = testsupport::SizesToldBeforeDecoding(image, TiffFile(orientation));
    EXPECT_EQ(told, (std::vector<std::pair<int, int>>{{swaps ? kH : kW, swaps ? kW : kH}}));
    EXPECT_EQ(image.Width(), told.empty() ? -1 : told.front().first);
    EXPECT_EQ(image.Height(), told.empty() ? -1 : told.front().second);
}

INSTANTIATE_TEST_SUITE_P(Orientation, EightOrientations, testing::Range(1, 9));

// A picture whose orientation is in its XMP packet: turned by it when the
// EXIF block (or TIFF's own tag) has no orientation entry, as stored when
// the packet's value is not 1 to 8, and the EXIF entry wins when both have
// one.
std::vector<uint8_t> FileWith(const std::string& format, int exifOrientation, const std::string& packet)
{
    // exifOrientation: -1 no block, 0 a block without an orientation entry.
    std::vector<uint8_t> block;
    if (exifOrientation == 0)
        block = ex::Make({false, {ex::Ascii(0x010F, "Example")}, {}, {}, {}});
    else if (exifOrientation > 0)
        block = ex::Orientation(exifOrientation);
    if (format == "JPEG") {
        std::vector<uint8_t> file = JpegFile(0);
        if (!packet.empty())
            file = xmpfixture::InJpeg(file, packet);
        return block.empty() ? file : ex::InJpeg(file, block);
    }
    if (format == "PNG") {
        pngfixtures::PngFile f = PlainPng();
        if (!block.empty())
            pngfixtures::PutChunk(f.extraChunks, "eXIf", block);
        if (!packet.empty())
            pngfixtures::PutChunk(f.extraChunks, "iTXt", xmpfixture::PngText(packet));
        return pngfixtures::MakePng(f);
    }
    if (format == "WebP")
        return xmpfixture::InWebp(webpfixtures::ImageChunks(WebpFile(0)), kW, kH, block, packet);
    // TIFF: its own orientation tag stands for the EXIF entry.
    tifffixtures::TiffPage page = PlainTiffPage(std::max(exifOrientation, 0));
    page.xmp = xmpfixture::Bytes(packet);
    return tifffixtures::TiffFile({page}, false);
}

TEST(XmpOrientation, TurnsEachFormatWhenTheExifBlockGivesNone)
{
    namespace xf = xmpfixture;
    const struct {
        const char* name;
        int exif; // -1 no block, 0 a block without an orientation entry
        std::string packet;
        int shown;
    } cases[] = {
        {"packet alone, attribute", -1, xf::AttributePacket("6"), 6},
        {"packet alone, element", -1, xf::ElementPacket("7"), 7},
        {"beside a block of other facts", 0, xf::AttributePacket("8"), 8},
        {"the block's entry wins", 3, xf::AttributePacket("6"), 3},
        {"the block's entry wins even out of range", 9, xf::AttributePacket("6"), 1},
        {"0 in the packet", -1, xf::ElementPacket("0"), 1},
        {"9 in the packet", -1, xf::AttributePacket("9"), 1},
        {"garbage in the packet", -1, xf::AttributePacket("6; 8"), 1},
        {"a packet cut inside the value", -1,
         xf::AttributePacket("6").substr(0, xf::AttributePacket("6").find("=\"6\"") + 3), 1},
    };
    for (const char* format : {"JPEG", "PNG", "WebP", "TIFF"}) {
        const FormatCase& load = *std::find_if(std::begin(kFormats), std::end(kFormats),
                                               [&](const FormatCase& f) { return std::string(f.name) == format; });
        const Image plain = WholePicture(*load.load(load.file(0)));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(format) + ": " + c.name);
            // libtiff drops an orientation tag out of range as it reads the
            // directory: the packet's is then the only one there is.
            const int shown = std::string(format) == "TIFF" && c.exif == 9 ? 6 : c.shown;
            const std::unique_ptr<TGraphic> graphic = load.load(FileWith(format, c.exif, c.packet));
            EXPECT_EQ(graphic->Orientation(), shown);
            EXPECT_EQ(graphic->Width(), shown >= 5 ? kH : kW);
            EXPECT_TRUE(testsupport::MatchesReference(WholePicture(*graphic), Turned(plain, shown)));
            // The Photo page names the orientation used.
            if (shown != 1) {
                ASSERT_NE(graphic->Exif(), nullptr);
                EXPECT_EQ(graphic->Exif()->Orientation, shown);
            }
        }
    }
}

TEST(Orientation, AJpegScaledDecodeIsTurnedAtItsScale)
{
    // Decoded at 1/2 as the fit asks: the reduced picture is what is turned.
    for (const int orientation : {3, 6, 7}) {
        SCOPED_TRACE(orientation);
        auto plain = Loaded<TJPEGImage>(JpegFile(0));
        auto turned = Loaded<TJPEGImage>(JpegFile(orientation));
        plain->SetPixelFormat(jf24Bit);
        turned->SetPixelFormat(jf24Bit);
        plain->SetScale(jsHalf);
        turned->SetScale(jsHalf);
        EXPECT_EQ(turned->GetWidth(), orientation >= 5 ? kH / 2 : kW / 2);
        EXPECT_TRUE(testsupport::MatchesReference(FromBitmap(turned->DecodedBitmap()),
                                                  Turned(FromBitmap(plain->DecodedBitmap()), orientation)));
    }
}

TEST(Orientation, AnOrientationOutOfRangeShowsThePictureAsStored)
{
    for (const int value : {0, 9, 65535}) {
        SCOPED_TRACE(value);
        auto jpeg = Loaded<TJPEGImage>(ex::InJpeg(JpegFile(0), ex::Orientation(value)));
        EXPECT_EQ(jpeg->Orientation(), 1);
        EXPECT_EQ(jpeg->GetWidth(), kW);
        ASSERT_NE(jpeg->Exif(), nullptr);
        EXPECT_FALSE(jpeg->Exif()->Problems.empty());
        auto png = Loaded<TPNGImage>(PngFile(0));
        EXPECT_EQ(png->Orientation(), 1);
    }
    // A damaged block is no reason to refuse the picture.
    std::vector<uint8_t> broken = ex::Phone();
    broken.resize(broken.size() / 3);
    auto jpeg = Loaded<TJPEGImage>(ex::InJpeg(JpegFile(0), broken));
    jpeg->SetPixelFormat(jf24Bit);
    EXPECT_EQ(jpeg->DecodedBitmap().GetWidth(), jpeg->Orientation() >= 5 ? kH : kW);
}

// A phone's 6000 x 4000 photo stored landscape and shown portrait gets the
// decode scale and the window a 4000 x 6000 photo gets: in a 2400 x 1300
// area, 1/4 and 867 x 1300, where shown as stored it would get 1/2.
TEST(Orientation, ATurnedPhotoIsFittedAsShown)
{
    constexpr int kPhotoW = 6000;
    constexpr int kPhotoH = 4000;
    // The stored top-left corner is red, the rest grey.
    const std::vector<uint8_t> photo = ex::InJpeg(
        EncodeJpeg(JpegFixture{kPhotoW, kPhotoH, 3, false, 50,
                               [](int x, int y, int c) -> uint8_t {
                                   const bool corner = x < 1500 && y < 1000;
                                   return corner ? (c == 0 ? 230 : 20) : 128;
                               }}),
        ex::Orientation(6));
    auto jpeg = Loaded<TJPEGImage>(photo);
    jpeg->SetPixelFormat(jf24Bit);
    ASSERT_EQ(jpeg->StoredWidth(), kPhotoH);
    ASSERT_EQ(jpeg->StoredHeight(), kPhotoW);

    const TPictureFit::TFitted fitted = TPictureFit::Fitted(jpeg->StoredWidth(), jpeg->StoredHeight(), 2400, 1300, 8);
    const TPictureFit::TFitted portrait = TPictureFit::Fitted(kPhotoH, kPhotoW, 2400, 1300, 8);
    const TPictureFit::TFitted landscape = TPictureFit::Fitted(kPhotoW, kPhotoH, 2400, 1300, 8);
    EXPECT_EQ(fitted.Divisor, 4);
    EXPECT_EQ(landscape.Divisor, 2);
    EXPECT_EQ(fitted.Divisor, portrait.Divisor);
    EXPECT_EQ(fitted.Width, portrait.Width);
    EXPECT_EQ(fitted.Height, portrait.Height);
    EXPECT_EQ(fitted.Width, 867);
    EXPECT_EQ(fitted.Height, 1300);

    jpeg->SetScaleDivisor(fitted.Divisor);
    EXPECT_EQ(jpeg->GetWidth(), fitted.DecodedWidth);
    EXPECT_EQ(jpeg->GetHeight(), fitted.DecodedHeight);
    EXPECT_EQ(fitted.DecodedWidth, 1000);
    EXPECT_EQ(fitted.DecodedHeight, 1500);
    const Image window = ForScreen(*jpeg, fitted.Width, fitted.Height);
    ASSERT_EQ(window.width, 867);
    // Turned a quarter clockwise, the red corner is at the top right.
    const auto at = [&](int x, int y) { return &window.rgb[(static_cast<size_t>(y) * window.width + x) * 3]; };
    EXPECT_GT(at(window.width - 5, 5)[0], 200);
    EXPECT_LT(at(window.width - 5, 5)[1], 60);
    EXPECT_NEAR(at(5, 5)[0], 128, 6);
    EXPECT_NEAR(at(window.width - 5, window.height - 5)[0], 128, 6);
}

// The iPhone photo's grid is turned by its own irot; its EXIF block says 6
// as well, which must not turn it a second time.
TEST(Orientation, AHeicIsTurnedByItsOwnTransformsOnly)
{
    const auto corpus = testsupport::CorpusDir();
    if (corpus.empty())
        GTEST_SKIP() << "no ../shared/corpus";
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(corpus / "heic/pillow-heif/arrow.heic");
    auto heic = Loaded<THEIFImage>(bytes);
    EXPECT_EQ(heic->Orientation(), 1);
    EXPECT_EQ(heic->Width(), 3024);
    EXPECT_EQ(heic->Height(), 4032);
    // Its block is still read, for the Photo page.
    ASSERT_NE(heic->Exif(), nullptr);
    EXPECT_EQ(heic->Exif()->Orientation, 6);
    EXPECT_EQ(heic->Exif()->Make, "Apple");
}

// A decode prepared ahead on a thread of its own (the start-up read-ahead)
// turns the picture as the window's own decode would.
TEST(Orientation, APreparedDecodeIsTurnedToo)
{
    for (const FormatCase& format : kFormats) {
        if (std::string(format.name) == "TIFF")
            continue; // read whole: nothing is prepared
        for (const int orientation : {3, 6}) {
            SCOPED_TRACE(std::string(format.name) + " " + std::to_string(orientation));
            const int width = orientation == 6 ? kH / 2 : kW / 2;
            const int height = orientation == 6 ? kW / 2 : kH / 2;
            const std::unique_ptr<TGraphic> direct = format.load(format.file(orientation));
            const Image expected = ForScreen(*direct->Deferred(), width, height);
            const std::unique_ptr<TGraphic> ahead = format.load(format.file(orientation));
            TDeferredDecode& deferred = *ahead->Deferred();
            deferred.PrepareDecodeAt(1, width, height);
            TBlock pixels = deferred.TakePreparedScreenPixels(width, height);
            ASSERT_TRUE(pixels);
            // Handed back, it is taken as it is.
            deferred.DecodeForScreen(pixels.get(), ptrdiff_t{width} * 4, width, height);
            EXPECT_TRUE(testsupport::MatchesReference(FromBgr(pixels.get(), ptrdiff_t{width} * 4, width, height, 4),
                                                      expected));
        }
    }
}

} // namespace

// The HEIF graphic (HEIC, AVIF): the corpus against its references, the
// transforms a file gives (each rotation, each mirror, a clean aperture)
// checked by pixels, facts, and files refused before libheif allocates: a
// size over a few bytes, a grid of thousands of tiles.
#include "codecs/heif/TAvcodecHevc.h"
#include "codecs/heif/TAvifDecoder.h"
#include "codecs/heif/THEIFImage.h"
#include "codecs/heif/THeifLayout.h"
#include "core/Exception.h"
#include "CorpusHarness.h"
#include "graphics/TBitmap.h"
#include "graphics/TPicture.h"
#include "HeifFixtures.h"
#include "system/IsolatedCall.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using namespace heiffixtures;
using testsupport::Image;

namespace {

void Load(THEIFImage& image, const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes);
    image.LoadFromStream(stream);
}

Image Pixels(const TBitmap& bitmap)
{
    Image image{bitmap.GetWidth(), bitmap.GetHeight(), {}, {}};
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* p = bitmap.ScanLine(y);
        for (int x = 0; x < image.width; ++x, p += 4) {
            image.rgb.insert(image.rgb.end(), {p[2], p[1], p[0]});
            image.alpha.push_back(p[3]);
        }
    }
    return image;
}

std::string Fact(const TGraphic& graphic, const std::string& name)
{
    for (const TGraphicFact& fact : graphic.Facts())
        if (fact.Name == name)
            return fact.Value;
    return "(none)";
}

// Whether AV1 goes through libavif (TAvifDecoder) for a test's length.
class LibavifPreference {
public:
    explicit LibavifPreference(bool preferred) { TAvifDecoder::SetPreferred(preferred); }
    ~LibavifPreference() { TAvifDecoder::SetPreferred(true); }
    LibavifPreference(const LibavifPreference&) = delete;
    LibavifPreference& operator=(const LibavifPreference&) = delete;
};

class MaxBytesLimit {
public:
    explicit MaxBytesLimit(int64_t bytes) { TBitmap::SetMaxBytes(bytes); }
    ~MaxBytesLimit() { TBitmap::SetMaxBytes(0); }
    MaxBytesLimit(const MaxBytesLimit&) = delete;
    MaxBytesLimit& operator=(const MaxBytesLimit&) = delete;
};

// ---------------------------------------------------------------------------
// The corpus. HEIC references are libheif's own tool's (heif-convert), so
// within one level. Most AVIF references are libavif's (avifdec): where
// libheif's chroma upsampling or its reduction of 10 and 12 bits differs from
// libavif's, the corpus records how far heif-convert is from the reference
// (reference/CHECKS.tsv), and that is the tolerance; elsewhere one level.

int LibheifTolerance(const std::string& path)
{
    std::ifstream checks(testsupport::CorpusDir() / "reference" / "CHECKS.tsv");
    std::string line;
    while (std::getline(checks, line)) {
        if (line.rfind(path + "\t", 0) != 0)
            continue;
        std::smatch match;
        if (std::regex_search(line, match, std::regex("heif-convert: max diff ([0-9]+)")))
            return std::max(1, std::stoi(match[1]));
        return 1;
    }
    return 1;
}

class HeifCorpus : public testsupport::CorpusTest {};

} // namespace

TEST_P(HeifCorpus, DecodesToItsReference)
{
    TPicture picture;
    TGraphic* graphic = LoadThroughPicture(picture);
    if (!graphic)
        return;
    auto* heif = dynamic_cast<THEIFImage*>(graphic);
    ASSERT_NE(heif, nullptr) << graphic->ClassType().ClassName;
    EXPECT_EQ(heif->ShownPixels(), heif);
    if (const auto size = testsupport::StatedSize(Row())) {
        // Rows that name a stored and a displayed size state the displayed one last.
        const std::regex shown("displayed size ([0-9]+)x([0-9]+)");
        std::smatch match;
        if (std::regex_search(Row().expectation, match, shown)) {
            EXPECT_EQ(heif->GetWidth(), std::stoi(match[1]));
            EXPECT_EQ(heif->GetHeight(), std::stoi(match[2]));
        } else {
            EXPECT_EQ(heif->GetWidth(), size->first);
            EXPECT_EQ(heif->GetHeight(), size->second);
        }
    }
    if (Row().reference == "-")
        return;
    const Image expected = Reference();
    Image got = Pixels(*heif);
    if (expected.alpha.empty())
        got.alpha.clear();
    EXPECT_TRUE(testsupport::MatchesReference(got, expected, {LibheifTolerance(Row().path), std::nullopt}));
}

INSTANTIATE_CORPUS_TEST(Heic, HeifCorpus, "heic");
INSTANTIATE_CORPUS_TEST(Avif, HeifCorpus, "avif");
// Shown as a viewer shows it: the phone photo's grid turned by its irot once
// (its EXIF orientation not again), at the displayed size.
INSTANTIATE_CORPUS_TEST(HeicShown, HeifCorpus, "heic-shown");

TEST(HeifFacts, NameTheCodingDepthAlphaGridAndProfile)
{
    REQUIRE_SHARED_CORPUS();
    struct Row {
        const char* file;
        const char* format;
        const char* compression;
        const char* depth;
        const char* alpha;
        const char* grid;
        const char* profile;
    };
    const Row rows[] = {
        // One image of 1280 x 854 (and a thumbnail), not a grid.
        {"heic/libheif/example.heic", "HEIC", "HEVC", "8 bits a sample", "No", "(none)", "None"},
        {"heic/pillow-heif/RGBA_8__128x128.heif", "HEIC", "HEVC", "8 bits a sample", "Yes", "(none)", "None"},
        {"heic/pillow-heif/RGB_10__128x128.heif", "HEIC", "HEVC", "10 bits a sample", "No", "(none)", "None"},
        {"avif/libavif/sofa_grid1x5_420.avif", "AVIF", "AV1", "8 bits a sample", "No", "1 x 5 tiles", "nclx"},
        {"avif/pillow-heif/RGBA_12__128x128.avif", "AVIF", "AV1", "12 bits a sample", "Yes", "(none)", "nclx"},
        {"avif/libavif/paris_icc_exif_xmp.avif", "AVIF", "AV1", "8 bits a sample", "No", "(none)", "ICC"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        THEIFImage image;
        Load(image, testsupport::ReadFileBytes(testsupport::CorpusDir() / row.file));
        EXPECT_EQ(image.FormatName(), row.format);
        EXPECT_EQ(Fact(image, "Compression"), row.compression);
        EXPECT_EQ(Fact(image, "Bit depth"), row.depth);
        EXPECT_EQ(Fact(image, "Alpha"), row.alpha);
        EXPECT_EQ(Fact(image, "Grid"), row.grid);
        EXPECT_EQ(Fact(image, "Colour profile"), row.profile);
        EXPECT_EQ(Fact(image, "HDR transfer"), "(none)");
    }
}

// ---------------------------------------------------------------------------
// The planes libheif decodes to, converted into the bitmap by the reader,
// against libheif's own interleaved RGB of the same file: every depth,
// chroma, matrix and range, grey and colour, with and without alpha, at an
// odd size that spans two row bands.

namespace {

// libheif's interleaved RGB(A) of the primary image, samples of more than 8
// bits rounded to 8 as the reader rounds them.
Image LibheifRgb(const Bytes& file)
{
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    Image result{};
    if (heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code ==
            heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok) {
        const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
        const int bits = heif_image_handle_get_luma_bits_per_pixel(handle);
        const heif_chroma chroma = bits <= 8 ? (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB)
                                             : (alpha ? heif_chroma_interleaved_RRGGBBAA_LE
                                                      : heif_chroma_interleaved_RRGGBB_LE);
        if (heif_decode_image(handle, &image, heif_colorspace_RGB, chroma, nullptr).code == heif_error_Ok) {
            int stride = 0;
            const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
            result.width = heif_image_get_width(image, heif_channel_interleaved);
            result.height = heif_image_get_height(image, heif_channel_interleaved);
            const int channels = alpha ? 4 : 3;
            const unsigned max = (1u << bits) - 1;
            for (int y = 0; y < result.height; ++y)
                for (int x = 0; x < result.width; ++x)
                    for (int c = 0; c < 4; ++c) {
                        unsigned v = 255;
                        if (c < channels) {
                            const uint8_t* at = plane + y * stride + (x * channels + c) * (bits > 8 ? 2 : 1);
                            v = bits > 8 ? (((at[0] | at[1] << 8) & max) * 255u + max / 2) / max : at[0];
                        }
                        (c < 3 ? result.rgb : result.alpha).push_back(static_cast<uint8_t>(v));
                    }
        }
    }
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(context);
    return result;
}

} // namespace

TEST(HeifPlanes, MatchLibheifsOwnRgbForEveryDepthChromaMatrixAndRange)
{
    // libheif's planes are what is checked: AV1 decoded by libheif too.
    const LibavifPreference libheif(false);
    struct Case {
        const char* name;
        Coding coding;
        // What THeifLayout reads of the coded chroma (libheif's heif_chroma).
        int chroma;
    };
    const auto hevc = [](int bits, const char* chroma, int matrix, bool full, bool alpha = false, bool grey = false) {
        return Coding{heif_compression_HEVC, bits, grey, chroma, alpha, matrix, full};
    };
    const auto av1 = [](int bits, const char* chroma, int matrix, bool full, bool alpha = false, bool grey = false) {
        return Coding{heif_compression_AV1, bits, grey, chroma, alpha, matrix, full};
    };
    const Case cases[] = {
        // libheif's x265 plugin writes no colour box: BT.601 at full range.
        {"HEVC 8-bit 4:2:0", hevc(8, "420", 6, true), 1},
        {"HEVC 8-bit 4:2:2", hevc(8, "422", 6, true), 2},
        {"HEVC 8-bit 4:4:4", hevc(8, "444", 6, true), 3},
        {"HEVC 10-bit 4:2:0", hevc(10, "420", 6, true), 1},
        {"HEVC 12-bit 4:2:2", hevc(12, "422", 6, true), 2},
        {"HEVC 8-bit 4:2:0 with alpha", hevc(8, "420", 6, true, true), 1},
        {"HEVC 8-bit grey", hevc(8, "420", 6, true, false, true), 0},
        // Its aom plugin writes the nclx box the picture is given.
        {"AV1 8-bit 4:2:2 BT.709 limited range", av1(8, "422", 1, false), 2},
        {"AV1 8-bit 4:4:4 BT.2020 full range", av1(8, "444", 9, true), 3},
        {"AV1 8-bit 4:4:4 identity (GBR)", av1(8, "444", 0, true), 3},
        {"AV1 8-bit 4:2:0 limited range with alpha", av1(8, "420", 6, false, true), 1},
    };
    constexpr int kWidth = 331;
    constexpr int kHeight = 401;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int max = (1 << c.coding.bits) - 1;
        // Ramps and a fine pattern, so chroma differs between neighbours.
        const Bytes file = EncodeCoded(kWidth, kHeight, c.coding, [max](int x, int y, int channel) {
            const int ramp = channel == 3 ? (x + y) * max / (kWidth + kHeight) : (x * 3 + y * (channel + 1)) % 256;
            return channel == 3 ? ramp : (ramp * max / 255 + ((x ^ y) & 7) * max / 64) % (max + 1);
        });
        EXPECT_EQ(THeifLayout::Read(file.data(), file.size()).Chroma, c.chroma);
        const Image expected = LibheifRgb(file);
        ASSERT_EQ(expected.width, kWidth);
        THEIFImage image;
        Load(image, file);
        EXPECT_EQ(image.HasAlpha(), c.coding.alpha);
        const Image got = Pixels(image);
        ASSERT_EQ(got.width, expected.width);
        ASSERT_EQ(got.height, expected.height);
        EXPECT_TRUE(got.rgb == expected.rgb);
        EXPECT_TRUE(got.alpha == expected.alpha);
    }
}

// ---------------------------------------------------------------------------
// HEVC through libavcodec (TAvcodecHevc) against libheif's libde265 plugin:
// the planes libheif hands on as decoded (Y, Cb, Cr or grey, alpha; a grid's
// tiles put together), their depths, and the colours read from the
// bitstream, byte for byte. HEVC decoding is exact: any difference is a
// fault of the plugin (a plane swapped, cropped or shifted, a range lost).

namespace {

struct Decoded {
    bool ok = false;
    std::string error;
    // By plane (Y, Cb, Cr or R, G, B, alpha, as present): width, height,
    // bits, rows.
    std::vector<std::array<int, 3>> shapes;
    std::vector<Bytes> rows;
    std::array<int, 4> nclx{};
    // Pictures libavcodec decoded for it.
    int64_t byLibavcodec = 0;
};

Decoded DecodeAsCoded(const Bytes& file, bool libavcodec)
{
    TAvcodecHevc::SetPreferred(libavcodec);
    const int64_t before = TAvcodecHevc::PicturesDecoded();
    Decoded result;
    // Asked for as coded, libheif converts nothing.
    const int coded = THeifLayout::Read(file.data(), file.size()).Chroma;
    const auto chroma = static_cast<heif_chroma>(coded < 0 ? heif_chroma_420 : coded);
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    if (heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code ==
            heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok) {
        heif_error error = heif_decode_image(
            handle, &image, chroma == heif_chroma_monochrome ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
            chroma, nullptr);
        // libheif refuses some grey pictures as grey, whichever decoder
        // made them: as the reader does, they are taken as RGB.
        if (error.code != heif_error_Ok && chroma == heif_chroma_monochrome) {
            heif_image_release(image);
            image = nullptr;
            error = heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_444, nullptr);
        }
        result.error = error.message ? error.message : "";
        result.ok = error.code == heif_error_Ok;
    }
    if (result.ok) {
        for (const heif_channel channel : {heif_channel_Y, heif_channel_Cb, heif_channel_Cr, heif_channel_R,
                                           heif_channel_G, heif_channel_B, heif_channel_Alpha}) {
            if (!heif_image_has_channel(image, channel))
                continue;
            const int width = heif_image_get_width(image, channel);
            const int height = heif_image_get_height(image, channel);
            const int bits = heif_image_get_bits_per_pixel_range(image, channel);
            result.shapes.push_back({width, height, bits});
            int stride = 0;
            const uint8_t* plane = heif_image_get_plane_readonly(image, channel, &stride);
            Bytes rows;
            for (int y = 0; y < height; ++y)
                rows.insert(rows.end(), plane + y * stride, plane + y * stride + width * (bits > 8 ? 2 : 1));
            result.rows.push_back(std::move(rows));
        }
        heif_color_profile_nclx* nclx = nullptr;
        if (heif_image_get_nclx_color_profile(image, &nclx).code == heif_error_Ok && nclx)
            result.nclx = {nclx->color_primaries, nclx->transfer_characteristics, nclx->matrix_coefficients,
                           nclx->full_range_flag};
        heif_nclx_color_profile_free(nclx);
    }
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(context);
    result.byLibavcodec = TAvcodecHevc::PicturesDecoded() - before;
    TAvcodecHevc::SetPreferred(true);
    return result;
}

void ExpectTheSamePlanes(const Bytes& file, bool decodes)
{
    const Decoded libde265 = DecodeAsCoded(file, false);
    const Decoded libavcodec = DecodeAsCoded(file, true);
    EXPECT_EQ(libde265.byLibavcodec, 0);
    ASSERT_EQ(libde265.ok, decodes) << libde265.error;
    ASSERT_EQ(libavcodec.ok, decodes) << libavcodec.error;
    if (!decodes)
        return;
    EXPECT_GE(libavcodec.byLibavcodec, 1);
    EXPECT_FALSE(libde265.shapes.empty());
    EXPECT_EQ(libavcodec.shapes, libde265.shapes);
    ASSERT_EQ(libavcodec.rows.size(), libde265.rows.size());
    for (size_t p = 0; p < libde265.rows.size(); ++p)
        EXPECT_TRUE(libavcodec.rows[p] == libde265.rows[p]) << "plane " << p << " differs";
    EXPECT_EQ(libavcodec.nclx, libde265.nclx);
}

} // namespace

TEST(HeifHevcDecoders, LibavcodecGivesLibde265sPlanesForEveryDepthChromaAndAlpha)
{
    TAvcodecHevc::Register();
    ASSERT_TRUE(TAvcodecHevc::Available()) << "libavcodec cannot be opened (scripts/install-deps.sh installs it)";
    const auto hevc = [](int bits, const char* chroma, int matrix, bool full, bool alpha = false, bool grey = false) {
        return Coding{heif_compression_HEVC, bits, grey, chroma, alpha, matrix, full};
    };
    const struct {
        const char* name;
        Coding coding;
    } cases[] = {
        {"8-bit 4:2:0", hevc(8, "420", 6, true)},
        {"8-bit 4:2:2", hevc(8, "422", 6, true)},
        {"8-bit 4:4:4", hevc(8, "444", 6, true)},
        {"10-bit 4:2:0", hevc(10, "420", 6, true)},
        {"12-bit 4:4:4", hevc(12, "444", 6, true)},
        {"8-bit 4:2:0 BT.709 limited range", hevc(8, "420", 1, false)},
        {"8-bit 4:2:0 with alpha", hevc(8, "420", 6, true, true)},
        {"8-bit grey", hevc(8, "420", 6, true, false, true)},
    };
    // An odd size: the coded picture is cropped to it on both sides.
    constexpr int kWidth = 331;
    constexpr int kHeight = 201;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int max = (1 << c.coding.bits) - 1;
        const Bytes file = EncodeCoded(kWidth, kHeight, c.coding, [max](int x, int y, int channel) {
            return (x * 7 + y * (channel + 3) + ((x ^ y) & 15) * 9) * max / 1024 % (max + 1);
        });
        ExpectTheSamePlanes(file, true);
    }
}

TEST(HeifHevcDecoders, LibavcodecGivesLibde265sPlanesForTheCorpus)
{
    REQUIRE_SHARED_CORPUS();
    TAvcodecHevc::Register();
    ASSERT_TRUE(TAvcodecHevc::Available());
    int compared = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(testsupport::CorpusDir() / "heic")) {
        if (!entry.is_regular_file())
            continue;
        SCOPED_TRACE(entry.path().string());
        const Bytes file = testsupport::ReadFileBytes(entry.path());
        // Files libde265 decodes must decode the same; files it refuses
        // (cut short, damaged) must be refused by libavcodec too.
        const bool decodes = DecodeAsCoded(file, false).ok;
        ExpectTheSamePlanes(file, decodes);
        compared += decodes ? 1 : 0;
    }
    EXPECT_GE(compared, 8);
}

// ---------------------------------------------------------------------------
// AV1 through libavif (TAvifDecoder) against libheif's own decode: the same
// picture at the same size, within the rounding and chroma upsampling the
// two do differently, for every chroma, matrix, alpha and grey; and
// libavif really took each (no silent fall back to libheif).

TEST(HeifAv1Decoders, LibavifGivesLibheifsPictureForEveryChromaMatrixAndAlpha)
{
    ASSERT_TRUE(TAvifDecoder::Available()) << "libavif cannot be opened (scripts/install-deps.sh installs it)";
    const auto av1 = [](int bits, const char* chroma, int matrix, bool full, bool alpha = false, bool grey = false) {
        return Coding{heif_compression_AV1, bits, grey, chroma, alpha, matrix, full};
    };
    const struct {
        const char* name;
        Coding coding;
    } cases[] = {
        {"8-bit 4:2:0", av1(8, "420", 6, true)},
        {"8-bit 4:2:2 BT.709", av1(8, "422", 1, true)},
        {"8-bit 4:4:4 BT.2020", av1(8, "444", 9, true)},
        {"8-bit 4:4:4 identity (GBR)", av1(8, "444", 0, true)},
        {"8-bit 4:2:0 with alpha", av1(8, "420", 6, true, true)},
        {"8-bit grey", av1(8, "420", 6, true, false, true)},
    };
    // An odd size; gentle ramps, where the two decoders' chroma upsampling
    // (libheif's nearest, libavif's bilinear) gives the same within two
    // levels. A plane swapped, a matrix misread, a depth not rounded would
    // be tens of levels off. 8 bits only: libheif's AV1 encoder aborts on
    // more (the corpus's 10- and 12-bit files check those). Full range only: at limited range libheif
    // inverts its own encoder's arithmetic, libavif follows the standard
    // (up to four levels apart on bright colours), and the corpus's
    // limited-range files, against libavif's references, check that.
    constexpr int kWidth = 331;
    constexpr int kHeight = 201;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int max = (1 << c.coding.bits) - 1;
        const Bytes file = EncodeCoded(kWidth, kHeight, c.coding, [max](int x, int y, int channel) {
            return (x * (channel + 1) + y * (3 - channel % 3)) * max / 1400;
        });
        THEIFImage byLibheif;
        {
            const LibavifPreference libheif(false);
            Load(byLibheif, file);
        }
        const int64_t before = TAvifDecoder::PicturesDecoded();
        THEIFImage byLibavif;
        Load(byLibavif, file);
        EXPECT_EQ(TAvifDecoder::PicturesDecoded() - before, 1) << "libavif did not decode it";
        EXPECT_EQ(byLibavif.HasAlpha(), c.coding.alpha);
        const Image want = Pixels(byLibheif);
        const Image got = Pixels(byLibavif);
        EXPECT_TRUE(testsupport::MatchesReference(got, want, {2, std::nullopt}));
        EXPECT_TRUE(got.alpha == want.alpha);
    }
}

// ---------------------------------------------------------------------------
// Transforms: a 128 x 64 picture of four flat quadrants, coded in HEVC, with
// properties added to its primary image. Each case says where a shown pixel
// comes from in the stored picture; the centre of every 16 x 16 block of the
// shown picture is checked (flat areas come back within a few levels).

namespace {

constexpr int kW = 128;
constexpr int kH = 64;

Rgba Quadrant(int x, int y)
{
    static const Rgba colours[4] = {{200, 30, 40, 255}, {30, 180, 60, 255}, {40, 60, 210, 255}, {230, 220, 50, 255}};
    return colours[(y >= kH / 2 ? 2 : 0) + (x >= kW / 2 ? 1 : 0)];
}

const std::vector<uint8_t>& Quadrants()
{
    static const std::vector<uint8_t> file = Encode(kW, kH, Quadrant, heif_compression_HEVC, false, 95);
    return file;
}

// The same picture coded in AV1, whose transforms libavif applies.
const std::vector<uint8_t>& Av1Quadrants()
{
    static const std::vector<uint8_t> file = Encode(kW, kH, Quadrant, heif_compression_AV1, false, 95);
    return file;
}

} // namespace

TEST(HeifTransforms, AreAppliedOnceAsTheFileGivesThem)
{
    struct Case {
        const char* name;
        std::vector<Bytes> properties;
        int width;
        int height;
        // The stored pixel a shown pixel (x, y) comes from.
        std::function<std::pair<int, int>(int x, int y)> from;
    };
    const Case cases[] = {
        {"none", {}, kW, kH, [](int x, int y) { return std::pair{x, y}; }},
        // A quarter turn anticlockwise: the stored top-right corner comes to the top left.
        {"irot 1", {Irot(1)}, kH, kW, [](int x, int y) { return std::pair{kW - 1 - y, x}; }},
        {"irot 2", {Irot(2)}, kW, kH, [](int x, int y) { return std::pair{kW - 1 - x, kH - 1 - y}; }},
        {"irot 3", {Irot(3)}, kH, kW, [](int x, int y) { return std::pair{y, kH - 1 - x}; }},
        {"imir axis 0 (top to bottom)", {Imir(0)}, kW, kH, [](int x, int y) { return std::pair{x, kH - 1 - y}; }},
        {"imir axis 1 (left to right)", {Imir(1)}, kW, kH, [](int x, int y) { return std::pair{kW - 1 - x, y}; }},
        // 64 x 32 around a centre 16 right of and 8 below the picture's.
        {"clap", {Clap(64, 32, 16, 8)}, 64, 32, [](int x, int y) { return std::pair{x + 48, y + 24}; }},
        // In the order the properties come: crop, then turn.
        {"clap then irot 1", {Clap(64, 32, 16, 8), Irot(1)}, 32, 64,
         [](int x, int y) { return std::pair{48 + 63 - y, 24 + x}; }},
        {"irot 1 then imir 0", {Irot(1), Imir(0)}, kH, kW, [](int x, int y) { return std::pair{y, x}; }},
    };
    for (const bool av1 : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(av1 ? "AV1 (libavif), " : "HEVC, ") + c.name);
        const int64_t before = TAvifDecoder::PicturesDecoded();
        THEIFImage image;
        Load(image, AddProperties(av1 ? Av1Quadrants() : Quadrants(), c.properties));
        EXPECT_EQ(TAvifDecoder::PicturesDecoded() - before, av1 ? 1 : 0);
        ASSERT_EQ(image.GetWidth(), c.width);
        ASSERT_EQ(image.GetHeight(), c.height);
        for (int y = 8; y < c.height; y += 16)
            for (int x = 8; x < c.width; x += 16) {
                const auto [sx, sy] = c.from(x, y);
                // Not on a quadrant's edge, which lossy coding and chroma
                // upsampling blur (a crop can bring one under a block's centre).
                if (std::abs(sx - kW / 2) < 4 || std::abs(sy - kH / 2) < 4)
                    continue;
                const Rgba want = Quadrant(sx, sy);
                const uint8_t* p = image.ScanLine(y) + 4 * x;
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(p[2 - k], want[static_cast<size_t>(k)], 6)
                        << "pixel " << x << ", " << y << " from " << sx << ", " << sy << " channel " << k;
            }
    }
}

// The size shown (after the file's transforms) is told before the pixels
// are taken, once; a file refused before its decode tells none.
TEST(HeifHeader, IsToldAtTheShownSizeBeforeThePixels)
{
    THEIFImage image;
    std::vector<std::pair<int, int>> told;
    bool emptyWhenTold = false;
    image.OnHeader = [&](int width, int height) {
        told.emplace_back(width, height);
        emptyWhenTold = image.GetEmpty();
    };
    Load(image, AddProperties(Quadrants(), {Irot(1)}));
    EXPECT_EQ(told, (std::vector<std::pair<int, int>>{{kH, kW}}));
    EXPECT_TRUE(emptyWhenTold);
    EXPECT_EQ(image.GetWidth(), kH);

    told.clear();
    EXPECT_THROW(Load(image, WithDeclaredSize(Quadrants(), 32768, 32768)), EInvalidGraphic);
    EXPECT_TRUE(told.empty());
}

// What the wait hook throws while libheif decodes (which cannot be stopped)
// stops the conversion at the first band each thread asks for after it: the
// graphic is left empty and the throw comes out of the call.
TEST(HeifCancel, TheHookStopsTheConversionAtItsNextBand)
{
    const Bytes file = Encode(
        3000, 2000, [](int x, int y) { return Rgba{uint8_t(x / 8), uint8_t(y / 8), uint8_t((x + y) / 16), 255}; },
        heif_compression_HEVC, false, 50, false, true);
    int calls = 0;
    SetIsolatedWaitHook([&] {
        if (++calls == 1)
            throw EAbort("The program is ending");
    });
    THEIFImage image;
    const int64_t before = StepsAskedAfterAbandon();
    EXPECT_THROW(Load(image, file), EAbort);
    SetIsolatedWaitHook({});
    EXPECT_EQ(calls, 1);
    // The decoding thread and its helper: each stops at its first band.
    EXPECT_GE(StepsAskedAfterAbandon() - before, 1);
    EXPECT_LE(StepsAskedAfterAbandon() - before, 2);
    EXPECT_TRUE(image.GetEmpty());
}

// ---------------------------------------------------------------------------
// Refusals: what is not HEIF, what declares more than its bytes could hold,
// grids of too many tiles; before libheif decodes or the pixels are taken.

TEST(HeifRefusals, NameTheReasonAndKeepThePictureThatWasThere)
{
    const std::vector<uint8_t> small = Quadrants();
    Bytes isom = Box("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 0, 'i', 's', 'o', 'm'});
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"empty", {}, "HEIF image is not valid: the file is shorter than its ftyp box"},
        {"no ftyp", {small.begin() + 4, small.end()}, "HEIF image is not valid: the file does not start with an ftyp box"},
        {"another ISO file", isom, "HEIF image is not valid: the ftyp box names no HEIF or AVIF brand"},
        {"32768 x 32768 over a few hundred bytes", WithDeclaredSize(small, 32768, 32768),
         "HEIF image is not valid: the header declares 32768 x 32768 pixels, more than "},
        // Past the largest size libheif takes: its own limit refuses it.
        {"65535 x 65535", WithDeclaredSize(small, 65535, 65535),
         "HEIF image is not valid: the file's structure: Memory allocation error: Security limit exceeded: Image "
         "size 65535x65535 exceeds the maximum image size 32768x32768"},
        {"a grid of 100 x 50 tiles", GridOf(100, 50),
         "HEIF image is not valid: the grid declares 5000 tiles, more than the 1024 this viewer decodes"},
        // libheif allocates the grid's picture at the size its description
        // states, whatever its items' sizes say (fuzz_heif: 2.3 GB and 12 s
        // for 976 bytes).
        {"a grid stating 26979 x 29696 over a few hundred bytes", GridOf(2, 2, "av01", 26979, 29696),
         "HEIF image is not valid: the grid declares 26979 x 29696 pixels, more than "},
        {"cut inside its coded data", {small.begin(), small.end() - 40}, "HEIF image is not valid: "},
    };
    // Far below the declared pictures: an allocation would fail with
    // EOutOfResources before the reader's own refusal.
    const MaxBytesLimit limit(int64_t{4} << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THEIFImage image;
        Load(image, small);
        const auto start = std::chrono::steady_clock::now();
        const auto refusal = testsupport::RefusalOf([&] { Load(image, c.bytes); });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->className, "EInvalidGraphic");
        EXPECT_EQ(refusal->message.rfind(c.message, 0), 0u) << refusal->message;
        // Refused before the pixels were taken: the picture stays; a refusal
        // while decoding empties the graphic.
        if (std::string(c.name).rfind("cut", 0) != 0) {
            EXPECT_EQ(image.GetWidth(), kW);
            EXPECT_EQ(image.GetHeight(), kH);
        }
    }
}

TEST(HeifLayout, CountsAGridsTilesAndReadsItsShape)
{
    const Bytes file = GridOf(4, 3);
    const THeifLayout grid = THeifLayout::Read(file.data(), file.size());
    EXPECT_EQ(grid.PrimaryType, "grid");
    EXPECT_EQ(grid.CodedType, "hvc1");
    EXPECT_EQ(grid.Tiles, 12u);
    EXPECT_EQ(grid.Columns, 4);
    EXPECT_EQ(grid.Rows, 3);
    EXPECT_EQ(grid.Width, 4u * 512);
    EXPECT_EQ(grid.Height, 3u * 512);
    const Bytes stated = GridOf(2, 2, "av01", 70000, 5);
    const THeifLayout large = THeifLayout::Read(stated.data(), stated.size());
    EXPECT_EQ(large.Width, 70000u);
    EXPECT_EQ(large.Height, 5u);
    const THeifLayout plain = THeifLayout::Read(Quadrants().data(), Quadrants().size());
    EXPECT_EQ(plain.PrimaryType, "hvc1");
    EXPECT_EQ(plain.Tiles, 0u);
}

TEST(HeifSignature, IsAnFtypBoxNamingAnImageBrand)
{
    const auto signature = THEIFImage::StaticClass().Traits.Signature;
    ASSERT_NE(signature, nullptr);
    const auto ftyp = [](std::string major, std::vector<std::string> compatible) {
        Bytes content(major.begin(), major.end());
        content.insert(content.end(), 4, 0);
        for (const std::string& brand : compatible)
            content.insert(content.end(), brand.begin(), brand.end());
        return Box("ftyp", content);
    };
    const struct {
        Bytes bytes;
        bool heif;
    } cases[] = {
        {ftyp("heic", {"mif1", "heic"}), true},
        {ftyp("mif1", {"heic"}), true},
        {ftyp("avif", {"mif1", "miaf"}), true},
        {ftyp("avis", {"msf1"}), true},
        {ftyp("isom", {"iso2", "avif"}), true},
        {ftyp("isom", {"iso2", "mp41"}), false},
        {ftyp("qt  ", {}), false},
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 0, 0, 0, 0}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signature(c.bytes.data(), c.bytes.size()), c.heif)
            << std::string(c.bytes.begin() + 4, c.bytes.begin() + 12);
    // A brand past the box's own end does not count.
    Bytes cut = ftyp("isom", {"avif"});
    PutBE(cut, 0, 16, 4);
    EXPECT_FALSE(signature(cut.data(), cut.size()));
}

TEST(HeifAlpha, KeepsStraightAlphaAndComposesOnce)
{
    // Lossless AV1: the samples come back as coded.
    const Bytes file = Encode(
        32, 32, [](int x, int) { return Rgba{200, 100, 50, static_cast<uint8_t>(x < 16 ? 255 : 0)}; },
        heif_compression_AV1, true, 100, true);
    THEIFImage image;
    Load(image, file);
    ASSERT_TRUE(image.HasAlpha());
    EXPECT_EQ(image.SourceBits(), 32);
    EXPECT_EQ(image.ScanLine(4)[4 * 4 + 3], 255);
    EXPECT_EQ(image.ScanLine(4)[4 * 20 + 3], 0);
    image.ComposeOver(0x204080);
    // Transparent: the window's colour; opaque: its own, near.
    const uint8_t* clear = image.ScanLine(4) + 4 * 20;
    EXPECT_EQ((std::array<int, 3>{clear[0], clear[1], clear[2]}), (std::array<int, 3>{0x80, 0x40, 0x20}));
    const uint8_t* solid = image.ScanLine(4) + 4 * 4;
    EXPECT_NEAR(solid[2], 200, 3);
    const uint64_t version = image.PixelsVersion();
    image.ComposeOver(0xFFFFFF);
    EXPECT_EQ(image.PixelsVersion(), version);
}

// Files the fuzzer once found faults with (an nclx colour box libheif hands
// over with an error, once leaked; an AV1 item dav1d refuses, whose data
// libheif's AV1 decoder leaks inside libdav1d, tests/sanitizers/lsan.supp):
// each loads or is refused with a message, and the AddressSanitizer build
// checks that nothing of ours leaks.
TEST(HeifFuzzFindings, LoadOrAreRefusedCleanly)
{
    const std::filesystem::path dir = std::filesystem::path(IMGVIEW_SOURCE_DIR) / "tests/fixtures/crashes/heif";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(entry.path());
        THEIFImage image;
        TMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
        try {
            image.LoadFromStream(stream);
        } catch (const Exception& e) {
            EXPECT_FALSE(e.Message().empty());
        }
        ++files;
    }
    EXPECT_GT(files, 0);
}

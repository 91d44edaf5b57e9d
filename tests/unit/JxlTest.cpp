// The JPEG XL graphic: the corpus against djxl's references, lossless and
// lossy pictures with and without alpha, the codestream's orientation and
// the size told from the header, facts, a file cut short, and a declared
// size refused before any allocation.
#include "codecs/jxl/TJXLImage.h"
#include "core/Exception.h"
#include "CorpusHarness.h"
#include "GraphicHelpers.h"
#include "graphics/TBitmap.h"
#include "graphics/TPicture.h"
#include "JxlFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace jxlfixtures;
using testsupport::Image;

namespace {

// Byte vectors, encoded in the test or read from the shared corpus, go through the image's stream
// loader, and the decoded rows are then compared with what the test expects. Rows hold four bytes
// a pixel in the order blue, green, red, alpha, which is why the pixel checks read red at offset
// 2. Generated pictures are functions of x and y, so the expected value is computed again at each
// pixel and no source picture is kept. The limit on bitmap bytes is static state of TBitmap and
// would outlive a test that did not reset it.
void Load(TJXLImage& image, const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes);
    image.LoadFromStream(stream);
}

// Alpha is filled even for an opaque picture, so a caller whose reference has no alpha must clear
// it before comparing.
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

// The first fact of that name wins. An absent one gives "(none)", so a test can check for absence
// like any other value.
std::string Fact(const TGraphic& graphic, const std::string& name)
{
    for (const TGraphicFact& fact : graphic.Facts())
        if (fact.Name == name)
            return fact.Value;
    return "(none)";
}

// Unsigned arithmetic wraps, so the hash gives the same byte on every run for the same x, y and
// channel. The top byte is taken because the multiplication carries the low bits upwards. Noise(0,
// 0, 0) is 0.
uint8_t Noise(int x, int y, int c)
{
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                 static_cast<uint32_t>(c) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return static_cast<uint8_t>(h >> 24);
}

// Alpha is noise too, independent of the colours, so a decoder that multiplied colours by alpha
// would fail the lossless comparison.
Rgba NoisePixel(int x, int y) { return {Noise(x, y, 0), Noise(x, y, 1), Noise(x, y, 2), Noise(x, y, 3)}; }

// The destructor sets the limit to 0 rather than to its earlier value, so two of these must not be
// nested. Copying is deleted because a copy's end would lift the limit early.
class MaxBytesLimit {
public:
    explicit MaxBytesLimit(int64_t bytes) { TBitmap::SetMaxBytes(bytes); }
    ~MaxBytesLimit() { TBitmap::SetMaxBytes(0); }
    MaxBytesLimit(const MaxBytesLimit&) = delete;
    MaxBytesLimit& operator=(const MaxBytesLimit&) = delete;
};

// The corpus: references by djxl, the same library; one level for its
// rounding of the samples it decodes in floating point.
class JxlCorpus : public testsupport::CorpusTest {};

} // namespace

TEST_P(JxlCorpus, DecodesToItsReference)
{
    TPicture picture;
    TGraphic* graphic = LoadThroughPicture(picture);
    if (!graphic)
        return;
    auto* jxl = dynamic_cast<TJXLImage*>(graphic);
    ASSERT_NE(jxl, nullptr) << graphic->ClassType().ClassName;
    EXPECT_TRUE(jxl->Complete());
    // A shown row states the stored size; the reference has the shown one.
    if (const auto size = testsupport::StatedSize(Row()); size && !testsupport::IsShownRow(Row())) {
        EXPECT_EQ(jxl->GetWidth(), size->first);
        EXPECT_EQ(jxl->GetHeight(), size->second);
    }
    const Image expected = Reference();
    Image got = Pixels(*jxl);
    // Pixels always fills alpha, and a full vector would not match the reference's empty one.
    if (expected.alpha.empty())
        got.alpha.clear();
    EXPECT_TRUE(testsupport::MatchesReference(got, expected, {1, std::nullopt}));
}

INSTANTIATE_CORPUS_TEST(Corpus, JxlCorpus, "jxl");
// Converted from their profiles to sRGB; libjxl applies the codestream's
// orientation itself, so every shown row needs only the colours.
INSTANTIATE_CORPUS_TEST(Shown, JxlCorpus, "jxl-shown");

// Lossless files come back sample for sample, with or without alpha, bare
// or in the container; without alpha every pixel is opaque.
TEST(JxlPictures, LosslessKeepsEverySample)
{
    for (const bool alpha : {false, true})
        for (const bool container : {false, true}) {
            SCOPED_TRACE(std::string(alpha ? "alpha" : "opaque") + (container ? ", container" : ", codestream"));
            Options options;
            options.alpha = alpha;
            options.container = container;
            // Unequal sides let the size checks below catch width and height being swapped.
            const Bytes file = Encode(37, 23, NoisePixel, options);
            TJXLImage image;
            Load(image, file);
            // The sizes are asserted, not merely expected, because the loop below would read past
            // the rows of a smaller bitmap.
            ASSERT_EQ(image.GetWidth(), 37);
            ASSERT_EQ(image.GetHeight(), 23);
            EXPECT_EQ(image.HasAlpha(), alpha);
            for (int y = 0; y < 23; ++y)
                for (int x = 0; x < 37; ++x) {
                    const Rgba want = NoisePixel(x, y);
                    const uint8_t* p = image.ScanLine(y) + 4 * x;
                    ASSERT_EQ((Rgba{p[2], p[1], p[0], p[3]}), (Rgba{want[0], want[1], want[2], alpha ? want[3] : uint8_t{255}}))
                        << "pixel " << x << ", " << y;
                }
            EXPECT_EQ(Fact(image, "Coding"), "Original colours (lossless or modular)");
        }
}

TEST(JxlPictures, LossyStaysNearTheSource)
{
    // No channel wraps in its byte: red reaches 126, green 141, and blue runs from 53 to 163. A
    // wrap would put a hard edge into the smooth picture and raise the lossy error.
    const auto smooth = [](int x, int y) {
        return Rgba{static_cast<uint8_t>(2 * x), static_cast<uint8_t>(3 * y), static_cast<uint8_t>(100 + x - y), 255};
    };
    Options options;
    options.lossless = false;
    options.distance = 0.5f;
    TJXLImage image;
    Load(image, Encode(64, 48, smooth, options));
    EXPECT_FALSE(image.HasAlpha());
    int worst = 0;
    int64_t total = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const Rgba want = smooth(x, y);
            const uint8_t* p = image.ScanLine(y) + 4 * x;
            for (int k = 0; k < 3; ++k) {
                // Index 2 - k turns the stored blue, green, red into red, green, blue: k = 0 reads
                // p[2]. Both bytes are promoted to int, so the difference can be negative before
                // abs.
                const int error = std::abs(p[2 - k] - want[static_cast<size_t>(k)]);
                worst = std::max(worst, error);
                total += error;
            }
            ASSERT_EQ(p[3], 255);
        }
    // Red, green and blue in their places, and near: a few levels on
    // average, more only at the picture's edges.
    EXPECT_LE(worst, 24);
    // There are 64 * 48 * 3 = 9216 samples, so the bound of 18432 is an average error of 2 levels.
    EXPECT_LE(total, 2 * 64 * 48 * 3);
    EXPECT_EQ(Fact(image, "Coding"), "XYB (lossy)");
}

// The codestream's orientation is applied; sizes swap for 5 to 8.
TEST(JxlPictures, TheOrientationIsApplied)
{
    const auto corner = [](int x, int y) {
        return x < 8 && y < 4 ? Rgba{250, 0, 0, 255} : Rgba{0, 0, 250, 255};
    };
    // Each red point is where the stored pixel (1, 1) lands. Turning clockwise sends (x, y) of the
    // 24 x 12 picture to (11 - y, x), so (1, 1) is shown at (10, 1), inside the red block that now
    // covers x 8 to 11 and y 0 to 7.
    const struct {
        JxlOrientation orientation;
        int width, height;
        int redX, redY; // a pixel of the red corner as shown
    } cases[] = {
        {JXL_ORIENT_IDENTITY, 24, 12, 1, 1},
        {JXL_ORIENT_FLIP_HORIZONTAL, 24, 12, 22, 1},
        {JXL_ORIENT_ROTATE_180, 24, 12, 22, 10},
        {JXL_ORIENT_FLIP_VERTICAL, 24, 12, 1, 10},
        {JXL_ORIENT_TRANSPOSE, 12, 24, 1, 1},
        {JXL_ORIENT_ROTATE_90_CW, 12, 24, 10, 1},
        {JXL_ORIENT_ANTI_TRANSPOSE, 12, 24, 10, 22},
        {JXL_ORIENT_ROTATE_90_CCW, 12, 24, 1, 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(static_cast<int>(c.orientation)));
        Options options;
        options.orientation = c.orientation;
        TJXLImage image;
        // The size shown is told once, from the header, before the pixels.
        EXPECT_EQ(testsupport::SizesToldBeforeDecoding(image, Encode(24, 12, corner, options)),
                  (std::vector<std::pair<int, int>>{{c.width, c.height}}));
        // The image was already loaded by the call that collected the sizes, so there is no
        // separate Load here.
        ASSERT_EQ(image.GetWidth(), c.width);
        ASSERT_EQ(image.GetHeight(), c.height);
        EXPECT_EQ(image.ScanLine(c.redY)[4 * c.redX + 2], 250);
        // The opposite corner is blue.
        EXPECT_EQ(image.ScanLine(c.height - 1 - c.redY)[4 * (c.width - 1 - c.redX) + 2], 0);
    }
}

TEST(JxlShortFiles, ShowWhatWasDecodedOrAreRefused)
{
    Options options;
    options.lossless = false;
    const Bytes whole = Encode(512, 512, NoisePixel, options);
    {
        SCOPED_TRACE("cut at two thirds");
        TJXLImage image;
        // Unlike the refused files below, a cut inside the picture data must load without an
        // exception; the loss shows only in Complete and its fact.
        Load(image, Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(whole.size() * 2 / 3)));
        EXPECT_EQ(image.GetWidth(), 512);
        EXPECT_FALSE(image.Complete());
        EXPECT_EQ(Fact(image, "Complete"), "No: the file ends before the picture does");
    }
    const struct {
        const char* name;
        Bytes bytes;
        const char* message;
    } refused[] = {
        {"empty", {}, "JPEG XL image is not valid: the file starts with neither a codestream nor a container signature"},
        {"signature only", {0xFF, 0x0A}, "JPEG XL image is not valid: the file ends inside its headers"},
        {"no frame", HeaderClaiming(16, 16), "JPEG XL image is not valid: "},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        TJXLImage image;
        const auto refusal = testsupport::RefusalOf<EInvalidGraphic>([&] { Load(image, c.bytes); });
        ASSERT_TRUE(refusal);
        // rfind from position 0 tests for a prefix. The "no frame" case gives only the common
        // start of the message and leaves the rest open.
        EXPECT_EQ(refusal->message.rfind(c.message, 0), 0u) << refusal->message;
        EXPECT_TRUE(image.GetEmpty());
    }
}

TEST(JxlDeclaredSize, AHugeClaimOverAFewBytesIsRefusedBeforeAllocating)
{
    // The claim is 2^40 pixels, about 4 TB at four bytes each, against the limit of 1 MB set
    // below.
    const Bytes header = HeaderClaiming(1 << 20, 1 << 20);
    ASSERT_LT(header.size(), 20u);
    const MaxBytesLimit limit(int64_t{1} << 20);
    TJXLImage image;
    // A good picture is loaded first, so that the width of 8 checked at the end shows that a
    // refused load leaves the previous picture in place. Its 256 bytes fit the limit.
    Load(image, Encode(8, 8, NoisePixel));
    const auto start = std::chrono::steady_clock::now();
    const auto refusal = testsupport::RefusalOf([&] { Load(image, header); });
    // The time bound would catch a refusal that came only after long work; the steady clock is not
    // moved by changes to the system time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->className, "EInvalidGraphic");
    EXPECT_EQ(refusal->message.rfind("JPEG XL image is not valid: the header declares 1048576 x 1048576 pixels", 0), 0u)
        << refusal->message;
    EXPECT_EQ(image.GetWidth(), 8);
}

TEST(JxlSignature, IsTheCodestreamOrTheContainer)
{
    const auto signature = TJXLImage::StaticClass().Traits.Signature;
    ASSERT_NE(signature, nullptr);
    const uint8_t codestream[] = {0xFF, 0x0A, 0x00};
    const uint8_t container[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    // JPEG shares the codestream's first byte, 0xFF, so the second byte has to decide.
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF};
    EXPECT_TRUE(signature(codestream, sizeof codestream));
    EXPECT_TRUE(signature(container, sizeof container));
    // Eleven of the container's twelve signature bytes are not enough.
    EXPECT_FALSE(signature(container, sizeof container - 1));
    EXPECT_FALSE(signature(jpeg, sizeof jpeg));
}

TEST(JxlFacts, NameDepthAlphaProfileAndReconstruction)
{
    REQUIRE_SHARED_CORPUS();
    TJXLImage image;
    Load(image, testsupport::ReadFileBytes(testsupport::CorpusDir() / "jxl/conformance/grayscale_jpeg/input.jxl"));
    EXPECT_EQ(image.FormatName(), "JPEG XL");
    EXPECT_EQ(Fact(image, "Bit depth"), "8 bits a sample");
    EXPECT_EQ(Fact(image, "Alpha"), "No");
    EXPECT_EQ(Fact(image, "JPEG reconstruction"), "Yes");
    TJXLImage alpha;
    Load(alpha, testsupport::ReadFileBytes(testsupport::CorpusDir() / "jxl/conformance/upsampling/input.jxl"));
    EXPECT_EQ(Fact(alpha, "Alpha"), "Yes");
    // Without reconstruction data this fact is absent, whereas "Animated" is stated as "No".
    EXPECT_EQ(Fact(alpha, "JPEG reconstruction"), "(none)");
    EXPECT_EQ(Fact(alpha, "Animated"), "No");
}

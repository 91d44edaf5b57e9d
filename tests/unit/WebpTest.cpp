// The WebP graphic: the corpus against libwebp's own tool, facts, files cut
// short or lying about their sizes, declared sizes refused before any
// allocation, an animation's first frame on its canvas, and drawing alpha
// over the window's colour.
#include "codecs/webp/TWebPImage.h"
#include "core/Exception.h"
#include "CorpusHarness.h"
#include "graphics/RowShrinker.h"
#include "graphics/TBitmap.h"
#include "graphics/TPicture.h"
#include "TestSupport.h"
#include "WebpFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace webpfixtures;
using testsupport::Image;

namespace {

void Load(TWebPImage& image, const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes);
    image.LoadFromStream(stream);
}

// The bitmap's pixels, colour and alpha.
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

// The picture's samples as the bitmap holds them.
std::vector<uint8_t> Rows(const TBitmap& bitmap, int from, int to)
{
    std::vector<uint8_t> bytes;
    for (int y = from; y < to; ++y) {
        const uint8_t* row = bitmap.ScanLine(y);
        bytes.insert(bytes.end(), row, row + bitmap.GetWidth() * 4);
    }
    return bytes;
}

std::string Fact(const TGraphic& graphic, const std::string& name)
{
    for (const TGraphicFact& fact : graphic.Facts())
        if (fact.Name == name)
            return fact.Value;
    return "(none)";
}

class MaxBytesLimit {
public:
    explicit MaxBytesLimit(int64_t bytes) { TBitmap::SetMaxBytes(bytes); }
    ~MaxBytesLimit() { TBitmap::SetMaxBytes(0); }
    MaxBytesLimit(const MaxBytesLimit&) = delete;
    MaxBytesLimit& operator=(const MaxBytesLimit&) = delete;
};

// ---------------------------------------------------------------------------
// The corpus: references made by libwebp's dwebp (animations: the first
// frame cut out, then dwebp), the same library, so every sample and alpha
// byte is equal.

class WebpCorpus : public testsupport::CorpusTest {};

} // namespace

TEST_P(WebpCorpus, DecodesToItsReference)
{
    TPicture picture;
    TGraphic* graphic = LoadThroughPicture(picture);
    if (!graphic)
        return;
    auto* webp = dynamic_cast<TWebPImage*>(graphic);
    ASSERT_NE(webp, nullptr) << graphic->ClassType().ClassName;
    const TBitmap& bitmap = webp->DecodeNow();
    EXPECT_EQ(webp->ShownPixels(), &bitmap);
    EXPECT_EQ(bitmap.PixelFormat(), pf32bit);
    EXPECT_TRUE(webp->Complete());
    if (const auto size = testsupport::StatedSize(Row())) {
        EXPECT_EQ(webp->GetWidth(), size->first);
        EXPECT_EQ(webp->GetHeight(), size->second);
    }
    // A picture without alpha must be opaque, and a PPM reference asks for
    // 255. Three files that declare alpha have PPM references (dwebp -ppm):
    // only their colours are compared.
    const Image expected = Reference();
    Image got = Pixels(bitmap);
    if (webp->HasAlpha() && expected.alpha.empty())
        got.alpha.clear();
    EXPECT_TRUE(testsupport::MatchesReference(got, expected));
}

INSTANTIATE_CORPUS_TEST(Corpus, WebpCorpus, "webp");
// Pillow's orientation set: the reference is the picture turned.
INSTANTIATE_CORPUS_TEST(Shown, WebpCorpus, "webp-shown", testsupport::NeedsOnlyOrientation);

TEST(WebpFacts, NameTheCompressionAlphaAndFrames)
{
    REQUIRE_SHARED_CORPUS();
    struct Row {
        const char* file;
        const char* compression;
        const char* alpha;
        const char* animated;
        const char* frames;
    };
    const Row rows[] = {
        {"webp/libwebp-test-data/test.webp", "Lossy", "No", "No", "(none)"},
        {"webp/libwebp-test-data/alpha_filter_2_method_1.webp", "Lossy", "Yes", "No", "(none)"},
        {"webp/libwebp-test-data/lossless_vec_2_5.webp", "Lossless", "No", "No", "(none)"},
        {"webp/libwebp-test-data/dual_transform.webp", "Lossless", "Yes", "No", "(none)"},
        // 42 lossless frames; the extended header says it has alpha.
        {"webp/pillow/iss634.webp", "Lossless", "Yes", "Yes", "42"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        TWebPImage image;
        Load(image, testsupport::ReadFileBytes(testsupport::CorpusDir() / row.file));
        EXPECT_EQ(image.FormatName(), "WebP");
        EXPECT_EQ(Fact(image, "Compression"), row.compression);
        EXPECT_EQ(Fact(image, "Alpha"), row.alpha);
        EXPECT_EQ(Fact(image, "Animated"), row.animated);
        EXPECT_EQ(Fact(image, "Frames"), row.frames);
        EXPECT_EQ(Fact(image, "Complete"), "(none)");
    }
}

// ---------------------------------------------------------------------------
// Files that are not WebP, or not whole.

TEST(WebpRefusals, NameTheReason)
{
    const std::vector<uint8_t> lossy = Encode(NoisePicture(32, 32), false);
    std::vector<uint8_t> wave = lossy;
    std::memcpy(wave.data() + 8, "WAVE", 4);
    std::vector<uint8_t> riffTooSmall = lossy; // smaller than its image chunk
    WriteU32(riffTooSmall, kRiffSizeOffset, 40);
    std::vector<uint8_t> unknownChunk = lossy;
    std::memcpy(unknownChunk.data() + kFirstChunk, "VP8Q", 4);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"empty", {}, "WebP image is not valid: the file is shorter than its 12-byte RIFF header"},
        {"another RIFF", wave, "WebP image is not valid: the file does not start with a RIFF header of type WEBP"},
        {"headers only", {lossy.begin(), lossy.begin() + 20}, "WebP image is not valid: the file ends inside its headers"},
        {"RIFF size below the chunk's", riffTooSmall, "WebP image is not valid: the data is corrupt"},
        {"no image chunk", unknownChunk, "WebP image is not valid: the data is corrupt"},
        {"cut before the first row", {lossy.begin(), lossy.begin() + 60},
         "WebP image is not valid: the file ends before the first row of pixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TWebPImage image;
        // Refused on opening, or, for damage past the headers, by the decode.
        const auto refusal = testsupport::RefusalOf<EInvalidGraphic>([&] {
            Load(image, c.bytes);
            image.DecodeNow();
        });
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->message, c.message);
        EXPECT_EQ(image.RowsDecoded(), 0);
    }
}

TEST(WebpSignature, IsRiffOfTypeWebp)
{
    const auto signature = TWebPImage::StaticClass().Traits.Signature;
    ASSERT_NE(signature, nullptr);
    const std::vector<uint8_t> file = Encode(NoisePicture(4, 4), true);
    EXPECT_TRUE(signature(file.data(), file.size()));
    EXPECT_FALSE(signature(file.data(), 11));
    const uint8_t wave[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    EXPECT_FALSE(signature(wave, sizeof wave));
}

// A file cut in the middle of its image data shows the rows that arrived,
// exactly as the whole file decodes them, and the rest as opaque black (the
// picture has no alpha); it says so in its facts.
TEST(WebpShortFiles, ShowTheRowsThatArrived)
{
    for (const bool lossless : {false, true}) {
        SCOPED_TRACE(lossless ? "lossless" : "lossy");
        const std::vector<uint8_t> whole = Encode(NoisePicture(64, 256), lossless);
        TWebPImage full;
        Load(full, whole);
        const TBitmap& fullPixels = full.DecodeNow();
        ASSERT_TRUE(full.Complete());

        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
        TWebPImage image;
        Load(image, cut);
        EXPECT_EQ(image.GetWidth(), 64);
        EXPECT_EQ(image.GetHeight(), 256);
        const TBitmap& pixels = image.DecodeNow();
        EXPECT_FALSE(image.Complete());
        EXPECT_EQ(Fact(image, "Complete"), "No: the file ends before the picture does");
        // The rows decoded: those equal to the whole file's, from the top.
        int decoded = 0;
        while (decoded < 256 && Rows(pixels, decoded, decoded + 1) == Rows(fullPixels, decoded, decoded + 1))
            ++decoded;
        EXPECT_GT(decoded, 32);
        EXPECT_LT(decoded, 224);
        // The last decoded row may be the first blank one; the rest are blank.
        std::vector<uint8_t> black;
        for (int i = 0; i < 64; ++i)
            black.insert(black.end(), {0, 0, 0, 255});
        for (int y = decoded + 1; y < 256; ++y)
            ASSERT_EQ(Rows(pixels, y, y + 1), black) << "row " << y;
    }
}

// A RIFF size larger than the file: the image data is all there, and the
// picture is whole.
TEST(WebpShortFiles, ARiffSizePastTheEndStillShowsAWholePicture)
{
    const std::vector<uint8_t> whole = Encode(NoisePicture(40, 30), false);
    std::vector<uint8_t> lying = whole;
    WriteU32(lying, kRiffSizeOffset, 0x7FFFFFF0);
    TWebPImage expected;
    Load(expected, whole);
    TWebPImage image;
    Load(image, lying);
    const TBitmap& pixels = image.DecodeNow();
    EXPECT_TRUE(image.Complete());
    EXPECT_EQ(Rows(pixels, 0, 30), Rows(expected.DecodeNow(), 0, 30));
}

// ---------------------------------------------------------------------------
// Declared sizes: past 16 megapixels, a header may declare only what its
// bytes could describe, and the refusal comes before the pixels are taken.

TEST(WebpDeclaredSize, HugeClaimsOverAFewBytesAreRefusedBeforeAllocating)
{
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"lossy frame header", LossyClaiming(16383, 16383)},
        {"lossless header", LosslessClaiming(16383, 16383)},
        {"animation canvas", Animation(16383, 16383, {{0, 0, 1, 1, Encode(NoisePicture(1, 1), true)}})},
    };
    // Far below the picture's size: an allocation would fail with
    // EOutOfResources instead of the reader's own refusal.
    const MaxBytesLimit limit(int64_t{1} << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.bytes.size(), 400u);
        // The graphic is left empty.
        TWebPImage image;
        Load(image, Encode(NoisePicture(8, 8), true));
        const auto start = std::chrono::steady_clock::now();
        const auto refusal = testsupport::RefusalOf([&] { Load(image, c.bytes); });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->className, "EInvalidGraphic");
        EXPECT_EQ(refusal->message.rfind("WebP image is not valid: the header declares 16383 x 16383 pixels, more "
                                         "than " + std::to_string(c.bytes.size()) + " bytes",
                                         0),
                  0u)
            << refusal->message;
        EXPECT_TRUE(image.GetEmpty());
    }
}

// What libwebp's encoder makes of one flat colour just past 16 megapixels
// (about 24000 pixels a byte) stays inside the lossless bound.
TEST(WebpDeclaredSize, AFlatColourPastSixteenMegapixelsLoads)
{
    const std::vector<uint8_t> flat =
        Encode(MakePicture(4096, 4097, [](int, int) { return Bgra{90, 30, 200, 255}; }), true);
    TWebPImage image;
    Load(image, flat);
    EXPECT_EQ(image.GetHeight(), 4097);
    const uint8_t* last = image.DecodeNow().ScanLine(4096) + 4095 * 4;
    EXPECT_EQ((Bgra{last[0], last[1], last[2], last[3]}), (Bgra{90, 30, 200, 255}));
}

// ---------------------------------------------------------------------------
// Animations: the first frame at its place on a transparent canvas; the
// frames' kinds in the facts.

TEST(WebpAnimation, ShowsTheFirstFrameOnItsCanvas)
{
    const Picture firstFrame = MakePicture(3, 2, [](int x, int y) {
        return Bgra{static_cast<uint8_t>(10 * x), static_cast<uint8_t>(20 * y), 200, static_cast<uint8_t>(100 + x)};
    });
    const std::vector<uint8_t> file = Animation(8, 6,
                                                {{2, 4, 3, 2, Encode(firstFrame, true)},
                                                 {0, 0, 8, 6, Encode(NoisePicture(8, 6), false)}});
    TWebPImage image;
    Load(image, file);
    ASSERT_EQ(image.GetWidth(), 8);
    ASSERT_EQ(image.GetHeight(), 6);
    EXPECT_TRUE(image.HasAlpha());
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) {
            SCOPED_TRACE("pixel " + std::to_string(x) + ", " + std::to_string(y));
            const uint8_t* p = image.DecodeNow().ScanLine(y) + 4 * x;
            Bgra want{0, 0, 0, 0};
            if (x >= 2 && x < 5 && y >= 4)
                std::memcpy(want.data(), &firstFrame.bgra[static_cast<size_t>(4 * ((y - 4) * 3 + x - 2))], 4);
            EXPECT_EQ((Bgra{p[0], p[1], p[2], p[3]}), want);
        }
    EXPECT_EQ(Fact(image, "Compression"), "Mixed");
    EXPECT_EQ(Fact(image, "Animated"), "Yes");
    EXPECT_EQ(Fact(image, "Frames"), "2");
}

TEST(WebpAnimation, AFirstFrameOutsideTheCanvasIsRefused)
{
    // ANMF says 2 x 2 at (6, 0), which the demuxer takes as inside an 8 x 6
    // canvas; the frame's own bitstream is 4 x 4.
    const std::vector<uint8_t> file = Animation(8, 6, {{6, 0, 2, 2, Encode(NoisePicture(4, 4), true)}});
    TWebPImage image;
    const auto refusal = testsupport::RefusalOf<EInvalidGraphic>([&] { Load(image, file); });
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->message.find("WebP image is not valid: "), std::string::npos) << refusal->message;
}

// ---------------------------------------------------------------------------
// Notifications and drawing alpha over a colour.

TEST(WebpLoad, SendsStartingAndEndingThenAChange)
{
    std::vector<std::string> order;
    TWebPImage image;
    image.OnChange = [&](TObject*) { order.push_back("change"); };
    image.OnProgress = [&](TObject*, TProgressStage stage, uint8_t percent, bool, const TRect&, const std::string&) {
        order.push_back((stage == psStarting ? "starting " : stage == psEnding ? "ending " : "running ") +
                        std::to_string(percent));
    };
    Load(image, Encode(NoisePicture(16, 16), false));
    EXPECT_EQ(order, (std::vector<std::string>{"starting 0", "ending 100", "change"}));
}

TEST(WebpComposeOver, BlendsOnceWithRoundingAndKeepsAlpha)
{
    // Lossless keeps every sample; background red 0x20, green 0x40, blue 0x80.
    const std::vector<Bgra> pixels = {{0, 100, 200, 128}, {77, 66, 55, 0}, {1, 2, 3, 255}, {255, 255, 255, 1}};
    const Picture picture = MakePicture(4, 1, [&](int x, int) { return pixels[static_cast<size_t>(x)]; });
    TWebPImage image;
    Load(image, Encode(picture, true));
    ASSERT_TRUE(image.HasAlpha());
    image.ComposeOver(0x204080);
    // (c * a + bg * (255 - a) + 127) / 255, worked by hand.
    const std::vector<Bgra> want = {{64, 82, 116, 128}, {128, 64, 32, 0}, {1, 2, 3, 255}, {128, 65, 33, 1}};
    const auto got = [&] {
        std::vector<Bgra> out;
        for (int x = 0; x < 4; ++x) {
            const uint8_t* p = image.DecodeNow().ScanLine(0) + 4 * x;
            out.push_back({p[0], p[1], p[2], p[3]});
        }
        return out;
    };
    EXPECT_EQ(got(), want);
    image.ComposeOver(0xFFFFFF);
    EXPECT_EQ(got(), want);
}

TEST(WebpComposeOver, LeavesAPictureWithoutAlphaAlone)
{
    TWebPImage image;
    Load(image, Encode(NoisePicture(8, 8), true));
    EXPECT_FALSE(image.HasAlpha());
    const TBitmap& pixels = image.DecodeNow();
    const uint64_t version = pixels.PixelsVersion();
    const std::vector<uint8_t> before = Rows(pixels, 0, 8);
    image.ComposeOver(0x204080);
    EXPECT_EQ(pixels.PixelsVersion(), version);
    EXPECT_EQ(Rows(pixels, 0, 8), before);
}

// Fitted to the window, a still picture is decoded straight at the window's
// size by libwebp's own scaling, alpha drawn over the window's colour: the
// average of the whole decoded picture's pixels within rounding, whether
// decoded when asked or prepared ahead; the whole picture is never held.
TEST(WebpFitted, ScaledDecodeIsTheAverageOfTheWholePicture)
{
    const auto pattern = [](bool alpha) {
        return MakePicture(96, 64, [alpha](int x, int y) {
            return Bgra{static_cast<uint8_t>(x * 2), static_cast<uint8_t>(y * 3), static_cast<uint8_t>(255 - x - y),
                        static_cast<uint8_t>(alpha ? (x + y) * 2 : 255)};
        });
    };
    constexpr uint32_t kBackground = 0x00336699;
    constexpr int kWidth = 24;
    constexpr int kHeight = 16;
    const struct {
        const char* name;
        bool lossless;
        bool alpha;
        int tolerance;
    } cases[] = {
        {"lossless with alpha", true, true, 2},
        {"lossy with alpha (averaged by us)", false, true, 0},
        // Scaled in YUV, chroma from its own half-size plane: a few levels
        // apart on smooth colours (a pattern whose colours swing from pixel
        // to pixel differs by more).
        {"lossy, opaque", false, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = Encode(pattern(c.alpha), c.lossless);
        TWebPImage whole;
        Load(whole, bytes);
        ASSERT_EQ(whole.HasAlpha(), c.alpha);
        whole.ComposeOver(kBackground);
        const TBitmap& bitmap = whole.DecodeNow();
        std::vector<uint32_t> want(size_t{kWidth} * kHeight);
        TRowShrinker shrinker(96, 64, kWidth, kHeight, reinterpret_cast<uint8_t*>(want.data()), kWidth * 4);
        for (int y = 0; y < 64; ++y)
            shrinker.AddRow(reinterpret_cast<const uint32_t*>(bitmap.ScanLine(y)));

        for (const bool prepared : {false, true}) {
            SCOPED_TRACE(prepared ? "prepared ahead" : "decoded when asked");
            TWebPImage image;
            Load(image, bytes);
            image.ComposeOver(kBackground);
            TBlock block;
            if (prepared) {
                image.PrepareDecodeAt(1, kWidth, kHeight);
                block = image.TakePreparedScreenPixels(kWidth, kHeight);
                ASSERT_TRUE(block);
            } else {
                block = AllocateBlock(want.size() * 4);
            }
            image.DecodeForScreen(block.get(), kWidth * 4, kWidth, kHeight);
            const uint8_t* got = block.get();
            int worst = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got[4 * i + 3], 255) << i;
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(int(got[4 * i + c]) - int((want[i] >> (8 * c)) & 0xFF)));
            }
            EXPECT_LE(worst, c.tolerance);
            EXPECT_FALSE(image.IsDecoded());
        }
    }
}

// The JPEG graphic: decoding against libjpeg's own tool, scaled sizes,
// progress notifications, lazy decoding and failures.
#include "codecs/jpeg/TJPEGImage.h"
#include "core/Exception.h"
#include "CorpusHarness.h"
#include "display/DisplayDepth.h"
#include "formats/TQRNJPEGImage.h"
#include "graphics/Orientation.h"
#include "graphics/TBitmap.h"
#include "graphics/TCanvas.h"
#include "graphics/TPicture.h"
#include "JpegFixtures.h"
#include "TestSupport.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <jerror.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::Image;

namespace {

// ---------------------------------------------------------------------------
// Helpers

void Load(TJPEGImage& image, const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes);
    image.LoadFromStream(stream);
}

std::string JpegError(int code) { return "JPEG error #" + std::to_string(code); }

// The bitmap's pixels as RGB triples, palette applied.
Image ToRgb(const TBitmap& bitmap)
{
    Image image{bitmap.GetWidth(), bitmap.GetHeight(), {}, {}};
    image.rgb.reserve(static_cast<size_t>(image.width) * image.height * 3);
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* row = bitmap.ScanLine(y);
        for (int x = 0; x < image.width; ++x) {
            if (bitmap.PixelFormat() == pf8bit) {
                const TPaletteEntry& e = bitmap.Palette().at(row[x]);
                image.rgb.insert(image.rgb.end(), {e.Red, e.Green, e.Blue});
            } else {
                const uint8_t* p = row + 3 * x;
                image.rgb.insert(image.rgb.end(), {p[2], p[1], p[0]});
            }
        }
    }
    return image;
}

// Samples without pattern: the entropy-coded data grows with the area, so a
// cut at a given fraction of the file falls at about that fraction of rows.
uint8_t Noise(int x, int y, int c)
{
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                 static_cast<uint32_t>(c) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return static_cast<uint8_t>(h >> 24);
}

// A smooth colour picture: every decoder stage has real work to do.
JpegFixture Photo(int width, int height, int components = 3)
{
    JpegFixture f;
    f.width = width;
    f.height = height;
    f.components = components;
    f.sample = [width, height](int x, int y, int c) {
        const int v = (x * 255 / std::max(1, width - 1) * (c + 1) + y * 255 / std::max(1, height - 1) * (3 - c)) / 3;
        return static_cast<uint8_t>(v & 0xFF);
    };
    return f;
}

struct ProgressEvent {
    TProgressStage stage;
    int percent;
    bool redraw;
    TRect rect;
    std::string msg;
};

// Records notifications; "change" entries are change notifications.
struct Recorder {
    std::vector<ProgressEvent> progress;
    std::vector<std::string> order; // "starting", "running", "ending", "change"

    void Attach(TJPEGImage& image)
    {
        image.OnChange = [this](TObject*) { order.push_back("change"); };
        image.OnProgress = [this](TObject*, TProgressStage stage, uint8_t percent, bool redraw, const TRect& r,
                                  const std::string& msg) {
            progress.push_back({stage, percent, redraw, r, msg});
            order.push_back(stage == psStarting ? "starting" : stage == psRunning ? "running" : "ending");
        };
    }
    int Count(TProgressStage stage) const
    {
        int n = 0;
        for (const ProgressEvent& e : progress)
            n += e.stage == stage;
        return n;
    }
};

// A hand-driven millisecond clock for the running-progress throttle.
uint64_t gFakeNow = 0;
uint64_t gFakeStep = 0;
int gFakePolls = 0;
uint64_t FakeTick()
{
    ++gFakePolls;
    gFakeNow += gFakeStep;
    return gFakeNow;
}

class FakeClock {
public:
    explicit FakeClock(uint64_t stepPerPoll)
    {
        gFakeNow = 1000000;
        gFakeStep = stepPerPoll;
        TJPEGImage::SetTickSource(FakeTick);
    }
    ~FakeClock() { TJPEGImage::SetTickSource(nullptr); }
};

class MaxBytesLimit {
public:
    explicit MaxBytesLimit(int64_t bytes) { TBitmap::SetMaxBytes(bytes); }
    ~MaxBytesLimit() { TBitmap::SetMaxBytes(0); }
};

// ---------------------------------------------------------------------------
// The public corpus: every file decodes like djpeg (references made with
// "djpeg -pnm" and "djpeg -pnm -scale 1/N"; for greyscale files, which we
// quantise, "djpeg -colors 236 -pnm"), or is refused as the manifest says.

class JpegCorpusTest : public testsupport::CorpusTest {};

// The scale whose reference is named name.sN.ext, and that name, for the
// full-size reference and every scaled one that exists beside it. A row
// whose only reference is a scaled one (name.sN.ext) has that one alone.
std::vector<std::pair<TJPEGScale, fs::path>> References(const fs::path& reference)
{
    fs::path stem = reference;
    const std::string ext = stem.extension().string();
    stem.replace_extension();
    const std::pair<TJPEGScale, const char*> only[] = {{jsHalf, ".s2"}, {jsQuarter, ".s4"}, {jsEighth, ".s8"}};
    for (const auto& [scale, suffix] : only)
        if (stem.extension() == suffix)
            return {{scale, reference}};
    std::vector<std::pair<TJPEGScale, fs::path>> result{{jsFullSize, reference}};
    if (stem.extension() == ".q236")
        stem.replace_extension();
    const std::pair<TJPEGScale, const char*> scaled[] = {{jsHalf, ".s2"}, {jsQuarter, ".s4"}, {jsEighth, ".s8"}};
    for (const auto& [scale, suffix] : scaled) {
        fs::path candidate = stem;
        candidate += suffix;
        candidate += ext;
        if (fs::exists(candidate))
            result.emplace_back(scale, candidate);
    }
    return result;
}

TEST_P(JpegCorpusTest, DecodesLikeDjpegOrIsRefused)
{
    const testsupport::ManifestRow& row = Row();
    const std::vector<uint8_t> bytes = Bytes();

    if (row.MustRefuse()) {
        // Refused at load (header) or at the first decode, always as EJPEG.
        EXPECT_THROW(
            {
                TJPEGImage image;
                image.SetPixelFormat(jf24Bit);
                Load(image, bytes);
                (void)image.DecodedBitmap();
            },
            EJPEG);
        return;
    }
    const auto size = testsupport::StatedSize(row);
    ASSERT_TRUE(size) << "no size in: " << row.expectation;
    const auto [width, height] = *size;
    if (!row.MustDecode()) {
        // Either way is right; a refusal must be one of ours.
        try {
            TJPEGImage image;
            Load(image, bytes);
            const TBitmap& bitmap = image.DecodedBitmap();
            EXPECT_EQ(bitmap.GetWidth(), width);
            EXPECT_EQ(bitmap.GetHeight(), height);
        } catch (const Exception&) {
        }
        return;
    }
    ASSERT_NE(row.reference, "-") << row.path;
    // Greyscale files are quantised: their reference is djpeg's -colors 236
    // output at full size only (the other scales are compared with djpeg).
    const bool quantised = row.reference.find(".q236.") != std::string::npos;
    int orientation = 1;
    {
        // The size, from the header alone: the stored one, turned when the
        // file's EXIF block says so (the reference is the stored picture).
        TJPEGImage image;
        Load(image, bytes);
        orientation = image.Orientation();
        const bool swaps = OrientationSwapsAxes(orientation);
        EXPECT_EQ(image.GetWidth(), swaps ? height : width);
        EXPECT_EQ(image.GetHeight(), swaps ? width : height);
        EXPECT_FALSE(image.IsDecoded());
    }
    for (const auto& [scale, reference] : References(ReferenceFile())) {
        if (quantised && scale != jsFullSize)
            continue;
        SCOPED_TRACE(reference.string());
        const Image expected = testsupport::Turned(testsupport::ReadPnm(reference), orientation);
        TJPEGImage image;
        image.SetPixelFormat(jf24Bit);
        Load(image, bytes);
        image.SetScale(scale);
        EXPECT_EQ(image.GetWidth(), expected.width);
        EXPECT_EQ(image.GetHeight(), expected.height);
        const TBitmap& bitmap = image.DecodedBitmap();
        EXPECT_EQ(bitmap.PixelFormat(), image.Grayscale() ? pf8bit : pf24bit);
        EXPECT_TRUE(testsupport::MatchesReference(ToRgb(bitmap), expected));
        if (scale == jsFullSize) {
            // Loaded from the file itself, the bytes are read back from it
            // a chunk at a time while decoding: the same pixels.
            TFileStream stream(File().string());
            TJPEGImage fromFile;
            fromFile.SetPixelFormat(jf24Bit);
            fromFile.LoadFromStream(stream);
            EXPECT_TRUE(testsupport::MatchesReference(ToRgb(fromFile.DecodedBitmap()), expected));
        }
    }
}

INSTANTIATE_CORPUS_TEST(Corpus, JpegCorpusTest, "jpeg");
// Shown with their ICC profiles' colours, converted to sRGB.
INSTANTIATE_CORPUS_TEST(Shown, JpegCorpusTest, "jpeg-shown", testsupport::NeedsOnlyColour);

// The rows whose reference is the picture as shown, EXIF orientation
// applied (djpeg at a reduced scale, then turned): the whole decode at that
// scale, and the decode for the window at the same size.
class JpegShownCorpusTest : public testsupport::CorpusTest {};

TEST_P(JpegShownCorpusTest, ShowsLikeDjpegTurned)
{
    const std::string reference = Row().reference;
    TJPEGScale scale = jsFullSize;
    for (const auto& [s, suffix] : {std::pair{jsHalf, ".s2."}, std::pair{jsQuarter, ".s4."}, std::pair{jsEighth, ".s8."}})
        if (reference.find(suffix) != std::string::npos)
            scale = s;
    const auto displayed = testsupport::DisplayedSize(Row());
    ASSERT_TRUE(displayed) << Row().expectation;
    const Image expected = Reference();

    TJPEGImage image;
    image.SetPixelFormat(jf24Bit);
    Load(image, Bytes());
    EXPECT_EQ(image.GetWidth(), displayed->first);
    EXPECT_EQ(image.GetHeight(), displayed->second);
    image.SetScale(scale);
    EXPECT_EQ(image.GetWidth(), expected.width);
    EXPECT_EQ(image.GetHeight(), expected.height);
    EXPECT_TRUE(testsupport::MatchesReference(ToRgb(image.DecodedBitmap()), expected));

    TJPEGImage forScreen;
    Load(forScreen, Bytes());
    forScreen.SetScale(scale);
    std::vector<uint32_t> pixels(static_cast<size_t>(expected.width) * expected.height);
    forScreen.DecodeForScreen(reinterpret_cast<uint8_t*>(pixels.data()), ptrdiff_t{expected.width} * 4, expected.width,
                              expected.height);
    Image got{expected.width, expected.height, {}, {}};
    for (const uint32_t p : pixels)
        got.rgb.insert(got.rgb.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
    EXPECT_TRUE(testsupport::MatchesReference(got, expected));
}

INSTANTIATE_CORPUS_TEST(Shown, JpegShownCorpusTest, "jpeg-shown", testsupport::NeedsOnlyOrientation);

// ---------------------------------------------------------------------------
// Every scale and both pixel formats against djpeg itself, when it is
// installed (package libjpeg-turbo-progs). Matching options:
//   colour file, jf24Bit:              djpeg -pnm -scale 1/N
//   greyscale file, or jf8Bit:         djpeg -colors 236 -pnm -scale 1/N
// (djpeg's defaults otherwise: two-pass quantiser, Floyd-Steinberg dither,
// islow DCT, fancy upsampling; we leave libjpeg's the same.)

bool HaveDjpeg() { return std::system("command -v djpeg >/dev/null 2>&1") == 0; }

TEST(JpegAgainstDjpeg, EveryScaleAndPixelFormatMatches)
{
    REQUIRE_SHARED_CORPUS();
    if (!HaveDjpeg()) {
        if (testsupport::InCI())
            FAIL() << "djpeg is missing in CI (libjpeg-turbo-progs)";
        GTEST_SKIP() << "djpeg not installed; install libjpeg-turbo-progs to compare every scale";
    }
    const fs::path corpus = testsupport::CorpusDir();
    testsupport::TempDir dir;
    int compared = 0;
    for (const testsupport::ManifestRow& row : testsupport::Manifest("jpeg")) {
        if (!row.MustDecode())
            continue;
        const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(corpus / row.path);
        for (TJPEGPixelFormat format : {jf24Bit, jf8Bit}) {
            for (int s = jsFullSize; s <= jsEighth; ++s) {
                TJPEGImage image;
                image.SetPixelFormat(format);
                Load(image, bytes);
                image.SetScale(static_cast<TJPEGScale>(s));
                // djpeg cannot write a quantised CMYK file as PNM.
                const bool cmyk = row.path.find("cmyk") != std::string::npos;
                if (cmyk && format == jf8Bit)
                    continue;
                const bool quantised = format == jf8Bit || image.Grayscale();
                const fs::path out = dir.Path() / "ref.pnm";
                const std::string command = std::string("djpeg ") + (quantised ? "-colors 236 " : "") +
                                            "-pnm -scale 1/" + std::to_string(1 << s) + " -outfile '" +
                                            out.string() + "' '" + (corpus / row.path).string() + "' 2>/dev/null";
                const int status = std::system(command.c_str());
                ASSERT_TRUE(fs::exists(out) && fs::file_size(out) > 0) << command << " status " << status;
                SCOPED_TRACE(command);
                // djpeg writes the picture as stored; ours is turned as its
                // EXIF block says.
                EXPECT_TRUE(testsupport::MatchesReference(
                    ToRgb(image.DecodedBitmap()), testsupport::Turned(testsupport::ReadPnm(out), image.Orientation())));
                fs::remove(out);
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 0);
}

// djpeg has no quantised CMYK output to compare with; the palette must
// still carry the colours, so the 8-bit picture, averaged over 8 x 8 blocks
// where the dither evens out, stays close to the 24-bit one.
TEST(JpegAgainstDjpeg, QuantisedCmykKeepsItsColours)
{
    JpegFixture f;
    f.width = 64;
    f.height = 48;
    f.components = 4;
    f.sample = [](int x, int y, int c) { return static_cast<uint8_t>(c == 3 ? 255 - y * 2 : 40 + (x + c * 20) * 2); };
    const std::vector<uint8_t> bytes = EncodeJpeg(f);
    TJPEGImage full;
    full.SetPixelFormat(jf24Bit);
    Load(full, bytes);
    TJPEGImage quantised;
    quantised.SetPixelFormat(jf8Bit);
    Load(quantised, bytes);
    const Image a = ToRgb(full.DecodedBitmap());
    const Image b = ToRgb(quantised.DecodedBitmap());
    ASSERT_EQ(a.rgb.size(), b.rgb.size());
    double worst = 0;
    for (int by = 0; by < 48; by += 8)
        for (int bx = 0; bx < 64; bx += 8)
            for (int c = 0; c < 3; ++c) {
                double sa = 0;
                double sb = 0;
                for (int y = by; y < by + 8; ++y)
                    for (int x = bx; x < bx + 8; ++x) {
                        sa += a.rgb[3 * (static_cast<size_t>(y) * 64 + x) + c];
                        sb += b.rgb[3 * (static_cast<size_t>(y) * 64 + x) + c];
                    }
                worst = std::max(worst, std::abs(sa - sb) / 64);
            }
    // About 7 when right; a palette left in inks is off by about 80.
    EXPECT_LT(worst, 16.0);
    EXPECT_EQ(quantised.DecodedBitmap().PixelFormat(), pf8bit);
}

// ---------------------------------------------------------------------------
// Header facts, sizes and pixel formats

TEST(TJPEGImageTest, ScaledSizesRoundUpBeforeAndAfterDecoding)
{
    const std::vector<uint8_t> bytes = EncodeJpeg(Photo(1001, 9));
    const struct {
        TJPEGScale scale;
        int width, height;
    } cases[] = {{jsFullSize, 1001, 9}, {jsHalf, 501, 5}, {jsQuarter, 251, 3}, {jsEighth, 126, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        TJPEGImage image;
        Load(image, bytes);
        image.SetScale(c.scale);
        EXPECT_EQ(image.Scale(), c.scale);
        EXPECT_EQ(image.GetWidth(), c.width);
        EXPECT_EQ(image.GetHeight(), c.height);
        EXPECT_FALSE(image.IsDecoded());
        const TBitmap& bitmap = image.DecodedBitmap();
        EXPECT_EQ(bitmap.GetWidth(), c.width);
        EXPECT_EQ(bitmap.GetHeight(), c.height);
        EXPECT_EQ(image.GetWidth(), c.width);
        EXPECT_EQ(image.GetHeight(), c.height);
    }
}

TEST(TJPEGImageTest, HeaderFactsAndDecodedPixelFormats)
{
    const struct {
        const char* name;
        int components;
        bool progressive;
        TJPEGPixelFormat format;
        bool grayscale;
        TPixelFormat decoded;
    } cases[] = {
        {"colour", 3, false, jf24Bit, false, pf24bit},
        {"colour, 8-bit", 3, false, jf8Bit, false, pf8bit},
        {"progressive colour", 3, true, jf24Bit, false, pf24bit},
        {"grey", 1, false, jf24Bit, true, pf8bit},
        {"progressive grey, 8-bit", 1, true, jf8Bit, true, pf8bit},
        {"CMYK", 4, false, jf24Bit, false, pf24bit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JpegFixture f = Photo(40, 24, c.components);
        f.progressive = c.progressive;
        TJPEGImage image;
        EXPECT_TRUE(image.GetEmpty());
        Load(image, EncodeJpeg(f));
        EXPECT_FALSE(image.GetEmpty());
        EXPECT_EQ(image.Grayscale(), c.grayscale);
        EXPECT_EQ(image.ProgressiveEncoding(), c.progressive);
        image.SetPixelFormat(c.format);
        EXPECT_EQ(image.PixelFormat(), c.format);
        const TBitmap& bitmap = image.DecodedBitmap();
        EXPECT_EQ(bitmap.PixelFormat(), c.decoded);
        if (c.decoded == pf8bit) {
            EXPECT_GT(bitmap.Palette().size(), 1u);
            EXPECT_LE(bitmap.Palette().size(), 236u);
        }
    }
}

TEST(TJPEGImageTest, NewGraphicsTakeThePixelFormatOfTheScreen)
{
    // The unit tests run as on a 32-bit screen.
    EXPECT_EQ(TJPEGImage::DefaultPixelFormat(), jf24Bit);
    EXPECT_EQ(TJPEGImage().PixelFormat(), jf24Bit);
}

TEST(TJPEGImageTest, RegisteredForJpgAndJpegWithTheViewersClassWinning)
{
    std::vector<std::pair<std::string, std::string>> jpegEntries;
    for (const TFileFormat& f : TPicture::FileFormats())
        if (f.GraphicClass->InheritsFrom(TJPEGImage::StaticClass())) {
            EXPECT_EQ(f.Description, "JPEG Image File");
            jpegEntries.emplace_back(f.Extension, f.GraphicClass->ClassName);
        }
    const std::vector<std::pair<std::string, std::string>> expected{{"jpeg", "TJPEGImage"},
                                                                    {"jpg", "TJPEGImage"},
                                                                    {"jpg", "TQRNJPEGImage"},
                                                                    {"jpeg", "TQRNJPEGImage"}};
    EXPECT_EQ(jpegEntries, expected);
    EXPECT_EQ(TPicture::FindExt("JPG"), &TQRNJPEGImage::StaticClass());
    EXPECT_EQ(TPicture::FindExt("Jpeg"), &TQRNJPEGImage::StaticClass());
}

// The start-up path as imgdump takes it: the screen's depth fixes the pixel
// format when the JPEG unit initialises.
TEST(TJPEGImageTest, OnAScreenOfEightBitsEveryJpegDecodesToEightBits)
{
    testsupport::TempDir dir;
    const fs::path file = dir.Write("photo.jpg", EncodeJpeg(Photo(40, 30)));
    const fs::path out = dir.Path() / "out.txt";
    const std::pair<int, const char*> cases[] = {{8, "pf8bit"}, {16, "pf24bit"}, {32, "pf24bit"}};
    for (const auto& [bits, format] : cases) {
        const std::string command = std::string("'") + IMGDUMP_PATH + "' --display-bits " + std::to_string(bits) +
                                    " '" + file.string() + "' >'" + out.string() + "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find(std::string("format=") + format), std::string::npos) << bits << ": " << text.str();
    }
}

// ---------------------------------------------------------------------------
// Lazy decoding, Scale and notifications

TEST(TJPEGImageTest, NotificationsOfOneDecodeInOrder)
{
    TJPEGImage image;
    Load(image, EncodeJpeg(Photo(48, 32)));
    Recorder recorder;
    recorder.Attach(image);
    (void)image.DecodedBitmap();

    // Shorter than the throttle interval: no running notification.
    const std::vector<std::string> order{"starting", "ending", "change"};
    EXPECT_EQ(recorder.order, order);
    ASSERT_EQ(recorder.progress.size(), 2u);
    const ProgressEvent& start = recorder.progress[0];
    EXPECT_EQ(start.percent, 0);
    EXPECT_FALSE(start.redraw);
    EXPECT_EQ(start.rect, TRect{});
    EXPECT_EQ(start.msg, "");
    const ProgressEvent& end = recorder.progress[1];
    EXPECT_EQ(end.percent, 100);
    EXPECT_TRUE(end.redraw); // new data marks the palette modified
    EXPECT_EQ(end.rect, TRect{});
    EXPECT_EQ(end.msg, "");
}

TEST(TJPEGImageTest, RunningNotificationsAreThrottledToHalfASecond)
{
    // 100 rows in one pass: every poll, one per call for rows, stands at a
    // new percentage, so only the clock decides which polls report. The
    // first poll only starts the clock.
    const std::vector<uint8_t> bytes = EncodeJpeg(Photo(64, 100));
    const struct {
        uint64_t msPerPoll;
        int (*expected)(int polls);
    } cases[] = {
        {0, [](int) { return 0; }},
        {250, [](int polls) { return (polls - 1) / 2; }},
        {499, [](int polls) { return (polls - 1) / 2; }},
        {500, [](int polls) { return polls - 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msPerPoll);
        FakeClock clock(c.msPerPoll);
        gFakePolls = 0;
        TJPEGImage image;
        Load(image, bytes);
        Recorder recorder;
        recorder.Attach(image);
        (void)image.DecodedBitmap();
        EXPECT_GT(gFakePolls, 10);
        EXPECT_EQ(recorder.Count(psRunning), c.expected(gFakePolls));
        EXPECT_EQ(recorder.order.front(), "starting");
        EXPECT_EQ(recorder.progress.back().stage, psEnding);
    }
}

TEST(TJPEGImageTest, RunningNotificationsCoverTheNewRowsWithRisingPercentages)
{
    // Half a second per poll, so every poll whose percentage moved reports.
    // The 8-bit decode makes two passes over the rows (the quantiser's
    // count, then the output), so the row count starts over once.
    for (TJPEGPixelFormat format : {jf24Bit, jf8Bit}) {
        SCOPED_TRACE(format);
        FakeClock clock(500);
        TJPEGImage image;
        image.SetPixelFormat(format);
        Load(image, EncodeJpeg(Photo(64, 400)));
        Recorder recorder;
        recorder.Attach(image);
        (void)image.DecodedBitmap();

        int lastPercent = 0;
        std::optional<int> reportedRow = 0;
        bool startedOver = false;
        for (const ProgressEvent& e : recorder.progress) {
            if (e.stage != psRunning)
                continue;
            EXPECT_GT(e.percent, lastPercent);
            EXPECT_LE(e.percent, 100);
            lastPercent = e.percent;
            EXPECT_EQ(e.rect.Left, 0);
            EXPECT_EQ(e.rect.Right, 64);
            if (reportedRow) {
                EXPECT_EQ(e.rect.Top, *reportedRow);
            }
            EXPECT_LE(e.rect.Top, e.rect.Bottom);
            EXPECT_EQ(e.redraw, e.rect.Height() >= 4);
            EXPECT_EQ(e.msg, "");
            // Rows are polled before they are read, so only a pass that
            // started over reaches the bottom; its rectangle runs there from
            // the last row reported, and the next one starts wherever the
            // new pass had got to.
            if (e.rect.Bottom == 400) {
                startedOver = true;
                reportedRow.reset();
            } else {
                EXPECT_LT(e.rect.Bottom, 400);
                reportedRow = e.rect.Bottom;
            }
        }
        EXPECT_GT(recorder.Count(psRunning), 3);
        EXPECT_EQ(startedOver, format == jf8Bit);
    }
}

TEST(TJPEGImageTest, RequestsDuringDecodingGetTheSameBitmapWithoutDecodingAgain)
{
    FakeClock clock(500);
    TJPEGImage image;
    Load(image, EncodeJpeg(Photo(64, 200)));
    std::vector<const TBitmap*> seen;
    int starts = 0;
    image.OnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&, const std::string&) {
        starts += stage == psStarting;
        if (stage != psStarting) {
            EXPECT_TRUE(image.IsDecoded());
            seen.push_back(&image.DecodedBitmap());
        }
    };
    const TBitmap* decoded = &image.DecodedBitmap();
    EXPECT_EQ(starts, 1);
    ASSERT_GE(seen.size(), 2u); // running and ending
    for (const TBitmap* b : seen)
        EXPECT_EQ(b, decoded);
    EXPECT_EQ(&image.DecodedBitmap(), decoded);
    EXPECT_EQ(starts, 1);
}

TEST(TJPEGImageTest, ScaleToTheCurrentValueKeepsTheBitmapAndAnotherDropsIt)
{
    TJPEGImage image;
    Load(image, EncodeJpeg(Photo(80, 40)));
    image.SetScale(jsHalf);
    const TBitmap* decoded = &image.DecodedBitmap();
    Recorder recorder;
    recorder.Attach(image);

    image.SetScale(jsHalf);
    EXPECT_TRUE(image.IsDecoded());
    EXPECT_EQ(&image.DecodedBitmap(), decoded);
    EXPECT_TRUE(recorder.order.empty());

    image.SetScale(jsQuarter);
    EXPECT_FALSE(image.IsDecoded());
    EXPECT_EQ(recorder.order, std::vector<std::string>{"change"});
    EXPECT_EQ(image.GetWidth(), 20);
    EXPECT_EQ(image.DecodedBitmap().GetWidth(), 20);
}

TEST(TJPEGImageTest, DrawingDecodesAndStretchesTheBitmap)
{
    TJPEGImage image;
    Load(image, EncodeJpeg(Photo(32, 16)));
    QImage target(32, 16, QImage::Format_RGB32);
    target.fill(Qt::black);
    {
        QPainter painter(&target);
        TCanvas canvas(painter);
        image.Draw(canvas, {0, 0, 32, 16});
    }
    ASSERT_TRUE(image.IsDecoded());
    const Image decoded = ToRgb(image.DecodedBitmap());
    for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {17, 9}, {31, 15}}) {
        const QRgb p = target.pixel(x, y);
        const size_t i = 3 * (static_cast<size_t>(y) * 32 + x);
        EXPECT_EQ(qRed(p), decoded.rgb[i]) << x << "," << y;
        EXPECT_EQ(qGreen(p), decoded.rgb[i + 1]);
        EXPECT_EQ(qBlue(p), decoded.rgb[i + 2]);
    }
}

// The viewer reduces the bitmap from its psEnding handler.
TEST(TJPEGImageTest, ReduceToDisplayAtTheEndOfDecodingReducesTheBitmapJustDecoded)
{
    const int32_t savedBits = DisplayBits;
    DisplayBits = 16;
    const std::vector<uint8_t> bytes = EncodeJpeg(Photo(50, 30));
    TQRNJPEGImage viewed;
    Load(viewed, bytes);
    int reductions = 0;
    viewed.OnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&, const std::string&) {
        if (stage == psEnding) {
            viewed.ReduceToDisplay();
            ++reductions;
        }
    };
    const Image reduced = ToRgb(viewed.DecodedBitmap());

    TJPEGImage plain;
    Load(plain, bytes);
    TBitmap& expected = plain.DecodedBitmap();
    const Image unreduced = ToRgb(expected);
    ReduceToDisplayDepth(expected);
    DisplayBits = savedBits;

    EXPECT_EQ(reductions, 1);
    EXPECT_TRUE(testsupport::MatchesReference(reduced, ToRgb(expected)));
    EXPECT_FALSE(testsupport::MatchesReference(reduced, unreduced));
}

// ---------------------------------------------------------------------------
// Handlers that raise

TEST(TJPEGImageTest, AnAbortFromAProgressHandlerIsSwallowedAndOtherErrorsPassOn)
{
    const std::vector<uint8_t> bytes = EncodeJpeg(Photo(64, 400));
    for (bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "EAbort" : "EInvalidGraphic");
        FakeClock clock(500);
        TJPEGImage image;
        Load(image, bytes);
        Recorder recorder;
        recorder.Attach(image);
        auto record = image.OnProgress;
        image.OnProgress = [&, record](TObject* s, TProgressStage stage, uint8_t percent, bool redraw,
                                       const TRect& r, const std::string& msg) {
            record(s, stage, percent, redraw, r, msg);
            if (stage == psRunning) {
                if (abort)
                    throw EAbort("stop");
                throw EInvalidGraphic("handler failed");
            }
        };
        if (abort) {
            const TBitmap& bitmap = image.DecodedBitmap();
            ASSERT_EQ(bitmap.GetHeight(), 400);
            // The rows decoded before the stop stay; the last is still black.
            const Image rgb = ToRgb(bitmap);
            const auto pixel = [&](int x, int y) { return &rgb.rgb[3 * (static_cast<size_t>(y) * 64 + x)]; };
            EXPECT_GT(pixel(63, 0)[0] + pixel(63, 0)[1] + pixel(63, 0)[2], 0);
            EXPECT_EQ(pixel(63, 399)[0] + pixel(63, 399)[1] + pixel(63, 399)[2], 0);
        } else {
            try {
                (void)image.DecodedBitmap();
                FAIL() << "the handler's exception was lost";
            } catch (const EInvalidGraphic& e) {
                EXPECT_EQ(e.Message(), "handler failed");
            }
        }
        EXPECT_EQ(recorder.Count(psRunning), 1);
        ASSERT_EQ(recorder.progress.back().stage, psEnding);
        EXPECT_EQ(recorder.progress.back().percent, 0);
        EXPECT_EQ(recorder.order.back(), "change");
        // Decoding ended; the bitmap stays and is not decoded again.
        const int notifications = static_cast<int>(recorder.progress.size());
        (void)image.DecodedBitmap();
        EXPECT_EQ(static_cast<int>(recorder.progress.size()), notifications);
    }
}

// ---------------------------------------------------------------------------
// Bad input

TEST(TJPEGImageTest, ZeroLengthDataLoadsAndFailsAtTheFirstDecode)
{
    TJPEGImage image;
    Load(image, {});
    EXPECT_FALSE(image.GetEmpty());
    EXPECT_EQ(image.GetWidth(), 0);
    EXPECT_EQ(image.GetHeight(), 0);
    Recorder recorder;
    recorder.Attach(image);
    try {
        (void)image.DecodedBitmap();
        FAIL() << "decoded nothing without an error";
    } catch (const EJPEG& e) {
        EXPECT_EQ(e.Message(), JpegError(JERR_INPUT_EMPTY));
    }
    // The header step fails before any notification.
    EXPECT_TRUE(recorder.progress.empty());
}

TEST(TJPEGImageTest, ContentThatIsNotJpegFailsAtLoad)
{
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        int code;
    } cases[] = {
        {"GIF data", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, JERR_NO_SOI},
        {"one byte", {0xFF}, JERR_NO_SOI},
        {"start of image only", {0xFF, 0xD8}, JERR_NO_IMAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TJPEGImage image;
        try {
            Load(image, c.bytes);
            FAIL() << "loaded";
        } catch (const EJPEG& e) {
            EXPECT_EQ(e.Message(), JpegError(c.code));
            EXPECT_NE(dynamic_cast<const EInvalidGraphic*>(&e), nullptr);
        }
    }
}

TEST(TJPEGImageTest, AFileCutShortDecodesWithGreyBelowTheCut)
{
    JpegFixture f;
    f.width = 64;
    f.height = 64;
    f.sample = Noise;
    const std::vector<uint8_t> whole = EncodeJpeg(f);
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() * 2 / 3));

    TJPEGImage full;
    Load(full, whole);
    TJPEGImage truncated;
    Load(truncated, cut);
    Recorder recorder;
    recorder.Attach(truncated);
    const Image a = ToRgb(full.DecodedBitmap());
    const Image b = ToRgb(truncated.DecodedBitmap());
    EXPECT_EQ(recorder.progress.back().percent, 100);
    ASSERT_EQ(b.height, 64);
    // The top row came through; the bottom row is libjpeg's grey.
    for (int x = 0; x < 64 * 3; ++x) {
        EXPECT_EQ(b.rgb[x], a.rgb[x]) << x;
        EXPECT_EQ(b.rgb[63 * 64 * 3 + x], 128) << x;
    }
}

// A JPEG loaded from a file keeps the file open and decodes from it: a file
// deleted after loading still decodes whole, and one cut short in place
// decodes what is left, as a short file does.
TEST(TJPEGImageTest, AFileKeptOpenDecodesWhatItHoldsWhenDecoding)
{
    JpegFixture f;
    f.width = 64;
    f.height = 64;
    f.sample = Noise;
    const std::vector<uint8_t> whole = EncodeJpeg(f);
    TJPEGImage inMemory;
    Load(inMemory, whole);
    const Image expected = ToRgb(inMemory.DecodedBitmap());

    testsupport::TempDir dir;
    for (const bool deleted : {true, false}) {
        SCOPED_TRACE(deleted ? "deleted" : "cut short");
        const fs::path path = dir.Write("kept.jpg", whole);
        TJPEGImage image;
        {
            TFileStream stream(path.string());
            image.LoadFromStream(stream);
            EXPECT_EQ(stream.Position(), static_cast<int64_t>(whole.size()));
        }
        if (deleted)
            fs::remove(path);
        else
            fs::resize_file(path, whole.size() / 3);
        const Image decoded = ToRgb(image.DecodedBitmap());
        ASSERT_EQ(decoded.height, 64);
        if (deleted) {
            EXPECT_TRUE(testsupport::MatchesReference(decoded, expected));
        } else {
            // As the bytes left would decode from memory, grey at the bottom.
            const std::vector<uint8_t> left(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 3));
            TJPEGImage cut;
            Load(cut, left);
            EXPECT_TRUE(testsupport::MatchesReference(decoded, ToRgb(cut.DecodedBitmap())));
            EXPECT_FALSE(testsupport::MatchesReference(decoded, expected));
            EXPECT_EQ(decoded.rgb[63 * 64 * 3], 128);
        }
    }
}

TEST(TJPEGImageTest, ImagesTooLargeToHoldAreRefusedBeforeDecoding)
{
    // The bitmap at the requested scale does not fit: refused by the bitmap
    // before any notification.
    {
        TJPEGImage image;
        Load(image, EncodeJpeg(Photo(400, 300)));
        MaxBytesLimit limit(100000);
        Recorder recorder;
        recorder.Attach(image);
        EXPECT_THROW((void)image.DecodedBitmap(), EOutOfResources);
        EXPECT_TRUE(recorder.progress.empty());
    }
    // A progressive file keeps all its coefficients while it is read, even
    // for a 1/8 decode whose bitmap is small: libjpeg is held to the same
    // limit and refuses.
    {
        JpegFixture f = Photo(512, 512);
        f.progressive = true;
        TJPEGImage image;
        Load(image, EncodeJpeg(f));
        image.SetScale(jsEighth);
        MaxBytesLimit limit(300000);
        try {
            (void)image.DecodedBitmap();
            FAIL() << "decoded beyond the memory limit";
        } catch (const EJPEG& e) {
            EXPECT_EQ(e.Message(), JpegError(JERR_NO_BACKING_STORE));
        }
    }
}

// ---------------------------------------------------------------------------
// Decodes prepared ahead, on a thread of their own

// A decode prepared for exactly the request that comes gives the request's
// pixels and notifications; any other request decodes afresh.
TEST(TJPEGImagePreparedTest, TheMatchingRequestTakesThePreparedBitmap)
{
    const std::vector<uint8_t> bytes = EncodeJpeg(Photo(200, 120));
    const struct {
        const char* name;
        TJPEGScale prepared;
        TJPEGScale requested;
    } rows[] = {{"same scale", jsHalf, jsHalf}, {"other scale", jsHalf, jsQuarter}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TJPEGImage fresh;
        Load(fresh, bytes);
        fresh.SetScale(row.requested);
        Recorder freshNotes;
        freshNotes.Attach(fresh);
        const Image expected = ToRgb(fresh.DecodedBitmap());

        TJPEGImage image;
        Load(image, bytes);
        image.PrepareDecode(row.prepared, 0, 0);
        image.SetScale(row.requested);
        Recorder notes;
        notes.Attach(image);
        EXPECT_FALSE(image.IsDecoded());
        const Image decoded = ToRgb(image.DecodedBitmap());
        EXPECT_EQ(decoded.width, expected.width);
        EXPECT_EQ(decoded.height, expected.height);
        EXPECT_TRUE(decoded.rgb == expected.rgb);
        EXPECT_EQ(notes.order, freshNotes.order);
        ASSERT_EQ(notes.progress.size(), 2u);
        EXPECT_EQ(notes.progress[1].percent, 100);
    }
}

TEST(TJPEGImagePreparedTest, ScreenPixelsGoOnlyToTheSizeAndScaleTheyWereMadeFor)
{
    const std::vector<uint8_t> bytes = EncodeJpeg(Photo(400, 300));
    constexpr int kWidth = 150;
    constexpr int kHeight = 112;

    TJPEGImage fresh;
    Load(fresh, bytes);
    fresh.SetScale(jsHalf);
    std::vector<uint8_t> expected(size_t{kWidth} * 4 * kHeight);
    Recorder freshNotes;
    freshNotes.Attach(fresh);
    fresh.DecodeForScreen(expected.data(), kWidth * 4, kWidth, kHeight);

    TJPEGImage image;
    Load(image, bytes);
    image.PrepareDecode(jsHalf, kWidth, kHeight);
    image.SetScale(jsHalf);
    // Another size, or another scale: not these pixels (and they are gone).
    EXPECT_FALSE(image.TakePreparedScreenPixels(kWidth - 1, kHeight));
    EXPECT_FALSE(image.TakePreparedScreenPixels(kWidth, kHeight));

    image.PrepareDecode(jsHalf, kWidth, kHeight);
    image.SetScale(jsQuarter);
    EXPECT_FALSE(image.TakePreparedScreenPixels(kWidth, kHeight));

    image.SetScale(jsHalf);
    image.PrepareDecode(jsHalf, kWidth, kHeight);
    TBlock pixels = image.TakePreparedScreenPixels(kWidth, kHeight);
    ASSERT_TRUE(pixels);
    Recorder notes;
    notes.Attach(image);
    image.DecodeForScreen(pixels.get(), kWidth * 4, kWidth, kHeight);
    EXPECT_EQ(notes.order, freshNotes.order);
    EXPECT_EQ(std::memcmp(pixels.get(), expected.data(), expected.size()), 0);
}

TEST(TJPEGImagePreparedTest, NewDataDropsThePreparedDecode)
{
    TJPEGImage image;
    Load(image, EncodeJpeg(Photo(400, 300)));
    image.PrepareDecode(jsHalf, 150, 112);
    Load(image, EncodeJpeg(Photo(400, 300, 1)));
    image.SetScale(jsHalf);
    EXPECT_FALSE(image.TakePreparedScreenPixels(150, 112));
}

} // namespace

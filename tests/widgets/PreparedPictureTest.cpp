// The command-line file read ahead while the start-up timer waits: the window
// shows the same (progress notifications, sizes, caption, pixels) with the
// reading ahead on and off, takes what was read only while the file is still
// the one that was read, and never reads anything but a regular file.
#include "app/img_form.h"
#include "app/TPreparedPicture.h"
#include "BmpFixtures.h"
#include "ExifFixtures.h"
#include "GifFixtures.h"
#include "JpegFixtures.h"
#include "PngFixtures.h"
#include "TestSupport.h"
#include "TgaFixtures.h"
#include "TiffFixtures.h"
#include "WebpFixtures.h"
#include "ui/TImage.h"
#include "ui/TApplication.h"

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Note {
    TProgressStage stage;
    int percent;
    bool redraw;
    TRect rect;
    std::string msg;
    bool operator==(const Note&) const = default;
};

// What the user and the window's handlers get to see of one start-up.
struct Outcome {
    std::vector<Note> notes;
    std::vector<std::string> boxes;
    QSize client;
    QSize image;
    bool stretch = false;
    std::string caption;
    QImage pixels;
    bool adopted = false;
    // The picture taken had the window's decode begun for the fit.
    bool decodedAhead = false;
};

// A colour JPEG with something to see: gradients and a grid.
std::vector<uint8_t> PatternJpeg(int width, int height)
{
    JpegFixture f;
    f.width = width;
    f.height = height;
    f.components = 3;
    f.quality = 80;
    f.sample = [](int x, int y, int c) {
        const int grid = (x / 37 + y / 23) % 2 ? 60 : 0;
        return static_cast<uint8_t>((c == 0 ? x : c == 1 ? y : x + y) / 7 % 190 + grid);
    };
    return EncodeJpeg(f);
}

// A 24-bit bitmap of one colour (0xRRGGBB).
std::vector<uint8_t> PlainBitmap(int width, int height, uint32_t rgb)
{
    return bmpfixtures::PlainBmp(width, height, rgb);
}

std::vector<uint8_t> StripedGif(int width, int height)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i / 7 % 4);
    return giffixtures::SimpleGif(width, height, pixels, 2);
}

// Stripes of four colours, the second of them transparent: it takes the
// window's colour, read ahead or not.
std::vector<uint8_t> TransparentGif(int width, int height)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i / 5 % 4);
    ByteWriter w;
    giffixtures::WriteHeader(w, static_cast<uint16_t>(width), static_cast<uint16_t>(height),
                             giffixtures::DistinctTable(4));
    giffixtures::WriteGraphicControl(w, true, 1);
    giffixtures::WriteImageDescriptor(w, 0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height), false);
    w.U8(2);
    giffixtures::WriteSubBlocks(w, giffixtures::LzwEncode(pixels, 2).bytes);
    w.U8(0x3B);
    return w.Data();
}

std::vector<uint8_t> StripedTarga(int width, int height)
{
    tgafixtures::TgaFields f;
    f.width = static_cast<uint16_t>(width);
    f.height = static_cast<uint16_t>(height);
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 5 % 251);
    return tgafixtures::TgaFile(f, pixels);
}

// An RGBA PNG whose alpha runs from clear to opaque across it.
std::vector<uint8_t> FadingPng(int width, int height)
{
    return pngfixtures::PixelPng<4>(width, height, [width](int x, int y) {
        return std::array<uint8_t, 4>{static_cast<uint8_t>(x * 3), static_cast<uint8_t>(y * 5), 200,
                                      static_cast<uint8_t>(x * 255 / (width - 1))};
    });
}

// An opaque RGB PNG of gradients.
std::vector<uint8_t> OpaquePng(int width, int height)
{
    return pngfixtures::PixelPng<3>(width, height, [](int x, int y) {
        return std::array<uint8_t, 3>{static_cast<uint8_t>(x * 7 / 5), static_cast<uint8_t>(y / 3),
                                      static_cast<uint8_t>((x + y) % 211)};
    });
}

std::vector<uint8_t> NoiseWebp(int width, int height, bool lossless)
{
    return webpfixtures::Encode(webpfixtures::NoisePicture(width, height), lossless);
}

// An 8-bit grey TIFF in one strip.
std::vector<uint8_t> GreyTiff(int width, int height)
{
    tifffixtures::TiffPage page;
    page.width = static_cast<uint32_t>(width);
    page.height = static_cast<uint32_t>(height);
    std::vector<uint8_t> strip(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (size_t i = 0; i < strip.size(); ++i)
        strip[i] = static_cast<uint8_t>(i % 253);
    page.blocks = {strip};
    return tifffixtures::TiffFile({page});
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    std::fclose(out);
}

class PreparedPictureTest : public testing::Test {
protected:
    void TearDown() override
    {
        TPreparedPicture::SetEnabled(true);
        TApplication::SetCommandLine(0, nullptr);
    }

    // Starts the window with path on the command line, the reading ahead on
    // or off; duringWait runs between the window's creation (when the
    // reading starts, and here has ended) and the timer's tick.
    Outcome Start(const std::string& path, bool prepare, const std::function<void()>& duringWait = {})
    {
        Outcome out;
        TPreparedPicture::SetEnabled(prepare);
        std::string program = "imgview";
        std::string argument = path;
        char* argv[] = {program.data(), argument.data(), nullptr};
        TApplication::SetCommandLine(2, argv);
        const TMessagePresenter previous = TApplication::SetMessagePresenter([&](const TMessageBoxRequest& r) {
            out.boxes.push_back(r.Caption);
            return IDOK;
        });

        auto form = std::make_unique<TMainForm>();
        form->Timer1->stop();
        const TProgressEvent forward = form->Image1->OnProgress;
        form->Image1->OnProgress = [&out, forward](TObject* sender, TProgressStage stage, uint8_t percent,
                                                   bool redraw, const TRect& r, const std::string& msg) {
            out.notes.push_back({stage, percent, redraw, r, msg});
            forward(sender, stage, percent, redraw, r, msg);
        };
        form->show();
        QApplication::processEvents();
        EXPECT_EQ(form->PreparedPicture().Pending(), prepare);
        form->PreparedPicture().WaitForReading();
        if (duringWait)
            duringWait();

        TApplication::HandleEvent([&] { form->Timer1Timer(form.get()); });
        form->Image1->DecodePending();
        QApplication::processEvents();

        out.client = {form->ClientWidth(), form->ClientHeight()};
        out.image = form->Image1->size();
        out.stretch = form->Image1->Stretch();
        out.caption = form->windowTitle().toStdString();
        out.pixels = form->Image1->grab().toImage().convertToFormat(QImage::Format_RGB32);
        out.adopted = form->PreparedPicture().Adopted();
        out.decodedAhead = form->PreparedPicture().DecodedAhead();
        EXPECT_FALSE(form->PreparedPicture().Pending());
        form.reset();
        TApplication::SetMessagePresenter(previous);
        return out;
    }

    static void ExpectSame(const Outcome& on, const Outcome& off)
    {
        EXPECT_EQ(on.notes, off.notes);
        EXPECT_EQ(on.boxes, off.boxes);
        EXPECT_EQ(on.client, off.client);
        EXPECT_EQ(on.image, off.image);
        EXPECT_EQ(on.stretch, off.stretch);
        EXPECT_EQ(on.caption, off.caption);
        EXPECT_EQ(on.pixels.size(), off.pixels.size());
        EXPECT_TRUE(on.pixels == off.pixels) << "the pixels on screen differ";
    }

    testsupport::TempDir dir;
};

// ------------------------------------------------ the same with and without

struct SameRow {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
    const char* fileName;
    // The window's decode was begun ahead, and taken.
    bool decodedAhead;
};

std::ostream& operator<<(std::ostream& os, const SameRow& r) { return os << r.name; }

class SameResultTest : public PreparedPictureTest, public testing::WithParamInterface<SameRow> {};

TEST_P(SameResultTest, ShowsTheSameWithAndWithoutReadingAhead)
{
    const std::string path = dir.Write(GetParam().fileName, GetParam().bytes()).string();
    const Outcome off = Start(path, false);
    const Outcome on = Start(path, true);
    EXPECT_FALSE(off.adopted);
    EXPECT_TRUE(on.adopted) << "the prepared picture was not taken";
    EXPECT_EQ(on.decodedAhead, GetParam().decodedAhead);
    ExpectSame(on, off);
    EXPECT_FALSE(on.pixels.isNull());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SameResultTest,
    testing::Values(
        // Larger than the screen: decoded at a reduced scale straight to the
        // window's size.
        SameRow{"JpegShrunkForTheScreen", [] { return PatternJpeg(1900, 1300); }, "big.jpg", true},
        // Stored landscape, shown portrait by its EXIF orientation: the
        // decode made ahead is turned as the window's own would be.
        SameRow{"TurnedJpegShrunkForTheScreen",
                [] { return exiffixture::InJpeg(PatternJpeg(1900, 1300), exiffixture::Orientation(6)); },
                "phone.jpg", true},
        // Fits: decoded whole and shown unstretched.
        SameRow{"JpegThatFits", [] { return PatternJpeg(300, 200); }, "small.jpg", true},
        SameRow{"ProgressiveJpeg",
                [] {
                    JpegFixture f;
                    f.width = 1700;
                    f.height = 900;
                    f.progressive = true;
                    f.sample = [](int x, int y, int c) { return static_cast<uint8_t>((x * (c + 1) + y) % 256); };
                    return EncodeJpeg(f);
                },
                "progressive.jpeg", true},
        SameRow{"BitmapShrunk", [] { return PlainBitmap(1200, 900, 0x3366CC); }, "big.bmp", false},
        SameRow{"Gif", [] { return StripedGif(300, 200); }, "stripes.gif", false},
        SameRow{"TransparentGif", [] { return TransparentGif(300, 200); }, "transparent.gif", false},
        // Averaged straight to the window's size as the rows come, its
        // transparent pixels over the window's colour.
        SameRow{"PngWithAlphaShrunk", [] { return FadingPng(1200, 900); }, "fading.png", true},
        SameRow{"OpaquePngShrunk", [] { return OpaquePng(1300, 700); }, "opaque.png", true},
        // Fits: decoded whole when first drawn, never ahead.
        SameRow{"PngThatFits", [] { return OpaquePng(300, 200); }, "small.png", false},
        // Scaled by the library while it decodes.
        SameRow{"LossyWebpShrunk", [] { return NoiseWebp(1200, 900, false); }, "lossy.webp", true},
        SameRow{"LosslessWebpShrunk", [] { return NoiseWebp(1000, 1100, true); }, "lossless.webp", true},
        // Read whole ahead, and its drawing shrunk ahead too.
        SameRow{"TiffShrunk", [] { return GreyTiff(1200, 900); }, "grey.tif", false},
        // The reader reports its start and end while reading: both reach the
        // window at the tick, as if read then.
        SameRow{"TargaWithItsNotifications", [] { return StripedTarga(200, 100); }, "stripes.tga", false}),
    [](const testing::TestParamInfo<SameRow>& info) { return std::string(info.param.name); });

// ------------------------------------------- the file changed meanwhile

struct ChangeRow {
    const char* name;
    const char* fileName;
    std::function<std::vector<uint8_t>()> before;
    // Changes the file at path while the timer waits.
    std::function<void(const fs::path& path)> change;
    bool adopted;
};

std::ostream& operator<<(std::ostream& os, const ChangeRow& r) { return os << r.name; }

class ChangedFileTest : public PreparedPictureTest, public testing::WithParamInterface<ChangeRow> {};

// The window must show what a load at the tick finds, whatever was read
// before it: the same as a start-up that never read ahead, on the file as
// it is at the tick.
TEST_P(ChangedFileTest, TakesWhatWasReadOnlyWhileTheFileIsTheSame)
{
    const ChangeRow& row = GetParam();
    const fs::path path = dir.Path() / row.fileName;
    WriteFile(path, row.before());
    const Outcome off = Start(path.string(), false, [&] { row.change(path); });
    WriteFile(path, row.before());
    const Outcome on = Start(path.string(), true, [&] { row.change(path); });
    EXPECT_EQ(on.adopted, row.adopted);
    ExpectSame(on, off);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedFileTest,
    testing::Values(
        ChangeRow{"Unchanged", "same.jpg", [] { return PatternJpeg(1900, 1300); }, [](const fs::path&) {}, true},
        // A new file renamed over the old name: another inode.
        ChangeRow{"ReplacedByAnotherJpeg", "replaced.jpg", [] { return PatternJpeg(1900, 1300); },
                  [](const fs::path& path) {
                      const fs::path fresh = path.string() + ".new";
                      WriteFile(fresh, PatternJpeg(640, 480));
                      fs::rename(fresh, path);
                  },
                  false},
        // Cut short in place: the size differs, and the JPEG decodes grey
        // where its data ends.
        ChangeRow{"TruncatedJpeg", "truncated.jpg", [] { return PatternJpeg(1900, 1300); },
                  [](const fs::path& path) { fs::resize_file(path, fs::file_size(path) / 3); }, false},
        // Rewritten in place with as many bytes of another colour.
        ChangeRow{"BitmapRewrittenInPlace", "rewritten.bmp", [] { return PlainBitmap(400, 300, 0xFF0000); },
                  [](const fs::path& path) { WriteFile(path, PlainBitmap(400, 300, 0x0000FF)); }, false},
        // Rewritten in place with another picture, after its decode was begun.
        ChangeRow{"PngRewrittenInPlace", "rewritten.png", [] { return OpaquePng(1300, 700); },
                  [](const fs::path& path) { WriteFile(path, OpaquePng(700, 1300)); }, false},
        ChangeRow{"WebpReplacedByAnother", "replaced.webp", [] { return NoiseWebp(1200, 900, false); },
                  [](const fs::path& path) {
                      const fs::path fresh = path.string() + ".new";
                      WriteFile(fresh, NoiseWebp(900, 1200, false));
                      fs::rename(fresh, path);
                  },
                  false},
        ChangeRow{"UnchangedWebp", "same.webp", [] { return NoiseWebp(1200, 900, false); },
                  [](const fs::path&) {}, true},
        // Gone: the load at the tick says it cannot find the file.
        ChangeRow{"DeletedGif", "deleted.gif", [] { return StripedGif(300, 200); },
                  [](const fs::path& path) { fs::remove(path); }, false}),
    [](const testing::TestParamInfo<ChangeRow>& info) { return std::string(info.param.name); });

// ------------------------------------------------ the window's first show

// Where the window is and how large its client area is, at one moment.
struct Placement {
    QSize client;
    QPoint place;
    bool operator==(const Placement&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Placement& p)
{
    return os << p.client.width() << "x" << p.client.height() << " at " << p.place.x() << "," << p.place.y();
}

// Counts the resizes a window gets.
class ResizeCounter : public QObject {
public:
    explicit ResizeCounter(QWidget& window) { window.installEventFilter(this); }
    int Count = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Resize)
            ++Count;
        return false;
    }
};

// One start-up as the program makes it: the window shown the first time,
// then the timer's tick.
struct FirstShow {
    Placement shown;
    Placement loaded;
    // Nothing was loaded into the window before the tick.
    bool emptyUntilTick = false;
    int resizesAtTick = 0;
    std::vector<std::string> boxes;
};

struct FirstShowRow {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
    const char* fileName;
    // The window is first shown at the picture's size, not the design size.
    bool sizedAhead;
    // Changes the file between the first show and the tick.
    std::function<void(const fs::path& path)> change;
};

std::ostream& operator<<(std::ostream& os, const FirstShowRow& r) { return os << r.name; }

class FirstShowTest : public PreparedPictureTest, public testing::WithParamInterface<FirstShowRow> {
protected:
    FirstShow ShowAndTick(const fs::path& path, bool prepare)
    {
        FirstShow out;
        TPreparedPicture::SetEnabled(prepare);
        std::string program = "imgview";
        std::string argument = path.string();
        char* argv[] = {program.data(), argument.data(), nullptr};
        TApplication::SetCommandLine(2, argv);
        const TMessagePresenter previous = TApplication::SetMessagePresenter([&](const TMessageBoxRequest& r) {
            out.boxes.push_back(r.Caption);
            return IDOK;
        });
        auto form = std::make_unique<TMainForm>();
        form->Timer1->stop();
        const auto where = [&form] {
            return Placement{{form->ClientWidth(), form->ClientHeight()}, form->pos()};
        };
        // The header is known in time: the reading has ended.
        form->PreparedPicture().WaitForReading();
        form->ShowFirst();
        QApplication::processEvents();
        out.shown = where();
        out.emptyUntilTick = form->Image1->Picture().Graphic() == nullptr;
        if (GetParam().change)
            GetParam().change(path);

        ResizeCounter resizes(*form);
        TApplication::HandleEvent([&] { form->Timer1Timer(form.get()); });
        form->Image1->DecodePending();
        QApplication::processEvents();
        out.loaded = where();
        out.resizesAtTick = resizes.Count;
        form.reset();
        TApplication::SetMessagePresenter(previous);
        return out;
    }
};

// The window takes, when first shown, the size and place the picture will
// give it, so the tick resizes nothing; after the tick it has the size and
// place it has when first shown at the design size.
TEST_P(FirstShowTest, ShowsAtThePicturesSizeWhenItsHeaderIsKnown)
{
    const FirstShowRow& row = GetParam();
    const fs::path path = dir.Path() / row.fileName;
    WriteFile(path, row.bytes());
    const FirstShow today = ShowAndTick(path, false);
    WriteFile(path, row.bytes());
    const FirstShow ahead = ShowAndTick(path, true);

    const QSize design(298, 170);
    EXPECT_EQ(today.shown.client, design);
    EXPECT_EQ(ahead.loaded, today.loaded) << "after the tick";
    EXPECT_EQ(ahead.boxes, today.boxes);
    EXPECT_TRUE(ahead.emptyUntilTick);
    if (!row.sizedAhead) {
        EXPECT_EQ(ahead.shown, today.shown);
        return;
    }
    EXPECT_NE(ahead.shown.client, design) << "the rows are made to differ from the design size";
    if (!row.change) {
        EXPECT_EQ(ahead.shown, ahead.loaded);
        EXPECT_EQ(ahead.resizesAtTick, 0);
    }
}

// A GIF whose image is smaller than its logical screen, and placed in it:
// the window is fitted to the image.
std::vector<uint8_t> GifSmallerThanItsScreen()
{
    const int width = 500;
    const int height = 260;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height, 1);
    ByteWriter w;
    giffixtures::WriteHeader(w, 900, 700, giffixtures::DistinctTable(4));
    giffixtures::WriteImageDescriptor(w, 40, 30, width, height, false);
    w.U8(2);
    giffixtures::WriteSubBlocks(w, giffixtures::LzwEncode(pixels, 2).bytes);
    w.U8(0x3B);
    return w.Data();
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FirstShowTest,
    testing::Values(
        FirstShowRow{"JpegShrunkForTheScreen", [] { return PatternJpeg(1900, 1300); }, "big.jpg", true, {}},
        FirstShowRow{"JpegThatFits", [] { return PatternJpeg(420, 330); }, "small.jpg", true, {}},
        FirstShowRow{"BitmapShrunk", [] { return PlainBitmap(1200, 900, 0x3366CC); }, "big.bmp", true, {}},
        FirstShowRow{"BitmapThatFits", [] { return PlainBitmap(360, 250, 0x3366CC); }, "small.bmp", true, {}},
        FirstShowRow{"Gif", [] { return StripedGif(640, 400); }, "stripes.gif", true, {}},
        FirstShowRow{"GifSmallerThanItsScreen", GifSmallerThanItsScreen, "placed.gif", true, {}},
        // Above the screen: cropped by the largest window.
        FirstShowRow{"GifLargerThanTheScreen", [] { return StripedGif(1200, 1000); }, "large.gif", true, {}},
        FirstShowRow{"TransparentGif", [] { return TransparentGif(400, 300); }, "transparent.gif", true, {}},
        FirstShowRow{"Targa", [] { return StripedTarga(500, 320); }, "stripes.tga", true, {}},
        FirstShowRow{"PngShrunk", [] { return FadingPng(1200, 900); }, "fading.png", true, {}},
        FirstShowRow{"TiffShrunk", [] { return GreyTiff(1200, 900); }, "grey.tif", true, {}},
        // Smaller than the window's minimum: the minimum, shown ahead too.
        FirstShowRow{"TinyGif", [] { return StripedGif(16, 16); }, "tiny.gif", true, {}},
        // Refused by the reader: nothing to size the window by; the box and
        // the program's end follow at the tick as always.
        FirstShowRow{"TargaRefused", [] { return std::vector<uint8_t>(64, 0); }, "refused.tga", false, {}},
        // Not a GIF at all: the window stays, empty, at its design size.
        FirstShowRow{"NotAGif", [] { return std::vector<uint8_t>(64, 'x'); }, "not.gif", false, {}},
        // Replaced by something that is no GIF after the window was sized
        // for it: the window stays, empty, where it would have been.
        FirstShowRow{"GifReplacedByNoGif", [] { return StripedGif(640, 400); }, "replaced.gif", true,
                     [](const fs::path& path) {
                         const fs::path fresh = path.string() + ".new";
                         WriteFile(fresh, std::vector<uint8_t>(64, 'x'));
                         fs::rename(fresh, path);
                     }}),
    [](const testing::TestParamInfo<FirstShowRow>& info) { return std::string(info.param.name); });

// The size the window is first shown for comes from the header as the
// reader checked it, and from nothing the reader goes on to refuse.
TEST_F(PreparedPictureTest, TellsThePicturesSizeFromItsHeader)
{
    struct Row {
        const char* fileName;
        std::vector<uint8_t> bytes;
        // 0 x 0: no header to be had.
        QSize size;
        bool decodedLater;
    };
    // An image of 60000 x 60000 in a file of a few hundred bytes: refused
    // by its declared size, before any pixel.
    ByteWriter tooMuch;
    giffixtures::WriteHeader(tooMuch, 60000, 60000, giffixtures::DistinctTable(4));
    giffixtures::WriteImageDescriptor(tooMuch, 0, 0, 60000, 60000, false);
    tooMuch.U8(2);
    giffixtures::WriteSubBlocks(tooMuch, giffixtures::LzwEncode(std::vector<uint8_t>(400, 1), 2).bytes);
    tooMuch.U8(0x3B);
    const std::vector<uint8_t> claimsTooMuch = tooMuch.Data();
    const Row rows[] = {
        {"placed.gif", GifSmallerThanItsScreen(), {500, 260}, false},
        {"stripes.tga", StripedTarga(500, 320), {500, 320}, false},
        {"small.bmp", PlainBitmap(360, 250, 0x3366CC), {360, 250}, false},
        {"big.jpg", PatternJpeg(1900, 1300), {1900, 1300}, true},
        {"fading.png", FadingPng(300, 200), {300, 200}, true},
        {"refused.tga", std::vector<uint8_t>(64, 0), {}, false},
        {"too-much.gif", claimsTooMuch, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fileName);
        const std::string path = dir.Write(row.fileName, row.bytes).string();
        TPreparedPicture prepared;
        EXPECT_FALSE(prepared.Header()) << "before the reading started";
        prepared.Start(path, {800, 600, false, true});
        prepared.WaitForReading();
        const std::optional<TPreparedPicture::THeader> header = prepared.Header();
        if (row.size.isEmpty()) {
            EXPECT_FALSE(header);
            continue;
        }
        ASSERT_TRUE(header);
        EXPECT_EQ(QSize(header->Width, header->Height), row.size);
        EXPECT_EQ(header->Class, TPicture::FindExt(ExtractFileExtension(path)));
        EXPECT_EQ(header->LargestDivisor > 0, row.decodedLater);
        // Taken: nothing held any more.
        TImage image;
        ASSERT_TRUE(prepared.LoadInto(image, path));
        EXPECT_EQ(QSize(image.Picture().Width(), image.Picture().Height()), row.size);
        EXPECT_FALSE(prepared.Header());
    }
}

// --------------------------------------------------- not a regular file

// The transparent colour read ahead is the window's own: the main window is
// painted with the button face, which here differs from the desktop's window
// colour.
TEST_F(PreparedPictureTest, TransparentColourReadAheadIsTheWindowsOwn)
{
    const QPalette saved = QApplication::palette();
    QPalette palette = saved;
    palette.setColor(QPalette::Window, QColor(0x33, 0x66, 0x99));
    palette.setColor(QPalette::Button, QColor(0xEE, 0xDD, 0xCC));
    QApplication::setPalette(palette);
    const std::string path = dir.Write("clear.gif", TransparentGif(30, 20)).string();
    const Outcome on = Start(path, true);
    QApplication::setPalette(saved);
    EXPECT_TRUE(on.adopted);
    // Pixel 5 of the first row has index 1, the transparent one.
    EXPECT_EQ(on.pixels.pixel(5, 0) & 0xFFFFFFu, 0xEEDDCCu);
}

TEST_F(PreparedPictureTest, NeverReadsAFifo)
{
    const fs::path fifo = dir.Path() / "pipe.gif";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TPreparedPicture prepared;
    prepared.Start(fifo.string(), {800, 600, false, true});
    ASSERT_TRUE(prepared.Pending());
    // No writer ever comes: a reading that waited for one would hang here.
    prepared.WaitForReading();
    // Nobody holds the FIFO open for reading: a writer that does not wait
    // finds no reader.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_EQ(writer, -1);
    EXPECT_EQ(errno, ENXIO);
    if (writer >= 0)
        ::close(writer);

    TImage image;
    EXPECT_FALSE(prepared.LoadInto(image, fifo.string()));
    EXPECT_EQ(image.Picture().Graphic(), nullptr);
    EXPECT_FALSE(prepared.Pending());
}

TEST_F(PreparedPictureTest, AnotherFileDropsThePreparation)
{
    const std::string first = dir.Write("first.gif", StripedGif(30, 20)).string();
    const std::string second = dir.Write("second.gif", StripedGif(40, 10)).string();
    TPreparedPicture prepared;
    prepared.Start(first, {800, 600, false, true});
    TImage image;
    EXPECT_FALSE(prepared.LoadInto(image, second));
    EXPECT_EQ(image.Picture().Graphic(), nullptr);
    // Answered once: the first file is not taken later either.
    EXPECT_FALSE(prepared.LoadInto(image, first));
    EXPECT_EQ(image.Picture().Graphic(), nullptr);
}

// A decode begun for one fit is not taken by a control that asks for another
// size: the control decodes afresh and shows what it shows without reading
// ahead.
TEST_F(PreparedPictureTest, ADecodeBegunForAnotherSizeIsNotTaken)
{
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {{"a.png", OpaquePng(1300, 700)}, {"a.webp", NoiseWebp(1300, 700, true)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write(c.name, c.bytes).string();
        const auto shown = [](TImage& image) {
            image.SetShrinkWhileDecoding(true);
            image.SetStretch(true);
            image.resize(325, 175);
            image.show();
            image.DecodePending();
            return image.grab().toImage().convertToFormat(QImage::Format_RGB32);
        };
        TImage fresh;
        fresh.Picture().LoadFromFile(path);
        const QImage want = shown(fresh);

        TPreparedPicture prepared;
        prepared.Start(path, {650, 350, false, true});
        prepared.WaitForReading();
        TImage image;
        ASSERT_TRUE(prepared.LoadInto(image, path));
        EXPECT_TRUE(prepared.DecodedAhead());
        const QImage got = shown(image);
        ASSERT_EQ(got.size(), QSize(325, 175));
        EXPECT_TRUE(got == want) << "the pixels made for 650 x 350 were shown at 325 x 175";
    }
}

// Dropped while the decode begun for its fit runs (a neighbour the user
// moved away from): the drop frees the graphic, which stops its decode, and
// returns; the preparation then ends by itself.
TEST_F(PreparedPictureTest, DroppedWhileItsDecodeRuns)
{
    const std::string path = dir.Write("large.png", OpaquePng(2400, 1600)).string();
    TPreparedPicture prepared;
    prepared.Start(path, {600, 400, false, true});
    ASSERT_TRUE(QTest::qWaitFor([&] { return prepared.Header().has_value(); }, 5000));
    QTest::qWait(20); // the decode has begun, and the preparation waits for its end
    prepared.Cancel();
    EXPECT_FALSE(prepared.Pending());
    EXPECT_TRUE(QTest::qWaitFor([&] { return prepared.Ended(); }, 10000));
}

// Icons go through the toolkit's reader and metafiles through a process of
// their own: both stay on the window's thread, read at the tick.
TEST_F(PreparedPictureTest, LeavesIconsAndMetafilesToTheTick)
{
    for (const char* name : {"icon.ico", "drawing.wmf", "drawing.emf"}) {
        const std::string path = dir.Write(name, std::vector<uint8_t>(64, 0)).string();
        TPreparedPicture prepared;
        prepared.Start(path, {800, 600, false, true});
        EXPECT_FALSE(prepared.Pending()) << name;
    }
}

} // namespace

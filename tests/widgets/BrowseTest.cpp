// Moving through pictures in the main window on the offscreen platform: the
// folder's keys, wheel and mouse buttons (with the picture fitting the window
// and not), wrap-around, files failing, vanishing and appearing, zoom, full
// screen, drop, copy, and the reload of a file written again.
#include "app/img_form.h"
#include "app/TPreloads.h"
#include "BmpFixtures.h"
#include "GifFixtures.h"
#include "JpegFixtures.h"
#include "PngFixtures.h"
#include "TestSupport.h"
#include "graphics/TDeferredDecode.h"
#include "ui/TApplication.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QMenuBar>
#include <QMimeData>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include <sys/stat.h>
#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;

// Answers every message box with OK and keeps their texts.
class Boxes {
public:
    Boxes()
    {
        FPrevious = TApplication::SetMessagePresenter([this](const TMessageBoxRequest& r) {
            Texts.push_back(r.Text);
            return IDOK;
        });
    }
    ~Boxes() { TApplication::SetMessagePresenter(FPrevious); }
    std::vector<std::string> Texts;

private:
    TMessagePresenter FPrevious;
};

std::vector<uint8_t> PngBytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return {bytes.begin(), bytes.end()};
}

// A picture whose left half is one colour and right half another.
QImage Halves(int width, int height, QRgb left, QRgb right)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(right);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width / 2; ++x)
            image.setPixel(x, y, left);
    return image;
}

std::vector<uint8_t> SmallGif(int width, int height)
{
    const std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height), 1);
    return giffixtures::SimpleGif(width, height, pixels, 2);
}

class BrowseTest : public testing::Test {
protected:
    void SetUp() override
    {
        TApplication::SetCommandLine(0, nullptr);
        form = std::make_unique<TMainForm>();
        form->Timer1->stop();
        form->show();
        QApplication::processEvents();
        form->Folder().SetQuietTime(100);
    }
    void TearDown() override
    {
        form.reset();
        TApplication::SetCommandLine(0, nullptr);
        TApplication::SetExitCode(0);
    }

    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        return dir.Write(name, bytes).string();
    }

    // Opened as the command line opens it, then the folder listed.
    void Open(const std::string& path)
    {
        std::string program = "imgview";
        std::string argument = path;
        char* argv[] = {program.data(), argument.data(), nullptr};
        TApplication::SetCommandLine(2, argv);
        TApplication::HandleEvent([this] { form->Timer1Timer(form.get()); });
        ASSERT_TRUE(QTest::qWaitFor([this] { return form->Folder().Listed(); }, 5000));
    }

    // The file name the caption shows.
    std::string Shown() const { return form->windowTitle().section(" - ", 0, 0).toStdString(); }
    std::string Current() const { return fs::path(form->FileName()).filename().string(); }

    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(form.get(), key, modifiers);
    }
    void Wheel(int turn, Qt::KeyboardModifiers modifiers = Qt::NoModifier, QPoint at = {})
    {
        QWidget* viewport = form->ScrollBox1->viewport();
        if (at.isNull())
            at = viewport->rect().center();
        QWheelEvent e(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, turn), Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &e);
    }
    void Button(Qt::MouseButton button)
    {
        const QPoint at(2, 2);
        QTest::mousePress(form->Image1, button, {}, at);
        QTest::mouseRelease(form->Image1, button, {}, at);
    }
    QPoint Scroll() const
    {
        return {form->ScrollBox1->horizontalScrollBar()->value(), form->ScrollBox1->verticalScrollBar()->value()};
    }

    Boxes boxes;
    testsupport::TempDir dir;
    std::unique_ptr<TMainForm> form;
};

// ---------------------------------------------------------------- browsing

// Every binding that browses, on a picture that fits: in natural order,
// around the ends, past what is no picture.
TEST_F(BrowseTest, KeysWheelAndButtonsBrowseAFittingPictureInNaturalOrder)
{
    Write("img10.gif", SmallGif(40, 30));
    Write("img2.png", PngBytes(Halves(50, 40, 0xFFFF0000, 0xFF0000FF)));
    Write("img1.bmp", bmpfixtures::PlainBmp(60, 20, 0x00FF00));
    Write("notes.txt", {'h', 'i'});
    fs::create_directory(dir.Path() / "folder.png");
    Open((dir.Path() / "img2.png").string());
    ASSERT_EQ(Shown(), "img2.png");
    EXPECT_EQ(form->Folder().Names(), (std::vector<std::string>{"img1.bmp", "img2.png", "img10.gif"}));

    struct Step {
        const char* what;
        std::function<void()> act;
        const char* expected;
    };
    const std::vector<Step> steps = {
        {"Right", [&] { Key(Qt::Key_Right); }, "img10.gif"},
        {"Right at the end wraps", [&] { Key(Qt::Key_Right); }, "img1.bmp"},
        {"Left at the start wraps", [&] { Key(Qt::Key_Left); }, "img10.gif"},
        {"Space", [&] { Key(Qt::Key_Space); }, "img1.bmp"},
        {"Backspace", [&] { Key(Qt::Key_Backspace); }, "img10.gif"},
        {"Page Down", [&] { Key(Qt::Key_PageDown); }, "img1.bmp"},
        {"Page Up", [&] { Key(Qt::Key_PageUp); }, "img10.gif"},
        {"Home", [&] { Key(Qt::Key_Home); }, "img1.bmp"},
        {"End", [&] { Key(Qt::Key_End); }, "img10.gif"},
        {"Down", [&] { Key(Qt::Key_Down); }, "img1.bmp"},
        {"Up", [&] { Key(Qt::Key_Up); }, "img10.gif"},
        {"wheel towards the user", [&] { Wheel(-120); }, "img1.bmp"},
        {"wheel away", [&] { Wheel(120); }, "img10.gif"},
        {"half a notch does nothing", [&] { Wheel(-60); }, "img10.gif"},
        {"the other half does", [&] { Wheel(-60); }, "img1.bmp"},
        {"forward button", [&] { Button(Qt::ForwardButton); }, "img2.png"},
        {"back button", [&] { Button(Qt::BackButton); }, "img1.bmp"},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(Shown(), step.expected) << step.what;
    }
    EXPECT_TRUE(boxes.Texts.empty());
}

// A picture larger than the window: the arrows, the page keys, Home/End and
// the wheel move around it; Space and Backspace still browse.
TEST_F(BrowseTest, KeysAndWheelScrollAPictureLargerThanTheWindow)
{
    const int width = form->View().MaxWidth() + 400;
    const int height = form->View().MaxHeight() + 300;
    Write("a.bmp", bmpfixtures::PlainBmp(30, 30, 0x00FF00));
    Write("b.gif", SmallGif(width, height)); // shown at actual size, cropped
    Write("c.bmp", bmpfixtures::PlainBmp(30, 30, 0x0000FF));
    Open((dir.Path() / "b.gif").string());
    ASSERT_TRUE(form->View().ScrollsAcross());
    ASSERT_TRUE(form->View().ScrollsDown());

    struct Step {
        Qt::Key key;
        bool across; // which way the scroll position moves
        bool down;
    };
    for (const Step& step : {Step{Qt::Key_Right, true, false}, Step{Qt::Key_Down, false, true},
                             Step{Qt::Key_Left, true, false}, Step{Qt::Key_Up, false, true},
                             Step{Qt::Key_PageDown, false, true}, Step{Qt::Key_PageUp, false, true},
                             Step{Qt::Key_End, true, true}, Step{Qt::Key_Home, true, true}}) {
        const QPoint before = Scroll();
        Key(step.key);
        const QPoint after = Scroll();
        const QString name = QKeySequence(step.key).toString();
        EXPECT_EQ(before.x() != after.x(), step.across) << name.toStdString();
        EXPECT_EQ(before.y() != after.y(), step.down) << name.toStdString();
        EXPECT_EQ(Shown(), "b.gif") << name.toStdString();
    }
    const QPoint before = Scroll();
    Wheel(-120);
    EXPECT_GT(Scroll().y(), before.y()) << "the wheel scrolls";
    EXPECT_EQ(Shown(), "b.gif");
    Key(Qt::Key_Space);
    EXPECT_EQ(Shown(), "c.bmp");
    Key(Qt::Key_Backspace);
    Key(Qt::Key_Backspace);
    EXPECT_EQ(Shown(), "a.bmp");
}

// A file that fails in the middle shows the load's message and is passed by
// the next key; one deleted after the listing is skipped without a word;
// one added while a picture is shown is seen.
TEST_F(BrowseTest, FailingVanishedAndAddedFiles)
{
    Write("1.bmp", bmpfixtures::PlainBmp(30, 30, 0xFF0000));
    Write("2.png", {0x89, 'P', 'N', 'G', 0, 0, 0, 0}); // cut short
    Write("3.bmp", bmpfixtures::PlainBmp(30, 30, 0x00FF00));
    const std::string gone = Write("4.bmp", bmpfixtures::PlainBmp(30, 30, 0x0000FF));
    Write("5.bmp", bmpfixtures::PlainBmp(30, 30, 0xFFFF00));
    Open((dir.Path() / "1.bmp").string());

    Key(Qt::Key_Right);
    ASSERT_EQ(boxes.Texts.size(), 1u) << "the failing file's message";
    EXPECT_EQ(Shown(), "1.bmp") << "the old picture stays";
    EXPECT_EQ(Current(), "2.png");
    Key(Qt::Key_Right);
    EXPECT_EQ(Shown(), "3.bmp") << "the next key goes past the failing file";

    fs::remove(gone);
    Key(Qt::Key_Right);
    EXPECT_EQ(Shown(), "5.bmp") << "the vanished file is skipped";
    EXPECT_EQ(boxes.Texts.size(), 1u) << "without a message";

    Write("6.bmp", bmpfixtures::PlainBmp(30, 30, 0x00FFFF));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto& names = form->Folder().Names();
            return std::find(names.begin(), names.end(), "6.bmp") != names.end();
        },
        5000))
        << "the folder is watched";
    Key(Qt::Key_Right);
    EXPECT_EQ(Shown(), "6.bmp");
    Key(Qt::Key_Right);
    EXPECT_EQ(Shown(), "1.bmp");
}

// A folder is read only once its picture is on the screen, so that reading
// a large folder never holds up the first picture. A load that fails lists
// the folder at once (no new picture will be drawn), so that the next key
// goes on from the failing file: at start-up with nothing shown, and when
// the old picture, drawn long ago, stays.
TEST_F(BrowseTest, AFolderIsListedOnceItsPictureIsDrawnOrFailedToLoad)
{
    for (const char* folder : {"start", "other", "more"})
        fs::create_directory(dir.Path() / folder);
    // A FIFO on the command line: refused, and the window stays (a picture
    // that cannot be read there ends the program).
    ASSERT_EQ(mkfifo((dir.Path() / "start" / "1.bmp").c_str(), 0600), 0);
    Write("start/2.bmp", bmpfixtures::PlainBmp(30, 30, 0xFF0000));
    const std::string failing = Write("other/1.png", {0x89, 'P', 'N', 'G', 0, 0, 0, 0});
    Write("other/2.bmp", bmpfixtures::PlainBmp(40, 30, 0x00FF00));
    const std::string good = Write("more/a.bmp", bmpfixtures::PlainBmp(50, 30, 0x0000FF));
    Write("more/b.bmp", bmpfixtures::PlainBmp(60, 30, 0x00FFFF));
    // For each listing, the picture in the window when it started (as the
    // caption names it) and whether it had been drawn.
    std::vector<std::pair<std::string, bool>> drawn;
    form->Folder().OnListingStarted = [&] { drawn.emplace_back(Shown(), form->Image1->DrawnCurrent()); };
    // Opened through LoadImageFile, as File > Open opens a file.
    const auto drop = [&](const std::string& path) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
        const QPoint at = form->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &enter);
        QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &dropped);
    };

    Open((dir.Path() / "start" / "1.bmp").string());
    ASSERT_EQ(boxes.Texts.size(), 1u) << "the failing file's message";
    ASSERT_EQ(drawn.size(), 1u) << "listed although nothing could be drawn";
    EXPECT_FALSE(drawn[0].second);
    Key(Qt::Key_Right);
    EXPECT_EQ(Shown(), "2.bmp") << "the next key goes on at start-up";

    drop(failing);
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.Texts.size() == 2 && form->Folder().Listed(); }, 5000));
    EXPECT_EQ(Shown(), "2.bmp") << "the old picture stays";
    EXPECT_EQ(drawn.size(), 2u);
    Key(Qt::Key_Right);
    EXPECT_EQ(form->FileName(), (dir.Path() / "other" / "2.bmp").string()) << "the next key goes on";

    drop(good);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Shown() == "a.bmp" && form->Folder().Listed(); }, 5000));
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_EQ(drawn.back(), std::make_pair(std::string("a.bmp"), true)) << "listed only once the picture was drawn";
    Key(Qt::Key_Right);
    EXPECT_EQ(Shown(), "b.bmp");
    EXPECT_EQ(drawn.size(), 3u) << "browsing in the folder does not list it again";
    EXPECT_EQ(boxes.Texts.size(), 2u);
}

// ---------------------------------------------------------------- zoom

TEST_F(BrowseTest, ZoomKeysAndControlWheel)
{
    const int width = form->View().MaxWidth() + 400;
    const int height = form->View().MaxHeight() + 300;
    Open(Write("big.gif", SmallGif(width, height)));
    const QSize window = form->size();
    ASSERT_EQ(form->Image1->PixelSize(), QSize(width, height)) << "a GIF opens at actual size";

    // 0 fits even a picture opened at actual size.
    Key(Qt::Key_0);
    const QSize fitted = form->Image1->PixelSize();
    const QSize view = form->ScrollBox1->viewport()->size();
    EXPECT_LE(fitted.width(), view.width());
    EXPECT_LE(fitted.height(), view.height());
    EXPECT_TRUE(fitted.width() == view.width() || fitted.height() == view.height()) << "fitted, not smaller";
    EXPECT_EQ(form->size(), window) << "the window keeps its size";

    Key(Qt::Key_Plus);
    EXPECT_NEAR(form->Image1->PixelSize().width(), fitted.width() * 1.25, 1);
    Key(Qt::Key_Minus);
    EXPECT_NEAR(form->Image1->PixelSize().width(), fitted.width(), 1);
    Key(Qt::Key_1);
    EXPECT_EQ(form->Image1->PixelSize(), QSize(width, height));

    // Ctrl+wheel: the picture's point under the pointer stays there.
    const QPoint at(view.width() / 3, view.height() / 4);
    const QPointF before = form->View().ShareAt(at);
    Wheel(120, Qt::ControlModifier, at);
    EXPECT_NEAR(form->Image1->PixelSize().width(), width * 1.25, 1);
    const QPointF after = form->View().ShareAt(at);
    EXPECT_NEAR(after.x() * width, before.x() * width, 2);
    EXPECT_NEAR(after.y() * height, before.y() * height, 2);
    EXPECT_EQ(Shown(), "big.gif") << "Ctrl+wheel does not browse";
}

// A JPEG is decoded at the smallest scale that is not below the zoom.
TEST_F(BrowseTest, ZoomedJpegDecodesAtTheSmallestScaleNotBelowIt)
{
    JpegFixture photo;
    photo.width = 1600;
    photo.height = 1200;
    photo.components = 1;
    photo.quality = 5;
    Open(Write("photo.jpg", EncodeJpeg(photo)));
    TDeferredDecode* deferred = form->Image1->Picture().Graphic()->Deferred();
    ASSERT_NE(deferred, nullptr);
    struct Row {
        double zoom;
        int divisor;
    };
    for (const Row& row : {Row{1.0, 1}, Row{0.5, 2}, Row{0.3, 2}, Row{0.25, 4}, Row{0.2, 4}, Row{0.1, 8},
                           Row{0.05, 8}, Row{2.0, 1}}) {
        form->View().ZoomTo(row.zoom, {0, 0});
        EXPECT_EQ(deferred->ScaleDivisor(), row.divisor) << row.zoom;
        EXPECT_NEAR(form->Image1->PixelSize().width(), 1600 * row.zoom, 1) << row.zoom;
    }
}

// ---------------------------------------------------------------- the rest

TEST_F(BrowseTest, FullScreenByF11AndDoubleClickEscapeLeaves)
{
    Open(Write("a.png", PngBytes(Halves(300, 200, 0xFFFF0000, 0xFF0000FF))));
    const QSize window = form->size();
    Key(Qt::Key_F11);
    EXPECT_TRUE(form->FullScreen());
    EXPECT_TRUE(form->isFullScreen());
    EXPECT_FALSE(form->MainMenu1->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->size() == form->screen()->size(); }, 2000));
    QApplication::processEvents();
    EXPECT_TRUE(form->ScrollBox1->viewport()->palette().color(QPalette::Window) == Qt::black);
    // The pointer goes after two idle seconds and comes back as it moves.
    EXPECT_NE(form->Image1->cursor().shape(), Qt::BlankCursor);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->Image1->cursor().shape() == Qt::BlankCursor; }, 3500));
    QTest::mouseMove(form->Image1, QPoint(10, 10));
    QMouseEvent move(QEvent::MouseMove, QPointF(12, 12), form->Image1->mapToGlobal(QPointF(12, 12)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(form->Image1, &move);
    EXPECT_NE(form->Image1->cursor().shape(), Qt::BlankCursor);
    Key(Qt::Key_Escape);
    EXPECT_FALSE(form->FullScreen());
    EXPECT_TRUE(form->isVisible()) << "Escape leaves full screen, not the program";
    EXPECT_TRUE(form->MainMenu1->isVisible());
    EXPECT_EQ(form->size(), window);

    QTest::mouseDClick(form->Image1, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(form->FullScreen());
    QTest::mouseDClick(form->Image1, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(form->FullScreen());
    Key(Qt::Key_Escape);
    EXPECT_FALSE(form->isVisible()) << "outside full screen Escape closes";
}

TEST_F(BrowseTest, DropOpensTheFirstFileOrAFoldersFirstPicture)
{
    const std::string a = Write("a.bmp", bmpfixtures::PlainBmp(30, 30, 0xFF0000));
    const std::string b = Write("b.bmp", bmpfixtures::PlainBmp(40, 30, 0x00FF00));
    fs::create_directory(dir.Path() / "more");
    const std::string second = (dir.Path() / "more" / "x10.gif").string();
    std::ofstream(second, std::ios::binary).write("GIF", 3);
    {
        const auto bytes = bmpfixtures::PlainBmp(20, 20, 0x0000FF);
        std::ofstream((dir.Path() / "more" / "x9.bmp"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const auto drop = [&](const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        const QPoint at = form->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &enter);
        ASSERT_TRUE(enter.isAccepted());
        QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &dropped);
    };
    drop({QUrl::fromLocalFile(QString::fromStdString(b)), QUrl::fromLocalFile(QString::fromStdString(a))});
    EXPECT_TRUE(QTest::qWaitFor([&] { return Shown() == "b.bmp"; }, 2000)) << "the first of several";
    drop({QUrl::fromLocalFile(QString::fromStdString((dir.Path() / "more").string()))});
    EXPECT_TRUE(QTest::qWaitFor([&] { return Shown() == "x9.bmp"; }, 5000)) << "a folder's first picture";

    QMimeData text;
    text.setText("not a file");
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form.get(), &enter);
    EXPECT_FALSE(enter.isAccepted());
    EXPECT_TRUE(boxes.Texts.empty());
}

// Ctrl+C puts the pixels shown on the clipboard: a picture shrunk into the
// window at its shrunk size, with its colours where they are.
TEST_F(BrowseTest, CopyPutsTheShownPixelsOnTheClipboard)
{
    const int width = form->View().MaxWidth() * 2;
    Open(Write("wide.png", PngBytes(Halves(width, 100, 0xFFFF0000, 0xFF0000FF))));
    QApplication::processEvents();
    QGuiApplication::clipboard()->clear();
    Key(Qt::Key_C, Qt::ControlModifier);
    const QImage copied = QGuiApplication::clipboard()->image();
    ASSERT_FALSE(copied.isNull());
    EXPECT_EQ(copied.size(), form->Image1->PixelSize());
    EXPECT_LT(copied.width(), width) << "as shown, not as stored";
    EXPECT_EQ(QColor(copied.pixel(2, copied.height() / 2)), QColor(Qt::red));
    EXPECT_EQ(QColor(copied.pixel(copied.width() - 3, copied.height() / 2)), QColor(Qt::blue));
}

// Entries that turn hostile between the listing and the step: a FIFO is
// refused with the load's message, a link that loops is passed like a file
// that has gone; browsing goes on past both.
TEST_F(BrowseTest, FifoAndLinkLoopInTheFolderAreSteppedPast)
{
    const std::string a = Write("a.bmp", bmpfixtures::PlainBmp(30, 20, 0xFF0000));
    ASSERT_EQ(mkfifo((dir.Path() / "b.bmp").c_str(), 0600), 0);
    fs::create_symlink("c.bmp", dir.Path() / "c.bmp");
    Write("d.bmp", bmpfixtures::PlainBmp(30, 20, 0x0000FF));
    Open(a);
    ASSERT_EQ(form->Folder().Names(), (std::vector<std::string>{"a.bmp", "c.bmp", "d.bmp"}))
        << "a FIFO the folder names as one is not listed";

    // Made a FIFO after the listing.
    fs::remove(dir.Path() / "d.bmp");
    ASSERT_EQ(mkfifo((dir.Path() / "d.bmp").c_str(), 0600), 0);
    Key(Qt::Key_Right);
    EXPECT_EQ(Shown(), "a.bmp");
    EXPECT_EQ(Current(), "d.bmp") << "the loop was passed";
    ASSERT_EQ(boxes.Texts.size(), 1u);
    EXPECT_NE(boxes.Texts[0].find("not a regular file"), std::string::npos) << boxes.Texts[0];
    Key(Qt::Key_Right);
    EXPECT_EQ(Shown(), "a.bmp") << "round to the start";
    EXPECT_EQ(Current(), "a.bmp");
}

// A picture smaller than the smallest window sits in its middle.
TEST_F(BrowseTest, ATinyPictureIsCentred)
{
    Open(Write("dot.bmp", bmpfixtures::PlainBmp(8, 6, 0xFF0000)));
    const QRect view = form->ScrollBox1->viewport()->rect();
    const QRect image = form->Image1->geometry();
    ASSERT_GT(view.width(), image.width() + 10);
    EXPECT_LE(std::abs(image.center().x() - view.center().x()), 1);
    EXPECT_LE(std::abs(image.center().y() - view.center().y()), 1);
}

// The file shown is written again: loaded again once quiet, zoom and scroll
// position kept.
TEST_F(BrowseTest, ReloadsARewrittenFileKeepingZoomAndScroll)
{
    const std::string path = Write("live.png", PngBytes(Halves(400, 300, 0xFFFF0000, 0xFFFF0000)));
    Open(path);
    form->View().ZoomTo(3, {0, 0});
    form->View().SetScrollPosition({150, 100});
    const QPoint scroll = Scroll();
    ASSERT_NE(scroll, QPoint(0, 0));
    const TGraphic* before = form->Image1->Picture().Graphic();
    Write("live.png", PngBytes(Halves(400, 300, 0xFF0000FF, 0xFF0000FF)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->Image1->Picture().Graphic() != before; }, 5000));
    ASSERT_TRUE(form->View().Zoom().has_value());
    EXPECT_DOUBLE_EQ(*form->View().Zoom(), 3);
    EXPECT_EQ(Scroll(), scroll);
    // The new pixels, once the picture is decoded (from the event loop, as
    // for every picture decoded when first shown).
    const auto shownColour = [&] { return QColor(form->Image1->grab(QRect(150, 100, 4, 4)).toImage().pixel(1, 1)); };
    EXPECT_TRUE(QTest::qWaitFor([&] { return shownColour() == QColor(Qt::blue); }, 5000))
        << "shows " << shownColour().name().toStdString();
    EXPECT_TRUE(boxes.Texts.empty());
}

} // namespace

namespace {

// The next and the previous picture are read ahead once the folder is
// listed, and a step takes what was read; a file rewritten meanwhile is
// read afresh.
TEST_F(BrowseTest, NeighboursAreReadAheadAndTakenOnlyWhileUnchanged)
{
    const std::string a = Write("a.bmp", bmpfixtures::PlainBmp(30, 20, 0xFF0000));
    const std::string b = Write("b.bmp", bmpfixtures::PlainBmp(40, 20, 0x00FF00));
    const std::string c = Write("c.bmp", bmpfixtures::PlainBmp(50, 20, 0x0000FF));
    const std::string d = Write("d.bmp", bmpfixtures::PlainBmp(60, 20, 0xFFFF00));
    Open(b);
    // Read once b is on the screen: the next first, then the previous.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->Preloads().Files().size() == 2; }, 5000));
    EXPECT_EQ(form->Preloads().Files(), (std::vector<std::string>{c, a}));

    Key(Qt::Key_Right);
    EXPECT_EQ(Shown(), "c.bmp");
    EXPECT_EQ(form->Preloads().Adopted(), 1);
    EXPECT_EQ(form->Image1->Picture().Width(), 50);
    EXPECT_EQ(form->Preloads().Files(), (std::vector<std::string>{d})) << "only the way the user moves";

    // d changes size after it was read ahead: the step reads it again.
    form->Preloads().WaitForReading();
    Write("d.bmp", bmpfixtures::PlainBmp(70, 20, 0xFFFF00));
    Key(Qt::Key_Right);
    EXPECT_EQ(Shown(), "d.bmp");
    EXPECT_EQ(form->Preloads().Adopted(), 1) << "the old reading is not taken";
    EXPECT_EQ(form->Image1->Picture().Width(), 70);

    // Zoomed, nothing more is read ahead.
    Key(Qt::Key_Plus);
    Write("e.bmp", bmpfixtures::PlainBmp(20, 20, 0x00FFFF));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->Folder().Names().size() == 5; }, 5000));
    EXPECT_TRUE(form->Preloads().Files().empty());
}

} // namespace

namespace {

// An opaque RGB PNG larger than the fit below: its preparation decodes it
// for the window on a thread of the graphic's own.
std::vector<uint8_t> LargePng(int width, int height)
{
    return pngfixtures::PixelPng<3>(width, height, [](int x, int y) {
        return std::array<uint8_t, 3>{static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x ^ y)};
    });
}

// Neighbours are prepared one at a time, in the order given: the second
// starts from the event loop once the first has ended, its decode for the
// window included; a move before then drops the one still waiting.
TEST(PreloadsTest, PreparesOneNeighbourAtATimeInTheOrderGiven)
{
    testsupport::TempDir dir;
    const std::string next = dir.Write("c.png", LargePng(1200, 900)).string();
    const std::string previous = dir.Write("a.png", LargePng(900, 1200)).string();
    const TPreparedPicture::TFit fit{400, 300, false, true, 0xFFFFFF};

    TPreloads preloads;
    preloads.Prepare({next, previous}, fit);
    EXPECT_EQ(preloads.Files(), std::vector<std::string>{next});
    EXPECT_EQ(preloads.Waiting(), std::vector<std::string>{previous});
    // Read and decoded; nothing else starts without the event loop.
    preloads.WaitForReading();
    EXPECT_EQ(preloads.Files(), std::vector<std::string>{next});
    ASSERT_TRUE(QTest::qWaitFor([&] { return preloads.Files().size() == 2; }, 5000));
    EXPECT_EQ(preloads.Files(), (std::vector<std::string>{next, previous}));
    EXPECT_TRUE(preloads.Waiting().empty());

    // Moved on before the first ended: the other is never started.
    preloads.Clear();
    preloads.Prepare({previous, next}, fit);
    preloads.Prepare({previous}, fit);
    EXPECT_TRUE(preloads.Waiting().empty());
    preloads.WaitForReading();
    QTest::qWait(50);
    EXPECT_EQ(preloads.Files(), std::vector<std::string>{previous});
}

} // namespace

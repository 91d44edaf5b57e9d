// The main window on the offscreen platform: window fitting for every kind of
// graphic, the display mode, centring, the start-up open and its messages,
// failed loads, the keyboard, and loads that arrive in the middle of a
// reduction.
#include "app/img_form.h"
#include "BmpFixtures.h"
#include "formats/TQRNJPEGImage.h"
#include "GifFixtures.h"
#include "graphics/TBitmap.h"
#include "graphics/TDeferredDecode.h"
#include "graphics/TScreen.h"
#include "JpegFixtures.h"
#include "TestSupport.h"
#include "TgaFixtures.h"
#include "ui/TApplication.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QCompleter>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>
#include <QHeaderView>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>

// Reaches the window's private state, as its own methods see it.
struct TMainFormTestAccess {
    // Limits as if measured with the window's present frame, so that a
    // frame the window manager adds later is the only thing that remeasures.
    static void SetLimits(TMainForm& f, int width, int height)
    {
        f.FMaxClientWidth = width;
        f.FMaxClientHeight = height;
        f.FMeasuredNonClient = f.NonClientSize();
    }
    static void SetWorkArea(TMainForm& f, const TRect& r) { f.FWorkArea = r; }
    static bool Load(TMainForm& f, const std::string& name) { return f.LoadImageFile(name); }
    static bool ActualSize(const TMainForm& f) { return f.FView->ActualSize(); }
    static void Centre(TMainForm& f) { f.CentreInWorkArea(); }
    static int MaxClientWidth(const TMainForm& f) { return f.FMaxClientWidth; }
    static int MaxClientHeight(const TMainForm& f) { return f.FMaxClientHeight; }
    static TRect WorkArea(const TMainForm& f) { return f.FWorkArea; }
};

namespace {

using Access = TMainFormTestAccess;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Tavrel's Image Viewer";

// Answers every message box with OK and keeps what it was asked to show.
class BoxRecorder {
public:
    BoxRecorder()
    {
        FPrevious = TApplication::SetMessagePresenter([this](const TMessageBoxRequest& r) {
            Boxes.push_back(r);
            return IDOK;
        });
    }
    ~BoxRecorder() { TApplication::SetMessagePresenter(FPrevious); }
    std::vector<TMessageBoxRequest> Boxes;

private:
    TMessagePresenter FPrevious;
};

// Test images, made once per run in one folder.
class Files {
public:
    static Files& Get()
    {
        static Files files;
        return files;
    }
    const fs::path& Dir() const { return FDir.Path(); }

    // A grey JPEG of the size (the content does not matter for fitting).
    std::string Jpeg(int width, int height)
    {
        const std::string name = "grey-" + std::to_string(width) + "x" + std::to_string(height) + ".jpg";
        if (!FMade.count(name)) {
            JpegFixture f;
            f.width = width;
            f.height = height;
            f.components = 1;
            f.quality = 5;
            FDir.Write(name, EncodeJpeg(f));
            FMade[name] = true;
        }
        return (Dir() / name).string();
    }

    // A 24-bit bitmap, every pixel the colour given as 0xRRGGBB.
    std::string Bitmap(int width, int height, uint32_t rgb = 0x808080)
    {
        const std::string name = "bmp-" + std::to_string(width) + "x" + std::to_string(height) + ".bmp";
        if (!FMade.count(name)) {
            FDir.Write(name, bmpfixtures::PlainBmp(width, height, rgb));
            FMade[name] = true;
        }
        return (Dir() / name).string();
    }

    std::string Gif(int width, int height)
    {
        const std::string name = "gif-" + std::to_string(width) + "x" + std::to_string(height) + ".gif";
        if (!FMade.count(name)) {
            const std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height), 1);
            FDir.Write(name, giffixtures::SimpleGif(width, height, pixels, 2));
            FMade[name] = true;
        }
        return (Dir() / name).string();
    }

    // A 24-bit Targa, every pixel one grey.
    std::string Targa(int width, int height)
    {
        const std::string name = "tga-" + std::to_string(width) + "x" + std::to_string(height) + ".tga";
        if (!FMade.count(name)) {
            tgafixtures::TgaFields f;
            f.width = static_cast<uint16_t>(width);
            f.height = static_cast<uint16_t>(height);
            std::vector<uint8_t> pixels;
            for (int i = 0; i < width * height; ++i)
                tgafixtures::Pixel24(pixels, 0x607080);
            FDir.Write(name, tgafixtures::TgaFile(f, pixels));
            FMade[name] = true;
        }
        return (Dir() / name).string();
    }

    // A PNG written by Qt, every pixel the colour given as 0xAARRGGBB.
    std::string Png(int width, int height, uint32_t argb = 0xFF808080)
    {
        const std::string name = "png-" + std::to_string(width) + "x" + std::to_string(height) + "-" +
                                 std::to_string(argb) + ".png";
        if (!FMade.count(name)) {
            QImage image(width, height, QImage::Format_ARGB32);
            image.fill(QColor::fromRgba(argb));
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            FDir.Write(name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
            FMade[name] = true;
        }
        return (Dir() / name).string();
    }

    // Any bytes under a name of the caller's choice.
    std::string Raw(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        return FDir.Write(name, bytes).string();
    }

private:
    testsupport::TempDir FDir;
    std::map<std::string, bool> FMade;
};

class MainFormTest : public testing::Test {
protected:
    void SetUp() override
    {
        TApplication::SetTitle(kTitle);
        TApplication::SetCommandLine(0, nullptr);
        form = std::make_unique<TMainForm>();
        // The start-up open is driven by hand below.
        form->Timer1->stop();
        form->show();
        QApplication::processEvents();
        Access::SetLimits(*form, 1000, 700);
    }
    void TearDown() override
    {
        form.reset();
        TApplication::SetCommandLine(0, nullptr);
        TApplication::SetExitCode(0);
    }

    // What the timer's first tick does, entered as the timer enters it.
    void StartWith(std::vector<std::string> args)
    {
        args.insert(args.begin(), "imgview");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        TApplication::SetCommandLine(static_cast<int>(args.size()), argv.data());
        TApplication::HandleEvent([this] { form->Timer1Timer(form.get()); });
    }

    // File, Open..., with the name typed into the dialog's name box.
    void OpenFromMenu(const std::string& file)
    {
        QTimer::singleShot(0, [this, file] {
            QFileDialog* dialog = form->OpenDialog1;
            auto* nameBox = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(nameBox, nullptr);
            nameBox->setText(QString::fromStdString(file));
            static_cast<QDialog*>(dialog)->accept();
            if (dialog->isVisible()) {
                ADD_FAILURE() << "the dialog refused " << file << ": "
                              << dialog->selectedFiles().join(",").toStdString();
                dialog->reject();
            }
        });
        form->Open1->trigger();
    }

    QSize ClientSize() const { return {form->ClientWidth(), form->ClientHeight()}; }
    QSize ImageSize() const { return form->Image1->size(); }
    TQRNJPEGImage* Jpeg() const { return dynamic_cast<TQRNJPEGImage*>(form->Image1->Picture().Graphic()); }
    void Click(Qt::MouseButton button) { QTest::mouseClick(form->Image1, button, {}, QPoint(2, 2)); }

    BoxRecorder boxes;
    std::unique_ptr<TMainForm> form;
};

// ---------------------------------------------------------------- fitting

enum class Kind { Jpeg, Bitmap, Gif, Png };

struct SizingRow {
    const char* name;
    Kind kind;
    int width, height;
    bool actualSize;
    int scale; // the JPEG's decode scale, -1 for other graphics
    bool stretch;
    QSize image;
    QSize client;
    bool scrollBars;
};

std::ostream& operator<<(std::ostream& os, const SizingRow& r) { return os << r.name; }

class SizingTest : public MainFormTest, public testing::WithParamInterface<SizingRow> {};

TEST_P(SizingTest, FitsTheWindowToTheImage)
{
    const SizingRow& row = GetParam();
    std::string file;
    switch (row.kind) {
    case Kind::Jpeg: file = Files::Get().Jpeg(row.width, row.height); break;
    case Kind::Bitmap: file = Files::Get().Bitmap(row.width, row.height); break;
    case Kind::Gif: file = Files::Get().Gif(row.width, row.height); break;
    case Kind::Png: file = Files::Get().Png(row.width, row.height); break;
    }
    // The decoded bitmap's size shows the scale chosen (a JPEG decoded for
    // the screen leaves none).
    form->Image1->SetShrinkWhileDecoding(false);
    if (row.actualSize)
        Click(Qt::RightButton); // no file yet: only flips the mode
    ASSERT_EQ(Access::ActualSize(*form), row.actualSize);

    ASSERT_TRUE(Access::Load(*form, file));
    EXPECT_EQ(form->Image1->Stretch(), row.stretch);
    EXPECT_EQ(ImageSize(), row.image);
    EXPECT_EQ(ClientSize(), row.client);
    if (row.kind == Kind::Jpeg) {
        TQRNJPEGImage* jpeg = Jpeg();
        ASSERT_NE(jpeg, nullptr);
        EXPECT_EQ(jpeg->Scale(), row.scale);
        EXPECT_FALSE(jpeg->IsDecoded()) << "sized from the header, before any pixel is decoded";
    }

    // Drawing decodes the JPEG, at the scale chosen above.
    QApplication::processEvents();
    QApplication::processEvents();
    if (row.kind == Kind::Jpeg) {
        TQRNJPEGImage* jpeg = Jpeg();
        ASSERT_TRUE(jpeg->IsDecoded());
        const int divisor = 1 << row.scale;
        EXPECT_EQ(jpeg->DecodedBitmap().Width(), (row.width + divisor - 1) / divisor);
        EXPECT_EQ(jpeg->DecodedBitmap().Height(), (row.height + divisor - 1) / divisor);
    }
    if (row.kind == Kind::Jpeg || row.kind == Kind::Png) {
        EXPECT_EQ(form->ScrollBox1->horizontalScrollBar()->isVisible(), row.scrollBars);
        EXPECT_EQ(form->ScrollBox1->verticalScrollBar()->isVisible(), row.scrollBars);
    }
}

// Limits 1000 x 700.
INSTANTIATE_TEST_SUITE_P(
    Table, SizingTest,
    testing::Values(
        SizingRow{"jpeg_4000x3000", Kind::Jpeg, 4000, 3000, false, 2, true, {933, 700}, {933, 700}, false},
        SizingRow{"jpeg_1600x1200", Kind::Jpeg, 1600, 1200, false, 0, true, {933, 700}, {933, 700}, false},
        SizingRow{"jpeg_1200x900", Kind::Jpeg, 1200, 900, false, 0, true, {933, 700}, {933, 700}, false},
        SizingRow{"jpeg_9000x6000", Kind::Jpeg, 9000, 6000, false, 3, true, {1000, 667}, {1000, 667}, false},
        SizingRow{"jpeg_8001x800_clamped", Kind::Jpeg, 8001, 800, false, 3, true, {1001, 100}, {1000, 100}, false},
        SizingRow{"jpeg_1000x700_at_the_limit", Kind::Jpeg, 1000, 700, false, 0, true, {1000, 700}, {1000, 700},
                  false},
        SizingRow{"jpeg_640x480", Kind::Jpeg, 640, 480, false, 0, false, {640, 480}, {640, 480}, false},
        SizingRow{"jpeg_4000x3000_actual_size", Kind::Jpeg, 4000, 3000, true, 0, false, {4000, 3000}, {1000, 700},
                  true},
        SizingRow{"bitmap_2000x1500", Kind::Bitmap, 2000, 1500, false, -1, true, {933, 700}, {933, 700}, false},
        SizingRow{"bitmap_2000x1500_mode_ignored", Kind::Bitmap, 2000, 1500, true, -1, true, {933, 700}, {933, 700},
                  false},
        SizingRow{"gif_1200x900", Kind::Gif, 1200, 900, false, -1, false, {1200, 900}, {1000, 700}, false},
        SizingRow{"gif_1200x900_mode_ignored", Kind::Gif, 1200, 900, true, -1, false, {1200, 900}, {1000, 700},
                  false},
        // Photos and screenshots of the formats read whole fit like a bitmap
        // and toggle like a JPEG.
        SizingRow{"png_2000x1500", Kind::Png, 2000, 1500, false, -1, true, {933, 700}, {933, 700}, false},
        SizingRow{"png_640x480", Kind::Png, 640, 480, false, -1, false, {640, 480}, {640, 480}, false},
        SizingRow{"png_2000x1500_actual_size", Kind::Png, 2000, 1500, true, -1, false, {2000, 1500}, {1000, 700},
                  true}),
    [](const testing::TestParamInfo<SizingRow>& info) { return std::string(info.param.name); });

TEST_F(MainFormTest, RightButtonTogglesFitAndActualSize)
{
    ASSERT_TRUE(Access::Load(*form, Files::Get().Jpeg(4000, 3000)));
    ASSERT_EQ(Jpeg()->Scale(), jsQuarter);

    // Other buttons change nothing.
    for (Qt::MouseButton button : {Qt::LeftButton, Qt::MiddleButton}) {
        const TGraphic* before = form->Image1->Picture().Graphic();
        Click(button);
        EXPECT_FALSE(Access::ActualSize(*form));
        EXPECT_EQ(form->Image1->Picture().Graphic(), before) << "no reload";
    }

    Click(Qt::RightButton);
    EXPECT_TRUE(Access::ActualSize(*form));
    EXPECT_EQ(Jpeg()->Scale(), jsFullSize);
    EXPECT_FALSE(form->Image1->Stretch());
    EXPECT_EQ(ImageSize(), QSize(4000, 3000));
    EXPECT_EQ(ClientSize(), QSize(1000, 700));
    EXPECT_EQ(form->ScrollBox1->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);

    // Scrolled away, then back to fit: the area returns to its origin.
    form->ScrollBox1->horizontalScrollBar()->setValue(500);
    Click(Qt::RightButton);
    EXPECT_FALSE(Access::ActualSize(*form));
    EXPECT_EQ(Jpeg()->Scale(), jsQuarter);
    EXPECT_TRUE(form->Image1->Stretch());
    EXPECT_EQ(ImageSize(), QSize(933, 700));
    EXPECT_EQ(ClientSize(), QSize(933, 700));
    EXPECT_EQ(form->ScrollBox1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(form->ScrollBox1->horizontalScrollBar()->value(), 0);
    EXPECT_TRUE(boxes.Boxes.empty());
}

TEST_F(MainFormTest, RightButtonTogglesAPictureReadWholeAndKeepsThePointUnderThePointer)
{
    ASSERT_TRUE(Access::Load(*form, Files::Get().Png(2000, 1500)));
    ASSERT_TRUE(form->Image1->Stretch());
    const QPoint at(466, 350); // the middle of the fitted picture
    const QPoint pointer = form->Image1->mapToGlobal(at);
    QTest::mouseClick(form->Image1, Qt::RightButton, {}, at);
    EXPECT_TRUE(Access::ActualSize(*form));
    EXPECT_FALSE(form->Image1->Stretch());
    EXPECT_EQ(ImageSize(), QSize(2000, 1500));
    EXPECT_EQ(ClientSize(), QSize(1000, 700));
    EXPECT_EQ(form->ScrollBox1->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    // The middle of the picture is still under the pointer.
    const QPoint under = form->Image1->mapFromGlobal(pointer);
    EXPECT_NEAR(under.x(), 999, 4);
    EXPECT_NEAR(under.y(), 750, 4);

    Click(Qt::RightButton);
    EXPECT_FALSE(Access::ActualSize(*form));
    EXPECT_TRUE(form->Image1->Stretch());
    EXPECT_EQ(ImageSize(), QSize(933, 700));
    EXPECT_EQ(form->ScrollBox1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(form->ScrollBox1->horizontalScrollBar()->value(), 0);
    EXPECT_TRUE(boxes.Boxes.empty());
}

TEST_F(MainFormTest, TransparentPixelsShowTheWindowColour)
{
    const uint32_t window = form->palette().color(QPalette::Window).rgb() & 0xFFFFFF;
    // Fully transparent, then half-covered red.
    for (const auto& [argb, expected] :
         {std::pair<uint32_t, uint32_t>{0x00123456, window},
          {0x80FF0000, ((0xFF * 0x80 + ((window >> 16) & 0xFF) * 0x7F + 127) / 255) << 16 |
                           ((((window >> 8) & 0xFF) * 0x7F + 127) / 255) << 8 | (((window & 0xFF) * 0x7F + 127) / 255)}}) {
        SCOPED_TRACE(argb);
        ASSERT_TRUE(Access::Load(*form, Files::Get().Png(4, 3, argb)));
        // Decoded by its first drawing, when it is not yet.
        TGraphic* graphic = form->Image1->Picture().Graphic();
        const TBitmap* pixels = graphic->ShownPixels();
        if (!pixels && graphic->Deferred())
            pixels = &graphic->Deferred()->DecodeNow();
        ASSERT_NE(pixels, nullptr);
        const uint8_t* p = pixels->ScanLine(1) + 4;
        EXPECT_EQ(uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0], expected);
    }
}

TEST_F(MainFormTest, ModeIsKeptFromFileToFile)
{
    ASSERT_TRUE(Access::Load(*form, Files::Get().Jpeg(1600, 1200)));
    Click(Qt::RightButton);
    ASSERT_TRUE(Access::Load(*form, Files::Get().Jpeg(4000, 3000)));
    EXPECT_EQ(Jpeg()->Scale(), jsFullSize);
    EXPECT_EQ(ImageSize(), QSize(4000, 3000));
}

TEST_F(MainFormTest, ReloadOfAFileDeletedMeanwhileReportsItAndKeepsTheImage)
{
    const std::string file = Files::Get().Raw("soon-gone.jpg", EncodeJpeg(JpegFixture{}));
    ASSERT_TRUE(Access::Load(*form, file));
    const QString caption = form->windowTitle();
    fs::remove(file);

    Click(Qt::RightButton);
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Caption, "Cannot find file: \"" + file + "\"");
    EXPECT_NE(form->Image1->Picture().Graphic(), nullptr);
    EXPECT_EQ(form->windowTitle(), caption);
    EXPECT_TRUE(Access::ActualSize(*form)) << "the mode was flipped before the reload";
}

// ---------------------------------------------------------------- whole picture

// A picture the window was sized to shows whole: no scroll bar turns on and
// the image control lies inside the scroll box's visible area, whichever
// branch sized the window and however the file was opened.
enum class Path { StartUp, OpenMenu, RightClick };

struct FitsRow {
    const char* name;
    std::function<std::string()> make;
    bool corpus; // the file comes from the shared corpus
};

std::ostream& operator<<(std::ostream& os, const FitsRow& r) { return os << r.name; }

class WholePictureTest : public MainFormTest, public testing::WithParamInterface<std::tuple<FitsRow, Path>> {};

TEST_P(WholePictureTest, ShowsWithoutScrollBars)
{
    const auto& [row, path] = GetParam();
    if (row.corpus)
        REQUIRE_SHARED_CORPUS();
    const std::string file = row.make();
    switch (path) {
    case Path::StartUp: StartWith({file}); break;
    case Path::OpenMenu: OpenFromMenu(file); break;
    case Path::RightClick:
        // Loaded at actual size, then a right-click reloads it fitted (the
        // other graphics reload as they were).
        Click(Qt::RightButton);
        ASSERT_TRUE(Access::Load(*form, file));
        QApplication::processEvents();
        Click(Qt::RightButton);
        ASSERT_FALSE(Access::ActualSize(*form));
        break;
    }
    ASSERT_TRUE(boxes.Boxes.empty()) << boxes.Boxes.front().Text;
    ASSERT_EQ(form->FileName(), file);
    // The JPEG decodes and the scroll area settles.
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();

    EXPECT_FALSE(form->ScrollBox1->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(form->ScrollBox1->verticalScrollBar()->isVisible());
    QWidget* view = form->ScrollBox1->viewport();
    const QRect image(form->Image1->mapTo(view, QPoint(0, 0)), form->Image1->size());
    EXPECT_TRUE(view->rect().contains(image)) << "image control at " << image.x() << "," << image.y() << " "
                                              << image.width() << "x" << image.height() << " in a "
                                              << view->width() << "x" << view->height() << " view";
    // At the top-left corner when it fills the view, in the middle of one
    // kept larger for the menu and the title.
    EXPECT_LE(std::abs(2 * image.x() - (view->width() - image.width())), 1) << "centred across";
    EXPECT_LE(std::abs(2 * image.y() - (view->height() - image.height())), 1) << "centred down";
    const TRect drawn = form->Image1->DestRect();
    EXPECT_GE(drawn.Left, 0);
    EXPECT_GE(drawn.Top, 0);
    EXPECT_LE(drawn.Right, form->Image1->PixelSize().width());
    EXPECT_LE(drawn.Bottom, form->Image1->PixelSize().height());
    EXPECT_GT(drawn.Width(), 0);
}

std::string WholePictureName(const testing::TestParamInfo<std::tuple<FitsRow, Path>>& info)
{
    static const char* const paths[] = {"start_up", "open_menu", "right_click"};
    return std::string(std::get<0>(info.param).name) + "_" + paths[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Branches, WholePictureTest,
    testing::Combine(
        testing::Values(FitsRow{"jpeg_fitted", [] { return Files::Get().Jpeg(1600, 1200); }, false},
                        FitsRow{"jpeg_as_it_is", [] { return Files::Get().Jpeg(640, 480); }, false},
                        FitsRow{"bitmap", [] { return Files::Get().Bitmap(300, 200); }, false},
                        FitsRow{"bitmap_shrunk", [] { return Files::Get().Bitmap(2000, 1500); }, false},
                        FitsRow{"gif", [] { return Files::Get().Gif(200, 150); }, false},
                        FitsRow{"targa", [] { return Files::Get().Targa(320, 240); }, false},
                        FitsRow{"icon",
                                [] {
                                    return (testsupport::SharedDir() / "corpus/ico/dotnet/48x48_one_entry_1bit.ico")
                                        .string();
                                },
                                true},
                        FitsRow{"wmf",
                                [] { return (testsupport::SharedDir() / "corpus/wmf/pillow/drawing.wmf").string(); },
                                true},
                        FitsRow{"emf",
                                [] { return (testsupport::SharedDir() / "corpus/emf/pillow/drawing.emf").string(); },
                                true}),
        testing::Values(Path::StartUp, Path::OpenMenu, Path::RightClick)),
    WholePictureName);

// A tiny picture gets a window that can still be used: the whole menu bar
// (no overflow button), room for a title, and the picture in the middle of
// it. Above the minimum the sizing is unchanged.
TEST_F(MainFormTest, TinyPictureGetsTheMinimumWindow)
{
    const QSize minimum = form->MinimumClientSize();
    ASSERT_GE(minimum.width(), form->MainMenu1->sizeHint().width() - 1);
    ASSERT_LE(minimum.width(), 298) << "the empty window is above the minimum";
    ASSERT_LE(minimum.height(), 170);

    for (const std::string& file : {Files::Get().Gif(16, 16), Files::Get().Bitmap(1, 1), Files::Get().Gif(1, 400),
                                    Files::Get().Bitmap(600, 2)}) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(Access::Load(*form, file));
        QApplication::processEvents();
        const QSize picture(form->Image1->Picture().Width(), form->Image1->Picture().Height());
        EXPECT_EQ(ClientSize(), picture.expandedTo(minimum));
        EXPECT_EQ(ImageSize(), picture);
        const QSize margin = form->ScrollBox1->viewport()->size() - form->Image1->size();
        // Halves of an odd margin: either side may take the extra pixel.
        EXPECT_LE(std::abs(2 * form->Image1->x() - margin.width()), 1);
        EXPECT_LE(std::abs(2 * form->Image1->y() - margin.height()), 1);
        auto* overflow = form->MainMenu1->findChild<QToolButton*>();
        EXPECT_TRUE(!overflow || !overflow->isVisible()) << "the menu bar folded its titles away";
        for (QAction* title : form->MainMenu1->actions())
            EXPECT_FALSE(form->MainMenu1->actionGeometry(title).isEmpty()) << title->text().toStdString();
        EXPECT_FALSE(form->ScrollBox1->horizontalScrollBar()->isVisible());
        EXPECT_FALSE(form->ScrollBox1->verticalScrollBar()->isVisible());
    }
}

// ---------------------------------------------------------------- moving around

// A picture larger than the window: the keys and a left-button drag move
// it, and Escape still closes.
TEST_F(MainFormTest, KeysAndDraggingMoveAroundALargePicture)
{
    ASSERT_TRUE(Access::Load(*form, Files::Get().Jpeg(4000, 3000)));
    Click(Qt::RightButton); // actual size: 4000 x 3000 in 1000 x 700
    QApplication::processEvents();
    QScrollBar* across = form->ScrollBox1->horizontalScrollBar();
    QScrollBar* down = form->ScrollBox1->verticalScrollBar();
    ASSERT_GT(across->maximum(), 2000);
    ASSERT_GT(down->maximum(), 1500);
    const auto at = [&] { return QPoint(across->value(), down->value()); };
    across->setValue(0);
    down->setValue(0);

    struct Step {
        Qt::Key key;
        QPoint expected;
    };
    const int line = across->singleStep();
    const int page = down->pageStep();
    const QPoint end(across->maximum(), down->maximum());
    for (const Step& step : {Step{Qt::Key_Down, {0, line}}, Step{Qt::Key_Right, {line, line}},
                             Step{Qt::Key_PageDown, {line, line + page}}, Step{Qt::Key_PageUp, {line, line}},
                             Step{Qt::Key_Left, {0, line}}, Step{Qt::Key_Up, {0, 0}}, Step{Qt::Key_End, end},
                             Step{Qt::Key_Home, {0, 0}}}) {
        QTest::keyClick(form.get(), step.key);
        EXPECT_EQ(at(), step.expected) << QKeySequence(step.key).toString().toStdString();
    }

    // Dragged up and to the left by (300, 200): the picture follows the
    // pointer, and the release still reaches the image's own handler.
    const auto mouse = [&](QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent e(type, local, form->Image1->mapToGlobal(local), button, held, Qt::NoModifier);
        QApplication::sendEvent(form->Image1, &e);
    };
    across->setValue(1000);
    down->setValue(1000);
    const QPoint start(1400, 1300);
    mouse(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    // The image control moves with the picture: positions are taken where
    // the pointer is on the screen.
    const QPoint startGlobal = form->Image1->mapToGlobal(start);
    const auto moveTo = [&](QPoint global) {
        const QPoint local = form->Image1->mapFromGlobal(global);
        QMouseEvent e(QEvent::MouseMove, local, global, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form->Image1, &e);
    };
    moveTo(startGlobal - QPoint(100, 50));
    moveTo(startGlobal - QPoint(300, 200));
    EXPECT_EQ(at(), QPoint(1300, 1200));
    mouse(QEvent::MouseButtonRelease, form->Image1->mapFromGlobal(startGlobal - QPoint(300, 200)), Qt::LeftButton,
          Qt::NoButton);
    moveTo(startGlobal);
    EXPECT_EQ(at(), QPoint(1300, 1200)) << "the drag ended with the release";
    EXPECT_TRUE(Access::ActualSize(*form)) << "the left button does not switch the mode";

    QTest::keyClick(form.get(), Qt::Key_Escape);
    EXPECT_FALSE(form->isVisible());
}

// Switching a fitted JPEG to actual size keeps the point under the pointer
// where it is, as far as the scroll range allows.
TEST_F(MainFormTest, RightClickToActualSizeKeepsThePointUnderThePointer)
{
    Access::SetWorkArea(*form, {0, 0, 1200, 900});
    ASSERT_TRUE(Access::Load(*form, Files::Get().Jpeg(4000, 3000)));
    QApplication::processEvents();
    ASSERT_EQ(ImageSize(), QSize(933, 700));
    struct Row {
        QPoint clicked;    // on the fitted picture
        QPoint underneath; // the point of the full picture expected under the pointer after
        bool clamped;      // the wider window leaves too little range across: scrolled to its end
    };
    // The middle, a point up and to the right, and the bottom-right corner,
    // which would need 24 pixels more than the horizontal range has.
    for (const Row& row : {Row{{466, 350}, {1998, 1500}, false}, Row{{700, 200}, {3001, 857}, false},
                           Row{{930, 698}, {3987, 2991}, true}}) {
        if (Access::ActualSize(*form))
            Click(Qt::RightButton); // back to fit
        ASSERT_FALSE(Access::ActualSize(*form));
        const QPoint pointer = form->Image1->mapToGlobal(row.clicked);
        QTest::mouseClick(form->Image1, Qt::RightButton, {}, row.clicked);
        ASSERT_TRUE(Access::ActualSize(*form));
        ASSERT_EQ(ImageSize(), QSize(4000, 3000));
        const QPoint under = form->Image1->mapFromGlobal(pointer);
        QScrollBar* across = form->ScrollBox1->horizontalScrollBar();
        if (row.clamped) {
            EXPECT_EQ(across->value(), across->maximum());
            EXPECT_LT(under.x(), row.underneath.x() - 4);
        } else {
            EXPECT_NEAR(under.x(), row.underneath.x(), 4) << row.clicked.x() << "," << row.clicked.y();
        }
        EXPECT_NEAR(under.y(), row.underneath.y(), 4) << row.clicked.x() << "," << row.clicked.y();
    }
}

// ---------------------------------------------------------------- open dialog

TEST_F(MainFormTest, OpenDialogRemembersSelectsAndTidiesUp)
{
    EXPECT_EQ(form->Open1->shortcut(), QKeySequence("Ctrl+O"));
    EXPECT_EQ(form->Exit1->shortcut(), QKeySequence("Ctrl+Q"));
    EXPECT_EQ(form->Open1->text(), "&Open...");
    EXPECT_EQ(form->Exit1->text(), "E&xit");

    const std::string first = Files::Get().Bitmap(300, 200);
    QWidget* popup = nullptr;
    QTimer::singleShot(0, [&] {
        QFileDialog* dialog = form->OpenDialog1;
        auto* nameBox = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(nameBox, nullptr);
        ASSERT_NE(nameBox->completer(), nullptr);
        // Columns whole: wide enough for a size in KiB and a date, and all
        // of them inside the list.
        auto* details = dialog->findChild<QTreeView*>("treeView");
        ASSERT_NE(details, nullptr);
        const QFontMetrics metrics = details->fontMetrics();
        EXPECT_GE(details->header()->sectionSize(1), metrics.horizontalAdvance("999.9 KiB"));
        EXPECT_GE(details->header()->sectionSize(3), metrics.horizontalAdvance("12/28/26 11:58 PM"));
        EXPECT_GE(dialog->width(), details->header()->length());
        // Typed with the completion list open, then Enter.
        nameBox->setText(QString::fromStdString(first));
        popup = nameBox->completer()->popup();
        popup->show();
        static_cast<QDialog*>(dialog)->accept();
    });
    form->Open1->trigger();
    ASSERT_EQ(form->FileName(), first);
    ASSERT_NE(popup, nullptr);
    EXPECT_FALSE(popup->isVisible()) << "the completion list closes with the dialog";

    // The second time the name is there and selected: typing replaces it.
    QString shown, selected;
    QTimer::singleShot(0, [&] {
        auto* nameBox = form->OpenDialog1->findChild<QLineEdit*>("fileNameEdit");
        shown = nameBox->text();
        selected = nameBox->selectedText();
        static_cast<QDialog*>(form->OpenDialog1)->reject();
    });
    form->Open1->trigger();
    EXPECT_EQ(shown.toStdString(), fs::path(first).filename().string());
    EXPECT_EQ(selected, shown);
}

// ---------------------------------------------------------------- window

TEST_F(MainFormTest, CentresTheOuterWindowInTheWorkArea)
{
    struct Row {
        QSize outer;
        QPoint expected;
    };
    // The second window is wider than the work area: (1024 - 1031) div 2
    // truncates toward zero to -3.
    for (const Row& row : {Row{{939, 740}, {42, 0}}, Row{{1031, 740}, {-3, 0}}, Row{{400, 101}, {312, 319}}}) {
        Access::SetWorkArea(*form, {0, 0, 1024, 740});
        // Frame, caption and menu bar around the client area.
        const QSize around = form->frameGeometry().size() - ClientSize();
        form->SetClientSize(row.outer.width() - around.width(), row.outer.height() - around.height());
        ASSERT_EQ(form->frameGeometry().size(), row.outer);
        Access::Centre(*form);
        EXPECT_EQ(form->frameGeometry().topLeft(), row.expected) << row.outer.width() << "x" << row.outer.height();
    }
}

TEST_F(MainFormTest, StartsEmptyFixedAndTitled)
{
    TMainForm fresh;
    fresh.Timer1->stop();
    EXPECT_EQ(fresh.windowTitle().toStdString(), kTitle);
    EXPECT_EQ(QSize(fresh.ClientWidth(), fresh.ClientHeight()), QSize(298, 170));
    EXPECT_EQ(fresh.minimumSize(), fresh.maximumSize()) << "not resizable";
    EXPECT_FALSE(fresh.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(fresh.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(fresh.Timer1->interval(), 50);
    EXPECT_TRUE(fresh.ShowHint());

    // The limits: the whole desktop's width and the work area's height,
    // less what the window puts around its client area.
    const TRect work = TScreen::WorkArea();
    EXPECT_EQ(Access::WorkArea(fresh), work);
    const QSize outer = fresh.frameGeometry().size();
    EXPECT_EQ(Access::MaxClientWidth(fresh), TScreen::DesktopWidth() - (outer.width() - 298));
    EXPECT_EQ(Access::MaxClientHeight(fresh), work.Height() - (outer.height() - 170));

    // The menu, as the user sees it.
    std::vector<std::string> menu;
    for (QAction* top : fresh.MainMenu1->actions()) {
        menu.push_back(top->text().toStdString());
        for (QAction* item : top->menu()->actions())
            menu.push_back("  " + (item->isSeparator() ? std::string("-") : item->text().toStdString()));
    }
    EXPECT_EQ(menu, (std::vector<std::string>{"&File", "  &Open...", "  P&roperties...", "  -", "  E&xit", "&Help",
                                               "  &About..."}));
    for (const char* name : {"MainMenu1", "File1", "Open1", "Properties1", "N1", "Exit1", "Help1", "About1",
                             "Timer1", "ScrollBox1", "Image1"})
        EXPECT_NE(fresh.findChild<QObject*>(name), nullptr) << name;
}

TEST_F(MainFormTest, HintShowsOverTheImageWhileShowHintIsOn)
{
    const auto hintOver = [](QWidget* w) {
        // A tooltip of our own first, which the hint replaces.
        QToolTip::showText(w->mapToGlobal(QPoint(3, 3)), "probe", w);
        QHelpEvent help(QEvent::ToolTip, QPoint(3, 3), w->mapToGlobal(QPoint(3, 3)));
        QApplication::sendEvent(w, &help);
        return QToolTip::text().toStdString();
    };
    EXPECT_EQ(hintOver(form->Image1), "Choose File Open to view an image");
    EXPECT_EQ(hintOver(form->ScrollBox1->viewport()), "Choose File Open to view an image");
    form->SetShowHint(false);
    EXPECT_EQ(hintOver(form->Image1), "probe");
}

TEST_F(MainFormTest, EscapeClosesFromAnywhereInTheWindow)
{
    for (int target = 0; target < 3; ++target) {
        TMainForm window;
        window.Timer1->stop();
        window.show();
        QApplication::processEvents();
        QWidget* widgets[] = {&window, window.ScrollBox1->viewport(), window.Image1};
        QTest::keyClick(widgets[target], Qt::Key_A);
        EXPECT_TRUE(window.isVisible()) << "other keys do nothing";
        QTest::keyClick(widgets[target], Qt::Key_Escape);
        EXPECT_FALSE(window.isVisible()) << "target " << target;
    }
}

TEST_F(MainFormTest, ExitClosesTheWindow)
{
    form->Exit1->trigger();
    EXPECT_FALSE(form->isVisible());
}

// ---------------------------------------------------------------- start-up

std::string NotFoundText(const std::string& name)
{
    return "The image viewer could not find the file: " + name +
           ".  Most likely causes are that the file name is incorrect, or that your shortcut does not have the "
           "\"%1\" following the file name of the executable program.  Note that the quotation marks are required "
           "so that file names with embedded spaces are correctly passed to the program.";
}

std::string ReadErrorText(const std::string& name, const std::string& error)
{
    return "The image viewer encountered an error reading the file: " + name +
           ".  Most likely causes are that the file is corrupt, has the wrong file extension for the graphic in the "
           "file, or uses a version of the file format that this program cannot understand.\r\rThe actual error "
           "message returned from the graphics reading routine was: " +
           error;
}

TEST_F(MainFormTest, StartUpWithoutArgumentKeepsTheEmptyWindow)
{
    StartWith({});
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->ShowHint());
    EXPECT_EQ(form->Image1->Picture().Graphic(), nullptr);
    EXPECT_TRUE(boxes.Boxes.empty());
}

TEST_F(MainFormTest, StartUpOpensOnlyTheFirstArgument)
{
    const std::string file = Files::Get().Jpeg(640, 480);
    StartWith({file, "/no/such/second.jpg"});
    EXPECT_TRUE(boxes.Boxes.empty());
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->ShowHint());
    EXPECT_EQ(form->FileName(), file);
    EXPECT_EQ(form->windowTitle().toStdString().rfind("grey-640x480.jpg - Tavrel's Image Viewer - Version ", 0), 0u);
    EXPECT_EQ(TApplication::Title(), form->windowTitle().toStdString());
}

TEST_F(MainFormTest, StartUpWithAMissingFileSaysSoAndEnds)
{
    // An unquoted path with a space arrives cut at the space.
    for (const std::string& name : {std::string("/no/such/My"), (Files::Get().Dir() / "*.nothing").string()}) {
        boxes.Boxes.clear();
        form->show();
        StartWith({name});
        ASSERT_EQ(boxes.Boxes.size(), 1u) << name;
        EXPECT_EQ(boxes.Boxes[0].Text, NotFoundText(name));
        EXPECT_EQ(boxes.Boxes[0].Caption, "Cannot find file: \"" + name + "\"");
        EXPECT_EQ(boxes.Boxes[0].Flags, MB_OK | MB_ICONINFORMATION);
        EXPECT_FALSE(form->isVisible()) << "the program ends";
        EXPECT_EQ(TApplication::ExitCode(), 1) << "saying it failed";
        TApplication::SetExitCode(0);
        EXPECT_EQ(form->FileName(), "") << "nothing changed";
        EXPECT_EQ(form->windowTitle().toStdString(), kTitle);
    }
}

struct StartUpFailure {
    const char* name;
    // Makes the file (or folder) and returns the argument to start with.
    std::function<std::string()> make;
    // The reader's message, as it must appear; empty: any non-empty one.
    std::string error;
    // true: the "Error reading graphics file" box and the program ends;
    // false: the default error display and the window stays.
    bool readErrorBox;
};

std::ostream& operator<<(std::ostream& os, const StartUpFailure& f) { return os << f.name; }

class StartUpFailureTest : public MainFormTest, public testing::WithParamInterface<StartUpFailure> {};

TEST_P(StartUpFailureTest, ReportsAndEndsOnlyForInvalidGraphics)
{
    const StartUpFailure& f = GetParam();
    const std::string arg = f.make();
    StartWith({arg});
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    const TMessageBoxRequest& box = boxes.Boxes[0];
    if (f.readErrorBox) {
        EXPECT_EQ(box.Caption, "Error reading graphics file");
        EXPECT_EQ(box.Flags, MB_OK | MB_ICONINFORMATION);
        if (!f.error.empty()) {
            EXPECT_EQ(box.Text, ReadErrorText(arg, f.error));
        } else {
            EXPECT_EQ(box.Text.rfind(ReadErrorText(arg, ""), 0), 0u) << box.Text;
        }
        EXPECT_GT(box.Text.size(), ReadErrorText(arg, "").size());
        EXPECT_FALSE(form->isVisible());
        EXPECT_EQ(TApplication::ExitCode(), 1) << "ends saying it failed";
    } else {
        EXPECT_EQ(box.Caption, kTitle);
        EXPECT_EQ(box.Flags, MB_OK | MB_ICONERROR);
        if (!f.error.empty()) {
            EXPECT_EQ(box.Text, f.error);
        }
        EXPECT_FALSE(box.Text.empty());
        EXPECT_TRUE(form->isVisible());
        EXPECT_EQ(form->Image1->Picture().Graphic(), nullptr) << "the window stays empty";
        EXPECT_EQ(TApplication::ExitCode(), 0);
    }
    EXPECT_FALSE(form->ShowHint());
    EXPECT_EQ(form->windowTitle().toStdString(), kTitle);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartUpFailureTest,
    testing::Values(
        StartUpFailure{"unknown_extension",
                       [] { return Files::Get().Raw("picture.xcf", {'g', 'i', 'm', 'p'}); },
                       "Unknown picture file extension (.xcf)", true},
        StartUpFailure{"folder_without_extension",
                       [] {
                           const fs::path dir = Files::Get().Dir() / "folder";
                           fs::create_directories(dir);
                           return dir.string();
                       },
                       "Unknown picture file extension (.)", true},
        StartUpFailure{"targa_refused", [] { return Files::Get().Raw("bad.tga", std::vector<uint8_t>(18, 0)); }, "",
                       true},
        StartUpFailure{"not_a_jpeg", [] { return Files::Get().Raw("text.jpg", {'h', 'e', 'l', 'l', 'o'}); }, "",
                       true},
        // ENotGIF is not an EInvalidGraphic.
        StartUpFailure{"not_a_gif", [] { return Files::Get().Raw("text.gif", {'n', 'o', 't', 'g', 'i', 'f', '!'}); },
                       "", false},
        // Passes the existence check, then cannot be opened as a file.
        StartUpFailure{"unreadable_folder_with_extension",
                       [] {
                           const fs::path dir = Files::Get().Dir() / "album.bmp";
                           fs::create_directories(dir);
                           return dir.string();
                       },
                       "", false},
        // Refused before anything could wait for a writer; the window stays.
        StartUpFailure{"named_pipe",
                       [] {
                           const std::string fifo = (Files::Get().Dir() / "pipe.gif").string();
                           if (::mkfifo(fifo.c_str(), 0600) != 0)
                               ADD_FAILURE() << "mkfifo " << fifo;
                           return fifo;
                       },
                       "", false},
        StartUpFailure{"wildcard_that_matches",
                       [] {
                           Files::Get().Bitmap(4, 4);
                           return (Files::Get().Dir() / "bmp-4x?.bmp").string();
                       },
                       "", false}),
    [](const testing::TestParamInfo<StartUpFailure>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- failures

// A picture without pixels leaves the window on the screen with its usual
// caption; a JPEG with no bytes, never drawn, still reports its decoder's
// error through the default error display, and the window stays.
TEST_F(MainFormTest, PicturesWithoutPixelsKeepTheWindowAndReportTheirDecodeError)
{
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* box; // the error box's text, or none
    } cases[] = {
        {"empty.jpg", {}, "JPEG error #42"},
        // Targa header: type 2, width 0, height 16, 24 bits.
        {"zero-width.tga", {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 24, 0}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.Boxes.clear();
        const std::string file = Files::Get().Raw(c.name, c.bytes);
        StartWith({file});
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
        EXPECT_TRUE(form->isVisible());
        EXPECT_GT(form->width(), 0);
        EXPECT_GT(form->height(), 0);
        EXPECT_EQ(form->windowTitle().toStdString().rfind(std::string(c.name) + " - ", 0), 0u);
        if (c.box) {
            ASSERT_EQ(boxes.Boxes.size(), 1u);
            EXPECT_EQ(boxes.Boxes[0].Text, c.box);
            EXPECT_EQ(boxes.Boxes[0].Flags, MB_OK | MB_ICONERROR);
        } else {
            EXPECT_TRUE(boxes.Boxes.empty());
        }
    }
}

TEST_F(MainFormTest, FailedLoadKeepsThePictureUnstretchedAndTheWindow)
{
    const std::string good = Files::Get().Jpeg(4000, 3000);
    ASSERT_TRUE(Access::Load(*form, good));
    QApplication::processEvents();
    const TGraphic* shown = form->Image1->Picture().Graphic();
    const QRect geometry = form->frameGeometry();
    const QString caption = form->windowTitle();

    const std::string bad = Files::Get().Raw("picture.xcf", {1, 2, 3});
    try {
        Access::Load(*form, bad);
        FAIL() << "the load must raise";
    } catch (const EInvalidGraphic& e) {
        EXPECT_EQ(e.Message(), "Unknown picture file extension (.xcf)");
    }
    EXPECT_EQ(form->FileName(), bad) << "names the failed file";
    EXPECT_EQ(form->Image1->Picture().Graphic(), shown);
    EXPECT_FALSE(form->Image1->Stretch());
    EXPECT_TRUE(form->Image1->AutoSize());
    EXPECT_EQ(ImageSize(), QSize(1000, 750)) << "the fitted JPEG at its decoded size";
    EXPECT_EQ(form->Image1->pos(), QPoint(0, 0));
    EXPECT_EQ(form->frameGeometry(), geometry);
    EXPECT_EQ(form->windowTitle(), caption);
    EXPECT_EQ(TApplication::Title(), caption.toStdString());
}

TEST_F(MainFormTest, OpenCommandLoadsAndReportsFailuresThroughTheDefaultDisplay)
{
    // Cancelled: nothing changes.
    QTimer::singleShot(0, [this] { static_cast<QDialog*>(form->OpenDialog1)->done(QDialog::Rejected); });
    form->Open1->trigger();
    ASSERT_NE(form->OpenDialog1, nullptr);
    EXPECT_EQ(form->FileName(), "");
    EXPECT_EQ(form->OpenDialog1->nameFilters(),
              (QStringList{"Graphics files (*.gif *.jpeg *.jpg *.tga *.bmp *.png *.webp *.tif *.tiff *.heic *.heif *.avif *.jxl)",
                           "GIF files (*.gif)", "JPEG files (*.jpeg)", "JPEG files (*.jpg)",
                           "Targa graphics files (*.tga)", "Windows bitmap files (*.bmp)", "PNG files (*.png)",
                           "WebP files (*.webp)", "TIFF files (*.tif *.tiff)", "HEIF files (*.heic *.heif)",
                           "AVIF files (*.avif)", "JPEG XL files (*.jxl)", "All files (*)"}));
    EXPECT_EQ(form->OpenDialog1->selectedNameFilter(),
              "Graphics files (*.gif *.jpeg *.jpg *.tga *.bmp *.png *.webp *.tif *.tiff *.heic *.heif *.avif *.jxl)");

    const auto open = [this](const std::string& file) { OpenFromMenu(file); };
    const std::string good = Files::Get().Bitmap(40, 30);
    open(good);
    EXPECT_EQ(form->FileName(), good);
    EXPECT_EQ(ClientSize(), form->MinimumClientSize()) << "a small picture gets the smallest usable window";
    EXPECT_TRUE(boxes.Boxes.empty());

    const std::string bad = Files::Get().Raw("broken.tga", std::vector<uint8_t>(18, 0));
    open(bad);
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Caption, form->windowTitle().toStdString()) << "the application title";
    EXPECT_EQ(boxes.Boxes[0].Flags, MB_OK | MB_ICONERROR);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->FileName(), bad);
    EXPECT_EQ(ClientSize(), form->MinimumClientSize());

    // A named pipe is refused at once, as on the command line.
    const std::string fifo = (Files::Get().Dir() / "chosen-pipe.jpg").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    boxes.Boxes.clear();
    open(fifo);
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Text, "Cannot open file \"" + fifo + "\". It is not a regular file (a named pipe).");
    EXPECT_TRUE(form->isVisible());
}

// ---------------------------------------------------------------- reentrancy

// A load asked for while the previous bitmap is being reduced (the reduction
// processes events every 100 rows) must not free that bitmap under it.
TEST_F(MainFormTest, LoadDuringABitmapReductionKeepsTheBitmapAlive)
{
    const std::string tall = Files::Get().Bitmap(8, 1000, 0xC08040);
    const std::string small = Files::Get().Bitmap(6, 4, 0x204080);
    std::weak_ptr<TGraphic> underReduction;
    bool aliveAfterNestedLoad = false;
    int nested = 0;
    QTimer::singleShot(0, [&] {
        ++nested;
        underReduction = form->Image1->Picture().GraphicRef();
        EXPECT_TRUE(Access::Load(*form, small));
        aliveAfterNestedLoad = !underReduction.expired();
    });
    ASSERT_TRUE(Access::Load(*form, tall));

    EXPECT_EQ(nested, 1);
    EXPECT_TRUE(aliveAfterNestedLoad);
    EXPECT_TRUE(underReduction.expired()) << "released once its reduction returned";
    EXPECT_EQ(form->FileName(), small);
    EXPECT_EQ(form->windowTitle().toStdString().rfind("bmp-6x4.bmp - ", 0), 0u);
    EXPECT_EQ(ImageSize(), QSize(6, 4));
    EXPECT_EQ(ClientSize(), form->MinimumClientSize());
}

// A load the window waits on past a second shows the busy cursor over the
// window and the bar along the bottom of the picture area; both go when it
// ends, and a quick load shows neither. Held here in the reduction after the
// read, which lets the window's events through every 100 rows.
TEST_F(MainFormTest, SlowLoadShowsItIsBusyAndAQuickOneDoesNot)
{
    const auto busyCursor = [&] { return form->cursor().shape() == Qt::WaitCursor; };
    const auto answer = [](int ms) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
    };
    bool cursorWhileHeld = false, barWhileHeld = false;
    QTimer::singleShot(0, [&] {
        answer(TBusyIndicator::kBarDelayMs + 300);
        cursorWhileHeld = busyCursor();
        barWhileHeld = form->BusyIndicator1->BarShown();
    });
    ASSERT_TRUE(Access::Load(*form, Files::Get().Bitmap(8, 1000, 0xC08040)));
    EXPECT_TRUE(cursorWhileHeld);
    EXPECT_TRUE(barWhileHeld);
    EXPECT_FALSE(busyCursor());
    EXPECT_FALSE(form->BusyIndicator1->BarShown());

    ASSERT_TRUE(Access::Load(*form, Files::Get().Bitmap(6, 4, 0x204080)));
    answer(TBusyIndicator::kBarDelayMs + 200);
    EXPECT_FALSE(busyCursor());
    EXPECT_FALSE(form->BusyIndicator1->BarShown());
}

// The same during the reduction that ends a JPEG decode.
TEST_F(MainFormTest, LoadDuringAJpegReductionKeepsTheJpegAlive)
{
    JpegFixture f;
    f.width = 16;
    f.height = 1000;
    const std::string tall = Files::Get().Raw("tall.jpg", EncodeJpeg(f));
    const std::string small = Files::Get().Bitmap(6, 4, 0x204080);
    form->hide(); // the decode is driven by hand
    form->Image1->SetShrinkWhileDecoding(false); // as on a 16-bit screen: the bitmap is reduced
    ASSERT_TRUE(Access::Load(*form, tall));
    std::weak_ptr<TGraphic> decoding = form->Image1->Picture().GraphicRef();
    bool aliveAfterNestedLoad = false;
    QTimer::singleShot(0, [&] {
        EXPECT_TRUE(Access::Load(*form, small));
        aliveAfterNestedLoad = !decoding.expired();
    });
    form->Image1->DecodePending();
    EXPECT_TRUE(aliveAfterNestedLoad);
    EXPECT_TRUE(decoding.expired());
    EXPECT_EQ(form->FileName(), small);
    EXPECT_EQ(ClientSize(), form->MinimumClientSize());
}

} // namespace

// The real message box, as the viewer shows it: wide enough for its caption,
// a long one too, however short its text.
TEST(MessageBox, IsWideEnoughForItsCaption)
{
    for (const std::string& caption : {std::string("Tavrel's Image Viewer"),
                                      std::string("Cannot find file: \"/home/someone/Pictures/holidays/beach.jpg\"")}) {
        SCOPED_TRACE(caption);
        int width = 0;
        int captionWidth = 0;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            width = box->width();
            QFont bold = box->font();
            bold.setBold(true);
            captionWidth = QFontMetrics(bold).horizontalAdvance(box->windowTitle());
            box->accept();
        });
        TApplication::MessageBox("Short.", caption, MB_OK | MB_ICONINFORMATION);
        // The window manager's title bar takes a bold font and room for the
        // frame's icon and three buttons beside the caption.
        EXPECT_GE(width, captionWidth + 96);
    }
}

// The application's icon is read and handed to the windows only after the
// start-up tick: without a file at the tick, with a picture once the window
// has drawn it, and before any message box the tick shows.
TEST_F(MainFormTest, IconReachesTheWindowsAfterTheTick)
{
    struct IconCase {
        const char* name;
        std::vector<std::string> args;
        bool afterDrawing;
    };
    const IconCase cases[] = {
        {"no file", {}, false},
        {"a picture", {Files::Get().Jpeg(64, 48)}, true},
        {"a missing file", {"/no/such/picture.jpg"}, false},
    };
    QPixmap red(16, 16);
    red.fill(Qt::red);
    for (const IconCase& c : cases) {
        SCOPED_TRACE(c.name);
        form->show();
        QApplication::setWindowIcon(QIcon());
        int made = 0;
        TApplication::SetIconSource([&] {
            ++made;
            return QIcon(red);
        });
        QApplication::processEvents();
        EXPECT_EQ(made, 0) << "nothing read before the tick";
        EXPECT_TRUE(QApplication::windowIcon().isNull());

        bool iconOnTheBox = false;
        const TMessagePresenter previous = TApplication::SetMessagePresenter([&](const TMessageBoxRequest&) {
            iconOnTheBox = !QApplication::windowIcon().isNull();
            return IDOK;
        });
        StartWith(c.args);
        TApplication::SetMessagePresenter(previous);
        if (c.args.size() == 1 && !c.afterDrawing) {
            EXPECT_TRUE(iconOnTheBox);
        }
        EXPECT_EQ(QApplication::windowIcon().isNull(), c.afterDrawing);
        if (c.afterDrawing) {
            for (int i = 0; i < 100 && QApplication::windowIcon().isNull(); ++i)
                QTest::qWait(10);
            EXPECT_TRUE(form->Image1->DrawnCurrent());
        }
        EXPECT_EQ(made, 1);
        ASSERT_FALSE(QApplication::windowIcon().isNull());
        EXPECT_EQ(QApplication::windowIcon().pixmap(16).toImage().pixelColor(8, 8), QColor(Qt::red));
        TApplication::SetExitCode(0);
    }
    TApplication::SetIcon(QIcon());
}

#include "img_form.h"

#include "DisplayDepth.h"
#include "Exception.h"
#include "FileSearch.h"
#include "TApplication.h"
#include "TBitmap.h"
#include "TQRNImage.h"
#include "TQRNJPEGImage.h"
#include "TScreen.h"
#include "img_about.h"
#include "img_prop.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr const char* kProductTitle = "Tavrel's Image Viewer";
constexpr int kDesignClientWidth = 298;
constexpr int kDesignClientHeight = 170;

// Rounds to the nearest integer, halves to the even neighbour (the default
// floating-point rounding mode).
int Round(long double value) { return static_cast<int>(std::nearbyint(value)); }

} // namespace

const TMainForm::FilterEntry TMainForm::OpenFilter[6] = {
    {"Graphics files", "*.gif;*.jpeg;*.jpg;*.tga;*.bmp"},
    {"GIF files (*.gif)", "*.gif"},
    {"JPEG files (*.jpeg)", "*.jpeg"},
    {"JPEG files (*.jpg)", "*.jpg"},
    {"Targa graphics files (*.tga)", "*.tga"},
    {"Windows bitmap files (*.bmp)", "*.bmp"},
};

std::string TMainForm::NotFoundMessage(const std::string& fileName)
{
    return "The image viewer could not find the file: " + fileName +
           ".  Most likely causes are that the file name is incorrect, "
           "or that your shortcut does not have the \"%1\" following the "
           "file name of the executable program.  Note that the quotation "
           "marks are required so that file names with embedded spaces "
           "are correctly passed to the program.";
}

std::string TMainForm::NotFoundCaption(const std::string& fileName)
{
    return "Cannot find file: \"" + fileName + "\"";
}

std::string TMainForm::ReadErrorMessage(const std::string& fileName, const std::string& error)
{
    return "The image viewer encountered an error reading the file: " + fileName +
           ".  Most likely causes are that the file is corrupt, "
           "has the wrong file extension for the graphic in the file, "
           "or uses a version of the file format that this program cannot understand."
           "\r\r"
           "The actual error message returned from the graphics "
           "reading routine was: " +
           error;
}

TMainForm::TMainForm(QWidget* parent)
    : QMainWindow(parent,
                  // Fixed size: no maximise box.
                  Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                      Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
{
    setObjectName("MainForm");
    setWindowTitle(kProductTitle);
    FHint = "Choose File Open to view an image";
    // The hint shows whether or not the window has the focus.
    setAttribute(Qt::WA_AlwaysShowToolTips);

    MainMenu1 = menuBar();
    MainMenu1->installEventFilter(this);
    MainMenu1->setObjectName("MainMenu1");
    File1 = MainMenu1->addMenu("&File");
    File1->setObjectName("File1");
    Open1 = File1->addAction("&Open...");
    Open1->setObjectName("Open1");
    Properties1 = File1->addAction("P&roperties...");
    Properties1->setObjectName("Properties1");
    N1 = File1->addSeparator();
    N1->setObjectName("N1");
    Exit1 = File1->addAction("E&xit");
    Exit1->setObjectName("Exit1");
    Help1 = MainMenu1->addMenu("&Help");
    Help1->setObjectName("Help1");
    About1 = Help1->addAction("&About...");
    About1->setObjectName("About1");

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(50);
    Timer1->setTimerType(Qt::PreciseTimer);

    // The window's colour is the button face; the scroll box shows it
    // wherever the image does not cover it.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);

    ScrollBox1 = new QScrollArea(this);
    ScrollBox1->setObjectName("ScrollBox1");
    ScrollBox1->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    ScrollBox1->setFocusPolicy(Qt::NoFocus);
    // The client area takes exactly the size the window gives it, however
    // small the image.
    ScrollBox1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    ScrollBox1->setWidgetResizable(false);
    ScrollBox1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ScrollBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ScrollBox1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ScrollBox1->viewport()->setBackgroundRole(QPalette::Window);
    setCentralWidget(ScrollBox1);

    Image1 = new TImage;
    Image1->setObjectName("Image1");
    Image1->resize(121, 41);
    Image1->SetAutoSize(true);
    Image1->SetCenter(true);
    Image1->SetIncrementalDisplay(true);
    // A large JPEG goes straight to the window's size as it decodes, unless
    // its pixels are to be reduced to the screen's depth first.
    Image1->SetShrinkWhileDecoding(!ReducesToDisplayDepth());
    Image1->SetStretch(false);
    ScrollBox1->setWidget(Image1);
    Image1->move(0, 0);

    Image1->OnMouseUp = [this](TObject* sender, TMouseButton button, TShiftState shift, int x, int y) {
        Image1MouseUp(sender, button, shift, x, y);
    };
    Image1->OnProgress = [this](TObject* sender, TProgressStage stage, uint8_t percent, bool redraw,
                                const TRect& r, const std::string& msg) {
        Image1Progress(sender, stage, percent, redraw, r, msg);
    };

    connect(Open1, &QAction::triggered, this, [this] { TApplication::HandleEvent([this] { Open1Click(this); }); });
    connect(Properties1, &QAction::triggered, this,
            [this] { TApplication::HandleEvent([this] { Properties1Click(this); }); });
    connect(Exit1, &QAction::triggered, this, [this] { TApplication::HandleEvent([this] { Exit1Click(this); }); });
    connect(About1, &QAction::triggered, this, [this] { TApplication::HandleEvent([this] { About1Click(this); }); });
    connect(Timer1, &QTimer::timeout, this, [this] { TApplication::HandleEvent([this] { Timer1Timer(this); }); });

    TScreen::SetMainWindowColorSource([this] { return palette().color(QPalette::Window).rgb() & 0xFFFFFFu; });

    // The design client size, then the form's OnCreate.
    SetClientSize(kDesignClientWidth, kDesignClientHeight);
    TApplication::HandleEvent([this] { FormCreate(this); });
}

TMainForm::~TMainForm()
{
    TScreen::SetMainWindowColorSource({});
}

int TMainForm::ClientWidth() const { return ScrollBox1->width(); }

int TMainForm::ClientHeight() const { return ScrollBox1->height(); }

QSize TMainForm::NonClientSize() const
{
    const QRect frame = frameGeometry();
    return {frame.width() - ClientWidth(), frame.height() - ClientHeight()};
}

void TMainForm::SetClientSize(int width, int height)
{
    // Inside the window only the menu bar stands beside the client area.
    setFixedSize(width, height + MainMenu1->sizeHint().height());
    // Lay out now, so the client area has its new size at once.
    if (QLayout* l = layout()) {
        l->invalidate();
        l->activate();
    }
}

void TMainForm::MeasureClientLimits()
{
    const QSize nonClient = NonClientSize();
    FMaxClientWidth = TScreen::DesktopWidth() - nonClient.width();
    FWorkArea = TScreen::WorkArea();
    FMaxClientHeight = (FWorkArea.Bottom - FWorkArea.Top) - nonClient.height();
    FMeasuredNonClient = nonClient;
}

void TMainForm::FormCreate(TObject*)
{
    // The window's font is the application's, which Qt keeps following
    // when the desktop's font changes.
    MeasureClientLimits();
    // The timer's wait is time the command-line file can be read in.
    if (TApplication::ParamCount() >= 1)
        FPreparedPicture.Start(TApplication::ParamStr(1), {FMaxClientWidth, FMaxClientHeight, FActualSize,
                                                           Image1->ShrinkWhileDecoding()});
    Timer1->start();
}

void TMainForm::SetShowHint(bool value)
{
    FShowHint = value;
    if (!value)
        QToolTip::hideText();
}

bool TMainForm::event(QEvent* e)
{
    if (e->type() == QEvent::ToolTip) {
        // Children without a hint of their own pass the request up to here,
        // so the hint shows over the scroll box and the image alike.
        auto* help = static_cast<QHelpEvent*>(e);
        if (FShowHint && ScrollBox1->geometry().contains(help->pos()))
            QToolTip::showText(help->globalPos(), QString::fromStdString(FHint), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QMainWindow::event(e);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* e)
{
    // The menu bar keeps the keyboard focus once it was used from the
    // keyboard. Escape there first closes the open menu, then leaves the
    // highlighted title; with nothing highlighted it is the window's Escape,
    // as anywhere else in the window.
    if (watched == MainMenu1 && e->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(e);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && !MainMenu1->activeAction()) {
            keyPressEvent(key);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, e);
}

void TMainForm::keyPressEvent(QKeyEvent* e)
{
    const QString text = e->text();
    if (text.size() == 1 && text.at(0).unicode() < 128) {
        char key = static_cast<char>(text.at(0).unicode());
        TApplication::HandleEvent([&] { FormKeyPress(this, key); });
        return;
    }
    QMainWindow::keyPressEvent(e);
}

void TMainForm::closeEvent(QCloseEvent* e)
{
    e->accept();
    // Closing the main window ends the program, whatever else is open.
    QCoreApplication::quit();
}

void TMainForm::FormKeyPress(TObject*, char& key)
{
    if (key == 27)
        close();
}

void TMainForm::Exit1Click(TObject*) { close(); }

void TMainForm::About1Click(TObject*)
{
    if (AboutBoxQRN1)
        AboutBoxQRN1->exec();
}

void TMainForm::Properties1Click(TObject*)
{
    if (!frmProperties)
        return;
    frmProperties->FileName = FFileName;
    frmProperties->Picture = &Image1->Picture();
    frmProperties->exec();
}

void TMainForm::Open1Click(TObject*)
{
    if (!OpenDialog1) {
        OpenDialog1 = new QFileDialog(this);
        OpenDialog1->setObjectName("OpenDialog1");
        OpenDialog1->setFileMode(QFileDialog::ExistingFile);
        OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
        QStringList filters;
        for (const FilterEntry& f : OpenFilter) {
            // Qt reads the patterns from the parentheses that end a filter.
            const QString description = QString::fromLatin1(f.Description);
            const QString patterns = QString::fromLatin1(f.Patterns).replace(';', ' ');
            if (description.endsWith("(" + patterns + ")"))
                filters << description;
            else
                filters << description + " (" + patterns + ")";
        }
        OpenDialog1->setNameFilters(filters);
        OpenDialog1->selectNameFilter(filters.front());
    }
    if (OpenDialog1->exec() != QDialog::Accepted)
        return;
    const QStringList chosen = OpenDialog1->selectedFiles();
    if (chosen.isEmpty())
        return;
    // The same dialog serves the whole run and opens on this file next time.
    OpenDialog1->selectFile(chosen.front());
    LoadImageFile(chosen.front().toStdString());
}

void TMainForm::Timer1Timer(TObject*)
{
    Timer1->stop();
    // The window manager frames the window only once it is on the screen;
    // measure the limits again if the frame turned out to differ.
    if (NonClientSize() != FMeasuredNonClient)
        MeasureClientLimits();
    if (TApplication::ParamCount() < 1)
        return;
    SetShowHint(false);
    const std::string argument = TApplication::ParamStr(1);
    try {
        if (!LoadImageFile(argument)) {
            // Not found at the tick: nothing read ahead is wanted.
            FPreparedPicture.Cancel();
            close();
        }
    } catch (const EInvalidGraphic& e) {
        TApplication::MessageBox(ReadErrorMessage(argument, e.Message()), ReadErrorCaption,
                                 MB_OK | MB_ICONINFORMATION);
        close();
    }
}

void TMainForm::Image1MouseUp(TObject*, TMouseButton button, TShiftState, int, int)
{
    if (button != mbRight)
        return;
    FActualSize = !FActualSize;
    if (!FFileName.empty())
        LoadImageFile(FFileName);
}

void TMainForm::Image1Progress(TObject*, TProgressStage stage, uint8_t, bool, const TRect&, const std::string&)
{
    if (stage != psEnding)
        return;
    // The picture's current graphic, not the sender; held while the
    // reduction processes events.
    const std::shared_ptr<TGraphic> graphic = Image1->Picture().GraphicRef();
    if (auto* jpeg = dynamic_cast<TQRNJPEGImage*>(graphic.get()))
        jpeg->ReduceToDisplay();
}

bool TMainForm::LoadImageFile(const std::string& fileName)
{
    // Any directory entry will do: a folder, or a pattern that matches.
    // Paths here have no drive letters, so the full path is never a
    // network drive's to rename.
    TSearchRec found;
    if (!FindFirstEntry(fileName, found)) {
        TApplication::MessageBox(NotFoundMessage(fileName), NotFoundCaption(fileName), MB_OK | MB_ICONINFORMATION);
        return false;
    }
    FFileName = ExpandFileName(fileName);
    Image1->SetStretch(false);
    Image1->SetAutoSize(true);
    // The command-line file may have been read already, while the start-up
    // timer waited; then the picture takes that, if it is still the file.
    if (!FPreparedPicture.LoadInto(*Image1, fileName))
        Image1->Picture().LoadFromFile(fileName);

    // Held to the end: the reduction below processes events, and a load
    // started meanwhile replaces the picture's graphic.
    const std::shared_ptr<TGraphic> graphic = Image1->Picture().GraphicRef();
    if (auto* jpeg = dynamic_cast<TQRNJPEGImage*>(graphic.get()))
        FitJpeg(*jpeg);
    else if (dynamic_cast<TBitmap*>(graphic.get()))
        FitBitmap(*graphic);
    else
        FitOther();

    CentreInWorkArea();
    const std::string caption =
        ExtractFileName(FFileName) + " - " + kProductTitle + " - Version " + VersionInfoResource1.FileVersionText();
    setWindowTitle(QString::fromStdString(caption));
    TApplication::SetTitle(caption);

    if (auto* bitmap = dynamic_cast<TBitmap*>(graphic.get()))
        ReduceToDisplayDepth(*bitmap);
    else if (auto* targa = dynamic_cast<TQRNImage*>(graphic.get()))
        targa->ReduceToDisplay();
    return true;
}

void TMainForm::FitJpeg(TQRNJPEGImage& jpeg)
{
    // s is kept in single precision; the divisions and comparisons that use
    // it run in extended precision.
    float s = 1;
    if (!FActualSize) {
        const long double w = jpeg.GetWidth();
        const long double h = jpeg.GetHeight();
        s = static_cast<float>(std::max(w / FMaxClientWidth, h / FMaxClientHeight));
        if (static_cast<long double>(s) >= 1)
            Image1->SetStretch(true);
        else
            s = 1;
        const auto whole = static_cast<long long>(s);
        jpeg.SetScale(whole >= 8 ? jsEighth : whole >= 4 ? jsQuarter : whole >= 2 ? jsHalf : jsFullSize);
        static constexpr float kFactor[] = {1.0f, 0.5f, 0.25f, 0.125f};
        s *= kFactor[jpeg.Scale()];
        Image1->SetAutoSize(false);
        Image1->resize(Round(jpeg.GetWidth() / static_cast<long double>(s)), Image1->height());
        Image1->resize(Image1->width(), Round(jpeg.GetHeight() / static_cast<long double>(s)));
    }
    int clientWidth = Round(jpeg.GetWidth() / static_cast<long double>(s));
    int clientHeight = Round(jpeg.GetHeight() / static_cast<long double>(s));
    clientWidth = std::min(clientWidth, FMaxClientWidth);
    clientHeight = std::min(clientHeight, FMaxClientHeight);
    SetClientSize(clientWidth, clientHeight);

    const Qt::ScrollBarPolicy policy = FActualSize ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
    ScrollBox1->setHorizontalScrollBarPolicy(policy);
    ScrollBox1->setVerticalScrollBarPolicy(policy);
    if (!FActualSize) {
        ScrollBox1->horizontalScrollBar()->setValue(0);
        ScrollBox1->verticalScrollBar()->setValue(0);
    }
}

void TMainForm::FitBitmap(const TGraphic& bitmap)
{
    const long double w = bitmap.GetWidth();
    const long double h = bitmap.GetHeight();
    float s = static_cast<float>(std::max(w / FMaxClientWidth, h / FMaxClientHeight));
    if (static_cast<long double>(s) >= 1)
        Image1->SetStretch(true);
    else
        s = 1;
    Image1->SetAutoSize(false);
    const int width = Round(w / static_cast<long double>(s));
    const int height = Round(h / static_cast<long double>(s));
    Image1->resize(width, height);
    SetClientSize(width, height);
}

void TMainForm::FitOther()
{
    const int width = std::min(Image1->Picture().Width(), FMaxClientWidth);
    const int height = std::min(Image1->Picture().Height(), FMaxClientHeight);
    SetClientSize(width, height);
}

void TMainForm::CentreInWorkArea()
{
    // The window's outer size, frame included; integer division truncates
    // toward zero, so a window wider than the work area starts left of it.
    const QRect frame = frameGeometry();
    const int left = (FWorkArea.Left + FWorkArea.Right - frame.width()) / 2;
    const int top = (FWorkArea.Top + FWorkArea.Bottom - frame.height()) / 2;
    move(left, top);
}

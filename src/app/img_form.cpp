#include "app/img_form.h"

#include "graphics/TPictureFit.h"
#include "core/Exception.h"
#include "core/TStartupTrace.h"
#include "dialogs/img_about.h"
#include "dialogs/img_prop.h"
#include "display/DisplayDepth.h"
#include "graphics/TDeferredDecode.h"
#include "graphics/TScreen.h"
#include "system/FileSearch.h"
#include "ui/FormStyle.h"
#include "ui/TApplication.h"

#include <QAction>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>
#include <QWheelEvent>
#include <QAbstractItemView>
#include <QCompleter>
#include <QDateTime>
#include <QHeaderView>
#include <QLineEdit>
#include <QLocale>
#include <QScreen>
#include <QTreeView>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QFileDialog>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionMenuItem>
#include <QTimer>
#include <QWindow>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <memory>

#include <sys/stat.h>

namespace {

constexpr const char* kProductTitle = "Tavrel's Image Viewer";
constexpr int kDesignClientWidth = 298;
constexpr int kDesignClientHeight = 170;

} // namespace

// The first row offers every picture the dialog lists; the last one lets
// icons, metafiles and files whose name lies be picked too.
const TMainForm::FilterEntry TMainForm::OpenFilter[] = {
    {"Graphics files", "*.gif;*.jpeg;*.jpg;*.tga;*.bmp;*.png;*.webp;*.tif;*.tiff;*.heic;*.heif;*.avif;*.jxl"},
    {"GIF files (*.gif)", "*.gif"},
    {"JPEG files (*.jpeg)", "*.jpeg"},
    {"JPEG files (*.jpg)", "*.jpg"},
    {"Targa graphics files (*.tga)", "*.tga"},
    {"Windows bitmap files (*.bmp)", "*.bmp"},
    {"PNG files (*.png)", "*.png"},
    {"WebP files (*.webp)", "*.webp"},
    {"TIFF files (*.tif *.tiff)", "*.tif;*.tiff"},
    {"HEIF files (*.heic *.heif)", "*.heic;*.heif"},
    {"AVIF files (*.avif)", "*.avif"},
    {"JPEG XL files (*.jxl)", "*.jxl"},
    {"All files (*)", "*"},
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
    // The window's colour is the button face; the scroll box shows it
    // wherever the image does not cover it. Handed over before anything is
    // read: a reader filling a transparent colour asks for it, on the
    // read-ahead's thread too.
    PaintWithButtonFace(*this);
    TScreen::SetMainWindowColor(palette().color(QPalette::Window).rgb() & 0xFFFFFFu);
    // The command-line file is read while the window is built and while its
    // start-up timer waits.
    if (TApplication::ParamCount() >= 1)
        FPreparedPicture.Start(TApplication::ParamStr(1));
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
    Open1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    Properties1 = File1->addAction("P&roperties...");
    Properties1->setObjectName("Properties1");
    N1 = File1->addSeparator();
    N1->setObjectName("N1");
    Exit1 = File1->addAction("E&xit");
    Exit1->setObjectName("Exit1");
    Exit1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    Help1 = MainMenu1->addMenu("&Help");
    Help1->setObjectName("Help1");
    About1 = Help1->addAction("&About...");
    About1->setObjectName("About1");

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(50);
    Timer1->setTimerType(Qt::PreciseTimer);
    FFrameWatch = new QTimer(this);
    FFrameWatch->setInterval(100);
    connect(FFrameWatch, &QTimer::timeout, this, [this] { TApplication::HandleEvent([this] { Refit(); }); });

    ScrollBox1 = new QScrollArea(this);
    ScrollBox1->setObjectName("ScrollBox1");
    // No frame: a client area sized to the picture is then exactly the
    // box's inside, and the picture shows whole without scroll bars.
    ScrollBox1->setFrameStyle(QFrame::NoFrame);
    ScrollBox1->setFocusPolicy(Qt::NoFocus);
    // The client area takes exactly the size the window gives it, however
    // small the image.
    ScrollBox1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    ScrollBox1->setWidgetResizable(false);
    // A picture smaller than the window (the window is never smaller than
    // its menu and title need) sits in the middle of it.
    ScrollBox1->setAlignment(Qt::AlignCenter);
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
    // Reduced pixels stay reduced when the picture is stretched to fit.
    Image1->SetScreenDepth(ReducesToDisplayDepth() ? DisplayBits : 0);
    Image1->SetStretch(false);
    ScrollBox1->setWidget(Image1);
    BusyIndicator1 = new TBusyIndicator(this, ScrollBox1->viewport());
    Image1->SetBusyIndicator(BusyIndicator1);
    Image1->move(0, 0);
    // Left-button drags pan the picture.
    Image1->installEventFilter(this);
    FView = std::make_unique<TPictureView>(*ScrollBox1, *Image1,
                                           [this](int width, int height) { SetClientSize(width, height); });
    // The wheel, the back and forward buttons and double-clicks around the
    // picture as over it.
    ScrollBox1->viewport()->installEventFilter(this);
    FFolder = new TPictureFolder(this);
    FFolder->OnListed = [this] {
        if (!FPendingStep) {
            // The picture shown comes first: its neighbours are read once it
            // is on the screen, not while it is being decoded.
            if (Image1->DrawnCurrent())
                PreloadNeighbours();
            else
                FPreloadWhenDrawn = true;
            return;
        }
        const TPictureFolder::TStep step = *FPendingStep;
        TApplication::HandleEvent([this, step] { Browse(step); });
    };
    Image1->OnDrawn = [this] {
        // The picture is on the screen: its folder may be read now.
        FFolder->ListIfDue();
        if (!FPreloadWhenDrawn)
            return;
        FPreloadWhenDrawn = false;
        PreloadNeighbours();
    };
    FFolder->OnCurrentChanged = [this] { TApplication::HandleEvent([this] { ReloadShown(); }); };
    FIdlePointer = new QTimer(this);
    FIdlePointer->setSingleShot(true);
    FIdlePointer->setInterval(2000);
    connect(FIdlePointer, &QTimer::timeout, this, [this] {
        if (!FFullScreen)
            return;
        Image1->setCursor(Qt::BlankCursor);
        ScrollBox1->viewport()->setCursor(Qt::BlankCursor);
    });
    // Files dropped from a file manager open as if chosen in File > Open.
    setAcceptDrops(true);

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


    // The design client size, then the form's OnCreate.
    SetClientSize(kDesignClientWidth, kDesignClientHeight);
    TApplication::HandleEvent([this] { FormCreate(this); });
}

// The window's colour stays handed over: a value, which a window closed
// (or one of an earlier test, destroyed later) leaves harmless.
TMainForm::~TMainForm() = default;

double TMainForm::PixelRatio() const { return devicePixelRatio(); }

int TMainForm::ToPixels(int units) const { return static_cast<int>(std::lround(units * PixelRatio())); }

int TMainForm::ToUnits(int pixels) const { return static_cast<int>(std::ceil(pixels / PixelRatio())); }

int TMainForm::ClientWidth() const { return ToPixels(ScrollBox1->width()); }

int TMainForm::ClientHeight() const { return ToPixels(ScrollBox1->height()); }

QSize TMainForm::OuterSize() const
{
    // The platform's margins, not the widget's copy of them: they change
    // when a window manager frames the window, with no event to say so.
    const QMargins margins = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    const QSize inner = isWindow() && windowHandle() ? size() : frameGeometry().size();
    return {ToPixels(inner.width() + margins.left() + margins.right()),
            ToPixels(inner.height() + margins.top() + margins.bottom())};
}

QSize TMainForm::NonClientSize() const
{
    const QSize outer = OuterSize();
    return {outer.width() - ClientWidth(), outer.height() - ClientHeight()};
}

QSize TMainForm::MinimumClientSize() const
{
    // The menu bar's titles side by side, measured as the menu bar lays
    // them out, so it never folds them into its overflow button.
    QStyle* style = MainMenu1->style();
    const int spacing = style->pixelMetric(QStyle::PM_MenuBarItemSpacing, nullptr, MainMenu1);
    const int margins = 2 * (style->pixelMetric(QStyle::PM_MenuBarHMargin, nullptr, MainMenu1) +
                             style->pixelMetric(QStyle::PM_MenuBarPanelWidth, nullptr, MainMenu1));
    int menu = margins;
    const QFontMetrics menuFont = MainMenu1->fontMetrics();
    for (QAction* action : MainMenu1->actions()) {
        QStyleOptionMenuItem option;
        option.initFrom(MainMenu1);
        option.menuItemType = QStyleOptionMenuItem::Normal;
        option.text = action->text();
        const QSize text = menuFont.size(Qt::TextShowMnemonic, action->text());
        menu += style->sizeFromContents(QStyle::CT_MenuBarItem, &option, text, MainMenu1).width() + spacing;
    }
    // The title bar: the product's name in a bold face, as title bars often
    // use, beside room for the window's icon and the window manager's
    // buttons, taken as five squares of the menu bar's height.
    const int bar = MainMenu1->sizeHint().height();
    QFont titleFont = font();
    titleFont.setBold(true);
    const int title = QFontMetrics(titleFont).horizontalAdvance(QString::fromLatin1(kProductTitle)) + 5 * bar;
    // Never narrower than the empty window, whose title shows the product's
    // name in full beside its buttons on common desktops.
    const int width = std::max({menu, title, kDesignClientWidth});
    // Three lines of text high: a picture area, not a strip.
    const int height = 3 * fontMetrics().height();
    return {ToPixels(width), ToPixels(height)};
}

void TMainForm::SetClientSize(int width, int height)
{
    // Full screen takes the whole screen whatever the picture.
    if (FFullScreen)
        return;
    const QSize minimum = MinimumClientSize();
    width = std::max(width, minimum.width());
    height = std::max(height, minimum.height());
    // Inside the window only the menu bar stands beside the client area.
    setFixedSize(ToUnits(width), ToUnits(height) + MainMenu1->sizeHint().height());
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
    // What the command-line file's picture is made into depends on these.
    FView->SetLimits(FMaxClientWidth, FMaxClientHeight);
    FPreparedPicture.SetFit(FView->PreparedFit(TScreen::MainWindowColor()));
    Timer1->start();
    TStartupTrace::Mark("timer started");
}

void TMainForm::SetShowHint(bool value)
{
    FShowHint = value;
    if (!value)
        QToolTip::hideText();
}

bool TMainForm::event(QEvent* e)
{
    // The window's colours changed: pictures read from now on use the new one.
    if (e->type() == QEvent::PaletteChange)
        TScreen::SetMainWindowColor(palette().color(QPalette::Window).rgb() & 0xFFFFFFu);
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
    if (e->type() == QEvent::Expose)
        TStartupTrace::Mark("window exposed");
    if (e->type() == QEvent::UpdateRequest) {
        // Painted and handed to the window system.
        const bool done = QMainWindow::event(e);
        TStartupTrace::Mark("window drawn");
        // The first drawing after the start-up timer's tick is on its way:
        // now the icon.
        if (FIconAfterDrawing) {
            FIconAfterDrawing = false;
            QTimer::singleShot(0, this, [] { TApplication::ShowIconOnWindows(); });
        }
        return done;
    }
    return QMainWindow::event(e);
}

void TMainForm::WatchForFrame()
{
    // A window manager frames and places a new window in its own time and
    // tells only through window properties: look again for a while, and
    // fit and centre again once the frame is known. Without one nothing
    // changes.
    if (!isVisible() || FFullScreen)
        return;
    FFrameChecks = 20;
    FFrameWatch->start();
}

void TMainForm::Refit()
{
    if (--FFrameChecks <= 0)
        FFrameWatch->stop();
    const QMargins margins = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    if (margins.isNull())
        return; // no frame (yet)
    FFrameWatch->stop();
    if (NonClientSize() == FMeasuredNonClient) {
        // Framed as measured; placed where it was asked to be?
        if (geometry().topLeft() - QPoint(margins.left(), margins.top()) != CentredPosition())
            CentreInWorkArea();
        return;
    }
    MeasureClientLimits();
    const std::shared_ptr<TGraphic> graphic = Image1->Picture().GraphicRef();
    if (!graphic)
        return;
    FitPicture(*graphic, FView->FullSize());
    CentreInWorkArea();
}

bool TMainForm::eventFilter(QObject* watched, QEvent* e)
{
    // Made in this order by the constructor, which installs the filters.
    const QObject* viewport = ScrollBox1 && FView ? ScrollBox1->viewport() : nullptr;
    if (viewport && (watched == Image1 || watched == viewport) && MouseOverPicture(*e))
        return true;
    if (viewport && watched == viewport && e->type() == QEvent::Wheel) {
        bool done = false;
        TApplication::HandleEvent([&] { done = WheelOverPicture(*static_cast<QWheelEvent*>(e)); });
        if (done)
            return true;
    }
    if (watched == Image1) {
        switch (e->type()) {
        case QEvent::MouseButtonRelease:
            FReleasedAt = static_cast<QMouseEvent*>(e)->globalPosition().toPoint();
            [[fallthrough]];
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
            // Never consumed: the release still reaches the image's handler.
            FView->PanWithMouse(*static_cast<QMouseEvent*>(e));
            break;
        default: break;
        }
    }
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
    const Qt::KeyboardModifiers modifiers = e->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier) {
        bool done = false;
        TApplication::HandleEvent([&] { done = BrowseOrScrollByKey(*e); });
        if (done)
            return;
        if (e->key() == Qt::Key_F11) {
            SetFullScreen(!FFullScreen);
            return;
        }
        // In full screen Escape leaves it; the window stays.
        if (e->key() == Qt::Key_Escape && FFullScreen) {
            SetFullScreen(false);
            return;
        }
    }
    if (modifiers == Qt::ControlModifier && e->key() == Qt::Key_C) {
        TApplication::HandleEvent([this] { CopyPicture(); });
        return;
    }
    if ((modifiers & ~Qt::ShiftModifier) == Qt::NoModifier && ZoomByKey(*e))
        return;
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
    // Closing the main window ends the program, whatever else is open or
    // still at work.
    TApplication::Terminate();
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
        FitOpenDialog(*OpenDialog1);
        // The name box's completion list is a window of its own: it goes
        // with the dialog instead of staying over the picture.
        connect(OpenDialog1, &QDialog::finished, this, [this] {
            for (QCompleter* completer : OpenDialog1->findChildren<QCompleter*>())
                if (completer->popup())
                    completer->popup()->hide();
        });
    }
    // The name remembered from last time is selected, so typing replaces it.
    if (auto* nameBox = OpenDialog1->findChild<QLineEdit*>("fileNameEdit"))
        nameBox->selectAll();
    const int answer = OpenDialog1->exec();
    if (answer != QDialog::Accepted)
        return;
    const QStringList chosen = OpenDialog1->selectedFiles();
    if (chosen.isEmpty())
        return;
    // The same dialog serves the whole run and opens on this file next time.
    OpenDialog1->selectFile(chosen.front());
    LoadImageFile(chosen.front().toStdString());
}

void TMainForm::FitOpenDialog(QFileDialog& dialog)
{
    // Columns wide enough for their longest usual texts (a size in KiB, a
    // date and time), the names beside them, and the folder list.
    const QFontMetrics metrics = dialog.fontMetrics();
    const int pad = 4 * metrics.averageCharWidth();
    const int sizeColumn = metrics.horizontalAdvance(QStringLiteral("999.9 KiB")) + pad;
    const int typeColumn = metrics.horizontalAdvance(QStringLiteral("jpeg File")) + pad;
    const int dateColumn =
        metrics.horizontalAdvance(QLocale().toString(QDateTime(QDate(2026, 12, 28), QTime(23, 58)),
                                                     QLocale::ShortFormat)) +
        pad;
    const int nameColumn = 28 * metrics.averageCharWidth();
    if (auto* details = dialog.findChild<QTreeView*>("treeView")) {
        QHeaderView* header = details->header();
        header->setMinimumSectionSize(std::min(sizeColumn, typeColumn));
        header->resizeSection(0, nameColumn);
        header->resizeSection(1, sizeColumn);
        header->resizeSection(2, typeColumn);
        header->resizeSection(3, dateColumn);
    }
    const int sidebar = 16 * metrics.averageCharWidth();
    QSize size(sidebar + nameColumn + sizeColumn + typeColumn + dateColumn + 8 * metrics.averageCharWidth(),
               26 * metrics.height());
    if (QScreen* screen = dialog.screen())
        size = size.boundedTo(screen->availableGeometry().size());
    dialog.resize(size);
}

void TMainForm::ShowFirst()
{
    // A Wayland compositor places a window once, for its size when first
    // shown, and never moves it after: a window that showed empty and grew
    // to its picture could run past the bottom of the screen. There the
    // window shows once the picture named on the command line is fitted.
    if (TScreen::PlacesWindowsItself()) {
        if (TApplication::ParamCount() < 1)
            show();
        return;
    }
    // Growing a shown window costs a new backing store and the window
    // system's round trips at the tick, just before the picture's first
    // paint: shown at its final size, the window pays for it while the
    // timer waits. Nothing is drawn in it before the tick either way.
    if (!FitToPreparedHeader())
        TScreen::CentreOnScreen(*this);
    TStartupTrace::Mark(FSizedAhead ? "sized from the header" : "design size");
    show();
}

bool TMainForm::FitToPreparedHeader()
{
    const std::optional<TPreparedPicture::THeader> header = FPreparedPicture.Header();
    if (!header || FFullScreen)
        return false;
    // Where the empty window would have shown, for a picture that fails
    // to load at the tick.
    TScreen::CentreOnScreen(*this);
    FDesignPlace = pos();
    // The window system's own window, made now rather than by show(): a
    // platform that knows the frame before the window is mapped tells it
    // here, and the limits and the centring count it, as the tick will.
    create();
    TStartupTrace::Mark("window created");
    if (NonClientSize() != FMeasuredNonClient)
        MeasureClientLimits();
    FView->SetLimits(FMaxClientWidth, FMaxClientHeight);
    const QSize client =
        FView->FittedClientSize(header->Class->Traits, header->Width, header->Height, header->LargestDivisor);
    SetClientSize(client.width(), client.height());
    move(CentredPosition());
    FSizedAhead = true;
    return true;
}

void TMainForm::Timer1Timer(TObject*)
{
    TStartupTrace::Mark("tick");
    Timer1->stop();
    // The window manager frames the window only once it is on the screen;
    // measure the limits again if the frame turned out to differ.
    if (NonClientSize() != FMeasuredNonClient)
        MeasureClientLimits();
    if (TApplication::ParamCount() < 1) {
        TApplication::ShowIconOnWindows();
        return;
    }
    // The application's icon reaches the windows once the window has drawn
    // again; a message box shows it before itself.
    FIconAfterDrawing = true;
    SetShowHint(false);
    const std::string argument = TApplication::ParamStr(1);
    try {
        if (!LoadImageFile(argument)) {
            // Not found at the tick: nothing read ahead is wanted.
            FPreparedPicture.Cancel();
            // A script or a file manager can tell the picture was not shown.
            TApplication::SetExitCode(1);
            close();
        }
    } catch (const EInvalidGraphic& e) {
        TApplication::MessageBox(ReadErrorMessage(argument, e.Message()), ReadErrorCaption,
                                 MB_OK | MB_ICONINFORMATION);
        TApplication::SetExitCode(1);
        close();
    } catch (...) {
        // The window stays, empty: as it is when it was not sized for the
        // picture ahead.
        if (FSizedAhead && !FFullScreen) {
            SetClientSize(kDesignClientWidth, kDesignClientHeight);
            move(FDesignPlace);
        }
        throw;
    }
}

void TMainForm::Image1MouseUp(TObject*, TMouseButton button, TShiftState, int x, int y)
{
    if (button != mbRight)
        return;
    FView->SetActualSize(!FView->ActualSize());
    if (FFileName.empty())
        return;
    // The point of the picture under the pointer, as a share of its width
    // and height, and where the pointer is on the screen.
    const auto toggles = [this] {
        const TGraphic* graphic = Image1->Picture().Graphic();
        return graphic && graphic->ClassType().Traits.TogglesActualSize;
    };
    const bool wasToggling = toggles();
    const TRect before = Image1->DestRect();
    const double ratio = PixelRatio();
    const QPointF share(before.Width() > 0 ? (x * ratio - before.Left) / before.Width() : 0,
                        before.Height() > 0 ? (y * ratio - before.Top) / before.Height() : 0);
    // The release's place on the screen as the window system gave it: after
    // a window manager has moved the window, the toolkit may hold an old
    // place for the window for a while.
    const QPoint pointer = FReleasedAt;
    LoadImageFile(FFileName);
    if (FView->ActualSize() && wasToggling && toggles())
        KeepUnderPointer(share, pointer);
}

void TMainForm::KeepUnderPointer(const QPointF& share, const QPoint& pointer)
{
    // Scrolled so that the same point of the picture is under the pointer
    // again, as far as the scroll range allows; the window may have moved.
    const TRect r = Image1->DestRect();
    const double ratio = PixelRatio();
    const QPointF point((r.Left + share.x() * r.Width()) / ratio, (r.Top + share.y() * r.Height()) / ratio);
    // The window was just centred, and a window manager moves it in its own
    // time: until it has, the toolkit still has the window where it was.
    // Reckon from where it was asked to go.
    QPoint viewport = ScrollBox1->viewport()->mapToGlobal(QPoint(0, 0));
    if (!TScreen::PlacesWindowsItself()) {
        const QMargins margins = windowHandle() ? windowHandle()->frameMargins() : QMargins();
        viewport = CentredPosition() + QPoint(margins.left(), margins.top()) +
                   ScrollBox1->viewport()->mapTo(this, QPoint(0, 0));
    }
    const QPoint inView = pointer - viewport;
    ScrollBox1->horizontalScrollBar()->setValue(static_cast<int>(std::lround(point.x() - inView.x())));
    ScrollBox1->verticalScrollBar()->setValue(static_cast<int>(std::lround(point.y() - inView.y())));
}

void TMainForm::Image1Progress(TObject*, TProgressStage stage, uint8_t, bool, const TRect&, const std::string&)
{
    if (stage != psEnding)
        return;
    // The picture's current graphic, not the sender; held while the
    // reduction processes events.
    const std::shared_ptr<TGraphic> graphic = Image1->Picture().GraphicRef();
    if (graphic)
        ReduceDecoded(*graphic);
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
    const TBusyIndicator::TScope busy(BusyIndicator1);
    FFileName = ExpandFileName(fileName);
    // Browsing goes on from here, past this file if it fails to load. A new
    // folder is listed once the picture has been drawn (Image1->OnDrawn), so
    // that a folder of many files never holds up the first picture.
    FFolder->SetCurrent(FFileName);
    try {
        Image1->SetStretch(false);
        Image1->SetAutoSize(true);
        // The command-line file may have been read already, while the start-up
        // timer waited; then the picture takes that, if it is still the file.
        if (!FPreparedPicture.LoadInto(*Image1, fileName) && !FPreloads.LoadInto(*Image1, fileName))
            Image1->Picture().LoadFromFile(fileName);

        // Held to the end: the reduction below processes events, and a load
        // started meanwhile replaces the picture's graphic.
        const std::shared_ptr<TGraphic> graphic = Image1->Picture().GraphicRef();
        // Partly transparent pixels over the window's colour, as a GIF's
        // transparent colour is shown (done already when it was read ahead).
        graphic->ComposeOver(TScreen::MainWindowColor());
        FitPicture(*graphic);

        CentreInWorkArea();
        WatchForFrame();
        const std::string caption = ExtractFileName(FFileName) + " - " + kProductTitle + " - Version " +
                                    VersionInfoResource1.FileVersionText();
        setWindowTitle(QString::fromStdString(caption));
        TApplication::SetTitle(caption);

        ReduceLoaded(*graphic);
        TStartupTrace::Mark("loaded");
    } catch (...) {
        // No new picture will be drawn: list the folder now, so that the
        // next key has somewhere to go.
        FFolder->ListIfDue();
        throw;
    }
    return true;
}

void TMainForm::FitPicture(TGraphic& graphic, QSize fullSize)
{
    FView->SetLimits(FMaxClientWidth, FMaxClientHeight);
    FView->FitPicture(graphic, fullSize);
    if (FFullScreen) {
        FScreenFit = true;
        FitToScreen();
    }
}

QPoint TMainForm::CentredPosition() const
{
    // The window's outer size, frame included; integer division truncates
    // toward zero, so a window wider than the work area starts left of it.
    const QSize frame = OuterSize();
    const int left = (FWorkArea.Left + FWorkArea.Right - frame.width()) / 2;
    const int top = (FWorkArea.Top + FWorkArea.Bottom - frame.height()) / 2;
    // Window-system units: the nearest place a scaled screen can give.
    const double ratio = PixelRatio();
    return {static_cast<int>(std::lround(left / ratio)), static_cast<int>(std::lround(top / ratio))};
}

void TMainForm::CentreInWorkArea()
{
    if (FFullScreen)
        return;
    // A Wayland compositor places windows itself, once, for the size they
    // have when first shown, and ignores a program's positions: a window
    // held back until its picture was fitted shows now. One grown since it
    // was placed would run on past the output's edge from where it stands:
    // shown again, it is placed anew for its new size.
    if (TScreen::PlacesWindowsItself()) {
        const QSize now = size();
        if (isVisible() && (now.width() > FPlacedSize.width() || now.height() > FPlacedSize.height()))
            hide();
        if (!isVisible()) {
            show();
            FPlacedSize = now;
        }
        return;
    }
    move(CentredPosition());
}

bool TMainForm::BrowseOrScrollByKey(const QKeyEvent& key)
{
    using TStep = TPictureFolder::TStep;
    const bool across = FView->ScrollsAcross();
    const bool down = FView->ScrollsDown();
    const bool fits = !across && !down;
    switch (key.key()) {
    case Qt::Key_Space: Browse(TStep::Next); return true;
    case Qt::Key_Backspace: Browse(TStep::Previous); return true;
    // The arrows scroll on their own axis while there is room to, and
    // browse otherwise.
    case Qt::Key_Right:
        if (across)
            return FView->ScrollByKey(key);
        Browse(TStep::Next);
        return true;
    case Qt::Key_Left:
        if (across)
            return FView->ScrollByKey(key);
        Browse(TStep::Previous);
        return true;
    case Qt::Key_Down:
        if (down)
            return FView->ScrollByKey(key);
        Browse(TStep::Next);
        return true;
    case Qt::Key_Up:
        if (down)
            return FView->ScrollByKey(key);
        Browse(TStep::Previous);
        return true;
    // The page keys and Home / End browse a picture that fits and move
    // around one that does not.
    case Qt::Key_PageDown:
    case Qt::Key_PageUp:
    case Qt::Key_Home:
    case Qt::Key_End:
        if (!fits)
            return FView->ScrollByKey(key);
        Browse(key.key() == Qt::Key_PageDown ? TStep::Next
               : key.key() == Qt::Key_PageUp ? TStep::Previous
               : key.key() == Qt::Key_Home   ? TStep::First
                                             : TStep::Last);
        return true;
    default: return false;
    }
}

bool TMainForm::ZoomByKey(const QKeyEvent& key)
{
    switch (key.key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal: FView->ZoomBy(1, ZoomAnchor()); break;
    case Qt::Key_Minus: FView->ZoomBy(-1, ZoomAnchor()); break;
    case Qt::Key_1: FView->ZoomTo(1, ZoomAnchor()); break;
    case Qt::Key_0: FView->ZoomTo(FView->FittingZoom(), FView->ViewportCentre()); break;
    default: return false;
    }
    FScreenFit = false;
    if (FFullScreen) {
        ScrollBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        ScrollBox1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    return true;
}

QPoint TMainForm::ZoomAnchor() const
{
    QWidget* viewport = ScrollBox1->viewport();
    const QPoint pointer = viewport->mapFromGlobal(QCursor::pos());
    if (viewport->rect().contains(pointer))
        return pointer;
    return FView->ViewportCentre();
}

void TMainForm::Browse(TPictureFolder::TStep step)
{
    if (!FFolder->Listed()) {
        // Taken once the folder is listed; a listing still waiting for the
        // picture to be drawn (one that is never drawn, as a picture whose
        // decode failed) starts now.
        FPendingStep = step;
        FFolder->ListIfDue();
        return;
    }
    FPendingStep.reset();
    // Once around the list at most: files that have vanished are passed.
    for (size_t tries = FFolder->Names().size(); tries > 0; --tries) {
        const std::string path = FFolder->Step(step);
        if (path.empty() || path == FFolder->Current())
            return;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            FFolder->Forget(path);
            continue;
        }
        // As File > Open loads: a failure shows its message, and the next
        // step goes on from the file that failed.
        FLastStep = step;
        if (LoadImageFile(path))
            PreloadNeighbours();
        return;
    }
}

void TMainForm::PreloadNeighbours()
{
    // Prepared for the fitted window only: full screen and a zoom draw
    // every picture afresh.
    if (FFullScreen || FView->Zoom() || FFileName.empty() || FFileName != FFolder->Current()) {
        FPreloads.Clear();
        return;
    }
    // Both neighbours at first; once the user moves, the one that way only:
    // the picture just left is the other neighbour, and reading it again
    // would take the time the next one needs.
    std::vector<TPictureFolder::TStep> steps = {TPictureFolder::TStep::Next, TPictureFolder::TStep::Previous};
    if (FLastStep == TPictureFolder::TStep::Next || FLastStep == TPictureFolder::TStep::Previous)
        steps = {*FLastStep};
    std::vector<std::string> files;
    for (const TPictureFolder::TStep step : steps) {
        const std::string file = FFolder->Step(step);
        if (!file.empty() && file != FFileName)
            files.push_back(file);
    }
    FView->SetLimits(FMaxClientWidth, FMaxClientHeight);
    FPreloads.Prepare(files, FView->PreparedFit(TScreen::MainWindowColor()));
}

bool TMainForm::WheelOverPicture(const QWheelEvent& wheel)
{
    const int turn = wheel.angleDelta().y();
    if (wheel.modifiers() & Qt::ControlModifier) {
        if (turn != 0) {
            FView->ZoomBy(turn / 120.0, wheel.position().toPoint());
            FScreenFit = false;
        }
        return true;
    }
    if (FView->ScrollsAcross() || FView->ScrollsDown())
        return false;
    // One picture a notch; a touchpad's small turns add up to one.
    FWheelBrowse += turn;
    if (FWheelBrowse >= 120) {
        FWheelBrowse = 0;
        Browse(TPictureFolder::TStep::Previous);
    } else if (FWheelBrowse <= -120) {
        FWheelBrowse = 0;
        Browse(TPictureFolder::TStep::Next);
    }
    return true;
}

bool TMainForm::MouseOverPicture(const QEvent& e)
{
    switch (e.type()) {
    case QEvent::MouseButtonPress: {
        const auto& mouse = static_cast<const QMouseEvent&>(e);
        if (mouse.button() == Qt::BackButton || mouse.button() == Qt::ForwardButton) {
            const auto step =
                mouse.button() == Qt::BackButton ? TPictureFolder::TStep::Previous : TPictureFolder::TStep::Next;
            TApplication::HandleEvent([this, step] { Browse(step); });
            return true;
        }
        return false;
    }
    case QEvent::MouseButtonRelease: {
        const auto& mouse = static_cast<const QMouseEvent&>(e);
        return mouse.button() == Qt::BackButton || mouse.button() == Qt::ForwardButton;
    }
    case QEvent::MouseButtonDblClick:
        if (static_cast<const QMouseEvent&>(e).button() != Qt::LeftButton)
            return false;
        SetFullScreen(!FFullScreen);
        return true;
    case QEvent::MouseMove:
        if (FFullScreen) {
            ShowPointer();
            FIdlePointer->start();
        }
        return false;
    default: return false;
    }
}

void TMainForm::ShowPointer()
{
    Image1->unsetCursor();
    ScrollBox1->viewport()->unsetCursor();
}

void TMainForm::FitToScreen()
{
    ScrollBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ScrollBox1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    if (Image1->Picture().Graphic())
        FView->ZoomTo(FView->FittingZoom(), FView->ViewportCentre());
}

void TMainForm::SetFullScreen(bool value)
{
    if (value == FFullScreen)
        return;
    FFullScreen = value;
    QWidget* viewport = ScrollBox1->viewport();
    if (value) {
        FViewportPalette = viewport->palette();
        QPalette black = FViewportPalette;
        black.setColor(QPalette::Window, Qt::black);
        viewport->setPalette(black);
        MainMenu1->hide();
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        Image1->setMouseTracking(true);
        viewport->setMouseTracking(true);
        showFullScreen();
        FScreenFit = true;
        FitToScreen();
        FIdlePointer->start();
        return;
    }
    FIdlePointer->stop();
    ShowPointer();
    Image1->setMouseTracking(false);
    viewport->setMouseTracking(false);
    viewport->setPalette(FViewportPalette);
    MainMenu1->show();
    showNormal();
    // Back to the window the picture had.
    if (const std::shared_ptr<TGraphic> graphic = Image1->Picture().GraphicRef()) {
        FitPicture(*graphic, FView->FullSize());
    } else {
        SetClientSize(kDesignClientWidth, kDesignClientHeight);
    }
    CentreInWorkArea();
    WatchForFrame();
}

void TMainForm::resizeEvent(QResizeEvent* e)
{
    QMainWindow::resizeEvent(e);
    // The window system gives full screen its size in its own time.
    if (FFullScreen && FScreenFit)
        FitToScreen();
}

void TMainForm::CopyPicture()
{
    const std::shared_ptr<TGraphic> graphic = Image1->Picture().GraphicRef();
    if (!graphic || graphic->GetEmpty())
        return;
    Image1->DecodePending();
    // The whole picture as shown; of one zoomed past a sensible size, the
    // part in the window.
    constexpr int64_t kMaxCopyPixels = int64_t(1) << 25;
    const QSize shown = Image1->PixelSize();
    QRect part = Image1->rect();
    if (static_cast<int64_t>(shown.width()) * shown.height() > kMaxCopyPixels)
        part = Image1->visibleRegion().boundingRect();
    if (part.isEmpty())
        return;
    QGuiApplication::clipboard()->setImage(Image1->grab(part).toImage());
}

std::string TMainForm::DroppedPath(const QMimeData& data)
{
    if (!data.hasUrls())
        return {};
    for (const QUrl& url : data.urls())
        if (url.isLocalFile())
            return url.toLocalFile().toStdString();
    return {};
}

void TMainForm::dragEnterEvent(QDragEnterEvent* e)
{
    if (!DroppedPath(*e->mimeData()).empty())
        e->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* e)
{
    const std::string path = DroppedPath(*e->mimeData());
    if (path.empty())
        return;
    e->acceptProposedAction();
    // Opened once the drop is over: a message box must not hold up the
    // file manager it came from.
    QTimer::singleShot(0, this, [this, path] { TApplication::HandleEvent([this, path] { OpenDropped(path); }); });
}

void TMainForm::OpenDropped(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A folder opens its first picture, once it is listed.
        FFolder->SetFolder(path);
        Browse(TPictureFolder::TStep::First);
        return;
    }
    LoadImageFile(path);
}

void TMainForm::ReloadShown()
{
    if (FFileName.empty() || FFileName != FFolder->Current())
        return;
    const std::optional<double> zoom = FView->Zoom();
    const QPoint scroll = FView->ScrollPosition();
    const bool screenFit = FScreenFit;
    LoadImageFile(FFileName);
    if (zoom && !(FFullScreen && screenFit))
        FView->ZoomTo(*zoom, FView->ViewportCentre());
    FView->SetScrollPosition(scroll);
}

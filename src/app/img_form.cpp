#include "app/img_form.h"

#include "graphics/TPictureFit.h"
#include "core/Exception.h"
#include "dialogs/img_about.h"
#include "dialogs/img_prop.h"
#include "display/DisplayDepth.h"
#include "graphics/TDeferredDecode.h"
#include "graphics/TScreen.h"
#include "system/FileSearch.h"
#include "ui/FormStyle.h"
#include "ui/TApplication.h"

#include <QAction>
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
    // Reduced pixels stay reduced when the picture is stretched to fit.
    Image1->SetScreenDepth(ReducesToDisplayDepth() ? DisplayBits : 0);
    Image1->SetStretch(false);
    ScrollBox1->setWidget(Image1);
    BusyIndicator1 = new TBusyIndicator(this, ScrollBox1->viewport());
    Image1->SetBusyIndicator(BusyIndicator1);
    Image1->move(0, 0);
    // Left-button drags pan the picture.
    Image1->installEventFilter(this);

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
    FPreparedPicture.SetFit(
        {FMaxClientWidth, FMaxClientHeight, FActualSize, Image1->ShrinkWhileDecoding(), TScreen::MainWindowColor()});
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
    return QMainWindow::event(e);
}

void TMainForm::WatchForFrame()
{
    // A window manager frames and places a new window in its own time and
    // tells only through window properties: look again for a while, and
    // fit and centre again once the frame is known. Without one nothing
    // changes.
    if (!isVisible())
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
    FitPicture(*graphic, FJpegFullSize);
    CentreInWorkArea();
}

bool TMainForm::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == Image1) {
        switch (e->type()) {
        case QEvent::MouseButtonRelease:
            FReleasedAt = static_cast<QMouseEvent*>(e)->globalPosition().toPoint();
            [[fallthrough]];
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
            // Never consumed: the release still reaches the image's handler.
            PanWithMouse(*static_cast<QMouseEvent*>(e));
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

bool TMainForm::ScrollByKey(const QKeyEvent& key)
{
    QScrollBar* across = ScrollBox1->horizontalScrollBar();
    QScrollBar* down = ScrollBox1->verticalScrollBar();
    switch (key.key()) {
    case Qt::Key_Left: across->triggerAction(QAbstractSlider::SliderSingleStepSub); return true;
    case Qt::Key_Right: across->triggerAction(QAbstractSlider::SliderSingleStepAdd); return true;
    case Qt::Key_Up: down->triggerAction(QAbstractSlider::SliderSingleStepSub); return true;
    case Qt::Key_Down: down->triggerAction(QAbstractSlider::SliderSingleStepAdd); return true;
    case Qt::Key_PageUp: down->triggerAction(QAbstractSlider::SliderPageStepSub); return true;
    case Qt::Key_PageDown: down->triggerAction(QAbstractSlider::SliderPageStepAdd); return true;
    // The picture's beginning and end: its top-left and bottom-right corners.
    case Qt::Key_Home:
        across->triggerAction(QAbstractSlider::SliderToMinimum);
        down->triggerAction(QAbstractSlider::SliderToMinimum);
        return true;
    case Qt::Key_End:
        across->triggerAction(QAbstractSlider::SliderToMaximum);
        down->triggerAction(QAbstractSlider::SliderToMaximum);
        return true;
    default: return false;
    }
}

bool TMainForm::PanWithMouse(const QMouseEvent& mouse)
{
    QScrollBar* across = ScrollBox1->horizontalScrollBar();
    QScrollBar* down = ScrollBox1->verticalScrollBar();
    const QPoint at = mouse.globalPosition().toPoint();
    switch (mouse.type()) {
    case QEvent::MouseButtonPress:
        if (mouse.button() != Qt::LeftButton || (across->maximum() == 0 && down->maximum() == 0))
            return false;
        FPanStart = at;
        FPanScrollStart = {across->value(), down->value()};
        Image1->setCursor(Qt::ClosedHandCursor);
        return true;
    case QEvent::MouseMove:
        if (!FPanStart || !(mouse.buttons() & Qt::LeftButton))
            return false;
        // The picture follows the pointer.
        across->setValue(FPanScrollStart.x() - (at.x() - FPanStart->x()));
        down->setValue(FPanScrollStart.y() - (at.y() - FPanStart->y()));
        return true;
    case QEvent::MouseButtonRelease:
        if (!FPanStart || mouse.button() != Qt::LeftButton)
            return false;
        FPanStart.reset();
        Image1->unsetCursor();
        return true;
    default: return false;
    }
}

void TMainForm::keyPressEvent(QKeyEvent* e)
{
    if ((e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && ScrollByKey(*e))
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
            // A script or a file manager can tell the picture was not shown.
            TApplication::SetExitCode(1);
            close();
        }
    } catch (const EInvalidGraphic& e) {
        TApplication::MessageBox(ReadErrorMessage(argument, e.Message()), ReadErrorCaption,
                                 MB_OK | MB_ICONINFORMATION);
        TApplication::SetExitCode(1);
        close();
    }
}

void TMainForm::Image1MouseUp(TObject*, TMouseButton button, TShiftState, int x, int y)
{
    if (button != mbRight)
        return;
    FActualSize = !FActualSize;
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
    if (FActualSize && wasToggling && toggles())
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
    Image1->SetStretch(false);
    Image1->SetAutoSize(true);
    // The command-line file may have been read already, while the start-up
    // timer waited; then the picture takes that, if it is still the file.
    if (!FPreparedPicture.LoadInto(*Image1, fileName))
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
    const std::string caption =
        ExtractFileName(FFileName) + " - " + kProductTitle + " - Version " + VersionInfoResource1.FileVersionText();
    setWindowTitle(QString::fromStdString(caption));
    TApplication::SetTitle(caption);

    ReduceLoaded(*graphic);
    return true;
}

void TMainForm::FitPicture(TGraphic& graphic, QSize fullSize)
{
    const TGraphicTraits& traits = graphic.ClassType().Traits;
    switch (traits.Fit) {
    case TFitRule::DecodeScaled:
        if (TDeferredDecode* deferred = graphic.Deferred()) {
            FitDeferred(graphic, *deferred, fullSize);
            return;
        }
        break;
    case TFitRule::Shrink:
        if (!traits.TogglesActualSize) {
            FitBitmap(graphic);
            return;
        }
        if (FActualSize)
            FitOther();
        else
            FitBitmap(graphic);
        SetScrollingForToggle();
        return;
    case TFitRule::ActualSize: break;
    }
    FitOther();
}

void TMainForm::SetScrollingForToggle()
{
    const Qt::ScrollBarPolicy policy = FActualSize ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
    ScrollBox1->setHorizontalScrollBarPolicy(policy);
    ScrollBox1->setVerticalScrollBarPolicy(policy);
    if (!FActualSize) {
        ScrollBox1->horizontalScrollBar()->setValue(0);
        ScrollBox1->verticalScrollBar()->setValue(0);
    }
}

void TMainForm::FitDeferred(TGraphic& graphic, TDeferredDecode& deferred, QSize fullSize)
{
    // A refit passes the size the graphic had before it was given a scale.
    if (fullSize.isEmpty())
        fullSize = {graphic.GetWidth(), graphic.GetHeight()};
    FJpegFullSize = fullSize;
    float s = 1;
    if (!FActualSize) {
        const TPictureFit fit(fullSize.width(), fullSize.height(), FMaxClientWidth, FMaxClientHeight);
        if (fit.Stretch())
            Image1->SetStretch(true);
        deferred.SetScaleDivisor(std::min(fit.DecodeDivisor(), deferred.LargestDivisor()));
        s = fit.ShrinkAfter(deferred.ScaleDivisor());
        Image1->SetAutoSize(false);
        Image1->SetPixelSize({TPictureFit::Shown(graphic.GetWidth(), s), TPictureFit::Shown(graphic.GetHeight(), s)});
    }
    int clientWidth = TPictureFit::Shown(graphic.GetWidth(), s);
    int clientHeight = TPictureFit::Shown(graphic.GetHeight(), s);
    clientWidth = std::min(clientWidth, FMaxClientWidth);
    clientHeight = std::min(clientHeight, FMaxClientHeight);
    SetClientSize(clientWidth, clientHeight);
    SetScrollingForToggle();
}

void TMainForm::FitBitmap(const TGraphic& bitmap)
{
    const TPictureFit fit(bitmap.GetWidth(), bitmap.GetHeight(), FMaxClientWidth, FMaxClientHeight);
    if (fit.Stretch())
        Image1->SetStretch(true);
    Image1->SetAutoSize(false);
    const int width = TPictureFit::Shown(bitmap.GetWidth(), fit.Shrink());
    const int height = TPictureFit::Shown(bitmap.GetHeight(), fit.Shrink());
    Image1->SetPixelSize({width, height});
    SetClientSize(width, height);
}

void TMainForm::FitOther()
{
    const int width = std::min(Image1->Picture().Width(), FMaxClientWidth);
    const int height = std::min(Image1->Picture().Height(), FMaxClientHeight);
    SetClientSize(width, height);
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
    // A Wayland compositor places windows itself, once, for the size they
    // have when first shown, and ignores a program's positions: a window
    // held back until its picture was fitted shows now.
    if (TScreen::PlacesWindowsItself()) {
        if (!isVisible())
            show();
        return;
    }
    move(CentredPosition());
}

#include "graphics/TScreen.h"

#include "graphics/TGraphic.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QRasterWindow>
#include <QScreen>
#include <QWidget>

#include <atomic>
#include <cmath>
#include <cstring>

namespace {
int gBitsOverride = 0;
// The main window's colour, with kColourSet once one was handed over.
constexpr uint64_t kColourSet = uint64_t{1} << 32;
std::atomic<uint64_t> gMainWindowColor{0};
// The size the compositor gives a maximized window, in window-system units;
// empty when it was not asked or did not answer.
QSize gMaximizedSize;

// A window that shows nothing: cleared to full transparency, no frame, no
// input, no focus.
class TProbeWindow : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(QRect(QPoint(0, 0), size()), Qt::transparent);
    }
};

QScreen* PrimaryScreen()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen()
                                                                          : nullptr;
}
} // namespace

int TScreen::BitsPerPixel()
{
    if (gBitsOverride > 0)
        return gBitsOverride;
    if (QScreen* screen = PrimaryScreen())
        return screen->depth();
    return 32;
}

void TScreen::SetBitsPerPixelOverride(int bits) { gBitsOverride = bits; }

namespace {
int ToDevice(int units, double ratio) { return static_cast<int>(std::lround(units * ratio)); }
} // namespace

double TScreen::PixelRatio()
{
    QScreen* screen = PrimaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

TRect TScreen::WorkArea()
{
    if (QScreen* screen = PrimaryScreen()) {
        // Qt gives window-system units; the viewer sizes in device pixels.
        const double ratio = screen->devicePixelRatio();
        QRect r = screen->availableGeometry();
        if (!gMaximizedSize.isEmpty())
            r.setSize(r.size().boundedTo(gMaximizedSize));
        return {ToDevice(r.left(), ratio), ToDevice(r.top(), ratio), ToDevice(r.left() + r.width(), ratio),
                ToDevice(r.top() + r.height(), ratio)};
    }
    return {0, 0, 1024, 768};
}

void TScreen::MeasureWorkArea()
{
    if (!PlacesWindowsItself() || !gMaximizedSize.isEmpty())
        return;
    TProbeWindow probe;
    QSurfaceFormat format = probe.format();
    format.setAlphaBufferSize(8);
    probe.setFormat(format);
    probe.setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                   Qt::WindowDoesNotAcceptFocus);
    const QSize small(1, 1);
    probe.resize(small);
    probe.showMaximized();
    // The compositor answers within a frame or two; one that does not
    // maximize leaves the screen's own answer.
    QElapsedTimer clock;
    clock.start();
    while (probe.size() == small && clock.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (probe.size() != small && !probe.size().isEmpty())
        gMaximizedSize = probe.size();
    probe.hide();
}

int TScreen::DesktopWidth()
{
    if (QScreen* screen = PrimaryScreen())
        return ToDevice(screen->virtualGeometry().width(), screen->devicePixelRatio());
    return 1024;
}

uint32_t TScreen::ButtonFaceColor()
{
    if (PrimaryScreen())
        return QGuiApplication::palette().color(QPalette::Button).rgb() & 0xFFFFFFu;
    return 0xF0F0F0u;
}

uint32_t TScreen::MainWindowColor()
{
    const uint64_t colour = gMainWindowColor.load(std::memory_order_acquire);
    return colour & kColourSet ? static_cast<uint32_t>(colour) & 0xFFFFFFu : ButtonFaceColor();
}

void TScreen::SetMainWindowColor(uint32_t rgb)
{
    gMainWindowColor.store(kColourSet | (rgb & 0xFFFFFFu), std::memory_order_release);
}

void TScreen::ClearMainWindowColor() { gMainWindowColor.store(0, std::memory_order_release); }

bool TScreen::PlacesWindowsItself(const char* platformName)
{
    return platformName && std::strncmp(platformName, "wayland", 7) == 0;
}

bool TScreen::PlacesWindowsItself()
{
    if (!PrimaryScreen())
        return false;
    return PlacesWindowsItself(QGuiApplication::platformName().toLatin1().constData());
}

void TScreen::CentreOnScreen(QWidget& window)
{
    if (PlacesWindowsItself())
        return;
    QScreen* screen = window.parentWidget() ? window.parentWidget()->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // Before the first showing the frame is not known yet; the window
    // system then places its frame around the client area centred here.
    const QSize outer = window.frameGeometry().size().expandedTo(window.size());
    const QRect area = screen->geometry();
    window.move(area.left() + (area.width() - outer.width()) / 2,
                area.top() + (area.height() - outer.height()) / 2);
}

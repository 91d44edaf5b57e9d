/*
 * A nesting count drives two single-shot timers: the outermost Begin starts both, and the End that
 * matches it stops them and takes back whatever they showed. Each timer, when it fires, checks
 * afresh whether its sign is still wanted. Progress keeps the latest percentage even while the bar
 * is hidden, so ShowBar can open it at the right place.
 */
#include "ui/TBusyIndicator.h"

#include <QApplication>
#include <QEvent>
#include <QProgressBar>
#include <QWidget>

#include <algorithm>

TBusyIndicator::TBusyIndicator(QWidget* window, QWidget* area) : QObject(window), FWindow(window), FArea(area)
{
    FCursorTimer.setSingleShot(true);
    FCursorTimer.setInterval(kCursorDelayMs);
    connect(&FCursorTimer, &QTimer::timeout, this, [this] { ShowCursor(); });
    FBarTimer.setSingleShot(true);
    FBarTimer.setInterval(kBarDelayMs);
    connect(&FBarTimer, &QTimer::timeout, this, [this] { ShowBar(); });
    if (FArea) {
        FBar = new QProgressBar(FArea);
        FBar->setObjectName("BusyBar");
        FBar->setTextVisible(false);
        FBar->setFocusPolicy(Qt::NoFocus);
        FBar->setAttribute(Qt::WA_TransparentForMouseEvents);
        FBar->hide();
        FArea->installEventFilter(this);
    }
}

TBusyIndicator::~TBusyIndicator()
{
    if (FCursorShown && FWindow)
        FWindow->unsetCursor();
}

void TBusyIndicator::Begin()
{
    // Nested work must not restart the delays, which run from the first Begin.
    if (FDepth++ > 0)
        return;
    FPercent = -1;
    FCursorTimer.start();
    FBarTimer.start();
}

void TBusyIndicator::End()
{
    // An End without a Begin is ignored, so the count stays at zero or above. After two Begins the
    // first End takes it from 2 to 1 and the signs stay.
    if (FDepth == 0 || --FDepth > 0)
        return;
    FCursorTimer.stop();
    FBarTimer.stop();
    if (FCursorShown && FWindow)
        FWindow->unsetCursor();
    FCursorShown = false;
    if (FBar)
        FBar->hide();
}

void TBusyIndicator::Progress(TProgressStage stage, int percent)
{
    if (FDepth == 0 || stage != psRunning)
        return;
    FPercent = std::clamp(percent, 0, 100);
    if (FBar && FBar->isVisible()) {
        FBar->setRange(0, 100);
        FBar->setValue(FPercent);
    }
}

bool TBusyIndicator::BarShown() const { return FBar && FBar->isVisible(); }

int TBusyIndicator::BarPercent() const
{
    if (!FBar || FBar->maximum() == 0)
        return -1;
    return FBar->value();
}

namespace {
// A box the work opened (an error it reports) waits for the user, not the
// work: no sign of work over it.
bool WaitingForTheUser() { return QApplication::activeModalWidget() != nullptr; }
} // namespace

void TBusyIndicator::ShowCursor()
{
    // The timer is not started again here, so work with a box open at this moment goes on without
    // the cursor.
    if (FDepth == 0 || !FWindow || WaitingForTheUser())
        return;
    FWindow->setCursor(Qt::WaitCursor);
    FCursorShown = true;
}

void TBusyIndicator::ShowBar()
{
    if (FDepth == 0 || !FBar || WaitingForTheUser())
        return;
    // No percentage yet: a bar that runs back and forth.
    if (FPercent < 0) {
        FBar->setRange(0, 0);
    } else {
        FBar->setRange(0, 100);
        FBar->setValue(FPercent);
    }
    PlaceBar();
    FBar->show();
    FBar->raise();
}

void TBusyIndicator::PlaceBar()
{
    if (!FBar || !FArea)
        return;
    // Thin: a third of a line of text, and never under 3 pixels.
    const int height = std::max(3, FArea->fontMetrics().height() / 3);
    FBar->setGeometry(0, std::max(0, FArea->height() - height), FArea->width(), height);
}

bool TBusyIndicator::eventFilter(QObject* watched, QEvent* event)
{
    // A hidden bar needs no move, since ShowBar places it anew.
    if (watched == FArea && event->type() == QEvent::Resize && BarShown())
        PlaceBar();
    return QObject::eventFilter(watched, event);
}

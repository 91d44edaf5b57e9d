// A sign that the window is at work. A load, decode or conversion that runs
// past a moment sets the busy cursor over the window; past a second or so a
// thin bar along the bottom of the picture area shows how far it is, from
// the progress the work reports (a bar running back and forth while it
// reports none). Quick work shows neither.
//
// The work runs on the window's thread and lets the window's events through
// as it goes (the wait hook, the decodes' yields), which is when the timers
// here fire; the cursor and the bar go once the outermost piece of work
// ends. Nothing here takes the keyboard: Escape still ends the program.
#pragma once

#include "graphics/TGraphic.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

class QProgressBar;
class QWidget;

class TBusyIndicator : public QObject {
public:
    static constexpr int kCursorDelayMs = 300;
    static constexpr int kBarDelayMs = 1000;

    // window: where the busy cursor shows; area: the picture area, along
    // whose bottom the bar runs (the bar is its child).
    TBusyIndicator(QWidget* window, QWidget* area);
    ~TBusyIndicator() override;

    // Work begins and ends; pieces of work may nest.
    void Begin();
    void End();
    bool Busy() const { return FDepth > 0; }

    // What the work reports: psRunning's percentage moves the bar.
    void Progress(TProgressStage stage, int percent);

    bool CursorShown() const { return FCursorShown; }
    bool BarShown() const;
    // The bar's percentage, or -1 while the work has reported none.
    int BarPercent() const;

    // Begin and End around a scope; a null indicator does nothing.
    class TScope {
    public:
        explicit TScope(TBusyIndicator* indicator) : FIndicator(indicator)
        {
            if (FIndicator)
                FIndicator->Begin();
        }
        ~TScope()
        {
            if (FIndicator)
                FIndicator->End();
        }
        TScope(const TScope&) = delete;
        TScope& operator=(const TScope&) = delete;

    private:
        QPointer<TBusyIndicator> FIndicator;
    };

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowCursor();
    void ShowBar();
    void PlaceBar();

    QPointer<QWidget> FWindow;
    QPointer<QWidget> FArea;
    QPointer<QProgressBar> FBar;
    QTimer FCursorTimer;
    QTimer FBarTimer;
    int FDepth = 0;
    int FPercent = -1;
    bool FCursorShown = false;
};

// Unit img_form: the main window. It owns the menu, the open dialog, the
// image control inside its scroll box, and the one-shot start-up timer that
// opens the file named on the command line; it loads a file, fits the window
// to it inside the work area, centres and titles the window.
#pragma once

#include "app/TPreparedPicture.h"
#include "graphics/TGraphic.h"
#include "system/VersInfo.h"
#include "ui/TBusyIndicator.h"
#include "ui/TImage.h"

#include <QMainWindow>

#include <optional>
#include <string>

class QAction;
class QFileDialog;
class QKeyEvent;
class QMouseEvent;
class QMenu;
class QMenuBar;
class QScrollArea;
class QTimer;
class TDeferredDecode;
struct TMainFormTestAccess;

class TMainForm : public QMainWindow, public TObject {
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // Components, in the order the window declares them.
    QMenuBar* MainMenu1 = nullptr;
    QMenu* File1 = nullptr;
    QAction* Exit1 = nullptr;
    QAction* N1 = nullptr;
    QAction* Open1 = nullptr;
    // Made on first use (a file dialog is costly to build and most runs
    // never open one), then kept for the whole run.
    QFileDialog* OpenDialog1 = nullptr;
    QAction* Properties1 = nullptr;
    QMenu* Help1 = nullptr;
    QAction* About1 = nullptr;
    TdfsVersionInfoResource VersionInfoResource1;
    QTimer* Timer1 = nullptr;
    QScrollArea* ScrollBox1 = nullptr;
    TImage* Image1 = nullptr;
    // The busy cursor and the progress bar of a long load or decode.
    TBusyIndicator* BusyIndicator1 = nullptr;

    // Event handlers.
    void About1Click(TObject* sender);
    void Exit1Click(TObject* sender);
    void FormCreate(TObject* sender);
    void FormKeyPress(TObject* sender, char& key);
    void Image1Progress(TObject* sender, TProgressStage stage, uint8_t percentDone, bool redrawNow, const TRect& r,
                        const std::string& msg);
    void Open1Click(TObject* sender);
    void Properties1Click(TObject* sender);
    void Timer1Timer(TObject* sender);
    void Image1MouseUp(TObject* sender, TMouseButton button, TShiftState shift, int x, int y);

    // The command-line file's picture, read ahead while the timer waits.
    TPreparedPicture& PreparedPicture() { return FPreparedPicture; }

    // The full path of the file last accepted by LoadImageFile.
    const std::string& FileName() const { return FFileName; }

    // The window's hint, shown over the client area while ShowHint is on.
    const std::string& Hint() const { return FHint; }
    bool ShowHint() const { return FShowHint; }
    void SetShowHint(bool value);

    // The client area is the part below the menu bar: the scroll box. Sizes
    // are in the screen's device pixels, the unit the window is fitted in.
    int ClientWidth() const;
    int ClientHeight() const;
    // Never smaller than MinimumClientSize: a tiny picture (or one without
    // pixels) still gets a window whose menu bar and title can be read.
    void SetClientSize(int width, int height);
    // Wide enough for the whole menu bar and a readable title, tall enough
    // to be seen as a picture area.
    QSize MinimumClientSize() const;

    // The texts of the two boxes the window shows for a file.
    static std::string NotFoundMessage(const std::string& fileName);
    static std::string NotFoundCaption(const std::string& fileName);
    static std::string ReadErrorMessage(const std::string& fileName, const std::string& error);
    static constexpr const char* ReadErrorCaption = "Error reading graphics file";

    // The open dialog's filter: description and patterns, in order.
    struct FilterEntry {
        const char* Description;
        const char* Patterns;
    };
    static const FilterEntry OpenFilter[13];

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    friend struct TMainFormTestAccess;

    bool LoadImageFile(const std::string& fileName);
    // Steps of a load, after the picture holds the new graphic.
    // Fits the picture as its class asks (TGraphicTraits::Fit): decoded at
    // a reduced scale, shrunk, or at actual size. A refit passes the full size
    // a picture decoded at a reduced scale had before it was given a scale.
    void FitPicture(TGraphic& graphic, QSize fullSize = {});
    void FitDeferred(TGraphic& graphic, TDeferredDecode& deferred, QSize fullSize);
    void FitBitmap(const TGraphic& bitmap);
    void FitOther();
    // Scroll bars for a picture that toggles: none while fitted, as needed
    // at actual size.
    void SetScrollingForToggle();
    void CentreInWorkArea();
    // Where centring puts the window's outer top-left corner.
    QPoint CentredPosition() const;
    // Measures, fits and centres again once a window manager has framed
    // the window after its picture was fitted.
    void WatchForFrame();
    void Refit();
    // Moving around a picture larger than the window: keys scroll, and the
    // left button drags the picture along.
    bool ScrollByKey(const QKeyEvent& key);
    bool PanWithMouse(const QMouseEvent& mouse);
    void KeepUnderPointer(const QPointF& share, const QPoint& pointer);
    // A size that shows the dialog's columns whole.
    static void FitOpenDialog(QFileDialog& dialog);
    // The largest client area, from the desktop, the work area and the
    // window's own frame and menu bar.
    void MeasureClientLimits();
    // The window's outer size less its client area: frame, caption and menu.
    QSize NonClientSize() const;
    // The window's outer size, frame included once it is known.
    QSize OuterSize() const;
    // Device pixels per window-system unit, and the conversions.
    double PixelRatio() const;
    int ToPixels(int units) const;
    int ToUnits(int pixels) const;

    bool FActualSize = false;
    int32_t FMaxClientWidth = 0;
    int32_t FMaxClientHeight = 0;
    TRect FWorkArea;
    std::string FFileName;

    std::string FHint;
    bool FShowHint = true;
    // The frame and menu sizes the limits were measured with.
    QSize FMeasuredNonClient;
    // Looks for a frame that arrives after the fit, a few times.
    QTimer* FFrameWatch = nullptr;
    int FFrameChecks = 0;
    // The JPEG's size at full scale, as it was fitted.
    QSize FJpegFullSize;
    // Where a left-button drag started, on the screen, and the scroll
    // position then; no drag while unset.
    std::optional<QPoint> FPanStart;
    // Where the window system put the last button release over the image,
    // on the screen.
    QPoint FReleasedAt;
    QPoint FPanScrollStart;
    // The command-line file, read ahead while the start-up timer waits.
    TPreparedPicture FPreparedPicture;
};

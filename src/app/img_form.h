// Unit img_form: the main window. It owns the menu, the open dialog, the
// image control inside its scroll box, and the one-shot start-up timer that
// opens the file named on the command line; it loads a file, fits the window
// to it inside the work area, centres and titles the window.
#pragma once

#include "app/TPictureView.h"
#include "app/TPreloads.h"
#include "app/TPreparedPicture.h"
#include "graphics/TGraphic.h"
#include "system/VersInfo.h"
#include "ui/TBusyIndicator.h"
#include "ui/TPictureFolder.h"
#include "ui/TImage.h"

#include <QMainWindow>
#include <QPalette>

#include <memory>
#include <optional>
#include <string>

class QAction;
class QFileDialog;
class QDragEnterEvent;
class QDropEvent;
class QKeyEvent;
class QMimeData;
class QResizeEvent;
class QWheelEvent;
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
    // Shows the window the first time. When the command-line file's header
    // has been read by then, the window takes the size and place its
    // picture will give it at the timer's tick, so nothing is resized then;
    // otherwise it shows at its design size, centred on the screen. Where
    // the compositor places windows itself, a window with a file to open
    // shows only once its picture is fitted.
    void ShowFirst();
    // The picture as shown: display mode, zoom, scrolling.
    TPictureView& View() { return *FView; }
    // The folder of the picture shown, for browsing.
    TPictureFolder& Folder() { return *FFolder; }
    // The next and the previous picture, read ahead.
    TPreloads& Preloads() { return FPreloads; }

    // Full screen: the picture fitted to the screen on black, no menu bar,
    // the pointer hidden while it rests.
    bool FullScreen() const { return FFullScreen; }
    void SetFullScreen(bool value);
    // The picture's pixels as shown, onto the clipboard as an image.
    void CopyPicture();
    // The first local file or folder among dropped data; empty when none.
    static std::string DroppedPath(const QMimeData& data);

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
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    friend struct TMainFormTestAccess;

    bool LoadImageFile(const std::string& fileName);
    // Fits the picture's graphic as the view does, within the window's
    // present limits.
    void FitPicture(TGraphic& graphic, QSize fullSize = {});
    void CentreInWorkArea();
    // Sizes and places the window for the command-line file's picture from
    // its header, when it was read; false otherwise.
    bool FitToPreparedHeader();
    // Where centring puts the window's outer top-left corner.
    QPoint CentredPosition() const;
    // Measures, fits and centres again once a window manager has framed
    // the window after its picture was fitted.
    void WatchForFrame();
    void Refit();
    void KeepUnderPointer(const QPointF& share, const QPoint& pointer);
    // The keys that browse the folder or move around the picture, by
    // whether the picture fits the window; false for other keys.
    bool BrowseOrScrollByKey(const QKeyEvent& key);
    // +, -, 1 and 0; false for other keys.
    bool ZoomByKey(const QKeyEvent& key);
    // Loads the picture a step away in the folder, past files that have
    // vanished; waits for the folder's list when it is not there yet.
    void Browse(TPictureFolder::TStep step);
    // Wheel over the picture: zoom with Ctrl, browse when the picture fits;
    // false to let it scroll.
    bool WheelOverPicture(const QWheelEvent& wheel);
    // Mouse events over the picture and around it: the back and forward
    // buttons, a double-click, the pointer moving in full screen.
    bool MouseOverPicture(const QEvent& event);
    // Where a zoom from the keyboard keeps its point: the pointer when it
    // is over the picture's area, else the middle.
    QPoint ZoomAnchor() const;
    // The picture shown was written again: loaded again, zoom and scroll
    // position kept.
    void ReloadShown();
    void OpenDropped(const std::string& path);
    // Starts reading the pictures next to the one shown, in the fitted view.
    void PreloadNeighbours();
    void FitToScreen();
    void ShowPointer();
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

    int32_t FMaxClientWidth = 0;
    int32_t FMaxClientHeight = 0;
    TRect FWorkArea;
    std::string FFileName;

    std::string FHint;
    bool FShowHint = true;
    // The frame and menu sizes the limits were measured with.
    QSize FMeasuredNonClient;
    // The window's size when a compositor that places windows itself last
    // placed it (a Wayland window is placed when shown, and never again).
    QSize FPlacedSize;
    // Looks for a frame that arrives after the fit, a few times.
    QTimer* FFrameWatch = nullptr;
    int FFrameChecks = 0;
    // Where the window system put the last button release over the image,
    // on the screen.
    QPoint FReleasedAt;
    // The command-line file, read ahead while the start-up timer waits.
    TPreparedPicture FPreparedPicture;
    // The window was first shown at the size of the command-line file's
    // picture, before the picture was loaded.
    bool FSizedAhead = false;
    // Where the window would have been first shown at its design size.
    QPoint FDesignPlace;
    // The application's icon goes to the windows after the next drawing.
    bool FIconAfterDrawing = false;
    // The picture in the scroll box: the display mode, fitting, zoom, moving.
    std::unique_ptr<TPictureView> FView;
    TPictureFolder* FFolder = nullptr;
    TPreloads FPreloads;
    // A step asked for before the folder was listed.
    std::optional<TPictureFolder::TStep> FPendingStep;
    // The folder was listed before the picture shown was first drawn: its
    // neighbours are read once it is.
    bool FPreloadWhenDrawn = false;
    // The way the user last moved through the folder.
    std::optional<TPictureFolder::TStep> FLastStep;
    // Wheel turns not yet amounting to a step.
    int FWheelBrowse = 0;
    bool FFullScreen = false;
    // In full screen: the picture fitted to the screen until the user zooms.
    bool FScreenFit = false;
    QPalette FViewportPalette;
    QTimer* FIdlePointer = nullptr;
};

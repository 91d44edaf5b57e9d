// Unit img_form: the main window. It owns the menu, the open dialog, the
// image control inside its scroll box, and the one-shot start-up timer that
// opens the file named on the command line; it loads a file, fits the window
// to it inside the work area, centres and titles the window.
#pragma once

#include "TGraphic.h"
#include "TImage.h"
#include "TPreparedPicture.h"
#include "VersInfo.h"

#include <QMainWindow>

#include <string>

class QAction;
class QFileDialog;
class QMenu;
class QMenuBar;
class QScrollArea;
class QTimer;
class TQRNJPEGImage;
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

    // The client area is the part below the menu bar: the scroll box.
    int ClientWidth() const;
    int ClientHeight() const;
    void SetClientSize(int width, int height);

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
    static const FilterEntry OpenFilter[6];

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    friend struct TMainFormTestAccess;

    bool LoadImageFile(const std::string& fileName);
    // Steps of a load, after the picture holds the new graphic.
    void FitJpeg(TQRNJPEGImage& jpeg);
    void FitBitmap(const TGraphic& bitmap);
    void FitOther();
    void CentreInWorkArea();
    // The largest client area, from the desktop, the work area and the
    // window's own frame and menu bar.
    void MeasureClientLimits();
    // The window's outer size less its client area: frame, caption and menu.
    QSize NonClientSize() const;

    bool FActualSize = false;
    int32_t FMaxClientWidth = 0;
    int32_t FMaxClientHeight = 0;
    TRect FWorkArea;
    std::string FFileName;

    std::string FHint;
    bool FShowHint = true;
    // The frame and menu sizes the limits were measured with.
    QSize FMeasuredNonClient;
    // The command-line file, read ahead while the start-up timer waits.
    TPreparedPicture FPreparedPicture;
};

// Unit img_prop: the Properties dialog. It describes the file the main window
// opened last and the image it shows: name, folder and size of the file;
// width, height, source bit depth and decoded size of the image, the ratio of
// that size to the file's, and the screen's colour depth. GIF files add a
// page on transparency, Targa files a page listing their header fields, and
// photos a page of what their EXIF block and colour profile say. The
// dialog only reads: it changes nothing in the picture or the file.
//
// One instance lives for the whole run; the main window writes FileName and
// Picture and shows it modally, and every showing fills it afresh.
#pragma once

#include "graphics/TGraphic.h"

#include <QDialog>

#include <string>

class QGroupBox;
class QKeyEvent;
class QLabel;
class QLocale;
class QPushButton;
class QTabWidget;
class TPicture;
struct TTGAHeader;

class TfrmProperties : public QDialog, public TObject {
public:
    // When the controls are made: with the form, or when it is first shown
    // (the program's own instance: most runs never show it, and the start
    // is not held up by it). The form itself, its name, title, size and
    // font exist either way.
    enum class TControls { Now, OnFirstShow };

    explicit TfrmProperties(QWidget* parent = nullptr, TControls controls = TControls::Now);
    ~TfrmProperties() override;

    // Whether the controls below exist yet; null until then.
    bool ControlsMade() const { return btnOK != nullptr; }

    // Written by the main window just before each showing: the full path of
    // the file it last accepted (empty before the first), and its live
    // picture (read, never owned).
    std::string FileName;
    TPicture* Picture = nullptr;

    // Controls, in tab order.
    QPushButton* btnOK = nullptr;
    QTabWidget* PageControl1 = nullptr;

    QWidget* FilePropsSheet = nullptr;
    QGroupBox* grpFileProperties = nullptr;
    QLabel* lblFilename = nullptr;
    QLabel* lblFolder = nullptr;
    QLabel* lblFileSize = nullptr;
    QGroupBox* grpImageProperties = nullptr;
    QLabel* lblImgWidth = nullptr;
    QLabel* lblImgHeight = nullptr;
    QLabel* lblInputBits = nullptr;
    QLabel* lblImageBytes = nullptr;
    QLabel* lblCompression = nullptr;
    QLabel* lblDisplayBits = nullptr;

    QWidget* TGAPropertiesSheet = nullptr;
    QGroupBox* grpTGAInfo = nullptr;
    QLabel* lblWidth = nullptr;
    QLabel* lblHeight = nullptr;
    QLabel* lblIDLength = nullptr;
    QLabel* lblCoMapType = nullptr;
    QLabel* lblImageType = nullptr;
    QLabel* lblIndex = nullptr;
    QLabel* lblLength = nullptr;
    QLabel* lblXOrigin = nullptr;
    QLabel* lblYOrigin = nullptr;
    QLabel* lblPixelSize = nullptr;
    QLabel* lblBits = nullptr;
    QLabel* lblPixelAttributes = nullptr;
    QLabel* lblOrigin = nullptr;
    QLabel* lblInterlace = nullptr;

    QWidget* GIFPropertiesSheet = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLabel* lblTransparent = nullptr;
    QLabel* lblTransparentIndex = nullptr;

    // The page of the formats that tell their own facts (PNG, WebP, TIFF...).
    QWidget* FormatPropertiesSheet = nullptr;
    QGroupBox* grpFormatInfo = nullptr;
    static constexpr int kFactRows = 14;

    // The page of a photo's facts: its EXIF block and its colour profile.
    QWidget* PhotoPropertiesSheet = nullptr;
    QGroupBox* grpPhotoInfo = nullptr;
    QLabel* lblOrientation = nullptr;
    QLabel* lblCameraMake = nullptr;
    QLabel* lblCameraModel = nullptr;
    QLabel* lblDateTaken = nullptr;
    QLabel* lblExposure = nullptr;
    QLabel* lblAperture = nullptr;
    QLabel* lblIso = nullptr;
    QLabel* lblFocalLength = nullptr;
    QLabel* lblLens = nullptr;
    QLabel* lblGpsPosition = nullptr;
    QLabel* lblColorProfile = nullptr;
    // What could not be read of the EXIF block; empty when all of it was.
    QLabel* lblPhotoProblems = nullptr;

    // Event handlers. FormShow runs as the dialog is about to appear.
    void FormShow(TObject* sender);
    void btnOKClick(TObject* sender);
    // Escape (27) closes the dialog with the result Rejected; other
    // characters do nothing.
    void FormKeyPress(TObject* sender, char& key);

    // Whether the page's tab is shown.
    bool TabVisible(QWidget* sheet) const;
    // Whether the page's contents are shown (its tab may show regardless).
    bool PageContentsVisible(QWidget* sheet) const;

    // Numbers are written with the separators of the user's regional
    // settings; a test may put other settings in their place (null
    // restores the user's).
    static void SetLocaleOverride(const QLocale* locale);

    // The caption while no file can be described.
    static constexpr const char* NoFileCaption = "(no file currently selected)";

    // Showing runs FormShow first, then centres the dialog on the screen.
    void setVisible(bool visible) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void MakeControls();
    void SetTabVisible(QWidget* sheet, bool visible);
    void SetPageContentsVisible(QWidget* sheet, bool visible);
    void FillTgaPage(const TTGAHeader& header);
    void FillFormatPage(const TGraphic& graphic);
    // Fills and shows the Photo page when the graphic has anything for it.
    void FillPhotoPage(const TGraphic& graphic);
    void LayOutFolderRow();

    QLabel* FFileSizeCaption = nullptr;
    QLabel* FFactCaptions[kFactRows] = {};
    QLabel* FFactValues[kFactRows] = {};
};

// The dialog the main window shows; made at start-up after the main window.
extern TfrmProperties* frmProperties;

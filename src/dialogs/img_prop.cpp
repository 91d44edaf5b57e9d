#include "dialogs/img_prop.h"

#include "display/DisplayDepth.h"
#include "formats/qrnGIFimage.h"
#include "formats/TQRNImage.h"
#include "graphics/Orientation.h"
#include "graphics/TDeferredDecode.h"
#include "graphics/TExifReader.h"
#include "graphics/TPicture.h"
#include "graphics/TScreen.h"
#include "system/FileSearch.h"
#include "ui/FormStyle.h"

#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTabWidget>

#include <algorithm>
#include <optional>

TfrmProperties* frmProperties = nullptr;

namespace {

// Every label is one line of the form's font high.
constexpr int kLabelHeight = 13;

std::optional<QLocale>& LocaleOverride()
{
    static std::optional<QLocale> locale;
    return locale;
}

QLocale NumberLocale()
{
    return LocaleOverride() ? *LocaleOverride() : QLocale::system();
}

QString Decimal(int64_t value)
{
    return QString::number(value);
}

// Two upper-case hexadecimal digits and the word that says so.
QString Hex(unsigned value)
{
    return QString::number(value & 0xFFu, 16).toUpper().rightJustified(2, QLatin1Char('0')) +
           QStringLiteral(" (hex)");
}

// A number with two decimals, the integer digits in groups of three, and the
// decimal and group separators of the locale. The digits stay 0-9 whatever
// the locale's own digits are.
QString FormatGrouped(long double value, const QLocale& locale)
{
    // QString::number writes the C locale's digits and full stop whatever
    // the process's C library locale is.
    QString digits = QString::number(static_cast<double>(value), 'f', 2);
    QString sign;
    if (digits.startsWith(QLatin1Char('-'))) {
        sign = locale.negativeSign();
        digits.remove(0, 1);
    }
    const qsizetype point = digits.indexOf(QLatin1Char('.'));
    const QString integer = digits.left(point);
    const QString fraction = digits.mid(point + 1);
    QString grouped;
    for (qsizetype i = 0; i < integer.size(); ++i) {
        if (i > 0 && (integer.size() - i) % 3 == 0)
            grouped += locale.groupSeparator();
        grouped += integer[i];
    }
    return sign + grouped + locale.decimalPoint() + fraction;
}

// Bytes of the decoded image: height and width scaled back up by the
// factor, times the bits of one pixel, over 8, multiplied in this order and
// truncated toward zero. Counted in 64 bits so that images past 2 GiB show
// their true size; nullopt only when even that cannot hold the product.
std::optional<int64_t> ImageBytes(int64_t height, int64_t width, int64_t factor, int64_t bits)
{
    int64_t product = height;
    for (const int64_t next : {factor, width, factor, bits})
        if (__builtin_mul_overflow(product, next, &product))
            return std::nullopt;
    return product / 8;
}


const char* ImageTypeName(uint8_t imageType)
{
    switch (imageType) {
    case 1: return "  (Map RGB)";
    case 2: return "  (Raw RGB)";
    case 3: return "  (Raw Mono)";
    case 9: return "  (Map Encode)";
    case 10: return "  (Raw Encode)";
    case 11: return "  (Mono Encode)";
    default: return " (unknown)";
    }
}

const char* InterlaceName(uint8_t descriptor)
{
    static const char* const names[4] = {"none", "two way", "four way", "(unknown)"};
    return names[(descriptor >> 6) & 3];
}

// The form's font, 11 pixels high: the first of a few sans-serif families
// that this machine has, whose line fits the 13-pixel rows and whose
// "Filename:" fits the 49 pixels its caption has. Without one, the first
// family the machine has, or the desktop's.
QFont FormFont()
{
    static const char* const families[] = {
        "MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans", "Arial",
        "DejaVu Sans Condensed", "Nimbus Sans", "Helvetica", "DejaVu Sans",
    };
    std::optional<QFont> firstPresent;
    for (const char* family : families) {
        QFont font(QString::fromLatin1(family));
        font.setPixelSize(11);
        // The family the machine resolves the name to, foundry aside.
        if (!QFontInfo(font).family().startsWith(QString::fromLatin1(family), Qt::CaseInsensitive))
            continue;
        const QFontMetrics metrics(font);
        if (metrics.height() <= kLabelHeight && metrics.horizontalAdvance(QStringLiteral("Filename:")) <= 49)
            return font;
        if (!firstPresent)
            firstPresent = font;
    }
    if (firstPresent)
        return *firstPresent;
    QFont font;
    font.setPixelSize(11);
    return font;
}

// The width from a value label's left edge to its group box's inner edge.
int AvailableWidth(const QLabel* label) { return label->parentWidget()->width() - label->x() - 8; }

// Sets a value label's text and sizes its width to it, though never past
// its group box's inner edge.
void SetAutoSizeText(QLabel* label, const QString& text)
{
    label->setText(text);
    label->resize(std::min(label->sizeHint().width(), AvailableWidth(label)), kLabelHeight);
}

// As SetAutoSizeText, but a text too long for the row loses its middle to
// an ellipsis ("…"), so that both its start and its end (a file name's
// extension) show and the row plainly says it was shortened. The label's
// hint keeps the whole text.
void SetElidedText(QLabel* label, const QString& text)
{
    const int available = AvailableWidth(label);
    const QFontMetrics metrics = label->fontMetrics();
    // The label may want a pixel or two more than the text's advance (a
    // glyph reaching past it); narrow the target until the whole label fits.
    for (int width = available;; width -= 2) {
        label->setText(metrics.elidedText(text, Qt::ElideMiddle, std::max(width, 0)));
        if (label->sizeHint().width() <= available || width <= 0)
            break;
    }
    label->resize(std::min(label->sizeHint().width(), available), kLabelHeight);
}

QLabel* CaptionLabel(QWidget* parent, const char* text, int left, int top, int fixedWidth = 0)
{
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    label->move(left, top);
    label->resize(fixedWidth > 0 ? fixedWidth : label->sizeHint().width(), kLabelHeight);
    return label;
}

QLabel* ValueLabel(QWidget* parent, const char* name, int left, int top)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    // A file or folder name is shown as it is, never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->move(left, top);
    label->resize(0, kLabelHeight);
    return label;
}

QGroupBox* GroupBox(QWidget* parent, const char* name, const char* title, int top, int height)
{
    auto* box = new QGroupBox(QString::fromLatin1(title), parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setGeometry(8, top, 305, height);
    return box;
}

QWidget* Sheet(QTabWidget* pages, const char* name, const char* caption)
{
    auto* sheet = new QWidget;
    sheet->setObjectName(QString::fromLatin1(name));
    pages->addTab(sheet, QString::fromLatin1(caption));
    return sheet;
}

} // namespace

TfrmProperties::TfrmProperties(QWidget* parent, TControls controls)
    : QDialog(parent, FixedDialogFlags())
{
    setObjectName(QStringLiteral("frmProperties"));
    setWindowTitle(QStringLiteral("Properties"));
    setFixedSize(345, 385);
    // The dialog's icon is the application's, which every window without
    // one of its own shows (asking for it here would read it at start-up).
    setFont(FormFont());
    PaintWithButtonFace(*this);
    setAutoFillBackground(true);
    if (controls == TControls::Now)
        MakeControls();
}

void TfrmProperties::MakeControls()
{
    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(120, 352, 81, 25);
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, [this] {
        // The button's modal result is set before its click handler runs.
        setResult(QDialog::Accepted);
        btnOKClick(this);
    });

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    PageControl1->setGeometry(8, 8, 329, 329);
    setTabOrder(btnOK, PageControl1);

    FilePropsSheet = Sheet(PageControl1, "FilePropsSheet", "File properties");
    grpFileProperties = GroupBox(FilePropsSheet, "grpFileProperties", " File Properties ", 8, 97);
    CaptionLabel(grpFileProperties, "Filename:  ", 16, 24, 49);
    lblFilename = ValueLabel(grpFileProperties, "lblFilename", 72, 24);
    CaptionLabel(grpFileProperties, "Folder:  ", 16, 40, 49);
    lblFolder = ValueLabel(grpFileProperties, "lblFolder", 72, 40);
    lblFolder->setWordWrap(true);
    FFileSizeCaption = CaptionLabel(grpFileProperties, "File bytes:", 16, 56);
    lblFileSize = ValueLabel(grpFileProperties, "lblFileSize", 72, 56);

    grpImageProperties =
        GroupBox(FilePropsSheet, "grpImageProperties", " General Image and Display Properties ", 128, 161);
    CaptionLabel(grpImageProperties, "Width:", 16, 24);
    lblImgWidth = ValueLabel(grpImageProperties, "lblImgWidth", 96, 24);
    CaptionLabel(grpImageProperties, "Height:", 16, 40);
    lblImgHeight = ValueLabel(grpImageProperties, "lblImgHeight", 96, 40);
    CaptionLabel(grpImageProperties, "Source bits:", 16, 56);
    lblInputBits = ValueLabel(grpImageProperties, "lblInputBits", 96, 56);
    CaptionLabel(grpImageProperties, "Image bytes:", 16, 72);
    lblImageBytes = ValueLabel(grpImageProperties, "lblImageBytes", 96, 72);
    CaptionLabel(grpImageProperties, "Compression:", 16, 88);
    lblCompression = ValueLabel(grpImageProperties, "lblCompression", 96, 88);
    lblCompression->setToolTip(QStringLiteral("Ratio of display bytes to original file size"));
    CaptionLabel(grpImageProperties, "Display bits:", 16, 120);
    lblDisplayBits = ValueLabel(grpImageProperties, "lblDisplayBits", 96, 120);

    TGAPropertiesSheet = Sheet(PageControl1, "TGAPropertiesSheet", "TGA properties");
    grpTGAInfo = GroupBox(TGAPropertiesSheet, "grpTGAInfo", " Image details in TGA file header ", 8, 281);
    struct Row {
        QLabel** value;
        const char* name;
        const char* caption;
        int top;
        bool indented;
        int captionWidth;
    };
    const Row tgaRows[] = {
        {&lblWidth, "lblWidth", "Width:  ", 24, false, 49},
        {&lblHeight, "lblHeight", "Height:  ", 40, false, 49},
        {&lblIDLength, "lblIDLength", "ID length:", 64, false, 0},
        {&lblCoMapType, "lblCoMapType", "Colour map type:", 80, false, 0},
        {&lblImageType, "lblImageType", "Image type:", 96, false, 0},
        {&lblIndex, "lblIndex", "Index:", 112, false, 0},
        {&lblLength, "lblLength", "Length:", 128, false, 0},
        {&lblXOrigin, "lblXOrigin", "X origin:", 144, false, 0},
        {&lblYOrigin, "lblYOrigin", "Y origin:", 160, false, 0},
        {&lblPixelSize, "lblPixelSize", "Pixel size:", 176, false, 0},
        {&lblBits, "lblBits", "Attributes:", 200, false, 0},
        {&lblPixelAttributes, "lblPixelAttributes", "pixel attributes:", 216, true, 0},
        {&lblOrigin, "lblOrigin", "origin:", 232, true, 0},
        {&lblInterlace, "lblInterlace", "interlace:", 248, true, 0},
    };
    for (const Row& row : tgaRows) {
        CaptionLabel(grpTGAInfo, row.caption, row.indented ? 32 : 16, row.top, row.captionWidth);
        *row.value = ValueLabel(grpTGAInfo, row.name, row.indented ? 136 : 112, row.top);
    }

    GIFPropertiesSheet = Sheet(PageControl1, "GIFPropertiesSheet", "GIF Properties");
    GroupBox1 = GroupBox(GIFPropertiesSheet, "GroupBox1", " Image details in GIF file header ", 8, 281);
    CaptionLabel(GroupBox1, "Transparent: ", 16, 40);
    lblTransparent = ValueLabel(GroupBox1, "lblTransparent", 128, 40);
    CaptionLabel(GroupBox1, "Transparent index: ", 16, 72);
    lblTransparentIndex = ValueLabel(GroupBox1, "lblTransparentIndex", 128, 72);

    // The facts a format tells of its file, a row each (format first).
    FormatPropertiesSheet = Sheet(PageControl1, "FormatPropertiesSheet", "Format properties");
    grpFormatInfo = GroupBox(FormatPropertiesSheet, "grpFormatInfo", " Image details in the file ", 8, 281);
    for (int i = 0; i < kFactRows; ++i) {
        const int top = 24 + 16 * i;
        FFactCaptions[i] = CaptionLabel(grpFormatInfo, "", 16, top, 104);
        FFactCaptions[i]->setObjectName(QStringLiteral("lblFactName%1").arg(i));
        FFactValues[i] = ValueLabel(grpFormatInfo, "", 128, top);
        FFactValues[i]->setObjectName(QStringLiteral("lblFactValue%1").arg(i));
    }

    // A photo's facts, a fixed row each, and a note of what could not be read.
    PhotoPropertiesSheet = Sheet(PageControl1, "PhotoPropertiesSheet", "Photo");
    grpPhotoInfo = GroupBox(PhotoPropertiesSheet, "grpPhotoInfo", " Photo details in the file ", 8, 281);
    const struct {
        QLabel** value;
        const char* name;
        const char* caption;
    } photoRows[] = {
        {&lblOrientation, "lblOrientation", "Orientation:"},
        {&lblCameraMake, "lblCameraMake", "Camera make:"},
        {&lblCameraModel, "lblCameraModel", "Camera model:"},
        {&lblDateTaken, "lblDateTaken", "Date taken:"},
        {&lblExposure, "lblExposure", "Exposure time:"},
        {&lblAperture, "lblAperture", "Aperture:"},
        {&lblIso, "lblIso", "ISO:"},
        {&lblFocalLength, "lblFocalLength", "Focal length:"},
        {&lblLens, "lblLens", "Lens:"},
        {&lblGpsPosition, "lblGpsPosition", "GPS position:"},
        {&lblColorProfile, "lblColorProfile", "Colour profile:"},
    };
    int photoTop = 24;
    for (const auto& row : photoRows) {
        CaptionLabel(grpPhotoInfo, row.caption, 16, photoTop, 104);
        *row.value = ValueLabel(grpPhotoInfo, row.name, 128, photoTop);
        photoTop += 16;
    }
    lblPhotoProblems = ValueLabel(grpPhotoInfo, "lblPhotoProblems", 16, photoTop + 8);
    lblPhotoProblems->setWordWrap(true);
    lblPhotoProblems->resize(grpPhotoInfo->width() - 24, grpPhotoInfo->height() - photoTop - 16);
    lblPhotoProblems->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    PageControl1->setCurrentWidget(FilePropsSheet);
}

TfrmProperties::~TfrmProperties()
{
    if (frmProperties == this)
        frmProperties = nullptr;
}

void TfrmProperties::SetLocaleOverride(const QLocale* locale)
{
    if (locale)
        LocaleOverride() = *locale;
    else
        LocaleOverride().reset();
}

bool TfrmProperties::TabVisible(QWidget* sheet) const
{
    return PageControl1->isTabVisible(PageControl1->indexOf(sheet));
}

void TfrmProperties::SetTabVisible(QWidget* sheet, bool visible)
{
    PageControl1->setTabVisible(PageControl1->indexOf(sheet), visible);
}

bool TfrmProperties::PageContentsVisible(QWidget* sheet) const
{
    for (const QWidget* child : sheet->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isVisibleTo(sheet))
            return true;
    return false;
}

// The page itself stays in the page control (it is what the tab shows);
// its group boxes are what appears and disappears.
void TfrmProperties::SetPageContentsVisible(QWidget* sheet, bool visible)
{
    for (QWidget* child : sheet->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        child->setVisible(visible);
}

void TfrmProperties::FormShow(TObject*)
{
    if (!ControlsMade())
        MakeControls();
    SetTabVisible(TGAPropertiesSheet, false);
    SetTabVisible(GIFPropertiesSheet, false);
    SetTabVisible(FormatPropertiesSheet, false);
    SetTabVisible(PhotoPropertiesSheet, false);
    SetPageContentsVisible(FilePropsSheet, false);
    setWindowTitle(QString::fromLatin1(NoFileCaption));

    TSearchRec found;
    if (!FindFirstEntry(FileName, found))
        return;

    PageControl1->setCurrentWidget(FilePropsSheet);

    const QString name = QString::fromStdString(ExtractFileName(FileName));
    SetElidedText(lblFilename, name);
    lblFilename->setToolTip(name);

    const QString folder = QString::fromStdString(ExtractFilePath(ExpandFileName(FileName)));
    lblFolder->setText(folder);
    lblFolder->setToolTip(folder);
    LayOutFolderRow();

    // The whole name: the title bar shortens it itself where it must.
    setWindowTitle(QStringLiteral("Properties for ") + name);
    SetPageContentsVisible(FilePropsSheet, true);

    // Note: the size is shown whole, also past 2 GiB where a 32-bit count
    // would wrap.
    const int64_t fileSize = found.Size;
    SetAutoSizeText(lblFileSize, Decimal(fileSize) + QStringLiteral(" bytes"));

    TGraphic* const graphic = Picture ? Picture->Graphic() : nullptr;
    // A picture decoded at a reduced scale shows its size scaled back up.
    const TDeferredDecode* deferred = graphic ? graphic->Deferred() : nullptr;
    const int factor = deferred ? deferred->ScaleDivisor() : 1;
    const int64_t width = Picture ? Picture->Width() : 0;
    const int64_t height = Picture ? Picture->Height() : 0;
    SetAutoSizeText(lblImgHeight, Decimal(factor * height));
    SetAutoSizeText(lblImgWidth, Decimal(factor * width));

    // Device-dependent, 1-bit, 4-bit and custom formats count as 8.
    const int bits = graphic ? graphic->SourceBits() : 8;
    SetAutoSizeText(lblInputBits, Decimal(bits));

    const std::optional<int64_t> imageBytes = ImageBytes(height, width, factor, bits);
    SetAutoSizeText(lblImageBytes, imageBytes ? Decimal(*imageBytes) : QStringLiteral("N/A"));

    // Note: an empty file has no ratio; "N/A" says so rather than showing
    // an infinity or a division error.
    QString ratio = QStringLiteral("N/A");
    if (imageBytes && fileSize != 0)
        ratio = FormatGrouped(static_cast<long double>(*imageBytes) / static_cast<long double>(fileSize),
                              NumberLocale()) +
                QStringLiteral(":1");
    SetAutoSizeText(lblCompression, ratio);

    SetAutoSizeText(lblDisplayBits, Decimal(DisplayBits));

    if (auto* gif = dynamic_cast<TGIF*>(graphic)) {
        if (gif->TransparentFlag()) {
            SetAutoSizeText(lblTransparent, QStringLiteral("Yes"));
            SetAutoSizeText(lblTransparentIndex, Decimal(gif->TransparentIndex()));
        } else {
            SetAutoSizeText(lblTransparent, QStringLiteral("No"));
            SetAutoSizeText(lblTransparentIndex, QStringLiteral("N/A"));
        }
        SetTabVisible(GIFPropertiesSheet, true);
    }

    if (auto* tga = dynamic_cast<TQRNImage*>(graphic); tga && tga->HeaderValid()) {
        FillTgaPage(tga->GetHeader());
        SetTabVisible(TGAPropertiesSheet, true);
    }

    if (graphic && !graphic->FormatName().empty())
        FillFormatPage(*graphic);
    if (graphic)
        FillPhotoPage(*graphic);
}

void TfrmProperties::FillPhotoPage(const TGraphic& graphic)
{
    const TExifData* exif = graphic.Exif();
    const std::string profile = graphic.ColorProfileNote();
    // A block of nothing the page names (a resolution, say) is nothing for it.
    const bool saysSomething = exif && (exif->HasFacts() || !exif->Problems.empty());
    if (!saysSomething && profile.empty())
        return;
    static const TExifData kNone;
    const TExifData& e = exif ? *exif : kNone;
    const QString notGiven = QStringLiteral("not given");
    const auto text = [&](const std::string& value) {
        return value.empty() ? notGiven : QString::fromStdString(value);
    };
    const auto rational = [&](const std::optional<TExifRational>& value, std::string (*shown)(const TExifRational&)) {
        return value ? text(shown(*value)) : notGiven;
    };
    SetAutoSizeText(lblOrientation, QString::fromLatin1(OrientationName(e.Orientation)));
    SetElidedText(lblCameraMake, text(e.Make));
    SetElidedText(lblCameraModel, text(e.Model));
    SetAutoSizeText(lblDateTaken, text(e.DateTaken));
    SetAutoSizeText(lblExposure, rational(e.ExposureTime, TExifReader::ExposureText));
    SetAutoSizeText(lblAperture, rational(e.FNumber, TExifReader::FNumberText));
    SetAutoSizeText(lblIso, e.Iso ? Decimal(*e.Iso) : notGiven);
    SetAutoSizeText(lblFocalLength, rational(e.FocalLength, TExifReader::FocalLengthText));
    SetElidedText(lblLens, text(e.Lens));
    SetAutoSizeText(lblGpsPosition, e.GpsPosition ? QStringLiteral("present") : QStringLiteral("none"));
    SetElidedText(lblColorProfile, profile.empty() ? QStringLiteral("none") : QString::fromStdString(profile));
    QString problems;
    for (const std::string& problem : e.Problems)
        problems += (problems.isEmpty() ? QStringLiteral("Could not read all of the EXIF block: ") : QStringLiteral("; ")) +
                    QString::fromStdString(problem);
    lblPhotoProblems->setText(problems);
    SetTabVisible(PhotoPropertiesSheet, true);
}

// The folder label reaches to the group box's inner edge. A folder too long
// for that wraps at word breaks (and after path delimiters) onto a second
// line, and the file size row moves down by that line; the group box has room
// for it. Whatever a third line would hold is cut off: the label's hint
// shows the whole folder.
void TfrmProperties::LayOutFolderRow()
{
    const int available = grpFileProperties->width() - lblFolder->x() - 8;
    const int lineSpacing = lblFolder->fontMetrics().lineSpacing();
    const bool wraps = lblFolder->heightForWidth(available) > lineSpacing + lineSpacing / 2;
    const int extra = wraps ? lineSpacing : 0;
    lblFolder->resize(available, kLabelHeight + extra);
    FFileSizeCaption->move(FFileSizeCaption->x(), 56 + extra);
    lblFileSize->move(lblFileSize->x(), 56 + extra);
}

void TfrmProperties::FillFormatPage(const TGraphic& graphic)
{
    const QString format = QString::fromStdString(graphic.FormatName());
    PageControl1->setTabText(PageControl1->indexOf(FormatPropertiesSheet), format + QStringLiteral(" properties"));
    grpFormatInfo->setTitle(QStringLiteral(" Image details in ") + format + QStringLiteral(" file "));
    std::vector<TGraphicFact> facts = graphic.Facts();
    facts.insert(facts.begin(), {"Format", graphic.FormatName()});
    for (int i = 0; i < kFactRows; ++i) {
        const bool shown = i < static_cast<int>(facts.size());
        FFactCaptions[i]->setText(shown ? QString::fromStdString(facts[i].Name) + QStringLiteral(":") : QString());
        SetAutoSizeText(FFactValues[i], shown ? QString::fromStdString(facts[i].Value) : QString());
        FFactCaptions[i]->setVisible(shown);
        FFactValues[i]->setVisible(shown);
    }
    SetTabVisible(FormatPropertiesSheet, true);
}

void TfrmProperties::FillTgaPage(const TTGAHeader& header)
{
    SetAutoSizeText(lblWidth, Decimal(header.Width));
    SetAutoSizeText(lblHeight, Decimal(header.Height));
    SetAutoSizeText(lblIDLength, Decimal(header.IDLength));
    SetAutoSizeText(lblCoMapType,
                    header.ColorMapType == 0 ? QStringLiteral("0  (none)") : Decimal(header.ColorMapType));
    SetAutoSizeText(lblImageType, Decimal(header.ImageType) + QString::fromLatin1(ImageTypeName(header.ImageType)));
    SetAutoSizeText(lblIndex, Decimal(header.ColorMapStart));
    SetAutoSizeText(lblLength, Decimal(header.ColorMapLength));
    SetAutoSizeText(lblXOrigin, Decimal(header.XOrigin));
    SetAutoSizeText(lblYOrigin, Decimal(header.YOrigin));
    SetAutoSizeText(lblPixelSize, Decimal(header.PixelDepth));
    SetAutoSizeText(lblBits, Hex(header.ImageDescriptor));
    SetAutoSizeText(lblPixelAttributes, Hex(header.ImageDescriptor & 0x0Fu));
    SetAutoSizeText(lblOrigin, (header.ImageDescriptor & 0x20) ? QStringLiteral("upper left")
                                                               : QStringLiteral("lower left"));
    SetAutoSizeText(lblInterlace, QString::fromLatin1(InterlaceName(header.ImageDescriptor)));
}

void TfrmProperties::btnOKClick(TObject*)
{
    hide();
}

void TfrmProperties::FormKeyPress(TObject*, char& key)
{
    if (key == 27)
        close();
}

void TfrmProperties::setVisible(bool visible)
{
    if (visible && !isVisible()) {
        FormShow(this);
        // The OK button is first in the tab order, so it has the focus
        // whenever the dialog opens.
        btnOK->setFocus(Qt::OtherFocusReason);
        TScreen::CentreOnScreen(*this);
    }
    QDialog::setVisible(visible);
}

// Escape and the other characters go to FormKeyPress, for the dialog and
// for the OK button alike (the button passes on every key but Enter and
// Space). Enter reaches the dialog's default handling, which presses OK.
void TfrmProperties::keyPressEvent(QKeyEvent* event)
{
    char key = 0;
    if (event->key() == Qt::Key_Escape)
        key = 27;
    else if (event->text().size() == 1 && event->text()[0].unicode() < 128)
        key = static_cast<char>(event->text()[0].unicode());
    if (key == 27) {
        FormKeyPress(this, key);
        event->accept();
        return;
    }
    if (key != 0)
        FormKeyPress(this, key);
    QDialog::keyPressEvent(event);
}

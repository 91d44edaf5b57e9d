#include "dialogs/qrnAboutBox.h"

#include "ui/TApplication.h"
#include "ui/TLabel.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QShowEvent>
#include <QUrl>

namespace {

// The licence in a line between the copyright and the link, with room for
// a second in a larger desktop font. It grants what a "no copies" notice
// would forbid, so it is the one the box shows.
constexpr const char* kNotice = "Free software under the GNU GPL, version 2 or later.";

bool OpenInBrowser(const std::string& address)
{
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(address), QUrl::TolerantMode));
}

TAboutBoxQRN::TLinkOpener& LinkOpener()
{
    static TAboutBoxQRN::TLinkOpener opener;
    return opener;
}

QString Text(const std::string& s) { return QString::fromStdString(s); }

} // namespace

TAboutBoxQRN::TAboutBoxQRN(QWidget* parent, TControls controls)
    : TAboutBoxQRN(TdfsVersionInfoResource(), parent, controls)
{
}

TAboutBoxQRN::TAboutBoxQRN(TdfsVersionInfoResource versionInfo, QWidget* parent, TControls controls)
    : TAboutBox(parent, controls), VI(std::move(versionInfo))
{
    setObjectName(QStringLiteral("AboutBoxQRN"));
    if (controls == TControls::Now)
        AddControls();
}

void TAboutBoxQRN::MakeControls()
{
    TAboutBox::MakeControls();
    AddControls();
}

void TAboutBoxQRN::AddControls()
{
    // The product name in a bold font of its own, which stays when the
    // form changes its font.
    QFont bold = DesignFont();
    bold.setBold(true);
    ProductName->setFont(bold);

    Comments->resize(265, Comments->height());
    Comments->SetWordWrap(true);
    Comments->SetCaption(QString::fromLatin1(kNotice));

    WebSite = new TLabel(Panel1);
    WebSite->setObjectName(QStringLiteral("WebSite"));
    WebSite->setGeometry(232, 136, 41, 13);
    WebSite->SetAlignment(taRightJustify);
    QFont link = DesignFont();
    link.setUnderline(true);
    WebSite->setFont(link);
    QPalette navy = WebSite->palette();
    navy.setColor(QPalette::WindowText, QColor(0, 0, 128));
    WebSite->setPalette(navy);
    WebSite->setCursor(Qt::PointingHandCursor);
    WebSite->SetCaption(QStringLiteral("WebSite"));
    WebSite->OnClick = [this](TObject* sender) { WebSiteClick(sender); };

    // The form is built: the component fills its bound labels.
    VI.SetCopyrightLabel([this](const std::string& s) { Copyright->SetCaption(Text(s)); });
    VI.SetProductLabel([this](const std::string& s) { ProductName->SetCaption(Text(s)); });
}

TAboutBoxQRN::~TAboutBoxQRN() = default;

TAboutBoxQRN::TLinkOpener TAboutBoxQRN::SetLinkOpener(TLinkOpener opener)
{
    TLinkOpener previous = std::move(LinkOpener());
    LinkOpener() = std::move(opener);
    return previous;
}

void TAboutBoxQRN::showEvent(QShowEvent* event)
{
    // Only when the program shows the box, not when the window system
    // merely uncovers it.
    if (!event->spontaneous())
        TApplication::HandleEvent([this] { FormShow(this); });
    TAboutBox::showEvent(event);
}

void TAboutBoxQRN::FormShow(TObject*)
{
    EnsureControls();
    // The desktop's font, followed from now on; ProductName and WebSite
    // keep the fonts they were given.
    setFont(QFont());
    setWindowTitle(QString::fromLatin1(CaptionPrefix) + Text(VI.ProductName()));
    ProgramIcon->setPixmap(TApplication::Icon().pixmap(ProgramIcon->size(), ProgramIcon->devicePixelRatioF()));
    const QString exeName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    Version->SetCaption(exeName + QStringLiteral(", V") + Text(VI.FileVersionText()) + QStringLiteral(", ") +
                        Text(VI.Comments()));
    WebSite->SetCaption(Text(VI.StringValue(WebSiteKey)));
}

void TAboutBoxQRN::WebSiteClick(TObject*)
{
    std::string address = WebSite->text().toStdString();
    if (address.empty())
        return;
    // Case-sensitive, anywhere in the text.
    if (address.find("http://") == std::string::npos)
        address = "http://" + address;
    // Deliberately unchecked: a link that does not open is not reported.
    const TLinkOpener& opener = LinkOpener();
    if (opener)
        opener(address);
    else
        OpenInBrowser(address);
}

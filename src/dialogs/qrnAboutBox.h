// Unit qrnAboutBox: this program's About box, built on the base design. It
// adds the version-information component VI, which reads the executable's
// version resource when the box is created and puts the product name and
// the copyright notice into their labels as soon as they exist; the link to the product's
// web site; and the handlers that fill the caption, icon, version line and
// link at every showing and open the link in the browser.
#pragma once

#include "dialogs/About.h"
#include "system/VersInfo.h"

#include <functional>
#include <string>

class QShowEvent;

class TAboutBoxQRN : public TAboutBox {
public:
    // VI reads the running executable as the box is made.
    explicit TAboutBoxQRN(QWidget* parent = nullptr, TControls controls = TControls::Now);
    // VI is the component given, already read (tests give one of their own).
    explicit TAboutBoxQRN(TdfsVersionInfoResource versionInfo, QWidget* parent = nullptr,
                          TControls controls = TControls::Now);
    ~TAboutBoxQRN() override;

    // Fills CopyrightLabel (Copyright) and ProductLabel (ProductName).
    TdfsVersionInfoResource VI;
    // Right-aligned: as it sizes to its text, its right edge stays put.
    TLabel* WebSite = nullptr;

    // Event handlers. FormShow runs at every showing.
    void FormShow(TObject* sender);
    void WebSiteClick(TObject* sender);

    // Opens an address in the user's browser; answers whether that worked.
    using TLinkOpener = std::function<bool(const std::string& address)>;
    // Replaces how the link is opened and returns the previous opener; an
    // empty opener restores the desktop's own (QDesktopServices).
    static TLinkOpener SetLinkOpener(TLinkOpener opener);

    static constexpr const char* CaptionPrefix = "About Tavrel's ";
    // The key of the web site's address in the version resource.
    static constexpr const char* WebSiteKey = "Web site";

protected:
    void showEvent(QShowEvent* event) override;
    void MakeControls() override;

private:
    // The link, and the labels VI fills, on the design's controls.
    void AddControls();
};

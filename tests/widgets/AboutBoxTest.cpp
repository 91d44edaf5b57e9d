// The About box on the offscreen platform: its texts with this executable's
// own version resource, with made-up resources and with none; the web-site
// link; ampersands; fonts; the icon; the keys and button that close it; and
// the main window's Help, About... command.
#include "app/AppIcon.h"
#include "app/img_form.h"
#include "dialogs/img_about.h"
#include "TVersionDescription.h"
#include "ui/TApplication.h"
#include "ui/TLabel.h"
#include "VersionBlockWriter.h"
#include "WidgetTree.h"

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

TdfsVersionInfoResource ResourceFrom(const std::string& description)
{
    std::istringstream in(description);
    const std::vector<uint8_t> block = WriteVersionBlock(TVersionDescription::Parse(in));
    std::optional<TVersionBlock> parsed = TVersionBlock::Parse(block.data(), block.size());
    EXPECT_TRUE(parsed.has_value()) << description;
    return TdfsVersionInfoResource(std::move(parsed));
}

// The running executable's file name, as the system knows it.
std::string ExeName() { return fs::read_symlink("/proc/self/exe").filename().string(); }

std::string Text(const QLabel* label) { return label->text().toStdString(); }

// Answers every message box and counts them; none is expected here.
class NoBoxes {
public:
    NoBoxes()
    {
        FPrevious = TApplication::SetMessagePresenter([this](const TMessageBoxRequest& r) {
            Shown.push_back(r.Caption + ": " + r.Text);
            return IDOK;
        });
    }
    ~NoBoxes() { TApplication::SetMessagePresenter(FPrevious); }
    std::vector<std::string> Shown;

private:
    TMessagePresenter FPrevious;
};

// Stands in for the browser: keeps each address the box asks to open and
// answers that it could not be opened.
class LinkRecorder {
public:
    LinkRecorder()
    {
        FPrevious = TAboutBoxQRN::SetLinkOpener([this](const std::string& address) {
            Opened.push_back(address);
            return false;
        });
    }
    ~LinkRecorder() { TAboutBoxQRN::SetLinkOpener(FPrevious); }
    std::vector<std::string> Opened;

private:
    TAboutBoxQRN::TLinkOpener FPrevious;
};

const char* const kFullResource = R"(
[FixedFileInfo]
FileVersion = 2.2.2.17
[VarFileInfo]
Translation = 0x0809 1252
[StringFileInfo 080904E4]
ProductName = Image Viewer
FileVersion = 2.2.2.17
Comments = 2026 Dec 17
LegalCopyright = Copyright 2026 Tavrel
Web site = www.example.org/imgview
)";

// The box as the viewer makes it: VI reads this executable, which carries
// the same version resource as the viewer.
TEST(AboutBox, ShowsThisExecutablesVersionResource)
{
    TAboutBoxQRN1 box;
    ASSERT_TRUE(box.VI.HasResource());
    // Bound labels are filled as the box is created, before any showing.
    EXPECT_EQ(Text(box.ProductName), "Image Viewer");
    EXPECT_FALSE(Text(box.Copyright).empty());
    EXPECT_EQ(Text(box.Copyright), box.VI.StringValue("LegalCopyright"));
    // The notice agrees with the licence the program is under.
    EXPECT_EQ(Text(box.Comments), "Free software under the GNU GPL, version 2 or later.");

    box.show();
    EXPECT_EQ(box.windowTitle().toStdString(), "About Tavrel's Image Viewer");
    const std::string version = Text(box.Version);
    const std::string start = ExeName() + ", V2.2.2.17, ";
    EXPECT_EQ(version.substr(0, start.size()), start);
    // Then the build date, such as "2026 Dec 17".
    EXPECT_TRUE(std::regex_match(version.substr(std::min(start.size(), version.size())),
                                 std::regex(R"(\d{4} [A-Z][a-z]{2} \d{2})")))
        << version;
    EXPECT_FALSE(Text(box.WebSite).empty());
    EXPECT_EQ(Text(box.WebSite), box.VI.StringValue("Web site"));
    // For looking at: WIDGET_SHOTS names a folder to keep a picture in.
    if (const char* shots = std::getenv("WIDGET_SHOTS"))
        box.grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/about-box.png"));
    box.hide();
}

struct TextsCase {
    const char* Name;
    std::function<TdfsVersionInfoResource()> Resource;
    const char* Caption;
    const char* VersionAfterName; // the version line after the executable's name
    const char* Copyright;
    const char* WebSite;
};

void PrintTo(const TextsCase& c, std::ostream* os) { *os << c.Name; }

class AboutBoxTexts : public testing::TestWithParam<TextsCase> {};

TEST_P(AboutBoxTexts, CaptionLabelsAndVersionLine)
{
    const TextsCase& c = GetParam();
    NoBoxes boxes;
    TAboutBoxQRN1 box(c.Resource());
    EXPECT_EQ(Text(box.Copyright), c.Copyright);
    box.show();
    EXPECT_EQ(box.windowTitle().toStdString(), c.Caption);
    EXPECT_EQ(Text(box.ProductName), std::string(c.Caption).substr(std::string("About Tavrel's ").size()));
    EXPECT_EQ(Text(box.Version), ExeName() + c.VersionAfterName);
    EXPECT_EQ(Text(box.WebSite), c.WebSite);
    // Showing again gives the same texts.
    box.hide();
    box.show();
    EXPECT_EQ(box.windowTitle().toStdString(), c.Caption);
    EXPECT_EQ(Text(box.Version), ExeName() + c.VersionAfterName);
    box.hide();
    EXPECT_TRUE(boxes.Shown.empty()) << boxes.Shown.front();
}

const TextsCase kTextsCases[] = {
    {"FullResource", [] { return ResourceFrom(kFullResource); }, "About Tavrel's Image Viewer",
     ", V2.2.2.17, 2026 Dec 17", "Copyright 2026 Tavrel", "www.example.org/imgview"},
    // No version resource, however it comes about: no texts, no message.
    {"NoBlock", [] { return TdfsVersionInfoResource(std::nullopt); }, "About Tavrel's ", ", V, ", "", ""},
    {"MissingFile", [] { return TdfsVersionInfoResource(std::string("/nonexistent/imgview")); }, "About Tavrel's ",
     ", V, ", "", ""},
    {"NotAnExecutable",
     [] {
         const fs::path path = fs::temp_directory_path() / "about-box-not-an-executable";
         std::ofstream(path) << "plain text, no ELF header";
         TdfsVersionInfoResource vi(path.string());
         fs::remove(path);
         return vi;
     },
     "About Tavrel's ", ", V, ", "", ""},
    // A "FileVersion" string is shown as written, even when it differs from
    // the fixed version; an empty or missing one gives the fixed numbers.
    {"FileVersionStringDiffers",
     [] {
         return ResourceFrom("[FixedFileInfo]\nFileVersion = 2.2.2.17\n[StringFileInfo 040904E4]\n"
                             "ProductName = Viewer\nFileVersion = 2.3 beta\nComments = nightly");
     },
     "About Tavrel's Viewer", ", V2.3 beta, nightly", "", ""},
    {"FileVersionStringEmpty",
     [] {
         return ResourceFrom("[FixedFileInfo]\nFileVersion = 3.0.65535.1\n[StringFileInfo 040904E4]\n"
                             "ProductName = Viewer\nFileVersion =\nComments = nightly");
     },
     "About Tavrel's Viewer", ", V3.0.65535.1, nightly", "", ""},
    {"FileVersionStringMissing",
     [] { return ResourceFrom("[FixedFileInfo]\nFileVersion = 2.2.2.17\n[StringFileInfo 040904E4]\nComments = x"); },
     "About Tavrel's ", ", V2.2.2.17, x", "", ""},
    // Language 0 and code page 0 stand for 0x0409 and 1252.
    {"TranslationZeroZero",
     [] {
         return ResourceFrom("[FixedFileInfo]\nFileVersion = 1.2.3.4\n[VarFileInfo]\nTranslation = 0 0\n"
                             "[StringFileInfo 00000000]\nProductName = wrong table\nLegalCopyright = wrong\n"
                             "[StringFileInfo 040904E4]\nProductName = Right table\nLegalCopyright = (c) T\n"
                             "Comments = today\nWeb site = example.org");
     },
     "About Tavrel's Right table", ", V1.2.3.4, today", "(c) T", "example.org"},
};

INSTANTIATE_TEST_SUITE_P(Resources, AboutBoxTexts, testing::ValuesIn(kTextsCases),
                         [](const testing::TestParamInfo<TextsCase>& info) { return info.param.Name; });

struct LinkCase {
    const char* Name;
    const char* WebSite;
    const char* Opened;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.Name; }

class AboutBoxLink : public testing::TestWithParam<LinkCase> {};

// Clicking the link opens its text, with "http://" put in front unless the
// text holds that exact lower-case scheme somewhere. The browser's answer
// (here: failure) changes nothing and shows nothing.
TEST_P(AboutBoxLink, OpensTheAddress)
{
    const LinkCase& c = GetParam();
    NoBoxes boxes;
    LinkRecorder links;
    TAboutBoxQRN1 box(ResourceFrom(std::string("[StringFileInfo 040904E4]\nWeb site = ") + c.WebSite));
    box.show();
    ASSERT_EQ(Text(box.WebSite), c.WebSite);
    // Sized to its text, with its right edge where the design has it.
    EXPECT_EQ(box.WebSite->geometry().right() + 1, 273);
    EXPECT_EQ(box.WebSite->y(), 136);
    EXPECT_EQ(box.WebSite->size(), box.WebSite->sizeHint());

    QTest::mouseClick(box.WebSite, Qt::LeftButton, {}, box.WebSite->rect().center());
    ASSERT_EQ(links.Opened.size(), 1u);
    EXPECT_EQ(links.Opened.front(), c.Opened);
    // Other buttons do not follow the link.
    QTest::mouseClick(box.WebSite, Qt::RightButton, {}, box.WebSite->rect().center());
    EXPECT_EQ(links.Opened.size(), 1u);
    EXPECT_TRUE(box.isVisible());
    EXPECT_TRUE(boxes.Shown.empty());
    box.hide();
}

const LinkCase kLinkCases[] = {
    {"NoScheme", "www.example.org/imgview", "http://www.example.org/imgview"},
    {"Scheme", "http://www.example.org", "http://www.example.org"},
    {"SchemeInTheMiddle", "see http://example.org", "see http://example.org"},
    {"UpperCaseScheme", "HTTP://example.org", "http://HTTP://example.org"},
    {"OtherScheme", "https://example.org", "http://https://example.org"},
};

INSTANTIATE_TEST_SUITE_P(Addresses, AboutBoxLink, testing::ValuesIn(kLinkCases),
                         [](const testing::TestParamInfo<LinkCase>& info) { return info.param.Name; });

TEST(AboutBox, AnEmptyLinkOpensNothing)
{
    LinkRecorder links;
    TAboutBoxQRN1 box(ResourceFrom("[StringFileInfo 040904E4]\nProductName = Viewer"));
    box.show();
    EXPECT_EQ(Text(box.WebSite), "");
    box.WebSiteClick(box.WebSite);
    EXPECT_TRUE(links.Opened.empty());
    box.hide();
}

// An ampersand is a character like any other: it stays in the text and takes
// its width (an access-key reading would drop it and underline the next
// character); markup is shown as written.
TEST(AboutBox, ShowsAmpersandsAndMarkupPlainly)
{
    TAboutBoxQRN1 box(ResourceFrom("[StringFileInfo 040904E4]\nProductName = Tavrel & Sons <b>Viewer</b>\n"
                                   "LegalCopyright = Copyright &Tavrel && Co\nComments = R&D build\n"
                                   "Web site = example.org/?a=1&b=2"));
    box.show();
    const std::pair<const TLabel*, std::string> labels[] = {
        {box.ProductName, "Tavrel & Sons <b>Viewer</b>"},
        {box.Copyright, "Copyright &Tavrel && Co"},
        {box.Version, ExeName() + ", V0.0.0.0, R&D build"},
        {box.WebSite, "example.org/?a=1&b=2"},
    };
    for (const auto& [label, text] : labels) {
        EXPECT_EQ(Text(label), text);
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << text;
        const QFontMetrics metrics(label->font());
        EXPECT_GE(label->width(), metrics.horizontalAdvance(QString::fromStdString(text)) - 1) << text;
    }
    box.hide();
}

// Until the first showing the box has the design's 11-pixel font; the
// showing switches it to the desktop's font, which it then follows (Qt
// passes a changed desktop font on to every widget that has none of its
// own). The product name and the link keep theirs.
TEST(AboutBox, TakesTheDesktopFontWhenShown)
{
    const QFont desktop = QApplication::font();
    TAboutBoxQRN1 box(ResourceFrom(kFullResource));
    QFont larger = desktop;
    larger.setPixelSize(23);
    QApplication::setFont(larger);
    EXPECT_EQ(box.font().pixelSize(), 11);
    EXPECT_EQ(box.Version->font().pixelSize(), 11);

    box.show();
    QApplication::setFont(desktop);
    EXPECT_FALSE(box.testAttribute(Qt::WA_SetFont));
    for (const QWidget* w : {static_cast<QWidget*>(&box), static_cast<QWidget*>(box.Panel1),
                             static_cast<QWidget*>(box.Version), static_cast<QWidget*>(box.Copyright),
                             static_cast<QWidget*>(box.Comments), static_cast<QWidget*>(box.OKButton)})
        EXPECT_EQ(w->font().pixelSize(), 23) << w->objectName().toStdString();
    // Labels size themselves to the new font.
    EXPECT_EQ(box.Version->size(), box.Version->sizeHint());
    EXPECT_EQ(box.Copyright->height(), box.Copyright->sizeHint().height());
    EXPECT_EQ(box.Comments->height(), box.Comments->heightForWidth(box.Comments->width()));
    EXPECT_EQ(box.ProductName->font().pixelSize(), 11);
    EXPECT_TRUE(box.ProductName->font().bold());
    EXPECT_EQ(box.WebSite->font().pixelSize(), 11);
    EXPECT_TRUE(box.WebSite->font().underline());
    EXPECT_EQ(box.WebSite->geometry().right() + 1, 273);
    box.hide();
}

TEST(AboutBox, ShowsACopyOfTheApplicationIcon)
{
    const QIcon previous = TApplication::Icon();
    QPixmap red(64, 64);
    red.fill(Qt::red);
    TApplication::SetIcon(QIcon(red));
    TAboutBoxQRN1 box(ResourceFrom(kFullResource));
    box.show();
    const QPixmap shown = box.ProgramIcon->pixmap();
    TApplication::SetIcon(previous);
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.deviceIndependentSize().toSize(), QSize(32, 32));
    EXPECT_EQ(shown.toImage().pixelColor(16, 16), QColor(Qt::red));
    // The icon changing later leaves the shown copy as it was.
    EXPECT_EQ(box.ProgramIcon->pixmap().toImage().pixelColor(16, 16), QColor(Qt::red));
    box.hide();
}

// The drawing embedded at every size: square, transparent around the
// frame, opaque inside it.
TEST(AboutBox, ApplicationIconIsEmbeddedAtEverySize)
{
    const QIcon icon = ApplicationIcon();
    ASSERT_FALSE(icon.isNull());
    for (const int size : ApplicationIconSizes) {
        const QImage image(QStringLiteral(":/icons/imgview-%1.png").arg(size));
        ASSERT_EQ(image.size(), QSize(size, size)) << size;
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << size;
        EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255) << size;
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
    }
}

struct CloseCase {
    const char* Name;
    std::function<void(TAboutBoxQRN1&)> Close;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.Name; }

class AboutBoxClose : public testing::TestWithParam<CloseCase> {};

// OK is the default and the cancel button: Enter, Escape and a click all
// close the box with its result, OK.
TEST_P(AboutBoxClose, ClosesWithOK)
{
    TAboutBoxQRN1 box(ResourceFrom(kFullResource));
    bool ran = false;
    QTimer::singleShot(0, &box, [&] {
        ran = true;
        EXPECT_TRUE(box.isVisible());
        EXPECT_EQ(box.focusWidget(), box.OKButton);
        if (box.focusWidget())
            GetParam().Close(box);
    });
    // A stuck box ends the run instead of hanging it.
    QTimer::singleShot(5000, &box, [&] { box.done(-1); });
    EXPECT_EQ(box.exec(), QDialog::Accepted);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(box.isVisible());
}

const CloseCase kCloseCases[] = {
    {"Escape", [](TAboutBoxQRN1& b) { QTest::keyClick(b.focusWidget(), Qt::Key_Escape); }},
    {"Return", [](TAboutBoxQRN1& b) { QTest::keyClick(b.focusWidget(), Qt::Key_Return); }},
    {"Enter", [](TAboutBoxQRN1& b) { QTest::keyClick(b.focusWidget(), Qt::Key_Enter, Qt::KeypadModifier); }},
    {"OKClicked", [](TAboutBoxQRN1& b) { QTest::mouseClick(b.OKButton, Qt::LeftButton); }},
};

INSTANTIATE_TEST_SUITE_P(Ways, AboutBoxClose, testing::ValuesIn(kCloseCases),
                         [](const testing::TestParamInfo<CloseCase>& info) { return info.param.Name; });

// Help, About... on the main window shows the program's box modally, and
// again after it was closed.
TEST(AboutBox, HelpAboutShowsTheBox)
{
    TMainForm form;
    TAboutBoxQRN1 box;
    AboutBoxQRN1 = &box;
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        QTimer::singleShot(0, &box, [&] {
            seen.push_back(box.isVisible() && box.isModal() ? box.windowTitle().toStdString() : "not shown");
            box.OKButton->click();
        });
        QTimer::singleShot(5000, &box, [&] { box.done(-1); });
        form.About1->trigger();
    }
    AboutBoxQRN1 = nullptr;
    EXPECT_EQ(seen, std::vector<std::string>(2, "About Tavrel's Image Viewer"));
}

} // namespace

// The program's own box makes its controls when it is first shown: until
// then it has none (its version resource is read all the same), and shown
// it reads, looks and answers as one made with them.
TEST(AboutBox, ControlsMadeOnFirstShowMatchThoseMadeAtOnce)
{
    TAboutBoxQRN1 later(ResourceFrom(kFullResource), nullptr, TAboutBoxQRN1::TControls::OnFirstShow);
    EXPECT_FALSE(later.ControlsMade());
    EXPECT_TRUE(later.findChildren<QWidget*>().isEmpty());
    EXPECT_EQ(later.size(), QSize(298, 213));
    EXPECT_EQ(later.objectName(), "AboutBoxQRN1");
    EXPECT_TRUE(later.VI.HasResource());
    TAboutBoxQRN1 now(ResourceFrom(kFullResource));
    ASSERT_TRUE(now.ControlsMade());
    later.show();
    now.show();
    ASSERT_TRUE(later.ControlsMade());
    EXPECT_EQ(later.windowTitle(), now.windowTitle());
    EXPECT_EQ(DescribeWidgets(later), DescribeWidgets(now));
    EXPECT_EQ(Text(later.Version), Text(now.Version));
    EXPECT_EQ(later.ProgramIcon->pixmap().toImage(), now.ProgramIcon->pixmap().toImage());
    EXPECT_EQ(later.focusWidget(), later.OKButton);
    QTest::keyClick(later.focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(later.isVisible());
    EXPECT_EQ(later.result(), QDialog::Accepted);
    const qsizetype controls = later.findChildren<QWidget*>().size();
    later.show();
    EXPECT_EQ(later.findChildren<QWidget*>().size(), controls);
    now.hide();
    later.hide();
}

#include "dialogs/About.h"

#include "graphics/TScreen.h"
#include "ui/FormStyle.h"
#include "ui/TLabel.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

TAboutBox::TAboutBox(QWidget* parent, TControls controls)
    : QDialog(parent, FixedDialogFlags())
{
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("About"));
    setFixedSize(298, 213);
    setFont(DesignFont());
    PaintWithButtonFace(*this);
    setAutoFillBackground(true);
    // A class built on the design makes its own controls in its own
    // constructor, once these exist.
    if (controls == TControls::Now) {
        FControlsMade = true;
        TAboutBox::MakeControls();
    }
}

void TAboutBox::EnsureControls()
{
    if (FControlsMade)
        return;
    FControlsMade = true;
    MakeControls();
}

void TAboutBox::MakeControls()
{
    // A lowered outer bevel around a raised inner one; the panel shows the
    // form's colour through.
    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Box | QFrame::Sunken);
    Panel1->setLineWidth(1);
    Panel1->setMidLineWidth(0);
    Panel1->setGeometry(8, 8, 281, 161);

    ProgramIcon = new QLabel(Panel1);
    ProgramIcon->setObjectName(QStringLiteral("ProgramIcon"));
    ProgramIcon->setGeometry(16, 16, 32, 32);
    ProgramIcon->setScaledContents(true);

    const auto label = [this](const char* name, const char* caption, int left, int top) {
        auto* l = new TLabel(Panel1);
        l->setObjectName(QString::fromLatin1(name));
        l->move(left, top);
        l->SetCaption(QString::fromLatin1(caption));
        return l;
    };
    ProductName = label("ProductName", "Product Name", 64, 16);
    Version = label("Version", "Version", 64, 40);
    Copyright = label("Copyright", "Copyright", 8, 80);
    Comments = label("Comments", "Comments", 8, 104);

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setGeometry(111, 180, 75, 25);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
}

TAboutBox::~TAboutBox() = default;

QFont TAboutBox::DesignFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arial"), QStringLiteral("Nimbus Sans"),
                      QStringLiteral("Helvetica")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    return font;
}

void TAboutBox::setVisible(bool visible)
{
    if (visible && !isVisible()) {
        EnsureControls();
        // OK is the only control that takes the focus, so it has it
        // whenever the box opens.
        OKButton->setFocus(Qt::OtherFocusReason);
        TScreen::CentreOnScreen(*this);
    }
    QDialog::setVisible(visible);
}

void TAboutBox::keyPressEvent(QKeyEvent* event)
{
    // OK is also the cancel button: Escape presses it, so the box closes
    // with OK's result rather than a rejection.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        OKButton->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

#include "ui/TApplication.h"

#include "core/Exception.h"
#include "system/IsolatedCall.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSpacerItem>
#include <QString>

#include <algorithm>

namespace {

struct ApplicationState {
    std::vector<std::string> Args;
    std::string Title;
    QPointer<QWidget> MainForm;
    QIcon Icon;
    // What makes the icon, until it is made; then it waits to be handed
    // to the windows.
    std::function<QIcon()> IconSource;
    bool IconWaiting = false;
    TMessagePresenter Presenter;
    bool Terminated = false;
    int ExitCode = 0;
};

ApplicationState& State()
{
    static ApplicationState state;
    return state;
}

// A carriage return alone is a line break in our message texts; a Qt label
// breaks lines only at line feeds.
QString DisplayText(const std::string& text)
{
    QString s = QString::fromStdString(text);
    s.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return s;
}

// A message box is as wide as its text needs, which can be far narrower than
// its caption: the title bar then shows the caption cut ("Tavr… ewer"). A
// strut in the box's layout keeps it wide enough for the caption in a bold
// title font, with room for the frame's icon and buttons, within the screen.
void WidenForCaption(QMessageBox& box)
{
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid)
        return;
    QFont titleFont = box.font();
    titleFont.setBold(true);
    const int frameRoom = 8 * QFontMetrics(titleFont).averageCharWidth() + 96;
    int width = QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + frameRoom;
    if (const QScreen* screen = box.screen())
        width = std::min(width, screen->availableGeometry().width() - 32);
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

int ShowQtMessageBox(const TMessageBoxRequest& request)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return IDOK;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    if ((request.Flags & 0xF0) == MB_ICONERROR)
        icon = QMessageBox::Critical;
    else if ((request.Flags & 0xF0) == MB_ICONINFORMATION)
        icon = QMessageBox::Information;
    QWidget* parent = QApplication::activeWindow();
    if (!parent)
        parent = State().MainForm.data();
    QMessageBox box(icon, QString::fromStdString(request.Caption), DisplayText(request.Text), QMessageBox::Ok,
                    parent);
    box.setTextFormat(Qt::PlainText);
    WidenForCaption(box);
    // Modal to the whole application: every window is disabled while the
    // box is up, and Qt gives the focus back to the window that had it.
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    return IDOK;
}

} // namespace

void TApplication::ProcessMessages()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents();
}

void TApplication::Terminate()
{
    State().Terminated = true;
    if (QCoreApplication::instance())
        QCoreApplication::quit();
}

bool TApplication::Terminated() { return State().Terminated; }

void TApplication::SetExitCode(int code) { State().ExitCode = code; }

int TApplication::ExitCode() { return State().ExitCode; }

void TApplication::ProcessMessagesWhileWaiting()
{
    SetIsolatedWaitHook([] {
        ProcessMessages();
        if (Terminated())
            throw EAbort("The program is ending");
    });
}

void TApplication::SetCommandLine(int argc, char** argv)
{
    auto& args = State().Args;
    args.clear();
    for (int i = 0; i < argc && argv[i]; ++i)
        args.emplace_back(argv[i]);
}

int TApplication::ParamCount()
{
    const auto& args = State().Args;
    return args.empty() ? 0 : static_cast<int>(args.size()) - 1;
}

std::string TApplication::ParamStr(int i)
{
    const auto& args = State().Args;
    return i >= 0 && static_cast<size_t>(i) < args.size() ? args[static_cast<size_t>(i)] : std::string();
}

const std::string& TApplication::Title() { return State().Title; }

void TApplication::SetTitle(const std::string& title)
{
    // Deliberately kept out of Qt's application name: that one becomes the
    // window class and settings path, which must not change with each file.
    State().Title = title;
}

QWidget* TApplication::MainForm() { return State().MainForm.data(); }

void TApplication::SetMainForm(QWidget* form) { State().MainForm = form; }

QIcon TApplication::Icon()
{
    ApplicationState& state = State();
    if (state.IconSource) {
        state.Icon = state.IconSource();
        state.IconSource = nullptr;
    }
    return state.Icon;
}

void TApplication::SetIcon(const QIcon& icon)
{
    State().Icon = icon;
    State().IconSource = nullptr;
    State().IconWaiting = false;
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        QApplication::setWindowIcon(icon);
}

void TApplication::SetIconSource(std::function<QIcon()> make)
{
    State().Icon = QIcon();
    State().IconSource = std::move(make);
    State().IconWaiting = true;
}

void TApplication::ShowIconOnWindows()
{
    if (State().IconWaiting)
        SetIcon(Icon());
}

int TApplication::MessageBox(const std::string& text, const std::string& caption, unsigned flags)
{
    ShowIconOnWindows();
    const TMessageBoxRequest request{text, caption, flags};
    // A copy: the presenter may replace itself while its box is up.
    const TMessagePresenter presenter = State().Presenter;
    return presenter ? presenter(request) : ShowQtMessageBox(request);
}

void TApplication::ShowException(const std::exception& e)
{
    const auto* ours = dynamic_cast<const Exception*>(&e);
    std::string message = ours ? ours->Message() : std::string(e.what());
    MessageBox(message, Title(), MB_OK | MB_ICONERROR);
}

void TApplication::HandleEvent(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const EAbort&) {
        // Stopped on purpose: nothing to report.
    } catch (const std::exception& e) {
        ShowException(e);
    } catch (...) {
        ShowException(Exception("Unknown exception"));
    }
}

TMessagePresenter TApplication::SetMessagePresenter(TMessagePresenter presenter)
{
    TMessagePresenter previous = std::move(State().Presenter);
    State().Presenter = std::move(presenter);
    return previous;
}

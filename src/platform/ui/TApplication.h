// The application object: its title, main form, icon and command line,
// message boxes, the default error display, and processing of pending events
// for long work on the GUI thread.
//
// Every event handler that can raise is entered through HandleEvent, so an
// exception never travels into Qt's event loop: it ends in ShowException.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

class QIcon;
class QWidget;

// Message box flags (the values of the Windows MB_ constants, so they
// combine the same way).
enum : unsigned {
    MB_OK = 0x00,
    MB_ICONERROR = 0x10,
    MB_ICONINFORMATION = 0x40,
};
// The answer of a box with one OK button.
inline constexpr int IDOK = 1;

struct TMessageBoxRequest {
    std::string Text;
    std::string Caption;
    unsigned Flags = MB_OK;
};

// Shows one box and returns the button pressed (IDOK).
using TMessagePresenter = std::function<int(const TMessageBoxRequest&)>;

class TApplication {
public:
    // Dispatches pending window events; does nothing without an event loop
    // object (the headless tools).
    static void ProcessMessages();
    // Ends the program: the event loop stops once control returns to it,
    // and work that processes events meanwhile sees Terminated() and stops.
    static void Terminate();
    static bool Terminated();
    // The status the program ends with, once its event loop has stopped: 0
    // unless something that ended it set another (a file named on the
    // command line that could not be shown).
    static void SetExitCode(int code);
    static int ExitCode();
    // Lets the waits on converter child processes keep the windows
    // answering: they process events as they wait, and give up (EAbort)
    // once the program is ending.
    static void ProcessMessagesWhileWaiting();

    // Keeps the arguments exactly as the program received them, before Qt
    // takes out its own options.
    static void SetCommandLine(int argc, char** argv);
    // The number of arguments after the program's name.
    static int ParamCount();
    // Argument i (0 is the program itself); empty past the end.
    static std::string ParamStr(int i);

    // What the task bar shows and the caption of the default error display.
    static const std::string& Title();
    static void SetTitle(const std::string& title);

    // The first form created; closing it ends the program.
    static QWidget* MainForm();
    static void SetMainForm(QWidget* form);

    static QIcon Icon();
    // The icon, on every window from now on.
    static void SetIcon(const QIcon& icon);
    // The icon, made by `make` when Icon is first asked for it and handed
    // to the windows only by ShowIconOnWindows: its sizes are read from
    // their files as it is made, and made into the window system's form as
    // it reaches a window, none of which need come before the first
    // picture. A message box shows it first.
    static void SetIconSource(std::function<QIcon()> make);
    static void ShowIconOnWindows();

    // Shows a modal box over the whole application and returns the button
    // pressed. Goes through the presenter, so tests can answer it.
    static int MessageBox(const std::string& text, const std::string& caption, unsigned flags);
    // The default error display: the exception's message, the title as
    // caption, the error icon.
    static void ShowException(const std::exception& e);

    // Runs handler, sending any exception it raises to ShowException, except
    // EAbort, which stops the handler quietly.
    static void HandleEvent(const std::function<void()>& handler);

    // Replaces how boxes are shown; returns the previous presenter. An empty
    // presenter restores the standard Qt box.
    static TMessagePresenter SetMessagePresenter(TMessagePresenter presenter);
};

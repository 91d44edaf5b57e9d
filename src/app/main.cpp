// The program: takes the command line as given, starts the application,
// runs the unit initialisations, creates the forms and runs the event loop.
#include "app/AppIcon.h"
#include "app/img_form.h"
#include "dialogs/img_about.h"
#include "dialogs/img_prop.h"
#include "formats/TUnits.h"
#include "graphics/TScreen.h"
#include "core/TStartupTrace.h"
#include "system/TFontWarmUp.h"
#include "ui/TApplication.h"
#include "ui/TDisplayProfile.h"

#include <QApplication>

#include <cstdlib>

int main(int argc, char** argv)
{
    // Marks of the start, when IMGVIEW_TRACE asks for them.
    TStartupTrace::Open();
    TStartupTrace::Mark("main");
    // The first argument exactly as given: Qt takes its own options out of
    // argv when the application object is made.
    TApplication::SetCommandLine(argc, argv);
    // The font configuration is read beside the toolkit's start-up.
    TFontWarmUp fonts;

    // The window centres itself on the screen, which Wayland compositors do
    // not allow a program to do. Where an X server is reachable and nobody
    // chose a platform, use it.
    const char* display = std::getenv("DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (display && *display && (!platform || !*platform))
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);

    // The menu bar stays in the window: the window's size is reckoned from
    // it, and asking the desktop for a global menu costs a bus round trip at
    // start-up.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
    QApplication application(argc, argv);
    TStartupTrace::Mark("application made");
    // The display's colour profile is read when the first picture that has
    // a profile of its own is converted; pictures without one never ask.
    TDisplayProfile::Install();
    fonts.Wait();
    TStartupTrace::Mark("fonts read");
    // After the application object: the display depth is measured from the
    // real screen.
    TUnits units;
    TStartupTrace::Mark("formats registered");
    TApplication::SetTitle("Tavrel's Image Viewer");

    // What the window may fill, before any window is shown.
    TScreen::MeasureWorkArea();
    // The forms, in order; the first one is the main form.
    TMainForm mainForm;
    TApplication::SetMainForm(&mainForm);
    TStartupTrace::Mark("main window made");
    // The window answers while a converter works on a file.
    TApplication::ProcessMessagesWhileWaiting();
    // Then the Properties dialog and the About box, kept for the whole run.
    // Their controls are made when each is first shown.
    TfrmProperties propertiesForm(nullptr, TfrmProperties::TControls::OnFirstShow);
    frmProperties = &propertiesForm;
    TStartupTrace::Mark("properties made");
    TAboutBoxQRN1 aboutBox(nullptr, TAboutBoxQRN1::TControls::OnFirstShow);
    AboutBoxQRN1 = &aboutBox;
    TStartupTrace::Mark("dialogs made");

    // Every window shows it, the dialogs included. Read and made into the
    // window system's form once the window has drawn after the start-up
    // timer's tick: before, it would hold up the window's first showing and
    // the picture's decode.
    TApplication::SetIconSource(ApplicationIcon);

    // Centred on the screen when first shown, or already at the size and
    // place of the command-line file's picture when its header is known.
    mainForm.ShowFirst();
    TStartupTrace::Mark("shown");
    const int status = application.exec();
    return status != 0 ? status : TApplication::ExitCode();
}

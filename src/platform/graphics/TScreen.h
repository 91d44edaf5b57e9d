// Facts about the screen the viewer runs on, from the windowing system.
#pragma once

#include <cstdint>

class QWidget;
struct TRect;

class TScreen {
public:
    // The screen's bits per pixel. Without a GUI application object (the
    // headless tools) it is 32, unless an override was set.
    static int BitsPerPixel();
    // Makes BitsPerPixel answer bits (0 removes the override); imgdump uses
    // it to behave as on a screen of another depth.
    static void SetBitsPerPixelOverride(int bits);

    // The work area of the primary screen (desktop less panels and docks),
    // in the screen's device pixels.
    static TRect WorkArea();
    // A Wayland compositor keeps its panels to itself: the screen's
    // available area there is the whole output, and a window fitted to it
    // runs past the bottom of the screen once the compositor has put it
    // below its top panel. Asks once, by the size the compositor gives a
    // maximized window (an invisible one, mapped for a moment; call it
    // before any other window is shown); WorkArea keeps within that from
    // then on. Does nothing where the program places its windows itself.
    static void MeasureWorkArea();
    // The width of the whole virtual desktop, all screens together, in
    // device pixels.
    static int DesktopWidth();
    // Device pixels per window-system unit of the primary screen: 2 on a
    // screen scaled to twice the size, 1 where nothing is scaled.
    static double PixelRatio();

    // Colours as 0xRRGGBB. The button face of the widget palette; a light
    // grey when no GUI application exists.
    static uint32_t ButtonFaceColor();
    // The main window's background colour, as the window last handed it
    // over; the button face before that. A value, not a question to the
    // window, so that a reader on another thread may ask for it.
    static uint32_t MainWindowColor();
    static void SetMainWindowColor(uint32_t rgb);
    // Back to the button face (the window is gone).
    static void ClearMainWindowColor();

    // Whether the window system places the windows itself and ignores a
    // program's positions: true on Wayland (the platform plugin "wayland"
    // or one of its variants, "wayland-egl" and the like).
    static bool PlacesWindowsItself();
    static bool PlacesWindowsItself(const char* platformName);

    // Places a window at the centre of its parent's screen (the primary
    // screen without a parent), frame included once the frame is known.
    // Nothing where the window system places windows itself.
    static void CentreOnScreen(QWidget& window);
};

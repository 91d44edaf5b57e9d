// Loads the system's font configuration on a thread of its own while the
// application object connects to the display.
//
// The toolkit reads the font configuration (the configuration files and the
// font caches) the first time a widget asks for a font, on the GUI thread,
// just before the main window can be measured. Begun at the start of the
// program on another core, that reading is done by the time the first font
// is asked for; the toolkit's own call then finds it loaded. The library
// keeps one configuration per process and is safe to initialise from two
// threads: whichever finishes second drops its copy.
#pragma once

#include <system_error>
#include <thread>

class TFontConfigWarmUp {
public:
    // Starts the loading, where the platform draws text through fontconfig;
    // does nothing elsewhere.
    TFontConfigWarmUp();
    // Waits for the loading to end.
    ~TFontConfigWarmUp();
    TFontConfigWarmUp(const TFontConfigWarmUp&) = delete;
    TFontConfigWarmUp& operator=(const TFontConfigWarmUp&) = delete;

    // Waits for the loading to end; later calls return at once.
    void Join();

private:
    std::thread FThread;
};

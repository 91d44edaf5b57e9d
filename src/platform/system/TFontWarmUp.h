// Reads the font configuration on a thread of its own while the program
// starts, so that the window's first text finds it ready.
//
// The desktop's font configuration (its XML files and the font caches they
// name) is read in full the first time any text is measured. The toolkit
// does that on the window's thread once the window is being built; started
// before the toolkit's own start-up, the same reading runs beside it on the
// other core instead. The configuration is the font library's one shared
// state, read once: afterwards the toolkit finds it loaded and goes on from
// there. Nothing else changes.
#pragma once

#include <thread>

class TFontWarmUp {
public:
    // Starts the reading and returns at once.
    TFontWarmUp();
    // Waits for the reading, if it still goes on.
    ~TFontWarmUp();
    TFontWarmUp(const TFontWarmUp&) = delete;
    TFontWarmUp& operator=(const TFontWarmUp&) = delete;

    // Waits for the reading. Call it before the toolkit first measures text:
    // two threads reading the configuration at once each read it whole.
    void Wait();

private:
    std::thread FThread;
};

// The application object: processing of pending events for long work on
// the GUI thread.
#pragma once

class TApplication {
public:
    // Dispatches pending window events; does nothing without an event loop
    // object (the headless tools).
    static void ProcessMessages();
};

// Runs the start-up initialisation of every unit that registers a graphic
// format, in order, and their finalisations in reverse when it goes out of
// scope. main and the headless tools hold one; nothing depends on the order
// of static initialisation.
#pragma once

class TUnits {
public:
    TUnits();
    ~TUnits();
    TUnits(const TUnits&) = delete;
    TUnits& operator=(const TUnits&) = delete;
};

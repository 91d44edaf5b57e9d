// The display's colour profile as a colour manager publishes it on X: the
// _ICC_PROFILE property of the first screen's root window. Read through a
// connection of its own, so it may be asked from any thread; asked only when
// the first picture with a profile of its own is converted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TDisplayProfile {
public:
    // The profile's bytes; empty where there is no X display, no such
    // property, or one past the largest profile taken (the display is then
    // taken as sRGB).
    static std::vector<uint8_t> Read(const char* displayName = nullptr);
    // Hands Read to the colour conversion, to be asked on first need.
    static void Install();
};

// Facts about the window system: which platforms place windows themselves,
// so that the viewer leaves its centring to them.
#include "graphics/TScreen.h"

#include <gtest/gtest.h>

namespace {

TEST(Screen, OnlyWaylandPlatformsPlaceWindowsThemselves)
{
    const struct {
        const char* platform;
        bool placesItself;
    } cases[] = {
        {"wayland", true},      {"wayland-egl", true}, {"wayland-brcm", true}, {"xcb", false},
        {"offscreen", false},   {"minimal", false},    {"windows", false},     {"cocoa", false},
        {"eglfs", false},       {"", false},           {nullptr, false},       {"waylan", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TScreen::PlacesWindowsItself(c.platform), c.placesItself) << (c.platform ? c.platform : "null");
    // The tests' own platform, offscreen, leaves placing to the program.
    EXPECT_FALSE(TScreen::PlacesWindowsItself());
}

} // namespace

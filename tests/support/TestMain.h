// The entry point the test executables share: the application object of the
// given class (QGuiApplication for the units, QApplication for the widgets)
// on the headless offscreen platform, a 32-bit screen, and the format
// registry as the viewer has it.
#pragma once

#include "formats/TUnits.h"
#include "graphics/TScreen.h"

#include <gtest/gtest.h>

#include <cstdlib>

template <class TApplicationObject>
int RunAllTestsUnder(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing::InitGoogleTest(&argc, argv);
    int qtArgc = 1;
    TApplicationObject app(qtArgc, argv);
    TScreen::SetBitsPerPixelOverride(32);
    TUnits units;
    return RUN_ALL_TESTS();
}

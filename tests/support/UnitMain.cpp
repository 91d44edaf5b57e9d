// Entry point of the unit tests: a headless GUI application object (icons
// and metafiles draw through Qt) and the format registry as the viewer has it.
#include "graphics/TScreen.h"
#include "formats/TUnits.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing::InitGoogleTest(&argc, argv);
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    TScreen::SetBitsPerPixelOverride(32);
    TUnits units;
    return RUN_ALL_TESTS();
}

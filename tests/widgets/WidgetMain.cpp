// Entry point of the widget tests: a QApplication on the headless offscreen
// platform and the format registry as the viewer has it.
#include "graphics/TScreen.h"
#include "formats/TUnits.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing::InitGoogleTest(&argc, argv);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    TScreen::SetBitsPerPixelOverride(32);
    TUnits units;
    return RUN_ALL_TESTS();
}

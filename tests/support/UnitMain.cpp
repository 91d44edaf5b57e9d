// Entry point of the unit tests: a headless GUI application object (icons
// and metafiles draw through Qt).
#include "TestMain.h"

#include <QGuiApplication>

int main(int argc, char** argv) { return RunAllTestsUnder<QGuiApplication>(argc, argv); }

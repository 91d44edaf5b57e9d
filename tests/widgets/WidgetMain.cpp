// Entry point of the widget tests: a QApplication, as the viewer has.
#include "TestMain.h"

#include <QApplication>

int main(int argc, char** argv) { return RunAllTestsUnder<QApplication>(argc, argv); }

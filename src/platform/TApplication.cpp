/*
 * Runs pending Qt event handlers inside the caller's own call, so callers must expect re-entry.
 */
#include "TApplication.h"

#include <QCoreApplication>

void TApplication::ProcessMessages()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents();
}

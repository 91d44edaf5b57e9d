/*
 * Provides the shared dialog flags and recolours a form by changing a copy of its palette and
 * setting it back, leaving other palette roles alone.
 */
#include "ui/FormStyle.h"

#include <QPalette>

Qt::WindowFlags FixedDialogFlags()
{
    return Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
}

void PaintWithButtonFace(QWidget& form)
{
    QPalette face = form.palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    form.setPalette(face);
}

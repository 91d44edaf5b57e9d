// What the program's windows share in their look: the window flags of a
// fixed-size dialog (title bar with a close box, no resizing, no maximise
// or minimise box) and the button-face colour behind a form's controls.
#pragma once

#include <QWidget>

Qt::WindowFlags FixedDialogFlags();

// The form's background becomes the desktop's button face, which its
// controls show through where they paint nothing themselves.
void PaintWithButtonFace(QWidget& form);

// The viewer's JPEG graphic: the platform's JPEG graphic unchanged, plus the
// adaptation of its decoded pixels to the screen's colour depth.
#pragma once

#include "codecs/jpeg/TJPEGImage.h"

class TQRNJPEGImage : public TJPEGImage {
    IMGVIEW_GRAPHIC_CLASS(TQRNJPEGImage)
public:
    // Reduces the decoded bitmap in place to what a 15- or 16-bit screen
    // shows (ReduceToDisplayDepth). The main window calls it when decoding
    // reports psEnding, so the bitmap just decoded is what it changes; a
    // decode for the screen (DecodeForScreen, used only where the reduction
    // changes nothing) leaves no bitmap, and then nothing is done. Sends no
    // change notification of its own.
    void ReduceToDisplay();
};

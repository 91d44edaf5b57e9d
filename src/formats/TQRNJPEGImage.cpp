/*
 * Passes the JPEG graphic itself to ReduceDecoded, keeping no state here.
 */
#include "formats/TQRNJPEGImage.h"

#include "display/DisplayDepth.h"

IMGVIEW_GRAPHIC_CLASS_IMPL(TQRNJPEGImage, TJPEGImage)

void TQRNJPEGImage::ReduceToDisplay()
{
    ReduceDecoded(*this);
}

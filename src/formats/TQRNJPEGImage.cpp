#include "TQRNJPEGImage.h"

#include "DisplayDepth.h"

IMGVIEW_GRAPHIC_CLASS_IMPL(TQRNJPEGImage, TJPEGImage)

void TQRNJPEGImage::ReduceToDisplay()
{
    if (IsDecoded())
        ReduceToDisplayDepth(DecodedBitmap());
}

#include "image_rd.h"

#include "DisplayDepth.h"
#include "TPicture.h"
#include "TQRNImage.h"

void image_rd_Initialization()
{
    MeasureDisplayDepth();
    TPicture::RegisterFileFormat("tga", "Targa (TGA) format", TQRNImage::StaticClass());
}

void image_rd_Finalization()
{
    TPicture::UnregisterGraphicClass(TQRNImage::StaticClass());
}

#include "formats/image_rd.h"

#include "display/DisplayDepth.h"
#include "formats/TQRNImage.h"
#include "formats/TQRNJPEGImage.h"
#include "graphics/TPicture.h"

void image_rd_Initialization()
{
    MeasureDisplayDepth();
    TPicture::RegisterFileFormat("tga", "Targa (TGA) format", TQRNImage::StaticClass());
    TPicture::RegisterFileFormat("jpg", "JPEG Image File", TQRNJPEGImage::StaticClass());
    TPicture::RegisterFileFormat("jpeg", "JPEG Image File", TQRNJPEGImage::StaticClass());
}

void image_rd_Finalization()
{
    TPicture::UnregisterGraphicClass(TQRNImage::StaticClass());
    TPicture::UnregisterGraphicClass(TQRNJPEGImage::StaticClass());
}

#include "codecs/PlatformFormats.h"

#include "codecs/metafile/TMetafile.h"
#include "codecs/TIcon.h"
#include "codecs/tiff/TTIFFImage.h"
#include "graphics/TBitmap.h"
#include "graphics/TPicture.h"

void RegisterPlatformFormats()
{
    TPicture::RegisterFileFormat("wmf", "Metafiles", TMetafile::StaticClass());
    TPicture::RegisterFileFormat("emf", "Enhanced Metafiles", TMetafile::StaticClass());
    TPicture::RegisterFileFormat("ico", "Icons", TIcon::StaticClass());
    TPicture::RegisterFileFormat("bmp", "Bitmaps", TBitmap::StaticClass());
    TPicture::RegisterFileFormat("tif", "TIFF Image", TTIFFImage::StaticClass());
    TPicture::RegisterFileFormat("tiff", "TIFF Image", TTIFFImage::StaticClass());
}

void UnregisterPlatformFormats()
{
    TPicture::UnregisterGraphicClass(TTIFFImage::StaticClass());
    TPicture::UnregisterGraphicClass(TBitmap::StaticClass());
    TPicture::UnregisterGraphicClass(TIcon::StaticClass());
    TPicture::UnregisterGraphicClass(TMetafile::StaticClass());
}

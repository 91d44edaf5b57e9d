#include "codecs/PlatformFormats.h"

#include "codecs/metafile/TMetafile.h"
#include "codecs/png/TPNGImage.h"
#include "codecs/TIcon.h"
#include "graphics/TBitmap.h"
#include "graphics/TPicture.h"

void RegisterPlatformFormats()
{
    TPicture::RegisterFileFormat("wmf", "Metafiles", TMetafile::StaticClass());
    TPicture::RegisterFileFormat("emf", "Enhanced Metafiles", TMetafile::StaticClass());
    TPicture::RegisterFileFormat("ico", "Icons", TIcon::StaticClass());
    TPicture::RegisterFileFormat("bmp", "Bitmaps", TBitmap::StaticClass());
    TPicture::RegisterFileFormat("png", "Portable Network Graphics", TPNGImage::StaticClass());
}

void UnregisterPlatformFormats()
{
    TPicture::UnregisterGraphicClass(TPNGImage::StaticClass());
    TPicture::UnregisterGraphicClass(TBitmap::StaticClass());
    TPicture::UnregisterGraphicClass(TIcon::StaticClass());
    TPicture::UnregisterGraphicClass(TMetafile::StaticClass());
}

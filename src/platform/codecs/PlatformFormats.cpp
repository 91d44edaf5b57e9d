#include "codecs/PlatformFormats.h"

#include "codecs/metafile/TMetafile.h"
#include "codecs/TIcon.h"
#include "codecs/webp/TWebPImage.h"
#include "graphics/TBitmap.h"
#include "graphics/TPicture.h"

void RegisterPlatformFormats()
{
    TPicture::RegisterFileFormat("wmf", "Metafiles", TMetafile::StaticClass());
    TPicture::RegisterFileFormat("emf", "Enhanced Metafiles", TMetafile::StaticClass());
    TPicture::RegisterFileFormat("ico", "Icons", TIcon::StaticClass());
    TPicture::RegisterFileFormat("bmp", "Bitmaps", TBitmap::StaticClass());
    TPicture::RegisterFileFormat("webp", "WebP Image", TWebPImage::StaticClass());
}

void UnregisterPlatformFormats()
{
    TPicture::UnregisterGraphicClass(TWebPImage::StaticClass());
    TPicture::UnregisterGraphicClass(TBitmap::StaticClass());
    TPicture::UnregisterGraphicClass(TIcon::StaticClass());
    TPicture::UnregisterGraphicClass(TMetafile::StaticClass());
}

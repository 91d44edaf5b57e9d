/*
 * Keeps one constant table tying file extensions to graphic classes, and hands it to TPicture both
 * to add the formats and to take them out. Several extensions may share a class, as heic, heif and
 * avif do with THEIFImage. Entries hold the address of StaticClass, not its result, so building
 * the table calls none of them.
 */
#include "codecs/PlatformFormats.h"

#include "codecs/heif/THEIFImage.h"
#include "codecs/jxl/TJXLImage.h"
#include "codecs/metafile/TMetafile.h"
#include "codecs/png/TPNGImage.h"
#include "codecs/TIcon.h"
#include "codecs/tiff/TTIFFImage.h"
#include "codecs/webp/TWebPImage.h"
#include "graphics/TBitmap.h"
#include "graphics/TPicture.h"

namespace {
// The formats the platform reads, registered before any unit's.
const TFormatRegistration kFormats[] = {
    {"wmf", "Metafiles", &TMetafile::StaticClass},
    {"emf", "Enhanced Metafiles", &TMetafile::StaticClass},
    {"ico", "Icons", &TIcon::StaticClass},
    {"bmp", "Bitmaps", &TBitmap::StaticClass},
    {"png", "Portable Network Graphics", &TPNGImage::StaticClass},
    {"tif", "TIFF Image", &TTIFFImage::StaticClass},
    {"tiff", "TIFF Image", &TTIFFImage::StaticClass},
    {"webp", "WebP Image", &TWebPImage::StaticClass},
    {"heic", "HEIF Image", &THEIFImage::StaticClass},
    {"heif", "HEIF Image", &THEIFImage::StaticClass},
    {"avif", "AVIF Image", &THEIFImage::StaticClass},
    {"jxl", "JPEG XL Image", &TJXLImage::StaticClass},
};
} // namespace

void RegisterPlatformFormats() { TPicture::RegisterFormats(kFormats); }

// Passes the same array as registration, so a format added to the table needs no second list here.
void UnregisterPlatformFormats() { TPicture::UnregisterFormats(kFormats); }

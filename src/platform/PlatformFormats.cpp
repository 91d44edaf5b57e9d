/*
 * Builds a new format list on each call, pairing an extension and a description with a graphic
 * class; wmf and emf share TMetafile.
 */
#include "PlatformFormats.h"

#include "TBitmap.h"
#include "TIcon.h"
#include "TMetafile.h"

std::vector<TFileFormat> PlatformFileFormats()
{
    return {
        {"wmf", "Metafiles", &TMetafile::StaticClass(), 0},
        {"emf", "Enhanced Metafiles", &TMetafile::StaticClass(), 0},
        {"ico", "Icons", &TIcon::StaticClass(), 0},
        {"bmp", "Bitmaps", &TBitmap::StaticClass(), 0},
    };
}

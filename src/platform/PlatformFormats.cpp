#include "PlatformFormats.h"

#include "TBitmap.h"

std::vector<TFileFormat> PlatformFileFormats()
{
    return {
        {"bmp", "Bitmaps", &TBitmap::StaticClass(), 0},
    };
}

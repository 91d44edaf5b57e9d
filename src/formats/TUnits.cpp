#include "formats/TUnits.h"

#include "codecs/jpeg/TJPEGImage.h"
#include "codecs/PlatformFormats.h"
#include "formats/image_rd.h"
#include "formats/qrnGIFimage.h"
#include "graphics/TPicture.h"

TUnits::TUnits()
{
    // The registry starts with the platform's own formats; each unit then
    // appends its registrations in turn.
    RegisterPlatformFormats();
    JPEG_Initialization();
    image_rd_Initialization();
    qrnGIFimage_Initialization();
}

TUnits::~TUnits()
{
    qrnGIFimage_Finalization();
    image_rd_Finalization();
    JPEG_Finalization();
    UnregisterPlatformFormats();
}

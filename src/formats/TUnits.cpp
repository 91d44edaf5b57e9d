#include "TUnits.h"

#include "TJPEGImage.h"
#include "TPicture.h"
#include "image_rd.h"
#include "qrnGIFimage.h"

TUnits::TUnits()
{
    // The registry is made on first use and starts with the platform's own
    // formats; each unit then appends its registrations in turn.
    (void)TPicture::FindExt("");
    JPEG_Initialization();
    image_rd_Initialization();
    qrnGIFimage_Initialization();
}

TUnits::~TUnits()
{
    qrnGIFimage_Finalization();
    image_rd_Finalization();
    JPEG_Finalization();
}

#include "TUnits.h"

#include "TPicture.h"
#include "image_rd.h"

TUnits::TUnits()
{
    // The registry is made on first use and starts with the platform's own
    // formats; each unit then appends its registrations in turn.
    (void)TPicture::FindExt("");
    image_rd_Initialization();
}

TUnits::~TUnits()
{
    image_rd_Finalization();
}

#include "image_rd.h"

#include "DisplayDepth.h"
#include "TPicture.h"

void image_rd_Initialization()
{
    MeasureDisplayDepth();
}

void image_rd_Finalization()
{
}

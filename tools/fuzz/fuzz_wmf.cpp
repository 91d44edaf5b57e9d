#include "FuzzLoad.h"

// Note: libwmf draws every accepted header into a raster of the picture's
// size, which the bitmap cap bounds, and the raster goes through a PNG
// stream on its way back; a 64 KiB cap (128 x 128 pixels) keeps each run
// short while the frame, the size fitting and the record checks stay the
// same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad("wmf", data, size, int64_t{64} << 10);
}

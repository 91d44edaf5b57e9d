#include "FuzzLoad.h"

// Note: libwmf draws every accepted header into a raster of the picture's
// size, which the bitmap cap bounds; 16 MiB keeps each run short while the
// frame, the size fitting and the record checks stay the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad("wmf", data, size, int64_t{16} << 20);
}

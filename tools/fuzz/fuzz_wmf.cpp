#include "FuzzLoad.h"

// Note: the fuzz build draws a WMF's raster at most 64 x 64 pixels, hands it
// over as its pixels rather than a PNG, and shares libwmf's FreeType library
// and font faces between runs (TWmfConverter.cpp); the 64 KiB bitmap cap here
// holds such a raster and is libwmf's memory budget too, while the frame, the
// size fitting and the record checks stay the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad("wmf", data, size, int64_t{64} << 10);
}

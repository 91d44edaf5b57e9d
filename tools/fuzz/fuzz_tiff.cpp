// The TIFF graphic as the viewer meets it: loaded for a ".tif" file, its
// facts listed, its alpha drawn over a colour, reduced and drawn.
#include "FuzzLoad.h"

// Note: a header of a few bytes may declare up to 16 megapixels whatever
// the file holds, which is then reduced and drawn whole; a 256 KiB cap
// (256 x 256 pixels) keeps each run quick, every check the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad("tif", data, size, int64_t{256} << 10);
}

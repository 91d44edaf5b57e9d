// The JPEG XL graphic as the viewer meets it: loaded for a ".jxl" file,
// its facts listed, its alpha drawn over a colour, reduced and drawn. A crash
// inside libjxl counts as one of ours.
#include "FuzzLoad.h"

// Note: a 1 MiB cap (a quarter of a megapixel, far more than the seeds'
// pictures) refuses a header declaring a larger picture before libjxl
// decodes any of it, as a real limit does: under ASan each of libjxl's
// buffers for a picture of a few megapixels took more time than the
// decoding, while the size checks and the refusal path stay the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad("jxl", data, size, int64_t{1} << 20);
}

// The WebP graphic as the viewer meets it: loaded for a ".webp" file, its
// facts listed, its alpha drawn over a colour, reduced and drawn.
#include "FuzzLoad.h"

// Note: a 256 KiB cap keeps each run short (256 x 256 pixels at most) while
// the size checks and the refusal path stay the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad("webp", data, size, int64_t{256} << 10);
}

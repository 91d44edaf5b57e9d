// The PNG graphic as the viewer meets it: loaded for a ".png" file, its
// facts listed, its alpha drawn over a colour, reduced and drawn.
#include "FuzzLoad.h"

// Most headers a file of fuzzing size passes are drawn whole: a 256 KiB
// cap (256 x 256 pixels) keeps each run quick.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad("png", data, size, int64_t{256} << 10);
}

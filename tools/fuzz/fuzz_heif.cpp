// The HEIF graphic (HEIC and AVIF) as the viewer meets it: loaded for a ".heic" file,
// its facts listed, its alpha drawn over a colour, reduced and drawn. A crash
// inside libheif or its decoders counts as one of ours.
#include "FuzzLoad.h"

// Note: a 16 MiB cap keeps each run short (4 megapixels at most) while the
// size checks and the refusal path stay the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad("heic", data, size, int64_t{16} << 20);
}

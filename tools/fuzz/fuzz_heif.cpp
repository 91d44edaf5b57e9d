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

// libheif's AV1 decoder (its dav1d plugin) returns without releasing the
// data it wrapped for dav1d when dav1d refuses it (an item of no coded
// bytes, which a damaged iloc gives): 40 bytes, allocated inside libdav1d,
// each time. Only dav1d's own allocations are matched; the input is kept
// in tests/fixtures/crashes/heif.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdav1d.so\n"; }

#include "FuzzLoad.h"

// Note: a screen descriptor of a few bytes may declare 65535 x 65535 pixels
// whatever the frames hold, made and drawn whole; a 256 KiB cap (256 x 256
// pixels) keeps each run short, every size check and refusal the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad("gif", data, size, int64_t{256} << 10);
}

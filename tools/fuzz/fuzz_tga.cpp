#include "FuzzLoad.h"

// Note: an 18-byte header alone can make a bitmap of any size the cap allows
// (the missing rows are black), which is then reduced and drawn whole. A
// 256 KiB cap (256 x 256 pixels) keeps each run short;
// every size check and the refusal path stay the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad("tga", data, size, int64_t{256} << 10);
}

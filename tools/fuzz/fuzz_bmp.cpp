#include "FuzzLoad.h"

// Note: a header alone can make a bitmap of any size the cap allows (rows
// the file lacks stay zero), which is then reduced and drawn whole. A 256 KiB
// cap (256 x 256 pixels) keeps each run short while every size check and
// the refusal path stay the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad("bmp", data, size, int64_t{256} << 10);
}

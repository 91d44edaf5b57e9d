#include "FuzzLoad.h"

// Note: a 256 KiB cap keeps the largest icon image a directory may claim
// quick to decode; the size checks and the refusal path stay the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad("ico", data, size, int64_t{256} << 10);
}

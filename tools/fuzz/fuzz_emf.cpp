#include "FuzzLoad.h"

// Note: the bitmap cap bounds the picture size an EMF header may claim;
// 1 MiB keeps each run short while the size fitting stays the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzLoad("emf", data, size, int64_t{1} << 20);
}

// Drawing an EMF's text makes Qt's font database load fontconfig's
// patterns, which it keeps for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

#include "FuzzLoad.h"

// Every format through the viewer's load, fit and draw.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzView(data, size); }

// Drawing a metafile's text makes Qt's font database load fontconfig's
// patterns, which it keeps for the life of the process. libheif's AV1
// decoder leaks dav1d's data when dav1d refuses it (fuzz_heif.cpp).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdav1d.so\n"; }

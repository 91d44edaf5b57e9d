#include "FuzzLoad.h"

// Every format through the viewer's load, fit and draw.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzView(data, size); }

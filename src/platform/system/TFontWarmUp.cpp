#include "system/TFontWarmUp.h"

#include <fontconfig/fontconfig.h>

#include <system_error>

TFontWarmUp::TFontWarmUp()
{
    try {
        FThread = std::thread([] { FcInit(); });
    } catch (const std::system_error&) {
        // No thread to be had: the toolkit reads the configuration itself.
    }
}

TFontWarmUp::~TFontWarmUp() { Wait(); }

void TFontWarmUp::Wait()
{
    if (FThread.joinable())
        FThread.join();
}

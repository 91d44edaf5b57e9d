#include "TFontConfigWarmUp.h"

#if IMGVIEW_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

TFontConfigWarmUp::TFontConfigWarmUp()
{
#if IMGVIEW_HAVE_FONTCONFIG
    try {
        FThread = std::thread([] { FcInit(); });
    } catch (const std::system_error&) {
        // No thread to be had: the toolkit loads it when it needs it.
    }
#endif
}

TFontConfigWarmUp::~TFontConfigWarmUp() { Join(); }

void TFontConfigWarmUp::Join()
{
    if (FThread.joinable())
        FThread.join();
}

// The PNG graphic as the viewer meets it: loaded for a ".png" file, reduced
// and drawn; then loaded once more on its own to draw its alpha over a
// background and list its facts, as the window and Properties do.
#include "FuzzLoad.h"

#include "codecs/png/TPNGImage.h"
#include "core/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Most headers a file of fuzzing size passes are drawn whole: a smaller
    // cap keeps each run quick.
    FuzzLoad("png", data, size, int64_t{16} << 20);
    try {
        TPNGImage image;
        TMemoryStream stream(data, static_cast<int64_t>(size));
        image.LoadFromStream(stream);
        image.ComposeOver(static_cast<uint32_t>(size) * 2654435761u & 0xFFFFFF);
        (void)image.Facts();
    } catch (const Exception&) {
        // A clean refusal.
    }
    return 0;
}

// The WebP graphic as the viewer meets it (loaded for a ".webp" file,
// reduced and drawn), then once more on its own for what the Properties
// dialog and the window ask of it: its facts, and its alpha drawn over the
// window's colour.
#include "FuzzLoad.h"

#include "codecs/webp/TWebPImage.h"
#include "core/Exception.h"

// Note: a 16 MiB cap keeps each run short (4 megapixels at most) while the
// size checks and the refusal path stay the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzLoad("webp", data, size, int64_t{16} << 20);
    try {
        TWebPImage image;
        TMemoryStream stream(data, static_cast<int64_t>(size));
        image.LoadFromStream(stream);
        (void)image.Facts();
        image.ComposeOver(0x808080);
    } catch (const Exception&) {
        // A clean refusal.
    }
    return 0;
}

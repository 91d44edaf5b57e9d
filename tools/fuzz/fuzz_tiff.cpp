// The TIFF graphic as the viewer meets it: loaded for a ".tif" file, reduced
// and drawn; then loaded again on its own, its facts listed and its alpha
// drawn over a colour, as the Properties dialog and the window do.
#include "FuzzLoad.h"

#include "codecs/tiff/TTIFFImage.h"
#include "core/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Note: a header of a few bytes may declare up to 16 megapixels whatever
    // the file holds, which is then reduced and drawn whole; a 4 MiB cap
    // (1024 x 1024 pixels) keeps each run quick, every check the same.
    FuzzLoad("tif", data, size, int64_t{4} << 20);
    try {
        TTIFFImage image;
        TMemoryStream stream(data, static_cast<int64_t>(size));
        image.LoadFromStream(stream);
        (void)image.Facts();
        image.ComposeOver(0x808080);
    } catch (const Exception&) {
        // A clean refusal.
    }
    return 0;
}

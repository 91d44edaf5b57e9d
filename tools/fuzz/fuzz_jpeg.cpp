// The JPEG graphic as the viewer meets it: loaded for a ".jpg" file and
// drawn (a full-size decode), then once more at a scale and pixel format
// picked from the input's length, so the scaled and quantised decoders are
// reached too, and reduced as at the end of the viewer's decode.
#include "FuzzLoad.h"

#include "core/Exception.h"
#include "formats/TQRNJPEGImage.h"

// Note: a frame header may declare 65535 x 65535 pixels whatever the scans
// hold, all decoded; a 256 KiB cap (256 x 256 pixels) keeps each run short,
// every size check and refusal the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzLoad("jpg", data, size, int64_t{256} << 10);
    try {
        TQRNJPEGImage image;
        TMemoryStream stream(data, static_cast<int64_t>(size));
        image.LoadFromStream(stream);
        image.SetScale(static_cast<TJPEGScale>(size % 4));
        image.SetPixelFormat((size / 4) % 2 ? jf8Bit : jf24Bit);
        (void)image.GetWidth();
        image.ReduceToDisplay();
    } catch (const Exception&) {
        // A clean refusal.
    }
    return 0;
}

// The XMP reader on hostile bytes: the input as a packet, and as the data
// of a PNG iTXt chunk after its keyword; the orientation found is combined
// with EXIF facts as the readers combine them.
#include "graphics/Orientation.h"
#include "graphics/TExifReader.h"
#include "graphics/TXmpReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int orientation = TXmpReader::Orientation(data, size);
    if (orientation < 0 || orientation > 8)
        std::abort();
    const auto facts = TXmpReader::WithOrientation(nullptr, orientation);
    if (orientation != 0 && (!facts || facts->Orientation != orientation))
        std::abort();
    (void)OrientationName(ValidOrientation(facts ? facts->Orientation : 0));
    size_t textSize = 0;
    if (const uint8_t* text = TXmpReader::PngText(data, size, textSize)) {
        if (text < data || textSize > size || text + textSize != data + size)
            std::abort();
        (void)TXmpReader::Orientation(text, textSize);
    }
    return 0;
}

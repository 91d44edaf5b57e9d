// Colour profiles as the readers meet them: a JPEG's APP2 segments walked
// and joined, a PNG's iCCP, cICP, sRGB, cHRM and gAMA or a WebP's ICCP read
// with the header, or the bytes taken as an ICC profile themselves; then
// each profile checked by lcms2, its note made, and its transforms to the
// display made and run over a row of pixels, as a decode would.
#include "codecs/png/TPNGImage.h"
#include "codecs/webp/TWebPImage.h"
#include "core/Exception.h"
#include "core/TStream.h"
#include "graphics/TColorProfile.h"
#include "graphics/TColorTransform.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void Convert(const TColorProfile* profile)
{
    if (!profile)
        return;
    (void)profile->Note();
    uint8_t row[4 * 64];
    for (size_t i = 0; i < sizeof row; ++i)
        row[i] = static_cast<uint8_t>(i * 37);
    if (const auto t = TColorTransform::ToDisplay(profile))
        t->ConvertRows(row, 4 * 16, 16, 4);
    if (const auto t = TColorTransform::ToDisplay(profile, TColorLayout::Bgr24))
        t->ConvertRow(row, row, 64);
    if (const auto t = TColorTransform::ToDisplay(profile, TColorLayout::AdobeCmyk32, TColorLayout::Bgra32))
        t->ConvertRow(row, row, 64);
}

template <class G>
void ThroughHeader(const uint8_t* data, size_t size)
{
    try {
        G image;
        TMemoryStream stream(data, static_cast<int64_t>(size));
        image.LoadFromStream(stream);
        Convert(image.ColorProfile());
    } catch (const Exception&) {
        // A clean refusal.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
        const auto profile = TColorProfile::FromJpeg(data, size);
        Convert(profile.get());
    } else if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) {
        ThroughHeader<TPNGImage>(data, size);
    } else if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
        ThroughHeader<TWebPImage>(data, size);
    } else if (size >= 2 && data[0] == 'C') {
        // Code points, as PNG's cICP and HEIF's nclx give them.
        Convert(TColorProfile::FromCodePoints(data[1], size > 2 ? data[2] : 2).get());
    } else {
        Convert(TColorProfile::FromIcc(std::vector<uint8_t>(data, data + size)).get());
    }
    return 0;
}

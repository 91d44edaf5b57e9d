// The EXIF reader on hostile bytes: the input as a block (with or without
// the "Exif\0\0" a JPEG segment puts first), as ImageMagick's hexadecimal
// text profile and the block it decodes to, and every fact read shown as
// the Photo page shows it.
#include "graphics/Orientation.h"
#include "graphics/TExifReader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

void Show(const TExifData& exif)
{
    (void)OrientationName(exif.Orientation);
    if (exif.ExposureTime)
        (void)TExifReader::ExposureText(*exif.ExposureTime);
    if (exif.FNumber)
        (void)TExifReader::FNumberText(*exif.FNumber);
    if (exif.FocalLength)
        (void)TExifReader::FocalLengthText(*exif.FocalLength);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Show(TExifReader::Read(data, size));
    const std::vector<uint8_t> decoded =
        TExifReader::DecodeRawProfile(std::string_view(reinterpret_cast<const char*>(data), size));
    Show(TExifReader::Read(decoded.data(), decoded.size()));
    return 0;
}

/*
 * Ties three file extensions to two graphic classes in one table, which start-up registers and
 * shutdown unregisters, so the two calls stay matched.
 */
#include "formats/image_rd.h"

#include "display/DisplayDepth.h"
#include "formats/TQRNImage.h"
#include "formats/TQRNJPEGImage.h"
#include "graphics/TPicture.h"

namespace {
// Each row carries one extension, so both JPEG spellings need a row.
const TFormatRegistration kFormats[] = {
    {"tga", "Targa (TGA) format", &TQRNImage::StaticClass},
    {"jpg", "JPEG Image File", &TQRNJPEGImage::StaticClass},
    {"jpeg", "JPEG Image File", &TQRNJPEGImage::StaticClass},
};
} // namespace

void image_rd_Initialization()
{
    // The Targa reader refuses everything until the depth is known.
    MeasureDisplayDepth();
    TPicture::RegisterFormats(kFormats);
}

void image_rd_Finalization() { TPicture::UnregisterFormats(kFormats); }

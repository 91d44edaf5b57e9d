// The TIFF graphic on libtiff: the first page (directory 0) of a TIFF or
// BigTIFF file, decoded into a 32-bit bitmap (bytes blue, green, red, alpha;
// straight alpha, 255 where the picture has none). Strips and tiles, both
// planar configurations, 1 to 16 bits a sample, greyscale, palette, RGB and
// CMYK with or without an alpha sample are converted here, 16-bit samples
// rounded to 8 bits; the other colour spaces libtiff knows (YCbCr without
// JPEG, CIE L*a*b*, LogLuv) go through libtiff's RGBA conversion.
//
// libtiff reads the stream through callbacks, never by file name; its errors
// become ETIFF refusals and its warnings are dropped. Before the pixels are
// allocated the declared size is held to what the strips' or tiles' bytes
// present in the file can describe for the compression used. A file cut
// short shows the rows decoded before the cut; the rest stay black.
#pragma once

#include "core/Exception.h"
#include "graphics/TBitmap.h"
#include "graphics/TColorProfile.h"
#include "graphics/TGraphic.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A file this reader refuses; the message starts with "TIFF: " and names the
// reason (libtiff's own message when libtiff gave up).
IMGVIEW_EXCEPTION_CLASS(ETIFF, EInvalidGraphic);

class TTIFFImage : public TBitmap {
    IMGVIEW_GRAPHIC_CLASS(TTIFFImage)
public:
    TTIFFImage() = default;

    // Reads the first page from the stream's position (the file's first
    // byte) into pf32bit pixels, with psStarting and psEnding around the
    // decode and a change notification after it. Raises ETIFF for a file
    // it refuses and EOutOfResources when the pixels cannot be held; a
    // refused file leaves the graphic empty.
    void LoadFromStream(TStream& stream) override;

    std::string FormatName() const override { return "TIFF"; }
    // Bit depth, colour type, alpha, compression, layout, pages.
    std::vector<TGraphicFact> Facts() const override;
    // Draws the pixels over background (0x00RRGGBB) once, keeping the alpha
    // bytes; later calls and pictures without alpha change nothing.
    void ComposeOver(uint32_t background) override;

    bool HasAlpha() const override { return FHasAlpha; }
    // Bits per pixel as stored: bits per sample times samples per pixel.
    int SourceBits() const override
    {
        return FBitsPerSample > 0 ? FBitsPerSample * FSamplesPerPixel : TBitmap::SourceBits();
    }
    // Of the first page: bits in each sample, samples in each pixel.
    int BitsPerSample() const { return FBitsPerSample; }
    int SamplesPerPixel() const { return FSamplesPerPixel; }
    // Whether the pixel data ended (or broke off) before the last row.
    bool Truncated() const { return FTruncated; }
    // Directories in the file, counted by libtiff, which stops at a loop.
    int Pages() const { return FPages; }
    // The ICC profile tag's colours, converted to the display's once the
    // page is read (a CMYK profile is ignored: CMYK pages become RGB first).
    std::string ColorProfileNote() const override { return FColorProfile ? FColorProfile->Note() : std::string(); }

private:
    // The first page's orientation, make, model and date.
    void ReadPhotoFacts(struct tiff* tif);

    bool FHasAlpha = false;
    bool FComposed = false;
    bool FTruncated = false;
    int FBitsPerSample = 0;
    int FSamplesPerPixel = 0;
    int FPages = 0;
    bool FTiled = false;
    std::string FColourType;
    std::string FCompression;
    std::shared_ptr<const TColorProfile> FColorProfile;
};

// "II*\0" or "MM\0*" (TIFF), "II+\0" or "MM\0+" (BigTIFF).
bool IsTiffFile(const uint8_t* data, size_t size);

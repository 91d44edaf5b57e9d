// The platform's PNG graphic, on libpng: the file's first image (for an
// animated file, the image every reader shows) as blue, green, red and
// straight alpha bytes. Every colour type and bit depth is expanded to that:
// grey to RGB, palettes looked up, a tRNS chunk made into alpha, 16-bit
// samples rounded to 8. Gamma, chromaticities and colour profiles are left
// to the colour management; the samples are shown as stored. Loading reads
// the header; the rows are decoded when first shown, straight into the
// window's size when fitted (a streamed image).
#pragma once

#include "core/Exception.h"
#include "graphics/TGraphic.h"
#include "graphics/TStreamedImage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A file the PNG reader refuses; the message starts "PNG image is not valid: ".
IMGVIEW_EXCEPTION_CLASS(EPNG, EInvalidGraphic);

class TPNGImage : public TStreamedImage {
    IMGVIEW_GRAPHIC_CLASS(TPNGImage)
public:
    TPNGImage() = default;
    ~TPNGImage() override;

    // Loading refuses with EPNG a file without the signature, a header
    // libpng refuses, or one declaring more pixels than its compressed data
    // could hold. Decoding refuses with EPNG chunks or data damaged where
    // libpng gives up; a file that ends after some rows were decoded shows
    // those rows (the rest stays transparent black), one that ends before
    // any row is refused. EOutOfResources when the pixels cannot be held.

    std::string FormatName() const override { return "PNG"; }
    std::vector<TGraphicFact> Facts() const override;
    // Whether the file gives transparency: an alpha channel or a tRNS chunk.
    bool HasAlpha() const override { return FHasAlpha; }
    // Bits per pixel as stored: the bit depth times the samples of the
    // colour type (one index for a palette).
    int SourceBits() const override;
    // The header's facts as stored in the file.
    int BitDepth() const { return FBitDepth; }
    int ColourType() const { return FColourType; }
    bool Interlaced() const { return FInterlaced; }
    // The frame count an animation control chunk gives; 0 without one.
    uint32_t Frames() const { return FFrames; }

    // Compressed bytes can describe at most this many times as many bytes
    // of raw rows: a deflate stream's best ratio, with room for the zlib
    // wrapper.
    static constexpr int64_t kMaxInflateRatio = 1032;

protected:
    TSize ReadHeader(const TStoredBytes& data) override;
    void ResetFacts() override;
    void DecodeRows(const TStoredBytes& data, TStreamedRows& rows, const std::atomic<bool>* cancel) override;

private:
    bool FHasAlpha = false;
    int FBitDepth = 0;
    int FColourType = 0;
    bool FInterlaced = false;
    uint32_t FFrames = 0;
};

// The platform's PNG graphic, on libpng: a bitmap whose pixels are the
// file's first image (for an animated file, the image every reader shows)
// as blue, green, red and straight alpha bytes. Every colour type and bit
// depth is expanded to that: grey to RGB, palettes looked up, a tRNS chunk
// made into alpha, 16-bit samples rounded to 8. Gamma, chromaticities and
// colour profiles are left to the colour management; the samples are shown
// as stored.
#pragma once

#include "core/Exception.h"
#include "graphics/TBitmap.h"
#include "graphics/TGraphic.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A file the PNG reader refuses; the message starts "PNG image is not valid: ".
IMGVIEW_EXCEPTION_CLASS(EPNG, EInvalidGraphic);

class TPNGImage : public TBitmap {
    IMGVIEW_GRAPHIC_CLASS(TPNGImage)
public:
    TPNGImage() = default;
    ~TPNGImage() override;

    // Reads the first image into pf32bit pixels, between psStarting and
    // psEnding notifications. A file that ends after some rows were decoded
    // shows those rows (the rest stays transparent black); one that ends
    // before any row, or whose chunks or data are damaged where libpng
    // gives up, is refused with EPNG, as is a header declaring more pixels
    // than its compressed data could hold.
    // EOutOfResources when the pixels cannot be held. A refused file leaves
    // the graphic empty.
    void LoadFromStream(TStream& stream) override;

    std::string FormatName() const override { return "PNG"; }
    std::vector<TGraphicFact> Facts() const override;
    // Draws the picture over background once (a second call does nothing),
    // keeping the alpha bytes; a picture without alpha is left as it is.
    void ComposeOver(uint32_t background) override;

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
    // Rows decoded in full, counted over the last pass of an interlaced
    // file; the height unless the file broke off.
    int RowsDecoded() const { return FRowsDecoded; }

    // Compressed bytes can describe at most this many times as many bytes
    // of raw rows: a deflate stream's best ratio, with room for the zlib
    // wrapper.
    static constexpr int64_t kMaxInflateRatio = 1032;

private:
    // Reads the file's bytes into the pixels and the facts.
    void Decode(const uint8_t* data, size_t size);
    void ResetFacts();

    bool FHasAlpha = false;
    bool FComposed = false;
    int FBitDepth = 0;
    int FColourType = 0;
    bool FInterlaced = false;
    uint32_t FFrames = 0;
    int FRowsDecoded = 0;
};

// The conversion of a picture's pixels from its colour profile to the
// display's, through lcms2 (relative colorimetric, no black-point
// compensation). Transforms are made on first need and kept per pair of
// profiles and pixel layout; one transform is used by any number of threads
// at once. A picture without a profile never gets here.
//
// The display's profile is handed down by the window's layer (the X root
// window's _ICC_PROFILE), as bytes or as a source asked on the first
// conversion; without one, the display is sRGB.
#pragma once

#include "graphics/TColorProfile.h"
#include "graphics/TGraphic.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// How the pixels a transform converts are laid out.
enum class TColorLayout {
    Bgra32,        // blue, green, red, and alpha (or an unused byte), kept as it is
    Bgr24,         // blue, green, red
    AdobeCmyk32,   // cyan, magenta, yellow, black, inverted as Adobe stores them (255: no ink)
};

class TColorTransform {
public:
    // The transform from profile to the display for pixels laid out as in
    // (to Bgra32, or Bgr24 for Bgr24 and from AdobeCmyk32 to what out
    // says). Null when there is nothing to convert: no profile, one that is
    // ignored, the display's own, or colour management switched off. A
    // profile lcms2 refuses, or whose colours do not fit the layout, is
    // marked ignored on the way (its note says why).
    static std::shared_ptr<const TColorTransform> ToDisplay(const TColorProfile* profile,
                                                            TColorLayout in = TColorLayout::Bgra32,
                                                            TColorLayout out = TColorLayout::Bgra32);

    // Converts width pixels from in to out (in place when they are the
    // same memory and the layouts have the same size).
    void ConvertRow(const uint8_t* in, uint8_t* out, int width) const;
    // Converts height rows of width pixels in place, row y at pixels +
    // y * stride.
    void ConvertRows(uint8_t* pixels, ptrdiff_t stride, int width, int height) const;
    // Converts the colours of a palette (for an RGB or grey profile).
    void ConvertPalette(TPalette& palette) const;

    // The display's ICC profile (empty: sRGB). Transforms made before are
    // dropped from the cache.
    static void SetDisplayProfile(std::vector<uint8_t> icc);
    // A source asked once, on the first conversion, for the display's
    // profile, when none was set: reading it costs nothing to pictures
    // without a profile.
    static void SetDisplayProfileSource(std::function<std::vector<uint8_t>()> source);
    // The display profile's description ("sRGB" for the built-in one).
    static std::string DisplayProfileName();
    // Switches conversion on or off for the whole program (on by default).
    static void SetEnabled(bool enabled);
    static bool Enabled();
    // Transforms made since the program started (cached ones count once).
    static uint64_t TransformsMade();

    ~TColorTransform();
    TColorTransform(const TColorTransform&) = delete;
    TColorTransform& operator=(const TColorTransform&) = delete;

private:
    TColorTransform() = default;
    struct TState;
    void* FTransform = nullptr; // cmsHTRANSFORM
    TColorLayout FIn = TColorLayout::Bgra32;
    TColorLayout FOut = TColorLayout::Bgra32;
    // A grey profile converts through a table of its 256 levels, read from
    // the first channel of RGB pixels (whose channels are equal).
    std::vector<uint8_t> FGreyTable; // 256 x blue, green, red
    // Between two matrix/curve RGB profiles (the common case: Display P3,
    // Adobe RGB, sRGB) the conversion is done here from lcms2's own curves
    // and colorants: each level to light, a 3 x 3 matrix, light back to a
    // level through a table. It is the same arithmetic lcms2 does, without
    // its per-pixel overhead.
    struct TEncode;
    struct TMatrixShaper {
        static constexpr int kSteps = 16384;
        // What a source channel's level (red, green, blue) adds to the
        // display's red, green and blue light: the level's light (in steps)
        // times the matrix's column (in 1/kSteps), so that the three added
        // and shifted by 14 bits give the display's light in steps. The
        // red's shares carry the rounding. The fourth lane is 0.
        alignas(16) int32_t Share[3][256][4];
        // Display light (in steps) to level, for red, green and blue; the
        // display's, shared by every transform to it.
        std::shared_ptr<const TEncode> Encode;
    };
    std::unique_ptr<TMatrixShaper> FShaper;
    template <int InBytes, int OutBytes>
    void ShapeRow(const uint8_t* in, uint8_t* out, int width) const;
    void ShapeRow(const uint8_t* in, uint8_t* out, int width) const;
    // Converts rows from to (excluded) of a block.
    void ConvertBlock(uint8_t* pixels, ptrdiff_t stride, int width, int from, int to) const;
};

// The planes of a picture libheif decoded, read in place and turned into the
// blue, green, red, alpha rows of a bitmap: red, green and blue planes (4:4:4
// RGB, the form libheif's decode converts every colour picture to on its
// way), or one grey plane (monochrome, which libheif leaves as coded), each
// with an alpha plane or not, of 8 to 16 bits a sample; samples of more than
// 8 bits are rounded to 8 ((v * 255 + max / 2) / max). Asking libheif for
// these planes spares the interleaved copy it would otherwise make of the
// whole picture, and the pass that makes it; the rows are converted straight
// into the bitmap, any number of row bands at once.
#pragma once

#include <libheif/heif.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class THeifPlanes {
public:
    // The planes of a decoded picture (which must outlive the result); null,
    // with why set, for a picture of another form (interleaved, YCbCr) or
    // with planes smaller than the picture or of differing depths.
    static std::unique_ptr<THeifPlanes> Of(const heif_image* image, std::string* why = nullptr);

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    bool HasAlpha() const { return FAlpha.Data != nullptr; }

    // Converts rows [from, to) into rows of 32-bit pixels (blue, green, red,
    // alpha; 255 without an alpha plane): row y goes to origin + y * stride.
    // Rows may be converted on several threads at once.
    void ConvertRows(int from, int to, uint8_t* origin, ptrdiff_t stride) const;

private:
    struct TPlane {
        const uint8_t* Data = nullptr;
        ptrdiff_t Stride = 0;
    };

    template <class Sample>
    void ConvertRow(int y, uint8_t* out) const;

    int FWidth = 0;
    int FHeight = 0;
    int FBits = 8;
    int FAlphaBits = 8;
    bool FGrey = false;
    TPlane FRed, FGreen, FBlue, FAlpha;
    // A sample of more than 8 bits as 8 bits, by value (values past the
    // depth's maximum count as the maximum).
    std::vector<uint8_t> FTo8, FAlphaTo8;
};

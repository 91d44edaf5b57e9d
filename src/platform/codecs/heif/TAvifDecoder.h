// AVIF pictures decoded by libavif over dav1d, beside libheif. For a
// 12-megapixel photo libheif's own AV1 path took more than twice as long
// as libavif's (its planes are zero-filled and copied on their way through
// its conversion, each page of them a fault), and libavif converts YUV to
// RGB straight into the bitmap's rows.
//
// libavif pulls in every AV1 encoder as well, so it is not linked: it is
// opened (dlopen) at the first AVIF file, and pictures of every other format
// never pay for it. When it cannot be opened (not installed, another ABI),
// or refuses a file, or its picture is not the one libheif's reading of the
// file describes (size after the transforms, alpha), Decode says so and
// THEIFImage decodes through libheif as before; a file neither accepts is
// refused with libheif's reason.
//
// The transforms are applied here, once, in the order every AVIF writer
// stores them: the clean aperture's crop, then the rotation (irot), then the
// mirror (imir). libavif's own limits stay on (a picture's pixels, its
// sides), and so do its strict checks.
#pragma once

#include <cstddef>
#include <cstdint>

class TAbandonFlag;

class TAvifDecoder {
public:
    // What the caller knows of the picture from libheif's reading of the file.
    struct TExpected {
        int Width = 0;  // shown, after the transforms
        int Height = 0;
        bool Alpha = false;
    };

    // Whether libavif was opened (tried once, at the first call) and can
    // decode AV1.
    static bool Available();

    // Whether THEIFImage takes AVIF pictures here (true by default). Turned
    // off, libheif decodes them: for comparing the two.
    static void SetPreferred(bool preferred);
    static bool Preferred();

    // Decodes the primary image of the AVIF file in data into the rows at
    // origin (expected.Width x expected.Height pixels of blue, green, red
    // and straight alpha, 255 where the picture has none), samples of more
    // than 8 bits rounded to 8. False, with the rows untouched or partly
    // written, when libavif is not there, refuses the file, or gives another
    // picture than expected; also when abandoned, which is checked between
    // the decode and the conversion.
    static bool Decode(const uint8_t* data, size_t size, const TExpected& expected, uint8_t* origin,
                       ptrdiff_t stride, TAbandonFlag& abandon);

    // Pictures decoded here since the program started.
    static int64_t PicturesDecoded();
};

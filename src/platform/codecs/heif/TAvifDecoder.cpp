#include "codecs/heif/TAvifDecoder.h"

#include "codecs/heif/LibrarySymbol.h"
#include "codecs/heif/THEIFImage.h"
#include "core/DeclaredSize.h"
#include "core/TByteBuffer.h"
#include "graphics/TBitmap.h"
#include "graphics/Orientation.h"
#include "system/IsolatedCall.h"

#include <avif/avif.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// The functions taken from libavif once it is opened. The structures they
// pass are those of the ABI the build's header describes (the library's
// soname names it); a library of another version is not used.
struct TLibavif {
    bool Loaded = false;
    const char* (*avifCodecName)(avifCodecChoice, avifCodecFlags);
    avifDecoder* (*avifDecoderCreate)();
    void (*avifDecoderDestroy)(avifDecoder*);
    avifResult (*avifDecoderSetSource)(avifDecoder*, avifDecoderSource);
    avifResult (*avifDecoderSetIOMemory)(avifDecoder*, const uint8_t*, size_t);
    avifResult (*avifDecoderParse)(avifDecoder*);
    avifResult (*avifDecoderNextImage)(avifDecoder*);
    void (*avifRGBImageSetDefaults)(avifRGBImage*, const avifImage*);
    avifResult (*avifImageYUVToRGB)(const avifImage*, avifRGBImage*);
    avifBool (*avifCropRectConvertCleanApertureBox)(avifCropRect*, const avifCleanApertureBox*, uint32_t, uint32_t,
                                                    avifPixelFormat, avifDiagnostics*);
    avifCodecChoice Codec = AVIF_CODEC_CHOICE_AUTO;
};

TLibavif gLibavif;
std::once_flag gLoadOnce;
std::atomic<bool> gPreferred{true};
std::atomic<int64_t> gDecoded{0};

// The soname of the ABI the header describes: libavif 0.11 is ABI 15.
#if AVIF_VERSION_MAJOR == 0 && AVIF_VERSION_MINOR == 11
constexpr const char* kLibrary = "libavif.so.15";
#else
#error "the soname of this libavif's ABI is not known here"
#endif

// Opens the library (kept open for the program's life) and takes the
// functions; leaves gLibavif.Loaded false when any of it is missing.
void Load()
{
    void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return;
    TLibavif& l = gLibavif;
    const bool all = TakeSymbol(library, "avifCodecName", l.avifCodecName) &&
                     TakeSymbol(library, "avifDecoderCreate", l.avifDecoderCreate) &&
                     TakeSymbol(library, "avifDecoderDestroy", l.avifDecoderDestroy) &&
                     TakeSymbol(library, "avifDecoderSetSource", l.avifDecoderSetSource) &&
                     TakeSymbol(library, "avifDecoderSetIOMemory", l.avifDecoderSetIOMemory) &&
                     TakeSymbol(library, "avifDecoderParse", l.avifDecoderParse) &&
                     TakeSymbol(library, "avifDecoderNextImage", l.avifDecoderNextImage) &&
                     TakeSymbol(library, "avifRGBImageSetDefaults", l.avifRGBImageSetDefaults) &&
                     TakeSymbol(library, "avifImageYUVToRGB", l.avifImageYUVToRGB) &&
                     TakeSymbol(library, "avifCropRectConvertCleanApertureBox", l.avifCropRectConvertCleanApertureBox);
    if (!all)
        return;
    // dav1d when libavif has it (the fastest), else whichever AV1 decoder it has.
    if (l.avifCodecName(AVIF_CODEC_CHOICE_DAV1D, AVIF_CODEC_FLAG_CAN_DECODE))
        l.Codec = AVIF_CODEC_CHOICE_DAV1D;
    else if (!l.avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_DECODE))
        return;
    l.Loaded = true;
}

bool Loaded()
{
    std::call_once(gLoadOnce, Load);
    return gLibavif.Loaded;
}

struct DecoderDeleter {
    void operator()(avifDecoder* decoder) const { gLibavif.avifDecoderDestroy(decoder); }
};

// The EXIF orientation (1 to 8) that turns the stored picture as a rotation
// of angle quarter turns anticlockwise followed by a mirror (0 top to
// bottom, 1 left to right, -1 none) does.
int OrientationOf(int angle, int mirror)
{
    // Rows: the angle; columns: no mirror, top to bottom, left to right.
    static constexpr int kOrientations[4][3] = {{1, 4, 2}, {8, 5, 7}, {3, 2, 4}, {6, 7, 5}};
    return kOrientations[angle & 3][mirror + 1];
}

// The threads dav1d decodes on: the machine's cores.
int DecodingThreads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, 8u));
}

} // namespace

bool TAvifDecoder::Available() { return Loaded(); }

void TAvifDecoder::SetPreferred(bool preferred) { gPreferred = preferred; }

bool TAvifDecoder::Preferred() { return gPreferred; }

int64_t TAvifDecoder::PicturesDecoded() { return gDecoded; }

bool TAvifDecoder::Decode(const uint8_t* data, size_t size, const TExpected& expected, uint8_t* origin,
                          ptrdiff_t stride, TAbandonFlag& abandon)
{
    if (!gPreferred || !Loaded() || expected.Width < 1 || expected.Height < 1)
        return false;
    const TLibavif& l = gLibavif;
    const std::unique_ptr<avifDecoder, DecoderDeleter> decoder(l.avifDecoderCreate());
    if (!decoder)
        return false;
    decoder->codecChoice = l.Codec;
    decoder->maxThreads = DecodingThreads();
    decoder->ignoreExif = AVIF_TRUE;
    decoder->ignoreXMP = AVIF_TRUE;
    // libavif's strict checks stay on: a file they refuse (a property the
    // standard asks for left out, a crop off the grid) goes to libheif,
    // which reads it as it always did.
    decoder->strictFlags = AVIF_STRICT_ENABLED;
    if (l.avifDecoderSetSource(decoder.get(), AVIF_DECODER_SOURCE_PRIMARY_ITEM) != AVIF_RESULT_OK ||
        l.avifDecoderSetIOMemory(decoder.get(), data, size) != AVIF_RESULT_OK ||
        l.avifDecoderParse(decoder.get()) != AVIF_RESULT_OK)
        return false;

    // The transforms, from what the parse found.
    const avifImage* parsed = decoder->image;
    const uint32_t codedWidth = parsed->width;
    const uint32_t codedHeight = parsed->height;
    avifCropRect crop{0, 0, codedWidth, codedHeight};
    if (parsed->transformFlags & AVIF_TRANSFORM_CLAP) {
        // The crop is taken from the RGB rows, so any offset will do: the
        // chroma's alignment is not asked for.
        avifDiagnostics diagnostics{};
        if (!l.avifCropRectConvertCleanApertureBox(&crop, &parsed->clap, codedWidth, codedHeight,
                                                   AVIF_PIXEL_FORMAT_YUV444, &diagnostics))
            return false;
    }
    // The coded picture is held whole before its crop: it must pass the
    // rules the shown one passed (what the bytes could describe, the most
    // a bitmap may take), or libheif decodes the file as before.
    const int64_t codedBytes = int64_t{codedWidth} * codedHeight * 4;
    if (!DeclaredSizeFits(static_cast<int64_t>(codedWidth), static_cast<int64_t>(codedHeight),
                          static_cast<int64_t>(size), THEIFImage::kPixelsPerByte) ||
        codedBytes > TBitmap::MaxBytes())
        return false;
    const int angle = parsed->transformFlags & AVIF_TRANSFORM_IROT ? parsed->irot.angle & 3 : 0;
    const int mirror = parsed->transformFlags & AVIF_TRANSFORM_IMIR ? (parsed->imir.mode & 1) : -1;
    const int orientation = OrientationOf(angle, mirror);
    int shownWidth = static_cast<int>(crop.width);
    int shownHeight = static_cast<int>(crop.height);
    if (crop.width > static_cast<uint32_t>(INT32_MAX) || crop.height > static_cast<uint32_t>(INT32_MAX))
        return false;
    OrientedSize(orientation, shownWidth, shownHeight);
    if (shownWidth != expected.Width || shownHeight != expected.Height)
        return false;

    if (!abandon.Proceed() || l.avifDecoderNextImage(decoder.get()) != AVIF_RESULT_OK)
        return false;
    const avifImage* image = decoder->image;
    if (image->width != codedWidth || image->height != codedHeight || (image->alphaPlane != nullptr) != expected.Alpha)
        return false;
    if (!abandon.Proceed())
        return false;

    avifRGBImage rgb;
    l.avifRGBImageSetDefaults(&rgb, image);
    rgb.format = AVIF_RGB_FORMAT_BGRA;
    rgb.depth = 8;
    rgb.alphaPremultiplied = AVIF_FALSE;
    if (stride < 0 || static_cast<uint64_t>(stride) > UINT32_MAX)
        return false;
    const bool whole = orientation == 1 && crop.x == 0 && crop.y == 0 && crop.width == codedWidth &&
                       crop.height == codedHeight;
    if (whole) {
        // Straight into the rows.
        rgb.pixels = origin;
        rgb.rowBytes = static_cast<uint32_t>(stride);
        if (l.avifImageYUVToRGB(image, &rgb) != AVIF_RESULT_OK)
            return false;
    } else {
        // The coded picture first, then its crop turned into the rows.
        const size_t codedStride = size_t{codedWidth} * 4;
        const TBlock coded = AllocateBlock(codedStride * codedHeight);
        if (!coded || codedStride > UINT32_MAX)
            return false;
        rgb.pixels = coded.get();
        rgb.rowBytes = static_cast<uint32_t>(codedStride);
        if (l.avifImageYUVToRGB(image, &rgb) != AVIF_RESULT_OK)
            return false;
        const uint8_t* corner = coded.get() + size_t{crop.y} * codedStride + size_t{crop.x} * 4;
        OrientPixels(corner, static_cast<ptrdiff_t>(codedStride), static_cast<int>(crop.width),
                     static_cast<int>(crop.height), 4, origin, stride, orientation);
    }
    ++gDecoded;
    return true;
}

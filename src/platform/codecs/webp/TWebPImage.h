// The WebP graphic, on libwebp: lossy (VP8), lossless (VP8L), either with
// alpha in the extended format, and animations, of which the first frame is
// shown on the animation's canvas. Decoded, the picture is a bitmap of 32 bits
// a pixel (blue, green, red, alpha; straight alpha, 255 where the file has
// none).
//
// Loading reads the headers (checking the size they declare against the
// bytes present); the pixels are decoded when first shown (a streamed image).
// libwebp needs the whole file in memory (up to kMaxFileBytes) while it
// decodes. Fitted to the window, a still picture is decoded straight at the
// window's size: libwebp scales while decoding, averaging as our shrinking
// does. A file that ends early shows the rows that arrived; the rest stay
// transparent black (opaque black for a picture without alpha).
#pragma once

#include "core/Exception.h"
#include "graphics/TGraphic.h"
#include "graphics/TStreamedImage.h"

#include <cstdint>
#include <string>
#include <vector>

enum class TWebPCompression { Lossy, Lossless, Mixed };

class TWebPImage : public TStreamedImage {
    IMGVIEW_GRAPHIC_CLASS(TWebPImage)
public:
    TWebPImage() = default;
    ~TWebPImage() override;

    // Loading raises EInvalidGraphic naming the reason for a file that is
    // not WebP, whose headers are corrupt, or which declares more pixels than
    // its bytes could describe; decoding (the picture, or an animation's
    // first frame) for data libwebp finds corrupt. EOutOfResources for a file
    // or picture too large to hold.

    std::string FormatName() const override { return "WebP"; }
    // Compression, alpha, whether animated, and the frame count of an
    // animation; a note when the file ends before the picture does.
    std::vector<TGraphicFact> Facts() const override;
    // The picture has transparency: the file says so, or an animation's first
    // frame leaves part of its canvas uncovered.
    bool HasAlpha() const override { return FHasAlpha; }
    // WebP keeps 8 bits a channel: 24 bits a pixel, 32 with alpha.
    int SourceBits() const override { return FHasAlpha ? 32 : 24; }
    // Lossy or lossless; Mixed for an animation whose frames differ.
    TWebPCompression Compression() const { return FCompression; }
    bool Animated() const { return FAnimated; }
    // Frames of an animation (those present in the file); 1 for a still.
    int FrameCount() const { return FFrameCount; }
    // False when the last decode of the whole picture ended before the
    // picture did.
    bool Complete() const { return FComplete; }

    // The largest file read, in bytes: far above what encoders write for the
    // largest picture WebP can hold (16383 x 16383) short of pure noise,
    // and a copy that size stays well below what the pixels may take.
    static constexpr int64_t kMaxFileBytes = int64_t{512} << 20;

    // Pixels a byte of the file may declare beyond the first 16 megapixels
    // (core/DeclaredSize.h). Lossy: every 16 x 16 block codes its prediction
    // modes with fixed probabilities, at least about 3 bits a block, so no
    // VP8 stream passes about 700 pixels a byte (libwebp's encoder reaches
    // 560 on one flat colour). Lossless and animation canvases: libwebp's
    // encoder at its default and its slowest settings reaches about 26000 on
    // one flat colour; only its fastest setting, which codes such a picture
    // in a few dozen bytes, goes beyond, and those files are refused above
    // 16 megapixels.
    static constexpr int64_t kLossyPixelsPerByte = 1024;
    static constexpr int64_t kLosslessPixelsPerByte = 65536;

protected:
    TSize ReadHeader(const TStoredBytes& data) override;
    void ResetFacts() override;
    void DecodeRows(const TStoredBytes& data, TStreamedRows& rows, const std::atomic<bool>* cancel) override;
    bool DecodeScaled(const TStoredBytes& data, uint8_t* pixels, ptrdiff_t stride, int width, int height,
                      std::optional<uint32_t> background, const std::atomic<bool>* cancel) override;

private:
    bool FHasAlpha = false;
    bool FAnimated = false;
    bool FComplete = true;
    int FFrameCount = 0;
    TWebPCompression FCompression = TWebPCompression::Lossy;
};

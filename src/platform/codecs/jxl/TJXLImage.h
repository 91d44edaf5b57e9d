// The JPEG XL graphic, on libjxl and its thread pool: lossy and lossless,
// bare codestreams and the container, alpha (straight: premultiplied files
// are divided back), the codestream's orientation applied, and of an
// animation its first frame. libjxl rounds every sample to 8 bits. The
// result is a bitmap of 32 bits a pixel, so the window fits, shrinks,
// reduces and reads it ahead as it does any bitmap.
//
// The header is read on the loading thread and its size checked against
// the file's bytes (core/DeclaredSize.h) before the pixels are taken; the
// decode then runs on a thread of its own, fed the file a piece at a time,
// and stops between two pieces once abandoned. A file that ends early shows
// what libjxl decoded of it.
#pragma once

#include "core/Exception.h"
#include "graphics/TBitmap.h"
#include "graphics/TColorProfile.h"
#include "graphics/TGraphic.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TJXLImage : public TBitmap {
    IMGVIEW_GRAPHIC_CLASS(TJXLImage)
public:
    TJXLImage() = default;
    ~TJXLImage() override;

    // Reads the first frame. Raises EInvalidGraphic naming the reason for a
    // file that is not JPEG XL, is corrupt, or declares more pixels than its
    // bytes could describe; EOutOfResources for a file or picture too large
    // to hold. A file refused before its pixels are allocated leaves the
    // graphic as it was; one refused while decoding leaves it empty. Sends
    // psStarting and psEnding around the decode, then a change notification.
    void LoadFromStream(TStream& stream) override;

    std::string FormatName() const override { return "JPEG XL"; }
    // Coding (XYB or the original colours), bit depth, alpha, colour
    // profile, HDR transfer, animation, a JPEG kept for reconstruction, and
    // a note when the file ends before the picture does.
    std::vector<TGraphicFact> Facts() const override;
    // Draws the pixels over background (0x00RRGGBB) in place, keeping their
    // alpha bytes: once, and only when the picture has alpha.
    void ComposeOver(uint32_t background) override;

    bool HasAlpha() const override { return FHasAlpha; }
    // 8 bits a channel as shown: 24 bits a pixel, 32 with alpha.
    int SourceBits() const override { return FHasAlpha ? 32 : 24; }
    // Bits a sample as coded.
    int BitDepth() const { return FBitDepth; }
    bool Animated() const { return FAnimated; }
    // False when the file ended before the whole picture was decoded.
    bool Complete() const { return FComplete; }
    // The colours libjxl hands the pixels over in, converted to the
    // display's once decoded.
    std::string ColorProfileNote() const override { return FColorProfile ? FColorProfile->Note() : std::string(); }

    // The largest file read, in bytes.
    static constexpr int64_t kMaxFileBytes = int64_t{512} << 20;
    // Pixels a byte of the file may declare beyond the first 16 megapixels
    // (core/DeclaredSize.h). Every 256 x 256 group has an entry of at least
    // 12 bits in the frame's table of contents: no frame passes about 43000
    // pixels a byte, and libjxl's encoder makes about 7000 of one flat colour.
    static constexpr int64_t kPixelsPerByte = int64_t{1} << 17;

private:
    void ResetFacts();

    bool FHasAlpha = false;
    bool FComposed = false;
    bool FAnimated = false;
    bool FComplete = true;
    bool FOriginalColours = false;
    bool FJpegReconstruction = false;
    int FBitDepth = 0;
    bool FFloat = false;
    std::string FProfile;
    std::string FTransfer;
    std::shared_ptr<const TColorProfile> FColorProfile;
};

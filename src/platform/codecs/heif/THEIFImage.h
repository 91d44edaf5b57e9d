// The HEIF graphic, on libheif: HEIC (HEVC, through libavcodec when it can
// be opened, TAvcodecHevc, else libheif's libde265 plugin) and AVIF (AV1,
// through libavif when it can be opened and takes the file, TAvifDecoder,
// else libheif's dav1d or aom plugin). The primary image is shown, with the
// transforms its file gives (rotation, mirror, clean aperture) applied once,
// by libheif or TAvifDecoder; a grid's tiles are decoded on as many threads
// as the machine has cores. Alpha stays straight in the
// fourth byte; 10- and 12-bit samples are rounded to 8. libheif's RGB (or
// grey) planes are converted straight into the rows, on two threads
// (THeifPlanes). The result is a bitmap of 32 bits a pixel, so the window
// fits, shrinks, reduces and reads it ahead as it does any bitmap; its size
// is told (HeaderRead) as soon as the file's boxes are read, before the
// decode.
//
// Before libheif decodes anything the reader checks what the file declares:
// the primary image's size against the bytes present (core/DeclaredSize.h),
// a grid's tile count against kMaxTiles, and whether a decoder for the
// file's coding is installed ("no decoder for HEVC" when not). libheif's own
// security limits stay on.
#pragma once

#include "core/Exception.h"
#include "graphics/TBitmap.h"
#include "graphics/TColorProfile.h"
#include "graphics/TGraphic.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class THEIFImage : public TBitmap {
    IMGVIEW_GRAPHIC_CLASS(THEIFImage)
public:
    THEIFImage() = default;
    ~THEIFImage() override;

    // Reads the primary image. Raises EInvalidGraphic naming the reason for
    // a file that is not HEIF, is damaged, declares more than its bytes
    // could describe or more tiles than kMaxTiles, or needs a decoder that
    // is not installed; EOutOfResources for a file or picture too large to
    // hold. A file refused before its pixels are allocated leaves the
    // graphic as it was; one refused while decoding leaves it empty. Sends
    // psStarting and psEnding around the decode, then a change notification.
    void LoadFromStream(TStream& stream) override;

    // "HEIC" for HEVC, "AVIF" for AV1, "HEIF" for another coding.
    std::string FormatName() const override;
    // Coding, bit depth, alpha, the grid's tiles, whether a colour profile
    // is present and which, and an HDR transfer (PQ, HLG) when there is one.
    std::vector<TGraphicFact> Facts() const override;
    // Draws the pixels over background (0x00RRGGBB) in place, keeping their
    // alpha bytes: once, and only when the picture has alpha.
    void ComposeOver(uint32_t background) override;

    bool HasAlpha() const override { return FHasAlpha; }
    // 8 bits a channel as shown: 24 bits a pixel, 32 with alpha.
    int SourceBits() const override { return FHasAlpha ? 32 : 24; }
    // The coded samples' bits (8, 10, 12).
    int BitDepth() const { return FBitDepth; }
    // The item type that carries the coded picture ("hvc1", "av01").
    const std::string& Coding() const { return FCoding; }
    // A grid's columns and rows; 0 for a picture that is not a grid.
    int GridColumns() const { return FGridColumns; }
    int GridRows() const { return FGridRows; }
    // The ICC profile, or else the nclx box's colours, converted to the
    // display's once decoded.
    std::string ColorProfileNote() const override { return FColorProfile ? FColorProfile->Note() : std::string(); }

    // The largest file read, in bytes.
    static constexpr int64_t kMaxFileBytes = int64_t{512} << 20;
    // Pixels a byte of the file may declare beyond the first 16 megapixels
    // (core/DeclaredSize.h). HEVC codes at least a flag for every 64 x 64
    // block, AV1 for every 128 x 128 superblock, so no picture of either
    // passes 131072 pixels a byte; libheif's encoder makes about 2600 of one
    // flat colour.
    static constexpr int64_t kPixelsPerByte = int64_t{1} << 17;
    // The most tiles a grid may take: 32 x 32 tiles of 512 x 512 pixels is a
    // quarter of a gigapixel; phones write a few dozen.
    static constexpr uint32_t kMaxTiles = 1024;

private:
    void ResetFacts();

    bool FHasAlpha = false;
    bool FComposed = false;
    int FBitDepth = 0;
    int FGridColumns = 0;
    int FGridRows = 0;
    std::string FCoding;
    std::string FProfile;
    std::string FTransfer;
    std::shared_ptr<const TColorProfile> FColorProfile;
};

// The Targa graphic. This file pair holds TQRNImage together with the Targa
// file header record it keeps (TTGAHeader) and the exception it raises
// (ENotValidImage).
//
// Only uncompressed true-colour files (image type 2) of 16 or 24 bits per
// pixel are read; everything else is refused with a message naming the
// reason. The pixels become a 32-bit bitmap (bytes blue, green, red, 0) that
// the graphic owns and draws.
#pragma once

#include "core/Exception.h"
#include "graphics/TBitmap.h"
#include "graphics/TGraphic.h"

#include <cstdint>
#include <memory>

// The first 18 bytes of a Targa file, field for field as they stand in the
// file. The 16-bit fields are little-endian in the file and are assembled
// from their bytes on load, so the record reads the same on any host.
#pragma pack(push, 1)
struct TTGAHeader {
    uint8_t IDLength = 0;        // bytes of the image ID field after the header
    uint8_t ColorMapType = 0;    // 1 when a colour map follows the ID field
    uint8_t ImageType = 0;       // 2 = uncompressed true-colour
    uint16_t ColorMapStart = 0;  // first colour-map index
    uint16_t ColorMapLength = 0; // colour-map entries
    uint8_t ColorMapDepth = 0;   // bits per colour-map entry
    uint16_t XOrigin = 0;
    uint16_t YOrigin = 0;
    uint16_t Width = 0;          // pixels per row
    uint16_t Height = 0;         // rows
    uint8_t PixelDepth = 0;      // bits per pixel
    uint8_t ImageDescriptor = 0; // bits 0-3 attribute bits, bit 5 top-down, bits 6-7 interleave

    static constexpr int Size = 18;
    // The record of the header bytes as they stand in a file.
    static TTGAHeader FromBytes(const uint8_t (&bytes)[Size]);
};
#pragma pack(pop)
static_assert(sizeof(TTGAHeader) == TTGAHeader::Size, "TTGAHeader keeps the file's 18-byte layout");

// A Targa file this reader does not accept; the message names the reason.
IMGVIEW_EXCEPTION_CLASS(ENotValidImage, EInvalidGraphic);

class TQRNImage : public TGraphic {
    IMGVIEW_GRAPHIC_CLASS(TQRNImage)
public:
    TQRNImage();
    ~TQRNImage() override;

    void Changed(TObject* sender) override;
    // Stretches the bitmap into rect.
    void Draw(TCanvas& canvas, const TRect& rect) override;
    // True without a bitmap or when the bitmap holds no pixels.
    bool GetEmpty() const override;
    // The header's size once a bitmap exists, else 0.
    int GetHeight() const override;
    int GetWidth() const override;
    // The bitmap's fixed halftone palette, or null without a bitmap.
    const TPalette* GetPalette() const override;
    // Reads a whole Targa file from the start of the stream. Raises
    // EReadError when the header is short, ENotValidImage for a header this
    // reader does not accept, and EOutOfResources when the bitmap cannot be
    // made. Pixel data that is missing or unreadable is left black.
    void LoadFromStream(TStream& stream) override;

    // The file's pixel format (pf16bit or pf24bit) once a bitmap exists,
    // else pfCustom.
    TPixelFormat GetSourceFormat() const;
    // Copies the header last read into header when a bitmap exists; leaves
    // header as it was otherwise.
    void GetHeader(TTGAHeader& header) const;
    // The header last read (all zero before any load).
    const TTGAHeader& GetHeader() const { return FHeader; }
    // True once a header has passed every check; never cleared afterwards.
    bool HeaderValid() const { return FHeaderValid; }
    // The decoded pixels, or null before the first load.
    const TBitmap* Bitmap() const { return FBitmap.get(); }
    TBitmap* ShownPixels() override { return FBitmap.get(); }
    int SourceBits() const override { return TBitmap::DirectColourBits(GetSourceFormat()); }

    // Reduces the bitmap to the screen's depth in place, then tells the
    // owner so that the picture and the image control redraw.
    void ReduceToDisplay();

    // The 256-colour halftone palette every Targa bitmap carries.
    static const TPalette& HalftonePalette();

private:
    std::unique_ptr<TBitmap> FBitmap;
    int32_t FWidth = 0;
    int32_t FHeight = 0;
    bool FHeaderValid = false;
    TTGAHeader FHeader;
    TPixelFormat FSourceFormat = pfCustom;
};

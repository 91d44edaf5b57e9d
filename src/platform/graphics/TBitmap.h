// The platform bitmap: pixels in memory in one of the Windows bitmap pixel
// formats, a palette for the indexed formats, and rows addressed by number
// with row 0 at the top. It reads Windows bitmap (.bmp) files itself and
// keeps the file's pixel format.
//
// Pixel layout per format (rows padded to 4 bytes):
//   pf1bit, pf4bit, pf8bit  palette indices, most significant bits first
//   pf15bit                 16-bit little-endian words, x RRRRR GGGGG BBBBB
//   pf16bit                 16-bit little-endian words, RRRRR GGGGGG BBBBB
//   pf24bit                 bytes blue, green, red
//   pf32bit                 bytes blue, green, red, unused
#pragma once

#include "core/TByteBuffer.h"
#include "graphics/TGraphic.h"

#include <cstdint>
#include <memory>

enum TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };

const char* PixelFormatName(TPixelFormat format);
// Bits per pixel of a format; 0 for pfDevice and pfCustom.
int PixelFormatBits(TPixelFormat format);

// The traits of a picture a library reads whole into a bitmap (PNG, WebP,
// TIFF): shrunk to fit like a bitmap, toggled to actual size like a JPEG,
// reduced once loaded, read ahead; known by signature.
constexpr TGraphicTraits ReadWholeTraits(bool (*signature)(const uint8_t* data, size_t size))
{
    return TGraphicTraits{.Fit = TFitRule::Shrink,
                          .TogglesActualSize = true,
                          .Reduce = TReduction::AfterLoad,
                          .ReadAhead = true,
                          .Signature = signature};
}

// Draws width pixels of blue, green, red and straight alpha over background
// (0x00RRGGBB) in place, keeping the alpha bytes:
// c = (c * a + bg * (255 - a) + 127) / 255.
void DrawStraightAlphaRowOver(uint8_t* row, int width, uint32_t background);

class TBitmap : public TGraphic {
    IMGVIEW_GRAPHIC_CLASS(TBitmap)
public:
    TBitmap() = default;
    ~TBitmap() override;

    // Allocates width x height pixels of the given format, all zero (black,
    // or palette index 0). Raises EOutOfResources, leaving the bitmap as it
    // was, when the size is negative or the pixels cannot be held. Sends no
    // change notification.
    void SetSize(int width, int height, TPixelFormat format);
    // Releases the pixels; the bitmap becomes empty.
    void Clear();
    // Takes other's pixels, size, format and palette; other becomes empty.
    // Sends no change notification.
    void TakePixels(TBitmap& other);

    TPixelFormat PixelFormat() const { return FPixelFormat; }
    int64_t BytesPerLine() const { return FBytesPerLine; }
    // Row 0 is the top row. Raises EInvalidGraphicOperation out of range.
    uint8_t* ScanLine(int row);
    const uint8_t* ScanLine(int row) const;

    // Tells one state of the pixels and palette from any other: it changes
    // whenever they may have changed (a row handed out for writing, a new
    // size, a load, a palette) and no two states of any bitmaps share one.
    // A drawing made from the pixels holds while it is unchanged; a row
    // pointer handed out for writing is written before events are processed.
    uint64_t PixelsVersion() const { return FVersion; }

    const TPalette& Palette() const { return FPalette; }
    void SetPalette(const TPalette& palette) override;

    void Draw(TCanvas& canvas, const TRect& rect) override;
    bool GetEmpty() const override { return FWidth == 0 || FHeight == 0; }
    int GetHeight() const override { return FHeight; }
    int GetWidth() const override { return FWidth; }
    // The palette of an indexed bitmap; none for the direct-colour formats.
    const TPalette* GetPalette() const override;
    // Resizing keeps the pixels that stay inside.
    void SetHeight(int value) override;
    void SetWidth(int value) override;
    // Reads a Windows bitmap file.
    void LoadFromStream(TStream& stream) override;
    // A bitmap draws itself.
    TBitmap* ShownPixels() override { return this; }
    // The direct-colour formats' bits; 8 for the others.
    int SourceBits() const override { return DirectColourBits(FPixelFormat); }
    // Bits per pixel of the direct-colour formats (15, 16, 24, 32); 8 for
    // the indexed ones, the device's and custom formats.
    static int DirectColourBits(TPixelFormat format);

    // For a pf32bit bitmap whose fourth byte is straight alpha: every pixel
    // not fully opaque drawn over background (0x00RRGGBB), rounded, its
    // alpha byte kept. Other formats are left alone.
    void DrawStraightAlphaOver(uint32_t background);

    // The largest pixel buffer one bitmap may take, in bytes.
    static int64_t MaxBytes();
    // Lowers (or restores, with 0) the limit: fuzz targets run in less memory.
    static void SetMaxBytes(int64_t bytes);
    // Bytes per row of width pixels of format, padded to 4; -1 when too large.
    static int64_t RowBytes(int width, TPixelFormat format);

private:
    // Keeps the pixels that stay inside and sends a change notification.
    void Resize(int width, int height);
    // A new version: the pixels or the palette may change.
    void Touch();

    TBlock FPixels;
    int FWidth = 0;
    int FHeight = 0;
    int64_t FBytesPerLine = 0;
    TPixelFormat FPixelFormat = pfDevice;
    TPalette FPalette;
    uint64_t FVersion = 0;
};

// Unit qrnGIFimage, a unit of two classes: the viewer's own GIF reader TGIF
// and its exception ENotGIF.
//
// TGIF reads GIF87a and GIF89a files and decodes the first image only, into
// an 8-bit palette bitmap as large as that image (the logical screen, image
// position, animation and disposal are not used). A transparent colour named
// by a graphic control extension ahead of the image is not drawn transparent:
// its palette entry takes the main window's colour at load time.
//
// The LZW decoder is incremental: its whole state lives in the object, it
// hands out one pixel per NextPixel call, and rows go from it through one row
// buffer straight into the bitmap, in interlace order when the image asks.
#pragma once

#include "core/Exception.h"
#include "graphics/TBitmap.h"
#include "graphics/TGraphic.h"

#include <cstdint>
#include <memory>

// Raised for files the reader refuses. A plain Exception on purpose, not an
// EInvalidGraphic: callers that only handle EInvalidGraphic let it pass.
IMGVIEW_EXCEPTION_CLASS(ENotGIF, Exception);

class TGIF : public TGraphic {
    IMGVIEW_GRAPHIC_CLASS(TGIF)
public:
    TGIF();
    ~TGIF() override;

    // Stretches the decoded bitmap into rect; draws nothing before a load.
    void Draw(TCanvas& canvas, const TRect& rect) override;
    bool GetEmpty() const override { return !FBitmap; }
    int GetHeight() const override { return FBitmap ? FImageHeight : 0; }
    int GetWidth() const override { return FBitmap ? FImageWidth : 0; }
    // Reads the GIF from the stream's position and decodes its first image.
    // Raises ENotGIF for a file it refuses and lets the stream's EReadError
    // pass when a single byte is missing. A file that ends inside its
    // logical screen descriptor loads nothing and raises nothing.
    void LoadFromStream(TStream& stream) override;

    // The decoded image (pf8bit, palette applied), or null before a load.
    const TBitmap* Bitmap() const { return FBitmap.get(); }
    TBitmap* ShownPixels() override { return FBitmap.get(); }
    // A graphic control extension with its transparency flag set came
    // before the first image.
    bool TransparentFlag() const { return FTransparent; }
    // The transparent colour index; meaningful only with TransparentFlag().
    uint8_t TransparentIndex() const { return FTransparentIndex; }

private:
    uint8_t ReadByte();
    int ReadPlain(uint8_t* dest, int count);
    bool FillInput();
    void ReturnUnreadInput();
    int ReadSubBlock(uint8_t* dest);
    void SkipSubBlocks();
    void ReadColorTable(int count);
    void ReadExtension();
    bool ReadHeader();
    void StartImage();
    void ResetTable();
    int NextCode();
    int NextPixel();
    void ReadRow(uint8_t* buffer);
    bool DecoderExhausted() const;

    std::unique_ptr<TBitmap> FBitmap;
    // Colour of each pixel value as 0x00BBGGRR; 256 entries, never cleared.
    std::unique_ptr<uint32_t[]> FColorTable;
    uint16_t FColorCount = 0;
    uint16_t FImageWidth = 0;
    uint16_t FImageHeight = 0;
    TStream* FStream = nullptr;

    // Bytes taken from FStream ahead of the reader, so that the byte-wise
    // reads of the format do not each cost a stream call.
    std::unique_ptr<uint8_t[]> FInput;
    int FInputPosition = 0;
    int FInputLength = 0;

    // Bit reader: bytes 0 and 1 carry the last two bytes of the previous
    // data sub-block, the current sub-block follows from byte 2, and the
    // slack after it lets a 24-bit window be read at any meaningful bit.
    uint8_t FBitBuffer[260] = {};
    int32_t FByteCount = 0;
    int32_t FBitCount = 0;
    int32_t FBitPosition = 0;
    bool FEndOfData = false;

    // LZW state.
    int32_t FMinCodeSize = 0;
    int32_t FClearCode = 0;
    int32_t FEndCode = 0;
    int32_t FCodeWidth = 0;
    int32_t FWidthLimit = 0;
    int32_t FNextFree = 0;
    bool FStartFlag = false;
    int32_t FPreviousCode = 0;
    int32_t FFirstChar = 0;
    std::unique_ptr<uint16_t[]> FPrefix;
    std::unique_ptr<uint8_t[]> FSuffix;
    std::unique_ptr<uint8_t[]> FPixelStack;
    int32_t FStackCount = 0;

    bool FInterlaced = false;
    bool FTransparent = false;
    uint8_t FTransparentIndex = 0;
};

// Registers "gif" ("GIF format"); runs after every other unit that registers
// a format, so this reader takes the extension.
void qrnGIFimage_Initialization();
// Unregisters TGIF.
void qrnGIFimage_Finalization();

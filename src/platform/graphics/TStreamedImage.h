// A picture whose reader hands its rows over from the top as it decodes
// them (PNG, WebP). Loading reads only the header and keeps the file's bytes
// (a handle on the file, for a file stream); the pixels are decoded when
// first asked for: whole into a bitmap, for the actual size, or averaged
// straight into the size the window shows, so that fitting a large picture
// costs memory in proportion to the window and not to the picture. A reader
// whose library scales while decoding may do that instead of the averaging.
// Pixels with alpha are drawn over the colour ComposeOver hands over, as
// they are decoded.
#pragma once

#include "core/TByteBuffer.h"
#include "core/TStoredBytes.h"
#include "graphics/TBitmap.h"
#include "graphics/TColorProfile.h"
#include "graphics/TDeferredDecode.h"
#include "graphics/TGraphic.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

class TColorTransform;

// Where a decode puts its rows: row y's memory (width pixels of blue,
// green, red and straight alpha bytes), then word that it is written. Rows
// come from the top, each once; rows never handed over stay as they were.
class TStreamedRows {
public:
    virtual uint8_t* Row(int y) = 0;
    virtual void RowDone(int y) = 0;
    // Every row at once, from a picture the reader decoded whole into frame
    // (the stored width and height, pf32bit): where the rows are a bitmap's
    // shown as stored, frame's pixels become the bitmap's, without a copy,
    // and each row is then done as RowDone does it. False, with frame left
    // as it was, where the rows go elsewhere.
    virtual bool TakeWhole(TBitmap& /*frame*/) { return false; }

protected:
    ~TStreamedRows() = default;
};

// The traits of a streamed format: decoded for the window like a JPEG (at
// the one scale there is, then averaged), toggled to actual size, reduced
// to a 15/16-bit screen as each decode ends, read ahead; known by signature.
constexpr TGraphicTraits StreamedTraits(bool (*signature)(const uint8_t* data, size_t size))
{
    return TGraphicTraits{.Fit = TFitRule::DecodeScaled,
                          .TogglesActualSize = true,
                          .Reduce = TReduction::AfterDecode,
                          .ReadAhead = true,
                          .Signature = signature};
}

// The common part of the streamed formats' graphics; each names its own
// class, with StreamedTraits.
class TStreamedImage : public TGraphic, public TDeferredDecode {
public:
    ~TStreamedImage() override;

    // Takes the bytes from the stream's position to its end and reads the
    // header, between psStarting and psEnding notifications; a refused
    // header leaves the graphic empty and raises the reader's refusal.
    void LoadFromStream(TStream& stream) override;
    bool GetEmpty() const override { return !FData; }
    // The size as shown: the stored one, turned by the orientation.
    int GetWidth() const override { return FShownWidth; }
    int GetHeight() const override { return FShownHeight; }
    // Stretches the decoded bitmap into rect, so the first drawing decodes.
    void Draw(TCanvas& canvas, const TRect& rect) override;

    TBitmap* ShownPixels() override { return FBitmap.get(); }
    TDeferredDecode* Deferred() override { return this; }
    // Remembers background for the decodes to come and draws a decoded
    // bitmap over it, once; a picture without alpha stays as it is.
    void ComposeOver(uint32_t background) override;

    // Decoded at the stored size, or averaged to the screen's: no divisors.
    int StoredWidth() const override { return FShownWidth; }
    int StoredHeight() const override { return FShownHeight; }
    int ScaleDivisor() const override { return 1; }
    int LargestDivisor() const override { return 1; }
    void SetScaleDivisor(int) override {}
    bool IsDecoded() const override { return FBitmap != nullptr; }
    // The whole picture as pf32bit pixels (alpha drawn over the colour
    // handed over, if any), decoded on the first request between psStarting
    // and psEnding notifications. A file that ends early gives the rows
    // that arrived (the rest transparent black); damage the reader refuses
    // raises once, and later requests get what was decoded.
    TBitmap& DecodeNow() override;
    bool DecodesForScreen() const override { return true; }
    void DecodeForScreen(uint8_t* pixels, ptrdiff_t stride, int width, int height) override;
    using TDeferredDecode::PrepareDecodeAt;
    void PrepareDecodeAt(int divisor, int screenWidth, int screenHeight, std::function<void()> ended) override;
    bool DecodePrepared() const override { return FPrepared != nullptr; }
    TBlock TakePreparedScreenPixels(int width, int height) override;

    // Stored rows the last DecodeNow delivered: the stored height (the
    // shown width, for an orientation that turns a quarter) unless the file
    // broke off; 0 before.
    int RowsDecoded() const { return FRowsDecoded; }

    // The colours the header named (ReadHeader sets them): converted to the
    // display's as rows come in for the actual size, and once averaged for
    // the screen (before alpha is drawn over the window's colour, row by row).
    std::string ColorProfileNote() const override { return FColorProfile ? FColorProfile->Note() : std::string(); }
    const TColorProfile* ColorProfile() const { return FColorProfile.get(); }

protected:
    TStreamedImage();
    // Stops a decode prepared ahead and waits for it. A reader's destructor
    // calls it first: that decode calls the reader's virtuals.
    void StopPreparedDecode();

    struct TSize {
        int Width = 0;
        int Height = 0;
        // How the rows are turned to be shown (1 to 8); the decodes below
        // always deliver the stored rows, and this class turns them.
        int Orientation = 1;
    };
    // Reads the header of data and the facts it gives; the stored size (at
    // least 1 x 1, no more pixels than the data can describe) and the
    // orientation. Raises the reader's refusal.
    virtual TSize ReadHeader(const TStoredBytes& data) = 0;
    // Forgets the facts of the last header.
    virtual void ResetFacts() = 0;
    // For ReadHeader: the colours the file's pixels are in (null: as stored).
    void SetColorProfile(std::shared_ptr<const TColorProfile> profile) { FColorProfile = std::move(profile); }
    // Decodes data's rows into rows, from the top. Called with cancel on a
    // thread of the graphic's own (a decode prepared ahead), to stop between
    // rows once it is raised; without, on the caller's thread, which must
    // keep answering its user meanwhile (the reader decodes on a thread of
    // its own and waits). Raises the reader's refusal for damaged data (the
    // rows delivered so far stay).
    virtual void DecodeRows(const TStoredBytes& data, TStreamedRows& rows, const std::atomic<bool>* cancel) = 0;
    // Decodes straight to width x height (of the stored orientation) 0xFFRRGGBB words, row y at pixels
    // + y * stride, alpha drawn over background (0x00RRGGBB) when given,
    // where the library scales as well as the averaging does; false to
    // leave it to the averaging (the default).
    virtual bool DecodeScaled(const TStoredBytes& /*data*/, uint8_t* /*pixels*/, ptrdiff_t /*stride*/, int /*width*/,
                              int /*height*/, std::optional<uint32_t> /*background*/,
                              const std::atomic<bool>* /*cancel*/)
    {
        return false;
    }

private:
    class TPreparedDecode;

    // The decode for the screen, on whichever thread; what DecodeForScreen
    // and a prepared decode share.
    void ScreenDecode(const TStoredBytes& data, uint8_t* pixels, ptrdiff_t stride, int width, int height,
                      std::optional<uint32_t> background, const std::atomic<bool>* cancel);
    // Decodes into pixels, averaged to width x height at the stored
    // orientation, with colours converted when color is given.
    void ShrinkInto(const TStoredBytes& data, uint8_t* pixels, ptrdiff_t stride, int width, int height,
                    std::optional<uint32_t> background, const TColorTransform* color,
                    const std::atomic<bool>* cancel);
    std::optional<uint32_t> Background() const;
    std::unique_ptr<TPreparedDecode> TakePrepared(int width, int height);
    void Notify(TProgressStage stage, uint8_t percent);

    std::shared_ptr<const TStoredBytes> FData;
    std::shared_ptr<const TColorProfile> FColorProfile;
    int FWidth = 0;
    int FHeight = 0;
    int FShownWidth = 0;
    int FShownHeight = 0;
    int FRowsDecoded = 0;
    std::shared_ptr<TBitmap> FBitmap;
    std::optional<uint32_t> FBackground;
    bool FBitmapComposed = false;
    std::unique_ptr<TPreparedDecode> FPrepared;
    const uint8_t* FPreparedPixels = nullptr;
    int FPreparedWidth = 0;
    int FPreparedHeight = 0;
};

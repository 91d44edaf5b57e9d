// The platform's JPEG graphic, on libjpeg's classic interface. It keeps the
// file's bytes (in memory, or, loaded from a file stream, a handle on the
// file to read them back from) and reads only the header when loaded; the
// pixels are decoded on first request (DecodedBitmap, or the first Draw) at
// the chosen Scale and PixelFormat, with progress notifications on the way.
#pragma once

#include "core/Exception.h"
#include "core/TStoredBytes.h"
#include "graphics/Orientation.h"
#include "graphics/TBitmap.h"
#include "graphics/TColorProfile.h"
#include "graphics/TDeferredDecode.h"
#include "graphics/TGraphic.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A fatal libjpeg error; the message is "JPEG error #<libjpeg message code>".
IMGVIEW_EXCEPTION_CLASS(EJPEG, EInvalidGraphic);

// Decode scale: 1/1, 1/2, 1/4, 1/8.
enum TJPEGScale : uint8_t { jsFullSize, jsHalf, jsQuarter, jsEighth };
// Colour depth of the decoded bitmap: true colour, or at most 236 colours.
enum TJPEGPixelFormat : uint8_t { jf24Bit, jf8Bit };

// Where a decode puts its rows (codecs/jpeg/TJPEGRowSink.h).
class TJPEGRowSink;

class TJPEGImage : public TGraphic, public TDeferredDecode {
    IMGVIEW_GRAPHIC_CLASS(TJPEGImage)
public:
    // Starts empty at jsFullSize, with the pixel format fixed for this
    // screen by JPEG_Initialization.
    TJPEGImage();
    ~TJPEGImage() override;

    TJPEGScale Scale() const { return FScale; }
    // A different value drops the decoded bitmap and sends a change
    // notification; the current value changes nothing.
    void SetScale(TJPEGScale value);
    TJPEGPixelFormat PixelFormat() const { return FPixelFormat; }
    // Same rules as SetScale.
    void SetPixelFormat(TJPEGPixelFormat value);

    // Facts of the loaded file's header: one grey component; several scans.
    bool Grayscale() const { return FGrayscale; }
    bool ProgressiveEncoding() const { return FProgressive; }

    // The decoded pixels: pf24bit (blue, green, red), or pf8bit with a
    // palette when the colours are quantised (jf8Bit, or a greyscale file).
    // Decodes on the first request; later requests, including those made by
    // progress handlers while decoding runs, return the same bitmap. A
    // failed decode raises once and leaves what was decoded (possibly an
    // empty bitmap) for later requests. Raises EJPEG for libjpeg's fatal
    // errors and EOutOfResources for an image too large to hold. Progress
    // handlers run inside; the graphic must outlive the call.
    TBitmap& DecodedBitmap();
    // True once decoding has begun (the bitmap DecodedBitmap returns exists).
    bool IsDecoded() const override { return FBitmap != nullptr; }
    // The decoded bitmap once decoding has begun; never starts a decode.
    TBitmap* ShownPixels() override { return FBitmap.get(); }
    // Decodes at the current scale straight into a picture of width x
    // height (at least 1 x 1, at most GetWidth() x GetHeight()) for the
    // screen: 0xFFRRGGBB words, row y at pixels + y * stride bytes, each
    // decoded row averaged in as it comes, so the decoded size is never
    // held whole. What is not decoded stays black. Same progress
    // notifications and errors as DecodedBitmap; IsDecoded stays false, and
    // a handler asking for DecodedBitmap meanwhile starts a decode of its
    // own. For true colour only: the colours are not quantised.
    void DecodeForScreen(uint8_t* pixels, ptrdiff_t stride, int width, int height) override;

    // Starts, on a thread of its own, the decode a later request is expected
    // to make: DecodedBitmap at scale (screenWidth and screenHeight 0), or
    // DecodeForScreen at scale and that size. Nothing else changes: no
    // notification, the graphic stays undecoded. The request that matches
    // (same scale, pixel format and size) waits for the prepared decode, if
    // it is still running, and takes its pixels instead of decoding, with
    // the notifications a decode raises; a prepared decode that failed is
    // done again by the request, which then fails as a decode does. Any
    // other request, a change of data, or destruction, stops it and drops it.
    // ended, when given, is called on the decode's thread as it ends.
    void PrepareDecode(TJPEGScale scale, int screenWidth, int screenHeight, std::function<void()> ended = {});
    // Whether a decode was prepared and not yet taken or dropped.
    bool DecodePrepared() const override { return FPrepared != nullptr; }
    // For DecodeForScreen at width x height and the current scale: the
    // pixels a prepared decode made (rows of width * 4 bytes), to be passed
    // straight back to DecodeForScreen, which then decodes nothing. Waits
    // for the decode; null when none was prepared for this, or it failed.
    TBlock TakePreparedScreenPixels(int width, int height) override;

    // The deferred decode, in divisors of the stored size.
    TDeferredDecode* Deferred() override { return this; }
    // The full-size picture as shown: the stored size, turned by the
    // orientation.
    int StoredWidth() const override { return OrientationSwapsAxes(Orientation()) ? FStoredHeight : FStoredWidth; }
    int StoredHeight() const override { return OrientationSwapsAxes(Orientation()) ? FStoredWidth : FStoredHeight; }
    int ScaleDivisor() const override { return 1 << FScale; }
    void SetScaleDivisor(int divisor) override;
    TBitmap& DecodeNow() override { return DecodedBitmap(); }
    bool DecodesForScreen() const override { return FPixelFormat == jf24Bit; }
    int SourceBits() const override { return FPixelFormat == jf24Bit ? 24 : 8; }
    using TDeferredDecode::PrepareDecodeAt;
    void PrepareDecodeAt(int divisor, int screenWidth, int screenHeight, std::function<void()> ended) override;
    // The scale of a divisor (1, 2, 4 or 8; others to the largest below).
    static TJPEGScale ScaleOf(int divisor);

    // The APP2 ICC profile, read when the file is loaded; its colours are
    // converted to the display's after each decode, at the decoded size.
    std::string ColorProfileNote() const override { return FColorProfile ? FColorProfile->Note() : std::string(); }
    const TColorProfile* ColorProfile() const { return FColorProfile.get(); }

    // Stretches DecodedBitmap into rect, so the first drawing decodes.
    void Draw(TCanvas& canvas, const TRect& rect) override;
    // False once data has been loaded, even zero bytes of it.
    bool GetEmpty() const override { return !FHasData; }
    // The decoded bitmap's size; before decoding, the size decoding at the
    // current scale will produce (the stored size at jsFullSize), turned by
    // the orientation the file's EXIF block gives.
    int GetHeight() const override;
    int GetWidth() const override;
    // Takes the bytes from the stream's position to its end and reads the
    // header (when there is at least one byte); a file stream is left at
    // its end, its file kept open to decode from. Raises EJPEG for a file
    // libjpeg does not take as JPEG.
    void LoadFromStream(TStream& stream) override;

    // The pixel format new graphics start with.
    static TJPEGPixelFormat DefaultPixelFormat();

    // Milliseconds of a monotonic clock; the running progress notification
    // is throttled on it. Tests put a hand-driven clock here (null restores
    // the system's).
    using TTickSource = uint64_t (*)();
    static void SetTickSource(TTickSource source);

    // Where a decode puts its rows.
    using TRowSink = TJPEGRowSink;

private:
    // The libjpeg session (codecs/jpeg/TJPEGDecoder.h) sends the running
    // progress notifications.
    friend class TJPEGDecoder;
    class TPreparedDecode;

    void Decode(TBitmap& bitmap);
    void Decode(TRowSink& sink, bool forScreen);
    // The decode itself, at scale and format from data into sink. image
    // gets the notifications (null: none, for a prepared decode); cancel,
    // when set, stops it as an aborting handler would.
    static void RunDecode(const TStoredBytes& data, const TColorProfile* profile, TRowSink& sink, bool forScreen,
                          TJPEGScale scale, TJPEGPixelFormat format, TJPEGImage* image,
                          const std::atomic<bool>* cancel);
    // What a successful decode reports once its rows are in.
    void NotifyDecoded();
    // The prepared decode when it is the one for this request, finished;
    // any other is stopped and dropped.
    std::unique_ptr<TPreparedDecode> TakePrepared(int screenWidth, int screenHeight);
    void ComputeScaledSize() const;

    std::shared_ptr<const TStoredBytes> FData;
    std::shared_ptr<const TColorProfile> FColorProfile;
    bool FHasData = false;
    int FStoredWidth = 0;
    int FStoredHeight = 0;
    bool FGrayscale = false;
    bool FProgressive = false;
    TJPEGScale FScale = jsFullSize;
    TJPEGPixelFormat FPixelFormat;
    bool FPaletteModified = false;
    std::shared_ptr<TBitmap> FBitmap;
    // A bitmap dropped (by a new scale or new data) while it was being
    // decoded, kept so that the reference handed out stays valid.
    std::shared_ptr<TBitmap> FRetiredBitmap;
    std::unique_ptr<TPreparedDecode> FPrepared;
    // Prepared pixels handed out for DecodeForScreen, and what they show.
    const uint8_t* FPreparedPixels = nullptr;
    int FPreparedWidth = 0;
    int FPreparedHeight = 0;
    TJPEGScale FPreparedScale = jsFullSize;
    mutable bool FScaledSizeValid = false;
    mutable int FScaledWidth = 0;
    mutable int FScaledHeight = 0;
};

// The JPEG unit: fixes the default pixel format from the screen (8 bits per
// pixel or fewer: jf8Bit) and registers TJPEGImage for "jpeg" and "jpg".
void JPEG_Initialization();
// Unregisters TJPEGImage (and every class derived from it).
void JPEG_Finalization();

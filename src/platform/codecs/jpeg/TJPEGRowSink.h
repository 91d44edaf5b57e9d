// Where the JPEG graphic's decode puts its rows: the interface the decoder
// writes through (TJPEGRowSink, which TJPEGImage calls TRowSink), and its
// two kinds, into a bitmap of the output's size (TJPEGBitmapSink) and
// averaged into a smaller picture, on a thread of its own for a large one
// (TJPEGShrinkSink). A unit of these three classes, under the interface's
// name, with the conversion of libjpeg's CMYK rows and palettes they share.
// Internal to codecs/jpeg: it includes libjpeg's header, which TJPEGImage.h
// does not.
#pragma once

#include "graphics/RowShrinker.h"
#include "graphics/TBitmap.h"
#include "graphics/TColorTransform.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

// Where the decoded rows go. Row gives the memory for output row y (rows
// of the output colour space, asked for at most kRowsPerRead at a time);
// RowsRead says that rows top to top + count - 1 are written. Neither
// raises: they run between libjpeg's calls.
class TJPEGRowSink {
public:
    // Rows asked of libjpeg per call; it may return fewer.
    static constexpr JDIMENSION kRowsPerRead = 16;

    virtual ~TJPEGRowSink() = default;
    // Before Begin: the conversion of the picture's colours to the
    // display's (null: none). CMYK rows go through it in place of the plain
    // conversion; RGB rows are converted once they are at the sink's size.
    void SetColorTransform(std::shared_ptr<const TColorTransform> transform) { FColor = std::move(transform); }
    // Once the output's size and kind are known, before any row: makes
    // room (may raise). Rows are quantised (one byte a pixel, a palette to
    // come), CMYK (four bytes), or as the sink asked for.
    virtual void Begin(int width, int height, bool quantized, bool cmyk) = 0;
    virtual void SetPalette(const TPalette&) {}
    virtual uint8_t* Row(JDIMENSION y) = 0;
    virtual void RowsRead(JDIMENSION top, JDIMENSION count) = 0;
    // Before a progress notification: the rows read so far are all in
    // what the handlers may look at.
    virtual void Drain() {}
    // After the last row, or a failure: everything read is in.
    virtual void Finish() {}

protected:
    std::shared_ptr<const TColorTransform> FColor;
};

// The palette of libjpeg's quantised colours: grey levels, RGB, or CMYK
// converted as the pixels are.
TPalette QuantizedPalette(const jpeg_decompress_struct& cinfo);

// Rows into a bitmap of the output's size: 8-bit quantised, or blue, green,
// red (CMYK goes through a few rows of its own and is converted). With an
// orientation other than 1 the bitmap takes the turned size, and each row
// goes through a few rows of the sink's own to where the orientation puts it.
class TJPEGBitmapSink final : public TJPEGRowSink {
public:
    explicit TJPEGBitmapSink(TBitmap& bitmap, int orientation = 1) : FBitmap(bitmap), FOrientation(orientation) {}

    void Begin(int width, int height, bool quantized, bool cmyk) override;
    void SetPalette(const TPalette& palette) override { FBitmap.SetPalette(palette); }
    uint8_t* Row(JDIMENSION y) override;
    void RowsRead(JDIMENSION top, JDIMENSION count) override;

private:
    uint8_t* Turned(JDIMENSION y) { return FTurnRows.data() + size_t{FWidth} * FBytes * (y % kRowsPerRead); }
    void Place(const uint8_t* row, JDIMENSION y);

    TBitmap& FBitmap;
    const int FOrientation;
    JDIMENSION FWidth = 0;
    JDIMENSION FHeight = 0;
    int FBytes = 3;
    std::vector<uint8_t> FCmykRows;
    std::vector<uint8_t> FTurnRows;
};

// Rows averaged into a smaller picture as they come, through a ring of rows
// of blue, green, red, unused words (or CMYK, converted in place). For a
// large picture the averaging runs on a thread of its own, beside libjpeg:
// libjpeg fills the ring while the averaging empties it, and neither waits
// for the other unless the ring is full or empty. With an orientation other
// than 1, width x height is the shown size: the rows are averaged into a
// picture of the sink's own of the stored orientation, which Finish turns
// into pixels. The colours of each averaged row are converted as soon as
// the row is complete, by whichever thread averaged it: beside libjpeg for a
// large picture, so that converting costs the window nothing it waits for.
class TJPEGShrinkSink final : public TJPEGRowSink {
public:
    TJPEGShrinkSink(uint8_t* pixels, ptrdiff_t stride, int width, int height, int orientation = 1);
    ~TJPEGShrinkSink() override { Finish(); }
    TJPEGShrinkSink(const TJPEGShrinkSink&) = delete;
    TJPEGShrinkSink& operator=(const TJPEGShrinkSink&) = delete;

    void Begin(int width, int height, bool /*quantized: never asked for*/, bool cmyk) override;
    uint8_t* Row(JDIMENSION y) override;
    void RowsRead(JDIMENSION top, JDIMENSION count) override;
    void Drain() override;
    // Waits for the averaging, converts the colours of the rows no source
    // row completed (a picture cut short) and turns the picture (once).
    void Finish() override;

private:
    // Pictures of at least this many pixels are averaged beside libjpeg.
    static constexpr int64_t kParallelShrinkPixels = 2'000'000;
    static constexpr JDIMENSION kRingRows = 4 * kRowsPerRead;

    uint8_t* Slot(JDIMENSION y)
    {
        return reinterpret_cast<uint8_t*>(FRows.data() + size_t{FSourceWidth} * (y % FRing));
    }

    void Work();
    // Converts the colours of the averaged rows up to end (excluded).
    void ConvertAveraged(int end);

    uint8_t* const FPixels;
    const ptrdiff_t FStride;
    const int FOrientation;
    // Where the averaging writes: pixels, or the box to be turned.
    int FWidth;
    int FHeight;
    std::vector<uint32_t> FBox;
    bool FTurned = false;
    JDIMENSION FSourceWidth = 0;
    bool FCmyk = false;
    JDIMENSION FRing = kRowsPerRead;
    std::vector<uint32_t> FRows;
    std::optional<TRowShrinker> FShrinker;
    std::thread FWorker;
    std::mutex FMutex;
    std::condition_variable FProducedChanged;
    std::condition_variable FConsumedChanged;
    JDIMENSION FProduced = 0; // rows libjpeg has written
    JDIMENSION FConsumed = 0; // rows averaged in
    bool FDone = false;
    int FConvertedRows = 0; // averaged rows whose colours are converted
};

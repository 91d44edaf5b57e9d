#include "codecs/jpeg/TJPEGRowSink.h"

#include "core/Exception.h"
#include "graphics/Orientation.h"

#include <algorithm>

namespace {

// CMYK files come from Adobe software, which stores the inks inverted (255
// is no ink), so a channel times black over 255 is already the light that
// passes: c * k / 255 is red, m * k / 255 green, y * k / 255 blue, rounded.
// This is also how djpeg writes such files as PPM.
inline uint8_t InkTimesBlack(unsigned ink, unsigned black) { return static_cast<uint8_t>((ink * black + 127) / 255); }

// To blue, green, red (Bytes 3) or blue, green, red, 255 (Bytes 4); in
// place for 4.
template <int Bytes>
void CmykRowToBgr(const uint8_t* cmyk, uint8_t* bgr, JDIMENSION width)
{
    for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, bgr += Bytes) {
        const uint8_t c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        bgr[0] = InkTimesBlack(y, k);
        bgr[1] = InkTimesBlack(m, k);
        bgr[2] = InkTimesBlack(c, k);
        if constexpr (Bytes == 4)
            bgr[3] = 0xFF;
    }
}

} // namespace

TPalette QuantizedPalette(const jpeg_decompress_struct& cinfo)
{
    TPalette palette(static_cast<size_t>(std::clamp(cinfo.actual_number_of_colors, 0, 256)));
    const int components = cinfo.out_color_components;
    for (size_t i = 0; i < palette.size(); ++i) {
        const auto channel = [&](int c) { return static_cast<uint8_t>(cinfo.colormap[c][i]); };
        if (components == 1)
            palette[i] = {channel(0), channel(0), channel(0), 0};
        else if (components == 4)
            palette[i] = {InkTimesBlack(channel(0), channel(3)), InkTimesBlack(channel(1), channel(3)),
                          InkTimesBlack(channel(2), channel(3)), 0};
        else
            palette[i] = {channel(0), channel(1), channel(2), 0};
    }
    return palette;
}

void TJPEGBitmapSink::Begin(int width, int height, bool quantized, bool cmyk)
{
    int shownWidth = width;
    int shownHeight = height;
    OrientedSize(FOrientation, shownWidth, shownHeight);
    FBitmap.SetSize(shownWidth, shownHeight, quantized ? pf8bit : pf24bit);
    FWidth = static_cast<JDIMENSION>(width);
    FHeight = static_cast<JDIMENSION>(height);
    FBytes = quantized ? 1 : 3;
    if (cmyk)
        FCmykRows.resize(size_t{FWidth} * 4 * kRowsPerRead);
    if (FOrientation != 1)
        FTurnRows.resize(size_t{FWidth} * static_cast<size_t>(FBytes) * kRowsPerRead);
}

uint8_t* TJPEGBitmapSink::Row(JDIMENSION y)
{
    if (!FCmykRows.empty())
        return FCmykRows.data() + size_t{FWidth} * 4 * (y % kRowsPerRead);
    if (FOrientation != 1)
        return Turned(y);
    return FBitmap.ScanLine(static_cast<int>(y));
}

void TJPEGBitmapSink::Place(const uint8_t* row, JDIMENSION y)
{
    PlaceOrientedRow(row, static_cast<int>(y), static_cast<int>(FWidth), static_cast<int>(FHeight), FBytes,
                     FBitmap.ScanLine(0), static_cast<ptrdiff_t>(FBitmap.BytesPerLine()), FOrientation);
}

void TJPEGBitmapSink::RowsRead(JDIMENSION top, JDIMENSION count)
{
    for (JDIMENSION y = top; y < top + count; ++y) {
        // The row at the decoded orientation, in blue, green, red.
        uint8_t* bgr = FOrientation != 1 ? Turned(y) : FBitmap.ScanLine(static_cast<int>(y));
        if (!FCmykRows.empty()) {
            if (FColor)
                FColor->ConvertRow(Row(y), bgr, static_cast<int>(FWidth));
            else
                CmykRowToBgr<3>(Row(y), bgr, FWidth);
        } else if (FColor && FBitmap.PixelFormat() == pf24bit) {
            FColor->ConvertRow(bgr, bgr, static_cast<int>(FWidth));
        }
        if (FOrientation != 1)
            Place(bgr, y);
    }
}

TJPEGShrinkSink::TJPEGShrinkSink(uint8_t* pixels, ptrdiff_t stride, int width, int height, int orientation)
    : FPixels(pixels), FStride(stride), FOrientation(ValidOrientation(orientation)), FWidth(width), FHeight(height)
{
    if (FOrientation == 1)
        return;
    OrientedSize(FOrientation, FWidth, FHeight);
    // What is not decoded stays black, as in pixels.
    FBox.assign(static_cast<size_t>(std::max(FWidth, 0)) * static_cast<size_t>(std::max(FHeight, 0)), 0xFF000000u);
}

void TJPEGShrinkSink::Begin(int width, int height, bool /*quantized: never asked for*/, bool cmyk)
{
    if (FWidth > width || FHeight > height)
        throw EInvalidGraphicOperation("A JPEG picture cannot be shrunk to a larger size");
    FSourceWidth = static_cast<JDIMENSION>(width);
    FCmyk = cmyk;
    const bool parallel =
        int64_t{width} * height >= kParallelShrinkPixels && std::thread::hardware_concurrency() >= 2;
    FRing = parallel ? kRingRows : kRowsPerRead;
    FRows.resize(size_t{FSourceWidth} * FRing);
    if (FOrientation == 1)
        FShrinker.emplace(width, height, FWidth, FHeight, FPixels, FStride);
    else
        FShrinker.emplace(width, height, FWidth, FHeight, reinterpret_cast<uint8_t*>(FBox.data()),
                          ptrdiff_t{FWidth} * 4);
    if (parallel)
        FWorker = std::thread([this] { Work(); });
}

uint8_t* TJPEGShrinkSink::Row(JDIMENSION y)
{
    if (FWorker.joinable()) {
        // The row that had this place in the ring must be averaged in.
        std::unique_lock lock(FMutex);
        FConsumedChanged.wait(lock, [&] { return FConsumed + FRing > y; });
    }
    return Slot(y);
}

void TJPEGShrinkSink::RowsRead(JDIMENSION top, JDIMENSION count)
{
    if (FCmyk)
        for (JDIMENSION y = top; y < top + count; ++y) {
            if (FColor)
                FColor->ConvertRow(Slot(y), Slot(y), static_cast<int>(FSourceWidth));
            else
                CmykRowToBgr<4>(Slot(y), Slot(y), FSourceWidth);
        }
    if (!FWorker.joinable()) {
        for (JDIMENSION y = top; y < top + count; ++y)
            FShrinker->AddRow(reinterpret_cast<const uint32_t*>(Slot(y)));
        ConvertAveraged(FShrinker->RowsDone());
        return;
    }
    {
        const std::lock_guard lock(FMutex);
        FProduced = top + count;
    }
    FProducedChanged.notify_one();
}

void TJPEGShrinkSink::Drain()
{
    if (!FWorker.joinable())
        return;
    std::unique_lock lock(FMutex);
    FConsumedChanged.wait(lock, [&] { return FConsumed == FProduced; });
}

void TJPEGShrinkSink::Finish()
{
    if (FWorker.joinable()) {
        {
            const std::lock_guard lock(FMutex);
            FDone = true;
        }
        FProducedChanged.notify_one();
        FWorker.join();
    }
    // What no source row completed (the decode stopped short) is converted
    // too, as the rows averaged were.
    ConvertAveraged(FHeight);
    if (FOrientation != 1 && !FTurned) {
        FTurned = true;
        OrientPixels(reinterpret_cast<const uint8_t*>(FBox.data()), ptrdiff_t{FWidth} * 4, FWidth, FHeight, 4, FPixels,
                     FStride, FOrientation);
    }
}

void TJPEGShrinkSink::Work()
{
    JDIMENSION next = 0;
    for (;;) {
        JDIMENSION produced = 0;
        {
            std::unique_lock lock(FMutex);
            FProducedChanged.wait(lock, [&] { return FProduced > next || FDone; });
            produced = FProduced;
            if (produced == next && FDone)
                return;
        }
        for (; next < produced; ++next)
            FShrinker->AddRow(reinterpret_cast<const uint32_t*>(Slot(next)));
        ConvertAveraged(FShrinker->RowsDone());
        {
            const std::lock_guard lock(FMutex);
            FConsumed = next;
        }
        FConsumedChanged.notify_all();
    }
}

void TJPEGShrinkSink::ConvertAveraged(int end)
{
    // RGB colours are converted at the screen's size, where it costs least,
    // before the turn (the box is at the decoded orientation); CMYK went
    // through the profile row by row already.
    if (!FColor || FCmyk || end <= FConvertedRows)
        return;
    uint8_t* const first = FOrientation != 1 ? reinterpret_cast<uint8_t*>(FBox.data()) : FPixels;
    const ptrdiff_t stride = FOrientation != 1 ? ptrdiff_t{FWidth} * 4 : FStride;
    FColor->ConvertRows(first + stride * FConvertedRows, stride, FWidth, end - FConvertedRows);
    FConvertedRows = end;
}

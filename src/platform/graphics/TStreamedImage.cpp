#include "graphics/TStreamedImage.h"

#include "core/Exception.h"
#include "core/TStartupTrace.h"
#include "core/TStream.h"
#include "graphics/Orientation.h"
#include "graphics/RowShrinker.h"
#include "graphics/TCanvas.h"
#include "graphics/TColorTransform.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Rows straight into a bitmap of the picture's shown size: in place when
// it is shown as stored, else each through a row of its own to where the
// orientation puts it.
class TBitmapRows final : public TStreamedRows {
public:
    TBitmapRows(TBitmap& bitmap, int storedWidth, int storedHeight, int orientation,
                std::optional<uint32_t> background, const TColorTransform* color)
        : FBitmap(bitmap), FWidth(storedWidth), FHeight(storedHeight), FOrientation(orientation),
          FBackground(background), FColor(color)
    {
        if (FOrientation != 1)
            FRow.resize(static_cast<size_t>(storedWidth));
    }
    uint8_t* Row(int y) override
    {
        return FOrientation == 1 ? FBitmap.ScanLine(y) : reinterpret_cast<uint8_t*>(FRow.data());
    }
    void RowDone(int y) override
    {
        uint8_t* row = Row(y);
        if (FColor)
            FColor->ConvertRow(row, row, FWidth);
        if (FBackground)
            DrawStraightAlphaRowOver(row, FWidth, *FBackground);
        if (FOrientation != 1)
            PlaceOrientedRow(row, y, FWidth, FHeight, 4, FBitmap.ScanLine(0), static_cast<ptrdiff_t>(FBitmap.BytesPerLine()),
                             FOrientation);
        FRows = y + 1;
    }
    bool TakeWhole(TBitmap& frame) override
    {
        if (FOrientation != 1 || frame.GetWidth() != FWidth || frame.GetHeight() != FHeight ||
            frame.PixelFormat() != pf32bit || FBitmap.GetWidth() != FWidth || FBitmap.GetHeight() != FHeight)
            return false;
        FBitmap.TakePixels(frame);
        for (int y = 0; y < FHeight; ++y)
            RowDone(y);
        return true;
    }
    int Rows() const { return FRows; }

private:
    int FRows = 0;
    TBitmap& FBitmap;
    const int FWidth;
    const int FHeight;
    const int FOrientation;
    const std::optional<uint32_t> FBackground;
    std::vector<uint32_t> FRow;
    const TColorTransform* const FColor;
};

// Rows averaged into the screen's picture as they come: one row of the
// picture is held at a time.
class TShrinkRows final : public TStreamedRows {
public:
    // color, when given, converts each row before alpha is drawn over the
    // background (only then: opaque rows are converted once averaged).
    TShrinkRows(int srcWidth, int srcHeight, uint8_t* pixels, ptrdiff_t stride, int width, int height,
                std::optional<uint32_t> background, const TColorTransform* color)
        : FShrinker(srcWidth, srcHeight, width, height, pixels, stride), FWidth(srcWidth), FBackground(background),
          FColor(color), FRow(static_cast<size_t>(srcWidth))
    {
    }
    uint8_t* Row(int) override { return reinterpret_cast<uint8_t*>(FRow.data()); }
    void RowDone(int) override
    {
        if (FColor)
            FColor->ConvertRow(reinterpret_cast<uint8_t*>(FRow.data()), reinterpret_cast<uint8_t*>(FRow.data()),
                               FWidth);
        if (FBackground)
            DrawStraightAlphaRowOver(reinterpret_cast<uint8_t*>(FRow.data()), FWidth, *FBackground);
        FShrinker.AddRow(FRow.data());
    }

private:
    TRowShrinker FShrinker;
    const int FWidth;
    const std::optional<uint32_t> FBackground;
    const TColorTransform* const FColor;
    std::vector<uint32_t> FRow;
};

void FillBlack(uint8_t* pixels, ptrdiff_t stride, int width, int height)
{
    for (int y = 0; y < height; ++y)
        std::fill_n(reinterpret_cast<uint32_t*>(pixels + stride * y), width, 0xFF000000u);
}

} // namespace

// A decode for the screen made ahead of the request for it, on a thread of
// its own. The thread reads only what it was given and writes only this
// object's results, which the graphic reads once the thread has been joined.
class TStreamedImage::TPreparedDecode {
public:
    TPreparedDecode(TStreamedImage& image, std::shared_ptr<const TStoredBytes> data, int width, int height,
                    std::optional<uint32_t> background, std::function<void()> ended)
        : Width(width), Height(height), Background(background), FImage(image), FData(std::move(data)),
          FEnded(std::move(ended))
    {
        FThread = std::thread([this] { Run(); });
    }
    ~TPreparedDecode() { Stop(); }
    TPreparedDecode(const TPreparedDecode&) = delete;
    TPreparedDecode& operator=(const TPreparedDecode&) = delete;

    void Wait()
    {
        if (FThread.joinable())
            FThread.join();
    }
    void Stop()
    {
        FCancel.store(true, std::memory_order_relaxed);
        Wait();
    }

    const int Width;
    const int Height;
    const std::optional<uint32_t> Background;
    // Valid after Wait.
    bool Succeeded = false;
    TBlock Pixels;

private:
    void Run() noexcept
    {
        TStartupTrace::Mark("decode ahead begins");
        try {
            const auto stride = static_cast<ptrdiff_t>(Width) * 4;
            TBlock pixels = AllocateBlock(static_cast<size_t>(stride) * static_cast<size_t>(Height));
            if (pixels) {
                // Only the reader's own decoding runs here, on bytes of its
                // own: ScreenDecode touches nothing else of the graphic.
                FImage.ScreenDecode(*FData, pixels.get(), stride, Width, Height, Background, &FCancel);
                Pixels = std::move(pixels);
                Succeeded = !FCancel.load(std::memory_order_relaxed);
            }
        } catch (...) {
            // Failed: the request decodes again and reports it as a decode does.
            Succeeded = false;
        }
        TStartupTrace::Mark("decode ahead ends");
        if (FEnded)
            FEnded();
    }

    TStreamedImage& FImage;
    const std::shared_ptr<const TStoredBytes> FData;
    const std::function<void()> FEnded;
    std::atomic<bool> FCancel{false};
    std::thread FThread;
};

TStreamedImage::TStreamedImage() = default;

TStreamedImage::~TStreamedImage() { StopPreparedDecode(); }

void TStreamedImage::StopPreparedDecode()
{
    FPrepared.reset();
    FPreparedPixels = nullptr;
}

void TStreamedImage::Notify(TProgressStage stage, uint8_t percent)
{
    Progress(this, stage, percent, false, TRect{}, std::string());
}

void TStreamedImage::LoadFromStream(TStream& stream)
{
    FPrepared.reset();
    FPreparedPixels = nullptr;
    // A file is read back from when decoding, and costs no memory meanwhile.
    std::shared_ptr<const TStoredBytes> data = TStoredBytes::FromStream(stream);

    FData.reset();
    FColorProfile.reset();
    FBitmap.reset();
    FBitmapComposed = false;
    FWidth = FHeight = FShownWidth = FShownHeight = FRowsDecoded = 0;
    SetOrientation(1);
    SetExif(nullptr);
    ResetFacts();
    Notify(psStarting, 0);
    TSize size;
    try {
        size = ReadHeader(*data);
    } catch (...) {
        SetExif(nullptr);
        ResetFacts();
        FColorProfile.reset();
        Notify(psEnding, 0);
        throw;
    }
    FData = std::move(data);
    FWidth = size.Width;
    FHeight = size.Height;
    SetOrientation(size.Orientation);
    FShownWidth = FWidth;
    FShownHeight = FHeight;
    OrientedSize(Orientation(), FShownWidth, FShownHeight);
    Notify(psEnding, 100);
    Changed(this);
}

std::optional<uint32_t> TStreamedImage::Background() const
{
    if (!HasAlpha())
        return std::nullopt;
    return FBackground;
}

void TStreamedImage::ComposeOver(uint32_t background)
{
    FBackground = background & 0xFFFFFF;
    if (FBitmap && !FBitmapComposed && HasAlpha()) {
        FBitmapComposed = true;
        FBitmap->DrawStraightAlphaOver(*FBackground);
    }
}

TBitmap& TStreamedImage::DecodeNow()
{
    if (FBitmap)
        return *FBitmap;
    FPrepared.reset();
    FPreparedPixels = nullptr;
    // Stored before decoding starts, so that a request from a progress
    // handler gets this bitmap and never starts a second decode; held here
    // so that a handler loading new data cannot pull the bytes from under
    // the reader.
    const auto bitmap = std::make_shared<TBitmap>();
    FBitmap = bitmap;
    const std::shared_ptr<const TStoredBytes> data = FData;
    if (!data)
        return *bitmap;
    Notify(psStarting, 0);
    try {
        bitmap->SetSize(FShownWidth, FShownHeight, pf32bit);
        const std::optional<uint32_t> background = Background();
        FBitmapComposed = background.has_value();
        const auto color = TColorTransform::ToDisplay(FColorProfile.get());
        TBitmapRows rows(*bitmap, FWidth, FHeight, Orientation(), background, color.get());
        try {
            DecodeRows(*data, rows, nullptr);
        } catch (...) {
            FRowsDecoded = rows.Rows();
            throw;
        }
        FRowsDecoded = rows.Rows();
    } catch (...) {
        // Written on another thread: a drawing made of them is stale.
        if (!bitmap->GetEmpty())
            bitmap->ScanLine(0);
        Notify(psEnding, 0);
        throw;
    }
    if (!bitmap->GetEmpty())
        bitmap->ScanLine(0);
    Notify(psEnding, 100);
    return *bitmap;
}

void TStreamedImage::ScreenDecode(const TStoredBytes& data, uint8_t* pixels, ptrdiff_t stride, int width, int height,
                                  std::optional<uint32_t> background, const std::atomic<bool>* cancel)
{
    const auto color = TColorTransform::ToDisplay(FColorProfile.get());
    const int orientation = Orientation();
    if (orientation == 1) {
        ShrinkInto(data, pixels, stride, width, height, background, color.get(), cancel);
        return;
    }
    // Shrunk to the stored orientation of the box, then turned: the turning
    // costs what the shown picture holds, not what the file does.
    int boxWidth = width;
    int boxHeight = height;
    OrientedSize(orientation, boxWidth, boxHeight);
    std::vector<uint32_t> box(static_cast<size_t>(boxWidth) * static_cast<size_t>(boxHeight));
    auto* boxPixels = reinterpret_cast<uint8_t*>(box.data());
    const ptrdiff_t boxStride = ptrdiff_t{boxWidth} * 4;
    const auto turn = [&] { OrientPixels(boxPixels, boxStride, boxWidth, boxHeight, 4, pixels, stride, orientation); };
    try {
        ShrinkInto(data, boxPixels, boxStride, boxWidth, boxHeight, background, color.get(), cancel);
    } catch (...) {
        turn(); // what was decoded still shows
        throw;
    }
    turn();
}

void TStreamedImage::ShrinkInto(const TStoredBytes& data, uint8_t* pixels, ptrdiff_t stride, int width, int height,
                                std::optional<uint32_t> background, const TColorTransform* color,
                                const std::atomic<bool>* cancel)
{
    FillBlack(pixels, stride, width, height);
    if (color && background) {
        // Alpha drawn over the window's colour must come after the
        // conversion: each row is converted at the stored size.
        TShrinkRows rows(FWidth, FHeight, pixels, stride, width, height, background, color);
        DecodeRows(data, rows, cancel);
        return;
    }
    // Converted once shrunk, where it costs in proportion to the window;
    // also when the reader broke off, for the rows that arrived.
    struct TConvertAtEnd {
        const TColorTransform* Color;
        uint8_t* Pixels;
        ptrdiff_t Stride;
        int Width, Height;
        ~TConvertAtEnd()
        {
            if (Color)
                Color->ConvertRows(Pixels, Stride, Width, Height);
        }
    } convert{color, pixels, stride, width, height};
    if (DecodeScaled(data, pixels, stride, width, height, background, cancel))
        return;
    TShrinkRows rows(FWidth, FHeight, pixels, stride, width, height, background, nullptr);
    DecodeRows(data, rows, cancel);
}

void TStreamedImage::DecodeForScreen(uint8_t* pixels, ptrdiff_t stride, int width, int height)
{
    if (width < 1 || height < 1 || width > FShownWidth || height > FShownHeight)
        throw EInvalidGraphicOperation("A picture can only be shrunk for the screen");
    const bool prepared = FPreparedPixels && pixels == FPreparedPixels && width == FPreparedWidth &&
                          height == FPreparedHeight && stride == ptrdiff_t{width} * 4;
    FPreparedPixels = nullptr;
    if (prepared) {
        // The rows are in already: what is left of the decode is its report.
        Notify(psStarting, 0);
        Notify(psEnding, 100);
        return;
    }
    FPrepared.reset();
    const std::shared_ptr<const TStoredBytes> data = FData;
    if (!data)
        return;
    Notify(psStarting, 0);
    try {
        ScreenDecode(*data, pixels, stride, width, height, Background(), nullptr);
    } catch (...) {
        Notify(psEnding, 0);
        throw;
    }
    Notify(psEnding, 100);
}

void TStreamedImage::PrepareDecodeAt(int /*divisor: always 1*/, int screenWidth, int screenHeight,
                                     std::function<void()> ended)
{
    FPrepared.reset();
    FPreparedPixels = nullptr;
    // Only the decode for the screen is prepared: the whole picture is for
    // the actual size, which is asked for later, if at all.
    if (!FData || screenWidth < 1 || screenHeight < 1 || screenWidth > FShownWidth || screenHeight > FShownHeight)
        return;
    FPrepared = std::make_unique<TPreparedDecode>(*this, FData, screenWidth, screenHeight, Background(), std::move(ended));
}

std::unique_ptr<TStreamedImage::TPreparedDecode> TStreamedImage::TakePrepared(int width, int height)
{
    std::unique_ptr<TPreparedDecode> prepared = std::move(FPrepared);
    if (!prepared || prepared->Width != width || prepared->Height != height || prepared->Background != Background())
        return nullptr; // stopped as it goes
    prepared->Wait();
    if (!prepared->Succeeded || !prepared->Pixels)
        return nullptr;
    return prepared;
}

TBlock TStreamedImage::TakePreparedScreenPixels(int width, int height)
{
    FPreparedPixels = nullptr;
    if (width < 1 || height < 1)
        return {};
    const std::unique_ptr<TPreparedDecode> prepared = TakePrepared(width, height);
    if (!prepared)
        return {};
    FPreparedPixels = prepared->Pixels.get();
    FPreparedWidth = width;
    FPreparedHeight = height;
    return std::move(prepared->Pixels);
}

void TStreamedImage::Draw(TCanvas& canvas, const TRect& rect) { canvas.StretchDraw(rect, DecodeNow()); }

#include "codecs/jpeg/TJPEGImage.h"

#include "codecs/jpeg/TJPEGDecoder.h"
#include "codecs/jpeg/TJPEGRowSink.h"
#include "core/DeclaredSize.h"
#include "core/TStartupTrace.h"
#include "core/TStream.h"
#include "graphics/TCanvas.h"
#include "graphics/TExifReader.h"
#include "graphics/TPicture.h"
#include "graphics/TScreen.h"
#include "graphics/TXmpReader.h"

#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include <jerror.h>

namespace {
bool IsJpegFile(const uint8_t* data, size_t size) { return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF; }
} // namespace

IMGVIEW_GRAPHIC_CLASS_IMPL_TRAITS(TJPEGImage, TGraphic,
                                  (TGraphicTraits{.Fit = TFitRule::DecodeScaled,
                                                  .TogglesActualSize = true,
                                                  .Reduce = TReduction::AfterDecode,
                                                  .ReadAhead = true,
                                                  .Signature = IsJpegFile}))

namespace {

// Quantised output leaves 20 entries of a 256-colour palette to the system.
constexpr int kMaxQuantizedColors = 236;

TJPEGPixelFormat gDefaultPixelFormat = jf24Bit;

[[noreturn]] void RaiseJPEGError(int code) { throw EJPEG("JPEG error #" + std::to_string(code)); }

} // namespace

// A decode made ahead of the request for it, on a thread of its own. The
// thread reads only what it was given (the bytes, shared, and the settings)
// and writes only this object's results, which the graphic reads once the
// thread has been joined.
class TJPEGImage::TPreparedDecode {
public:
    TPreparedDecode(std::shared_ptr<const TStoredBytes> data, std::shared_ptr<const TColorProfile> profile,
                    TJPEGScale scale, TJPEGPixelFormat format, int screenWidth, int screenHeight, int orientation,
                    std::function<void()> ended)
        : Scale(scale), PixelFormat(format), ScreenWidth(screenWidth), ScreenHeight(screenHeight),
          Orientation(orientation), FData(std::move(data)), FProfile(std::move(profile)), FEnded(std::move(ended))
    {
        FThread = std::thread([this] { Run(); });
    }
    ~TPreparedDecode() { Stop(); }
    TPreparedDecode(const TPreparedDecode&) = delete;
    TPreparedDecode& operator=(const TPreparedDecode&) = delete;

    // Waits for the decode to end.
    void Wait()
    {
        if (FThread.joinable())
            FThread.join();
    }
    // Asks the decode to stop at its next progress poll and waits for it.
    void Stop()
    {
        FCancel.store(true, std::memory_order_relaxed);
        Wait();
    }
    bool ForScreen() const { return ScreenWidth > 0; }

    const TJPEGScale Scale;
    const TJPEGPixelFormat PixelFormat;
    const int ScreenWidth;
    const int ScreenHeight;
    const int Orientation;
    // Valid after Wait: whether every row was decoded without an error, and
    // the pixels (a bitmap, or the screen's rows of ScreenWidth words).
    bool Succeeded = false;
    std::shared_ptr<TBitmap> Bitmap;
    TBlock Pixels;

private:
    void Run() noexcept
    {
        TStartupTrace::Mark("JPEG decode ahead begins");
        try {
            if (ForScreen()) {
                const auto stride = static_cast<size_t>(ScreenWidth) * 4;
                TBlock pixels = AllocateBlock(stride * static_cast<size_t>(ScreenHeight));
                if (!pixels)
                    throw std::bad_alloc();
                for (int y = 0; y < ScreenHeight; ++y)
                    std::fill_n(reinterpret_cast<uint32_t*>(pixels.get() + stride * static_cast<size_t>(y)),
                                ScreenWidth, 0xFF000000u);
                TJPEGShrinkSink sink(pixels.get(), static_cast<ptrdiff_t>(stride), ScreenWidth, ScreenHeight,
                                     Orientation);
                RunDecode(*FData, FProfile.get(), sink, true, Scale, PixelFormat, nullptr, &FCancel);
                Pixels = std::move(pixels);
            } else {
                auto bitmap = std::make_shared<TBitmap>();
                TJPEGBitmapSink sink(*bitmap, Orientation);
                RunDecode(*FData, FProfile.get(), sink, false, Scale, PixelFormat, nullptr, &FCancel);
                Bitmap = std::move(bitmap);
            }
            // A stop on request returns quietly, with rows missing.
            Succeeded = !FCancel.load(std::memory_order_relaxed);
        } catch (...) {
            // Failed: the request decodes again and reports it as a decode does.
            Succeeded = false;
        }
        TStartupTrace::Mark("JPEG decode ahead ends");
        if (FEnded)
            FEnded();
    }

    const std::shared_ptr<const TStoredBytes> FData;
    const std::shared_ptr<const TColorProfile> FProfile;
    const std::function<void()> FEnded;
    std::atomic<bool> FCancel{false};
    std::thread FThread;
};

TJPEGImage::TJPEGImage() : FPixelFormat(gDefaultPixelFormat) {}

TJPEGImage::~TJPEGImage() = default;

TJPEGPixelFormat TJPEGImage::DefaultPixelFormat() { return gDefaultPixelFormat; }

void TJPEGImage::SetTickSource(TTickSource source) { TJPEGDecoder::SetTickSource(source); }

void TJPEGImage::SetScale(TJPEGScale value)
{
    if (value == FScale)
        return;
    FBitmap.reset();
    FScale = value;
    FScaledSizeValid = false;
    Changed(this);
}

void TJPEGImage::SetPixelFormat(TJPEGPixelFormat value)
{
    if (value == FPixelFormat)
        return;
    FBitmap.reset();
    FPixelFormat = value;
    Changed(this);
}

void TJPEGImage::LoadFromStream(TStream& stream)
{
    FPrepared.reset();
    FPreparedPixels = nullptr;
    // A file is read back from when decoding, and costs no memory meanwhile.
    std::shared_ptr<const TStoredBytes> data = TStoredBytes::FromStream(stream);

    int width = 0;
    int height = 0;
    bool grayscale = false;
    bool progressive = false;
    std::shared_ptr<const TExifData> exif;
    std::shared_ptr<const TColorProfile> profile;
    if (!data->Empty()) {
        TJPEGDecoder decoder(*data, nullptr);
        if (const int code = decoder.Open(true))
            RaiseJPEGError(code);
        size_t exifSize = 0;
        if (const uint8_t* block = decoder.ExifBlock(exifSize))
            exif = std::make_shared<const TExifData>(TExifReader::Read(block, exifSize));
        size_t xmpSize = 0;
        if (!(exif && exif->OrientationEntry))
            if (const uint8_t* packet = decoder.XmpPacket(xmpSize))
                exif = TXmpReader::WithOrientation(std::move(exif), TXmpReader::Orientation(packet, xmpSize));
        // libjpeg refuses dimensions above 65500, so these fit an int.
        width = static_cast<int>(decoder.cinfo.image_width);
        height = static_cast<int>(decoder.cinfo.image_height);
        grayscale = decoder.cinfo.jpeg_color_space == JCS_GRAYSCALE;
        progressive = jpeg_has_multiple_scans(&decoder.cinfo);
        profile = TColorProfile::FromJpeg(*data);
    }

    FBitmap.reset();
    FData = std::move(data);
    FColorProfile = std::move(profile);
    FHasData = true;
    FStoredWidth = width;
    FStoredHeight = height;
    FGrayscale = grayscale;
    FProgressive = progressive;
    SetOrientation(exif ? ValidOrientation(exif->Orientation) : 1);
    SetExif(std::move(exif));
    FScaledSizeValid = false;
    FPaletteModified = true;
    Changed(this);
}

void TJPEGImage::ComputeScaledSize() const
{
    if (FScaledSizeValid)
        return;
    const unsigned denominator = 1u << FScale;
    // The same rounding as libjpeg's, for when it cannot be asked.
    FScaledWidth = static_cast<int>((static_cast<unsigned>(FStoredWidth) + denominator - 1) / denominator);
    FScaledHeight = static_cast<int>((static_cast<unsigned>(FStoredHeight) + denominator - 1) / denominator);
    if (FData && !FData->Empty()) {
        TJPEGDecoder decoder(*FData, nullptr);
        if (decoder.Open() == 0) {
            decoder.cinfo.scale_num = 1;
            decoder.cinfo.scale_denom = denominator;
            if (decoder.CalcOutputDimensions() == 0) {
                FScaledWidth = static_cast<int>(decoder.cinfo.output_width);
                FScaledHeight = static_cast<int>(decoder.cinfo.output_height);
            }
        }
    }
    FScaledSizeValid = true;
}

int TJPEGImage::GetWidth() const
{
    if (FBitmap)
        return FBitmap->GetWidth();
    const bool swap = OrientationSwapsAxes(Orientation());
    if (FScale == jsFullSize)
        return swap ? FStoredHeight : FStoredWidth;
    ComputeScaledSize();
    return swap ? FScaledHeight : FScaledWidth;
}

int TJPEGImage::GetHeight() const
{
    if (FBitmap)
        return FBitmap->GetHeight();
    const bool swap = OrientationSwapsAxes(Orientation());
    if (FScale == jsFullSize)
        return swap ? FStoredWidth : FStoredHeight;
    ComputeScaledSize();
    return swap ? FScaledWidth : FScaledHeight;
}

TBitmap& TJPEGImage::DecodedBitmap()
{
    if (FBitmap)
        return *FBitmap;
    if (const std::unique_ptr<TPreparedDecode> prepared = TakePrepared(0, 0)) {
        const std::shared_ptr<TBitmap> bitmap = prepared->Bitmap;
        FBitmap = bitmap;
        if (bitmap->PixelFormat() == pf8bit)
            FPaletteModified = true; // as the decode that quantised it would have set it
        NotifyDecoded();
        if (FBitmap != bitmap)
            FRetiredBitmap = bitmap;
        return *bitmap;
    }
    // Stored before decoding starts, so that a request from a progress
    // handler gets this bitmap and never starts a second decode.
    const auto bitmap = std::make_shared<TBitmap>();
    FBitmap = bitmap;
    Decode(*bitmap);
    if (FBitmap != bitmap)
        FRetiredBitmap = bitmap;
    return *bitmap;
}

void TJPEGImage::DecodeForScreen(uint8_t* pixels, ptrdiff_t stride, int width, int height)
{
    if (width < 1 || height < 1)
        throw EInvalidGraphicOperation("A JPEG picture cannot be shrunk to nothing");
    const bool prepared = FPreparedPixels && pixels == FPreparedPixels && width == FPreparedWidth &&
                          height == FPreparedHeight && stride == ptrdiff_t{width} * 4 && FPreparedScale == FScale;
    FPreparedPixels = nullptr;
    if (prepared) {
        // The rows are in already: what is left of the decode is its report.
        NotifyDecoded();
        return;
    }
    FPrepared.reset();
    for (int y = 0; y < height; ++y)
        std::fill_n(reinterpret_cast<uint32_t*>(pixels + stride * y), width, 0xFF000000u);
    TJPEGShrinkSink sink(pixels, stride, width, height, Orientation());
    Decode(sink, true);
}

void TJPEGImage::Decode(TBitmap& bitmap)
{
    TJPEGBitmapSink sink(bitmap, Orientation());
    Decode(sink, false);
}

void TJPEGImage::Decode(TRowSink& sink, bool forScreen)
{
    // Held here so that a handler loading new data cannot pull the bytes
    // from under libjpeg.
    static const auto kNoData = TStoredBytes::FromMemory(TByteBuffer());
    const std::shared_ptr<const TStoredBytes> data = FData ? FData : kNoData;
    RunDecode(*data, FColorProfile.get(), sink, forScreen, FScale, FPixelFormat, this, nullptr);
}

void TJPEGImage::RunDecode(const TStoredBytes& data, const TColorProfile* profile, TRowSink& sink, bool forScreen,
                           TJPEGScale scale, TJPEGPixelFormat format, TJPEGImage* image,
                           const std::atomic<bool>* cancel)
{
    TJPEGDecoder decoder(data, image, cancel);
    jpeg_decompress_struct& cinfo = decoder.cinfo;
    if (const int code = decoder.Open())
        RaiseJPEGError(code);
    // Refused when decoding, before libjpeg takes memory for the picture:
    // the header's facts stay readable.
    if (!TJPEGDecoder::SizeFitsData(cinfo, data.Size()))
        throw EInvalidGraphic("JPEG image is not valid: " +
                              DeclaredSizeReason(cinfo.image_width, cinfo.image_height, data.Size()));
    cinfo.scale_num = 1;
    cinfo.scale_denom = 1u << scale;
    cinfo.do_block_smoothing = TRUE;
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    const bool gray = cinfo.out_color_space == JCS_GRAYSCALE;
    const bool quantize = !forScreen && (format == jf8Bit || gray);
    if (cmyk)
        cinfo.out_color_space = JCS_CMYK;
    else if (forScreen)
        // Words the shrinker reads as they are; libjpeg makes them of grey
        // as well as of colour.
        cinfo.out_color_space = JCS_EXT_BGRX;
    else if (!gray)
        // libjpeg writes the bitmap's blue-green-red byte order itself.
        cinfo.out_color_space = quantize ? JCS_RGB : JCS_EXT_BGR;
    if (quantize) {
        cinfo.quantize_colors = TRUE;
        cinfo.desired_number_of_colors = kMaxQuantizedColors;
    }
    // libjpeg's own buffers (a progressive file's coefficients, the
    // two-pass quantiser's image) get the same limit as a bitmap; past it
    // libjpeg stops with an error instead of taking the memory.
    cinfo.mem->max_memory_to_use = static_cast<long>(TBitmap::MaxBytes());
    if (const int code = decoder.CalcOutputDimensions())
        RaiseJPEGError(code);
    // The colours are converted at the decoded size: a reduced decode costs
    // in proportion to what it makes. A quantised picture's palette is.
    std::shared_ptr<const TColorTransform> color;
    if (profile) {
        if (cmyk && !quantize)
            color = TColorTransform::ToDisplay(profile, TColorLayout::AdobeCmyk32,
                                               forScreen ? TColorLayout::Bgra32 : TColorLayout::Bgr24);
        else if (!cmyk)
            color = TColorTransform::ToDisplay(profile, forScreen ? TColorLayout::Bgra32 : TColorLayout::Bgr24);
    }
    sink.SetColorTransform(quantize ? nullptr : color);
    sink.Begin(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), quantize,
               cmyk && !quantize);

    if (image)
        image->Progress(image, psStarting, 0, false, TRect{}, std::string());

    // Whatever happens from here on, psEnding is raised before the error
    // goes on.
    int code = 0;
    std::exception_ptr failure;
    try {
        code = decoder.StartDecompress();
        // Nothing else fits the sink's rows; libjpeg's settings above make
        // it so, and this keeps a surprise from writing past them.
        const int expectedComponents = quantize ? 1 : cmyk || forScreen ? 4 : 3;
        if (code == 0 && cinfo.output_components != expectedComponents)
            code = JERR_CONVERSION_NOTIMPL;
        if (code == 0 && quantize) {
            TPalette palette = QuantizedPalette(cinfo);
            if (color)
                color->ConvertPalette(palette);
            sink.SetPalette(palette);
            if (image)
                image->FPaletteModified = true;
        }
        if (code == 0)
            code = decoder.ReadRows(sink);
    } catch (...) {
        failure = std::current_exception();
    }

    sink.Finish();
    const bool succeeded = code == 0 && !failure;
    if (image) {
        image->Progress(image, psEnding, succeeded ? 100 : 0, image->FPaletteModified, TRect{}, std::string());
        if (image->FPaletteModified)
            image->Changed(image);
    }
    if (failure)
        std::rethrow_exception(failure);
    if (code == TJPEGDecoder::kHandlerRaised) {
        try {
            std::rethrow_exception(decoder.HandlerFailure());
        } catch (const EAbort&) {
            // Stopped on purpose: what was decoded stays.
        }
    } else if (code == TJPEGDecoder::kTooManyScans)
        throw EInvalidGraphic("JPEG image is not valid: it has more than " + std::to_string(TJPEGDecoder::kMaxScans) +
                              " scans");
    else if (code != 0)
        RaiseJPEGError(code);
}

void TJPEGImage::NotifyDecoded()
{
    Progress(this, psStarting, 0, false, TRect{}, std::string());
    Progress(this, psEnding, 100, FPaletteModified, TRect{}, std::string());
    if (FPaletteModified)
        Changed(this);
}

void TJPEGImage::PrepareDecode(TJPEGScale scale, int screenWidth, int screenHeight, std::function<void()> ended)
{
    FPrepared.reset();
    FPreparedPixels = nullptr;
    if (!FData || FData->Empty() || screenWidth < 0 || screenHeight < 0 || (screenWidth > 0) != (screenHeight > 0))
        return;
    // Rows for the screen are true colour, as DecodeForScreen makes them.
    if (screenWidth > 0 && FPixelFormat != jf24Bit)
        return;
    FPrepared = std::make_unique<TPreparedDecode>(FData, FColorProfile, scale, FPixelFormat, screenWidth, screenHeight,
                                                  Orientation(), std::move(ended));
}

std::unique_ptr<TJPEGImage::TPreparedDecode> TJPEGImage::TakePrepared(int screenWidth, int screenHeight)
{
    std::unique_ptr<TPreparedDecode> prepared = std::move(FPrepared);
    if (!prepared)
        return nullptr;
    if (prepared->Scale != FScale || prepared->PixelFormat != FPixelFormat ||
        prepared->ScreenWidth != screenWidth || prepared->ScreenHeight != screenHeight)
        return nullptr; // stopped as it goes
    prepared->Wait();
    if (!prepared->Succeeded || (prepared->ForScreen() ? !prepared->Pixels : !prepared->Bitmap))
        return nullptr;
    return prepared;
}

TBlock TJPEGImage::TakePreparedScreenPixels(int width, int height)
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
    FPreparedScale = FScale;
    return std::move(prepared->Pixels);
}

void TJPEGImage::Draw(TCanvas& canvas, const TRect& rect) { canvas.StretchDraw(rect, DecodedBitmap()); }

namespace {
const TFormatRegistration kJpegFormats[] = {
    {"jpeg", "JPEG Image File", &TJPEGImage::StaticClass},
    {"jpg", "JPEG Image File", &TJPEGImage::StaticClass},
};
} // namespace

void JPEG_Initialization()
{
    gDefaultPixelFormat = TScreen::BitsPerPixel() <= 8 ? jf8Bit : jf24Bit;
    TPicture::RegisterFormats(kJpegFormats);
}

void JPEG_Finalization() { TPicture::UnregisterFormats(kJpegFormats); }

TJPEGScale TJPEGImage::ScaleOf(int divisor)
{
    return divisor >= 8 ? jsEighth : divisor >= 4 ? jsQuarter : divisor >= 2 ? jsHalf : jsFullSize;
}

void TJPEGImage::SetScaleDivisor(int divisor) { SetScale(ScaleOf(divisor)); }

void TJPEGImage::PrepareDecodeAt(int divisor, int screenWidth, int screenHeight, std::function<void()> ended)
{
    PrepareDecode(ScaleOf(divisor), screenWidth, screenHeight, std::move(ended));
}

#include "FuzzLoad.h"

#include "codecs/jpeg/TJPEGImage.h"
#include "codecs/metafile/TMetafile.h"
#include "core/Exception.h"
#include "display/DisplayDepth.h"
#include "formats/TQRNImage.h"
#include "formats/TUnits.h"
#include "graphics/ImageShrink.h"
#include "graphics/TBitmap.h"
#include "graphics/TCanvas.h"
#include "graphics/TPicture.h"
#include "graphics/TScreen.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <memory>

namespace {

struct FuzzEnvironment {
    FuzzEnvironment()
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "fuzz";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QGuiApplication>(argc, argv);
        TScreen::SetBitsPerPixelOverride(16);
        units = std::make_unique<TUnits>();
        // A converter that hangs is refused well inside the fuzzer's own
        // time limit (10 s in scripts/fuzz.sh), as the viewer refuses it.
        TMetafile::SetConverterTimeout(std::chrono::seconds(4));
    }
    std::unique_ptr<QGuiApplication> app;
    std::unique_ptr<TUnits> units;
};

} // namespace

int FuzzLoad(const char* extension, const uint8_t* data, size_t size, int64_t maxBitmapBytes)
{
    static FuzzEnvironment environment;
    // Keeps a hostile header from asking for more than the fuzzer's memory
    // limit; the refusal path is the same as for a real limit.
    TBitmap::SetMaxBytes(maxBitmapBytes);
    const TGraphicClass* graphicClass = TPicture::FindExt(extension);
    if (!graphicClass || !graphicClass->Create)
        std::abort();
    try {
        std::unique_ptr<TGraphic> graphic = graphicClass->Create();
        TMemoryStream stream(data, static_cast<int64_t>(size));
        graphic->LoadFromStream(stream);
        (void)graphic->GetWidth();
        (void)graphic->GetHeight();
        (void)graphic->GetPalette();
        if (auto* bitmap = dynamic_cast<TBitmap*>(graphic.get()))
            ReduceToDisplayDepth(*bitmap);
        if (auto* targa = dynamic_cast<TQRNImage*>(graphic.get()))
            targa->ReduceToDisplay();
        QImage target(64, 64, QImage::Format_RGB32);
        target.fill(Qt::white);
        QPainter painter(&target);
        TCanvas canvas(painter);
        graphic->Draw(canvas, {0, 0, 64, 64});
    } catch (const Exception&) {
        // A clean refusal.
    }
    return 0;
}

int FuzzView(const uint8_t* data, size_t size)
{
    static FuzzEnvironment environment;
    if (size < 4)
        return 0;
    // The format the content looks like, so that any corpus file seeds it;
    // whatever looks like nothing else goes to the Targa reader, which has
    // no signature.
    const auto starts = [&](std::initializer_list<uint8_t> magic, size_t at = 0) {
        return size >= at + magic.size() && std::equal(magic.begin(), magic.end(), data + at);
    };
    const char* extension = "tga";
    if (starts({'B', 'M'}))
        extension = "bmp";
    else if (starts({'G', 'I', 'F'}))
        extension = "gif";
    else if (starts({0xFF, 0xD8}))
        extension = "jpg";
    else if (starts({0, 0, 1, 0}))
        extension = "ico";
    else if (starts({0xD7, 0xCD, 0xC6, 0x9A}) || starts({1, 0, 9, 0}) || starts({2, 0, 9, 0}))
        extension = "wmf";
    else if (starts({' ', 'E', 'M', 'F'}, 40))
        extension = "emf";
    else if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8))
        extension = "webp";
    // Room for every picture a file of fuzzing size may declare, inside the
    // fuzzer's memory limit.
    TBitmap::SetMaxBytes(int64_t{256} << 20);
    const TGraphicClass* graphicClass = TPicture::FindExt(extension);
    if (!graphicClass || !graphicClass->Create)
        std::abort();
    constexpr int kMaxClientWidth = 1024;
    constexpr int kMaxClientHeight = 768;
    try {
        std::unique_ptr<TGraphic> graphic = graphicClass->Create();
        TMemoryStream stream(data, static_cast<int64_t>(size));
        graphic->LoadFromStream(stream);
        const double w = graphic->GetWidth();
        const double h = graphic->GetHeight();
        auto* jpeg = dynamic_cast<TJPEGImage*>(graphic.get());
        auto* bitmap = dynamic_cast<TBitmap*>(graphic.get());
        // The main window's fitting: JPEG and bitmaps shrink to fit, a JPEG
        // decoding at 1/2, 1/4 or 1/8 first; the rest shows cropped.
        int width = std::min(static_cast<int>(w), kMaxClientWidth);
        int height = std::min(static_cast<int>(h), kMaxClientHeight);
        if ((jpeg || bitmap) && w > 0 && h > 0) {
            double s = std::max(w / kMaxClientWidth, h / kMaxClientHeight);
            if (s < 1)
                s = 1;
            if (jpeg) {
                const auto whole = static_cast<long long>(s);
                jpeg->SetScale(whole >= 8 ? jsEighth : whole >= 4 ? jsQuarter : whole >= 2 ? jsHalf : jsFullSize);
            }
            width = std::max(1, static_cast<int>(std::lround(w / s)));
            height = std::max(1, static_cast<int>(std::lround(h / s)));
        }
        if (bitmap)
            ReduceToDisplayDepth(*bitmap);
        if (auto* targa = dynamic_cast<TQRNImage*>(graphic.get()))
            targa->ReduceToDisplay();
        if (width < 1 || height < 1) {
            // Nothing to draw; a JPEG is still decoded, as the window does.
            if (jpeg)
                (void)jpeg->DecodedBitmap();
            return 0;
        }
        QImage target(width, height, QImage::Format_RGB32);
        target.fill(Qt::white);
        if (jpeg && jpeg->PixelFormat() == jf24Bit && width <= jpeg->GetWidth() && height <= jpeg->GetHeight() &&
            (width != jpeg->GetWidth() || height != jpeg->GetHeight())) {
            // Straight to the window's size, as the image control decodes.
            jpeg->DecodeForScreen(target.bits(), target.bytesPerLine(), width, height);
            return 0;
        }
        if (bitmap && (width != bitmap->GetWidth() || height != bitmap->GetHeight())) {
            const QImage shrunk = ShrinkBitmap(*bitmap, width, height);
            QPainter painter(&target);
            painter.drawImage(0, 0, shrunk);
            return 0;
        }
        QPainter painter(&target);
        TCanvas canvas(painter);
        canvas.SetVisibleRect({0, 0, width, height});
        graphic->Draw(canvas, {0, 0, jpeg || bitmap ? width : static_cast<int>(w),
                               jpeg || bitmap ? height : static_cast<int>(h)});
    } catch (const Exception&) {
        // A clean refusal.
    }
    return 0;
}

#include "FuzzLoad.h"

#include "codecs/metafile/TMetafile.h"
#include "core/Exception.h"
#include "display/DisplayDepth.h"
#include "formats/TUnits.h"
#include "graphics/ImageShrink.h"
#include "graphics/TBitmap.h"
#include "graphics/TCanvas.h"
#include "graphics/TDeferredDecode.h"
#include "graphics/TPicture.h"
#include "graphics/TPictureFit.h"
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
#include <string>

// The EMF converter ends its text drawing with FcFini(), which tears down
// fontconfig for the whole process. The viewer runs the converter in a child
// of its own, whose fontconfig goes with it; here the converter runs in the
// fuzzer's process, where Qt and earlier inputs still hold fontconfig's
// caches, and the teardown asserts. So the teardown is left out.
extern "C" void FcFini() {}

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

// fuzz_view's client area. A small window: the fitting is the same
// arithmetic at any size, and filling and shrinking into a screenful of
// pixels took most of each run.
constexpr int kMaxClientWidth = 256;
constexpr int kMaxClientHeight = 192;

// A window's worth of pixels is a large allocation, which AddressSanitizer
// maps afresh for every run and unmaps after it: making, filling and freeing
// a new one took about an eighth of fuzz_view's time, page faults the most
// of it. The target is drawn in one buffer kept for the process instead, at
// its end, so that a write past the picture's last row still runs into the
// allocation's end.
QImage WindowTarget(int width, int height)
{
    constexpr size_t kCapacity = size_t{kMaxClientWidth} * kMaxClientHeight * 4;
    static uchar* const buffer = new uchar[kCapacity];
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    if (bytes > kCapacity)
        std::abort();
    QImage target(buffer + (kCapacity - bytes), width, height, width * 4, QImage::Format_RGB32);
    target.fill(Qt::white);
    return target;
}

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
        // What Properties asks of it, and its alpha over the window's colour.
        (void)graphic->Facts();
        (void)graphic->SourceBits();
        graphic->ComposeOver(static_cast<uint32_t>(size) * 2654435761u & 0xFFFFFF);
        ReduceLoaded(*graphic);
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
    // The format the content looks like, by the signatures the formats
    // register, so that any corpus file seeds it; whatever looks like
    // nothing else goes to the Targa reader, which has no signature.
    std::string extension = "tga";
    for (const TFileFormat& format : TPicture::FileFormats())
        if (format.GraphicClass->Traits.Signature && format.GraphicClass->Traits.Signature(data, size)) {
            extension = format.Extension;
            break;
        }
    // A plain metafile header is too weak a sign for the viewer, not for
    // seeding the fuzzer.
    if (extension == "tga" && size >= 4 && (data[0] == 1 || data[0] == 2) && data[1] == 0 && data[2] == 9 && data[3] == 0)
        extension = "wmf";
    // Room for pictures larger than the client area (256 x 256 pixels, or
    // 512 x 128), so that they are fitted, shrunk or decoded at a scale;
    // a larger picture, which a header of a few bytes may declare, takes
    // the same refusal path and would only slow each run. At 1 MiB, a TIFF
    // of a few bytes declaring 512 x 512 was decoded, reduced and shrunk
    // whole, and such runs took seven times as long as the rest.
    TBitmap::SetMaxBytes(int64_t{1} << 18);
    const TGraphicClass* graphicClass = TPicture::FindExt(extension);
    if (!graphicClass || !graphicClass->Create)
        std::abort();
    const TGraphicTraits& traits = graphicClass->Traits;
    try {
        std::unique_ptr<TGraphic> graphic = graphicClass->Create();
        TMemoryStream stream(data, static_cast<int64_t>(size));
        graphic->LoadFromStream(stream);
        const int w = graphic->GetWidth();
        const int h = graphic->GetHeight();
        TDeferredDecode* deferred = graphic->Deferred();
        // The main window's fitting, by the same arithmetic: pictures shrunk
        // to fit or decoded at a reduced scale first; the rest shows cropped.
        int width = std::min(w, kMaxClientWidth);
        int height = std::min(h, kMaxClientHeight);
        if (traits.Fit != TFitRule::ActualSize && w > 0 && h > 0) {
            const TPictureFit::TFitted fitted =
                TPictureFit::Fitted(w, h, kMaxClientWidth, kMaxClientHeight, deferred ? deferred->LargestDivisor() : 1);
            if (deferred)
                deferred->SetScaleDivisor(fitted.Divisor);
            width = fitted.Width;
            height = fitted.Height;
        }
        graphic->ComposeOver(0xFFFFFF);
        ReduceLoaded(*graphic);
        if (width < 1 || height < 1) {
            // Nothing to draw; a deferred decode still runs, as the window's does.
            if (deferred)
                (void)deferred->DecodeNow();
            return 0;
        }
        QImage target = WindowTarget(width, height);
        if (deferred && deferred->DecodesForScreen() && width <= graphic->GetWidth() &&
            height <= graphic->GetHeight() && (width != graphic->GetWidth() || height != graphic->GetHeight())) {
            // Straight to the window's size, as the image control decodes.
            deferred->DecodeForScreen(target.bits(), target.bytesPerLine(), width, height);
            return 0;
        }
        TBitmap* bitmap = graphic->ShownPixels();
        if (bitmap && traits.Fit == TFitRule::Shrink && (width != bitmap->GetWidth() || height != bitmap->GetHeight())) {
            const QImage shrunk = ShrinkBitmap(*bitmap, width, height);
            QPainter painter(&target);
            painter.drawImage(0, 0, shrunk);
            return 0;
        }
        QPainter painter(&target);
        TCanvas canvas(painter);
        canvas.SetVisibleRect({0, 0, width, height});
        // A fitted picture is drawn into the fitted size, the rest at its own.
        const bool fitted = traits.Fit != TFitRule::ActualSize;
        graphic->Draw(canvas, {0, 0, fitted ? width : w, fitted ? height : h});
    } catch (const Exception&) {
        // A clean refusal.
    }
    return 0;
}

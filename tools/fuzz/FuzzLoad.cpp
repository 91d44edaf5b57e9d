#include "FuzzLoad.h"

#include "DisplayDepth.h"
#include "Exception.h"
#include "TBitmap.h"
#include "TCanvas.h"
#include "TMetafile.h"
#include "TPicture.h"
#include "TQRNImage.h"
#include "TScreen.h"
#include "TUnits.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <chrono>
#include <cstdlib>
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

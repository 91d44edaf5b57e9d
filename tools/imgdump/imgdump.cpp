// imgdump: loads an image through the viewer's own format registry and
// prints what it got, without a window.
//
//   imgdump [--display-bits N] [--scale S] FILE [OUT]
//
// Prints "class=<graphic class> width=<W> height=<H> format=<pixel format>",
// then " colour=<profile note>" for a picture with a colour profile, or
// "error=<exception class>: <message>" (exit status 1). With OUT the
// pixels go to a binary PPM, palette applied and drawn over the window's
// colour where they are transparent; an OUT ending in ".pam" gets a PAM
// (P7, RGB_ALPHA) with the picture's straight alpha instead. --display-bits runs the
// viewer's colour reduction as on a screen of that depth (default 32);
// --scale decodes a JPEG at 1/2^S.
#include "core/Exception.h"
#include "display/DisplayDepth.h"
#include "formats/TUnits.h"
#include "graphics/BitmapImage.h"
#include "graphics/TBitmap.h"
#include "graphics/TCanvas.h"
#include "graphics/TDeferredDecode.h"
#include "graphics/TPicture.h"
#include "graphics/TScreen.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    int displayBits = 32;
    int scale = 0;
    std::string file;
    std::string out;
    bool Pam() const { return out.size() >= 4 && out.compare(out.size() - 4, 4, ".pam") == 0; }
};

[[noreturn]] void Usage()
{
    std::fprintf(stderr, "usage: imgdump [--display-bits N] [--scale S] FILE [OUT]\n");
    std::exit(2);
}

Options Parse(int argc, char** argv)
{
    Options o;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--display-bits" && i + 1 < argc)
            o.displayBits = std::atoi(argv[++i]);
        else if (arg == "--scale" && i + 1 < argc)
            o.scale = std::atoi(argv[++i]);
        else if (positional == 0 && !arg.empty()) {
            o.file = arg;
            ++positional;
        } else if (positional == 1) {
            o.out = arg;
            ++positional;
        } else
            Usage();
    }
    if (o.file.empty() || o.scale < 0 || o.scale > 3)
        Usage();
    return o;
}

// Does what the viewer does with a freshly loaded graphic before showing it
// (decode scale, alpha over the window's colour unless a PAM keeps it,
// colour reduction) and returns the bitmap that holds its pixels, or null
// for graphics that only draw themselves.
const TBitmap* PrepareForDisplay(TPicture& picture, const Options& options)
{
    TGraphic* graphic = picture.Graphic();
    if (TDeferredDecode* deferred = graphic->Deferred()) {
        // As the main window does: the scale is chosen before the first
        // decode, and the end of decoding reduces the bitmap just decoded.
        deferred->SetScaleDivisor(1 << options.scale);
        // Alpha drawn over the window's colour as the rows come.
        if (!options.Pam())
            graphic->ComposeOver(TScreen::MainWindowColor());
        picture.OnProgress = [&picture](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                                        const std::string&) {
            if (TGraphic* current = picture.Graphic(); current && stage == psEnding)
                ReduceDecoded(*current);
        };
        return &deferred->DecodeNow();
    }
    if (!options.Pam())
        graphic->ComposeOver(TScreen::MainWindowColor());
    ReduceLoaded(*graphic);
    return graphic->ShownPixels();
}

QImage Render(TGraphic& graphic, const TBitmap* bitmap)
{
    if (bitmap)
        return BitmapToQImage(*bitmap).convertToFormat(QImage::Format_RGB888);
    QImage image(graphic.GetWidth(), graphic.GetHeight(), QImage::Format_RGB32);
    if (image.isNull())
        return image;
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        TCanvas canvas(painter);
        graphic.Draw(canvas, {0, 0, image.width(), image.height()});
    }
    return image.convertToFormat(QImage::Format_RGB888);
}

// The pixels as RGB_ALPHA: straight alpha from a 32-bit bitmap of a picture
// that has alpha (its fourth byte), else opaque.
bool WritePam(const QImage& image, const TGraphic& graphic, const TBitmap* bitmap, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", image.width(),
                 image.height());
    const bool alpha = graphic.HasAlpha() && bitmap && bitmap->PixelFormat() == pf32bit;
    std::vector<uint8_t> row(static_cast<size_t>(image.width()) * 4);
    bool ok = true;
    for (int y = 0; y < image.height() && ok; ++y) {
        const uint8_t* rgb = image.constScanLine(y);
        const uint8_t* source = alpha ? bitmap->ScanLine(y) : nullptr;
        for (int x = 0; x < image.width(); ++x) {
            std::memcpy(&row[static_cast<size_t>(x) * 4], rgb + x * 3, 3);
            row[static_cast<size_t>(x) * 4 + 3] = source ? source[x * 4 + 3] : 255;
        }
        ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    return std::fclose(f) == 0 && ok;
}

bool WritePpm(const QImage& image, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::fprintf(f, "P6\n%d %d\n255\n", image.width(), image.height());
    bool ok = true;
    for (int y = 0; y < image.height() && ok; ++y)
        ok = std::fwrite(image.constScanLine(y), 3, static_cast<size_t>(image.width()), f) ==
             static_cast<size_t>(image.width());
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = Parse(argc, argv);
    // Headless: drawing icons and metafiles needs a GUI application object,
    // never a display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);

    TScreen::SetBitsPerPixelOverride(options.displayBits);
    TUnits units;
    TPicture picture;
    try {
        picture.LoadFromFile(options.file);
        const TBitmap* bitmap = PrepareForDisplay(picture, options);
        TGraphic* graphic = picture.Graphic();
        const std::string colour = graphic->ColorProfileNote();
        std::printf("class=%s width=%d height=%d format=%s%s%s\n", graphic->ClassType().ClassName,
                    bitmap ? bitmap->GetWidth() : graphic->GetWidth(),
                    bitmap ? bitmap->GetHeight() : graphic->GetHeight(),
                    bitmap ? PixelFormatName(bitmap->PixelFormat()) : "pfDevice", colour.empty() ? "" : " colour=",
                    colour.c_str());
        if (!options.out.empty()) {
            const QImage image = Render(*graphic, bitmap);
            const bool written =
                options.Pam() ? WritePam(image, *graphic, bitmap, options.out) : WritePpm(image, options.out);
            if (!written) {
                std::fprintf(stderr, "imgdump: cannot write %s\n", options.out.c_str());
                return 2;
            }
        }
    } catch (const Exception& e) {
        std::printf("error=%s: %s\n", e.ClassName(), e.Message().c_str());
        return 1;
    }
    return 0;
}

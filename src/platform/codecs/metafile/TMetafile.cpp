#include "codecs/metafile/TMetafile.h"

#include "core/Exception.h"
#include "system/IsolatedCall.h"
#include "codecs/metafile/ConverterOutput.h"
#include "codecs/metafile/MetafileRecords.h"
#include "graphics/TBitmap.h"
#include "graphics/TCanvas.h"
#include "core/TStream.h"

#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QSvgRenderer>
#include <QThread>
#include <QXmlStreamReader>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <vector>

// The converters' C headers last: libwmf defines U8, U16, U32, S16 and S32
// as macros.
#include <emf2svg.h>
#include <libwmf/api.h>
#include <libwmf/gd.h>
#undef U8
#undef U16
#undef U32
#undef S16
#undef S32

IMGVIEW_GRAPHIC_CLASS_IMPL(TMetafile, TGraphic)

namespace {

// How many records a converter may refuse before the picture is cut short
// at the first of the rest it refuses. Each refusal costs another
// conversion (for EMF, whose converter cannot tell where it stopped, a
// binary search over the records), so a file damaged throughout stays quick.
constexpr int kMaxRefusedByConverter = 8;

// The EMF converter's SVG output is refused beyond this size.
constexpr size_t kMaxSvgBytes = size_t{512} << 20;

// WMF records are tried out on a drawing surface of this size while the
// records a converter refuses are sought; only the final set is drawn at
// the picture's size.
constexpr int kTrialSide = 16;

// The most pixels a WMF is drawn with (64 MB); a larger picture is drawn
// smaller and stretched when shown.
constexpr int64_t kMaxWmfRasterPixels = int64_t{1} << 24;

// How long libwmf may take over one file.
constexpr std::chrono::milliseconds kWmfTimeout{20'000};
std::chrono::milliseconds gWmfTimeout = kWmfTimeout;

std::string ConverterTookTooLong()
{
    return "Metafile cannot be drawn: the converter took more than " +
           std::to_string((gWmfTimeout.count() + 999) / 1000) + " seconds over it";
}

// The most bytes of PNG libwmf may write for one picture: never more than
// its pixels and their row filter bytes, plus a little for the stream's
// structure.
size_t MaxWmfPngBytes() { return static_cast<size_t>(TBitmap::MaxBytes()) + (size_t{1} << 20); }

// A converted picture: an SVG drawing (EMF), or a PNG stream of the
// picture drawn at RasterWidth x RasterHeight and the raster read from it
// (WMF).
struct TConverted {
    std::unique_ptr<QSvgRenderer> Svg;
    std::string Png;
    int RasterWidth = 0;
    int RasterHeight = 0;
    std::unique_ptr<TBitmap> Raster;
    int Width = 0;
    int Height = 0;
};

// ---------------------------------------------------------------------------
// WMF through libwmf's gd device layer

// libwmf takes its memory through these, from a budget: a file that makes
// it ask for more is refused by the library as out of memory, cleanly.
struct TWmfMemory {
    size_t used = 0;
    size_t budget = 0;
};

constexpr size_t kBlockHeader = 16; // keeps the blocks aligned for any type

void* WmfMalloc(void* context, size_t size)
{
    auto* memory = static_cast<TWmfMemory*>(context);
    if (size > memory->budget - memory->used || size > std::numeric_limits<size_t>::max() - kBlockHeader)
        return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
    if (!block)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    memory->used += size;
    return block + kBlockHeader;
}

size_t BlockSize(const unsigned char* block)
{
    size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    return size;
}

void WmfFree(void* context, void* mem)
{
    if (!mem)
        return;
    auto* memory = static_cast<TWmfMemory*>(context);
    auto* block = static_cast<unsigned char*>(mem) - kBlockHeader;
    memory->used -= BlockSize(block);
    std::free(block);
}

void* WmfRealloc(void* context, void* mem, size_t size)
{
    if (!mem)
        return WmfMalloc(context, size);
    auto* memory = static_cast<TWmfMemory*>(context);
    auto* block = static_cast<unsigned char*>(mem) - kBlockHeader;
    const size_t old = BlockSize(block);
    if ((size > old && size - old > memory->budget - memory->used) ||
        size > std::numeric_limits<size_t>::max() - kBlockHeader)
        return nullptr;
    auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kBlockHeader));
    if (!grown)
        return nullptr;
    std::memcpy(grown, &size, sizeof size);
    memory->used = memory->used - old + size;
    return grown + kBlockHeader;
}

// libwmf's mapping modes and its own for placeable files.
enum { MM_TEXT = 1, MM_LOMETRIC, MM_HIMETRIC, MM_LOENGLISH, MM_HIENGLISH, MM_TWIPS, MM_ISOTROPIC, MM_ANISOTROPIC, MM_DPI };

// The picture's frame in libwmf's device units (points, 1/72 inch, for the
// fixed mapping modes): the window the file sets up, which is what the
// platform shows, or the extent of the drawing where the file names none or
// the window would miss most of what it draws.
wmfD_Rect WmfDeviceFrame(const TWmfFacts& facts, const wmfD_Rect& drawn)
{
    int mode = facts.MapMode;
    if (mode < MM_TEXT || mode > MM_ANISOTROPIC)
        mode = facts.Placeable ? MM_DPI : MM_TEXT;
    double unit = 1.0; // device units per logical unit
    switch (mode) {
    case MM_LOMETRIC: unit = 72.0 / 254.0; break;
    case MM_HIMETRIC: unit = 72.0 / 2540.0; break;
    case MM_LOENGLISH: unit = 0.72; break;
    case MM_HIENGLISH: unit = 0.072; break;
    case MM_TWIPS: unit = 0.05; break;
    case MM_DPI: unit = 72.0 / facts.Inch; break;
    default: break;
    }
    wmfD_Rect frame = drawn;
    bool known = false;
    if (facts.HasWindowExt) {
        // libwmf maps the window's origin to device (0, 0); in the scaled
        // modes the window fills the viewport, 1024 x 1024 unless set.
        frame.TL = {0, 0};
        if (mode == MM_ISOTROPIC || mode == MM_ANISOTROPIC) {
            frame.BR.x = facts.HasViewportExt ? static_cast<float>(std::abs(facts.ViewportExtX)) : 1024.0f;
            frame.BR.y = facts.HasViewportExt ? static_cast<float>(std::abs(facts.ViewportExtY)) : 1024.0f;
        } else {
            frame.BR.x = static_cast<float>(std::abs(facts.WindowExtX) * unit);
            frame.BR.y = static_cast<float>(std::abs(facts.WindowExtY) * unit);
        }
        known = true;
    } else if (facts.Placeable && mode != MM_ISOTROPIC && mode != MM_ANISOTROPIC) {
        const double x0 = (facts.Left - facts.WindowOrgX) * unit;
        const double x1 = (facts.Right - facts.WindowOrgX) * unit;
        const double y0 = (facts.Top - facts.WindowOrgY) * unit;
        const double y1 = (facts.Bottom - facts.WindowOrgY) * unit;
        frame.TL = {static_cast<float>(std::min(x0, x1)), static_cast<float>(std::min(y0, y1))};
        frame.BR = {static_cast<float>(std::max(x0, x1)), static_cast<float>(std::max(y0, y1))};
        known = true;
    }
    const double drawnWidth = static_cast<double>(drawn.BR.x) - drawn.TL.x;
    const double drawnHeight = static_cast<double>(drawn.BR.y) - drawn.TL.y;
    const bool drewSomething = drawnWidth > 0 && drawnHeight > 0;
    if (known && drewSomething) {
        // Note: a window that holds less than a quarter of the drawing is
        // taken for one we have misread (libwmf maps a few rarely used
        // settings differently), and the drawing's extent is shown instead.
        const double w = std::min<double>(frame.BR.x, drawn.BR.x) - std::max<double>(frame.TL.x, drawn.TL.x);
        const double h = std::min<double>(frame.BR.y, drawn.BR.y) - std::max<double>(frame.TL.y, drawn.TL.y);
        if (w <= 0 || h <= 0 || w * h < 0.25 * drawnWidth * drawnHeight)
            known = false;
    }
    if (!known) {
        frame = drawn;
        if (!drewSomething)
            frame = {{0, 0}, {1, 1}};
    }
    if (!(frame.BR.x > frame.TL.x) || !(frame.BR.y > frame.TL.y) || !std::isfinite(frame.BR.x - frame.TL.x) ||
        !std::isfinite(frame.BR.y - frame.TL.y))
        frame = {{0, 0}, {1, 1}};
    return frame;
}

// Collects the PNG stream libwmf writes at the end of a play.
struct TPngSink {
    std::string bytes;
    size_t limit = 0;
    bool overflow = false;
};

int PngSinkWrite(void* context, char* buffer, int length)
{
    auto* sink = static_cast<TPngSink*>(context);
    if (length <= 0)
        return length;
    if (static_cast<size_t>(length) > sink->limit - std::min(sink->limit, sink->bytes.size())) {
        sink->overflow = true;
        return 0;
    }
    sink->bytes.append(buffer, static_cast<size_t>(length));
    return length;
}

// The metafile as libwmf reads it, byte by byte; the furthest byte read
// tells which record it was playing when it gave up.
struct TWmfInput {
    const uint8_t* data = nullptr;
    long size = 0;
    long position = 0;
    long furthest = 0;
};

int InputRead(void* context)
{
    auto* input = static_cast<TWmfInput*>(context);
    if (input->position < 0 || input->position >= input->size)
        return EOF;
    const int byte = input->data[input->position++];
    input->furthest = std::max(input->furthest, input->position);
    return byte;
}

int InputSeek(void* context, long position)
{
    auto* input = static_cast<TWmfInput*>(context);
    if (position < 0 || position > input->size)
        return -1;
    input->position = position;
    return 0;
}

long InputTell(void* context) { return static_cast<TWmfInput*>(context)->position; }

// One libwmf session drawing with its gd layer; the library's state goes
// with the object.
//
// Note: the picture comes back as a PNG stream. libwmf can also hand over
// its gd image itself, but then nothing can free it: the library does not
// export gd's destructor.
class TWmfSession {
public:
    TWmfSession()
    {
        FMemory.budget = static_cast<size_t>(TBitmap::MaxBytes());
        wmfAPI_Options options{};
        options.context = &FMemory;
        options.malloc = WmfMalloc;
        options.realloc = WmfRealloc;
        options.free = WmfFree;
        options.function = wmf_gd_function;
        // No messages on the standard streams, and nothing read from the
        // command line.
        const unsigned long flags = WMF_OPT_ALLOC | WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR |
                                    WMF_OPT_NO_DEBUG;
        if (wmf_api_create(&FApi, flags, &options) != wmf_E_None && FApi) {
            wmf_api_destroy(FApi);
            FApi = nullptr;
        }
    }
    ~TWmfSession()
    {
        if (FApi)
            wmf_api_destroy(FApi);
    }
    TWmfSession(const TWmfSession&) = delete;
    TWmfSession& operator=(const TWmfSession&) = delete;

    // Scans the metafile (BuildMetafile's layout) and plays it at the size
    // sizeFor gives for the frame, into png when it is given (else the
    // drawing is made and dropped). False when libwmf refuses; failedAt is
    // then how far into the bytes it had read.
    template <class SizeFor>
    bool Play(const std::vector<uint8_t>& bytes, const TWmfFacts& facts, SizeFor sizeFor, TPngSink* png,
              size_t& failedAt)
    {
        failedAt = 0;
        if (!FApi)
            return false;
        FInput.data = bytes.data();
        FInput.size = static_cast<long>(bytes.size() - kConverterSlack);
        if (wmf_bbuf_input(FApi, InputRead, InputSeek, InputTell, &FInput) != wmf_E_None)
            return false;
        wmfD_Rect drawn{};
        if (wmf_scan(FApi, 0, &drawn) != wmf_E_None) {
            failedAt = static_cast<size_t>(FInput.furthest);
            return false;
        }
        FInput.furthest = 0;
        const wmfD_Rect frame = WmfDeviceFrame(facts, drawn);
        int width = 0;
        int height = 0;
        sizeFor(frame, width, height);
        wmf_gd_t* device = WMF_GD_GetData(FApi);
        device->type = wmf_gd_png;
        device->bbox = frame;
        device->width = static_cast<unsigned>(width);
        device->height = static_cast<unsigned>(height);
        if (png) {
            device->flags |= WMF_GD_OUTPUT_MEMORY | WMF_GD_OWN_BUFFER;
            device->sink.context = png;
            device->sink.function = PngSinkWrite;
        }
        wmfD_Rect played{};
        if (wmf_play(FApi, 0, &played) != wmf_E_None) {
            failedAt = static_cast<size_t>(FInput.furthest);
            return false;
        }
        return !png || !png->overflow;
    }

private:
    TWmfMemory FMemory;
    TWmfInput FInput;
    wmfAPI* FApi = nullptr;
};

class TWmfConverter {
public:
    explicit TWmfConverter(const TParsedMetafile& parsed) : FParsed(parsed) {}

    // Whether libwmf plays the rebuilt metafile through; when not, failedAt
    // is how far into the bytes it had read.
    bool Accepts(const std::vector<uint8_t>& bytes, size_t& failedAt)
    {
        TWmfSession session;
        auto trialSize = [](const wmfD_Rect&, int& w, int& h) { w = h = kTrialSide; };
        return session.Play(bytes, FParsed.Wmf, trialSize, nullptr, failedAt);
    }

    // Draws the rebuilt metafile at the picture's size: the header's, or
    // for a plain metafile without a window extent its drawing's extent in
    // logical units (libwmf's device units in its default mode) as pixels.
    bool Convert(const std::vector<uint8_t>& bytes, TConverted& result)
    {
        int width = 0;
        int height = 0;
        auto pictureSize = [&](const wmfD_Rect& frame, int& w, int& h) {
            result.Width = FParsed.Width;
            result.Height = FParsed.Height;
            if (result.Width == 0) {
                int64_t fw = std::llround(std::min<double>(frame.BR.x - frame.TL.x, kMaxPictureSide * 64.0));
                int64_t fh = std::llround(std::min<double>(frame.BR.y - frame.TL.y, kMaxPictureSide * 64.0));
                FitPictureSize(fw, fh);
                result.Width = static_cast<int>(fw);
                result.Height = static_cast<int>(fh);
            }
            width = result.Width;
            height = result.Height;
            const double pixels = static_cast<double>(width) * height;
            if (pixels > kMaxWmfRasterPixels) {
                const double scale = std::sqrt(static_cast<double>(kMaxWmfRasterPixels) / pixels);
                width = std::max(1, static_cast<int>(width * scale));
                height = std::max(1, static_cast<int>(height * scale));
            }
            w = width;
            h = height;
        };
        TPngSink png;
        png.limit = MaxWmfPngBytes();
        {
            TWmfSession session;
            size_t failedAt = 0;
            if (!session.Play(bytes, FParsed.Wmf, pictureSize, &png, failedAt))
                return false;
        }
        result.Png = std::move(png.bytes);
        result.RasterWidth = width;
        result.RasterHeight = height;
        return true;
    }

private:
    const TParsedMetafile& FParsed;
};

// ---------------------------------------------------------------------------
// EMF through libemf2svg

// The frame rectangle in the SVG's coordinates: libemf2svg draws in the
// reference device's pixels with the bounds' top left corner at (0, 0).
QRectF EmfViewBox(const TEmfFacts& facts)
{
    const TDeviceRect frame = EmfFrameInDevicePixels(facts);
    return QRectF(frame.Left - facts.BoundsLeft, frame.Top - facts.BoundsTop, frame.Right - frame.Left,
                  frame.Bottom - frame.Top);
}

// libemf2svg runs in a child process, as libwmf does: a file that keeps it
// busy past the converter's time (all its trials together), or crashes it,
// costs itself. Only the SVG text comes back; Qt reads it here.
// The SVG text as Qt's reader takes it, a chunk at a time; once abandoned it
// reads as if cut off there.
class TAbandonableText final : public QIODevice {
public:
    TAbandonableText(const std::string& text, const std::atomic<bool>& abandoned)
        : FText(text), FAbandoned(abandoned)
    {
    }
    bool isSequential() const override { return true; }
    bool atEnd() const override { return FAbandoned || (FPosition == FText.size() && QIODevice::atEnd()); }
    qint64 bytesAvailable() const override
    {
        if (FAbandoned)
            return 0;
        return static_cast<qint64>(FText.size() - FPosition) + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (FAbandoned)
            return 0;
        const size_t n = std::min(static_cast<size_t>(std::max<qint64>(maxSize, 0)), FText.size() - FPosition);
        std::memcpy(data, FText.data() + FPosition, n);
        FPosition += n;
        return static_cast<qint64>(n);
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    const std::string& FText;
    const std::atomic<bool>& FAbandoned;
    size_t FPosition = 0;
};

class TEmfConverter {
public:
    explicit TEmfConverter(const TParsedMetafile& parsed)
        : FViewBox(EmfViewBox(parsed.Emf)), FWidth(parsed.Width), FHeight(parsed.Height),
          FDeadline(std::chrono::steady_clock::now() + gWmfTimeout)
    {
    }

    // Whether libemf2svg converts the rebuilt metafile and Qt can read the
    // result; converting means parsing the SVG, so the drawing is kept for
    // Convert when it is the same file. Where libemf2svg stopped is not
    // known (failedAt is left alone).
    bool Accepts(const std::vector<uint8_t>& bytes, size_t& /*failedAt*/)
    {
        FLast = Render(bytes);
        FLastBytes = FLast ? bytes : std::vector<uint8_t>();
        return FLast != nullptr;
    }

    bool Convert(const std::vector<uint8_t>& bytes, TConverted& result)
    {
        std::unique_ptr<QSvgRenderer> svg = bytes == FLastBytes && FLast ? std::move(FLast) : Render(bytes);
        if (!svg)
            return false;
        result.Svg = std::move(svg);
        result.Width = FWidth;
        result.Height = FHeight;
        return true;
    }

private:
    // The SVG text libemf2svg makes of bytes, repaired; refuses (throws)
    // what it cannot convert. Runs in the child.
    static std::string ConvertToSvg(const std::vector<uint8_t>& bytes)
    {
        static char noNameSpace[] = "";
        generatorOptions options{};
        options.nameSpace = noNameSpace;
        options.verbose = false;
        options.emfplus = true;
        options.svgDelimiter = true;
        // 0 x 0: draw in the reference device's own pixels.
        options.imgWidth = 0;
        options.imgHeight = 0;
        char* out = nullptr;
        size_t outLength = 0;
        // libemf2svg takes the bytes as writable but only reads them.
        const int ok = emf2svg(const_cast<char*>(reinterpret_cast<const char*>(bytes.data())),
                               bytes.size() - kConverterSlack, &out, &outLength, &options);
        const std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
        if (!ok || !out || outLength > kMaxSvgBytes)
            throw EInvalidGraphic("the converter refuses the metafile");
        return RepairConverterOutput(out, outLength);
    }

    std::unique_ptr<QSvgRenderer> Render(const std::vector<uint8_t>& bytes)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw EInvalidGraphic(ConverterTookTooLong());
        TIsolatedResult answer =
            RunIsolated([&] { return ConvertToSvg(bytes); }, left, 2 * kMaxSvgBytes);
        using TStatus = TIsolatedResult::TStatus;
        switch (answer.Status) {
        case TStatus::Done: break;
        // A refusal or a crash counts against the records, as a refusal does
        // for WMF: the records that cause it are left out.
        case TStatus::Refused:
        case TStatus::Crashed: return nullptr;
        case TStatus::OutOfMemory: throw EOutOfResources(answer.Message);
        case TStatus::TimedOut: throw EInvalidGraphic(ConverterTookTooLong());
        case TStatus::Unavailable: throw EOutOfResources("Metafile cannot be drawn: " + answer.Message);
        }
        const std::string svg = std::move(answer.Output);
        // Qt reads a drawing of many shapes for a while: on a thread of its
        // own (pure computation), while this one keeps answering. The
        // renderer then belongs to the thread that draws with it.
        // Given up (the program ends), the text seems to end where Qt is,
        // so its reading stops soon.
        std::unique_ptr<QSvgRenderer> renderer;
        QThread* const drawingThread = QThread::currentThread();
        std::atomic<bool> abandoned = false;
        RunOnOwnThread(
            [&] {
                TAbandonableText text(svg, abandoned);
                text.open(QIODevice::ReadOnly);
                QXmlStreamReader reader(&text);
                renderer = std::make_unique<QSvgRenderer>(&reader);
                renderer->moveToThread(drawingThread);
            },
            [&] { abandoned = true; });
        if (!renderer->isValid())
            return nullptr;
        if (FViewBox.isValid())
            renderer->setViewBox(FViewBox);
        return renderer;
    }

    QRectF FViewBox;
    int FWidth;
    int FHeight;
    std::chrono::steady_clock::time_point FDeadline;
    std::unique_ptr<QSvgRenderer> FLast;
    std::vector<uint8_t> FLastBytes;
};

constexpr size_t kUnknown = std::numeric_limits<size_t>::max();

// Chooses the records to draw, leaving out those the converter refuses:
// the record it was reading when it gave up goes, where the converter can
// tell; otherwise a binary search over growing runs of records finds the
// first one that breaks the conversion. After kMaxRefusedByConverter such
// records the picture ends before the next one. Returns the indices into
// parsed.Records of the records kept.
template <class Converter>
std::vector<size_t> ChooseRecords(const TParsedMetafile& parsed, Converter& convert, int& leftOut)
{
    std::vector<size_t> kept(parsed.Records.size());
    std::iota(kept.begin(), kept.end(), size_t{0});
    auto first = [&](size_t count) {
        return std::vector<size_t>(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(count));
    };
    auto accepts = [&](size_t count) {
        size_t failedAt = kUnknown;
        return convert.Accepts(BuildMetafile(parsed, first(count)), failedAt);
    };
    for (int refused = 0;; ++refused) {
        std::vector<size_t> ends;
        size_t failedAt = kUnknown;
        if (convert.Accepts(BuildMetafile(parsed, kept, &ends), failedAt))
            return kept;
        if (failedAt != kUnknown && failedAt <= parsed.HeaderSize)
            throw EInvalidGraphic("Metafile is not valid: the converter refuses its header");
        // The kept record whose bytes hold the last one read.
        size_t bad = kUnknown;
        for (size_t i = 0; failedAt != kUnknown && i < ends.size(); ++i)
            if (failedAt <= ends[i]) {
                bad = i;
                break;
            }
        if (bad == kUnknown) {
            if (!accepts(0))
                throw EInvalidGraphic("Metafile is not valid: the converter refuses its header");
            size_t goodCount = 0;
            size_t badCount = kept.size();
            while (badCount - goodCount > 1) {
                const size_t middle = goodCount + (badCount - goodCount) / 2;
                if (accepts(middle))
                    goodCount = middle;
                else
                    badCount = middle;
            }
            bad = badCount - 1;
        }
        if (refused == kMaxRefusedByConverter) {
            leftOut += static_cast<int>(kept.size() - bad);
            return first(bad);
        }
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(bad));
        ++leftOut;
    }
}

// Converts the whole metafile, or, when the converter refuses it, the
// records ChooseRecords keeps.
template <class Converter>
TConverted Convert(const TParsedMetafile& parsed, int& leftOut)
{
    Converter convert(parsed);
    std::vector<size_t> records(parsed.Records.size());
    std::iota(records.begin(), records.end(), size_t{0});
    TConverted result;
    int dangling = 0;
    if (!convert.Convert(BuildMetafile(parsed, records, nullptr, &dangling), result)) {
        records = ChooseRecords(parsed, convert, leftOut);
        if (!convert.Convert(BuildMetafile(parsed, records, nullptr, &dangling), result))
            throw EInvalidGraphic("Metafile cannot be drawn: the converter fails at the picture's size");
    }
    leftOut += dangling;
    return result;
}

// The child's answer for a WMF: the sizes and the count of records left
// out, then the PNG stream.
struct TWmfAnswerHeader {
    int32_t Width;
    int32_t Height;
    int32_t RasterWidth;
    int32_t RasterHeight;
    int32_t LeftOut;
};

// Draws a WMF. libwmf runs in a child process: it has crashed and hung on
// damaged files in ways no check of the records foresees, and such a file
// should cost itself, not the viewer. Only libwmf runs there; the PNG it
// writes is read back here.
TConverted ConvertWmf(const TParsedMetafile& parsed, int& leftOut)
{
    const int leftOutBefore = leftOut;
    auto draw = [&]() -> std::string {
        int childLeftOut = leftOutBefore;
        const TConverted drawn = Convert<TWmfConverter>(parsed, childLeftOut);
        const TWmfAnswerHeader header{drawn.Width, drawn.Height, drawn.RasterWidth, drawn.RasterHeight, childLeftOut};
        std::string answer(sizeof header, '\0');
        std::memcpy(answer.data(), &header, sizeof header);
        answer += drawn.Png;
        return answer;
    };
    TIsolatedResult answer = RunIsolated(draw, gWmfTimeout, sizeof(TWmfAnswerHeader) + MaxWmfPngBytes());
    using TStatus = TIsolatedResult::TStatus;
    switch (answer.Status) {
    case TStatus::Done: break;
    case TStatus::Refused: throw EInvalidGraphic(answer.Message);
    case TStatus::OutOfMemory: throw EOutOfResources(answer.Message);
    case TStatus::Crashed: throw EInvalidGraphic("Metafile cannot be drawn: the converter crashed on it");
    case TStatus::TimedOut: throw EInvalidGraphic(ConverterTookTooLong());
    case TStatus::Unavailable: throw EOutOfResources("Metafile cannot be drawn: " + answer.Message);
    }
    TWmfAnswerHeader header{};
    if (answer.Output.size() < sizeof header)
        throw EInvalidGraphic("Metafile cannot be drawn: the converter's answer is cut short");
    std::memcpy(&header, answer.Output.data(), sizeof header);
    const QImage drawn = QImage::fromData(
        reinterpret_cast<const uchar*>(answer.Output.data() + sizeof header),
        static_cast<int>(std::min<size_t>(answer.Output.size() - sizeof header, INT_MAX)), "PNG");
    if (header.Width <= 0 || header.Height <= 0 || header.LeftOut < leftOutBefore || drawn.isNull() ||
        drawn.width() != header.RasterWidth || drawn.height() != header.RasterHeight)
        throw EInvalidGraphic("Metafile cannot be drawn: the converter fails at the picture's size");
    answer.Output = std::string();
    const QImage pixels = drawn.convertToFormat(QImage::Format_RGB32);
    TConverted result;
    result.Width = header.Width;
    result.Height = header.Height;
    result.Raster = std::make_unique<TBitmap>();
    result.Raster->SetSize(pixels.width(), pixels.height(), pf32bit);
    for (int y = 0; y < pixels.height(); ++y)
        std::memcpy(result.Raster->ScanLine(y), pixels.constScanLine(y), static_cast<size_t>(pixels.width()) * 4);
    leftOut = header.LeftOut;
    return result;
}

} // namespace

void TMetafile::SetConverterTimeout(std::chrono::milliseconds timeout)
{
    gWmfTimeout = timeout.count() > 0 ? timeout : kWmfTimeout;
}

TMetafile::TMetafile() = default;
TMetafile::~TMetafile() = default;

void TMetafile::LoadFromStream(TStream& stream)
{
    const int64_t remaining = stream.Size() - stream.Position();
    if (remaining > kMaxFileBytes)
        throw EOutOfResources("Metafile of " + std::to_string(remaining) + " bytes is larger than the " +
                              std::to_string(kMaxFileBytes >> 20) + " MB this viewer reads");
    TMemoryStream memory;
    memory.LoadFromStream(stream);

    TConverted converted;
    int leftOut = 0;
    bool enhanced = false;
    try {
        const TParsedMetafile parsed = ParseMetafile(memory.Release());
        leftOut = parsed.LeftOut;
        enhanced = parsed.Kind == TMetafileKind::Emf;
        converted = enhanced ? Convert<TEmfConverter>(parsed, leftOut) : ConvertWmf(parsed, leftOut);
    } catch (const std::bad_alloc&) {
        throw EOutOfResources("Not enough memory to convert the metafile");
    }
    FSvg = std::move(converted.Svg);
    FRaster = std::move(converted.Raster);
    FWidth = converted.Width;
    FHeight = converted.Height;
    FEnhanced = enhanced;
    FLeftOut = leftOut;
    Changed(this);
}

void TMetafile::Draw(TCanvas& canvas, const TRect& rect)
{
    if (rect.Width() <= 0 || rect.Height() <= 0)
        return;
    if (FRaster) {
        canvas.StretchDraw(rect, *FRaster);
        return;
    }
    if (!FSvg)
        return;
    QPainter& painter = canvas.Painter();
    const QRectF target(rect.Left, rect.Top, rect.Width(), rect.Height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // What a metafile draws outside its frame stays outside the picture.
    painter.setClipRect(target, Qt::IntersectClip);
    FSvg->render(&painter, target);
    painter.restore();
}

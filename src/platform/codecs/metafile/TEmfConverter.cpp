#include "codecs/metafile/TEmfConverter.h"

#include "codecs/metafile/ConverterOutput.h"
#include "core/Exception.h"
#include "system/IsolatedCall.h"

#include <QIODevice>
#include <QSvgRenderer>
#include <QThread>
#include <QXmlStreamReader>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <emf2svg.h>

namespace {

// The EMF converter's SVG output is refused beyond this size.
constexpr size_t kMaxSvgBytes = size_t{512} << 20;

// The frame rectangle in the SVG's coordinates: libemf2svg draws in the
// reference device's pixels with the bounds' top left corner at (0, 0).
QRectF EmfViewBox(const TEmfFacts& facts)
{
    const TDeviceRect frame = EmfFrameInDevicePixels(facts);
    return QRectF(frame.Left - facts.BoundsLeft, frame.Top - facts.BoundsTop, frame.Right - frame.Left,
                  frame.Bottom - frame.Top);
}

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

} // namespace

TEmfConverter::TEmfConverter(const TParsedMetafile& parsed)
    : FViewBox(EmfViewBox(parsed.Emf)), FWidth(parsed.Width), FHeight(parsed.Height),
      FDeadline(std::chrono::steady_clock::now() + gWmfTimeout)
{
}

bool TEmfConverter::Accepts(const std::vector<uint8_t>& bytes, size_t& /*failedAt*/)
{
    FLast = Render(bytes);
    FLastBytes = FLast ? bytes : std::vector<uint8_t>();
    return FLast != nullptr;
}

bool TEmfConverter::Convert(const std::vector<uint8_t>& bytes, TConverted& result)
{
    std::unique_ptr<QSvgRenderer> svg = bytes == FLastBytes && FLast ? std::move(FLast) : Render(bytes);
    if (!svg)
        return false;
    result.Svg = std::move(svg);
    result.Width = FWidth;
    result.Height = FHeight;
    return true;
}

std::string EmfToSvg(const uint8_t* bytes, size_t size)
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
    const int ok = emf2svg(const_cast<char*>(reinterpret_cast<const char*>(bytes)), size - kConverterSlack, &out,
                           &outLength, &options);
    const std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
    if (!ok || !out || outLength > kMaxSvgBytes)
        throw EInvalidGraphic("the converter refuses the metafile");
    return RepairConverterOutput(out, outLength);
}

std::unique_ptr<QSvgRenderer> TEmfConverter::Render(const std::vector<uint8_t>& bytes)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        throw EInvalidGraphic(ConverterTookTooLong());
    TIsolatedResult answer =
        RunIsolated([&] { return EmfToSvg(bytes.data(), bytes.size()); }, left, 2 * kMaxSvgBytes);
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
    std::string svg = std::move(answer.Output);
    // Shapes far outside the frame are cut to it first (ConverterOutput.h),
    // so that the dashes below are counted along what is left.
    if (FViewBox.isValid())
        ClipFarGeometry(svg, {FViewBox.left(), FViewBox.top(), FViewBox.right(), FViewBox.bottom()});
    // Dashes too dense to draw in reasonable time, or to see, are drawn
    // solid (ConverterOutput.h); the picture's own size gives the pixel.
    const double pixelsPerUnit =
        FViewBox.isValid() ? std::min(FWidth / FViewBox.width(), FHeight / FViewBox.height()) : 0.0;
    DrawDenseDashesSolid(svg, pixelsPerUnit);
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

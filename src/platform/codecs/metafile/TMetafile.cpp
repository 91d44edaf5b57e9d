/*
 * Loads a metafile once and draws the stored result as often as asked. Loading reads the stream's
 * remaining bytes, parses them into checked records and converts these by kind: enhanced metafiles
 * end as an SVG renderer, the others as a bitmap. Draw uses whichever of the two is held, and
 * nothing before a first successful load.
 */
#include "codecs/metafile/TMetafile.h"

#include "codecs/metafile/MetafileConversion.h"
#include "codecs/metafile/MetafileRecords.h"
#include "codecs/metafile/TEmfConverter.h"
#include "codecs/metafile/TWmfConverter.h"
#include "core/Exception.h"
#include "core/TByteReader.h"
#include "core/TStream.h"
#include "graphics/TBitmap.h"
#include "graphics/TCanvas.h"

#include <QPainter>
#include <QRectF>
#include <QSvgRenderer>

#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace {
// A placeable metafile's key, or an enhanced metafile's header record
// (type 1) with its " EMF" signature; a plain WMF header is too weak a sign.
bool IsMetafile(const uint8_t* data, size_t size)
{
    if (size >= 4 && data[0] == 0xD7 && data[1] == 0xCD && data[2] == 0xC6 && data[3] == 0x9A)
        return true;
    // The 44 bytes asked for cover the four signature bytes at offset 40.
    return size >= 44 && data[0] == 1 && data[1] == 0 && data[2] == 0 && data[3] == 0 &&
           std::memcmp(data + 40, " EMF", 4) == 0;
}
} // namespace

// Converted in a child process the window waits on.
IMGVIEW_GRAPHIC_CLASS_IMPL_TRAITS(TMetafile, TGraphic, (TGraphicTraits{.Signature = IsMetafile}))

void TMetafile::SetConverterTimeout(std::chrono::milliseconds timeout)
{
    // The limit is shared by all metafiles and read when a conversion starts.
    gWmfTimeout = timeout.count() > 0 ? timeout : kWmfTimeout;
}

// Defined here because the unique_ptr needs the complete QSvgRenderer, which the header only
// declares.
TMetafile::TMetafile() = default;
TMetafile::~TMetafile() = default;

void TMetafile::LoadFromStream(TStream& stream)
{
    std::vector<uint8_t> bytes = TByteReader::ReadRest(stream, kMaxFileBytes, "Metafile");

    // Gathered in locals, so an exception below leaves the members untouched.
    TConverted converted;
    int leftOut = 0;
    bool enhanced = false;
    try {
        const TParsedMetafile parsed = ParseMetafile(std::move(bytes));
        leftOut = parsed.LeftOut;
        enhanced = parsed.Kind == TMetafileKind::Emf;
        // leftOut goes in holding the parser's count; ConvertWmf refuses an answer with a lower
        // one.
        converted = enhanced ? Convert<TEmfConverter>(parsed, leftOut) : ConvertWmf(parsed, leftOut);
    } catch (const std::bad_alloc&) {
        throw EOutOfResources("Not enough memory to convert the metafile");
    }
    // Both pointers are replaced, even by null: a raster kept from an earlier WMF would hide a new
    // SVG in Draw.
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
    // The painter is the canvas's own, so hints and clip are undone afterwards.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // What a metafile draws outside its frame stays outside the picture.
    painter.setClipRect(target, Qt::IntersectClip);
    FSvg->render(&painter, target);
    painter.restore();
}

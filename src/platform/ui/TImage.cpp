#include "ui/TImage.h"

#include "core/Exception.h"
#include "core/TByteBuffer.h"
#include "core/TStartupTrace.h"
#include "graphics/BitmapImage.h"
#include "graphics/ImageShrink.h"
#include "graphics/ScreenCarry.h"
#include "graphics/TBitmap.h"
#include "graphics/TCanvas.h"
#include "graphics/TDeferredDecode.h"
#include "ui/TApplication.h"
#include "ui/TBusyIndicator.h"

#include <QMetaObject>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <cmath>

namespace {

// The bitmap that holds a graphic's pixels, when it has one ready to draw.
TBitmap* PixelsOf(TGraphic& graphic) { return graphic.ShownPixels(); }

// A picture for the screen in memory of its own: a large one fills a few
// huge pages rather than thousands of small ones. The rows a prepared decode
// made for this size, when there are some.
QImage NewScreenImage(TDeferredDecode& deferred, const QSize& size)
{
    const size_t stride = static_cast<size_t>(size.width()) * 4;
    TBlock block = deferred.TakePreparedScreenPixels(size.width(), size.height());
    if (!block)
        block = AllocateBlock(stride * static_cast<size_t>(size.height()));
    if (!block)
        return {};
    auto* owner = new TBlock(std::move(block));
    return QImage(
        owner->get(), size.width(), size.height(), static_cast<qsizetype>(stride), QImage::Format_RGB32,
        [](void* info) { delete static_cast<TBlock*>(info); }, owner);
}

} // namespace

TImage::TImage(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    FPicture.OnChange = [this](TObject*) { PictureChanged(); };
    FPicture.OnProgress = [this](TObject* sender, TProgressStage stage, uint8_t percent, bool redraw,
                                 const TRect& r, const std::string& msg) {
        PictureProgress(sender, stage, percent, redraw, r, msg);
    };
}

TImage::~TImage()
{
    // The picture outlives nothing of ours: stop its notifications first.
    FPicture.OnChange = nullptr;
    FPicture.OnProgress = nullptr;
}

void TImage::SetAutoSize(bool value)
{
    FAutoSize = value;
    PictureChanged();
}

void TImage::SetCenter(bool value)
{
    if (FCenter != value) {
        FCenter = value;
        update();
    }
}

void TImage::SetStretch(bool value)
{
    if (FStretch != value) {
        FStretch = value;
        update();
    }
}

void TImage::SetScreenDepth(int bits)
{
    if (FScreenDepth != bits) {
        FScreenDepth = bits;
        FCache = QImage();
        FCacheGraphic = nullptr;
        FCacheVersion = 0;
        update();
    }
}

void TImage::SetBusyIndicator(TBusyIndicator* indicator) { FBusyIndicator = indicator; }

double TImage::PixelRatio() const { return devicePixelRatio(); }

QSize TImage::PixelSize() const
{
    if (!FPixelSize.isEmpty() && size() == FPixelSizeMade)
        return FPixelSize;
    const double ratio = PixelRatio();
    return {static_cast<int>(std::lround(width() * ratio)), static_cast<int>(std::lround(height() * ratio))};
}

void TImage::SetPixelSize(const QSize& pixels)
{
    const double ratio = PixelRatio();
    const QSize made(static_cast<int>(std::ceil(pixels.width() / ratio)),
                     static_cast<int>(std::ceil(pixels.height() / ratio)));
    FPixelSize = pixels;
    FPixelSizeMade = made;
    resize(made);
    update();
}

TRect TImage::DestRect() const
{
    const QSize pixels = PixelSize();
    if (FStretch)
        return {0, 0, pixels.width(), pixels.height()};
    const int w = FPicture.Width();
    const int h = FPicture.Height();
    TRect r{0, 0, w, h};
    if (FCenter) {
        // Integer division truncating toward zero, so a picture larger than
        // the control is cropped evenly on both sides.
        const int dx = (pixels.width() - w) / 2;
        const int dy = (pixels.height() - h) / 2;
        r = {dx, dy, dx + w, dy + h};
    }
    return r;
}

void TImage::PictureChanged()
{
    if (FAutoSize) {
        const int w = FPicture.Width();
        const int h = FPicture.Height();
        if (w > 0 && h > 0)
            SetPixelSize({w, h});
    }
    // A change that left the pixels as they were (a reduction on a screen
    // that shows every colour still notifies) keeps their scaled drawing.
    const std::shared_ptr<TGraphic> graphic = FPicture.GraphicRef();
    const TBitmap* pixels = graphic ? PixelsOf(*graphic) : nullptr;
    if (FCacheVersion == 0 || FCacheGraphic != graphic.get() || !pixels || pixels->PixelsVersion() != FCacheVersion) {
        FCache = QImage();
        FCacheGraphic = nullptr;
        FCacheVersion = 0;
    }
    update();
    // A picture with no area, or a control with none, is never painted, so
    // its first drawing would never decode it: decode it from the event
    // loop all the same, so that a file that cannot be decoded (a JPEG of
    // zero bytes has no header to give it a size) says so.
    //
    // A decode prepared ahead is taken before the first drawing rather than
    // after it, so that the picture is in the first one: it was begun for the
    // size the control is about to be given, which the decode reads when it
    // runs, after the control's owner has finished with this change.
    const TDeferredDecode* deferred = graphic ? graphic->Deferred() : nullptr;
    if (graphic && NeedsDecode(*graphic) &&
        (size().isEmpty() || FPicture.Width() <= 0 || FPicture.Height() <= 0 || (deferred && deferred->DecodePrepared())))
        QueueDecode();
}

void TImage::PictureProgress(TObject* sender, TProgressStage stage, uint8_t percent, bool redraw,
                             const TRect& r, const std::string& msg)
{
    // Rows decoded so far show at once. Decodes never run inside a paint
    // (they are queued), so this repaint cannot nest in one; a graphic that
    // reports progress while it loads is still not the one on show, which
    // repaint handles too. The finished picture is not painted here but
    // once the decode has returned (DecodePending), after the handlers below
    // have had their say on its pixels (the reduction to the screen's
    // depth, which lets paints through as it goes): painting it here too
    // would shrink it for the screen twice.
    if (FIncrementalDisplay && redraw && stage != psEnding) {
        // A decode for the screen fills the kept copy itself.
        if (!FScreenDecode) {
            FCache = QImage();
            FCacheGraphic = nullptr;
            FCacheVersion = 0;
        }
        repaint();
    }
    if (FBusyIndicator)
        FBusyIndicator->Progress(stage, percent);
    if (OnProgress)
        OnProgress(sender, stage, percent, redraw, r, msg);
}

bool TImage::NeedsDecode(const TGraphic& graphic) const
{
    const TDeferredDecode* deferred = graphic.Deferred();
    return deferred && !deferred->IsDecoded() && !graphic.GetEmpty() && !CacheShows(graphic, PixelSize());
}

bool TImage::CacheShows(const TGraphic& graphic, const QSize& size) const
{
    return FCacheGraphic == &graphic && FCacheSize == size && !FCache.isNull();
}

bool TImage::DecodesForScreen(const TGraphic& graphic, const QSize& size) const
{
    const TDeferredDecode* deferred = graphic.Deferred();
    return FShrinkWhileDecoding && FStretch && deferred && deferred->DecodesForScreen() && !size.isEmpty() &&
           size.width() <= graphic.GetWidth() && size.height() <= graphic.GetHeight() &&
           size != QSize(graphic.GetWidth(), graphic.GetHeight());
}

void TImage::QueueDecode()
{
    if (FDecodeQueued)
        return;
    FDecodeQueued = true;
    QMetaObject::invokeMethod(this, [this] { DecodePending(); }, Qt::QueuedConnection);
}

void TImage::DecodePending()
{
    FDecodeQueued = false;
    // Held for the whole decode: the progress handlers may process events,
    // and a load asked for meanwhile must not free the graphic under us.
    const std::shared_ptr<TGraphic> graphic = FPicture.GraphicRef();
    if (!graphic || !NeedsDecode(*graphic))
        return;
    const QSize target = PixelSize();
    if (FDecodeTried.lock() == graphic && FDecodeTriedSize == target)
        return;
    FDecodeTried = graphic;
    FDecodeTriedSize = target;
    TStartupTrace::Mark("decode begins");
    const TBusyIndicator::TScope busy(FBusyIndicator);
    TDeferredDecode& deferred = *graphic->Deferred();
    if (DecodesForScreen(*graphic, target)) {
        QImage shrunk = NewScreenImage(deferred, target);
        if (!shrunk.isNull()) {
            uchar* const pixels = shrunk.bits();
            const qsizetype stride = shrunk.bytesPerLine();
            // Shown as it fills, should a paint come meanwhile.
            FCache = shrunk;
            FCacheGraphic = graphic.get();
            FCacheSize = target;
            FCacheVersion = 0;
            FScreenDecode = true;
            TApplication::HandleEvent(
                [&] { deferred.DecodeForScreen(pixels, stride, target.width(), target.height()); });
            FScreenDecode = false;
            // Kept even when the decode failed part way, as a bitmap is:
            // what was decoded shows. Unless the picture moved on meanwhile.
            if (FPicture.GraphicRef() == graphic) {
                FCache = shrunk;
                FCacheGraphic = graphic.get();
                FCacheSize = target;
                FCacheVersion = 0;
            }
            TStartupTrace::Mark("decode for the screen ends");
            update();
            return;
        }
    }
    TApplication::HandleEvent([&] { deferred.DecodeNow(); });
    TStartupTrace::Mark("decode ends");
    FCache = QImage();
    FCacheGraphic = nullptr;
    FCacheVersion = 0;
    update();
}

void TImage::SetPreparedDrawing(const std::shared_ptr<TGraphic>& graphic, std::shared_future<QImage> scaled,
                                uint64_t pixelsVersion)
{
    FPreparedGraphic = graphic;
    FPreparedDrawing = std::move(scaled);
    FPreparedVersion = pixelsVersion;
}

bool TImage::DrawCached(QPainter& painter, TGraphic& graphic, const QRect& dest)
{
    if (CacheShows(graphic, dest.size())) {
        painter.drawImage(dest.topLeft(), FCache);
        return true;
    }
    TBitmap* bitmap = PixelsOf(graphic);
    if (!bitmap || bitmap->GetEmpty())
        return false;
    const QSize size = dest.size();
    if (size.width() > bitmap->GetWidth() || size.height() > bitmap->GetHeight() || size.isEmpty())
        return false;
    if (size == QSize(bitmap->GetWidth(), bitmap->GetHeight())) {
        // Converted only where it is seen, by the canvas.
        if (bitmap->PixelFormat() == pf4bit)
            return false;
        const QImage image = BitmapToQImage(*bitmap);
        painter.drawImage(dest.topLeft(), image);
        return true;
    }
    if (FCacheGraphic != &graphic || FCacheSize != size || FCache.isNull()) {
        const uint64_t version = bitmap->PixelsVersion();
        // Pixels reduced for the screen's depth: shrunk from what the screen
        // shows of them, then reduced again as they are drawn.
        const TPixelFormat format = bitmap->PixelFormat();
        const bool reduced = FScreenDepth != 0 && graphic.ClassType().Traits.Reduce != TReduction::None &&
                             (format == pf24bit || format == pf32bit);
        FCache = QImage();
        if (!reduced && FPreparedGraphic.lock().get() == &graphic && FPreparedVersion == version &&
            FPreparedDrawing.valid()) {
            // Begun before this drawing was asked for: waiting for the rest
            // never takes longer than scaling afresh.
            QImage prepared = FPreparedDrawing.get();
            TStartupTrace::Mark("drawing made ahead taken");
            if (prepared.size() == size)
                FCache = std::move(prepared);
        }
        if (FCache.isNull() && reduced) {
            FCache = ShrinkBitmap(*bitmap, size.width(), size.height(), ShownChannelMask(FScreenDepth));
            CarryToScreen(FCache, FScreenDepth);
        } else if (FCache.isNull()) {
            FCache = ShrinkBitmap(*bitmap, size.width(), size.height());
        }
        FPreparedDrawing = {};
        FPreparedGraphic.reset();
        FPreparedVersion = 0;
        FCacheGraphic = &graphic;
        FCacheSize = size;
        FCacheVersion = version;
        if (FCache.isNull())
            return false;
    }
    painter.drawImage(dest.topLeft(), FCache);
    return true;
}

bool TImage::DrawnCurrent() const
{
    const std::shared_ptr<TGraphic> graphic = FPicture.GraphicRef();
    return graphic && FDrawn.lock() == graphic;
}

void TImage::NoteDrawn(const std::shared_ptr<TGraphic>& graphic)
{
    if (FDrawn.lock() == graphic)
        return;
    FDrawn = graphic;
    if (OnDrawn)
        QMetaObject::invokeMethod(this, [this] { if (OnDrawn) OnDrawn(); }, Qt::QueuedConnection);
}

void TImage::paintEvent(QPaintEvent* event)
{
    const std::shared_ptr<TGraphic> graphic = FPicture.GraphicRef();
    if (!graphic || graphic->GetEmpty())
        return;
    TStartupTrace::Mark("image paint");
    const double ratio = PixelRatio();
    if (NeedsDecode(*graphic)) {
        // Nothing to show yet at this size; decode from the event loop, then
        // paint again. A control resized after a decode for the screen (the
        // window refitted once its frame was known) decodes again for the
        // new size, and shows the old pixels scaled meanwhile.
        if (FDecodeTried.lock() != graphic || FDecodeTriedSize != PixelSize())
            QueueDecode();
        if (FCacheGraphic == graphic.get() && !FCache.isNull()) {
            QPainter painter(this);
            painter.scale(1.0 / ratio, 1.0 / ratio);
            painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
            const TRect r = DestRect();
            painter.drawImage(QRect(r.Left, r.Top, r.Width(), r.Height()), FCache);
        }
        return;
    }
    NoteDrawn(graphic);
    QPainter painter(this);
    // Drawn in device pixels: one picture pixel per screen pixel.
    if (ratio != 1.0)
        painter.scale(1.0 / ratio, 1.0 / ratio);
    const TRect r = DestRect();
    const QRect dest(r.Left, r.Top, r.Width(), r.Height());
    try {
        if (FStretch && DrawCached(painter, *graphic, dest))
            return;
        TCanvas canvas(painter);
        const QRect exposed = event->rect();
        canvas.SetVisibleRect({exposed.left(), exposed.top(), exposed.right() + 1, exposed.bottom() + 1});
        graphic->Draw(canvas, r);
    } catch (const std::exception& e) {
        // Never open a box inside a paint: show it from the event loop.
        const auto* ours = dynamic_cast<const Exception*>(&e);
        const std::string message = ours ? ours->Message() : std::string(e.what());
        QMetaObject::invokeMethod(
            this, [message] { TApplication::ShowException(Exception(message)); }, Qt::QueuedConnection);
    }
}

void TImage::mouseReleaseEvent(QMouseEvent* event)
{
    TMouseButton button;
    switch (event->button()) {
    case Qt::LeftButton: button = mbLeft; break;
    case Qt::RightButton: button = mbRight; break;
    case Qt::MiddleButton: button = mbMiddle; break;
    default: QWidget::mouseReleaseEvent(event); return;
    }
    TShiftState shift = 0;
    const Qt::KeyboardModifiers mods = event->modifiers();
    if (mods & Qt::ShiftModifier) shift |= ssShift;
    if (mods & Qt::AltModifier) shift |= ssAlt;
    if (mods & Qt::ControlModifier) shift |= ssCtrl;
    const Qt::MouseButtons held = event->buttons();
    if (held & Qt::LeftButton) shift |= ssLeft;
    if (held & Qt::RightButton) shift |= ssRight;
    if (held & Qt::MiddleButton) shift |= ssMiddle;
    const QPoint p = event->position().toPoint();
    if (OnMouseUp)
        TApplication::HandleEvent([&] { OnMouseUp(this, button, shift, p.x(), p.y()); });
    event->accept();
}

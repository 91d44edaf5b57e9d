/*
 * Sizes the image control and the window's client area for a picture, then handles zooming,
 * scrolling and panning inside the scroll box. SetLimits has to come first, since the fitting
 * divides by those limits. FitPicture then picks a fit by the graphic's traits, drops any earlier
 * zoom and records the full size, on which the later zoom arithmetic rests. ZoomTo replaces the
 * fit with an explicit factor that holds until the next FitPicture. Sizes and zoom factors count
 * picture pixels, while anchors and scroll positions are in widget coordinates.
 */
#include "app/TPictureView.h"

#include "graphics/TDeferredDecode.h"
#include "graphics/TPictureFit.h"
#include "ui/TImage.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

TPictureView::TPictureView(QScrollArea& box, TImage& image, std::function<void(int, int)> setClientSize)
    : FBox(box), FImage(image), FSetClientSize(std::move(setClientSize))
{
}

double TPictureView::PixelRatio() const { return FBox.devicePixelRatio(); }

void TPictureView::SetLimits(int maxWidth, int maxHeight)
{
    FMaxWidth = maxWidth;
    FMaxHeight = maxHeight;
}

TPreparedPicture::TFit TPictureView::PreparedFit(uint32_t background) const
{
    return {FMaxWidth, FMaxHeight, FActualSize, FImage.ShrinkWhileDecoding(), background};
}

// A DecodeScaled graphic without a deferred decode falls through to FitOther, just as ActualSize
// does. A Shrink graphic that doesn't toggle returns without touching the scroll bars.
void TPictureView::FitPicture(TGraphic& graphic, QSize fullSize)
{
    FZoom.reset();
    // Provisional for a deferred graphic, whose current size may already be scaled down:
    // FitDeferred replaces it.
    FFullSize = {graphic.GetWidth(), graphic.GetHeight()};
    const TGraphicTraits& traits = graphic.ClassType().Traits;
    switch (traits.Fit) {
    case TFitRule::DecodeScaled:
        if (TDeferredDecode* deferred = graphic.Deferred()) {
            FitDeferred(graphic, *deferred, fullSize);
            return;
        }
        break;
    case TFitRule::Shrink:
        if (!traits.TogglesActualSize) {
            FitBitmap(graphic);
            return;
        }
        if (FActualSize)
            FitOther();
        else
            FitBitmap(graphic);
        SetScrollingForToggle();
        return;
    case TFitRule::ActualSize: break;
    }
    FitOther();
}

// Foretells the client size from the dimensions alone, so a change to FitPicture must be repeated
// here. A largestDivisor of 0 stands for a graphic without a deferred decode.
QSize TPictureView::FittedClientSize(const TGraphicTraits& traits, int width, int height, int largestDivisor) const
{
    // The branches of FitPicture, in its order, with the fit's arithmetic
    // shared through TPictureFit.
    const QSize actual(std::min(width, FMaxWidth), std::min(height, FMaxHeight));
    // Keeps zero sizes and limits out of the fit's divisions.
    if (width < 1 || height < 1 || FMaxWidth < 1 || FMaxHeight < 1)
        return actual;
    switch (traits.Fit) {
    case TFitRule::DecodeScaled:
        if (largestDivisor > 0) {
            if (FActualSize)
                return actual;
            const TPictureFit::TFitted fitted = TPictureFit::Fitted(width, height, FMaxWidth, FMaxHeight, largestDivisor);
            return {std::min(fitted.Width, FMaxWidth), std::min(fitted.Height, FMaxHeight)};
        }
        break;
    case TFitRule::Shrink:
        if (!traits.TogglesActualSize || !FActualSize) {
            const TPictureFit::TFitted fitted = TPictureFit::Fitted(width, height, FMaxWidth, FMaxHeight, 1);
            return {fitted.Width, fitted.Height};
        }
        break;
    case TFitRule::ActualSize: break;
    }
    return actual;
}

void TPictureView::SetScrollingForToggle()
{
    const Qt::ScrollBarPolicy policy = FActualSize ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
    FBox.setHorizontalScrollBarPolicy(policy);
    FBox.setVerticalScrollBarPolicy(policy);
    // Turning the bars off only hides them. An offset left from the actual size view would keep
    // the fitted picture shifted, with no bar to bring it back.
    if (!FActualSize) {
        FBox.horizontalScrollBar()->setValue(0);
        FBox.verticalScrollBar()->setValue(0);
    }
}

// Shares the shrink between decoder and drawing. For 6000 x 4000 within 1920 x 1080 the shrink is
// 4000 / 1080, about 3.7. With a divisor of 2 the graphic becomes 3000 x 2000, about 1.85 is left,
// and it is shown at 1620 x 1080. At actual size s stays 1 and the limits merely cap the client
// area.
void TPictureView::FitDeferred(TGraphic& graphic, TDeferredDecode& deferred, QSize fullSize)
{
    // A refit passes the size the graphic had before it was given a scale.
    if (fullSize.isEmpty())
        fullSize = {graphic.GetWidth(), graphic.GetHeight()};
    FFullSize = fullSize;
    float s = 1;
    if (!FActualSize) {
        const TPictureFit fit(fullSize.width(), fullSize.height(), FMaxWidth, FMaxHeight);
        if (fit.Stretch())
            FImage.SetStretch(true);
        // The divisor must be set before the lines below, which read the graphic's reduced size
        // and the divisor actually in force.
        deferred.SetScaleDivisor(std::min(fit.DecodeDivisor(), deferred.LargestDivisor()));
        s = fit.ShrinkAfter(deferred.ScaleDivisor());
        FImage.SetAutoSize(false);
        FImage.SetPixelSize({TPictureFit::Shown(graphic.GetWidth(), s), TPictureFit::Shown(graphic.GetHeight(), s)});
    }
    int clientWidth = TPictureFit::Shown(graphic.GetWidth(), s);
    int clientHeight = TPictureFit::Shown(graphic.GetHeight(), s);
    clientWidth = std::min(clientWidth, FMaxWidth);
    clientHeight = std::min(clientHeight, FMaxHeight);
    FSetClientSize(clientWidth, clientHeight);
    SetScrollingForToggle();
}

void TPictureView::FitBitmap(const TGraphic& bitmap)
{
    const TPictureFit fit(bitmap.GetWidth(), bitmap.GetHeight(), FMaxWidth, FMaxHeight);
    if (fit.Stretch())
        FImage.SetStretch(true);
    FImage.SetAutoSize(false);
    const int width = TPictureFit::Shown(bitmap.GetWidth(), fit.Shrink());
    const int height = TPictureFit::Shown(bitmap.GetHeight(), fit.Shrink());
    FImage.SetPixelSize({width, height});
    FSetClientSize(width, height);
}

// Leaves the image control alone and only caps the client area, so a larger picture is cut off or
// scrolled.
void TPictureView::FitOther()
{
    const int width = std::min(FImage.Picture().Width(), FMaxWidth);
    const int height = std::min(FImage.Picture().Height(), FMaxHeight);
    FSetClientSize(width, height);
}

// The zoom at which the whole picture fits the box, in device pixels. It stops at 1, so a small
// picture is not enlarged.
double TPictureView::FittingZoom() const
{
    if (FFullSize.isEmpty())
        return 1;
    // The whole box, as the viewport is once the scroll bars have gone.
    const QSize view = FBox.contentsRect().size() * PixelRatio();
    const double across = static_cast<double>(view.width()) / FFullSize.width();
    const double down = static_cast<double>(view.height()) / FFullSize.height();
    return std::clamp(std::min(across, down), kMinZoom, 1.0);
}

// Without an explicit zoom, the factor is read off the width the fit gave the image: 1500 pixels
// shown of 6000 is 0.25. Zooming from a fitted view thus continues from what is on screen.
double TPictureView::ShownZoom() const
{
    if (FZoom)
        return *FZoom;
    if (FFullSize.isEmpty())
        return 1;
    return static_cast<double>(FImage.PixelSize().width()) / FFullSize.width();
}

QPoint TPictureView::ViewportCentre() const
{
    const QSize view = FBox.viewport()->size();
    return {view.width() / 2, view.height() / 2};
}

// Steps multiply, so one in and one out cancel unless a limit cuts in, and fractional steps work
// too.
void TPictureView::ZoomBy(double steps, QPoint anchor)
{
    ZoomTo(ShownZoom() * std::pow(kZoomStep, steps), anchor);
}

void TPictureView::ZoomTo(double factor, QPoint anchor)
{
    const std::shared_ptr<TGraphic> graphic = FImage.Picture().GraphicRef();
    // A NaN would pass through clamp unchanged and make the rounding below meaningless.
    if (!graphic || graphic->GetEmpty() || FFullSize.isEmpty() || !std::isfinite(factor))
        return;
    const double largest = std::max(FFullSize.width(), FFullSize.height());
    factor = std::clamp(factor, kMinZoom, kMaxZoom);
    // Applied after the clamp, so for a huge picture the cap on the longer side wins even over
    // kMinZoom.
    factor = std::min(factor, kMaxZoomedSide / largest);
    // Has to be taken before the image is resized, while the anchor still maps onto the old
    // geometry.
    const QPointF share = ShareAt(anchor);
    FZoom = factor;
    // Based on the full size, as the graphic's own size changes with its divisor. The floor of 1
    // keeps a very thin picture from rounding away to nothing.
    const int width = std::max(1, static_cast<int>(std::lround(FFullSize.width() * factor)));
    const int height = std::max(1, static_cast<int>(std::lround(FFullSize.height() * factor)));
    if (TDeferredDecode* deferred = graphic->Deferred()) {
        // The smallest decode that is not below the zoom.
        int divisor = 1;
        // A factor of 0.3 gives 2, since 1/2 is enough but 1/4 would have to be enlarged. At 0.125
        // or less it reaches 8.
        while (divisor < 8 && 1.0 / (divisor * 2) >= factor)
            divisor *= 2;
        deferred->SetScaleDivisor(divisor);
    }
    FImage.SetAutoSize(false);
    FImage.SetStretch(true);
    FImage.SetPixelSize({width, height});
    FBox.setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    FBox.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    PlaceUnder(share, anchor);
}

// Returns the point as fractions of the image, which stay valid when its size changes. An anchor
// beside the picture is pulled to the nearest edge.
QPointF TPictureView::ShareAt(const QPoint& inView) const
{
    const QPoint p = FImage.mapFrom(FBox.viewport(), inView);
    const double across = FImage.width() > 0 ? static_cast<double>(p.x()) / FImage.width() : 0;
    const double down = FImage.height() > 0 ? static_cast<double>(p.y()) / FImage.height() : 0;
    return {std::clamp(across, 0.0, 1.0), std::clamp(down, 0.0, 1.0)};
}

// Undoes ShareAt at the new size: half of a 2000 wide image under x = 300 needs a scroll of 1000 -
// 300 = 700. The scroll bars clamp values out of range, so near an edge the point may not land
// exactly under the anchor.
void TPictureView::PlaceUnder(const QPointF& share, const QPoint& inView)
{
    FBox.horizontalScrollBar()->setValue(static_cast<int>(std::lround(share.x() * FImage.width() - inView.x())));
    FBox.verticalScrollBar()->setValue(static_cast<int>(std::lround(share.y() * FImage.height() - inView.y())));
}

bool TPictureView::ScrollsAcross() const { return FBox.horizontalScrollBar()->maximum() > 0; }

bool TPictureView::ScrollsDown() const { return FBox.verticalScrollBar()->maximum() > 0; }

QPoint TPictureView::ScrollPosition() const
{
    return {FBox.horizontalScrollBar()->value(), FBox.verticalScrollBar()->value()};
}

void TPictureView::SetScrollPosition(QPoint position)
{
    FBox.horizontalScrollBar()->setValue(position.x());
    FBox.verticalScrollBar()->setValue(position.y());
}

// True means the key is one of these, even if the bar was already at its end and nothing moved.
bool TPictureView::ScrollByKey(const QKeyEvent& key)
{
    QScrollBar* across = FBox.horizontalScrollBar();
    QScrollBar* down = FBox.verticalScrollBar();
    switch (key.key()) {
    case Qt::Key_Left: across->triggerAction(QAbstractSlider::SliderSingleStepSub); return true;
    case Qt::Key_Right: across->triggerAction(QAbstractSlider::SliderSingleStepAdd); return true;
    case Qt::Key_Up: down->triggerAction(QAbstractSlider::SliderSingleStepSub); return true;
    case Qt::Key_Down: down->triggerAction(QAbstractSlider::SliderSingleStepAdd); return true;
    case Qt::Key_PageUp: down->triggerAction(QAbstractSlider::SliderPageStepSub); return true;
    case Qt::Key_PageDown: down->triggerAction(QAbstractSlider::SliderPageStepAdd); return true;
    // The picture's beginning and end: its top-left and bottom-right corners.
    case Qt::Key_Home:
        across->triggerAction(QAbstractSlider::SliderToMinimum);
        down->triggerAction(QAbstractSlider::SliderToMinimum);
        return true;
    case Qt::Key_End:
        across->triggerAction(QAbstractSlider::SliderToMaximum);
        down->triggerAction(QAbstractSlider::SliderToMaximum);
        return true;
    default: return false;
    }
}

bool TPictureView::PanWithMouse(const QMouseEvent& mouse)
{
    QScrollBar* across = FBox.horizontalScrollBar();
    QScrollBar* down = FBox.verticalScrollBar();
    // Global, because the image moves under the pointer while it is dragged, and positions
    // relative to it would shift with every scroll.
    const QPoint at = mouse.globalPosition().toPoint();
    switch (mouse.type()) {
    case QEvent::MouseButtonPress:
        // With nothing to scroll the press is declined and stays available to the caller.
        if (mouse.button() != Qt::LeftButton || (across->maximum() == 0 && down->maximum() == 0))
            return false;
        // Each move is measured from this start and not from the previous event, so dragging past
        // an edge and back doesn't drift. Pressed at x = 500 with a scroll of 200, a move to 450
        // scrolls to 250.
        FPanStart = at;
        FPanScrollStart = {across->value(), down->value()};
        FImage.setCursor(Qt::ClosedHandCursor);
        return true;
    case QEvent::MouseMove:
        if (!FPanStart || !(mouse.buttons() & Qt::LeftButton))
            return false;
        // The picture follows the pointer.
        across->setValue(FPanScrollStart.x() - (at.x() - FPanStart->x()));
        down->setValue(FPanScrollStart.y() - (at.y() - FPanStart->y()));
        return true;
    case QEvent::MouseButtonRelease:
        // Releasing another button doesn't end the drag.
        if (!FPanStart || mouse.button() != Qt::LeftButton)
            return false;
        FPanStart.reset();
        FImage.unsetCursor();
        return true;
    default: return false;
    }
}

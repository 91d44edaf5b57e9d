// The picture as the main window shows it: how it is fitted, at what size it
// is drawn, and moving around it.
//
// The view owns the display mode: fitted (the picture shrunk into the largest
// window the work area allows, as its class asks), at actual size (the
// right-click toggle's other state), or a zoom factor the user chose, which
// holds for the picture shown until another one is loaded. It keeps a JPEG's
// full size (its graphic reports the reduced size once it has a scale), pans
// the picture with the left button, scrolls it with the keys, and tells the
// read-ahead what the fitting will ask for. The window around it keeps its
// own size, place and caption: the view only asks it for a client size.
#pragma once

#include "app/TPreparedPicture.h"
#include "graphics/TGraphic.h"

#include <QPoint>
#include <QPointF>
#include <QSize>

#include <functional>
#include <optional>

class QKeyEvent;
class QMouseEvent;
class QScrollArea;
class TDeferredDecode;
class TImage;

class TPictureView {
public:
    // The window's client area is sized through setClientSize (device pixels).
    TPictureView(QScrollArea& box, TImage& image, std::function<void(int, int)> setClientSize);

    // The right-click toggle's state: fitted, or at actual size.
    bool ActualSize() const { return FActualSize; }
    void SetActualSize(bool value) { FActualSize = value; }

    // The largest client area (device pixels) the window may take.
    void SetLimits(int maxWidth, int maxHeight);
    int MaxWidth() const { return FMaxWidth; }
    int MaxHeight() const { return FMaxHeight; }

    // What the read-ahead prepares for the command-line file.
    TPreparedPicture::TFit PreparedFit(uint32_t background) const;

    // Fits a graphic just loaded as its class asks (TGraphicTraits::Fit):
    // decoded at a reduced scale, shrunk, or at actual size; the zoom is
    // dropped. A refit passes the full size a picture decoded at a reduced
    // scale had before it was given a scale.
    void FitPicture(TGraphic& graphic, QSize fullSize = {});
    // The client size FitPicture asks the window for, for a picture of
    // width x height of a class with these traits (largestDivisor: that of a
    // picture decoded later at a reduced scale, 0 for one read whole), in
    // the present display mode and limits; before it is loaded.
    QSize FittedClientSize(const TGraphicTraits& traits, int width, int height, int largestDivisor) const;
    // The picture's size at full scale, as it was last fitted.
    QSize FullSize() const { return FFullSize; }

    // Zoom: picture pixels shown per image pixel, in the window as it is
    // (the window keeps its size; scroll bars as needed). The point of the
    // picture at anchor (in the scroll box's viewport, window-system units)
    // stays there. Nothing happens without a picture.
    void ZoomTo(double factor, QPoint anchor);
    void ZoomBy(double steps, QPoint anchor);
    // The factor that shows the whole picture in the viewport (at most 1).
    double FittingZoom() const;
    // The zoom chosen for the picture shown, if one was.
    std::optional<double> Zoom() const { return FZoom; }
    // The factor the picture is shown at now, as near as the view knows.
    double ShownZoom() const;
    // The viewport's centre, for zooming from the keyboard.
    QPoint ViewportCentre() const;

    // Whether the picture is larger than the viewport in that direction.
    bool ScrollsAcross() const;
    bool ScrollsDown() const;

    // The scroll position, kept and given back across a reload.
    QPoint ScrollPosition() const;
    void SetScrollPosition(QPoint position);

    // Moving around a picture larger than the window: keys scroll, and the
    // left button drags the picture along.
    bool ScrollByKey(const QKeyEvent& key);
    bool PanWithMouse(const QMouseEvent& mouse);

    // The point at share of the picture's width and height is put under
    // the viewport point inView (window-system units).
    void PlaceUnder(const QPointF& share, const QPoint& inView);
    // Which share of the picture is under the viewport point inView.
    QPointF ShareAt(const QPoint& inView) const;

    // The zoom steps: about 1.25x each, between these bounds.
    static constexpr double kZoomStep = 1.25;
    static constexpr double kMinZoom = 1.0 / 64;
    static constexpr double kMaxZoom = 32;
    // A zoomed picture is never laid out larger than this, in device pixels a side.
    static constexpr int kMaxZoomedSide = 1 << 20;

private:
    void FitDeferred(TGraphic& graphic, TDeferredDecode& deferred, QSize fullSize);
    void FitBitmap(const TGraphic& bitmap);
    void FitOther();
    // Scroll bars for a picture that toggles: none while fitted, as needed
    // at actual size.
    void SetScrollingForToggle();
    double PixelRatio() const;

    QScrollArea& FBox;
    TImage& FImage;
    std::function<void(int, int)> FSetClientSize;
    bool FActualSize = false;
    std::optional<double> FZoom;
    int FMaxWidth = 0;
    int FMaxHeight = 0;
    // The picture's size at full scale (a JPEG's before its scale).
    QSize FFullSize;
    // Where a left-button drag started, on the screen, and the scroll
    // position then; no drag while unset.
    std::optional<QPoint> FPanStart;
    QPoint FPanScrollStart;
};

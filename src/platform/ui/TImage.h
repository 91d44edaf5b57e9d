// The image control: a widget that shows the graphic of the picture it owns.
//
// AutoSize makes the control take its picture's size whenever the picture
// changes; Stretch draws the graphic scaled into the whole control; Center
// draws an unstretched graphic centred (cropped evenly when larger);
// IncrementalDisplay repaints at once when the graphic reports progress with
// a redraw request.
//
// A JPEG image decodes on its first drawing. That decode may repaint,
// report progress and process pending events, none of which may happen
// inside a paint event, so the paint only notices the undecoded graphic,
// draws what it has and queues the decode; the decode then runs from the
// event loop and asks for a new paint. With ShrinkWhileDecoding, a JPEG
// stretched smaller than its decoded size is decoded straight into the
// control's size (TJPEGImage::DecodeForScreen), never whole.
//
// The picture is laid out and drawn in the screen's device pixels: on a
// screen scaled to twice the size, a picture at its own size shows one of
// its pixels per device pixel, and a stretched one is scaled to the
// control's device pixels, never drawn at half size and doubled.
#pragma once

#include "graphics/TGraphic.h"
#include "graphics/TPicture.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <future>
#include <memory>

enum TMouseButton { mbLeft, mbRight, mbMiddle };

// Shift state flags of a mouse event.
enum : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16, ssMiddle = 32 };
using TShiftState = unsigned;

using TMouseEvent = std::function<void(TObject* sender, TMouseButton button, TShiftState shift, int x, int y)>;

class TBusyIndicator;

class TImage : public QWidget, public TObject {
public:
    explicit TImage(QWidget* parent = nullptr);
    ~TImage() override;

    TPicture& Picture() { return FPicture; }
    const TPicture& Picture() const { return FPicture; }

    bool AutoSize() const { return FAutoSize; }
    // Switching it on resizes the control to the picture at once.
    void SetAutoSize(bool value);
    bool Center() const { return FCenter; }
    void SetCenter(bool value);
    bool Stretch() const { return FStretch; }
    void SetStretch(bool value);
    bool IncrementalDisplay() const { return FIncrementalDisplay; }
    void SetIncrementalDisplay(bool value) { FIncrementalDisplay = value; }
    // Off by default: a JPEG's DecodedBitmap is what gets drawn. On, where
    // nothing needs the decoded pixels themselves (a screen that shows them
    // as they are), a stretched JPEG is decoded for the screen.
    bool ShrinkWhileDecoding() const { return FShrinkWhileDecoding; }
    void SetShrinkWhileDecoding(bool value) { FShrinkWhileDecoding = value; }
    // The bits per pixel of a screen that shows fewer colours than a
    // true-colour bitmap holds (8, 15 or 16), for whose depth the graphics
    // whose traits ask for it have their pixels reduced; 0 (the default) on
    // any other. The stretched drawing of such pixels averages what the
    // screen shows of them and is reduced once more, carrying what the
    // screen drops from pixel to pixel, so that shrinking does not undo the
    // reduction's smooth gradients.
    int ScreenDepth() const { return FScreenDepth; }
    void SetScreenDepth(int bits);

    // The control's size in device pixels, the unit the picture is laid out
    // in. SetPixelSize gives the control the window-system size that holds
    // those pixels (rounded up where the screen's ratio does not divide
    // them); AutoSize sizes it to the picture this way.
    QSize PixelSize() const;
    void SetPixelSize(const QSize& size);

    // Where the graphic is drawn, in device pixels from the control's
    // top-left corner.
    TRect DestRect() const;

    // Told when a decode of the picture begins, how far it is, and when it
    // ends, so that a long one shows; none by default.
    void SetBusyIndicator(TBusyIndicator* indicator);

    // Runs a pending decode now instead of waiting for the event loop.
    void DecodePending();

    // graphic drawn stretched to scaled's size, made ahead (on another
    // thread, as the drawing would make it, and perhaps not finished yet)
    // from the version of its bitmap's pixels given: the first stretched
    // drawing of graphic waits for it and shows it instead of scaling then,
    // if it has that size and the pixels are still that version. Dropped by
    // any other drawing.
    void SetPreparedDrawing(const std::shared_ptr<TGraphic>& graphic, std::shared_future<QImage> scaled,
                            uint64_t pixelsVersion);

    // Both entered through the application's exception wrapper.
    TMouseEvent OnMouseUp;
    TProgressEvent OnProgress;
    // Called from the event loop once the picture shown has first been
    // drawn (its pixels, not an empty control while it decodes).
    std::function<void()> OnDrawn;
    // Whether the picture shown has been drawn since it was loaded.
    bool DrawnCurrent() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void PictureChanged();
    void PictureProgress(TObject* sender, TProgressStage stage, uint8_t percent, bool redraw, const TRect& r,
                         const std::string& msg);
    // True when the graphic still has to decode before it can be drawn.
    bool NeedsDecode(const TGraphic& graphic) const;
    // Whether the kept scaled copy shows graphic at size.
    bool CacheShows(const TGraphic& graphic, const QSize& size) const;
    // Whether graphic, a JPEG, is to be decoded for the screen at size.
    bool DecodesForScreen(const TGraphic& graphic, const QSize& size) const;
    void QueueDecode();
    // Remembers that graphic was drawn, and tells OnDrawn the first time.
    void NoteDrawn(const std::shared_ptr<TGraphic>& graphic);
    // Draws graphic into dest through a scaled copy kept between paints;
    // false when the graphic has no bitmap to scale.
    bool DrawCached(QPainter& painter, TGraphic& graphic, const QRect& dest);

    double PixelRatio() const;

    TPicture FPicture;
    // The device-pixel size last given, and the size it made the control.
    QSize FPixelSize;
    QSize FPixelSizeMade;
    bool FAutoSize = false;
    bool FCenter = false;
    bool FStretch = false;
    bool FIncrementalDisplay = false;
    bool FShrinkWhileDecoding = false;
    int FScreenDepth = 0;
    QPointer<TBusyIndicator> FBusyIndicator;
    bool FScreenDecode = false; // a decode for the screen is filling FCache
    bool FDecodeQueued = false;
    // The graphic whose decode was tried, and for the screen at what size;
    // never tried twice.
    std::weak_ptr<TGraphic> FDecodeTried;
    std::weak_ptr<TGraphic> FDrawn;
    QSize FDecodeTriedSize;
    // The scaled pixels of the last stretched drawing and what they show:
    // which graphic, at what size, and when scaled from a bitmap, which
    // version of its pixels (0 otherwise).
    QImage FCache;
    const TGraphic* FCacheGraphic = nullptr;
    QSize FCacheSize;
    uint64_t FCacheVersion = 0;
    // A scaled drawing made ahead (or still in the making), and of what.
    std::shared_future<QImage> FPreparedDrawing;
    std::weak_ptr<TGraphic> FPreparedGraphic;
    uint64_t FPreparedVersion = 0;
};

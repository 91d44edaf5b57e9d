/*
 * Scales bitmaps onto a QPainter by one of two routes. Formats other than pf4bit become one QImage
 * that the painter stretches, while pf4bit is either averaged down to the target size or has just
 * its visible source pixels converted and stretched. SetVisibleRect has to come before the draw it
 * is meant to limit.
 */
#include "graphics/TCanvas.h"

#include "graphics/BitmapImage.h"
#include "graphics/ImageShrink.h"
#include "graphics/TBitmap.h"

#include <algorithm>
#include <cmath>

#include <QPainter>

void TCanvas::StretchDraw(const TRect& rect, const TBitmap& bitmap)
{
    if (bitmap.PixelFormat() == pf4bit) {
        StretchDrawConverted(rect, bitmap);
        return;
    }
    const QImage image = BitmapToQImage(bitmap);
    if (image.isNull())
        return;
    const QRect target(rect.Left, rect.Top, rect.Width(), rect.Height());
    // One smaller side is enough: 100 x 100 into 50 x 200 counts as shrinking.
    const bool shrinking = target.width() < image.width() || target.height() < image.height();
    FPainter.save();
    FPainter.setRenderHint(QPainter::SmoothPixmapTransform, shrinking);
    FPainter.drawImage(target, image);
    FPainter.restore();
}

void TCanvas::FillRect(const TRect& rect, uint32_t rgb)
{
    FPainter.fillRect(QRect(rect.Left, rect.Top, rect.Width(), rect.Height()), QColor::fromRgb(rgb));
}

void TCanvas::StretchDrawConverted(const TRect& rect, const TBitmap& bitmap)
{
    const QRect target(rect.Left, rect.Top, rect.Width(), rect.Height());
    const int w = bitmap.GetWidth();
    const int h = bitmap.GetHeight();
    // Also keeps the divisions by the target's size below from dividing by zero.
    if (target.isEmpty() || bitmap.GetEmpty())
        return;
    if (target.width() <= w && target.height() <= h && target.size() != QSize(w, h)) {
        // Shrunk: averaged straight from the bitmap's rows.
        const QImage shrunk = ShrinkBitmap(bitmap, target.width(), target.height());
        if (!shrunk.isNull())
            FPainter.drawImage(target.topLeft(), shrunk);
        return;
    }
    // Otherwise only the source pixels under the visible part, with a
    // pixel more around them for the smoothing.
    const QRect visible =
        FVisibleSet ? target.intersected(QRect(FVisible.Left, FVisible.Top, FVisible.Width(), FVisible.Height()))
                    : target;
    if (visible.isEmpty())
        return;
    // Source pixels per target pixel. With w 100, a target 400 wide at 0 and visible columns 200
    // to 299, sx is 0.25, x0 is 50 - 1 = 49 and x1 is 75 + 1 = 76.
    const double sx = static_cast<double>(w) / target.width();
    const double sy = static_cast<double>(h) / target.height();
    const int x0 = std::max(0, static_cast<int>(std::floor((visible.left() - target.left()) * sx)) - 1);
    const int y0 = std::max(0, static_cast<int>(std::floor((visible.top() - target.top()) * sy)) - 1);
    const int x1 = std::min(w, static_cast<int>(std::ceil((visible.right() + 1 - target.left()) * sx)) + 1);
    const int y1 = std::min(h, static_cast<int>(std::ceil((visible.bottom() + 1 - target.top()) * sy)) + 1);
    const QImage part = BitmapPartToQImage(bitmap, QRect(x0, y0, x1 - x0, y1 - y0));
    if (part.isNull())
        return;
    // Mapped back in fractions, so the part lands where the whole bitmap would have put it: left
    // 49 / 0.25 = 196, width 27 / 0.25 = 108.
    const QRectF dest(target.left() + x0 / sx, target.top() + y0 / sy, (x1 - x0) / sx, (y1 - y0) / sy);
    FPainter.save();
    FPainter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    FPainter.drawImage(dest, part);
    FPainter.restore();
}

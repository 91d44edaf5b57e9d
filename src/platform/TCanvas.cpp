/*
 * Draws through the wrapped QPainter, turning the program's own rectangles and bitmaps into Qt's
 * types first.
 */
#include "TCanvas.h"

#include "BitmapImage.h"
#include "TBitmap.h"

#include <QPainter>

void TCanvas::StretchDraw(const TRect& rect, const TBitmap& bitmap)
{
    const QImage image = BitmapToQImage(bitmap);
    if (image.isNull())
        return;
    const QRect target(rect.Left, rect.Top, rect.Width(), rect.Height());
    // One smaller side is enough: 100x100 drawn into 200x50 is smoothed, while pure enlargement is
    // not.
    const bool shrinking = target.width() < image.width() || target.height() < image.height();
    // The save and restore pair keeps the hint from reaching later drawing.
    FPainter.save();
    FPainter.setRenderHint(QPainter::SmoothPixmapTransform, shrinking);
    FPainter.drawImage(target, image);
    FPainter.restore();
}

void TCanvas::FillRect(const TRect& rect, uint32_t rgb)
{
    // fromRgb ignores the top byte, so the fill is opaque.
    FPainter.fillRect(QRect(rect.Left, rect.Top, rect.Width(), rect.Height()), QColor::fromRgb(rgb));
}

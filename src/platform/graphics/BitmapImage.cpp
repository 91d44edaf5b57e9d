/*
 * Turns a TBitmap into a QImage, whole or in part. Formats that Qt shares are wrapped around the
 * bitmap's own rows, with a colour table added for 8-bit and 1-bit ones. Qt has no 4-bit format,
 * so those pixels are widened to one byte each. An empty bitmap or a part outside it gives a null
 * image.
 */
#include "graphics/BitmapImage.h"

#include "graphics/TBitmap.h"

namespace {

QList<QRgb> ColorTable(const TBitmap& bitmap, int entries)
{
    // Starts all black, so a short palette still covers each index: 10 colours for 16 entries
    // leave 10 to 15 black.
    QList<QRgb> table(entries, qRgb(0, 0, 0));
    const TPalette& palette = bitmap.Palette();
    for (int i = 0; i < entries && i < static_cast<int>(palette.size()); ++i)
        table[i] = qRgb(palette[i].Red, palette[i].Green, palette[i].Blue);
    return table;
}

} // namespace

QImage BitmapToQImage(const TBitmap& bitmap)
{
    if (bitmap.GetEmpty())
        return {};
    const int w = bitmap.GetWidth();
    const int h = bitmap.GetHeight();
    const auto stride = static_cast<qsizetype>(bitmap.BytesPerLine());
    const uchar* bits = bitmap.ScanLine(0);
    switch (bitmap.PixelFormat()) {
    // This constructor does not copy the pixels, so the bitmap has to outlive the image and keep
    // its memory in place.
    case pf32bit: return QImage(bits, w, h, stride, QImage::Format_RGB32);
    case pf24bit: return QImage(bits, w, h, stride, QImage::Format_BGR888);
    case pf16bit: return QImage(bits, w, h, stride, QImage::Format_RGB16);
    case pf15bit: return QImage(bits, w, h, stride, QImage::Format_RGB555);
    case pf8bit: {
        QImage image(bits, w, h, stride, QImage::Format_Indexed8);
        image.setColorTable(ColorTable(bitmap, 256));
        return image;
    }
    case pf1bit: {
        QImage image(bits, w, h, stride, QImage::Format_Mono);
        image.setColorTable(ColorTable(bitmap, 2));
        return image;
    }
    case pf4bit: {
        QImage image(w, h, QImage::Format_Indexed8);
        if (image.isNull())
            return image;
        image.setColorTable(ColorTable(bitmap, 16));
        for (int y = 0; y < h; ++y) {
            const uint8_t* src = bitmap.ScanLine(y);
            uchar* dst = image.scanLine(y);
            // The left pixel of each pair is in the high half: byte 0x3A gives 3, then 10.
            for (int x = 0; x < w; ++x)
                dst[x] = (x & 1) ? (src[x / 2] & 0x0F) : (src[x / 2] >> 4);
        }
        return image;
    }
    case pfDevice:
    case pfCustom: break;
    }
    return {};
}

QImage BitmapPartToQImage(const TBitmap& bitmap, const QRect& part)
{
    const QRect inside = part.intersected(QRect(0, 0, bitmap.GetWidth(), bitmap.GetHeight()));
    if (inside.isEmpty())
        return {};
    // The copy gives the part its own pixels, independent of the bitmap's memory.
    if (bitmap.PixelFormat() != pf4bit)
        return BitmapToQImage(bitmap).copy(inside);
    // Only the requested part is widened, not the whole picture.
    QImage image(inside.width(), inside.height(), QImage::Format_Indexed8);
    if (image.isNull())
        return image;
    image.setColorTable(ColorTable(bitmap, 16));
    for (int y = 0; y < inside.height(); ++y) {
        const uint8_t* src = bitmap.ScanLine(inside.top() + y);
        uchar* dst = image.scanLine(y);
        for (int i = 0; i < inside.width(); ++i) {
            // Counted in the bitmap, since its parity picks the half: with left 3, the first pixel
            // is the low half of byte 1.
            const int x = inside.left() + i;
            dst[i] = (x & 1) ? (src[x / 2] & 0x0F) : (src[x / 2] >> 4);
        }
    }
    return image;
}

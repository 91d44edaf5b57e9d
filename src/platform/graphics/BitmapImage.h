// Views a TBitmap as a QImage for drawing and for writing out pixels.
#pragma once

#include <QImage>

class TBitmap;

// A QImage over the bitmap's pixels. Formats Qt shares (32, 24, 16, 15 and
// 8 bits per pixel, 1 bit) are wrapped without a copy and are valid only
// while the bitmap keeps its pixels; 4-bit pixels are expanded to 8 bits.
QImage BitmapToQImage(const TBitmap& bitmap);

// The part of the bitmap inside part (clipped to it) as a picture of its
// own: 4-bit pixels expanded, other formats copied. Null when nothing of
// part lies inside.
QImage BitmapPartToQImage(const TBitmap& bitmap, const QRect& part);

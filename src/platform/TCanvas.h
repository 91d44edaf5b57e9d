// The surface a graphic draws itself on. Wraps a QPainter so that the image
// readers need no Qt header; Qt-based graphics reach the painter directly.
#pragma once

#include "TGraphic.h"

#include <cstdint>

class QPainter;
class TBitmap;

class TCanvas {
public:
    explicit TCanvas(QPainter& painter) : FPainter(painter) {}

    // Draws the whole bitmap scaled into rect (smoothly when it shrinks).
    void StretchDraw(const TRect& rect, const TBitmap& bitmap);
    // Fills rect with a colour given as 0xRRGGBB.
    void FillRect(const TRect& rect, uint32_t rgb);

    QPainter& Painter() { return FPainter; }

private:
    QPainter& FPainter;
};

// The surface a graphic draws itself on. Wraps a QPainter so that the image
// readers need no Qt header; Qt-based graphics reach the painter directly.
#pragma once

#include "graphics/TGraphic.h"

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
    // The part of the surface that will be seen (a paint's exposed
    // rectangle); bitmaps that must be converted to be drawn convert only
    // what lands there. Everything by default.
    void SetVisibleRect(const TRect& rect)
    {
        FVisible = rect;
        FVisibleSet = true;
    }

private:
    // A bitmap Qt cannot take as it is (4 bits per pixel).
    void StretchDrawConverted(const TRect& rect, const TBitmap& bitmap);

    QPainter& FPainter;
    TRect FVisible;
    bool FVisibleSet = false;
};

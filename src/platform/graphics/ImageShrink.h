// Shrinking a picture for display by area averaging: every source pixel
// contributes to the screen pixels it overlaps, in proportion to the overlap.
// Reads the source one row at a time in its own format, so no full-size
// converted copy is ever made.
#pragma once

#include <QImage>

#include <cstdint>

class TBitmap;

// A new RGB32 image of width x height (each no larger than the source's and
// at least 1) averaged from src; a null image when src is null or the size
// is out of range or cannot be allocated.
QImage ShrinkImage(const QImage& src, int width, int height);

// The same from a bitmap in its own format: 4-bit pixels are expanded a row
// at a time, so no full-size copy is made of them either. Only the bits of
// each pixel that shown keeps are averaged: a screen of fewer bits shows
// pixels reduced for it without their low bits (ShownChannelMask).
QImage ShrinkBitmap(const TBitmap& bitmap, int width, int height, uint32_t shown = 0xFFFFFFFFu);

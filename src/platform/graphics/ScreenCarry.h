// Drawing for a screen of 15 or 16 bits per pixel, which keeps only the top
// 5 bits of red and blue and 5 (15 bits) or 6 (16 bits) of green of every
// colour it is given; an 8-bit screen counts as a 15-bit one.
#pragma once

#include <QImage>

#include <cstdint>

// The bits of an 0xAARRGGBB word such a screen shows, alpha kept:
// 0xFFF8F8F8 (8 or 15 bits) or 0xFFF8FCF8 (16 bits); every bit for any other
// depth, and for 0.
uint32_t ShownChannelMask(int screenBits);

// Turns an RGB32 image into what such a screen shows, in place: each channel
// keeps only the bits the screen shows, and the bits it dropped are carried
// into the same channel of the next pixel in scan order, across row ends, so
// that a run of pixels keeps its average instead of falling to the level
// below. A channel that has no room for its carry (above 248 for 5 bits, 252
// for 6) stops at the top level. Other depths leave the image as it is.
void CarryToScreen(QImage& image, int screenBits);

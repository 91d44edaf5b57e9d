// The screen's colour depth, measured once at start-up, and the reduction of
// true-colour bitmaps to what a 15- or 16-bit screen shows, with the bits the
// screen drops carried into the next pixel.
#pragma once

#include <cstdint>

class TBitmap;
class TGraphic;

// Bits per pixel of the screen: 8, 15, 16, 24 or 32; 0 for any other depth.
extern int32_t DisplayBits;
// Levels5Bit[i] = i * 248 / 255 and Levels6Bit[i] = i * 252 / 255.
extern int32_t Levels5Bit[256];
extern int32_t Levels6Bit[256];

// Sets DisplayBits from the screen and fills both level tables.
void MeasureDisplayDepth();

// Whether ReduceToDisplayDepth changes true-colour pixels on this screen.
bool ReducesToDisplayDepth();

// Reduces a 24- or 32-bit bitmap in place to DisplayBits (5-5-5 on 8- and
// 15-bit screens, 5-6-5 on 16-bit ones), carrying each channel's dropped
// low bits into the same channel of the next pixel in scan order, across
// row ends. Other formats and depths pass unchanged. Pending window events
// are processed every 100 rows, and the bitmap is marked modified at the end.
void ReduceToDisplayDepth(TBitmap& bitmap);

// The reduction a graphic's class asks for once it is loaded
// (TReduction::AfterLoad): the pixels it shows, then its owner is told when
// those pixels are not the graphic itself. Other classes pass unchanged.
void ReduceLoaded(TGraphic& graphic);
// The reduction a graphic's class asks for when a decode ends
// (TReduction::AfterDecode): the pixels just decoded, if any; no
// notification of its own.
void ReduceDecoded(TGraphic& graphic);

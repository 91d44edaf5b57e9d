// How a picture stored one way round is turned to be shown: the eight
// orientations an EXIF block (or a TIFF tag) names, 1 to 8. 1 shows the
// pixels as stored; 2 mirrors them left to right; 3 turns them half round;
// 4 mirrors them top to bottom; 5 transposes them (the top-left corner
// stays); 6 turns them a quarter clockwise; 7 transverses them (the top-left
// corner goes to the bottom right); 8 turns them a quarter anticlockwise.
// From 5 on, the shown width is the stored height.
#pragma once

#include <cstddef>
#include <cstdint>

class TBitmap;

// The value itself when it is 1 to 8, else 1: a damaged tag shows the
// picture as stored.
int ValidOrientation(int orientation);
// Whether the orientation exchanges width and height (5 to 8).
bool OrientationSwapsAxes(int orientation);
// The shown size of a stored one, or the stored size of a shown one (the
// exchange is its own inverse).
void OrientedSize(int orientation, int& width, int& height);
// A few words for Properties: "1 (as stored)", "6 (turned a quarter clockwise)".
const char* OrientationName(int orientation);

// Copies stored row y (width pixels of bytesPerPixel bytes) of a width x
// height picture to where the orientation puts its pixels in the shown
// picture, whose row r starts at shown + r * shownStride.
void PlaceOrientedRow(const uint8_t* row, int y, int width, int height, int bytesPerPixel, uint8_t* shown,
                      ptrdiff_t shownStride, int orientation);
// The whole stored picture (row r at stored + r * storedStride) into the
// shown one; the two must not overlap.
void OrientPixels(const uint8_t* stored, ptrdiff_t storedStride, int width, int height, int bytesPerPixel,
                  uint8_t* shown, ptrdiff_t shownStride, int orientation);
// A bitmap of 8, 24 or 32 bits per pixel turned in place (its palette kept);
// other formats and orientation 1 are left as they are. Raises
// EOutOfResources when the turned copy cannot be held.
void OrientBitmap(TBitmap& bitmap, int orientation);

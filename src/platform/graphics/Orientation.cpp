/*
 * Rearranges pixels so that a picture stored one way round comes out as its orientation number
 * asks. PathOf holds the geometry: for one stored row it gives the byte offset where the first
 * pixel lands and the byte step to the next, so each copy is the same walk with other numbers. The
 * row and whole-picture copies both rest on it, and OrientBitmap runs the latter into a second
 * bitmap whose pixels then replace the first's. Widths and heights passed to the copies are the
 * stored ones; the shown buffer must already have the size OrientedSize gives.
 */
#include "graphics/Orientation.h"

#include "graphics/TBitmap.h"

#include <cstring>

int ValidOrientation(int orientation) { return orientation >= 1 && orientation <= 8 ? orientation : 1; }

bool OrientationSwapsAxes(int orientation) { return orientation >= 5 && orientation <= 8; }

void OrientedSize(int orientation, int& width, int& height)
{
    if (OrientationSwapsAxes(orientation)) {
        const int w = width;
        width = height;
        height = w;
    }
}

const char* OrientationName(int orientation)
{
    switch (orientation) {
    case 1: return "1 (as stored)";
    case 2: return "2 (mirrored left to right)";
    case 3: return "3 (turned half round)";
    case 4: return "4 (mirrored top to bottom)";
    case 5: return "5 (transposed)";
    case 6: return "6 (turned a quarter clockwise)";
    case 7: return "7 (transversed)";
    case 8: return "8 (turned a quarter anticlockwise)";
    default: return "not given";
    }
}

namespace {

// Where stored pixel (x, y) of a width x height picture lands: the shown
// row and column of its first stored column (x = 0) and the step from one
// stored column to the next, in bytes.
struct TRowPath {
    int64_t Start = 0; // byte offset of stored (0, y)
    int64_t Step = 0;  // bytes from stored (x, y) to (x + 1, y)
};

// For a stored picture of 3 x 2 with 4-byte pixels, orientation 6 and a shown stride of 8, stored
// row 0 starts at (2 - 1 - 0) * 4 = 4, the right-hand shown column, and each further pixel lands 8
// bytes on, one row down.
TRowPath PathOf(int y, int width, int height, int bpp, ptrdiff_t stride, int orientation)
{
    const int64_t b = bpp;
    const int64_t s = stride;
    switch (orientation) {
    case 2: return {y * s + (width - 1) * b, -b};
    case 3: return {(height - 1 - y) * s + (width - 1) * b, -b};
    case 4: return {(height - 1 - y) * s, b};
    case 5: return {y * b, s};                                   // (x, y) -> column y, row x
    case 6: return {(height - 1 - y) * b, s};                    // column h-1-y, row x
    case 7: return {(height - 1 - y) * b + (width - 1) * s, -s}; // column h-1-y, row w-1-x
    case 8: return {y * b + (width - 1) * s, -s};                // column y, row w-1-x
    default: return {y * s, b};
    }
}

// The pixel size is a template argument so that memcpy has a constant length, which compilers turn
// into plain moves. A negative step walks back from the far end of the row or column.
template <int Bpp>
void Scatter(const uint8_t* row, int width, uint8_t* to, int64_t step)
{
    for (int x = 0; x < width; ++x, row += Bpp, to += step)
        std::memcpy(to, row, Bpp);
}

} // namespace

void PlaceOrientedRow(const uint8_t* row, int y, int width, int height, int bytesPerPixel, uint8_t* shown,
                      ptrdiff_t shownStride, int orientation)
{
    orientation = ValidOrientation(orientation);
    const TRowPath path = PathOf(y, width, height, bytesPerPixel, shownStride, orientation);
    uint8_t* to = shown + path.Start;
    // Pixels that land side by side are copied in one go: orientations 1 and 4, and also 5 and 6
    // when the shown stride is a single pixel.
    if (path.Step == bytesPerPixel) {
        std::memcpy(to, row, static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel));
        return;
    }
    switch (bytesPerPixel) {
    case 1: Scatter<1>(row, width, to, path.Step); break;
    case 3: Scatter<3>(row, width, to, path.Step); break;
    case 4: Scatter<4>(row, width, to, path.Step); break;
    default:
        for (int x = 0; x < width; ++x, row += bytesPerPixel, to += path.Step)
            std::memcpy(to, row, static_cast<size_t>(bytesPerPixel));
    }
}

void OrientPixels(const uint8_t* stored, ptrdiff_t storedStride, int width, int height, int bytesPerPixel,
                  uint8_t* shown, ptrdiff_t shownStride, int orientation)
{
    if (!OrientationSwapsAxes(orientation) || bytesPerPixel != 4) {
        for (int y = 0; y < height; ++y)
            PlaceOrientedRow(stored + y * storedStride, y, width, height, bytesPerPixel, shown, shownStride,
                             orientation);
        return;
    }
    // A quarter turn reads rows and writes columns: in tiles, so that the
    // columns written stay in the cache.
    constexpr int kTile = 32;
    for (int ty = 0; ty < height; ty += kTile) {
        // Tiles at the edge are cut short: a height of 70 gives rows 0 to 31, 32 to 63 and 64 to
        // 69.
        const int endY = ty + kTile < height ? ty + kTile : height;
        for (int tx = 0; tx < width; tx += kTile) {
            const int endX = tx + kTile < width ? tx + kTile : width;
            for (int y = ty; y < endY; ++y) {
                const TRowPath path = PathOf(y, width, height, 4, shownStride, orientation);
                const uint8_t* from = stored + y * storedStride + int64_t{tx} * 4;
                // The path starts at stored column 0, so the tile's first column lies tx steps
                // along it; for orientations 7 and 8 that is tx rows up.
                uint8_t* to = shown + path.Start + tx * path.Step;
                for (int x = tx; x < endX; ++x, from += 4, to += path.Step)
                    std::memcpy(to, from, 4);
            }
        }
    }
}

void OrientBitmap(TBitmap& bitmap, int orientation)
{
    orientation = ValidOrientation(orientation);
    const TPixelFormat format = bitmap.PixelFormat();
    const int bpp = format == pf8bit ? 1 : format == pf24bit ? 3 : format == pf32bit ? 4 : 0;
    if (orientation == 1 || bpp == 0 || bitmap.GetEmpty())
        return;
    int width = bitmap.GetWidth();
    int height = bitmap.GetHeight();
    OrientedSize(orientation, width, height);
    // The turn goes into a second bitmap, so an exception from SetSize leaves the original
    // untouched.
    TBitmap turned;
    turned.SetSize(width, height, format);
    // TakePixels takes over the palette of turned as well, so without this copy the bitmap would
    // lose its own colours.
    if (format == pf8bit)
        turned.SetPalette(bitmap.Palette());
    // Reading through a const reference picks the ScanLine that does not call Touch.
    const TBitmap& from = bitmap;
    OrientPixels(from.ScanLine(0), static_cast<ptrdiff_t>(from.BytesPerLine()), from.GetWidth(), from.GetHeight(), bpp,
                 turned.ScanLine(0), static_cast<ptrdiff_t>(turned.BytesPerLine()), orientation);
    bitmap.TakePixels(turned);
}

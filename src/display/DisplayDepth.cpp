#include "DisplayDepth.h"

#include "TApplication.h"
#include "TBitmap.h"
#include "TScreen.h"

int32_t DisplayBits = 0;
int32_t Levels5Bit[256];
int32_t Levels6Bit[256];

void MeasureDisplayDepth()
{
    DisplayBits = 0;
    switch (const int bits = TScreen::BitsPerPixel()) {
    case 8:
    case 15:
    case 16:
    case 24:
    case 32: DisplayBits = bits; break;
    default: break;
    }
    for (int i = 0; i < 256; ++i)
        Levels5Bit[i] = i * 248 / 255;
    for (int i = 0; i < 256; ++i)
        Levels6Bit[i] = i * 252 / 255;
}

namespace {

// One row. The stored byte keeps its low bits (the screen ignores them) and
// the same bits travel on as the carry, so the run's average stays exact.
template <int Stride>
void ReduceRow(uint8_t* p, int width, const int32_t* greenTable, int32_t greenMask, int32_t carry[3])
{
    int32_t c0 = carry[0], c1 = carry[1], c2 = carry[2];
    for (int x = 0; x < width; ++x, p += Stride) {
        const int32_t s0 = Levels5Bit[p[0]] + c0;
        c0 = s0 & 7;
        p[0] = static_cast<uint8_t>(s0);
        const int32_t s1 = greenTable[p[1]] + c1;
        c1 = s1 & greenMask;
        p[1] = static_cast<uint8_t>(s1);
        const int32_t s2 = Levels5Bit[p[2]] + c2;
        c2 = s2 & 7;
        p[2] = static_cast<uint8_t>(s2);
    }
    carry[0] = c0;
    carry[1] = c1;
    carry[2] = c2;
}

} // namespace

void ReduceToDisplayDepth(TBitmap& bitmap)
{
    const TPixelFormat format = bitmap.PixelFormat();
    const bool trueColour = format == pf24bit || format == pf32bit;
    const int32_t* greenTable = nullptr;
    int32_t greenMask = 0;
    if (DisplayBits == 8 || DisplayBits == 15) {
        greenTable = Levels5Bit;
        greenMask = 7;
    } else if (DisplayBits == 16) {
        greenTable = Levels6Bit;
        greenMask = 3;
    }
    int32_t carry[3] = {0, 0, 0};
    const int width = bitmap.GetWidth();
    const int height = bitmap.GetHeight();
    for (int row = 0; row < height; ++row) {
        if (trueColour && greenTable) {
            uint8_t* p = bitmap.ScanLine(row);
            if (format == pf32bit)
                ReduceRow<4>(p, width, greenTable, greenMask, carry);
            else
                ReduceRow<3>(p, width, greenTable, greenMask, carry);
        }
        if (row % 100 == 0)
            TApplication::ProcessMessages();
    }
    bitmap.SetModified(true);
}

/*
 * Reduces an image to the colour levels a screen of few bits can show, deriving from the mask of
 * shown bits what each channel loses and passing that on to the next pixel.
 */
#include "graphics/ScreenCarry.h"

#include <algorithm>

uint32_t ShownChannelMask(int screenBits)
{
    switch (screenBits) {
    case 8:
    case 15: return 0xFFF8F8F8u;
    case 16: return 0xFFF8FCF8u;
    default: return 0xFFFFFFFFu;
    }
}

void CarryToScreen(QImage& image, int screenBits)
{
    const uint32_t shown = ShownChannelMask(screenBits);
    if (shown == 0xFFFFFFFFu || image.isNull())
        return;
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        image = image.convertToFormat(QImage::Format_RGB32);
    // Per channel (blue, green, red): the dropped bits, and what they carry.
    const uint32_t dropped[3] = {~shown & 0xFF, (~shown >> 8) & 0xFF, (~shown >> 16) & 0xFF};
    uint32_t carry[3] = {0, 0, 0};
    const int width = image.width();
    for (int y = 0; y < image.height(); ++y) {
        auto* p = reinterpret_cast<uint32_t*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            uint32_t out = p[x] & 0xFF000000u;
            for (int k = 0; k < 3; ++k) {
                // A run of 12 in a 5-bit channel gives 8 and carries 4, then 12 + 4 = 16 and
                // carries 0, so it still averages 12.
                const uint32_t s = ((p[x] >> (8 * k)) & 0xFF) + carry[k];
                const uint32_t level = std::min<uint32_t>(s, 255) & ~dropped[k];
                // Capped so that a bright run cannot pile up carry and spill it into darker pixels
                // after it.
                carry[k] = std::min(s - level, dropped[k]);
                out |= level << (8 * k);
            }
            p[x] = out;
        }
    }
}

/*
 * Works out how far a picture must shrink to stay within its limits, and splits that between the
 * decoder's own scale and the stretch left for drawing.
 */
#include "app/TPictureFit.h"

#include <algorithm>
#include <cmath>

TPictureFit::TPictureFit(long double width, long double height, int maxWidth, int maxHeight)
    : FShrink(static_cast<float>(std::max(width / maxWidth, height / maxHeight)))
{
    FStretch = static_cast<long double>(FShrink) >= 1;
    if (!FStretch)
        FShrink = 1;
}

TJPEGScale TPictureFit::JpegScale() const
{
    const auto whole = static_cast<long long>(FShrink);
    return whole >= 8 ? jsEighth : whole >= 4 ? jsQuarter : whole >= 2 ? jsHalf : jsFullSize;
}

// A shrink of 5 decodes at jsQuarter, and 5 * 0.25 leaves 1.25 to stretch.
float TPictureFit::ShrinkAfter(TJPEGScale scale) const
{
    static constexpr float kFactor[] = {1.0f, 0.5f, 0.25f, 0.125f};
    return FShrink * kFactor[scale];
}

int TPictureFit::Shown(long double length, float shrink)
{
    return static_cast<int>(std::nearbyint(length / static_cast<long double>(shrink)));
}

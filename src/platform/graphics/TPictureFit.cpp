/*
 * Reduces the fit to one shrink factor, the larger of the two side ratios, then splits it between
 * a decoder's whole divisor and a remaining shrink applied to the decoded size.
 */
#include "graphics/TPictureFit.h"

#include "graphics/TDeferredDecode.h"

#include <algorithm>
#include <cstdint>
#include <cmath>

TPictureFit::TPictureFit(long double width, long double height, int maxWidth, int maxHeight)
    : FShrink(static_cast<float>(std::max(width / maxWidth, height / maxHeight)))
{
    // Tested after rounding to float, so a ratio a hair under 1 can count as stretched.
    FStretch = static_cast<long double>(FShrink) >= 1;
    if (!FStretch)
        FShrink = 1;
}

int TPictureFit::DecodeDivisor() const { return TDeferredDecode::DivisorFor(FShrink); }

float TPictureFit::ShrinkAfter(int divisor) const
{
    // Exact in single precision for every divisor there is.
    return FShrink * (1.0f / static_cast<float>(divisor));
}

int TPictureFit::Shown(long double length, float shrink)
{
    return static_cast<int>(std::nearbyint(length / static_cast<long double>(shrink)));
}

TPictureFit::TFitted TPictureFit::Fitted(int width, int height, int maxWidth, int maxHeight, int largestDivisor)
{
    const TPictureFit fit(width, height, maxWidth, maxHeight);
    TFitted f;
    f.Stretch = fit.Stretch();
    // The outer max keeps the divisions below from dividing by zero if largestDivisor is 0.
    f.Divisor = std::max(1, std::min(fit.DecodeDivisor(), largestDivisor));
    // A decoder's reduced size rounds up.
    f.DecodedWidth = static_cast<int>((static_cast<int64_t>(width) + f.Divisor - 1) / f.Divisor);
    f.DecodedHeight = static_cast<int>((static_cast<int64_t>(height) + f.Divisor - 1) / f.Divisor);
    // 1001 x 500 into 400 x 400 shrinks by 2.5025; divisor 2 decodes 501 x 250, and the remaining
    // 1.25125 shows 400 x 200.
    const float s = fit.ShrinkAfter(f.Divisor);
    f.Width = Shown(f.DecodedWidth, s);
    f.Height = Shown(f.DecodedHeight, s);
    return f;
}

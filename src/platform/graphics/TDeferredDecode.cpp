/*
 * Picks a decode divisor by dropping shrink's fraction: 3.9 gives 2.
 */
#include "graphics/TDeferredDecode.h"

int TDeferredDecode::DivisorFor(double shrink)
{
    const auto whole = static_cast<long long>(shrink);
    return whole >= 8 ? 8 : whole >= 4 ? 4 : whole >= 2 ? 2 : 1;
}

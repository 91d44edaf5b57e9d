#include "core/DeclaredSize.h"

#include <algorithm>

bool DeclaredSizeFits(int64_t width, int64_t height, int64_t dataBytes, int64_t numerator, int64_t denominator)
{
    if (width <= 0 || height <= 0)
        return true;
    // Headers give sizes of at most 32 bits each; the product fits 64 bits
    // only below 2^31 a side, so larger ones are compared by division.
    if (width > INT32_MAX || height > INT32_MAX)
        return false;
    const int64_t pixels = width * height;
    if (pixels <= kFreePixels)
        return true;
    if (dataBytes <= 0 || numerator <= 0 || denominator <= 0)
        return false;
    // pixels <= dataBytes * numerator / denominator, without overflow:
    // every factor is below 2^62 / 2^31 where it matters.
    const long double most = static_cast<long double>(dataBytes) * numerator / denominator;
    return static_cast<long double>(pixels) <= most;
}

std::string DeclaredSizeReason(int64_t width, int64_t height, int64_t dataBytes)
{
    return "the header declares " + std::to_string(width) + " x " + std::to_string(height) + " pixels, more than " +
           std::to_string(std::max<int64_t>(dataBytes, 0)) + " bytes of data can describe";
}

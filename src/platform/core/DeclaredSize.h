// The rule every reader applies to the size a header declares before it
// takes memory for the pixels: a picture may declare no more pixels than
// its format's best packing could describe with the bytes the file holds.
// Up to kFreePixels are allowed whatever the file holds, so small files
// cut short still show what arrived; past that, a header over a handful of
// bytes cannot make the viewer take gigabytes.
#pragma once

#include <cstdint>
#include <string>

// Pictures of up to this many pixels (4096 x 4096) pass without the test.
inline constexpr int64_t kFreePixels = int64_t{1} << 24;

// True when width x height pixels could come from dataBytes bytes of data
// that describe at most pixelsPerByte pixels a byte (a fraction:
// numerator / denominator), or the picture has no more than kFreePixels.
bool DeclaredSizeFits(int64_t width, int64_t height, int64_t dataBytes, int64_t numerator,
                      int64_t denominator = 1);

// "the header declares W x H pixels, more than N bytes of data can
// describe": the reason a reader gives when DeclaredSizeFits says no.
std::string DeclaredSizeReason(int64_t width, int64_t height, int64_t dataBytes);

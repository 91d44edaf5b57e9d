// What a graphic offers that reads only its header when loaded and decodes
// its pixels later, at a reduced scale the window chooses: the window fits it
// by that scale, the image control decodes it by its first drawing (straight
// to the size shown, where it can), and the read-ahead starts that decode
// ahead on a thread.
#pragma once

#include "core/TByteBuffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>

class TBitmap;

class TDeferredDecode {
public:
    // The decode scales are divisors of the stored size: 1, 2, 4 or 8. The
    // largest of them that does not exceed shrink (1 below 2).
    static int DivisorFor(double shrink);

    // The size decoding at divisor 1 gives.
    virtual int StoredWidth() const = 0;
    virtual int StoredHeight() const = 0;
    // The current scale: the graphic's width and height are the stored
    // ones divided by it, rounded up.
    virtual int ScaleDivisor() const = 0;
    // 1, 2, 4 or 8; a different value drops the decoded pixels and tells
    // the owner, the current one changes nothing. Divisors above
    // LargestDivisor() act as that one.
    virtual void SetScaleDivisor(int divisor) = 0;
    // The largest divisor the decoder offers: 8, or 1 for a picture decoded
    // only at its stored size (and averaged to the screen's).
    virtual int LargestDivisor() const { return 8; }

    // True once decoding has begun.
    virtual bool IsDecoded() const = 0;
    // Decodes now at the current scale, when not begun yet; the pixels.
    virtual TBitmap& DecodeNow() = 0;
    // Whether the pixels can be decoded straight to a smaller size for the
    // screen (true colour only).
    virtual bool DecodesForScreen() const = 0;
    // Decodes at the current scale, averaging the rows into width x height
    // 0xFFRRGGBB words, row y at pixels + y * stride.
    virtual void DecodeForScreen(uint8_t* pixels, ptrdiff_t stride, int width, int height) = 0;

    // Starts the decode a later request is expected to make on a thread of
    // its own: at divisor, for the screen at screenWidth x screenHeight (0 x 0:
    // the whole decode). ended, when given, is called on that thread as the
    // decode ends (done, failed or stopped); never when DecodePrepared() is
    // false after the call, for no decode was started.
    virtual void PrepareDecodeAt(int divisor, int screenWidth, int screenHeight, std::function<void()> ended) = 0;
    void PrepareDecodeAt(int divisor, int screenWidth, int screenHeight)
    {
        PrepareDecodeAt(divisor, screenWidth, screenHeight, {});
    }
    // A decode was prepared and not yet taken or dropped.
    virtual bool DecodePrepared() const = 0;
    // The pixels a prepared decode for the screen made at width x height.
    virtual TBlock TakePreparedScreenPixels(int width, int height) = 0;

protected:
    ~TDeferredDecode() = default;
};

// How a picture fits the largest client area the work area allows: the one
// piece of arithmetic that the window's sizing and the start-up read-ahead
// both follow, so that what is prepared ahead is exactly what the window
// asks for.
//
// Note: the shrink factor is kept in single precision while the divisions
// and comparisons that use it run in extended precision; the window's size
// depends on both, to the pixel.
#pragma once


class TPictureFit {
public:
    // A picture of width x height pixels in at most maxWidth x maxHeight
    // (both at least 1).
    TPictureFit(long double width, long double height, int maxWidth, int maxHeight);

    // The picture is at least as large as the area in one direction: it is
    // stretched (shrunk) into it.
    bool Stretch() const { return FStretch; }
    // Picture pixels per shown pixel: 1 when the picture is not stretched.
    float Shrink() const { return FShrink; }
    // The largest decode divisor (1, 2, 4 or 8) that does not shrink past
    // the fit, for a picture decoded at a reduced scale.
    int DecodeDivisor() const;
    // What is left of the shrink once the decoder has divided by divisor.
    float ShrinkAfter(int divisor) const;

    // A length of the picture as shown with the given shrink, rounded to
    // the nearest pixel (halves to the even neighbour).
    static int Shown(long double length, float shrink);

    // Where a picture of width x height (both at least 1) ends up when it
    // is fitted into maxWidth x maxHeight: decoded at a divisor of at most
    // largestDivisor (1 for a picture read whole), then shown at width x
    // height, stretched or not.
    struct TFitted {
        int Divisor = 1;
        int DecodedWidth = 0;
        int DecodedHeight = 0;
        int Width = 0;
        int Height = 0;
        bool Stretch = false;
    };
    static TFitted Fitted(int width, int height, int maxWidth, int maxHeight, int largestDivisor);

private:
    float FShrink = 1;
    bool FStretch = false;
};

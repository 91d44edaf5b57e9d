// The platform's icon graphic: Windows icon files (.ico) read through Qt's
// ICO reader, which takes PNG images and 1-, 4-, 8-, 24- and 32-bit images
// with or without an AND mask.
//
// Note: an icon file holds several images; the picture is the first one the
// directory lists, as the icon's own author ordered them, and its width and
// height are that image's. Draw stretches it into the rectangle it is given
// with its transparency over what is already there.
#pragma once

#include "graphics/TBitmap.h"
#include "graphics/TGraphic.h"

class TIcon : public TGraphic {
    IMGVIEW_GRAPHIC_CLASS(TIcon)
public:
    TIcon() = default;
    ~TIcon() override;

    void Draw(TCanvas& canvas, const TRect& rect) override;
    bool GetEmpty() const override { return FImage.GetEmpty(); }
    int GetHeight() const override { return FImage.GetHeight(); }
    int GetWidth() const override { return FImage.GetWidth(); }
    // Raises EInvalidGraphic naming what is wrong with a malformed icon; a
    // refused file leaves the graphic as it was.
    void LoadFromStream(TStream& stream) override;

    // The shown image: pf32bit with the fourth byte of each pixel holding
    // its alpha (0 transparent, 255 opaque), colours not premultiplied.
    const TBitmap& Image() const { return FImage; }
    // Images the icon file lists.
    int ImageCount() const { return FImageCount; }

    // The largest side an icon image may claim; Windows itself stops at 256.
    static constexpr int kMaxSide = 4096;
    // The largest icon file read, in bytes.
    static constexpr int64_t kMaxFileBytes = int64_t{64} << 20;

private:
    TBitmap FImage;
    int FImageCount = 0;
};

// The platform's metafile graphic: Windows metafiles (.wmf, with or without
// the placeable header) and enhanced metafiles (.emf), told apart by their
// content. Loading checks the records (MetafileRecords.h) and converts them
// once; Draw shows the result scaled into the rectangle it is given.
//
// EMF: libemf2svg turns the records into SVG, which QtSvg parses at load
// and renders at every Draw, over what is already there.
// WMF: libwmf draws the records with its gd device layer into a raster of
// the picture's size on a white page; Draw stretches that raster. Note:
// libwmf's SVG layer was not taken: it maps every colour to one of the 147
// SVG colour names and drops hatched, dashed and bitmap brushes.
//
// Width and height are the picture's size in screen pixels at 96 dots per
// inch, from the header: an EMF's frame rectangle (0.01 mm), a placeable
// WMF's bounding box and units per inch, a plain WMF's window extent taken
// as pixels, or, for a plain WMF without one, the extent of what it draws.
// Pictures larger than 8192 pixels on a side are scaled down to that.
#pragma once

#include "graphics/TBitmap.h"
#include "graphics/TGraphic.h"

#include <chrono>
#include <memory>

class QSvgRenderer;

class TMetafile : public TGraphic {
    IMGVIEW_GRAPHIC_CLASS(TMetafile)
public:
    TMetafile();
    ~TMetafile() override;

    void Draw(TCanvas& canvas, const TRect& rect) override;
    bool GetEmpty() const override { return !FSvg && !FRaster; }
    int GetHeight() const override { return FHeight; }
    int GetWidth() const override { return FWidth; }
    // Reads either kind of metafile. Raises EInvalidGraphic naming what is
    // wrong with a malformed one; records a converter cannot take are left
    // out and the rest is drawn. A refused file leaves the graphic as it was.
    void LoadFromStream(TStream& stream) override;

    // True when the loaded picture is an enhanced metafile.
    bool Enhanced() const { return FEnhanced; }
    // Records left out of the loaded picture, by our checks or because a
    // converter refused them.
    int LeftOutRecords() const { return FLeftOut; }

    // The largest metafile file read, in bytes.
    static constexpr int64_t kMaxFileBytes = int64_t{256} << 20;

    // How long either converter may work on one file before the file is
    // refused (20 s); 0 restores that. Fuzz targets shorten it below their
    // own time limit.
    static void SetConverterTimeout(std::chrono::milliseconds timeout);

private:
    std::unique_ptr<QSvgRenderer> FSvg;
    std::unique_ptr<TBitmap> FRaster;
    int FWidth = 0;
    int FHeight = 0;
    bool FEnhanced = false;
    int FLeftOut = 0;
};

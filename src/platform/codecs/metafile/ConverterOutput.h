// What the metafile converters write, made fit for the SVG reader. Qt-free.
#pragma once

#include <cstddef>
#include <string>

// Makes converter output well-formed UTF-8 XML text: a byte that does not
// begin a valid UTF-8 sequence is read as Windows-1252 (the code page of
// most metafile texts) and re-encoded, and control characters other than
// tab, line feed and carriage return become spaces.
std::string RepairConverterOutput(const char* svg, size_t size);

// Qt strokes a dashed line one dash at a time, in the drawing's own units
// whatever the scale it is shown at: a pen of tiny dashes along a long path
// (a few bytes of a metafile) keeps the drawing thread busy for minutes, and
// dashes far below a pixel show as a line anyway. So the stroke of a path,
// ellipse or rectangle is drawn solid (its stroke-dasharray removed) when
// its pattern repeats less than once a pixel at the picture's own size
// (pixelsPerUnit, 0 when unknown), when it would make more than
// kMaxDashesPerStroke dashes, or once the drawing's dashes together pass
// kMaxDashesInAll. Works in place; the text keeps its length.
inline constexpr double kMaxDashesPerStroke = 20000;
inline constexpr double kMaxDashesInAll = 200000;
void DrawDenseDashesSolid(std::string& svg, double pixelsPerUnit);

// Qt rasterises a path whole, wherever it lies: a line of a metafile that
// runs millions of pixels past the picture (a few bytes of a hostile file)
// kept the drawing thread busy for seconds at every drawing. So the shapes
// of the converter's paths are cut to the view (in the drawing's outermost
// coordinates, through the transforms of the groups a path is in) grown by
// kFarMargin times its larger side and by a few stroke widths, where
// nothing shows: a path of straight lines is clipped
// to that box (its strokes line by line, its fill as a polygon, so that
// what lies inside is drawn as before); a path with curves, or a filled
// and stroked one left open, that reaches past it is dropped. Returns how
// many paths were clipped or dropped.
struct TSvgBox {
    double Left = 0;
    double Top = 0;
    double Right = 0;
    double Bottom = 0;
};
inline constexpr double kFarMargin = 2;
int ClipFarGeometry(std::string& svg, const TSvgBox& view);

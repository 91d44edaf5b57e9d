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

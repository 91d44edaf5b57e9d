// The EMF converter: libemf2svg turns an enhanced metafile into SVG text in
// a child process, and QtSvg reads the text, on a thread of its own, into
// the drawing TMetafile renders at every Draw. The SVG text is refused
// beyond 512 MB, and all the conversions of one file together have the
// converters' time (MetafileConversion.h).
#pragma once

#include "codecs/metafile/MetafileConversion.h"
#include "codecs/metafile/MetafileRecords.h"

#include <QRectF>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// libemf2svg runs in a child process, as libwmf does: a file that keeps it
// busy past the converter's time (all its trials together), or crashes it,
// costs itself. Only the SVG text comes back; Qt reads it here.
// libemf2svg's SVG text of the metafile in the size bytes at bytes, of which
// the last kConverterSlack are the slack BuildMetafile leaves past its end,
// repaired; raises EInvalidGraphic when libemf2svg refuses it. It runs in
// the caller's process: TEmfConverter calls it in a child. Tests call it on
// a metafile placed right before unmapped memory.
std::string EmfToSvg(const uint8_t* bytes, size_t size);

class TEmfConverter {
public:
    explicit TEmfConverter(const TParsedMetafile& parsed);

    // Whether libemf2svg converts the rebuilt metafile and Qt can read the
    // result; converting means parsing the SVG, so the drawing is kept for
    // Convert when it is the same file. Where libemf2svg stopped is not
    // known (failedAt is left alone).
    bool Accepts(const std::vector<uint8_t>& bytes, size_t& failedAt);

    bool Convert(const std::vector<uint8_t>& bytes, TConverted& result);

private:
    std::unique_ptr<QSvgRenderer> Render(const std::vector<uint8_t>& bytes);

    QRectF FViewBox;
    int FWidth;
    int FHeight;
    std::chrono::steady_clock::time_point FDeadline;
    std::unique_ptr<QSvgRenderer> FLast;
    std::vector<uint8_t> FLastBytes;
};

// What the two metafile converters (TWmfConverter, TEmfConverter) share: the
// converted picture they hand back, the time they may take over one file,
// and the choice of the records to draw when a converter refuses some. A
// unit of a few declarations and two templates over the converter.
//
// A converter is made from the parsed metafile and answers two calls about
// a metafile rebuilt by BuildMetafile: Accepts(bytes, failedAt), whether it
// converts it (when not, failedAt is how far into the bytes it had read, or
// left alone where the converter cannot tell), and Convert(bytes, result),
// the conversion at the picture's size.
#pragma once

#include "codecs/metafile/MetafileRecords.h"
#include "core/Exception.h"
#include "graphics/TBitmap.h"

#include <QSvgRenderer>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

// How many records a converter may refuse before the picture is cut short
// at the first of the rest it refuses. Each refusal costs another
// conversion (for EMF, whose converter cannot tell where it stopped, a
// binary search over the records), so a file damaged throughout stays quick.
inline constexpr int kMaxRefusedByConverter = 8;

// How long libwmf may take over one file.
inline constexpr std::chrono::milliseconds kWmfTimeout{20'000};
// The time in force, set through TMetafile::SetConverterTimeout.
extern std::chrono::milliseconds gWmfTimeout;

// Why a file was refused when a converter ran out of that time.
std::string ConverterTookTooLong();

// A converted picture: an SVG drawing (EMF), or the picture drawn at
// RasterWidth x RasterHeight as the converter hands it over (a PNG stream,
// or in the fuzz build the raster's pixels; see TWmfConverter.cpp) and the
// raster read from it (WMF).
struct TConverted {
    std::unique_ptr<QSvgRenderer> Svg;
    std::string RasterBytes;
    int RasterWidth = 0;
    int RasterHeight = 0;
    std::unique_ptr<TBitmap> Raster;
    int Width = 0;
    int Height = 0;
    // Records the converter itself left undrawn (WMF bitmaps past their
    // budget, see TWmfConverter.h).
    int LeftOut = 0;
};

inline constexpr size_t kUnknown = std::numeric_limits<size_t>::max();

// Chooses the records to draw, leaving out those the converter refuses:
// the record it was reading when it gave up goes, where the converter can
// tell; otherwise a binary search over growing runs of records finds the
// first one that breaks the conversion. After kMaxRefusedByConverter such
// records the picture ends before the next one. Returns the indices into
// parsed.Records of the records kept.
template <class Converter>
std::vector<size_t> ChooseRecords(const TParsedMetafile& parsed, Converter& convert, int& leftOut)
{
    std::vector<size_t> kept(parsed.Records.size());
    std::iota(kept.begin(), kept.end(), size_t{0});
    auto first = [&](size_t count) {
        return std::vector<size_t>(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(count));
    };
    auto accepts = [&](size_t count) {
        size_t failedAt = kUnknown;
        return convert.Accepts(BuildMetafile(parsed, first(count)), failedAt);
    };
    for (int refused = 0;; ++refused) {
        std::vector<size_t> ends;
        size_t failedAt = kUnknown;
        if (convert.Accepts(BuildMetafile(parsed, kept, &ends), failedAt))
            return kept;
        if (failedAt != kUnknown && failedAt <= parsed.HeaderSize)
            throw EInvalidGraphic("Metafile is not valid: the converter refuses its header");
        // The kept record whose bytes hold the last one read.
        size_t bad = kUnknown;
        for (size_t i = 0; failedAt != kUnknown && i < ends.size(); ++i)
            if (failedAt <= ends[i]) {
                bad = i;
                break;
            }
        if (bad == kUnknown) {
            if (!accepts(0))
                throw EInvalidGraphic("Metafile is not valid: the converter refuses its header");
            size_t goodCount = 0;
            size_t badCount = kept.size();
            while (badCount - goodCount > 1) {
                const size_t middle = goodCount + (badCount - goodCount) / 2;
                if (accepts(middle))
                    goodCount = middle;
                else
                    badCount = middle;
            }
            bad = badCount - 1;
        }
        if (refused == kMaxRefusedByConverter) {
            leftOut += static_cast<int>(kept.size() - bad);
            return first(bad);
        }
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(bad));
        ++leftOut;
    }
}

// Converts the whole metafile, or, when the converter refuses it, the
// records ChooseRecords keeps.
template <class Converter>
TConverted Convert(const TParsedMetafile& parsed, int& leftOut)
{
    Converter convert(parsed);
    std::vector<size_t> records(parsed.Records.size());
    std::iota(records.begin(), records.end(), size_t{0});
    TConverted result;
    int dangling = 0;
    if (!convert.Convert(BuildMetafile(parsed, records, nullptr, &dangling), result)) {
        records = ChooseRecords(parsed, convert, leftOut);
        if (!convert.Convert(BuildMetafile(parsed, records, nullptr, &dangling), result))
            throw EInvalidGraphic("Metafile cannot be drawn: the converter fails at the picture's size");
    }
    leftOut += dangling + result.LeftOut;
    return result;
}

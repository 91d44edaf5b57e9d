// The WMF converter: libwmf draws a Windows metafile with its gd device
// layer into a raster of the picture's size on a white page (see
// TMetafile.h for why not its SVG layer). Each play is a libwmf session of
// its own whose memory comes from a budget of TBitmap::MaxBytes(), so that a
// file that asks for more is refused by the library, cleanly; the sessions
// run in a child process (ConvertWmf), and only the picture's sizes and the
// PNG stream they write come back.
#pragma once

#include "codecs/metafile/MetafileConversion.h"
#include "codecs/metafile/MetafileRecords.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class TWmfConverter {
public:
    explicit TWmfConverter(const TParsedMetafile& parsed) : FParsed(parsed) {}

    // Whether libwmf plays the rebuilt metafile through; when not, failedAt
    // is how far into the bytes it had read.
    bool Accepts(const std::vector<uint8_t>& bytes, size_t& failedAt);

    // Draws the rebuilt metafile at the picture's size: the header's, or
    // for a plain metafile without a window extent its drawing's extent in
    // logical units (libwmf's device units in its default mode) as pixels.
    bool Convert(const std::vector<uint8_t>& bytes, TConverted& result);

private:
    const TParsedMetafile& FParsed;
};

// Draws a WMF. libwmf runs in a child process: it has crashed and hung on
// damaged files in ways no check of the records foresees, and such a file
// should cost itself, not the viewer. Only libwmf runs there; the PNG it
// writes is read back here.
TConverted ConvertWmf(const TParsedMetafile& parsed, int& leftOut);

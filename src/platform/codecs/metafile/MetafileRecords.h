// Windows metafiles (WMF, with or without the placeable header) and enhanced
// metafiles (EMF) at the byte level: the header facts that give the picture
// its size, a checked walk over the records, and the byte streams handed to
// the converters. A unit of a few plain types and the functions over them;
// it includes no Qt header and calls no converter. This part holds what the
// two kinds share; the records of each kind are WmfRecords' and
// EmfRecords', and the repair of what the converters write is
// ConverterOutput's.
//
// Every record handed on has been checked here to lie inside the file and
// to hold the fields and arrays its own counts and offsets claim, so that a
// converter never has a reason to read past it. A record that fails these
// checks is left out and the rest of the picture is kept.
#pragma once

#include "codecs/metafile/EmfRecords.h"
#include "codecs/metafile/WmfRecords.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class TMetafileKind { Wmf, Emf };

struct TMetafileRecord {
    size_t Offset = 0; // in TParsedMetafile::Bytes
    size_t Size = 0;   // whole record, bytes
};

struct TParsedMetafile {
    TMetafileKind Kind = TMetafileKind::Wmf;
    // The file as it will be handed on: the texts of EMF text records made
    // safe for the XML the EMF converter writes, everything else as read.
    std::vector<uint8_t> Bytes;
    // Bytes before the first record (placeable and standard header, or the
    // EMF header record).
    size_t HeaderSize = 0;
    // The records to draw, in file order, without the end record. A WMF in
    // a scaled mapping mode that sets no viewport extent gets one first,
    // stored after the file's bytes (see AddPictureViewport in
    // WmfRecords.cpp).
    std::vector<TMetafileRecord> Records;
    // Records left out because they failed the checks here.
    int LeftOut = 0;
    TWmfFacts Wmf;
    TEmfFacts Emf;
    // Picture size in screen pixels at 96 dots per inch, already fitted by
    // FitPictureSize; 0 x 0 for a plain WMF without a window extent, whose
    // size only its drawing can tell.
    int Width = 0;
    int Height = 0;
};

// Screen resolution the sizes are reported at.
inline constexpr int kMetafileDpi = 96;
// The longest side a metafile picture is reported with; larger frames are
// scaled down, keeping their shape. A vector picture loses nothing by it,
// and an 8192 x 8192 drawing surface (256 MB) is one the machine can hold.
inline constexpr int kMaxPictureSide = 8192;
// Bitmaps embedded in records larger than this many pixels are left out.
inline constexpr int64_t kMaxEmbeddedBitmapPixels = int64_t{1} << 24;

// Reads the header and walks the records. The walk ends at the end record,
// at the end of the bytes, or at a record whose size cannot be right (what
// came before it is kept). Raises EInvalidGraphic naming what is wrong when
// the bytes are no metafile, the header is damaged, the picture has no
// extent, or not one record could be kept.
TParsedMetafile ParseMetafile(std::vector<uint8_t> bytes);

// A metafile of the header and the records with the given indices into
// parsed.Records, ended by an end record, with the header's counts made to
// match. WMF objects are renumbered so that no slot is used twice (see
// TWmfObjectTable), which drops deletions and references to objects that do
// not exist; dangling, when given, counts the references dropped (deletions
// are no loss). recordEnds, when given, receives for each chosen record
// where it ends in the result (where the previous one ended if it was
// dropped). The returned vector holds kConverterSlack zero bytes beyond the
// metafile's end (not counted in its size fields) so that a converter that
// peeks a few bytes past the last record still reads memory it owns.
inline constexpr size_t kConverterSlack = 64;
std::vector<uint8_t> BuildMetafile(const TParsedMetafile& parsed, const std::vector<size_t>& records,
                                   std::vector<size_t>* recordEnds = nullptr, int* dangling = nullptr);

// Scales width x height down, keeping the shape, so that neither side
// exceeds kMaxPictureSide and a 32-bit drawing surface fits in
// TBitmap::MaxBytes(); sizes below 1 become 1.
void FitPictureSize(int64_t& width, int64_t& height);

// --- Shared by the WMF and EMF record checks -------------------------------

// Raises EInvalidGraphic("Metafile is not valid: " + what).
[[noreturn]] void InvalidMetafile(const std::string& what);

// numerator / denominator rounded half up (denominator > 0, numerator >= 0).
int64_t RoundedDiv(int64_t numerator, int64_t denominator);

// The character height (the em) that a font's positive cell height holds;
// at least 1 (see the .cpp for the factor).
int64_t CharacterHeight(int64_t cellHeight);

// Checks a BITMAPINFO of cbBmi bytes and the cbBits bytes of pixels that go
// with it: sane dimensions (at most kMaxEmbeddedBitmapPixels), a colour
// table inside the header block, and as many pixel bytes as an
// uncompressed bitmap of that size needs.
bool DibFits(const uint8_t* bmi, uint64_t cbBmi, uint64_t cbBits);

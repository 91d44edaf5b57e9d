#include "codecs/metafile/MetafileRecords.h"

#include "core/Exception.h"
#include "core/TByteReader.h"
#include "graphics/TBitmap.h"
#include "graphics/TBitmapInfo.h"

#include <algorithm>
#include <cmath>
#include <string>

TParsedMetafile ParseMetafile(std::vector<uint8_t> bytes)
{
    const bool emf = IsEmfHeader(bytes);
    const bool wmf = IsWmfHeader(bytes);
    if (!emf && !wmf)
        InvalidMetafile("it is neither a Windows metafile nor an enhanced metafile");
    TParsedMetafile parsed;
    parsed.Kind = emf ? TMetafileKind::Emf : TMetafileKind::Wmf;
    parsed.Bytes = std::move(bytes);
    if (emf)
        ParseEmf(parsed);
    else
        ParseWmf(parsed);
    if (parsed.Records.empty())
        InvalidMetafile(parsed.LeftOut > 0 ? "none of its records is sound" : "it holds no records");
    return parsed;
}

std::vector<uint8_t> BuildMetafile(const TParsedMetafile& parsed, const std::vector<size_t>& records,
                                   std::vector<size_t>* recordEnds, int* dangling)
{
    const bool emf = parsed.Kind == TMetafileKind::Emf;
    std::vector<uint8_t> out;
    size_t reserved = parsed.HeaderSize + kEmfEofSize + kConverterSlack;
    for (size_t i : records)
        reserved += parsed.Records.at(i).Size;
    out.reserve(reserved);
    out.insert(out.end(), parsed.Bytes.begin(), parsed.Bytes.begin() + static_cast<std::ptrdiff_t>(parsed.HeaderSize));
    if (recordEnds)
        recordEnds->clear();
    TWmfObjectTable objects;
    uint64_t largest = 3;
    uint64_t written = 0;
    for (size_t i : records) {
        const TMetafileRecord& r = parsed.Records.at(i);
        const uint8_t* record = parsed.Bytes.data() + r.Offset;
        const size_t at = out.size();
        out.insert(out.end(), record, record + r.Size);
        if (!emf && !objects.Renumber(out.data() + at, r.Size))
            out.resize(at);
        if (out.size() != at) {
            largest = std::max<uint64_t>(largest, r.Size / 2);
            ++written;
        }
        if (recordEnds)
            recordEnds->push_back(out.size());
    }
    if (emf)
        EndEmf(out, written);
    else
        EndWmf(out, parsed, objects, largest);
    if (dangling)
        *dangling = objects.Dangling();
    out.resize(out.size() + kConverterSlack, 0);
    return out;
}

void FitPictureSize(int64_t& width, int64_t& height)
{
    width = std::max<int64_t>(width, 1);
    height = std::max<int64_t>(height, 1);
    double scale = 1.0;
    const int64_t longest = std::max(width, height);
    if (longest > kMaxPictureSide)
        scale = static_cast<double>(kMaxPictureSide) / static_cast<double>(longest);
    const double maxPixels = static_cast<double>(TBitmap::MaxBytes()) / 4.0;
    const double pixels = static_cast<double>(width) * scale * static_cast<double>(height) * scale;
    if (pixels > maxPixels)
        scale *= std::sqrt(maxPixels / pixels);
    if (scale < 1.0) {
        width = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(width) * scale));
        height = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(height) * scale));
    }
}

void InvalidMetafile(const std::string& what) { throw EInvalidGraphic("Metafile is not valid: " + what); }

int64_t RoundedDiv(int64_t numerator, int64_t denominator) { return (numerator + denominator / 2) / denominator; }

// A positive font height is the character cell's, ascent and descent
// together; a negative one is the character height (the em). Both
// converters read every height as the em, which drew text given by its cell
// about a ninth too large, so a cell height is handed on as the em it
// holds: 0.88 to 0.90 of the cell for the common faces (Courier New 0.883,
// Arial 0.895, Times New Roman 0.903).
int64_t CharacterHeight(int64_t cellHeight) { return std::max<int64_t>(1, RoundedDiv(cellHeight * 89, 100)); }

// Checks a BITMAPINFO of cbBmi bytes and the cbBits bytes of pixels that go
// with it: sane dimensions, a colour table inside the header block, and as
// many pixel bytes as an uncompressed bitmap of that size needs.
bool DibFits(const uint8_t* bmi, uint64_t cbBmi, uint64_t cbBits)
{
    if (cbBmi < 12)
        return false;
    const TBitmapInfo info = TBitmapInfo::Read(TByteReader(bmi, cbBmi));
    const uint32_t headerSize = info.HeaderSize;
    if (headerSize < 12 || headerSize > cbBmi)
        return false;
    // Note: unlike the bitmap file reader, only the core header and headers
    // of 40 bytes and more are taken here.
    if (!info.Core && headerSize < 40)
        return false;
    int64_t width = info.Width;
    int64_t height = info.Height;
    const uint32_t bitCount = info.BitCount;
    const uint32_t compression = info.Compression;
    const uint64_t entrySize = info.EntrySize();
    uint64_t colors = 0;
    if (bitCount <= 8)
        colors = info.ClrUsed != 0 ? info.ClrUsed : uint64_t{1} << bitCount; // the core header has no count
    if (compression == 3 && headerSize == 40)
        colors += 3; // the three colour masks follow the header
    if (height < 0)
        height = -height;
    if (width <= 0 || height == 0 || width * height > kMaxEmbeddedBitmapPixels)
        return false;
    const bool embedded = compression == 4 || compression == 5; // JPEG or PNG data
    switch (bitCount) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    case 0:
        if (!embedded)
            return false;
        break;
    default: return false;
    }
    if (colors * entrySize > cbBmi - headerSize)
        return false;
    if (compression == 0 || compression == 3) {
        const int64_t rowBytes = (width * bitCount + 31) / 32 * 4;
        if (static_cast<uint64_t>(rowBytes * height) > cbBits)
            return false;
    }
    return true;
}

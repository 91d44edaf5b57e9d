// The Windows metafile (WMF) records of the metafile unit (MetafileRecords.h):
// the facts of a WMF that place its picture, the walk over its records with
// the checks of each, the changes that make libwmf draw the picture as the
// platform would, and what building a WMF for the converter takes (the
// object table that renumbers objects, the end record and the header's
// counts). Qt-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct TParsedMetafile;

// Facts of a Windows metafile that place its picture.
struct TWmfFacts {
    bool Placeable = false;
    // Placeable header: bounding box in logical units and units per inch.
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    int Inch = 0;
    // The first of each of these records, when the file has one.
    int MapMode = 0; // 0: none
    bool HasWindowOrg = false;
    int WindowOrgX = 0;
    int WindowOrgY = 0;
    bool HasWindowExt = false;
    int WindowExtX = 0;
    int WindowExtY = 0;
    bool HasViewportExt = false;
    int ViewportExtX = 0;
    int ViewportExtY = 0;
};

// True when the bytes begin as a WMF does: with the placeable header's key,
// or with a standard header's type (1 or 2) and size (9 words).
// libwmf places each character of a text by measuring the text up to it
// again, loading every glyph before it at the font's size: a text of n
// characters costs it n (n + 1) / 2 glyph loads, so one text record of a
// few thousand characters (a few kilobytes of a file) kept the converter
// busy past its time. The texts of a file may cost this many glyph loads
// together (about a second of the converter's time); a text record that
// would go past it is left out. The fuzz build allows far fewer
// (WmfRecords.cpp): the text's road through libwmf is the same.
inline constexpr uint64_t kMaxWmfTextGlyphLoads = uint64_t{1} << 18;

// libwmf's drawing layer draws a bitmap record by walking every pixel of its
// destination at the raster's scale, and a pixel more each way, sampling the
// bitmap for each, whether the pixel falls in the raster or not. A blit's
// destination can be far larger than the picture: libwmf reads a DIB blit's
// width and height as unsigned when it draws, so a blit of -201 units is
// drawn 65335 units wide, while its scan of the drawing's extent, which the
// picture's frame may be taken from, measures it 201 units wide. The bitmaps
// of one play may walk kWmfBitmapRasters times the raster's pixels and
// kWmfBitmapPixelsBeyondRasters more (in all, for the largest raster, 71
// million pixels, about two seconds of the converter's time at some 30
// nanoseconds a pixel; a few million for a picture of common size); a
// bitmap record that would take them past that is not drawn (the WMF
// converter's session draws libwmf's bitmaps) and counts as left out, and
// the bitmaps after it that fit are drawn. The fuzz build
// allows far fewer pixels beyond the rasters' (TWmfConverter.cpp): the
// bitmap's road through libwmf is the same.
inline constexpr int64_t kWmfBitmapRasters = 4;
inline constexpr int64_t kWmfBitmapPixelsBeyondRasters = int64_t{1} << 22;

bool IsWmfHeader(const std::vector<uint8_t>& bytes);

// Reads the placeable and standard headers of parsed.Bytes and walks the
// records into parsed (Records, LeftOut, Wmf, HeaderSize, Width, Height).
// Raises EInvalidGraphic when a header is damaged or the placeable
// bounding box is empty.
void ParseWmf(TParsedMetafile& parsed);

// WMF object numbering. A metafile names its pens, brushes, fonts,
// palettes and regions by slot: each new object takes the lowest free slot
// and a deleted one frees its slot. libwmf keeps pointers into its slot
// table in the drawing state, so an object deleted while selected and a
// new object in its slot are read one as the other (a pen read as a bitmap
// brush, say). Objects are therefore handed to libwmf in slots of their
// own, never reused: deletions are dropped and every reference renumbered.
class TWmfObjectTable {
public:
    // Renumbers the record (size bytes, at least the 6 of its size and
    // function) in place; false when it is to be left out (a deletion, or a
    // reference to no object libwmf has).
    bool Renumber(uint8_t* record, size_t size);

    // Objects libwmf is given: the size of its slot table.
    uint16_t Count() const { return static_cast<uint16_t>(FCreated); }
    // References to objects that do not exist, left out.
    int Dangling() const { return FDangling; }

private:
    static constexpr int kFree = -1;
    static constexpr int kNone = -2; // a slot in use without a libwmf object
    static constexpr int kMaxObjects = 0xFFFF;

    void Take(int object);
    // Replaces the first count parameters, slot numbers, by libwmf's.
    bool Map(uint8_t* p, size_t n, size_t count);

    std::vector<int> FSlots;
    int FCreated = 0;
    int FDangling = 0;
};

// Ends a WMF that BuildMetafile has copied the header and records of into
// out: appends the end record and sets the header's size, its object count
// (objects') and its largest record (largest, in words), and the placeable
// header's checksum.
void EndWmf(std::vector<uint8_t>& out, const TParsedMetafile& parsed, const TWmfObjectTable& objects,
            uint64_t largest);

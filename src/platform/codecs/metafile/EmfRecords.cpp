// EMF records are a 32-bit type, a 32-bit size in bytes and fields at fixed
// offsets from the record's start, as the public Enhanced Metafile Format
// document lays them out.
#include "codecs/metafile/EmfRecords.h"

#include "codecs/metafile/MetafileRecords.h"
#include "core/TByteReader.h"
#include "graphics/TBitmapInfo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr uint32_t kEmfSignature = 0x464D4520; // " EMF"
constexpr uint32_t kEmfMinHeader = 88;

// ---------------------------------------------------------------------------
// Device-independent bitmaps inside records

// An EMF bitmap given by offsets and sizes from the record's start; a
// record without a bitmap (cbBmi 0) passes.
bool EmfDibFits(const uint8_t* r, uint64_t n, uint64_t fixed, uint64_t offBmi, uint64_t cbBmi, uint64_t offBits,
                uint64_t cbBits)
{
    if (cbBmi == 0)
        return true;
    const TByteReader record(r, n);
    if (offBmi < fixed || !record.Holds(offBmi, cbBmi) || offBits < fixed || !record.Holds(offBits, cbBits))
        return false;
    return DibFits(r + offBmi, cbBmi, cbBits);
}

bool EmfDibAt(const uint8_t* r, uint64_t n, uint64_t fixed, size_t fieldsAt)
{
    const TByteReader record(r, n);
    return EmfDibFits(r, n, fixed, record.U32(fieldsAt), record.U32(fieldsAt + 4), record.U32(fieldsAt + 8),
                      record.U32(fieldsAt + 12));
}

// libemf2svg draws the bitmaps of BitBlt (one with bits), StretchBlt,
// StretchDIBits and AlphaBlend, and makes a picture of each pattern brush's
// (CreateMonoBrush, CreateDIBPatternBrushPt); it leaves the other records'
// bitmaps alone. It never looks at cbBmi: it reads a BITMAPINFOHEADER at
// offBmi whatever cbBmi says. libuemf then turns the pixels into colours
// (DIB_to_RGBA), and a pixel of 1, 4 or 8 bits is an index into the colour
// table, 40 bytes from the header on, which it never compares with the
// table's length: a pixel naming a colour past the table the record holds
// has it read past the record, by up to a kilobyte, into the records after
// it or past the end of the file's memory, where the converter faults or
// not depending on what lies there. So such a record is kept only when it
// counts its bitmap's header (cbBmi, checked with the rest by EmfDibFits)
// and every pixel names an entry of the table it holds. A pattern brush of
// 1 bit takes its two colours from the text and background colours
// instead (coloursFromDc).
//
// Only uncompressed pixels are looked up: libemf2svg gives up at an RLE
// bitmap before libuemf sees it, hands JPEG and PNG data on as they are,
// and takes bitfields for 16 and 32 bits only.
bool PixelsNameTheirColours(const uint8_t* bmi, uint64_t cbBmi, const uint8_t* bits, uint64_t cbBits,
                            bool coloursFromDc)
{
    const TBitmapInfo info = TBitmapInfo::Read(TByteReader(bmi, cbBmi));
    const uint32_t bitCount = info.BitCount;
    if (info.Compression != 0 || bitCount > 8 || (bitCount == 1 && coloursFromDc))
        return true;
    const uint64_t entries = uint64_t{1} << bitCount;
    const uint64_t colours = info.ClrUsed != 0 ? info.ClrUsed : entries;
    if (colours >= entries)
        return true;
    // DibFits has seen the rows, 32-bit words each, inside cbBits.
    const TByteReader pixels(bits, cbBits);
    const auto width = static_cast<uint64_t>(info.Width);
    const auto height = static_cast<uint64_t>(std::abs(info.Height));
    const uint64_t rowBytes = (width * bitCount + 31) / 32 * 4;
    const unsigned mask = static_cast<unsigned>(entries - 1);
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x) {
            const uint64_t bit = x * bitCount; // the first pixel in a byte's high bits
            const unsigned value = pixels.U8(y * rowBytes + bit / 8) >> (8 - bitCount - bit % 8) & mask;
            if (value >= colours)
                return false;
        }
    return true;
}

// The bitmap of a record libemf2svg draws, by its offBmi, cbBmi, offBits and
// cbBits at fieldsAt.
bool DrawnDibAt(const uint8_t* r, uint64_t n, uint64_t fixed, size_t fieldsAt, bool coloursFromDc)
{
    const TByteReader record(r, n);
    const uint32_t offBmi = record.U32(fieldsAt);
    const uint32_t cbBmi = record.U32(fieldsAt + 4);
    const uint32_t offBits = record.U32(fieldsAt + 8);
    const uint32_t cbBits = record.U32(fieldsAt + 12);
    return cbBmi != 0 && EmfDibFits(r, n, fixed, offBmi, cbBmi, offBits, cbBits) &&
           PixelsNameTheirColours(r + offBmi, cbBmi, r + offBits, cbBits, coloursFromDc);
}

// ---------------------------------------------------------------------------
// Texts

// EMF texts end up in CDATA sections: a "]]>" would close one early, and
// control characters and broken surrogate pairs are no XML at all.
void SanitizeEmfText16(uint8_t* p, uint64_t chars)
{
    const TByteReader text(p, 2 * chars);
    for (uint64_t i = 0; i < chars; ++i) {
        uint8_t* at = p + 2 * i;
        uint16_t c = text.U16(2 * i);
        if (c < 0x20)
            c = ' ';
        else if (c == 0xFFFE || c == 0xFFFF)
            c = 0xFFFD;
        else if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < chars && text.U16(2 * i + 2) >= 0xDC00 && text.U16(2 * i + 2) <= 0xDFFF) {
                ++i; // a whole pair
                continue;
            }
            c = 0xFFFD;
        } else if (c >= 0xDC00 && c <= 0xDFFF)
            c = 0xFFFD;
        else if (c == '>' && i >= 2 && text.U16(2 * i - 2) == ']' && text.U16(2 * i - 4) == ']')
            c = 0xFF1E; // fullwidth greater-than
        PutU16(at, c);
    }
}

void SanitizeEmfText8(uint8_t* p, uint64_t chars)
{
    for (uint64_t i = 0; i < chars; ++i) {
        if (p[i] < 0x20)
            p[i] = ' ';
        else if (p[i] == '>' && i >= 2 && p[i - 1] == ']' && p[i - 2] == ']')
            p[i] = '?';
    }
}

// Font face names become attribute values; the name ends at its first NUL.
void SanitizeEmfFaceName(uint8_t* p, uint64_t chars)
{
    const TByteReader name(p, 2 * chars);
    uint64_t length = 0;
    while (length < chars && name.U16(2 * length) != 0)
        ++length;
    SanitizeEmfText16(p, length);
    for (uint64_t i = 0; i < length; ++i) {
        const uint16_t c = name.U16(2 * i);
        if (c == '"' || c == '\'' || c == '&' || c == '<' || c == '>')
            PutU16(p + 2 * i, '_');
    }
}

// ---------------------------------------------------------------------------
// Records

enum : uint32_t {
    EMR_HEADER = 1, EMR_POLYBEZIER = 2, EMR_POLYGON = 3, EMR_POLYLINE = 4, EMR_POLYBEZIERTO = 5,
    EMR_POLYLINETO = 6, EMR_POLYPOLYLINE = 7, EMR_POLYPOLYGON = 8, EMR_SETWINDOWEXTEX = 9,
    EMR_SETWINDOWORGEX = 10, EMR_SETVIEWPORTEXTEX = 11, EMR_SETVIEWPORTORGEX = 12, EMR_SETBRUSHORGEX = 13,
    EMR_EOF = 14, EMR_SETPIXELV = 15, EMR_SETMAPPERFLAGS = 16, EMR_SETMAPMODE = 17, EMR_SETBKMODE = 18,
    EMR_SETPOLYFILLMODE = 19, EMR_SETROP2 = 20, EMR_SETSTRETCHBLTMODE = 21, EMR_SETTEXTALIGN = 22,
    EMR_SETCOLORADJUSTMENT = 23, EMR_SETTEXTCOLOR = 24, EMR_SETBKCOLOR = 25, EMR_OFFSETCLIPRGN = 26,
    EMR_MOVETOEX = 27, EMR_SETMETARGN = 28, EMR_EXCLUDECLIPRECT = 29, EMR_INTERSECTCLIPRECT = 30,
    EMR_SCALEVIEWPORTEXTEX = 31, EMR_SCALEWINDOWEXTEX = 32, EMR_SAVEDC = 33, EMR_RESTOREDC = 34,
    EMR_SETWORLDTRANSFORM = 35, EMR_MODIFYWORLDTRANSFORM = 36, EMR_SELECTOBJECT = 37, EMR_CREATEPEN = 38,
    EMR_CREATEBRUSHINDIRECT = 39, EMR_DELETEOBJECT = 40, EMR_ANGLEARC = 41, EMR_ELLIPSE = 42,
    EMR_RECTANGLE = 43, EMR_ROUNDRECT = 44, EMR_ARC = 45, EMR_CHORD = 46, EMR_PIE = 47,
    EMR_SELECTPALETTE = 48, EMR_CREATEPALETTE = 49, EMR_SETPALETTEENTRIES = 50, EMR_RESIZEPALETTE = 51,
    EMR_REALIZEPALETTE = 52, EMR_EXTFLOODFILL = 53, EMR_LINETO = 54, EMR_ARCTO = 55, EMR_POLYDRAW = 56,
    EMR_SETARCDIRECTION = 57, EMR_SETMITERLIMIT = 58, EMR_BEGINPATH = 59, EMR_ENDPATH = 60,
    EMR_CLOSEFIGURE = 61, EMR_FILLPATH = 62, EMR_STROKEANDFILLPATH = 63, EMR_STROKEPATH = 64,
    EMR_FLATTENPATH = 65, EMR_WIDENPATH = 66, EMR_SELECTCLIPPATH = 67, EMR_ABORTPATH = 68,
    EMR_COMMENT = 70, EMR_FILLRGN = 71, EMR_FRAMERGN = 72, EMR_INVERTRGN = 73, EMR_PAINTRGN = 74,
    EMR_EXTSELECTCLIPRGN = 75, EMR_BITBLT = 76, EMR_STRETCHBLT = 77, EMR_MASKBLT = 78, EMR_PLGBLT = 79,
    EMR_SETDIBITSTODEVICE = 80, EMR_STRETCHDIBITS = 81, EMR_EXTCREATEFONTINDIRECTW = 82,
    EMR_EXTTEXTOUTA = 83, EMR_EXTTEXTOUTW = 84, EMR_POLYBEZIER16 = 85, EMR_POLYGON16 = 86,
    EMR_POLYLINE16 = 87, EMR_POLYBEZIERTO16 = 88, EMR_POLYLINETO16 = 89, EMR_POLYPOLYLINE16 = 90,
    EMR_POLYPOLYGON16 = 91, EMR_POLYDRAW16 = 92, EMR_CREATEMONOBRUSH = 93,
    EMR_CREATEDIBPATTERNBRUSHPT = 94, EMR_EXTCREATEPEN = 95, EMR_SETICMMODE = 98,
    EMR_CREATECOLORSPACE = 99, EMR_SETCOLORSPACE = 100, EMR_DELETECOLORSPACE = 101, EMR_PIXELFORMAT = 104,
    EMR_SMALLTEXTOUT = 108, EMR_ALPHABLEND = 114, EMR_SETLAYOUT = 115, EMR_TRANSPARENTBLT = 116,
    EMR_GRADIENTFILL = 118, EMR_SETTEXTJUSTIFICATION = 120, EMR_CREATECOLORSPACEW = 122,
};

// The size of a record's fixed fields, type and size included; 8 for a
// record with none or one not checked here.
uint64_t EmfFixedSize(uint32_t type)
{
    switch (type) {
    case EMR_POLYBEZIER: case EMR_POLYGON: case EMR_POLYLINE: case EMR_POLYBEZIERTO: case EMR_POLYLINETO:
    case EMR_POLYBEZIER16: case EMR_POLYGON16: case EMR_POLYLINE16: case EMR_POLYBEZIERTO16:
    case EMR_POLYLINETO16: case EMR_POLYDRAW: case EMR_POLYDRAW16:
        return 28;
    case EMR_POLYPOLYLINE: case EMR_POLYPOLYGON: case EMR_POLYPOLYLINE16: case EMR_POLYPOLYGON16:
        return 32;
    case EMR_SETWINDOWEXTEX: case EMR_SETWINDOWORGEX: case EMR_SETVIEWPORTEXTEX: case EMR_SETVIEWPORTORGEX:
    case EMR_SETBRUSHORGEX: case EMR_OFFSETCLIPRGN: case EMR_MOVETOEX: case EMR_LINETO: case EMR_RESIZEPALETTE:
    case EMR_SETTEXTJUSTIFICATION:
        return 16;
    case EMR_SETPIXELV: case EMR_SETPALETTEENTRIES:
        return 20;
    case EMR_SETMAPPERFLAGS: case EMR_SETMAPMODE: case EMR_SETBKMODE: case EMR_SETPOLYFILLMODE: case EMR_SETROP2:
    case EMR_SETSTRETCHBLTMODE: case EMR_SETTEXTALIGN: case EMR_SETTEXTCOLOR: case EMR_SETBKCOLOR:
    case EMR_RESTOREDC: case EMR_SELECTOBJECT: case EMR_DELETEOBJECT: case EMR_SELECTPALETTE:
    case EMR_SETARCDIRECTION: case EMR_SETMITERLIMIT: case EMR_SELECTCLIPPATH: case EMR_SETICMMODE:
    case EMR_SETCOLORSPACE: case EMR_DELETECOLORSPACE: case EMR_SETLAYOUT: case EMR_COMMENT:
        return 12;
    case EMR_SETCOLORADJUSTMENT: case EMR_SETWORLDTRANSFORM: case EMR_ROUNDRECT: case EMR_FILLRGN:
    case EMR_CREATEMONOBRUSH: case EMR_CREATEDIBPATTERNBRUSHPT:
        return 32;
    case EMR_EXCLUDECLIPRECT: case EMR_INTERSECTCLIPRECT: case EMR_SCALEVIEWPORTEXTEX:
    case EMR_SCALEWINDOWEXTEX: case EMR_CREATEBRUSHINDIRECT: case EMR_ELLIPSE: case EMR_RECTANGLE:
    case EMR_EXTFLOODFILL: case EMR_FILLPATH: case EMR_STROKEANDFILLPATH: case EMR_STROKEPATH:
        return 24;
    case EMR_MODIFYWORLDTRANSFORM: return 36;
    case EMR_CREATEPEN: case EMR_ANGLEARC: case EMR_INVERTRGN: case EMR_PAINTRGN: return 28;
    case EMR_ARC: case EMR_CHORD: case EMR_PIE: case EMR_ARCTO: case EMR_FRAMERGN: return 40;
    case EMR_CREATEPALETTE: case EMR_EXTSELECTCLIPRGN: return 16;
    case EMR_BITBLT: return 100;
    case EMR_STRETCHBLT: case EMR_ALPHABLEND: case EMR_TRANSPARENTBLT: return 108;
    case EMR_MASKBLT: return 128;
    case EMR_PLGBLT: return 144;
    case EMR_SETDIBITSTODEVICE: return 76;
    case EMR_STRETCHDIBITS: return 80;
    case EMR_EXTCREATEFONTINDIRECTW: return 104;
    case EMR_EXTTEXTOUTA: case EMR_EXTTEXTOUTW: return 76;
    case EMR_EXTCREATEPEN: return 52;
    case EMR_CREATECOLORSPACE: return 340;
    case EMR_PIXELFORMAT: return 48;
    case EMR_SMALLTEXTOUT: return 36;
    case EMR_GRADIENTFILL: return 36;
    case EMR_CREATECOLORSPACEW: return 608;
    default: return 8;
    }
}

// Region data (RGNDATA): a 32-byte header and nCount rectangles.
bool RegionFits(const uint8_t* r, uint64_t n, uint64_t at, uint64_t cbRgnData)
{
    const TByteReader record(r, n);
    if (!record.Holds(at, cbRgnData))
        return false;
    if (cbRgnData == 0)
        return true;
    if (cbRgnData < 32)
        return false;
    return uint64_t{record.U32(at + 8)} * 16 <= cbRgnData - 32;
}

// Checks one EMF record (r, n bytes) against its own counts and offsets and
// makes its texts safe.
bool EmfRecordFits(uint32_t type, uint8_t* r, uint64_t n)
{
    const uint64_t fixed = EmfFixedSize(type);
    if (n < fixed)
        return false;
    const TByteReader record(r, n);
    switch (type) {
    case EMR_POLYBEZIER: case EMR_POLYGON: case EMR_POLYLINE: case EMR_POLYBEZIERTO: case EMR_POLYLINETO:
        return uint64_t{record.U32(24)} * 8 <= n - fixed;
    case EMR_POLYBEZIER16: case EMR_POLYGON16: case EMR_POLYLINE16: case EMR_POLYBEZIERTO16:
    case EMR_POLYLINETO16:
        return uint64_t{record.U32(24)} * 4 <= n - fixed;
    case EMR_POLYDRAW: case EMR_POLYDRAW16: {
        const uint64_t points = record.U32(24);
        return points * (type == EMR_POLYDRAW ? 9 : 5) <= n - fixed;
    }
    case EMR_POLYPOLYLINE: case EMR_POLYPOLYGON: case EMR_POLYPOLYLINE16: case EMR_POLYPOLYGON16: {
        const uint64_t polygons = record.U32(24);
        const uint64_t points = record.U32(28);
        const uint64_t pointSize = type == EMR_POLYPOLYLINE || type == EMR_POLYPOLYGON ? 8 : 4;
        if (polygons > (n - fixed) / 4 || points * pointSize > n - fixed - polygons * 4)
            return false;
        uint64_t counted = 0;
        for (uint64_t i = 0; i < polygons; ++i)
            counted += record.U32(fixed + 4 * i);
        return counted <= points;
    }
    case EMR_CREATEPALETTE: return uint64_t{record.U16(14)} * 4 <= n - fixed;
    case EMR_SETPALETTEENTRIES: return uint64_t{record.U32(16)} * 4 <= n - fixed;
    case EMR_COMMENT: return record.U32(8) <= n - fixed;
    case EMR_FILLRGN: case EMR_INVERTRGN: case EMR_PAINTRGN: case EMR_FRAMERGN:
        return RegionFits(r, n, fixed, record.U32(24));
    case EMR_EXTSELECTCLIPRGN: return RegionFits(r, n, fixed, record.U32(8));
    case EMR_BITBLT:
        // Without bits, libemf2svg fills with the brush and reads no bitmap.
        return record.U32(96) == 0 ? EmfDibAt(r, n, fixed, 84) : DrawnDibAt(r, n, fixed, 84, false);
    case EMR_STRETCHBLT: case EMR_ALPHABLEND: return DrawnDibAt(r, n, fixed, 84, false);
    case EMR_TRANSPARENTBLT: return EmfDibAt(r, n, fixed, 84);
    case EMR_MASKBLT: return EmfDibAt(r, n, fixed, 84) && EmfDibAt(r, n, fixed, 112);
    case EMR_PLGBLT: return EmfDibAt(r, n, fixed, 100) && EmfDibAt(r, n, fixed, 128);
    case EMR_SETDIBITSTODEVICE: return EmfDibAt(r, n, fixed, 48);
    case EMR_STRETCHDIBITS: return DrawnDibAt(r, n, fixed, 48, false);
    case EMR_CREATEMONOBRUSH: case EMR_CREATEDIBPATTERNBRUSHPT:
        // libemf2svg copies the brush's cbBits bytes from its header on
        // (PatternBrushFits).
        return DrawnDibAt(r, n, fixed, 16, true) && record.Holds(record.U32(16), record.U32(28));
    case EMR_EXTCREATEPEN:
        return uint64_t{record.U32(48)} * 4 <= n - fixed && EmfDibAt(r, n, fixed, 12);
    case EMR_GRADIENTFILL: {
        const uint64_t vertices = record.U32(24);
        const uint64_t shapes = record.U32(28);
        const uint64_t shapeSize = record.U32(32) == 2 ? 12 : 8; // GRADIENT_FILL_TRIANGLE
        return vertices <= (n - fixed) / 16 && shapes * shapeSize <= n - fixed - vertices * 16;
    }
    case EMR_EXTCREATEFONTINDIRECTW:
        SanitizeEmfFaceName(r + 40, 32);
        if (const int32_t height = record.I32(12); height > 0)
            PutU32(r + 12, static_cast<uint32_t>(-CharacterHeight(height)));
        return true;
    case EMR_EXTTEXTOUTA: case EMR_EXTTEXTOUTW: {
        const uint64_t chars = record.U32(44);
        const uint64_t offString = record.U32(48);
        const uint32_t options = record.U32(52);
        const uint64_t offDx = record.U32(72);
        const uint64_t charSize = type == EMR_EXTTEXTOUTW ? 2 : 1;
        if (chars > n || !record.Holds(offString, chars * charSize) || (chars != 0 && offString < 8))
            return false;
        const uint64_t dxSize = (options & 0x2000) != 0 ? 8 : 4; // ETO_PDY: x and y advances
        if (offDx != 0 && !record.Holds(offDx, chars * dxSize))
            return false;
        if (type == EMR_EXTTEXTOUTW)
            SanitizeEmfText16(r + offString, chars);
        else
            SanitizeEmfText8(r + offString, chars);
        return true;
    }
    case EMR_SMALLTEXTOUT: {
        const uint64_t chars = record.U32(16);
        const uint32_t options = record.U32(20);
        const uint64_t at = (options & 0x0100) != 0 ? 36 : 52; // ETO_NO_RECT leaves the bounds out
        const bool narrow = (options & 0x0200) != 0;          // ETO_SMALL_CHARS: 8-bit characters
        if (chars > n || !record.Holds(at, chars * (narrow ? 1 : 2)))
            return false;
        if (narrow)
            SanitizeEmfText8(r + at, chars);
        else
            SanitizeEmfText16(r + at, chars);
        return true;
    }
    default: return true;
    }
}

// libemf2svg keeps every pattern brush's bitmap (CreateMonoBrush,
// CreateDIBPatternBrushPt) to write each picture once: it copies cbBits
// bytes from the brush's header on, and a later brush is compared with each
// kept copy over its own cbBits bytes. A brush with more bits than one before
// it reads past the smaller copy's end, so a brush is kept only while its
// bits are no more than those of every brush kept before it; smallest holds
// the fewest so far. Brushes of one size, or of falling sizes, all stay.
bool PatternBrushFits(uint32_t type, const uint8_t* r, uint64_t n, uint64_t& smallest)
{
    if (type != EMR_CREATEMONOBRUSH && type != EMR_CREATEDIBPATTERNBRUSHPT)
        return true;
    const uint64_t bits = TByteReader(r, n).U32(28);
    if (bits > smallest)
        return false;
    smallest = bits;
    return true;
}

// libemf2svg keeps the objects a file makes in a table of nHandles + 1
// slots, by the header's count, and refuses the whole file at a record whose
// object index lies past it. It reads the index of a brush, a font or a
// deletion as 16 bits and that of a pen or a selection as 32; selecting a
// stock object (the index's high bit set) never looks at the table. Such a
// record is left out here rather than found by the search over conversions
// (MetafileConversion.h), which costs a conversion for every halving and
// cuts the picture short after kMaxRefusedByConverter records.
// Returns the index a record looks up in the table, or -1 for a record that
// looks up none. The record has been checked (EmfRecordFits): it holds its
// fixed fields.
int64_t ObjectIndex(uint32_t type, const uint8_t* r, uint64_t n)
{
    const TByteReader record(r, n);
    switch (type) {
    case EMR_CREATEBRUSHINDIRECT: case EMR_CREATEMONOBRUSH: case EMR_CREATEDIBPATTERNBRUSHPT:
    case EMR_EXTCREATEFONTINDIRECTW: case EMR_DELETEOBJECT:
        return record.U16(8);
    case EMR_CREATEPEN: case EMR_EXTCREATEPEN: return record.U32(8);
    case EMR_SELECTOBJECT: {
        const uint32_t index = record.U32(8);
        return (index & 0x80000000) != 0 ? -1 : int64_t{index};
    }
    default: return -1;
    }
}

// libemf2svg pushes the drawing state at every SaveDC and never pops it: a
// RestoreDC copies the state iSavedDC entries down (-1 the last one saved)
// and leaves the stack as it was. It refuses the whole file at a RestoreDC
// that names no saved state, a relative one deeper than the SaveDCs before
// it or an absolute one (0 or more), where the program that made the file
// would have restored nothing. Such a record is left out here, as
// ObjectIndex's are; saves counts the SaveDCs kept before it.
bool RestoreFits(uint32_t type, const uint8_t* r, uint64_t n, uint64_t saves)
{
    if (type != EMR_RESTOREDC)
        return true;
    const int64_t saved = TByteReader(r, n).I32(8);
    return saved < 0 && static_cast<uint64_t>(-saved) <= saves;
}

// libemf2svg writes a path bracket as one SVG path: BeginPath opens the
// element and its d attribute (<path d="), the drawing records inside add
// to it, and EndPath closes both. A BeginPath inside a bracket opens a
// second element inside the first's attribute, a bracket never ended
// leaves its element open at the end of the drawing, and an EndPath
// outside a bracket takes the path of a later bracket, whose BeginPath then
// makes libemf2svg refuse the file: Qt reads none of these drawings, and
// the search over conversions (MetafileConversion.h) took a conversion for
// every halving of the records to find the record to leave out. So they
// are left out here: a BeginPath inside a bracket, an EndPath outside one,
// and the BeginPath of a bracket still open at the end. The program that
// made the file would have started the path afresh, failed to end it, or
// never drawn it. Returns how many records were left out.
int LeaveOutUnpairedPathBrackets(TParsedMetafile& parsed)
{
    const TByteReader file(parsed.Bytes);
    std::vector<bool> out(parsed.Records.size(), false);
    size_t open = parsed.Records.size(); // the BeginPath of the bracket open, if any
    for (size_t i = 0; i < parsed.Records.size(); ++i) {
        const uint32_t type = file.U32(parsed.Records[i].Offset);
        if (type == EMR_BEGINPATH) {
            if (open != parsed.Records.size())
                out[i] = true;
            else
                open = i;
        } else if (type == EMR_ENDPATH) {
            if (open == parsed.Records.size())
                out[i] = true;
            else
                open = parsed.Records.size();
        }
    }
    if (open != parsed.Records.size())
        out[open] = true;
    int leftOut = 0;
    size_t kept = 0;
    for (size_t i = 0; i < parsed.Records.size(); ++i) {
        if (out[i])
            ++leftOut;
        else
            parsed.Records[kept++] = parsed.Records[i];
    }
    parsed.Records.resize(kept);
    return leftOut;
}

// ---------------------------------------------------------------------------
// EMF+ records in comments

constexpr uint32_t kEmfPlusIdent = 0x2B464D45;  // "EMF+", the comment's first data word
constexpr uint64_t kEmfPlusFirst = 16;          // where its first EMF+ record starts
constexpr uint64_t kEmfPlusHeader = 12;         // an EMF+ record's type, flags, size and data size
constexpr uint16_t kEmfPlusObject = 8;          // EmfPlusObject, by its number
constexpr uint16_t kEmfPlusContinued = 0x8000;  // an object's piece with more pieces to come

// libemf2svg walks a comment's EMF+ records from byte 16 while it is inside
// the comment's data, each by its size, and stops at a record number (the
// low 6 bits of the type) outside 1 to 58 or at a size of 0 or past
// INT32_MAX. It draws none of them; it hands each object record's data
// (EmfPlusObject) to libuemf's U_OA_append, which gathers an object's
// pieces in one buffer, kept from file to file in the process, and grows it
// with realloc(buffer, space + size) whenever used + size >= space. A piece
// of no bytes into a buffer with no room asks realloc for 0 bytes: the
// first such piece gets a buffer of none, the second frees it (realloc
// returns null, and libuemf keeps the freed pointer), and the next piece
// goes into the freed block, which the end of the EMF+ records frees again.
// Whether that ends the converter's process or quietly corrupts its heap
// depends on the allocator; which piece trips it depends on the files the
// process converted before. So every object record that hands over no bytes
// (a data size of 0, or of 4 for a continued object's piece, whose first 4
// bytes are the whole object's size) is taken out of its comment: the EMF+
// records after it move up, the comment's data size shrinks by its size,
// and the EMF record keeps its own size, ending in zero bytes. Nothing
// drawn is lost: an object of no bytes.
//
// An EMF+ record whose 12-byte header runs past the EMF record takes the
// rest of it from the next record, which the choice of records for the
// converter changes: whether it trips libuemf cannot be told here, so the
// comment's EMF+ records end before it.
//
// Returns how many EMF+ records were left out. The record has been checked
// (EmfRecordFits): its data lies inside it.
int LeaveOutEmptyEmfPlusObjects(uint8_t* r, uint64_t n)
{
    const TByteReader record(r, n);
    const uint64_t declaredEnd = uint64_t{record.U32(8)} + 12;
    if (declaredEnd < kEmfPlusFirst || record.U32(12) != kEmfPlusIdent)
        return 0;
    uint64_t dataEnd = declaredEnd;
    int leftOut = 0;
    uint64_t at = kEmfPlusFirst;
    while (at < dataEnd) {
        if (!record.Holds(at, kEmfPlusHeader)) {
            std::fill(r + at, r + dataEnd, uint8_t{0});
            dataEnd = at;
            ++leftOut;
            break;
        }
        const uint16_t number = record.U16(at) & 0x3F;
        const uint16_t flags = record.U16(at + 2);
        const uint32_t size = record.U32(at + 4);
        const uint32_t dataSize = record.U32(at + 8);
        if (number < 1 || number > 58 || size == 0 ||
            size > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
            break;
        const bool handsOverNothing = number == kEmfPlusObject && size >= kEmfPlusHeader &&
                                      dataSize == ((flags & kEmfPlusContinued) != 0 ? 4u : 0u);
        if (!handsOverNothing) {
            at += size;
            continue;
        }
        ++leftOut;
        if (size >= dataEnd - at) {
            // The last one read: the walk ends where it began.
            std::fill(r + at, r + dataEnd, uint8_t{0});
            dataEnd = at;
        } else {
            // Everything after it moves up, the bytes past the comment's
            // data too, where a record it holds may end.
            std::memmove(r + at, r + at + size, n - at - size);
            std::fill(r + n - size, r + n, uint8_t{0});
            dataEnd -= size;
        }
    }
    if (dataEnd != declaredEnd)
        PutU32(r + 8, static_cast<uint32_t>(dataEnd - 12));
    return leftOut;
}

} // namespace

bool IsEmfHeader(const std::vector<uint8_t>& bytes)
{
    const TByteReader file(bytes);
    return bytes.size() >= 44 && file.U32(0) == EMR_HEADER && file.U32(40) == kEmfSignature;
}

void ParseEmf(TParsedMetafile& parsed)
{
    std::vector<uint8_t>& bytes = parsed.Bytes;
    const size_t size = bytes.size();
    uint8_t* h = bytes.data();
    const TByteReader file(bytes);
    const uint32_t headerSize = file.U32(4);
    if (headerSize < kEmfMinHeader || headerSize % 4 != 0 || headerSize > size)
        InvalidMetafile("the header record's size (" + std::to_string(headerSize) + " bytes) does not fit the file");
    TEmfFacts& facts = parsed.Emf;
    facts.BoundsLeft = file.I32(8);
    facts.BoundsTop = file.I32(12);
    facts.BoundsRight = file.I32(16);
    facts.BoundsBottom = file.I32(20);
    facts.FrameLeft = file.I32(24);
    facts.FrameTop = file.I32(28);
    facts.FrameRight = file.I32(32);
    facts.FrameBottom = file.I32(36);
    facts.DevicePixelsX = file.I32(72);
    facts.DevicePixelsY = file.I32(76);
    facts.DeviceMillimetersX = file.I32(80);
    facts.DeviceMillimetersY = file.I32(84);
    // The description and the pixel format are not needed to draw; when
    // they claim bytes outside the header record they are dropped.
    if (!TByteReader::Inside(file.U32(64), uint64_t{file.U32(60)} * 2, headerSize)) {
        PutU32(h + 60, 0);
        PutU32(h + 64, 0);
    }
    if (headerSize >= 100 && !TByteReader::Inside(file.U32(92), file.U32(88), headerSize)) {
        PutU32(h + 88, 0);
        PutU32(h + 92, 0);
    }
    parsed.HeaderSize = headerSize;

    // libemf2svg scales everything by the bounds' size: an empty one would
    // make every coordinate NaN, so it becomes the frame in device pixels.
    const int64_t boundsWidth = int64_t{facts.BoundsRight} - facts.BoundsLeft;
    const int64_t boundsHeight = int64_t{facts.BoundsBottom} - facts.BoundsTop;
    constexpr int64_t kMaxSpan = std::numeric_limits<int32_t>::max();
    if (boundsWidth == 0 || boundsHeight == 0 || std::abs(boundsWidth) > kMaxSpan ||
        std::abs(boundsHeight) > kMaxSpan) {
        const TDeviceRect frame = EmfFrameInDevicePixels(facts);
        auto clamped = [](double v) {
            return static_cast<int32_t>(std::clamp(std::floor(v), -1073741824.0, 1073741823.0));
        };
        facts.BoundsLeft = clamped(frame.Left);
        facts.BoundsTop = clamped(frame.Top);
        facts.BoundsRight = std::max(clamped(frame.Right), facts.BoundsLeft + 1);
        facts.BoundsBottom = std::max(clamped(frame.Bottom), facts.BoundsTop + 1);
        PutU32(h + 8, static_cast<uint32_t>(facts.BoundsLeft));
        PutU32(h + 12, static_cast<uint32_t>(facts.BoundsTop));
        PutU32(h + 16, static_cast<uint32_t>(facts.BoundsRight));
        PutU32(h + 20, static_cast<uint32_t>(facts.BoundsBottom));
    }

    const int64_t frameWidth = std::abs(int64_t{facts.FrameRight} - facts.FrameLeft);
    const int64_t frameHeight = std::abs(int64_t{facts.FrameBottom} - facts.FrameTop);
    if (frameWidth == 0 || frameHeight == 0)
        InvalidMetafile("the frame rectangle is empty");

    const uint16_t handles = file.U16(56);
    size_t off = headerSize;
    uint64_t smallestPatternBits = std::numeric_limits<uint64_t>::max();
    uint64_t saves = 0;
    while (size - off >= 8) {
        const uint32_t type = file.U32(off);
        const uint32_t recordSize = file.U32(off + 4);
        if (recordSize < 8 || recordSize % 4 != 0 || recordSize > size - off || type == EMR_EOF)
            break;
        if (type != EMR_HEADER && EmfRecordFits(type, &bytes[off], recordSize) &&
            ObjectIndex(type, &bytes[off], recordSize) <= handles &&
            RestoreFits(type, &bytes[off], recordSize, saves) &&
            PatternBrushFits(type, &bytes[off], recordSize, smallestPatternBits)) {
            if (type == EMR_SAVEDC)
                ++saves;
            if (type == EMR_COMMENT)
                parsed.LeftOut += LeaveOutEmptyEmfPlusObjects(&bytes[off], recordSize);
            parsed.Records.push_back({off, recordSize});
        } else
            ++parsed.LeftOut;
        off += recordSize;
    }
    parsed.LeftOut += LeaveOutUnpairedPathBrackets(parsed);

    // 0.01 mm at 96 dots per inch: 2540 hundredths of a millimetre an inch.
    int64_t width = RoundedDiv(frameWidth * kMetafileDpi, 2540);
    int64_t height = RoundedDiv(frameHeight * kMetafileDpi, 2540);
    FitPictureSize(width, height);
    parsed.Width = static_cast<int>(width);
    parsed.Height = static_cast<int>(height);
}


void LowerEmfHandleCount(std::vector<uint8_t>& emf)
{
    const TByteReader file(emf);
    const uint16_t handles = file.U16(56);
    int64_t largest = 0;
    for (uint64_t off = file.U32(4); file.Holds(off, 8) && file.U32(off + 4) >= 8;) {
        const uint32_t size = file.U32(off + 4);
        if (!file.Holds(off, size))
            break;
        largest = std::max(largest, ObjectIndex(file.U32(off), &emf[off], size));
        off += size;
    }
    PutU16(&emf[56], static_cast<uint16_t>(std::min<int64_t>(largest, handles)));
}

void EndEmf(std::vector<uint8_t>& out, uint64_t written)
{
#ifdef IMGVIEW_FUZZ_BUILD
    LowerEmfHandleCount(out);
#endif
    const uint8_t eof[kEmfEofSize] = {EMR_EOF, 0, 0, 0, kEmfEofSize, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0,
                                      kEmfEofSize, 0, 0, 0};
    out.insert(out.end(), eof, eof + kEmfEofSize);
    PutU32(&out[48], static_cast<uint32_t>(std::min<uint64_t>(out.size(), UINT32_MAX)));    // nBytes
    PutU32(&out[52], static_cast<uint32_t>(std::min<uint64_t>(written + 2, UINT32_MAX))); // nRecords
}

TDeviceRect EmfFrameInDevicePixels(const TEmfFacts& facts)
{
    double perMmX = kMetafileDpi / 25.4;
    double perMmY = kMetafileDpi / 25.4;
    if (facts.DevicePixelsX > 0 && facts.DeviceMillimetersX > 0 && facts.DevicePixelsY > 0 &&
        facts.DeviceMillimetersY > 0) {
        perMmX = static_cast<double>(facts.DevicePixelsX) / facts.DeviceMillimetersX;
        perMmY = static_cast<double>(facts.DevicePixelsY) / facts.DeviceMillimetersY;
    }
    // The frame is in hundredths of a millimetre.
    TDeviceRect r;
    r.Left = std::min(facts.FrameLeft, facts.FrameRight) * perMmX / 100.0;
    r.Right = std::max(facts.FrameLeft, facts.FrameRight) * perMmX / 100.0;
    r.Top = std::min(facts.FrameTop, facts.FrameBottom) * perMmY / 100.0;
    r.Bottom = std::max(facts.FrameTop, facts.FrameBottom) * perMmY / 100.0;
    return r;
}

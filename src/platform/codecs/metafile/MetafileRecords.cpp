// Record layouts follow the public Windows Metafile Format and Enhanced
// Metafile Format documents: WMF records are a 32-bit size in 16-bit words,
// a 16-bit function and parameters; EMF records are a 32-bit type, a 32-bit
// size in bytes and fields at fixed offsets from the record's start.
#include "codecs/metafile/MetafileRecords.h"

#include "core/Exception.h"
#include "graphics/TBitmap.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

[[noreturn]] void Invalid(const std::string& what) { throw EInvalidGraphic("Metafile is not valid: " + what); }

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
int16_t I16(const uint8_t* p) { return static_cast<int16_t>(U16(p)); }
uint32_t U32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
int32_t I32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }
void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// True when [offset, offset + length) lies inside a block of size bytes.
bool Inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr size_t kPlaceableSize = 22;
constexpr size_t kWmfHeaderSize = 18;
constexpr uint32_t kEmfSignature = 0x464D4520; // " EMF"
constexpr uint32_t kEmfMinHeader = 88;
constexpr uint32_t kEmfEofSize = 20;

// ---------------------------------------------------------------------------
// Device-independent bitmaps inside records

// Checks a BITMAPINFO of cbBmi bytes and the cbBits bytes of pixels that go
// with it: sane dimensions, a colour table inside the header block, and as
// many pixel bytes as an uncompressed bitmap of that size needs.
bool DibFits(const uint8_t* bmi, uint64_t cbBmi, uint64_t cbBits)
{
    if (cbBmi < 12)
        return false;
    const uint32_t headerSize = U32(bmi);
    if (headerSize < 12 || headerSize > cbBmi)
        return false;
    int64_t width = 0;
    int64_t height = 0;
    uint32_t bitCount = 0;
    uint32_t compression = 0;
    uint64_t colors = 0;
    uint64_t entrySize = 4;
    if (headerSize == 12) {
        width = U16(bmi + 4);
        height = U16(bmi + 6);
        bitCount = U16(bmi + 10);
        entrySize = 3;
        if (bitCount <= 8)
            colors = uint64_t{1} << bitCount;
    } else {
        if (headerSize < 40)
            return false;
        width = I32(bmi + 4);
        height = I32(bmi + 8);
        bitCount = U16(bmi + 14);
        compression = U32(bmi + 16);
        const uint32_t clrUsed = U32(bmi + 32);
        if (bitCount <= 8)
            colors = clrUsed != 0 ? clrUsed : uint64_t{1} << bitCount;
        if (compression == 3 && headerSize == 40)
            colors += 3; // the three colour masks follow the header
    }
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

// An EMF bitmap given by offsets and sizes from the record's start; a
// record without a bitmap (cbBmi 0) passes.
bool EmfDibFits(const uint8_t* r, uint64_t n, uint64_t fixed, uint64_t offBmi, uint64_t cbBmi, uint64_t offBits,
                uint64_t cbBits)
{
    if (cbBmi == 0)
        return true;
    if (offBmi < fixed || !Inside(offBmi, cbBmi, n) || offBits < fixed || !Inside(offBits, cbBits, n))
        return false;
    return DibFits(r + offBmi, cbBmi, cbBits);
}

bool EmfDibAt(const uint8_t* r, uint64_t n, uint64_t fixed, size_t fieldsAt)
{
    return EmfDibFits(r, n, fixed, U32(r + fieldsAt), U32(r + fieldsAt + 4), U32(r + fieldsAt + 8),
                      U32(r + fieldsAt + 12));
}

// A WMF bitmap: the BITMAPINFO and the pixels fill the rest of the record.
bool WmfDibFits(const uint8_t* dib, uint64_t length)
{
    if (length < 12)
        return false;
    const uint32_t headerSize = U32(dib);
    if (headerSize < 12 || headerSize > length)
        return false;
    // The colour table's size is checked against everything after the
    // header, the pixels against what follows the table.
    uint64_t tableBytes = 0;
    if (headerSize == 12) {
        const uint32_t bitCount = U16(dib + 10);
        if (bitCount <= 8)
            tableBytes = (uint64_t{1} << bitCount) * 3;
    } else if (headerSize >= 40) {
        const uint32_t bitCount = U16(dib + 14);
        const uint32_t clrUsed = U32(dib + 32);
        if (bitCount <= 8)
            tableBytes = (clrUsed != 0 ? uint64_t{clrUsed} : uint64_t{1} << bitCount) * 4;
        if (U32(dib + 16) == 3 && headerSize == 40)
            tableBytes += 12;
    }
    if (tableBytes > length - headerSize)
        return false;
    const uint64_t infoBytes = headerSize + tableBytes;
    return DibFits(dib, infoBytes, length - infoBytes);
}

// ---------------------------------------------------------------------------
// Texts

// EMF texts end up in CDATA sections: a "]]>" would close one early, and
// control characters and broken surrogate pairs are no XML at all.
void SanitizeEmfText16(uint8_t* p, uint64_t chars)
{
    for (uint64_t i = 0; i < chars; ++i) {
        uint8_t* at = p + 2 * i;
        uint16_t c = U16(at);
        if (c < 0x20)
            c = ' ';
        else if (c == 0xFFFE || c == 0xFFFF)
            c = 0xFFFD;
        else if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < chars && U16(at + 2) >= 0xDC00 && U16(at + 2) <= 0xDFFF) {
                ++i; // a whole pair
                continue;
            }
            c = 0xFFFD;
        } else if (c >= 0xDC00 && c <= 0xDFFF)
            c = 0xFFFD;
        else if (c == '>' && i >= 2 && U16(at - 2) == ']' && U16(at - 4) == ']')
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
    uint64_t length = 0;
    while (length < chars && U16(p + 2 * length) != 0)
        ++length;
    SanitizeEmfText16(p, length);
    for (uint64_t i = 0; i < length; ++i) {
        const uint16_t c = U16(p + 2 * i);
        if (c == '"' || c == '\'' || c == '&' || c == '<' || c == '>')
            PutU16(p + 2 * i, '_');
    }
}

// ---------------------------------------------------------------------------
// WMF

enum : uint16_t {
    META_SELECTOBJECT = 0x012D,
    META_SELECTPALETTE = 0x0234,
    META_SELECTCLIPREGION = 0x012C,
    META_INVERTREGION = 0x012A,
    META_PAINTREGION = 0x012B,
    META_FILLREGION = 0x0228,
    META_FRAMEREGION = 0x0429,
    META_DELETEOBJECT = 0x01F0,
    META_CREATEPENINDIRECT = 0x02FA,
    META_CREATEBRUSHINDIRECT = 0x02FC,
    META_CREATEFONTINDIRECT = 0x02FB,
    META_CREATEPALETTE = 0x00F7,
    META_CREATEREGION = 0x06FF,
    META_CREATEPATTERNBRUSH = 0x01F9,
    META_SETMAPMODE = 0x0103,
    META_SETWINDOWORG = 0x020B,
    META_SETWINDOWEXT = 0x020C,
    META_SETVIEWPORTEXT = 0x020E,
    META_ELLIPSE = 0x0418,
    META_POLYGON = 0x0324,
    META_POLYLINE = 0x0325,
    META_TEXTOUT = 0x0521,
    META_POLYPOLYGON = 0x0538,
    META_EXTTEXTOUT = 0x0A32,
    META_DIBCREATEPATTERNBRUSH = 0x0142,
    META_DIBBITBLT = 0x0940,
    META_DIBSTRETCHBLT = 0x0B41,
    META_SETDIBTODEV = 0x0D33,
    META_STRETCHDIB = 0x0F43,
};

// Checks one WMF record's parameters (p, n bytes).
bool WmfRecordFits(uint16_t function, uint64_t words, const uint8_t* p, uint64_t n)
{
    switch (function) {
    case META_POLYGON:
    case META_POLYLINE:
        return n >= 2 && uint64_t{U16(p)} * 4 <= n - 2;
    case META_POLYPOLYGON: {
        if (n < 2)
            return false;
        const uint64_t polygons = U16(p);
        if (polygons * 2 > n - 2)
            return false;
        uint64_t points = 0;
        for (uint64_t i = 0; i < polygons; ++i)
            points += U16(p + 2 + 2 * i);
        return points * 4 <= n - 2 - polygons * 2;
    }
    case META_TEXTOUT: {
        if (n < 2)
            return false;
        const uint64_t length = U16(p);
        const uint64_t padded = length + (length & 1);
        return padded + 4 <= n - 2;
    }
    case META_EXTTEXTOUT: {
        if (n < 8)
            return false;
        const uint64_t length = U16(p + 4);
        const uint64_t at = (U16(p + 6) & 0x0006) != 0 ? 16 : 8; // ETO_OPAQUE or ETO_CLIPPED: a rectangle
        return Inside(at, length, n);
    }
    case META_DIBCREATEPATTERNBRUSH:
        return n >= 4 && WmfDibFits(p + 4, n - 4);
    case META_DIBBITBLT:
    case META_DIBSTRETCHBLT:
    case META_SETDIBTODEV:
    case META_STRETCHDIB: {
        // The blits have a form without a bitmap, one word longer than the
        // function's high byte says.
        if ((function == META_DIBBITBLT || function == META_DIBSTRETCHBLT) && words == (function >> 8) + 3u)
            return true;
        const uint64_t at = function == META_DIBBITBLT ? 16 : function == META_DIBSTRETCHBLT ? 20
                            : function == META_SETDIBTODEV ? 18 : 22;
        return n > at && WmfDibFits(p + at, n - at);
    }
    default: return true;
    }
}

void NoteWmfState(TWmfFacts& facts, uint16_t function, const uint8_t* p, uint64_t n)
{
    // Coordinates pairs are stored y first.
    switch (function) {
    case META_SETMAPMODE:
        if (n >= 2 && facts.MapMode == 0)
            facts.MapMode = U16(p);
        break;
    case META_SETWINDOWORG:
        if (n >= 4 && !facts.HasWindowOrg) {
            facts.HasWindowOrg = true;
            facts.WindowOrgY = I16(p);
            facts.WindowOrgX = I16(p + 2);
        }
        break;
    case META_SETWINDOWEXT:
        if (n >= 4 && !facts.HasWindowExt && I16(p) != 0 && I16(p + 2) != 0) {
            facts.HasWindowExt = true;
            facts.WindowExtY = I16(p);
            facts.WindowExtX = I16(p + 2);
        }
        break;
    case META_SETVIEWPORTEXT:
        if (n >= 4 && !facts.HasViewportExt && I16(p) != 0 && I16(p + 2) != 0) {
            facts.HasViewportExt = true;
            facts.ViewportExtY = I16(p);
            facts.ViewportExtX = I16(p + 2);
        }
        break;
    default: break;
    }
}

int64_t RoundedDiv(int64_t numerator, int64_t denominator) { return (numerator + denominator / 2) / denominator; }

// A positive font height is the character cell's, ascent and descent
// together; a negative one is the character height (the em). Both
// converters read every height as the em, which drew text given by its cell
// about a ninth too large, so a cell height is handed on as the em it
// holds: 0.88 to 0.90 of the cell for the common faces (Courier New 0.883,
// Arial 0.895, Times New Roman 0.903).
int64_t CharacterHeight(int64_t cellHeight) { return std::max<int64_t>(1, RoundedDiv(cellHeight * 89, 100)); }

// libwmf knows a few faces by name (Arial, Helvetica, MS Sans Serif,
// Courier, Times and their kin) and draws every other one in Times, so the
// common sans-serif and fixed-pitch faces of the platform would come out as
// a serif face. They are handed on as the face of their kind that libwmf
// knows, Arial or Courier New (drawn in their metric-compatible URW faces),
// so that they keep their kind as they do on the EMF path, where the
// system's font matching picks a face of the same kind.
const char* WmfFaceSubstitute(const uint8_t* face, size_t room)
{
    std::string name;
    for (size_t i = 0; i < room && face[i] != 0; ++i)
        name += static_cast<char>(std::tolower(face[i]));
    static const char* const sans[] = {
        "tahoma", "verdana", "segoe ui", "calibri", "candara", "corbel", "trebuchet ms", "century gothic",
        "franklin gothic", "gill sans", "lucida sans", "lucida grande", "impact", "small fonts", "ms shell dlg",
        "helv", "geneva", "dejavu sans", "liberation sans", "nimbus sans",
    };
    static const char* const mono[] = {
        "lucida console", "consolas", "fixedsys", "terminal", "lucida sans typewriter", "andale mono", "monaco",
        "dejavu sans mono", "liberation mono", "nimbus mono",
    };
    // A face of the list, or one of its variants ("Segoe UI Semibold").
    auto listed = [&name](const char* known) {
        const size_t length = std::strlen(known);
        return name.compare(0, length, known) == 0 && (name.size() == length || name[length] == ' ');
    };
    // The fixed-pitch faces first: "Lucida Sans Typewriter" is no sans face.
    for (const char* known : mono)
        if (listed(known))
            return "Courier New";
    for (const char* known : sans)
        if (listed(known))
            return "Arial";
    return nullptr;
}

// libwmf's gd layer hangs on a font of height 0 (the platform's "default
// height") and dereferences null drawing a font stretched far wider than it
// is high. A height of 0 becomes the height of 12 pixels of the picture,
// and a width of more than 16 heights becomes 0 (the face's own shape).
// Positive heights and the faces libwmf does not know are handed on in the
// form it reads as the platform meant them (see CharacterHeight and
// WmfFaceSubstitute).
void FixWmfFonts(TParsedMetafile& parsed)
{
    const TWmfFacts& facts = parsed.Wmf;
    int64_t logical = 0; // the picture's height in logical units
    if (facts.HasWindowExt)
        logical = std::abs(facts.WindowExtY);
    else if (facts.Placeable)
        logical = std::abs(int64_t{facts.Bottom} - facts.Top);
    int64_t defaultHeight = 12;
    if (logical > 0 && parsed.Height > 0)
        defaultHeight = std::clamp<int64_t>(RoundedDiv(12 * logical, parsed.Height), 1, 32767);
    for (const TMetafileRecord& r : parsed.Records) {
        uint8_t* record = parsed.Bytes.data() + r.Offset;
        if (U16(record + 4) != META_CREATEFONTINDIRECT || r.Size < 6 + 4)
            continue;
        uint8_t* p = record + 6;
        int64_t height = I16(p);
        if (height == 0) {
            height = -defaultHeight; // a character height, as the platform's default is
            PutU16(p, static_cast<uint16_t>(height));
        } else if (height > 0) {
            height = -CharacterHeight(height);
            PutU16(p, static_cast<uint16_t>(height));
        }
        if (std::abs(int64_t{I16(p + 2)}) > 16 * std::abs(height))
            PutU16(p + 2, 0);
        // The face name follows 18 bytes of fields and takes at most 32.
        if (r.Size > 6 + 18) {
            uint8_t* face = p + 18;
            const size_t room = std::min<size_t>(32, r.Size - 6 - 18);
            if (const char* substitute = WmfFaceSubstitute(face, room); substitute && std::strlen(substitute) < room) {
                std::fill(face, face + room, uint8_t{0});
                std::memcpy(face, substitute, std::strlen(substitute));
            }
        }
    }
}

// A metafile in one of the scaled mapping modes that never sets its
// viewport extent is drawn the way the platform shows a picture: into a
// viewport of the picture's size in pixels. Without one libwmf takes a
// 1024 x 1024 viewport, so the window is squeezed or stretched on one axis
// before the drawing is scaled to the picture; lines come out right, but a
// font keeps its shape in that distorted space, and its text ends up wider
// or narrower than the file laid it out (a heading runs off the picture,
// labels overrun their boxes). The viewport record is put in front of the
// file's own records, as the platform sets the viewport before playing.
void AddPictureViewport(TParsedMetafile& parsed)
{
    TWmfFacts& facts = parsed.Wmf;
    constexpr int kIsotropic = 7;
    constexpr int kAnisotropic = 8;
    if ((facts.MapMode != kIsotropic && facts.MapMode != kAnisotropic) || facts.HasViewportExt ||
        parsed.Width <= 0 || parsed.Height <= 0)
        return;
    facts.HasViewportExt = true;
    facts.ViewportExtX = parsed.Width; // at most kMaxPictureSide: fits a 16-bit field
    facts.ViewportExtY = parsed.Height;
    const size_t at = parsed.Bytes.size();
    parsed.Bytes.resize(at + 10);
    uint8_t* record = parsed.Bytes.data() + at;
    PutU32(record, 5); // words
    PutU16(record + 4, META_SETVIEWPORTEXT);
    PutU16(record + 6, static_cast<uint16_t>(parsed.Height)); // y first
    PutU16(record + 8, static_cast<uint16_t>(parsed.Width));
    parsed.Records.insert(parsed.Records.begin(), TMetafileRecord{at, 10});
}

// libwmf's drawing layer strokes every ellipse as 360 one-degree segments,
// each costing a few trigonometric calls, however few pixels the ellipse
// covers (60000 ellipses of 6 pixels took a second), and leaves its inside
// unfilled: the brush is dropped. An ellipse is therefore handed on as a
// polygon that strays at most a quarter of a pixel from it (16 to 360
// vertices), which libwmf fills with the brush and outlines with the pen.
// The vertices are whole logical units, so this is done only where a
// logical unit is no larger than a pixel; elsewhere, and past a budget of
// polygon bytes, ellipses stay as they are.
void DrawWmfEllipsesAsPolygons(TParsedMetafile& parsed)
{
    const TWmfFacts& facts = parsed.Wmf;
    double logicalWidth = 0;
    double logicalHeight = 0;
    if (facts.HasWindowExt) {
        logicalWidth = std::abs(facts.WindowExtX);
        logicalHeight = std::abs(facts.WindowExtY);
    } else if (facts.Placeable) {
        logicalWidth = std::abs(int64_t{facts.Right} - facts.Left);
        logicalHeight = std::abs(int64_t{facts.Bottom} - facts.Top);
    }
    // Pixels per logical unit; a plain metafile without a window is drawn
    // a logical unit to the pixel.
    double scale = 1.0;
    if (parsed.Width > 0 && logicalWidth > 0 && logicalHeight > 0)
        scale = std::max(parsed.Width / logicalWidth, parsed.Height / logicalHeight);
    if (!(scale > 0) || scale > 1.0)
        return;
    constexpr size_t kMaxPolygonBytes = size_t{64} << 20;
    constexpr int kMinVertices = 16;
    constexpr int kMaxVertices = 360;
    constexpr double kPi = 3.14159265358979323846;
    constexpr double kTolerance = 0.25; // pixels
    // The vertices an ellipse record is drawn with; 0 for other records.
    auto vertexCount = [&](const TMetafileRecord& r) {
        const uint8_t* record = parsed.Bytes.data() + r.Offset;
        if (U16(record + 4) != META_ELLIPSE || r.Size < 6 + 8)
            return 0;
        const double rx = std::abs(static_cast<double>(I16(record + 8)) - I16(record + 12)) / 2;
        const double ry = std::abs(static_cast<double>(I16(record + 6)) - I16(record + 10)) / 2;
        // Sides short enough that the polygon strays at most a quarter of
        // a pixel from the ellipse.
        const double radius = std::max(rx, ry) * scale; // pixels
        double vertices = kMaxVertices;
        if (radius > kTolerance)
            vertices = std::ceil(kPi / std::acos(1 - kTolerance / radius));
        vertices = std::clamp(vertices, double{kMinVertices}, double{kMaxVertices});
        return (static_cast<int>(vertices) + 3) / 4 * 4;
    };
    auto polygonSize = [](int vertices) { return 6 + 2 + 4 * static_cast<size_t>(vertices); };
    // The bytes the polygons take, counted first so that the file's bytes
    // grow once.
    size_t total = 0;
    for (const TMetafileRecord& r : parsed.Records)
        if (const int vertices = vertexCount(r)) {
            if (polygonSize(vertices) > kMaxPolygonBytes - total)
                break;
            total += polygonSize(vertices);
        }
    if (total == 0)
        return;
    parsed.Bytes.reserve(parsed.Bytes.size() + total + 16); // and the viewport record AddPictureViewport may add
    // The unit circle's vertices, kept for the last vertex count.
    std::vector<double> cosines;
    std::vector<double> sines;
    size_t added = 0;
    for (TMetafileRecord& r : parsed.Records) {
        const int vertices = vertexCount(r);
        if (vertices == 0)
            continue;
        const size_t size = polygonSize(vertices);
        if (size > total - added)
            break;
        added += size;
        const uint8_t* record = parsed.Bytes.data() + r.Offset;
        const double bottom = I16(record + 6);
        const double right = I16(record + 8);
        const double top = I16(record + 10);
        const double left = I16(record + 12);
        const double cx = (left + right) / 2;
        const double cy = (top + bottom) / 2;
        const double rx = std::abs(right - left) / 2;
        const double ry = std::abs(bottom - top) / 2;
        const size_t at = parsed.Bytes.size();
        parsed.Bytes.resize(at + size);
        uint8_t* polygon = parsed.Bytes.data() + at;
        PutU32(polygon, static_cast<uint32_t>(size / 2));
        PutU16(polygon + 4, META_POLYGON);
        PutU16(polygon + 6, static_cast<uint16_t>(vertices));
        if (cosines.size() != static_cast<size_t>(vertices)) {
            cosines.resize(static_cast<size_t>(vertices));
            sines.resize(static_cast<size_t>(vertices));
            for (int i = 0; i < vertices; ++i) {
                cosines[static_cast<size_t>(i)] = std::cos(2 * kPi * i / vertices);
                sines[static_cast<size_t>(i)] = std::sin(2 * kPi * i / vertices);
            }
        }
        for (int i = 0; i < vertices; ++i) {
            const size_t k = static_cast<size_t>(i);
            const double x = std::clamp(std::round(cx + rx * cosines[k]), -32768.0, 32767.0);
            const double y = std::clamp(std::round(cy + ry * sines[k]), -32768.0, 32767.0);
            PutU16(polygon + 8 + 4 * i, static_cast<uint16_t>(static_cast<int16_t>(x)));
            PutU16(polygon + 10 + 4 * i, static_cast<uint16_t>(static_cast<int16_t>(y)));
        }
        r = TMetafileRecord{at, size};
    }
}

void ParseWmf(TParsedMetafile& parsed)
{
    std::vector<uint8_t>& bytes = parsed.Bytes;
    const size_t size = bytes.size();
    size_t pos = 0;
    TWmfFacts& facts = parsed.Wmf;
    if (size >= 4 && U32(bytes.data()) == kPlaceableKey) {
        if (size < kPlaceableSize)
            Invalid("the placeable header is truncated");
        facts.Placeable = true;
        facts.Left = I16(&bytes[6]);
        facts.Top = I16(&bytes[8]);
        facts.Right = I16(&bytes[10]);
        facts.Bottom = I16(&bytes[12]);
        facts.Inch = U16(&bytes[14]);
        if (facts.Inch == 0)
            Invalid("the placeable header gives 0 units per inch");
        pos = kPlaceableSize;
    }
    if (size - pos < kWmfHeaderSize)
        Invalid("the header is truncated");
    const uint8_t* header = &bytes[pos];
    const uint16_t type = U16(header);
    const uint16_t headerWords = U16(header + 2);
    const uint16_t version = U16(header + 4);
    if ((type != 1 && type != 2) || headerWords != kWmfHeaderSize / 2 || (version != 0x0100 && version != 0x0300))
        Invalid("the header is not a Windows metafile header");
    parsed.HeaderSize = pos + kWmfHeaderSize;

    size_t off = parsed.HeaderSize;
    while (size - off >= 6) {
        const uint64_t words = U32(&bytes[off]);
        const uint16_t function = U16(&bytes[off + 4]);
        if (words < 3 || words > (size - off) / 2 || function == 0)
            break;
        const uint64_t recordBytes = words * 2;
        const uint8_t* params = bytes.data() + off + 6;
        const uint64_t paramBytes = recordBytes - 6;
        if (WmfRecordFits(function, words, params, paramBytes)) {
            parsed.Records.push_back({off, static_cast<size_t>(recordBytes)});
            NoteWmfState(facts, function, params, paramBytes);
        } else
            ++parsed.LeftOut;
        off += static_cast<size_t>(recordBytes);
    }

    int64_t width = 0;
    int64_t height = 0;
    if (facts.Placeable) {
        width = RoundedDiv(std::abs(int64_t{facts.Right} - facts.Left) * kMetafileDpi, facts.Inch);
        height = RoundedDiv(std::abs(int64_t{facts.Bottom} - facts.Top) * kMetafileDpi, facts.Inch);
        if (facts.Right == facts.Left || facts.Bottom == facts.Top)
            Invalid("the placeable bounding box is empty");
    } else if (facts.HasWindowExt) {
        width = std::abs(facts.WindowExtX);
        height = std::abs(facts.WindowExtY);
    }
    if (width > 0 || height > 0) {
        FitPictureSize(width, height);
        parsed.Width = static_cast<int>(width);
        parsed.Height = static_cast<int>(height);
    }
    FixWmfFonts(parsed);
    DrawWmfEllipsesAsPolygons(parsed);
    AddPictureViewport(parsed);
}

// WMF object numbering. A metafile names its pens, brushes, fonts,
// palettes and regions by slot: each new object takes the lowest free slot
// and a deleted one frees its slot. libwmf keeps pointers into its slot
// table in the drawing state, so an object deleted while selected and a
// new object in its slot are read one as the other (a pen read as a bitmap
// brush, say). Objects are therefore handed to libwmf in slots of their
// own, never reused: deletions are dropped and every reference renumbered.
class TWmfObjectTable {
public:
    // Renumbers the record in place; false when it is to be left out (a
    // deletion, or a reference to no object libwmf has).
    bool Renumber(uint8_t* record, size_t size)
    {
        const uint16_t function = U16(record + 4);
        uint8_t* p = record + 6;
        const size_t n = size - 6;
        switch (function) {
        case META_CREATEPENINDIRECT: case META_CREATEBRUSHINDIRECT: case META_CREATEFONTINDIRECT:
        case META_CREATEPALETTE: case META_CREATEREGION: case META_DIBCREATEPATTERNBRUSH:
            if (FCreated == kMaxObjects) {
                Take(kNone);
                return false;
            }
            Take(FCreated++);
            return true;
        case META_CREATEPATTERNBRUSH: // takes a slot, but libwmf makes no object of it
            Take(kNone);
            return true;
        case META_DELETEOBJECT:
            if (n >= 2 && U16(p) < FSlots.size())
                FSlots[U16(p)] = kFree;
            return false;
        case META_SELECTOBJECT: case META_SELECTPALETTE: case META_SELECTCLIPREGION: case META_INVERTREGION:
        case META_PAINTREGION:
            return Map(p, n, 1);
        case META_FILLREGION: case META_FRAMEREGION:
            return Map(p, n, 2);
        default:
            return true;
        }
    }

    // Objects libwmf is given: the size of its slot table.
    uint16_t Count() const { return static_cast<uint16_t>(FCreated); }
    // References to objects that do not exist, left out.
    int Dangling() const { return FDangling; }

private:
    static constexpr int kFree = -1;
    static constexpr int kNone = -2; // a slot in use without a libwmf object
    static constexpr int kMaxObjects = 0xFFFF;

    void Take(int object)
    {
        const auto free = std::find(FSlots.begin(), FSlots.end(), kFree);
        if (free != FSlots.end())
            *free = object;
        else
            FSlots.push_back(object);
    }

    // Replaces the first count parameters, slot numbers, by libwmf's.
    bool Map(uint8_t* p, size_t n, size_t count)
    {
        if (n < 2 * count)
            return true; // too short for libwmf too; it refuses the record itself
        for (size_t i = 0; i < count; ++i) {
            const uint16_t slot = U16(p + 2 * i);
            if (slot >= FSlots.size() || FSlots[slot] < 0) {
                ++FDangling;
                return false;
            }
            PutU16(p + 2 * i, static_cast<uint16_t>(FSlots[slot]));
        }
        return true;
    }

    std::vector<int> FSlots;
    int FCreated = 0;
    int FDangling = 0;
};

// ---------------------------------------------------------------------------
// EMF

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
    if (!Inside(at, cbRgnData, n))
        return false;
    if (cbRgnData == 0)
        return true;
    if (cbRgnData < 32)
        return false;
    return uint64_t{U32(r + at + 8)} * 16 <= cbRgnData - 32;
}

// Checks one EMF record (r, n bytes) against its own counts and offsets and
// makes its texts safe.
bool EmfRecordFits(uint32_t type, uint8_t* r, uint64_t n)
{
    const uint64_t fixed = EmfFixedSize(type);
    if (n < fixed)
        return false;
    switch (type) {
    case EMR_POLYBEZIER: case EMR_POLYGON: case EMR_POLYLINE: case EMR_POLYBEZIERTO: case EMR_POLYLINETO:
        return uint64_t{U32(r + 24)} * 8 <= n - fixed;
    case EMR_POLYBEZIER16: case EMR_POLYGON16: case EMR_POLYLINE16: case EMR_POLYBEZIERTO16:
    case EMR_POLYLINETO16:
        return uint64_t{U32(r + 24)} * 4 <= n - fixed;
    case EMR_POLYDRAW: case EMR_POLYDRAW16: {
        const uint64_t points = U32(r + 24);
        return points * (type == EMR_POLYDRAW ? 9 : 5) <= n - fixed;
    }
    case EMR_POLYPOLYLINE: case EMR_POLYPOLYGON: case EMR_POLYPOLYLINE16: case EMR_POLYPOLYGON16: {
        const uint64_t polygons = U32(r + 24);
        const uint64_t points = U32(r + 28);
        const uint64_t pointSize = type == EMR_POLYPOLYLINE || type == EMR_POLYPOLYGON ? 8 : 4;
        if (polygons > (n - fixed) / 4 || points * pointSize > n - fixed - polygons * 4)
            return false;
        uint64_t counted = 0;
        for (uint64_t i = 0; i < polygons; ++i)
            counted += U32(r + fixed + 4 * i);
        return counted <= points;
    }
    case EMR_CREATEPALETTE: return uint64_t{U16(r + 14)} * 4 <= n - fixed;
    case EMR_SETPALETTEENTRIES: return uint64_t{U32(r + 16)} * 4 <= n - fixed;
    case EMR_COMMENT: return U32(r + 8) <= n - fixed;
    case EMR_FILLRGN: case EMR_INVERTRGN: case EMR_PAINTRGN: case EMR_FRAMERGN:
        return RegionFits(r, n, fixed, U32(r + 24));
    case EMR_EXTSELECTCLIPRGN: return RegionFits(r, n, fixed, U32(r + 8));
    case EMR_BITBLT: case EMR_STRETCHBLT: case EMR_ALPHABLEND: case EMR_TRANSPARENTBLT:
        return EmfDibAt(r, n, fixed, 84);
    case EMR_MASKBLT: return EmfDibAt(r, n, fixed, 84) && EmfDibAt(r, n, fixed, 112);
    case EMR_PLGBLT: return EmfDibAt(r, n, fixed, 100) && EmfDibAt(r, n, fixed, 128);
    case EMR_SETDIBITSTODEVICE: case EMR_STRETCHDIBITS: return EmfDibAt(r, n, fixed, 48);
    case EMR_CREATEMONOBRUSH: case EMR_CREATEDIBPATTERNBRUSHPT: return EmfDibAt(r, n, fixed, 16);
    case EMR_EXTCREATEPEN:
        return uint64_t{U32(r + 48)} * 4 <= n - fixed && EmfDibAt(r, n, fixed, 12);
    case EMR_GRADIENTFILL: {
        const uint64_t vertices = U32(r + 24);
        const uint64_t shapes = U32(r + 28);
        const uint64_t shapeSize = U32(r + 32) == 2 ? 12 : 8; // GRADIENT_FILL_TRIANGLE
        return vertices <= (n - fixed) / 16 && shapes * shapeSize <= n - fixed - vertices * 16;
    }
    case EMR_EXTCREATEFONTINDIRECTW:
        SanitizeEmfFaceName(r + 40, 32);
        if (const int32_t height = I32(r + 12); height > 0)
            PutU32(r + 12, static_cast<uint32_t>(-CharacterHeight(height)));
        return true;
    case EMR_EXTTEXTOUTA: case EMR_EXTTEXTOUTW: {
        const uint64_t chars = U32(r + 44);
        const uint64_t offString = U32(r + 48);
        const uint32_t options = U32(r + 52);
        const uint64_t offDx = U32(r + 72);
        const uint64_t charSize = type == EMR_EXTTEXTOUTW ? 2 : 1;
        if (chars > n || !Inside(offString, chars * charSize, n) || (chars != 0 && offString < 8))
            return false;
        const uint64_t dxSize = (options & 0x2000) != 0 ? 8 : 4; // ETO_PDY: x and y advances
        if (offDx != 0 && !Inside(offDx, chars * dxSize, n))
            return false;
        if (type == EMR_EXTTEXTOUTW)
            SanitizeEmfText16(r + offString, chars);
        else
            SanitizeEmfText8(r + offString, chars);
        return true;
    }
    case EMR_SMALLTEXTOUT: {
        const uint64_t chars = U32(r + 16);
        const uint32_t options = U32(r + 20);
        const uint64_t at = (options & 0x0100) != 0 ? 36 : 52; // ETO_NO_RECT leaves the bounds out
        const bool narrow = (options & 0x0200) != 0;          // ETO_SMALL_CHARS: 8-bit characters
        if (chars > n || !Inside(at, chars * (narrow ? 1 : 2), n))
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

void ParseEmf(TParsedMetafile& parsed)
{
    std::vector<uint8_t>& bytes = parsed.Bytes;
    const size_t size = bytes.size();
    uint8_t* h = bytes.data();
    const uint32_t headerSize = U32(h + 4);
    if (headerSize < kEmfMinHeader || headerSize % 4 != 0 || headerSize > size)
        Invalid("the header record's size (" + std::to_string(headerSize) + " bytes) does not fit the file");
    TEmfFacts& facts = parsed.Emf;
    facts.BoundsLeft = I32(h + 8);
    facts.BoundsTop = I32(h + 12);
    facts.BoundsRight = I32(h + 16);
    facts.BoundsBottom = I32(h + 20);
    facts.FrameLeft = I32(h + 24);
    facts.FrameTop = I32(h + 28);
    facts.FrameRight = I32(h + 32);
    facts.FrameBottom = I32(h + 36);
    facts.DevicePixelsX = I32(h + 72);
    facts.DevicePixelsY = I32(h + 76);
    facts.DeviceMillimetersX = I32(h + 80);
    facts.DeviceMillimetersY = I32(h + 84);
    // The description and the pixel format are not needed to draw; when
    // they claim bytes outside the header record they are dropped.
    if (!Inside(U32(h + 64), uint64_t{U32(h + 60)} * 2, headerSize)) {
        PutU32(h + 60, 0);
        PutU32(h + 64, 0);
    }
    if (headerSize >= 100 && !Inside(U32(h + 92), U32(h + 88), headerSize)) {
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
        Invalid("the frame rectangle is empty");

    size_t off = headerSize;
    while (size - off >= 8) {
        const uint32_t type = U32(&bytes[off]);
        const uint32_t recordSize = U32(&bytes[off + 4]);
        if (recordSize < 8 || recordSize % 4 != 0 || recordSize > size - off || type == EMR_EOF)
            break;
        if (type != EMR_HEADER && EmfRecordFits(type, &bytes[off], recordSize))
            parsed.Records.push_back({off, recordSize});
        else
            ++parsed.LeftOut;
        off += recordSize;
    }

    // 0.01 mm at 96 dots per inch: 2540 hundredths of a millimetre an inch.
    int64_t width = RoundedDiv(frameWidth * kMetafileDpi, 2540);
    int64_t height = RoundedDiv(frameHeight * kMetafileDpi, 2540);
    FitPictureSize(width, height);
    parsed.Width = static_cast<int>(width);
    parsed.Height = static_cast<int>(height);
}

// ---------------------------------------------------------------------------
// Converter output

// Windows-1252 for 0x80..0x9F; 0 where the code page has no character.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

void AppendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80)
        out += static_cast<char>(c);
    else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The length of a valid UTF-8 sequence at p (at most n bytes), 0 if none;
// the code point goes to c.
size_t Utf8Sequence(const uint8_t* p, size_t n, uint32_t& c)
{
    const uint8_t b = p[0];
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        c = b & 0x0F;
        if (b == 0xE0)
            low = 0xA0;
        if (b == 0xED)
            high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        c = b & 0x07;
        if (b == 0xF0)
            low = 0x90;
        if (b == 0xF4)
            high = 0x8F;
    } else
        return 0;
    if (n < length || p[1] < low || p[1] > high)
        return 0;
    c = c << 6 | (p[1] & 0x3F);
    for (size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
        c = c << 6 | (p[i] & 0x3F);
    }
    return length;
}

} // namespace

TParsedMetafile ParseMetafile(std::vector<uint8_t> bytes)
{
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    const bool emf = size >= 44 && U32(data) == EMR_HEADER && U32(data + 40) == kEmfSignature;
    const bool wmf = size >= 4 && (U32(data) == kPlaceableKey || ((U16(data) == 1 || U16(data) == 2) && U16(data + 2) == 9));
    if (!emf && !wmf)
        Invalid("it is neither a Windows metafile nor an enhanced metafile");
    TParsedMetafile parsed;
    parsed.Kind = emf ? TMetafileKind::Emf : TMetafileKind::Wmf;
    parsed.Bytes = std::move(bytes);
    if (emf)
        ParseEmf(parsed);
    else
        ParseWmf(parsed);
    if (parsed.Records.empty())
        Invalid(parsed.LeftOut > 0 ? "none of its records is sound" : "it holds no records");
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
    if (emf) {
        const uint8_t eof[kEmfEofSize] = {EMR_EOF, 0, 0, 0, kEmfEofSize, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0,
                                          kEmfEofSize, 0, 0, 0};
        out.insert(out.end(), eof, eof + kEmfEofSize);
        PutU32(&out[48], static_cast<uint32_t>(std::min<uint64_t>(out.size(), UINT32_MAX)));    // nBytes
        PutU32(&out[52], static_cast<uint32_t>(std::min<uint64_t>(written + 2, UINT32_MAX))); // nRecords
    } else {
        const uint8_t endRecord[6] = {3, 0, 0, 0, 0, 0};
        out.insert(out.end(), endRecord, endRecord + 6);
        const size_t at = parsed.HeaderSize - kWmfHeaderSize;
        PutU32(&out[at + 6], static_cast<uint32_t>(std::min<uint64_t>((out.size() - at) / 2, UINT32_MAX))); // mtSize
        PutU16(&out[at + 10], objects.Count());                                                            // mtNoObjects
        PutU32(&out[at + 12], static_cast<uint32_t>(std::min<uint64_t>(largest, UINT32_MAX)));           // mtMaxRecord
        if (parsed.Wmf.Placeable) {
            uint16_t checksum = 0;
            for (size_t i = 0; i < 20; i += 2)
                checksum ^= U16(&out[i]);
            PutU16(&out[20], checksum);
        }
    }
    if (dangling)
        *dangling = objects.Dangling();
    out.resize(out.size() + kConverterSlack, 0);
    return out;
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

std::string RepairConverterOutput(const char* svg, size_t size)
{
    std::string out;
    out.reserve(size + size / 16);
    const auto* p = reinterpret_cast<const uint8_t*>(svg);
    for (size_t i = 0; i < size;) {
        const uint8_t b = p[i];
        if (b < 0x20) {
            out += (b == '\t' || b == '\n' || b == '\r') ? static_cast<char>(b) : ' ';
            ++i;
        } else if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
        } else {
            uint32_t c = 0;
            const size_t length = Utf8Sequence(p + i, size - i, c);
            if (length == 0) {
                const uint32_t mapped = b >= 0xA0 ? b : kCp1252High[b - 0x80];
                AppendUtf8(out, mapped != 0 ? mapped : ' ');
                ++i;
            } else if (c == 0xFFFE || c == 0xFFFF) {
                AppendUtf8(out, 0xFFFD);
                i += length;
            } else {
                out.append(svg + i, length);
                i += length;
            }
        }
    }
    return out;
}

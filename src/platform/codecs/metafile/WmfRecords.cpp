// WMF records are a 32-bit size in 16-bit words, a 16-bit function and
// parameters, as the public Windows Metafile Format document lays them out.
#include "codecs/metafile/WmfRecords.h"

#include "codecs/metafile/MetafileRecords.h"
#include "core/TByteReader.h"
#include "graphics/TBitmapInfo.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr size_t kPlaceableSize = 22;
constexpr size_t kWmfHeaderSize = 18;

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

// A WMF bitmap: the BITMAPINFO and the pixels fill the rest of the record.
bool WmfDibFits(const uint8_t* dib, uint64_t length)
{
    if (length < 12)
        return false;
    const TBitmapInfo info = TBitmapInfo::Read(TByteReader(dib, length));
    const uint32_t headerSize = info.HeaderSize;
    if (headerSize < 12 || headerSize > length)
        return false;
    // The colour table's size is checked against everything after the
    // header, the pixels against what follows the table.
    uint64_t tableBytes = 0;
    if (info.Core) {
        if (info.BitCount <= 8)
            tableBytes = (uint64_t{1} << info.BitCount) * 3;
    } else if (headerSize >= 40) {
        if (info.BitCount <= 8)
            tableBytes = (info.ClrUsed != 0 ? uint64_t{info.ClrUsed} : uint64_t{1} << info.BitCount) * 4;
        if (info.Compression == 3 && headerSize == 40)
            tableBytes += 12;
    }
    if (tableBytes > length - headerSize)
        return false;
    const uint64_t infoBytes = headerSize + tableBytes;
    return DibFits(dib, infoBytes, length - infoBytes);
}

// Checks one WMF record's parameters (p, n bytes).
bool WmfRecordFits(uint16_t function, uint64_t words, const uint8_t* p, uint64_t n)
{
    const TByteReader params(p, n);
    switch (function) {
    case META_POLYGON:
    case META_POLYLINE:
        return n >= 2 && uint64_t{params.U16(0)} * 4 <= n - 2;
    case META_POLYPOLYGON: {
        if (n < 2)
            return false;
        const uint64_t polygons = params.U16(0);
        if (polygons * 2 > n - 2)
            return false;
        uint64_t points = 0;
        for (uint64_t i = 0; i < polygons; ++i)
            points += params.U16(2 + 2 * i);
        return points * 4 <= n - 2 - polygons * 2;
    }
    case META_TEXTOUT: {
        if (n < 2)
            return false;
        const uint64_t length = params.U16(0);
        const uint64_t padded = length + (length & 1);
        return padded + 4 <= n - 2;
    }
    case META_EXTTEXTOUT: {
        if (n < 8)
            return false;
        const uint64_t length = params.U16(4);
        const uint64_t at = (params.U16(6) & 0x0006) != 0 ? 16 : 8; // ETO_OPAQUE or ETO_CLIPPED: a rectangle
        return params.Holds(at, length);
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
    const TByteReader params(p, n);
    // Coordinates pairs are stored y first.
    switch (function) {
    case META_SETMAPMODE:
        if (n >= 2 && facts.MapMode == 0)
            facts.MapMode = params.U16(0);
        break;
    case META_SETWINDOWORG:
        if (n >= 4 && !facts.HasWindowOrg) {
            facts.HasWindowOrg = true;
            facts.WindowOrgY = params.I16(0);
            facts.WindowOrgX = params.I16(2);
        }
        break;
    case META_SETWINDOWEXT:
        if (n >= 4 && !facts.HasWindowExt && params.I16(0) != 0 && params.I16(2) != 0) {
            facts.HasWindowExt = true;
            facts.WindowExtY = params.I16(0);
            facts.WindowExtX = params.I16(2);
        }
        break;
    case META_SETVIEWPORTEXT:
        if (n >= 4 && !facts.HasViewportExt && params.I16(0) != 0 && params.I16(2) != 0) {
            facts.HasViewportExt = true;
            facts.ViewportExtY = params.I16(0);
            facts.ViewportExtX = params.I16(2);
        }
        break;
    default: break;
    }
}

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

#ifdef IMGVIEW_FUZZ_BUILD
constexpr uint64_t kTextGlyphLoads = uint64_t{1} << 8;
#else
constexpr uint64_t kTextGlyphLoads = kMaxWmfTextGlyphLoads;
#endif

// Whether a text record's characters fit what is left of the glyph loads
// the file's texts may cost libwmf (kMaxWmfTextGlyphLoads), and counts them
// in loads when they do; true for every other record. The record has been
// checked (WmfRecordFits).
bool TextWithinBudget(uint16_t function, const uint8_t* p, uint64_t& loads)
{
    if (function != META_TEXTOUT && function != META_EXTTEXTOUT)
        return true;
    const TByteReader params(p, function == META_TEXTOUT ? 2 : 6);
    const uint64_t chars = function == META_TEXTOUT ? params.U16(0) : params.U16(4);
    const uint64_t cost = chars * (chars + 1) / 2;
    if (cost > kTextGlyphLoads - loads)
        return false;
    loads += cost;
    return true;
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
        const TByteReader fields(record, r.Size);
        if (fields.U16(4) != META_CREATEFONTINDIRECT || r.Size < 6 + 4)
            continue;
        uint8_t* p = record + 6;
        int64_t height = fields.I16(6);
        if (height == 0) {
            height = -defaultHeight; // a character height, as the platform's default is
            PutU16(p, static_cast<uint16_t>(height));
        } else if (height > 0) {
            height = -CharacterHeight(height);
            PutU16(p, static_cast<uint16_t>(height));
        }
        if (std::abs(int64_t{fields.I16(8)}) > 16 * std::abs(height))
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
        const TByteReader record(parsed.Bytes.data() + r.Offset, r.Size);
        if (record.U16(4) != META_ELLIPSE || r.Size < 6 + 8)
            return 0;
        const double rx = std::abs(static_cast<double>(record.I16(8)) - record.I16(12)) / 2;
        const double ry = std::abs(static_cast<double>(record.I16(6)) - record.I16(10)) / 2;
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
        const TByteReader record(parsed.Bytes.data() + r.Offset, r.Size);
        const double bottom = record.I16(6);
        const double right = record.I16(8);
        const double top = record.I16(10);
        const double left = record.I16(12);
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

} // namespace

void ParseWmf(TParsedMetafile& parsed)
{
    std::vector<uint8_t>& bytes = parsed.Bytes;
    const size_t size = bytes.size();
    size_t pos = 0;
    TWmfFacts& facts = parsed.Wmf;
    const TByteReader file(bytes);
    if (size >= 4 && file.U32(0) == kPlaceableKey) {
        if (size < kPlaceableSize)
            InvalidMetafile("the placeable header is truncated");
        facts.Placeable = true;
        facts.Left = file.I16(6);
        facts.Top = file.I16(8);
        facts.Right = file.I16(10);
        facts.Bottom = file.I16(12);
        facts.Inch = file.U16(14);
        if (facts.Inch == 0)
            InvalidMetafile("the placeable header gives 0 units per inch");
        pos = kPlaceableSize;
    }
    if (size - pos < kWmfHeaderSize)
        InvalidMetafile("the header is truncated");
    const uint16_t type = file.U16(pos);
    const uint16_t headerWords = file.U16(pos + 2);
    const uint16_t version = file.U16(pos + 4);
    if ((type != 1 && type != 2) || headerWords != kWmfHeaderSize / 2 || (version != 0x0100 && version != 0x0300))
        InvalidMetafile("the header is not a Windows metafile header");
    parsed.HeaderSize = pos + kWmfHeaderSize;

    size_t off = parsed.HeaderSize;
    uint64_t glyphLoads = 0;
    while (size - off >= 6) {
        const uint64_t words = file.U32(off);
        const uint16_t function = file.U16(off + 4);
        if (words < 3 || words > (size - off) / 2 || function == 0)
            break;
        const uint64_t recordBytes = words * 2;
        const uint8_t* params = bytes.data() + off + 6;
        const uint64_t paramBytes = recordBytes - 6;
        if (WmfRecordFits(function, words, params, paramBytes) &&
            TextWithinBudget(function, params, glyphLoads)) {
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
            InvalidMetafile("the placeable bounding box is empty");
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

bool IsWmfHeader(const std::vector<uint8_t>& bytes)
{
    const TByteReader file(bytes);
    return bytes.size() >= 4 &&
           (file.U32(0) == kPlaceableKey || ((file.U16(0) == 1 || file.U16(0) == 2) && file.U16(2) == 9));
}

bool TWmfObjectTable::Renumber(uint8_t* record, size_t size)
{
    const TByteReader fields(record, size);
    const uint16_t function = fields.U16(4);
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
        if (n >= 2 && fields.U16(6) < FSlots.size())
            FSlots[fields.U16(6)] = kFree;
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

void TWmfObjectTable::Take(int object)
{
    const auto free = std::find(FSlots.begin(), FSlots.end(), kFree);
    if (free != FSlots.end())
        *free = object;
    else
        FSlots.push_back(object);
}

bool TWmfObjectTable::Map(uint8_t* p, size_t n, size_t count)
{
    if (n < 2 * count)
        return true; // too short for libwmf too; it refuses the record itself
    const TByteReader slots(p, n);
    for (size_t i = 0; i < count; ++i) {
        const uint16_t slot = slots.U16(2 * i);
        if (slot >= FSlots.size() || FSlots[slot] < 0) {
            ++FDangling;
            return false;
        }
        PutU16(p + 2 * i, static_cast<uint16_t>(FSlots[slot]));
    }
    return true;
}

void EndWmf(std::vector<uint8_t>& out, const TParsedMetafile& parsed, const TWmfObjectTable& objects,
            uint64_t largest)
{
    const uint8_t endRecord[6] = {3, 0, 0, 0, 0, 0};
    out.insert(out.end(), endRecord, endRecord + 6);
    const size_t at = parsed.HeaderSize - kWmfHeaderSize;
    PutU32(&out[at + 6], static_cast<uint32_t>(std::min<uint64_t>((out.size() - at) / 2, UINT32_MAX))); // mtSize
    PutU16(&out[at + 10], objects.Count());                                                            // mtNoObjects
    PutU32(&out[at + 12], static_cast<uint32_t>(std::min<uint64_t>(largest, UINT32_MAX)));           // mtMaxRecord
    if (parsed.Wmf.Placeable) {
        const TByteReader placeable(out);
        uint16_t checksum = 0;
        for (size_t i = 0; i < 20; i += 2)
            checksum ^= placeable.U16(i);
        PutU16(&out[20], checksum);
    }
}

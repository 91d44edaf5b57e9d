/*
 * Turns a photo's EXIF block into the facts to show, and formats three of them as text. Read
 * checks the header, then has one TParser list the first directory, whose pointers lead to the
 * Exif and GPS directories. Directory drops an entry whose values do not fit the block, so Number,
 * Rational, Text and Pointer read at ValueAt without a bounds check of their own. A bad value adds
 * a line to Problems and reading goes on. DecodeRawProfile stands apart: it turns a hexadecimal
 * text profile back into bytes.
 */
#include "graphics/TExifReader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// A tag number has meaning only within its directory: Read looks for those up to kGpsDirectory in
// the first, kExposureTime to kLensModel in the Exif directory, and the last two in the GPS one.
constexpr uint16_t kOrientation = 0x0112;
constexpr uint16_t kMake = 0x010F;
constexpr uint16_t kModel = 0x0110;
constexpr uint16_t kDateTime = 0x0132;
constexpr uint16_t kExifDirectory = 0x8769;
constexpr uint16_t kGpsDirectory = 0x8825;
constexpr uint16_t kExposureTime = 0x829A;
constexpr uint16_t kFNumber = 0x829D;
constexpr uint16_t kIso = 0x8827;
constexpr uint16_t kDateTimeOriginal = 0x9003;
constexpr uint16_t kFocalLength = 0x920A;
constexpr uint16_t kLensModel = 0xA434;
constexpr uint16_t kGpsLatitude = 0x0002;
constexpr uint16_t kGpsLongitude = 0x0004;

enum TType : uint16_t { tByte = 1, tAscii = 2, tShort = 3, tLong = 4, tRational = 5, tUndefined = 7 };

// Bytes of one value of a type; 0 for a type this reader does not know.
uint32_t TypeBytes(uint16_t type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
    }
}

class TBlock {
public:
    TBlock(const uint8_t* data, size_t size, bool bigEndian) : FData(data), FSize(size), FBig(bigEndian) {}
    size_t Size() const { return FSize; }
    // Subtracting rather than adding offset and count rules out overflow. In a 100-byte block,
    // offset 96 with count 8 fails, as only 4 bytes are left. U16, U32 and At do not check, so the
    // range must be proved before they are called.
    bool Has(uint64_t offset, uint64_t count) const { return offset <= FSize && count <= FSize - offset; }
    uint16_t U16(size_t at) const
    {
        return FBig ? static_cast<uint16_t>(FData[at] << 8 | FData[at + 1])
                    : static_cast<uint16_t>(FData[at + 1] << 8 | FData[at]);
    }
    uint32_t U32(size_t at) const
    {
        // Widened first, since shifting a promoted int left by 24 could run into its sign bit. The
        // value 8 is stored 00 00 00 08 in a big-endian block, 08 00 00 00 in a little-endian one.
        const uint32_t a = FData[at], b = FData[at + 1], c = FData[at + 2], d = FData[at + 3];
        return FBig ? a << 24 | b << 16 | c << 8 | d : d << 24 | c << 16 | b << 8 | a;
    }
    const uint8_t* At(size_t at) const { return FData + at; }

private:
    const uint8_t* FData;
    size_t FSize;
    bool FBig;
};

// One entry of a directory, with where its values are.
struct TEntry {
    uint16_t Tag = 0;
    uint16_t Type = 0;
    uint32_t Count = 0;
    size_t ValueAt = 0; // checked to lie inside the block
};

std::string Hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(v));
    return text;
}

// Serves one Read call. It keeps references to the block and the result, so both must outlive it,
// and the same parser must read all directories, or FVisited would not catch a pointer that loops
// back.
class TParser {
public:
    TParser(const TBlock& block, TExifData& out) : FBlock(block), FOut(out) {}

    // The entries of the directory at offset, or none (with a problem).
    std::vector<TEntry> Directory(uint32_t offset, const char* name)
    {
        std::vector<TEntry> entries;
        if (std::find(FVisited.begin(), FVisited.end(), offset) != FVisited.end()) {
            Problem(std::string("the ") + name + " points back at a directory already read");
            return entries;
        }
        FVisited.push_back(offset);
        if (!FBlock.Has(offset, 2)) {
            Problem(std::string("the ") + name + " at offset " + std::to_string(offset) + " lies past the end of the " +
                    std::to_string(FBlock.Size()) + "-byte block");
            return entries;
        }
        uint32_t count = FBlock.U16(offset);
        // Whole 12-byte entries that fit after the 2-byte count: a directory at 8 in a 100-byte
        // block has room for (100 - 8 - 2) / 12 = 7. The Has test above keeps the subtraction from
        // wrapping.
        const uint64_t room = (FBlock.Size() - offset - 2) / 12;
        if (count > room || count > TExifReader::kMaxEntries) {
            Problem(std::string("the ") + name + " declares " + std::to_string(count) +
                    " entries, more than the block holds; the first " + std::to_string(std::min<uint64_t>(room, TExifReader::kMaxEntries)) + " are read");
            count = static_cast<uint32_t>(std::min<uint64_t>(room, TExifReader::kMaxEntries));
        }
        entries.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            // An entry is a tag (2 bytes), a type (2), a count (4) and a last field (4) with the
            // values or their offset.
            const size_t at = offset + 2 + size_t{i} * 12;
            TEntry e;
            e.Tag = FBlock.U16(at);
            e.Type = FBlock.U16(at + 2);
            e.Count = FBlock.U32(at + 4);
            const uint32_t unit = TypeBytes(e.Type);
            // 64 bits, since 8 bytes times a 32-bit count could wrap in 32 bits to a small size
            // that passes the checks below.
            const uint64_t bytes = uint64_t{unit} * e.Count;
            if (unit == 0)
                continue; // a type of no use here
            // Up to 4 bytes sit in the entry itself, such as two shorts; a fraction takes 8 and is
            // found by its offset.
            if (bytes <= 4) {
                e.ValueAt = at + 8;
            } else {
                const uint32_t valueOffset = FBlock.U32(at + 8);
                if (!FBlock.Has(valueOffset, bytes)) {
                    // The entry is dropped either way; only the tags Wanted lists use up a line of
                    // Problems.
                    if (Wanted(e.Tag))
                        Problem("tag " + Hex(e.Tag) + " declares " + std::to_string(e.Count) +
                                " values at offset " + std::to_string(valueOffset) + ", past the end of the " +
                                std::to_string(FBlock.Size()) + "-byte block");
                    continue;
                }
                e.ValueAt = valueOffset;
            }
            entries.push_back(e);
        }
        return entries;
    }

    // Takes the first value, in any of three widths, and ignores further ones. A count of 0 is
    // refused, because ValueAt then points at a field that holds no value.
    std::optional<uint32_t> Number(const TEntry& e, const char* what)
    {
        if (e.Count >= 1 && e.Type == tShort)
            return FBlock.U16(e.ValueAt);
        if (e.Count >= 1 && e.Type == tLong)
            return FBlock.U32(e.ValueAt);
        if (e.Count >= 1 && e.Type == tByte)
            return *FBlock.At(e.ValueAt);
        Problem(std::string(what) + " is not a whole number");
        return std::nullopt;
    }

    // Reads the numerator, then the denominator, 4 bytes each. A zero denominator gives nothing
    // but a problem, so no fraction that cannot be divided is stored.
    std::optional<TExifRational> Rational(const TEntry& e, const char* what)
    {
        if (e.Count >= 1 && (e.Type == tRational || e.Type == 10)) {
            const TExifRational r{FBlock.U32(e.ValueAt), FBlock.U32(e.ValueAt + 4)};
            if (r.Denominator != 0 && e.Type == tRational)
                return r;
        }
        Problem(std::string(what) + " is not a valid fraction");
        return std::nullopt;
    }

    // Stops at the first zero byte or at kMaxText bytes. Each byte outside printable ASCII becomes
    // one '?', so a two-byte UTF-8 letter shows as two.
    std::string Text(const TEntry& e)
    {
        if (e.Type != tAscii && e.Type != tUndefined && e.Type != tByte)
            return {};
        std::string text;
        const size_t n = std::min<size_t>(e.Count, TExifReader::kMaxText);
        for (size_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(*FBlock.At(e.ValueAt + i));
            if (c == '\0')
                break;
            // Only printable ASCII reaches the page.
            text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
        }
        // A field of nothing but spaces ends up empty, which lets Read fall back to the file's
        // date.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return text;
    }

    std::optional<uint32_t> Pointer(const TEntry& e, const char* name)
    {
        // Only the form is checked here; Directory checks where the offset leads.
        if ((e.Type == tLong || e.Type == 13) && e.Count == 1)
            return FBlock.U32(e.ValueAt);
        Problem(std::string("the pointer to the ") + name + " is not one offset");
        return std::nullopt;
    }

    void Problem(std::string text)
    {
        // Later problems are dropped, so a badly damaged block cannot fill the list.
        if (FOut.Problems.size() < 8)
            FOut.Problems.push_back(std::move(text));
    }

    static bool Wanted(uint16_t tag)
    {
        switch (tag) {
        case kMake: case kModel: case kDateTime: case kExposureTime: case kFNumber: case kDateTimeOriginal:
        case kFocalLength: case kLensModel:
            return true;
        default:
            return false;
        }
    }

private:
    const TBlock& FBlock;
    TExifData& FOut;
    std::vector<uint32_t> FVisited;
};

} // namespace

bool TExifData::HasFacts() const
{
    // Present and Problems do not count. An ISO of 0 does, because an optional is tested for
    // holding a value, not for its size.
    return Orientation != 0 || !Make.empty() || !Model.empty() || !DateTaken.empty() || ExposureTime || FNumber ||
           Iso || FocalLength || !Lens.empty() || GpsPosition;
}

TExifData TExifReader::Read(const uint8_t* data, size_t size)
{
    TExifData out;
    if (!data || size == 0)
        return out;
    out.Present = true;
    // Offsets in the block count from the byte-order mark, so the prefix must go before TBlock is
    // made.
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
        data += 6;
        size -= 6;
    }
    if (size > kMaxBlockBytes)
        size = kMaxBlockBytes;
    // 8 bytes are the whole header (mark, the number 42, the first directory's offset), so U16(2)
    // and U32(4) below stay inside the block.
    if (size < 8 || !((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'))) {
        out.Problems.push_back("the block does not start with a byte-order mark");
        return out;
    }
    const TBlock block(data, size, data[0] == 'M');
    if (block.U16(2) != 42) {
        out.Problems.push_back("the block's header is damaged");
        return out;
    }
    TParser parser(block, out);
    std::optional<uint32_t> exifAt;
    std::optional<uint32_t> gpsAt;
    std::string fileDate;
    for (const TEntry& e : parser.Directory(block.U32(4), "first directory")) {
        switch (e.Tag) {
        case kOrientation:
            out.OrientationEntry = true;
            if (const auto v = parser.Number(e, "the orientation")) {
                if (*v >= 1 && *v <= 8)
                    out.Orientation = static_cast<int>(*v);
                else
                    parser.Problem("the orientation " + std::to_string(*v) +
                                   " is not one of 1 to 8; the picture is shown as stored");
            }
            break;
        case kMake: out.Make = parser.Text(e); break;
        case kModel: out.Model = parser.Text(e); break;
        // Held apart, since the date in the Exif directory wins; this one is used at the end only
        // when that is empty.
        case kDateTime: fileDate = parser.Text(e); break;
        case kExifDirectory: exifAt = parser.Pointer(e, "Exif directory"); break;
        case kGpsDirectory: gpsAt = parser.Pointer(e, "GPS directory"); break;
        default: break;
        }
    }
    if (exifAt) {
        for (const TEntry& e : parser.Directory(*exifAt, "Exif directory")) {
            switch (e.Tag) {
            case kExposureTime: out.ExposureTime = parser.Rational(e, "the exposure time"); break;
            case kFNumber: out.FNumber = parser.Rational(e, "the aperture"); break;
            case kIso: out.Iso = parser.Number(e, "the ISO speed"); break;
            case kDateTimeOriginal: out.DateTaken = parser.Text(e); break;
            case kFocalLength: out.FocalLength = parser.Rational(e, "the focal length"); break;
            case kLensModel: out.Lens = parser.Text(e); break;
            default: break;
            }
        }
    }
    if (gpsAt) {
        bool latitude = false;
        bool longitude = false;
        for (const TEntry& e : parser.Directory(*gpsAt, "GPS directory")) {
            // Only the presence of three fractions is noted; the position itself is not read.
            latitude = latitude || (e.Tag == kGpsLatitude && e.Type == tRational && e.Count == 3);
            longitude = longitude || (e.Tag == kGpsLongitude && e.Type == tRational && e.Count == 3);
        }
        out.GpsPosition = latitude && longitude;
    }
    if (out.DateTaken.empty())
        out.DateTaken = fileDate;
    return out;
}

std::vector<uint8_t> TExifReader::DecodeRawProfile(std::string_view text)
{
    // "\n<name>\n<spaces><length>\n<hex digits, lines of 72>"
    size_t at = 0;
    while (at < text.size() && text[at] == '\n')
        ++at;
    const size_t nameEnd = text.find('\n', at);
    if (nameEnd == std::string_view::npos)
        return {};
    at = nameEnd + 1;
    while (at < text.size() && text[at] == ' ')
        ++at;
    uint64_t length = 0;
    size_t digits = 0;
    // Taking at most 10 digits keeps length far from overflowing its 64 bits.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 10; ++at, ++digits)
        length = length * 10 + static_cast<uint64_t>(text[at] - '0');
    if (digits == 0 || length == 0)
        return {};
    // Never more than the text can hold, whatever the length says.
    length = std::min<uint64_t>({length, (text.size() - at) / 2, kMaxBlockBytes});
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(length));
    // The first digit of a pair, or -1 between pairs: '4' then '9' gives 4 << 4 | 9 = 0x49. A line
    // break may split a pair, a lone last digit is dropped, and a character that is neither digit
    // nor spacing voids the whole profile.
    int high = -1;
    for (; at < text.size() && bytes.size() < length; ++at) {
        const char c = text[at];
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == '\n' || c == ' ' || c == '\r')
            continue;
        else
            return {};
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return bytes;
}

namespace {
// Trims zeros only behind a decimal point: 50.0 becomes "50", while 120 printed with no places
// keeps its zero.
std::string Decimal(double v, int places)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", places, v);
    std::string s = text;
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0')
            s.pop_back();
        if (s.back() == '.')
            s.pop_back();
    }
    return s;
}
} // namespace

std::string TExifReader::ExposureText(const TExifRational& value)
{
    if (value.Denominator == 0)
        return {};
    const double seconds = static_cast<double>(value.Numerator) / value.Denominator;
    // Shown as 1/n when n is close to whole or at least 10: 10/300 gives "1/30 s" and 3/40 (n =
    // 13.33) gives "1/13 s". For 4/10, n = 2.5 is neither, so it becomes "0.4 s".
    if (seconds > 0 && seconds < 1) {
        const double inverse = 1 / seconds;
        if (std::fabs(inverse - std::round(inverse)) < 0.05 || inverse >= 10)
            return "1/" + Decimal(std::round(inverse), 0) + " s";
    }
    return Decimal(seconds, 2) + " s";
}

// 18/10 gives "f/1.8" and 8/1 gives "f/8".
std::string TExifReader::FNumberText(const TExifRational& value)
{
    if (value.Denominator == 0)
        return {};
    return "f/" + Decimal(static_cast<double>(value.Numerator) / value.Denominator, 1);
}

std::string TExifReader::FocalLengthText(const TExifRational& value)
{
    if (value.Denominator == 0)
        return {};
    return Decimal(static_cast<double>(value.Numerator) / value.Denominator, 1) + " mm";
}

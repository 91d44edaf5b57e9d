/*
 * Finds out what a HEIF file declares by stepping from box to box over the bytes in memory,
 * without decoding a picture. BoxAt checks a box's size against its parent's end, Find looks
 * through siblings with it, and Take reads the fields inside while moving a cursor.
 * THeifLayout::Read goes from ftyp to meta to the primary item's number, and the item's type then
 * decides the rest. A coded picture needs just its chroma, while a grid is followed through its
 * references to the first tile and through iloc to its own description. A step that fails leaves
 * its fields at their defaults.
 */
#include "codecs/heif/THeifLayout.h"

#include "core/TByteReader.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

// The brands of HEIF and AVIF images and image sequences.
constexpr const char* kImageBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs",
                                        "mif1", "msf1", "mif2", "avif", "avis", "avio"};

// The caller must have four readable bytes at fourcc; exactly four are compared, so no terminating
// zero is needed.
bool IsImageBrand(const uint8_t* fourcc)
{
    return std::any_of(std::begin(kImageBrands), std::end(kImageBrands),
                       [&](const char* brand) { return std::memcmp(fourcc, brand, 4) == 0; });
}

// One box: where its content starts and ends, and its type.
struct Box {
    // Content and End are absolute offsets into the file, with End one past the last byte, so the
    // next sibling starts at End.
    uint64_t Content = 0;
    uint64_t End = 0;
    char Type[5] = {};
};

// The box at offset, whose end must lie within limit; nothing when its
// header or its size does not fit.
std::optional<Box> BoxAt(const TByteReader& reader, uint64_t offset, uint64_t limit)
{
    // The first test must come before the subtraction: with unsigned values, limit - offset would
    // wrap to a huge number if offset lay past limit.
    if (offset > limit || limit - offset < 8 || !reader.Holds(offset, 8))
        return std::nullopt;
    Box box;
    uint64_t size = reader.U32(offset);
    std::memcpy(box.Type, reader.Data() + offset + 4, 4);
    uint64_t header = 8;
    // Size 1 means that the real size follows the type as 64 bits, which makes the header 16 bytes
    // long.
    if (size == 1) {
        if (limit - offset < 16 || !reader.Holds(offset, 16))
            return std::nullopt;
        size = reader.U64(offset + 8);
        header = 16;
    } else if (size == 0) {
        // Size 0 means that the box runs to the end of what holds it.
        size = limit - offset;
    }
    // A size of at least the header makes every step to the next sibling move forward, so walks
    // over boxes end. Comparing with limit - offset avoids adding a 64-bit size that could
    // overflow. A box at 100 with size 24 has its content at 108 and its end at 124.
    if (size < header || size > limit - offset)
        return std::nullopt;
    box.Content = offset + header;
    box.End = offset + size;
    return box;
}

bool Is(const Box& box, const char* type) { return std::memcmp(box.Type, type, 4) == 0; }

// The first child of type inside [from, to).
std::optional<Box> Find(const TByteReader& reader, uint64_t from, uint64_t to, const char* type)
{
    std::optional<Box> box = BoxAt(reader, from, to);
    // A box that cannot be read ends the search, since without its size the start of the next
    // sibling is unknown.
    while (box && !Is(*box, type))
        box = BoxAt(reader, box->End, to);
    return box;
}

// A big-endian unsigned field of 0, 2, 4 or 8 bytes, moving at past it.
std::optional<uint64_t> Take(const TByteReader& reader, uint64_t& at, uint64_t end, unsigned bytes)
{
    // A width of 0 is a field the file leaves out: it reads as 0 and at stays put, even at the end
    // of the box.
    if (bytes == 0)
        return 0;
    if (at > end || end - at < bytes)
        return std::nullopt;
    uint64_t value = 0;
    switch (bytes) {
    case 1: value = reader.U8(at); break;
    case 2: value = reader.U16(at); break;
    case 4: value = reader.U32(at); break;
    case 8: value = reader.U64(at); break;
    // The widths in iloc come from the file and may be any number up to 15, so one such as 3 is
    // refused here.
    default: return std::nullopt;
    }
    at += bytes;
    return value;
}

// Where an item's single extent lies, as iloc places it: in the file, or
// inside the idat box; nothing for several extents or anything unusual.
struct Extent {
    // When set, Offset counts from the start of idat's content instead of the start of the file.
    bool InIdat = false;
    uint64_t Offset = 0;
    uint64_t Length = 0;
};

std::optional<Extent> ItemExtent(const TByteReader& reader, const Box& iloc, uint32_t item)
{
    uint64_t at = iloc.Content;
    const uint64_t end = iloc.End;
    // A failed read becomes all ones, which after the shift is still far above 2, so the version
    // test below refuses it too.
    const auto version = Take(reader, at, end, 4).value_or(~uint64_t{0}) >> 24;
    if (version > 2)
        return std::nullopt;
    const auto sizes = Take(reader, at, end, 2);
    if (!sizes)
        return std::nullopt;
    // Four widths are packed in 16 bits, four bits each: 0x4400 gives offsets and lengths of 4
    // bytes and no base or index.
    const unsigned offsetSize = static_cast<unsigned>(*sizes >> 12 & 15);
    const unsigned lengthSize = static_cast<unsigned>(*sizes >> 8 & 15);
    const unsigned baseSize = static_cast<unsigned>(*sizes >> 4 & 15);
    // Version 0 has no extent index, so its low four bits are ignored and the index is read as a
    // field of no bytes.
    const unsigned indexSize = version >= 1 ? static_cast<unsigned>(*sizes & 15) : 0;
    const auto count = Take(reader, at, end, version < 2 ? 2 : 4);
    if (!count)
        return std::nullopt;
    // The count is only the file's claim. Each entry takes at least six bytes, so a count too
    // large for the box ends in a failed read.
    for (uint64_t i = 0; i < *count; ++i) {
        const auto id = Take(reader, at, end, version < 2 ? 2 : 4);
        uint64_t method = 0;
        if (version >= 1) {
            const auto field = Take(reader, at, end, 2);
            if (!field)
                return std::nullopt;
            method = *field & 15;
        }
        const auto reference = Take(reader, at, end, 2);
        const auto base = Take(reader, at, end, baseSize);
        const auto extents = Take(reader, at, end, 2);
        if (!id || !reference || !base || !extents)
            return std::nullopt;
        Extent first;
        // The extents of other items must be read as well, because the next entry starts after
        // them.
        for (uint64_t e = 0; e < *extents; ++e) {
            const auto index = Take(reader, at, end, indexSize);
            const auto offset = Take(reader, at, end, offsetSize);
            const auto length = Take(reader, at, end, lengthSize);
            if (!index || !offset || !length)
                return std::nullopt;
            if (e == 0)
                first = Extent{method == 1, *base + *offset, *length};
        }
        if (*id == item) {
            // Exactly one extent is accepted, placed in the file (method 0) or in idat (method 1),
            // with data reference 0, meaning this same file. An offset smaller than its base shows
            // that the 64-bit sum wrapped.
            if (*extents != 1 || method > 1 || *reference != 0 || first.Offset < *base)
                return std::nullopt;
            return first;
        }
    }
    return std::nullopt;
}

// The chroma an item's decoder configuration states (hvcC's
// chroma_format_idc, av1C's monochrome and subsampling flags), as libheif's
// heif_chroma counts it; -1 when the item has no such property or it cannot
// be read. The properties are those ipma associates with the item, counted
// from 1 in ipco.
int ConfigChroma(const TByteReader& reader, uint64_t children, uint64_t metaEnd, uint32_t item)
{
    const auto iprp = Find(reader, children, metaEnd, "iprp");
    if (!iprp)
        return -1;
    const auto ipco = Find(reader, iprp->Content, iprp->End, "ipco");
    if (!ipco)
        return -1;
    // An iprp box may hold several ipma boxes; they are tried in turn until one lists the item.
    for (auto ipma = Find(reader, iprp->Content, iprp->End, "ipma"); ipma;
         ipma = Find(reader, ipma->End, iprp->End, "ipma")) {
        uint64_t at = ipma->Content;
        const auto header = Take(reader, at, ipma->End, 4);
        const auto entries = Take(reader, at, ipma->End, 4);
        if (!header || !entries)
            return -1;
        // Version 0 has item numbers of 2 bytes, later versions of 4; the lowest flag widens each
        // association from 1 byte to 2.
        const unsigned idBytes = (*header >> 24) < 1 ? 2 : 4;
        const unsigned indexBytes = (*header & 1) ? 2 : 1;
        for (uint64_t e = 0; e < *entries; ++e) {
            const auto id = Take(reader, at, ipma->End, idBytes);
            const auto count = Take(reader, at, ipma->End, 1);
            if (!id || !count)
                return -1;
            for (uint64_t a = 0; a < *count; ++a) {
                const auto association = Take(reader, at, ipma->End, indexBytes);
                if (!association)
                    return -1;
                // Associations of other items are read before being skipped, to keep the cursor in
                // step.
                if (*id != item)
                    continue;
                // The top bit marks a property as essential and is not part of the index: 0x83
                // means property 3. Index 0 stands for no property.
                const uint64_t index = *association & (indexBytes == 2 ? 0x7FFF : 0x7F);
                if (index == 0)
                    continue;
                auto property = BoxAt(reader, ipco->Content, ipco->End);
                // Properties have no table of offsets, so index 3 is reached by stepping over two
                // boxes.
                for (uint64_t i = 1; property && i < index; ++i)
                    property = BoxAt(reader, property->End, ipco->End);
                if (!property)
                    continue;
                const uint64_t size = property->End - property->Content;
                if (Is(*property, "hvcC") && size >= 17)
                    return reader.U8(property->Content + 16) & 3;
                if (Is(*property, "av1C") && size >= 3) {
                    const unsigned flags = reader.U8(property->Content + 2);
                    if (flags & 0x10)
                        return 0;
                    const bool x = flags & 0x08;
                    const bool y = flags & 0x04;
                    // With both bits set (0x0C) the result is 1, with 0x08 alone 2, with neither
                    // 3. Subsampling in y alone has no matching value and gives -1.
                    return x && y ? 1 : x ? 2 : y ? -1 : 3;
                }
            }
            // The item's first entry is the one read: at most 255
            // associations, each a walk over ipco.
            if (*id == item)
                return -1;
        }
    }
    return -1;
}

} // namespace

bool THeifLayout::HasImageBrand(const uint8_t* data, size_t size)
{
    // Sixteen bytes cover the box header, the major brand and the minor version, so the reads
    // below at 4 and 8 stay inside data.
    if (size < 16 || std::memcmp(data + 4, "ftyp", 4) != 0)
        return false;
    const TByteReader reader(data, size, TByteOrder::BigEndian);
    const uint64_t boxSize = reader.U32(0);
    // The size is taken as it stands here, so the special values 0 and 1 are refused along with
    // other short ones.
    if (boxSize < 16)
        return false;
    if (IsImageBrand(data + 8))
        return true;
    // The compatible brands after the minor version, as far as both the box
    // and the bytes given go.
    const uint64_t end = std::min<uint64_t>(boxSize, size);
    // A box of 24 bytes has compatible brands at 16 and 20; a trailing piece shorter than four
    // bytes is not compared.
    for (uint64_t at = 16; at + 4 <= end; at += 4)
        if (IsImageBrand(data + at))
            return true;
    return false;
}

THeifLayout THeifLayout::Read(const uint8_t* data, size_t size)
{
    THeifLayout layout;
    const TByteReader reader(data, size, TByteOrder::BigEndian);
    const auto ftyp = BoxAt(reader, 0, size);
    layout.HasFtyp = ftyp && Is(*ftyp, "ftyp");
    if (!layout.HasFtyp)
        return layout;
    layout.ImageBrand = HasImageBrand(data, static_cast<size_t>(ftyp->End));

    const auto meta = Find(reader, ftyp->End, size, "meta");
    // The four bytes of version and flags must be there, or children would start past the end of
    // the box.
    if (!meta || meta->End - meta->Content < 4)
        return layout;
    const uint64_t children = meta->Content + 4; // a full box: version and flags

    // The primary item.
    const auto pitm = Find(reader, children, meta->End, "pitm");
    if (!pitm)
        return layout;
    uint64_t at = pitm->Content;
    const auto pitmVersion = Take(reader, at, pitm->End, 4);
    const auto primaryId = pitmVersion ? Take(reader, at, pitm->End, (*pitmVersion >> 24) == 0 ? 2 : 4) : std::nullopt;
    if (!primaryId)
        return layout;
    const uint32_t primary = static_cast<uint32_t>(*primaryId);

    // Item types, from the item information entries (version 2 and 3).
    const auto iinf = Find(reader, children, meta->End, "iinf");
    // Gives an item's four-character type, or an empty string when no readable entry names it. It
    // is used for the primary item and again for a grid's first tile.
    const auto typeOf = [&](uint32_t item) -> std::string {
        if (!iinf)
            return {};
        uint64_t pos = iinf->Content;
        const auto version = Take(reader, pos, iinf->End, 4);
        // The entry count is read only to move pos past it; the loop below is bounded by the end
        // of the box.
        if (!version || !Take(reader, pos, iinf->End, (*version >> 24) == 0 ? 2 : 4))
            return {};
        for (auto infe = BoxAt(reader, pos, iinf->End); infe; infe = BoxAt(reader, infe->End, iinf->End)) {
            if (!Is(*infe, "infe"))
                continue;
            uint64_t p = infe->Content;
            const auto infeVersion = Take(reader, p, infe->End, 4);
            if (!infeVersion || (*infeVersion >> 24) < 2)
                continue;
            const auto id = Take(reader, p, infe->End, (*infeVersion >> 24) == 2 ? 2 : 4);
            // The order of these tests matters: the third steps over the two-byte protection
            // index, which leaves p at the type for the length test and the return.
            if (!id || *id != item || !Take(reader, p, infe->End, 2) || infe->End - p < 4)
                continue;
            return std::string(reinterpret_cast<const char*>(data + p), 4);
        }
        return {};
    };
    layout.PrimaryType = typeOf(primary);
    layout.CodedType = layout.PrimaryType;
    if (layout.PrimaryType != "grid") {
        layout.Chroma = ConfigChroma(reader, children, meta->End, primary);
        return layout;
    }

    // A grid: the tiles it takes from (its dimg references, in order).
    if (const auto iref = Find(reader, children, meta->End, "iref"); iref && iref->End - iref->Content >= 4) {
        const unsigned idBytes = (reader.U8(iref->Content) == 0) ? 2 : 4;
        for (auto ref = BoxAt(reader, iref->Content + 4, iref->End); ref; ref = BoxAt(reader, ref->End, iref->End)) {
            uint64_t p = ref->Content;
            const auto from = Take(reader, p, ref->End, idBytes);
            const auto count = Take(reader, p, ref->End, 2);
            if (!Is(*ref, "dimg") || !from || *from != primary || !count)
                continue;
            // This is the declared count, up to 65535, stored whether or not that many tile
            // numbers follow.
            layout.Tiles = static_cast<uint32_t>(*count);
            // The cursor now stands at the first tile number. That tile speaks for the whole grid
            // in CodedType and Chroma.
            if (const auto first = Take(reader, p, ref->End, idBytes)) {
                layout.CodedType = typeOf(static_cast<uint32_t>(*first));
                layout.Chroma = ConfigChroma(reader, children, meta->End, static_cast<uint32_t>(*first));
            }
            break;
        }
    }
    // Its columns and rows, from its own data.
    if (const auto iloc = Find(reader, children, meta->End, "iloc")) {
        if (const auto extent = ItemExtent(reader, *iloc, primary)) {
            uint64_t offset = extent->Offset;
            bool found = !extent->InIdat;
            // An offset within idat is made absolute. It is first checked against idat's length,
            // so the sum cannot wrap; without a usable idat, found stays false and the grid's
            // fields stay 0.
            if (extent->InIdat)
                if (const auto idat = Find(reader, children, meta->End, "idat");
                    idat && offset <= idat->End - idat->Content) {
                    offset += idat->Content;
                    found = true;
                }
            if (found && extent->Length >= 4 && reader.Holds(offset, 4)) {
                // The file stores one less than the count, so a byte of 7 means 8 rows and the
                // range is 1 to 256.
                layout.Rows = reader.U8(offset + 2) + 1;
                layout.Columns = reader.U8(offset + 3) + 1;
                // Then the output size: 32-bit fields when flag 1 is set, else 16-bit.
                const uint64_t field = (reader.U8(offset + 1) & 1) ? 4 : 2;
                // The whole description takes 8 bytes with 16-bit fields or 12 with 32-bit ones.
                // If it is shorter, rows and columns are kept and the size stays 0.
                if (extent->Length >= 4 + 2 * field && reader.Holds(offset, 4 + 2 * field)) {
                    layout.Width = static_cast<uint32_t>(field == 4 ? reader.U32(offset + 4) : reader.U16(offset + 4));
                    // The height follows the width directly, so it lies at 8 after a 32-bit width
                    // and at 6 after a 16-bit one.
                    layout.Height = static_cast<uint32_t>(field == 4 ? reader.U32(offset + 8) : reader.U16(offset + 6));
                }
            }
        }
    }
    return layout;
}

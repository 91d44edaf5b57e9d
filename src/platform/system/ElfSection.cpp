/*
 * Looks up one section of an ELF file by name and copies its bytes out. ReadElfSection builds a
 * TElfReader, whose ReadHeader must succeed before FindSection runs, since it sets the word size,
 * byte order and table location that later reads depend on. FindSection then loads the header of
 * the section holding the names and walks the table until a name matches. File reads go through
 * ReadAt, which checks the range against the stream size taken at construction.
 */
#include "system/ElfSection.h"

#include "core/Exception.h"
#include "core/TByteReader.h"
#include "core/TStream.h"

#include <array>
#include <cstring>

namespace {

// As the names index, this value says that the real index did not fit the 16-bit field and stands
// in the first section header's Link.
constexpr uint16_t SHN_XINDEX = 0xFFFF;
constexpr uint32_t SHT_NOBITS = 8;
// Far beyond any real executable; bounds the work a hostile header can ask for.
constexpr uint64_t MaxSections = 1 << 16;

struct TSectionHeader {
    uint32_t Name = 0;
    uint32_t Type = 0;
    uint64_t Offset = 0;
    uint64_t Size = 0;
    uint32_t Link = 0;
};

class TElfReader {
public:
    explicit TElfReader(TStream& stream) : FStream(stream), FSize(static_cast<uint64_t>(stream.Size())) {}

    // Reads the identification and the file header; false when this is not an ELF file.
    bool ReadHeader()
    {
        std::array<uint8_t, 64> header{};
        if (FSize < 52)
            return false;
        // A 32-bit header takes 52 bytes, so a file of 52 to 63 bytes is read short and the rest
        // of the array stays zero; a 64-bit file needs all 64.
        const uint64_t available = FSize < header.size() ? FSize : header.size();
        if (!ReadAt(0, header.data(), available))
            return false;
        // The literal is split because E is a hex digit and would otherwise join the \x7F escape.
        if (std::memcmp(header.data(), "\x7F" "ELF", 4) != 0)
            return false;
        if ((header[4] != 1 && header[4] != 2) || (header[5] != 1 && header[5] != 2))
            return false;
        F64 = header[4] == 2;
        FBigEndian = header[5] == 2;
        if (F64 && FSize < 64)
            return false;
        const TByteReader h = Fields(header);
        FSectionTable = F64 ? h.U64(0x28) : h.U32(0x20);
        FEntrySize = h.U16(F64 ? 0x3A : 0x2E);
        FCount = h.U16(F64 ? 0x3C : 0x30);
        FNamesIndex = h.U16(F64 ? 0x3E : 0x32);
        // Entries may be larger than the fields read here, because FEntrySize is only the stride;
        // smaller ones would run into the next header.
        if (FSectionTable == 0 || FEntrySize < (F64 ? 64u : 40u))
            return false;
        // With many sections the true count and the index of the names
        // section live in the first section header.
        if (FCount == 0 || FNamesIndex == SHN_XINDEX) {
            TSectionHeader first;
            if (!ReadSectionHeader(0, first))
                return false;
            if (FCount == 0)
                FCount = first.Size;
            if (FNamesIndex == SHN_XINDEX)
                FNamesIndex = first.Link;
        }
        if (FCount == 0 || FCount > MaxSections || FNamesIndex >= FCount)
            return false;
        // The whole table must lie in the file. FCount <= 2^16 and
        // FEntrySize < 2^16, so the product cannot overflow.
        return FSectionTable <= FSize && FSize - FSectionTable >= FCount * FEntrySize;
    }

    std::optional<std::vector<uint8_t>> FindSection(std::string_view name, uint64_t maxSize)
    {
        TSectionHeader names;
        if (!ReadSectionHeader(FNamesIndex, names) || !InFile(names))
            return std::nullopt;
        std::vector<uint8_t> wanted(name.begin(), name.end());
        // The closing zero makes the match exact: without it ".text" would also match the start of
        // ".text.hot".
        wanted.push_back(0);
        std::vector<uint8_t> candidate(wanted.size());
        for (uint64_t i = 0; i < FCount; ++i) {
            TSectionHeader section;
            if (!ReadSectionHeader(i, section))
                return std::nullopt;
            // The name and its zero must fit in the table: with 20 bytes of names, offset 16 and
            // ".text" (6 bytes with its zero), 4 < 6 skips the section.
            if (section.Name >= names.Size || names.Size - section.Name < wanted.size())
                continue;
            if (!ReadAt(names.Offset + section.Name, candidate.data(), candidate.size()))
                return std::nullopt;
            if (candidate != wanted)
                continue;
            // The first section with the name decides: if it has no file bytes or is too large,
            // the search ends. This comes before the allocation, so a false size cannot claim
            // memory.
            if (!InFile(section) || section.Size > maxSize)
                return std::nullopt;
            std::vector<uint8_t> bytes(static_cast<size_t>(section.Size));
            if (!ReadAt(section.Offset, bytes.data(), bytes.size()))
                return std::nullopt;
            return bytes;
        }
        return std::nullopt;
    }

private:
    bool ReadSectionHeader(uint64_t index, TSectionHeader& out)
    {
        // index < MaxSections and FEntrySize < 2^16, so the product fits.
        if (index >= MaxSections)
            return false;
        const uint64_t offset = index * FEntrySize;
        if (FSectionTable > FSize || FSize - FSectionTable < offset)
            return false;
        std::array<uint8_t, 64> entry{};
        const uint64_t size = F64 ? 64 : 40;
        if (!ReadAt(FSectionTable + offset, entry.data(), size))
            return false;
        const TByteReader e = Fields(entry);
        out.Name = e.U32(0);
        out.Type = e.U32(4);
        out.Offset = F64 ? e.U64(24) : e.U32(16);
        out.Size = F64 ? e.U64(32) : e.U32(20);
        out.Link = e.U32(F64 ? 40 : 24);
        return true;
    }

    // Whether the section's bytes lie inside the file.
    bool InFile(const TSectionHeader& section) const
    {
        // Subtracting after the offset check avoids a sum that could wrap: in a 1000-byte file,
        // offset 900 leaves 100, so a size of 200 fails.
        return section.Type != SHT_NOBITS && section.Offset <= FSize && FSize - section.Offset >= section.Size;
    }

    bool ReadAt(uint64_t offset, uint8_t* buffer, uint64_t count)
    {
        if (offset > FSize || FSize - offset < count)
            return false;
        FStream.SetPosition(static_cast<int64_t>(offset));
        return FStream.Read(buffer, static_cast<int64_t>(count)) == static_cast<int64_t>(count);
    }

    // The fields of a header read in, in the file's byte order.
    TByteReader Fields(const std::array<uint8_t, 64>& bytes) const
    {
        return TByteReader(bytes.data(), bytes.size(), FBigEndian ? TByteOrder::BigEndian : TByteOrder::LittleEndian);
    }

    TStream& FStream;
    uint64_t FSize;
    bool F64 = false;
    bool FBigEndian = false;
    uint64_t FSectionTable = 0;
    uint64_t FEntrySize = 0;
    uint64_t FCount = 0;
    uint64_t FNamesIndex = 0;
};

} // namespace

std::optional<std::vector<uint8_t>> ReadElfSection(TStream& stream, std::string_view name, uint64_t maxSize)
{
    // The constructor is inside the try too, since it already asks the stream for its size.
    try {
        TElfReader reader(stream);
        if (!reader.ReadHeader())
            return std::nullopt;
        return reader.FindSection(name, maxSize);
    } catch (const EStreamError&) {
        return std::nullopt;
    }
}

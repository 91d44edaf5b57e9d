// A bounds-checked reader of the fixed-size fields of a file held in memory:
// 8-, 16-, 32- and 64-bit values at a byte offset of a span of bytes,
// little-endian unless the reader is made for big-endian data, and the
// range check that every offset and length read from a file goes through.
// Beside it, the little-endian stores for those that rewrite fields in
// place, and a read of "as many bytes as the stream still has" for headers
// that may be cut short. Qt-free.
//
// Readers check a structure's lengths against its bytes before they read
// its fields; the check here is the last guard, not the first: a field
// outside the bytes raises EReadError, as a stream that ended would.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class TStream;

enum class TByteOrder { LittleEndian, BigEndian };

class TByteReader {
public:
    TByteReader(const uint8_t* data, size_t size, TByteOrder order = TByteOrder::LittleEndian)
        : FData(data), FSize(size), FOrder(order)
    {
    }
    explicit TByteReader(const std::vector<uint8_t>& bytes, TByteOrder order = TByteOrder::LittleEndian)
        : TByteReader(bytes.data(), bytes.size(), order)
    {
    }

    const uint8_t* Data() const { return FData; }
    size_t Size() const { return FSize; }

    // True when [offset, offset + length) lies inside a block of size bytes.
    // Compares before subtracting, so no offset or length can overflow it.
    static constexpr bool Inside(uint64_t offset, uint64_t length, uint64_t size)
    {
        return offset <= size && length <= size - offset;
    }
    // True when [offset, offset + length) lies inside these bytes.
    bool Holds(uint64_t offset, uint64_t length) const { return Inside(offset, length, FSize); }

    // The field at offset; EReadError when it does not lie inside the bytes.
    uint8_t U8(uint64_t offset) const { return static_cast<uint8_t>(Field(offset, 1)); }
    uint16_t U16(uint64_t offset) const { return static_cast<uint16_t>(Field(offset, 2)); }
    int16_t I16(uint64_t offset) const { return static_cast<int16_t>(U16(offset)); }
    uint32_t U32(uint64_t offset) const { return static_cast<uint32_t>(Field(offset, 4)); }
    int32_t I32(uint64_t offset) const { return static_cast<int32_t>(U32(offset)); }
    uint64_t U64(uint64_t offset) const { return Field(offset, 8); }

    // Reads up to count bytes from the stream's position, calling Read as
    // often as it takes; returns how many arrived, fewer than count only
    // when the stream ended first.
    static int64_t ReadUpTo(TStream& stream, void* buffer, int64_t count);
    // The rest of the stream from its position, for a reader that needs a
    // whole file in memory: refused with EOutOfResources ("<what> of N bytes
    // is larger than the M MB this viewer reads") before anything is read
    // when it is longer than cap bytes.
    static std::vector<uint8_t> ReadRest(TStream& stream, int64_t cap, const std::string& what);

private:
    [[noreturn]] static void Outside();

    uint64_t Field(uint64_t offset, unsigned bytes) const
    {
        if (!Holds(offset, bytes))
            Outside();
        const uint8_t* p = FData + offset;
        if constexpr (std::endian::native == std::endian::little) {
            // Note: one load of the field's bytes once inlined (bytes is a
            // constant there); readers call this per code and per pixel.
            uint64_t value = 0;
            std::memcpy(&value, p, bytes);
            return FOrder == TByteOrder::LittleEndian ? value : __builtin_bswap64(value) >> (64 - 8 * bytes);
        } else {
            uint64_t value = 0;
            if (FOrder == TByteOrder::LittleEndian)
                for (unsigned i = bytes; i-- > 0;)
                    value = value << 8 | p[i];
            else
                for (unsigned i = 0; i < bytes; ++i)
                    value = value << 8 | p[i];
            return value;
        }
    }

    const uint8_t* FData;
    size_t FSize;
    TByteOrder FOrder;
};

// Little-endian stores, for callers that rewrite fields of bytes they own
// and have already checked to hold them.
inline void PutU16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}
inline void PutU32(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The fields of a BITMAPINFO header, as the bitmap file reader and the
// metafile records' bitmaps store them: the OS/2 1.x core header (12 bytes,
// 16-bit sizes, 3-byte colour table entries) or BITMAPINFOHEADER and the
// headers that extend it (52, 56, V4, V5 and the OS/2 2.x variants).
//
// Only the fields are read here; what a caller accepts (header sizes, bit
// counts, compressions, the size of the colour table) is its own rule and
// stays with it.
#pragma once

#include <array>
#include <cstdint>

class TByteReader;

class TBitmapInfo {
public:
    static constexpr uint32_t kCoreHeaderSize = 12;
    static constexpr uint32_t kInfoHeaderSize = 40;

    // Reads the header at the start of bytes, which must hold its first four
    // bytes (biSize; EReadError otherwise). A field that lies past the
    // header's size or past the bytes reads as 0, the value a short OS/2
    // 2.x header leaves it.
    static TBitmapInfo Read(const TByteReader& bytes);

    uint32_t HeaderSize = 0;
    bool Core = false; // the 12-byte OS/2 1.x header
    int64_t Width = 0;
    int64_t Height = 0; // as stored: negative for top-down rows
    uint16_t Planes = 0;
    uint16_t BitCount = 0;
    uint32_t Compression = 0;
    uint32_t ClrUsed = 0;
    // Red, green, blue and alpha masks, as the 52- and 56-byte headers, V4
    // and V5 hold them inside the header; 0 for the other headers.
    std::array<uint32_t, 4> Masks{};

    // Bytes of one colour table entry.
    uint64_t EntrySize() const { return Core ? 3 : 4; }
};

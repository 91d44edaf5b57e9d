/*
 * Decodes a bitmap header of any declared size into one set of fields, choosing the layout by that
 * size alone.
 */
#include "graphics/TBitmapInfo.h"

#include "core/TByteReader.h"

#include <algorithm>

TBitmapInfo TBitmapInfo::Read(const TByteReader& bytes)
{
    TBitmapInfo info;
    info.HeaderSize = bytes.U32(0);
    // The header's own bytes: fields outside them read as 0.
    const TByteReader header(bytes.Data(), static_cast<size_t>(std::min<uint64_t>(info.HeaderSize, bytes.Size())));
    // Holds is asked first, so a 16-byte header yields BitCount from offset 14 but Compression 0.
    auto u16 = [&](uint64_t at) -> uint16_t { return header.Holds(at, 2) ? header.U16(at) : 0; };
    auto u32 = [&](uint64_t at) -> uint32_t { return header.Holds(at, 4) ? header.U32(at) : 0; };

    if (info.HeaderSize == kCoreHeaderSize) {
        info.Core = true;
        info.Width = u16(4);
        info.Height = u16(6);
        info.Planes = u16(8);
        info.BitCount = u16(10);
        return info;
    }
    // Signed: a stored height of 0xFFFFFF9C becomes -100.
    info.Width = static_cast<int32_t>(u32(4));
    info.Height = static_cast<int32_t>(u32(8));
    info.Planes = u16(12);
    info.BitCount = u16(14);
    info.Compression = u32(16);
    info.ClrUsed = u32(32);
    const uint32_t size = info.HeaderSize;
    // Only these sizes carry masks at offset 40; the fourth needs 56 bytes, so 52 gives alpha 0.
    if (size == 52 || size == 56 || size == 108 || size == 124)
        info.Masks = {u32(40), u32(44), u32(48), size >= 56 ? u32(52) : 0};
    return info;
}

/*
 * Blocks below 2 MiB come zeroed from calloc, larger ones from an anonymous mapping, and the
 * deleter carried by each block records which way to give it back.
 */
#include "core/TByteBuffer.h"

#include "core/Exception.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

} // namespace

void TBlockDeleter::operator()(uint8_t* p) const
{
    if (MappedBase)
        ::munmap(MappedBase, MappedBytes);
    else
        std::free(p);
}

TBlock AllocateBlock(size_t bytes)
{
    bytes = std::max<size_t>(bytes, 1);
    if (bytes < kHugePage)
        return TBlock(static_cast<uint8_t*>(std::calloc(bytes, 1)), {});
    if (bytes > SIZE_MAX - kHugePage)
        return TBlock(nullptr, {});
    const size_t mapped = bytes + kHugePage;
    void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return TBlock(nullptr, {});
    // Rounds up to the next 2 MiB boundary: a base of 0x1000 gives 0x200000. The extra huge page
    // in the mapping covers the shift.
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    auto* block = reinterpret_cast<uint8_t*>(aligned);
    ::madvise(block, bytes, MADV_HUGEPAGE); // advice only; failure is harmless
    // The deleter keeps the unaligned base and full length, because munmap has to release the
    // whole mapping.
    return TBlock(block, {base, mapped});
}

TByteBuffer::TByteBuffer(size_t size) : FBlock(AllocateBlock(size)), FSize(size)
{
    if (!FBlock)
        throw EOutOfResources("Not enough memory for " + std::to_string(size) + " bytes");
}

void TByteBuffer::Truncate(size_t size) { FSize = std::min(FSize, size); }

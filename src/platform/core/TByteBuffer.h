// Large blocks of memory, and a fixed-size byte buffer made of them.
//
// A block of 2 MiB or more gets a mapping of its own, aligned to 2 MiB and
// marked for transparent huge pages: filling a fresh 48 MB block then takes
// a few dozen page faults instead of twelve thousand, which is most of the
// cost of reading a large file. Smaller blocks come from the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Frees a block: its own mapping (base and length kept) or the heap.
struct TBlockDeleter {
    void* MappedBase = nullptr;
    size_t MappedBytes = 0;
    void operator()(uint8_t* p) const;
};

using TBlock = std::unique_ptr<uint8_t, TBlockDeleter>;

// A zeroed block of bytes (at least 1); null when the memory cannot be had.
// The system hands out zeroed pages lazily, so a block costs nothing until
// it is written.
TBlock AllocateBlock(size_t bytes);

// Bytes of a size fixed when made, in a block. Filled once, typically with
// a file's content, then read.
class TByteBuffer {
public:
    TByteBuffer() = default;
    // Raises EOutOfResources when the memory cannot be had.
    explicit TByteBuffer(size_t size);

    uint8_t* Data() { return FBlock.get(); }
    const uint8_t* Data() const { return FBlock.get(); }
    size_t Size() const { return FSize; }
    bool Empty() const { return FSize == 0; }
    // Keeps the first size bytes (no more than there are).
    void Truncate(size_t size);

private:
    TBlock FBlock;
    size_t FSize = 0;
};

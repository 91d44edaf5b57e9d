// The bytes a graphic keeps to decode from later: a copy in memory, or a
// stretch of the file they were loaded from, read back when needed through
// a handle of their own. The file then costs no memory while the graphic
// lives; its name may go meanwhile (the open handle keeps its content
// reachable), and a file rewritten in place gives its new bytes, which the
// reader takes as hostile like any others.
#pragma once

#include "core/TByteBuffer.h"
#include "core/TStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class TStoredBytes {
public:
    static std::shared_ptr<const TStoredBytes> FromMemory(TByteBuffer bytes);
    // Bytes [offset, offset + size) of the file open as fd, through a
    // duplicate of the handle. Raises EOutOfResources when no handle is
    // left.
    static std::shared_ptr<const TStoredBytes> FromFile(int fd, int64_t offset, int64_t size);
    // The bytes from the stream's position to its end: a file stream's as a
    // stretch of its file (the stream is left at its end), any other's
    // copied into memory of their own.
    static std::shared_ptr<const TStoredBytes> FromStream(TStream& stream);
    ~TStoredBytes();
    TStoredBytes(const TStoredBytes&) = delete;
    TStoredBytes& operator=(const TStoredBytes&) = delete;

    int64_t Size() const { return FSize; }
    bool Empty() const { return FSize == 0; }
    // All of them, when they are held in memory; null for a file.
    const uint8_t* Memory() const { return FFile < 0 ? FMemory.Data() : nullptr; }
    // Copies up to count bytes from offset into buffer; fewer, down to 0,
    // past the end or where the file is shorter now or cannot be read.
    size_t Read(int64_t offset, uint8_t* buffer, size_t count) const;

private:
    TStoredBytes() = default;

    TByteBuffer FMemory;
    int FFile = -1;
    int64_t FOffset = 0;
    int64_t FSize = 0;
};

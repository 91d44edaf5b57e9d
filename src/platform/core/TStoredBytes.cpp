/*
 * Keeps bytes for later reading in one of two ways, told apart by FFile: negative means they sit
 * in FMemory, otherwise they are a stretch of a file starting at FOffset. FromStream picks the
 * way, handing file streams to FromFile and buffering others for FromMemory. Read hides the
 * difference behind offsets that count from the start of the stored bytes.
 */
#include "core/TStoredBytes.h"

#include "core/Exception.h"
#include "core/TStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

std::shared_ptr<const TStoredBytes> TStoredBytes::FromMemory(TByteBuffer bytes)
{
    std::shared_ptr<TStoredBytes> stored(new TStoredBytes);
    stored->FSize = static_cast<int64_t>(bytes.Size());
    stored->FMemory = std::move(bytes);
    return stored;
}

std::shared_ptr<const TStoredBytes> TStoredBytes::FromStream(TStream& stream)
{
    // A file is read back from when needed, through a handle of its own,
    // and costs no memory meanwhile. Other streams' bytes go straight into
    // memory of their own: a large one fills a few huge pages rather than
    // thousands of small ones.
    const int64_t position = stream.Position();
    const int64_t remaining = std::max<int64_t>(stream.Size() - position, 0);
    // An empty rest takes the memory path even for a file, so no descriptor is held for nothing.
    if (auto* file = dynamic_cast<TFileStream*>(&stream); file && remaining > 0) {
        auto data = FromFile(file->Handle(), position, remaining);
        stream.Seek(0, TSeekOrigin::soEnd);
        return data;
    }
    TByteBuffer buffer(static_cast<size_t>(remaining));
    if (remaining > 0)
        buffer.Truncate(static_cast<size_t>(stream.Read(buffer.Data(), remaining)));
    return FromMemory(std::move(buffer));
}

std::shared_ptr<const TStoredBytes> TStoredBytes::FromFile(int fd, int64_t offset, int64_t size)
{
    std::shared_ptr<TStoredBytes> stored(new TStoredBytes);
    stored->FFile = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // On failure FFile stays negative, so the destructor closes nothing.
    if (stored->FFile < 0)
        throw EOutOfResources(std::string("Cannot keep the file open: ") + std::strerror(errno));
    stored->FOffset = std::max<int64_t>(offset, 0);
    stored->FSize = std::max<int64_t>(size, 0);
    return stored;
}

TStoredBytes::~TStoredBytes()
{
    if (FFile >= 0)
        ::close(FFile);
}

size_t TStoredBytes::Read(int64_t offset, uint8_t* buffer, size_t count) const
{
    if (offset < 0 || offset >= FSize)
        return 0;
    // Clamped to the stored stretch: with FSize 100, offset 90 and count 20, only 10 bytes are
    // read.
    count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), FSize - offset));
    if (FFile < 0) {
        std::memcpy(buffer, FMemory.Data() + offset, count);
        return count;
    }
    size_t done = 0;
    while (done < count) {
        // pread leaves the file position alone, which matters because the duplicated descriptor
        // shares it with the original stream.
        const ssize_t n = ::pread(FFile, buffer + done, count - done, FOffset + offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

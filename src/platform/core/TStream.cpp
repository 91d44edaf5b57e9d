/*
 * Two sources of bytes behind one interface: a descriptor on a regular file and a vector in
 * memory. Both return a short count at the end of the data, which ReadBuffer turns into an
 * exception, and Size is worked out through Seek alone. LoadFromStream joins the two by copying
 * the rest of any stream into memory. Each stream has a single position that Read and Seek move.
 */
#include "core/TStream.h"

#include "core/Exception.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void TStream::ReadBuffer(void* buffer, int64_t count)
{
    // A count of 0 or less succeeds without touching the stream.
    if (count > 0 && Read(buffer, count) != count)
        throw EReadError(SReadError);
}

int64_t TStream::Size()
{
    // Size moves the position to the end and back, so it must not run while something else reads
    // through the same position.
    const int64_t position = Position();
    const int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(position, TSeekOrigin::soBeginning);
    return size;
}

namespace {

// What a directory entry that is not a regular file is, for the message.
const char* KindOfNonRegular(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "not a file";
}

} // namespace

TFileStream::TFileStream(const std::string& fileName) : FFileName(fileName)
{
    // Opened without waiting: a named pipe with no writer, or a device,
    // would otherwise block here for good. Only a regular file is read.
    FHandle = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (FHandle < 0)
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
    struct stat info {};
    if (::fstat(FHandle, &info) != 0) {
        // Saved first, as close may overwrite errno. The destructor does not run when the
        // constructor throws, so each failing branch closes the descriptor itself.
        const int error = errno;
        ::close(FHandle);
        FHandle = -1;
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + std::strerror(error));
    }
    // Opening a directory for reading succeeds, so errno holds no reason here and EISDIR supplies
    // the text.
    if (S_ISDIR(info.st_mode)) {
        ::close(FHandle);
        FHandle = -1;
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + std::strerror(EISDIR));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(FHandle);
        FHandle = -1;
        throw EFOpenError("Cannot open file \"" + fileName + "\". It is not a regular file (" +
                          KindOfNonRegular(info.st_mode) + ").");
    }
    // A regular file never blocks; the flag goes for the sake of whoever
    // shares the descriptor later.
    const int flags = ::fcntl(FHandle, F_GETFL);
    if (flags >= 0)
        ::fcntl(FHandle, F_SETFL, flags & ~O_NONBLOCK);
}

TFileStream::~TFileStream()
{
    if (FHandle >= 0)
        ::close(FHandle);
}

int64_t TFileStream::Read(void* buffer, int64_t count)
{
    auto* out = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(FHandle, out + done, static_cast<size_t>(count - done));
        if (n < 0) {
            // A signal arrived before any byte did; the same read is tried again.
            if (errno == EINTR)
                continue;
            // Bytes already read in this call are not reported, though the file position has moved
            // past them.
            throw EReadError(SReadError);
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                     : origin == TSeekOrigin::soCurrent   ? SEEK_CUR
                                                          : SEEK_END;
    const off_t result = ::lseek(FHandle, static_cast<off_t>(offset), whence);
    if (result < 0)
        throw EStreamError("Stream seek error");
    return result;
}

TMemoryStream::TMemoryStream(const void* data, int64_t size)
    : FData(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size)
{
}

int64_t TMemoryStream::Read(void* buffer, int64_t count)
{
    const int64_t size = static_cast<int64_t>(FData.size());
    if (count <= 0 || FPosition >= size)
        return 0;
    // With 10 bytes held, position 8 and count 5, this gives 2.
    const int64_t n = std::min(count, size - FPosition);
    std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                       : origin == TSeekOrigin::soCurrent   ? FPosition
                                                            : static_cast<int64_t>(FData.size());
    // A target past the end is accepted, as lseek does, and Read then returns 0; only one before
    // the start is refused. With 10 bytes, soEnd and -4 lead to 6.
    const int64_t target = base + offset;
    if (target < 0)
        throw EStreamError("Stream seek error");
    FPosition = target;
    return FPosition;
}

void TMemoryStream::LoadFromStream(TStream& source)
{
    const int64_t remaining = source.Size() - source.Position();
    std::vector<uint8_t> bytes;
    if (remaining > 0) {
        try {
            bytes.resize(static_cast<size_t>(remaining));
        } catch (const std::bad_alloc&) {
            throw EOutOfResources("Not enough memory to hold the file");
        }
        // Trims the vector when the source delivers less than its size promised.
        bytes.resize(static_cast<size_t>(source.Read(bytes.data(), remaining)));
    }
    // Replaced only after the read is done, so an exception above leaves the old content and
    // position in place.
    FData = std::move(bytes);
    FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& fileName)
{
    TFileStream file(fileName);
    LoadFromStream(file);
}

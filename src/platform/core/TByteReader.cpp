/*
 * Gathers stream bytes where a short file is acceptable: ReadRest sizes a vector by what the
 * stream says is left, fills it through ReadUpTo and trims it to what arrived.
 */
#include "core/TByteReader.h"

#include "core/Exception.h"
#include "core/TStream.h"

#include <algorithm>

void TByteReader::Outside() { throw EReadError(SReadError); }

int64_t TByteReader::ReadUpTo(TStream& stream, void* buffer, int64_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const int64_t n = stream.Read(out + done, count - done);
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

std::vector<uint8_t> TByteReader::ReadRest(TStream& stream, int64_t cap, const std::string& what)
{
    // A position past the end counts as 0; a negative value would turn into a huge size_t below.
    const int64_t remaining = std::max<int64_t>(stream.Size() - stream.Position(), 0);
    if (remaining > cap)
        throw EOutOfResources(what + " of " + std::to_string(remaining) + " bytes is larger than the " +
                              std::to_string(cap >> 20) + " MB this viewer reads");
    std::vector<uint8_t> bytes(static_cast<size_t>(remaining));
    bytes.resize(static_cast<size_t>(ReadUpTo(stream, bytes.data(), remaining)));
    return bytes;
}

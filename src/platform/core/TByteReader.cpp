#include "core/TByteReader.h"

#include "core/Exception.h"
#include "core/TStream.h"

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

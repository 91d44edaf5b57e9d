#include "codecs/png/TPngImageData.h"

#include "core/TStoredBytes.h"
#include "graphics/TStreamedImage.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

// How much of a chunk's data is read and inflated at a time.
constexpr size_t kStep = size_t{256} << 10;

uint32_t BigEndian32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

int Channels(int colourType)
{
    switch (colourType) {
    case 0: return 1; // grey
    case 2: return 3; // RGB
    case 4: return 2; // grey and alpha
    case 6: return 4; // RGBA
    default: return 0;
    }
}

// The PNG filters undone in place over row (filter type byte first), with
// the row above in prior (zeros above the first); bpp bytes a pixel.
// False for a filter type PNG does not define.
bool Unfilter(uint8_t* row, const uint8_t* prior, size_t bytes, size_t bpp)
{
    const uint8_t type = row[0];
    uint8_t* x = row + 1;
    const uint8_t* b = prior + 1;
    switch (type) {
    case 0: return true;
    case 1:
        for (size_t i = bpp; i < bytes; ++i)
            x[i] = static_cast<uint8_t>(x[i] + x[i - bpp]);
        return true;
    case 2:
        for (size_t i = 0; i < bytes; ++i)
            x[i] = static_cast<uint8_t>(x[i] + b[i]);
        return true;
    case 3:
        for (size_t i = 0; i < bpp && i < bytes; ++i)
            x[i] = static_cast<uint8_t>(x[i] + (b[i] >> 1));
        for (size_t i = bpp; i < bytes; ++i)
            x[i] = static_cast<uint8_t>(x[i] + ((x[i - bpp] + b[i]) >> 1));
        return true;
    case 4:
        for (size_t i = 0; i < bpp && i < bytes; ++i)
            x[i] = static_cast<uint8_t>(x[i] + b[i]);
        for (size_t i = bpp; i < bytes; ++i) {
            const int a = x[i - bpp];
            const int up = b[i];
            const int c = b[i - bpp];
            const int pa = std::abs(up - c);
            const int pb = std::abs(a - c);
            const int pc = std::abs(a + up - 2 * c);
            const int predictor = pa <= pb && pa <= pc ? a : pb <= pc ? up : c;
            x[i] = static_cast<uint8_t>(x[i] + predictor);
        }
        return true;
    default: return false;
    }
}

// One row of samples as blue, green, red, straight alpha.
void ToBgra(const uint8_t* s, uint8_t* out, uint32_t width, int colourType)
{
    switch (colourType) {
    case 0:
        for (uint32_t x = 0; x < width; ++x, out += 4) {
            out[0] = out[1] = out[2] = s[x];
            out[3] = 0xFF;
        }
        break;
    case 2:
        for (uint32_t x = 0; x < width; ++x, s += 3, out += 4) {
            out[0] = s[2];
            out[1] = s[1];
            out[2] = s[0];
            out[3] = 0xFF;
        }
        break;
    case 4:
        for (uint32_t x = 0; x < width; ++x, s += 2, out += 4) {
            out[0] = out[1] = out[2] = s[0];
            out[3] = s[1];
        }
        break;
    default:
        for (uint32_t x = 0; x < width; ++x, s += 4, out += 4) {
            out[0] = s[2];
            out[1] = s[1];
            out[2] = s[0];
            out[3] = s[3];
        }
        break;
    }
}

// The data of the run of IDAT chunks, a piece at a time, each chunk's CRC
// checked once its data has been handed out.
class TIdatPieces {
public:
    TIdatPieces(const TStoredBytes& data, int64_t firstIdat) : FData(data), FPosition(firstIdat)
    {
        if (!FData.Memory())
            FBuffer.resize(kStep);
    }

    enum class TState { Piece, End, RanOut, BadCrc };

    // The next piece in p and n (State Piece); End after the last IDAT
    // chunk, RanOut where the file ends, BadCrc for a chunk whose CRC is
    // wrong (after its data was handed out).
    TState Next(const uint8_t*& p, size_t& n)
    {
        while (FLeft == 0) {
            if (FInChunk) {
                uint8_t crc[4];
                if (FData.Read(FPosition, crc, 4) < 4)
                    return TState::RanOut;
                FPosition += 4;
                FInChunk = false;
                if (BigEndian32(crc) != FCrc)
                    return TState::BadCrc;
            }
            uint8_t head[8];
            const size_t got = FData.Read(FPosition, head, 8);
            if (got < 8)
                return TState::RanOut;
            if (std::memcmp(head + 4, "IDAT", 4) != 0)
                return TState::End;
            const uint32_t length = BigEndian32(head);
            if (length > 0x7FFFFFFFu)
                return TState::End; // libpng's "PNG unsigned integer out of range"
            FPosition += 8;
            FLeft = length;
            FInChunk = true;
            FCrc = crc32_gzip_refl(0, head + 4, 4);
        }
        const size_t want = static_cast<size_t>(std::min<int64_t>(FLeft, static_cast<int64_t>(kStep)));
        if (const uint8_t* memory = FData.Memory()) {
            n = static_cast<size_t>(std::clamp<int64_t>(FData.Size() - FPosition, 0, static_cast<int64_t>(want)));
            p = memory + FPosition;
        } else {
            n = FData.Read(FPosition, FBuffer.data(), want);
            p = FBuffer.data();
        }
        if (n == 0)
            return TState::RanOut;
        FCrc = crc32_gzip_refl(FCrc, p, static_cast<uint64_t>(n));
        FPosition += static_cast<int64_t>(n);
        FLeft -= static_cast<int64_t>(n);
        // A chunk cut by the end of the file: its bytes, then RanOut.
        if (n < want)
            FLeft = 0;
        return TState::Piece;
    }

private:
    const TStoredBytes& FData;
    int64_t FPosition;
    int64_t FLeft = 0;
    bool FInChunk = false;
    uint32_t FCrc = 0;
    std::vector<uint8_t> FBuffer;
};

} // namespace

bool TPngImageData::Takes(int bitDepth, int colourType, bool interlaced, bool keyed)
{
    return bitDepth == 8 && Channels(colourType) > 0 && !interlaced && !keyed;
}

TPngImageData::TPngImageData(const TStoredBytes& data, int64_t firstIdat, uint32_t width, uint32_t height,
                             int colourType)
    : FData(data), FPosition(firstIdat), FWidth(width), FHeight(height), FColourType(colourType)
{
}

bool TPngImageData::Run(TStreamedRows& out, const std::function<bool()>& proceed)
{
    const auto bpp = static_cast<size_t>(Channels(FColourType));
    const size_t rowBytes = bpp * FWidth;
    std::vector<uint8_t> row(rowBytes + 1);
    std::vector<uint8_t> prior(rowBytes + 1, 0);
    const auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_DEFLATE; // the zlib header is checked below; the checksum is not looked at

    TIdatPieces pieces(FData, FPosition);
    // The two bytes of the zlib header, as zlib checks them.
    uint8_t header[2];
    size_t headerBytes = 0;
    const auto fail = [this](const char* message) {
        FMessage = message;
        return false;
    };
    // Takes the next piece of input into the inflater; false (with the
    // reason set) when there is none.
    const auto feed = [&]() {
        for (;;) {
            const uint8_t* p = nullptr;
            size_t n = 0;
            switch (pieces.Next(p, n)) {
            case TIdatPieces::TState::Piece: break;
            case TIdatPieces::TState::End: return fail("Not enough image data");
            case TIdatPieces::TState::RanOut: FRanOut = true; return fail("the file ends before its image data does");
            case TIdatPieces::TState::BadCrc: return fail("IDAT: CRC error");
            }
            while (headerBytes < 2 && n > 0) {
                header[headerBytes++] = *p++;
                --n;
            }
            if (headerBytes == 2 && n > 0) {
                state->next_in = const_cast<uint8_t*>(p);
                state->avail_in = static_cast<uint32_t>(n);
                return true;
            }
        }
    };
    const auto headerSound = [&]() {
        if ((header[0] & 0x0F) != 8)
            return fail("IDAT: unknown compression method");
        if ((header[0] >> 4) > 7)
            return fail("IDAT: invalid window size");
        if (((unsigned{header[0]} << 8) | header[1]) % 31 != 0)
            return fail("IDAT: incorrect header check");
        if (header[1] & 0x20)
            return fail("IDAT: missing LZ77 dictionary"); // PNG allows none
        return true;
    };

    bool headerChecked = false;
    for (uint32_t y = 0; y < FHeight; ++y) {
        if (!proceed())
            return true; // asked to stop: nothing is wrong with the file
        state->next_out = row.data();
        state->avail_out = static_cast<uint32_t>(row.size());
        while (state->avail_out > 0) {
            // The inflater may hold output and bits of input of its own: it
            // is asked before more input is taken.
            const uint32_t room = state->avail_out;
            const uint32_t input = state->avail_in;
            const int result = isal_inflate(state.get());
            if (result < 0 || result == ISAL_NEED_DICT || (input > 0 && state->avail_in == input && state->avail_out == room))
                return fail("IDAT: invalid deflate stream");
            if (state->avail_out == 0)
                break;
            if (state->block_state == ISAL_BLOCK_FINISH)
                return fail("Not enough image data");
            if (state->avail_in == 0 && state->avail_out == room) {
                if (!feed())
                    return false;
                if (!headerChecked && !headerSound())
                    return false;
                headerChecked = true;
            }
        }
        if (!Unfilter(row.data(), prior.data(), rowBytes, bpp))
            return fail("bad adaptive filter value");
        ToBgra(row.data() + 1, out.Row(static_cast<int>(y)), FWidth, FColourType);
        out.RowDone(static_cast<int>(y));
        FRowsDone = static_cast<int>(y) + 1;
        std::swap(row, prior);
    }
    return true;
}

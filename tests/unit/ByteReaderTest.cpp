// The bounds-checked byte reader every reader of file bytes goes through,
// and the BITMAPINFO fields read with it.
#include "core/Exception.h"
#include "core/TByteReader.h"
#include "core/TStream.h"
#include "graphics/TBitmapInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// As an offset this is the largest there is. Unsigned addition wraps, so a 4-byte read at kMax - 1
// would seem to end at 2, well inside ten bytes.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Lets a table row name the accessor to call, since the accessors differ in return type and cannot
// share one column.
enum class TField { U8, U16, I16, U32, I32, U64 };

// Widens every result to int64_t so that one column can hold all expected values. A U32 of
// 0xFFFE1234 stays positive, the same bytes as I32 turn negative, and a U64 with its top bit set
// turns negative too, which is why the table casts its 64-bit values the same way. A refusal by
// the reader passes through to the caller as its exception.
int64_t ReadField(const TByteReader& reader, TField field, uint64_t offset)
{
    switch (field) {
    case TField::U8: return reader.U8(offset);
    case TField::U16: return reader.U16(offset);
    case TField::I16: return reader.I16(offset);
    case TField::U32: return reader.U32(offset);
    case TField::I32: return reader.I32(offset);
    case TField::U64: return static_cast<int64_t>(reader.U64(offset));
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point out a new field.
    return 0;
}

} // namespace

TEST(ByteReader, ReadsFieldsUpToTheLastByteAndRefusesOnePast)
{
    // Ten bytes: 01 80 FF 7F 00 80 34 12 FE FF.
    const std::vector<uint8_t> bytes = {0x01, 0x80, 0xFF, 0x7F, 0x00, 0x80, 0x34, 0x12, 0xFE, 0xFF};
    // Built without a byte order, so the rows using it also pin little-endian as the default.
    const TByteReader le(bytes);
    const TByteReader be(bytes, TByteOrder::BigEndian);
    const struct {
        const char* name;
        // A reference, so both readers, and the bytes beneath them, have to outlive the table.
        const TByteReader& reader;
        TField field;
        uint64_t offset;
        // When false, value is ignored and the read has to throw instead.
        bool inside;
        int64_t value;
    } cases[] = {
        {"first byte", le, TField::U8, 0, true, 0x01},
        {"last byte", le, TField::U8, 9, true, 0xFF},
        {"byte past the end", le, TField::U8, 10, false, 0},
        {"16 bits, low byte first", le, TField::U16, 0, true, 0x8001},
        {"16 bits ending at the last byte", le, TField::U16, 8, true, 0xFFFE},
        {"16 bits with one byte inside", le, TField::U16, 9, false, 0},
        {"signed 16 bits, top bit set", le, TField::I16, 4, true, -32768},
        {"signed 16 bits, positive", le, TField::I16, 6, true, 0x1234},
        {"signed 16 bits at the end", le, TField::I16, 8, true, -2},
        {"32 bits", le, TField::U32, 0, true, 0x7FFF8001},
        {"32 bits ending at the last byte", le, TField::U32, 6, true, 0xFFFE1234},
        {"32 bits with three bytes inside", le, TField::U32, 7, false, 0},
        {"signed 32 bits", le, TField::I32, 6, true, static_cast<int32_t>(0xFFFE1234)},
        {"64 bits", le, TField::U64, 2, true, static_cast<int64_t>(0xFFFE123480007FFFull)},
        {"64 bits with seven bytes inside", le, TField::U64, 3, false, 0},
        {"big-endian 16 bits", be, TField::U16, 0, true, 0x0180},
        {"big-endian signed 16 bits", be, TField::I16, 8, true, -257},
        {"big-endian 32 bits", be, TField::U32, 6, true, 0x3412FEFF},
        {"big-endian 64 bits", be, TField::U64, 0, true, static_cast<int64_t>(0x0180FF7F00803412ull)},
        {"big-endian 32 bits past the end", be, TField::U32, 7, false, 0},
        // An offset so large that offset + width wraps to a small number.
        {"offset that wraps around", le, TField::U32, kMax - 1, false, 0},
        {"largest offset", le, TField::U8, kMax, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.inside) {
            EXPECT_EQ(ReadField(c.reader, c.field, c.offset), c.value);
        } else {
            // Only EReadError counts as a refusal; any other exception leaves the loop and fails
            // the test. ADD_FAILURE does not return, so the remaining rows still run after a read
            // that wrongly succeeds.
            try {
                ReadField(c.reader, c.field, c.offset);
                ADD_FAILURE() << "read outside the bytes";
            } catch (const EReadError& e) {
                EXPECT_EQ(e.Message(), "Stream read error");
            }
        }
    }

    // With no bytes at all even offset 0 is one past the end, so the null pointer must not be
    // read.
    const TByteReader empty(nullptr, 0);
    EXPECT_THROW(empty.U8(0), EReadError);
}

TEST(ByteReader, RangeCheckCannotOverflow)
{
    // The rows near kMax come in pairs around the limit: kMax - 3 plus 3 ends exactly at a size of
    // kMax and fits, while plus 4 wraps to 0 and must still be refused.
    const struct {
        uint64_t offset;
        uint64_t length;
        uint64_t size;
        bool inside;
    } cases[] = {
        {0, 0, 0, true},       // an empty range at the end of nothing
        {0, 8, 8, true},       // all of it
        {8, 0, 8, true},       // empty, at the end
        {9, 0, 8, false},      // empty, but past the end
        {1, 8, 8, false},      // one byte too far
        {4, 4, 8, true},
        {4, 5, 8, false},
        // offset + length wraps to 2, which a check by adding would take.
        {4, kMax - 1, 8, false},
        {kMax - 1, 4, 8, false},
        {kMax, kMax, 8, false},
        {kMax, 0, kMax, true},
        {kMax - 3, 3, kMax, true},
        {kMax - 3, 4, kMax, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", length " << c.length << ", size " << c.size);
        EXPECT_EQ(TByteReader::Inside(c.offset, c.length, c.size), c.inside);
    }
    // Only the length matters here, as Holds is asked about ranges and not contents. The range 6 +
    // 2 ends exactly at 8.
    const std::vector<uint8_t> eight(8);
    EXPECT_TRUE(TByteReader(eight).Holds(6, 2));
    EXPECT_FALSE(TByteReader(eight).Holds(6, kMax - 5)); // 6 + (2^64 - 6) wraps to 0
}

namespace {

// A stream that hands out at most two bytes a call, as a pipe may.
class TTrickleStream final : public TStream {
public:
    explicit TTrickleStream(std::vector<uint8_t> bytes) : FMemory(std::move(bytes)) {}
    // Larger requests are cut to two bytes and smaller ones pass unchanged, so a caller wanting 5
    // bytes has to ask three times, for 2, 2 and 1. The count returned is the memory stream's own.
    int64_t Read(void* buffer, int64_t count) override { return FMemory.Read(buffer, std::min<int64_t>(count, 2)); }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override { return FMemory.Seek(offset, origin); }

private:
    // Holds both the bytes and the read position; reads and seeks go through it, so the two stay
    // in step.
    TMemoryStream FMemory;
};

} // namespace

TEST(ByteReader, ReadUpToGathersShortReadsAndStopsAtTheEnd)
{
    TTrickleStream trickle({1, 2, 3, 4, 5, 6, 7});
    TMemoryStream memory(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7});
    // The same steps run on both streams, so short reads must make no visible difference. The
    // casts give the list a single element type, without which it could not be deduced.
    for (TStream* stream : {static_cast<TStream*>(&trickle), static_cast<TStream*>(&memory)}) {
        // Starting at 1 skips the first byte: the five bytes read are 2 to 6, which leaves just
        // the 7 for the next read.
        stream->SetPosition(1);
        uint8_t buffer[8] = {};
        EXPECT_EQ(TByteReader::ReadUpTo(*stream, buffer, 5), 5);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{2, 3, 4, 5, 6}));
        // One byte left: it arrives, and the rest of the buffer is untouched.
        std::fill(buffer, buffer + 8, uint8_t{0xAA});
        EXPECT_EQ(TByteReader::ReadUpTo(*stream, buffer, 8), 1);
        EXPECT_EQ(buffer[0], 7);
        EXPECT_EQ(buffer[1], 0xAA);
        // At the end nothing arrives, and asking for nothing reads nothing.
        EXPECT_EQ(TByteReader::ReadUpTo(*stream, buffer, 8), 0);
        // Back at the start there is data to take, so a position still at 0 shows that a count of
        // zero consumed none of it.
        stream->SetPosition(0);
        EXPECT_EQ(TByteReader::ReadUpTo(*stream, buffer, 0), 0);
        EXPECT_EQ(stream->Position(), 0);
    }
}

// The fields of the header kinds, and those past a short header or past the
// bytes, which read as zero.
TEST(ByteReader, ReadRestTakesWhatIsLeftOrRefusesPastTheCapBeforeReading)
{
    std::vector<uint8_t> data(3 << 20);
    // Neighbouring bytes differ and the pattern repeats only every 256 bytes, so a result that
    // starts a few bytes off does not compare equal.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    TMemoryStream stream(data.data(), static_cast<int64_t>(data.size()));
    stream.Seek(5, TSeekOrigin::soBeginning);
    // From position 5, 3145723 bytes are left, just under the cap of 3145728.
    const std::vector<uint8_t> rest = TByteReader::ReadRest(stream, int64_t{3} << 20, "Picture");
    // The form of std::equal with four iterators also compares lengths, so a short result fails
    // here rather than reading past its end.
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 5, data.end()));
    EXPECT_EQ(rest.size(), data.size() - 5);

    // Rewound, the whole 3145728 bytes are left, against a cap of 2097152.
    stream.Seek(0, TSeekOrigin::soBeginning);
    try {
        TByteReader::ReadRest(stream, int64_t{2} << 20, "Picture");
        FAIL() << "read past the cap";
    } catch (const EOutOfResources& e) {
        EXPECT_EQ(e.Message(), "Picture of 3145728 bytes is larger than the 2 MB this viewer reads");
    }
    EXPECT_EQ(stream.Position(), 0) << "nothing read";
}

TEST(BitmapInfo, ReadsTheFieldsEachHeaderHolds)
{
    // The declared size and the real buffer length are separate so that they can disagree. The
    // 0x11 filling makes a field that was read but not set show up as 0x1111 or 0x11111111 instead
    // of passing for zero. The buffer needs at least four bytes for the size itself.
    auto header = [](uint32_t size, size_t bytes) {
        std::vector<uint8_t> h(bytes, 0x11);
        PutU32(h.data(), size);
        return h;
    };
    {
        SCOPED_TRACE("core header: 16-bit sizes, 3-byte entries");
        std::vector<uint8_t> h = header(12, 16);
        PutU16(&h[4], 0xFFFF); // width
        PutU16(&h[6], 0x8000); // height, unsigned here
        PutU16(&h[8], 1);      // planes
        PutU16(&h[10], 8);     // bits per pixel
        const TBitmapInfo info = TBitmapInfo::Read(TByteReader(h));
        EXPECT_TRUE(info.Core);
        // Taken as signed 16-bit numbers these two would be -1 and -32768.
        EXPECT_EQ(info.Width, 65535);
        EXPECT_EQ(info.Height, 32768);
        EXPECT_EQ(info.Planes, 1);
        EXPECT_EQ(info.BitCount, 8);
        EXPECT_EQ(info.Compression, 0u);
        EXPECT_EQ(info.ClrUsed, 0u);
        EXPECT_EQ(info.EntrySize(), 3u);
    }
    {
        SCOPED_TRACE("info header: signed 32-bit sizes");
        std::vector<uint8_t> h = header(40, 40);
        PutU32(&h[4], 7);
        // Stored as 0xFFFFFFFB; the sign has to survive the read, since it carries the row order.
        PutU32(&h[8], static_cast<uint32_t>(-5)); // top-down
        PutU16(&h[14], 4);
        PutU32(&h[16], 2);
        PutU32(&h[32], 9);
        const TBitmapInfo info = TBitmapInfo::Read(TByteReader(h));
        EXPECT_FALSE(info.Core);
        EXPECT_EQ(info.Width, 7);
        EXPECT_EQ(info.Height, -5);
        EXPECT_EQ(info.BitCount, 4);
        EXPECT_EQ(info.Compression, 2u);
        EXPECT_EQ(info.ClrUsed, 9u);
        EXPECT_EQ(info.EntrySize(), 4u);
        EXPECT_EQ(info.Masks, (std::array<uint32_t, 4>{}));
    }
    {
        SCOPED_TRACE("short OS/2 2.x header: fields past its 16 bytes are zero");
        // The buffer goes on past the declared 16 bytes, so compression, at offset 16, would read
        // 0x11111111 if the declared size did not bound it.
        const TBitmapInfo info = TBitmapInfo::Read(TByteReader(header(16, 40)));
        EXPECT_EQ(info.Width, 0x11111111);
        EXPECT_EQ(info.BitCount, 0x1111);
        EXPECT_EQ(info.Compression, 0u);
        EXPECT_EQ(info.ClrUsed, 0u);
    }
    {
        SCOPED_TRACE("a header larger than the bytes: fields past them are zero");
        // Here the buffer is the limit: planes fills bytes 12 and 13, the last two, and the bit
        // count would start at 14. Such fields become zero, where a plain read through TByteReader
        // would throw.
        const TBitmapInfo info = TBitmapInfo::Read(TByteReader(header(40, 14)));
        EXPECT_EQ(info.Planes, 0x1111);
        EXPECT_EQ(info.BitCount, 0);
        EXPECT_EQ(info.Compression, 0u);
    }
    // Masks are read from the Windows headers that hold them, and from no
    // other header of that size range.
    const struct {
        uint32_t size;
        bool masks;
        bool alpha;
    } masks[] = {{52, true, false}, {56, true, true}, {60, false, false}, {64, false, false},
                 {108, true, true}, {124, true, true}};
    for (const auto& c : masks) {
        SCOPED_TRACE(testing::Message() << c.size << "-byte header");
        // At least 56 bytes, so that all four writes below fit. For the 52-byte header the fourth
        // mask then lies in the buffer but past the declared size, and has to read as zero.
        std::vector<uint8_t> h = header(c.size, std::max<size_t>(c.size, 56));
        PutU32(&h[40], 0xF800);
        PutU32(&h[44], 0x07E0);
        PutU32(&h[48], 0x001F);
        // This bit also lies within 0xF800, so the expected result needs Read to hand the masks
        // over as they are, without judging overlaps.
        PutU32(&h[52], 0x8000);
        const TBitmapInfo info = TBitmapInfo::Read(TByteReader(h));
        const std::array<uint32_t, 4> expected = c.masks ? std::array<uint32_t, 4>{0xF800, 0x07E0, 0x001F, c.alpha ? 0x8000u : 0}
                                                         : std::array<uint32_t, 4>{};
        EXPECT_EQ(info.Masks, expected);
    }
    // Not even the size: the reader refuses.
    const std::vector<uint8_t> three = {40, 0, 0};
    // The size field takes four bytes and no other field can be placed without it, so this is an
    // error and not a header of zeros.
    EXPECT_THROW(TBitmapInfo::Read(TByteReader(three)), EReadError);
}

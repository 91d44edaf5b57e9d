// Reduction of true-colour bitmaps to the precision of 15- and 16-bit screens.
#include "display/DisplayDepth.h"
#include "graphics/TBitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Restores the start-up depth after each test.
class DisplayDepthTest : public testing::Test {
protected:
    void TearDown() override { DisplayBits = FSaved; }
    // gtest builds a new fixture object for each test, so this initialiser reads DisplayBits
    // before the test body overwrites it. DisplayBits is a global; without the write-back in
    // TearDown the depth chosen by one test would leak into the next.
    int32_t FSaved = DisplayBits;
};

void FillBitmap(TBitmap& bitmap, int width, int height, TPixelFormat format, uint8_t b, uint8_t g, uint8_t r,
                uint8_t x = 0x5A)
{
    bitmap.SetSize(width, height, format);
    // Any format other than pf32bit is filled at three bytes per pixel, so callers pass just
    // pf24bit or pf32bit.
    const int stride = format == pf32bit ? 4 : 3;
    for (int y = 0; y < height; ++y) {
        uint8_t* p = bitmap.ScanLine(y);
        for (int i = 0; i < width; ++i, p += stride) {
            p[0] = b;
            p[1] = g;
            p[2] = r;
            if (stride == 4)
                p[3] = x;
        }
    }
}

} // namespace

TEST_F(DisplayDepthTest, LevelTablesRescaleToTheScreensChannelRange)
{
    // The expected entries are v * 248 / 255 for five bits and v * 252 / 255 for six, rounded
    // down. For v = 51 that is 49.6, so 49, and 50.4, so 50.
    const int32_t every17th5[] = {0, 16, 33, 49, 66, 82, 99, 115, 132, 148, 165, 181, 198, 214, 231, 248};
    const int32_t every17th6[] = {0, 16, 33, 50, 67, 84, 100, 117, 134, 151, 168, 184, 201, 218, 235, 252};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(Levels5Bit[i * 17], every17th5[i]) << i;
        EXPECT_EQ(Levels6Bit[i * 17], every17th6[i]) << i;
    }
}

TEST_F(DisplayDepthTest, WhiteOnA16BitScreenBecomesFullWhiteWithoutCarry)
{
    DisplayBits = 16;
    TBitmap bitmap;
    FillBitmap(bitmap, 5, 3, pf24bit, 255, 255, 255);
    // White leaves no remainder, since 248 & 7 and 252 & 3 are both 0, so the carry stays 0
    // throughout. Even the largest carries fit a byte: 248 + 7 and 252 + 3 are both 255.
    ReduceToDisplayDepth(bitmap);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            const uint8_t* p = bitmap.ScanLine(y) + 3 * x;
            EXPECT_EQ(p[0], 248);
            EXPECT_EQ(p[1], 252);
            EXPECT_EQ(p[2], 248);
        }
}

TEST_F(DisplayDepthTest, CarriesSpreadTheDroppedBitsAlongTheRunAndAcrossRows)
{
    // One channel of value 100 on a 15-bit screen: 97, 98, ..., 104, then again.
    // A single-column bitmap carries from each row into the next.
    for (const int bits : {8, 15}) {
        for (const auto& [width, height] : {std::pair{20, 1}, std::pair{1, 20}}) {
            DisplayBits = bits;
            TBitmap bitmap;
            FillBitmap(bitmap, width, height, pf24bit, 100, 0, 0);
            ReduceToDisplayDepth(bitmap);
            for (int i = 0; i < 20; ++i) {
                const int y = height == 1 ? 0 : i;
                const int x = height == 1 ? i : 0;
                // Level 100 becomes 100 * 248 / 255 = 97, whose low three bits are 1. That 1 is
                // added to the next pixel (98, carry 2) and so on up to 97 + 7 = 104, which leaves
                // carry 0 and restarts the cycle. Depth 8 must give the same values as depth 15.
                EXPECT_EQ(bitmap.ScanLine(y)[3 * x], 97 + i % 8) << "bits " << bits << " pixel " << i;
            }
        }
    }
}

TEST_F(DisplayDepthTest, ThirtyTwoBitPixelsMatchTwentyFourBitOnesAndKeepTheirFourthByte)
{
    DisplayBits = 15;
    TBitmap a, b;
    FillBitmap(a, 7, 3, pf24bit, 13, 200, 77);
    FillBitmap(b, 7, 3, pf32bit, 13, 200, 77, 0xA5);
    ReduceToDisplayDepth(a);
    ReduceToDisplayDepth(b);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 7; ++x) {
            // Same pixel, different strides: just the three colour bytes are compared, because the
            // 24-bit row has no fourth byte.
            EXPECT_EQ(0, std::memcmp(a.ScanLine(y) + 3 * x, b.ScanLine(y) + 4 * x, 3));
            EXPECT_EQ(b.ScanLine(y)[4 * x + 3], 0xA5);
        }
}

TEST_F(DisplayDepthTest, UnchangedPixelsStillSendOneChangeNotification)
{
    struct Case {
        int displayBits;
        TPixelFormat format;
    };
    // Deep screens, an unusual depth, and bitmaps that are not true colour.
    const Case cases[] = {{24, pf24bit}, {32, pf32bit}, {0, pf24bit}, {16, pf8bit}, {16, pf16bit}, {15, pf1bit}};
    for (const Case& c : cases) {
        DisplayBits = c.displayBits;
        TBitmap bitmap;
        bitmap.SetSize(9, 4, c.format);
        for (int y = 0; y < 4; ++y)
            for (int i = 0; i < bitmap.BytesPerLine(); ++i)
                bitmap.ScanLine(y)[i] = static_cast<uint8_t>(37 * i + y);
        // Copies all four rows in one go, which relies on the rows lying one after another in
        // memory from ScanLine(0) upwards.
        std::vector<uint8_t> before(bitmap.ScanLine(0), bitmap.ScanLine(0) + 4 * bitmap.BytesPerLine());
        int changes = 0;
        // Attached after sizing and filling, so that just the notification from the reduction is
        // counted.
        bitmap.OnChange = [&](TObject*) { ++changes; };
        ReduceToDisplayDepth(bitmap);
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(0, std::memcmp(before.data(), bitmap.ScanLine(0), before.size())) << c.displayBits;
    }
}

TEST_F(DisplayDepthTest, EmptyBitmapsOnlyNotify)
{
    DisplayBits = 16;
    for (const auto& [w, h] : {std::pair{0, 0}, std::pair{0, 5}, std::pair{5, 0}}) {
        TBitmap bitmap;
        bitmap.SetSize(w, h, pf24bit);
        int changes = 0;
        bitmap.OnChange = [&](TObject*) { ++changes; };
        ReduceToDisplayDepth(bitmap);
        EXPECT_EQ(changes, 1);
    }
}

TEST_F(DisplayDepthTest, MatchesThePixelByPixelCarryAlgorithmOnRandomBitmaps)
{
    // The reduction is done many pixels at a time; this replays the plain
    // per-pixel rule (table look-up, add the carry, keep the low bits as the
    // next carry) over widths around the block size and both pixel strides.
    uint32_t seed = 7;
    // Takes bits 16 to 23 of the generator state, because the low bits of such a generator repeat
    // after short periods. The unsigned multiplication wraps by definition, so the sequence is the
    // same everywhere.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, static_cast<uint8_t>(seed >> 16); };
    for (const int bits : {15, 16}) {
        for (const TPixelFormat format : {pf24bit, pf32bit}) {
            for (const int width : {1, 15, 16, 17, 31, 48, 100}) {
                DisplayBits = bits;
                TBitmap bitmap;
                bitmap.SetSize(width, 5, format);
                for (int y = 0; y < 5; ++y)
                    for (int i = 0; i < bitmap.BytesPerLine(); ++i)
                        bitmap.ScanLine(y)[i] = next();
                std::vector<std::vector<uint8_t>> expected;
                const int stride = format == pf32bit ? 4 : 3;
                // Indexed in the byte order blue, green, red. Green alone gets the six-bit table,
                // and the matching mask 3, at 16 bits.
                const int32_t* tables[3] = {Levels5Bit, bits == 16 ? Levels6Bit : Levels5Bit, Levels5Bit};
                const int32_t masks[3] = {7, bits == 16 ? 3 : 7, 7};
                // Declared outside the row loop on purpose: the carry left by the last pixel of a
                // row goes into the first pixel of the next.
                int32_t carry[3] = {0, 0, 0};
                for (int y = 0; y < 5; ++y) {
                    // Copies the whole line, including any bytes past the last pixel, so the
                    // comparison below also proves that those stay unchanged.
                    std::vector<uint8_t> row(bitmap.ScanLine(y), bitmap.ScanLine(y) + bitmap.BytesPerLine());
                    for (int x = 0; x < width; ++x)
                        for (int k = 0; k < 3; ++k) {
                            uint8_t& b = row[static_cast<size_t>(x * stride + k)];
                            const int32_t s = tables[k][b] + carry[k];
                            carry[k] = s & masks[k];
                            b = static_cast<uint8_t>(s);
                        }
                    expected.push_back(row);
                }
                // The reduction works in place, so the expected rows had to be computed before
                // this call.
                ReduceToDisplayDepth(bitmap);
                for (int y = 0; y < 5; ++y)
                    ASSERT_EQ(0, std::memcmp(expected[static_cast<size_t>(y)].data(), bitmap.ScanLine(y),
                                             static_cast<size_t>(bitmap.BytesPerLine())))
                        << "bits " << bits << " format " << PixelFormatName(format) << " width " << width
                        << " row " << y;
            }
        }
    }
}

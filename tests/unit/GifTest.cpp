// The GIF reader: header and block parsing with its refusals, the LZW
// decoder on hand-made code streams (and against a plain string-table model
// on random hostile streams), palette and transparency, and the public
// corpus against reference decodes.
#include "core/Exception.h"
#include "CorpusHarness.h"
#include "formats/qrnGIFimage.h"
#include "GifFixtures.h"
#include "graphics/TBitmap.h"
#include "graphics/TCanvas.h"
#include "graphics/TPicture.h"
#include "graphics/TScreen.h"
#include "TestSupport.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>

using namespace giffixtures;

namespace {

// Exceptions from the reader pass through to the caller, and the half-loaded object is freed on
// the way.
std::unique_ptr<TGIF> Load(const std::vector<uint8_t>& bytes)
{
    auto gif = std::make_unique<TGIF>();
    TMemoryStream stream(bytes);
    gif->LoadFromStream(stream);
    return gif;
}

// The bitmap's pixel indices, row by row, without the row padding.
std::vector<uint8_t> Pixels(const TGIF& gif)
{
    // An object without a bitmap gives an empty vector. One byte is taken per pixel, which fits
    // the pf8bit bitmaps the reader produces.
    std::vector<uint8_t> out;
    const TBitmap* bitmap = gif.Bitmap();
    if (!bitmap)
        return out;
    for (int y = 0; y < bitmap->GetHeight(); ++y)
        out.insert(out.end(), bitmap->ScanLine(y), bitmap->ScanLine(y) + bitmap->GetWidth());
    return out;
}

// Header, a global table of 4 and an image descriptor of width x height
// with minimum code size 2; the caller appends the data sub-blocks.
ByteWriter ImageStart(int width, int height, bool interlaced = false, int minCodeSize = 2)
{
    // The table has 4 colours whatever the code size, so indices above 3 have no colour of their
    // own in these files. That doesn't matter to the decoding tests, which compare indices and not
    // colours.
    ByteWriter w;
    WriteHeader(w, static_cast<uint16_t>(width), static_cast<uint16_t>(height), DistinctTable(4));
    WriteImageDescriptor(w, 0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height), interlaced);
    w.U8(static_cast<uint8_t>(minCodeSize));
    return w;
}

// The modulo is applied to the raw generator output, which the C++ standard fixes for a given
// seed, so the data is the same on each platform. The standard distributions give no such
// guarantee. below must be at least 1, and at most 256 if the values are to fit a byte.
std::vector<uint8_t> Random(size_t count, int below, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(count);
    for (auto& p : v)
        p = static_cast<uint8_t>(rng() % static_cast<unsigned>(below));
    return v;
}

// The message is copied but the class name is kept as a bare pointer, and it is read after the
// exception is gone. ClassName() therefore has to return text that outlives the exception object.
struct Failure {
    const char* className;
    std::string message;
};

std::optional<Failure> LoadFailure(const std::vector<uint8_t>& bytes)
{
    // nullopt means that the load succeeded. An exception not derived from Exception isn't caught
    // here and fails the test that called.
    try {
        Load(bytes);
    } catch (const Exception& e) {
        return Failure{e.ClassName(), e.Message()};
    }
    return std::nullopt;
}

} // namespace

// ---------------------------------------------------------------------------
// Header and blocks

TEST(GifHeader, RefusesWithTheReadersMessages)
{
    // Six signature and version bytes, seven bytes of screen descriptor and 4 * 3 bytes of colour
    // table; cases below append to this or cut its end off.
    const std::vector<uint8_t> screen = [] {
        ByteWriter w;
        WriteHeader(w, 4, 4, DistinctTable(4));
        return w.Data();
    }();
    auto image = [&](std::initializer_list<uint8_t> descriptor) {
        ByteWriter w;
        w.Bytes(screen).Bytes(descriptor);
        return w.Data();
    };
    // A complete 2 x 2 image whose minimum code size byte is replaced.
    auto withCodeSize = [&](uint8_t size) {
        ByteWriter w;
        w.Bytes(screen);
        WriteImageDescriptor(w, 0, 0, 2, 2, false);
        w.U8(size).Bytes({1, 0x44, 0, 0x3B});
        return w.Data();
    };
    // Two kinds of refusal are told apart. Bad content, and a signature or image descriptor that
    // arrives short, give ENotGIF; running out while reading byte by byte gives EReadError. The
    // lower-case and 89A cases have just six bytes, so the signature and version must be judged
    // before the screen descriptor is read.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* className;
        std::string message;
    } cases[] = {
        {"empty stream", {}, "ENotGIF", "Not a .GIF file"},
        {"five bytes", {'G', 'I', 'F', '8', '9'}, "ENotGIF", "Not a .GIF file"},
        {"signature", {'G', 'I', 'X', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0}, "ENotGIF",
         "Not a .GIF file (\"GIF\" not first three characters"},
        {"lower-case signature", {'g', 'i', 'f', '8', '9', 'a'}, "ENotGIF",
         "Not a .GIF file (\"GIF\" not first three characters"},
        {"version 88a", {'G', 'I', 'F', '8', '8', 'a', 0, 0, 0, 0, 0, 0, 0}, "ENotGIF",
         "Not a GIF file (bad version in header)"},
        {"version 89A", {'G', 'I', 'F', '8', '9', 'A'}, "ENotGIF", "Not a GIF file (bad version in header)"},
        {"trailer before any image", image({0x3B}), "ENotGIF", "Not a .GIF file"},
        {"image descriptor of 8 bytes", image({0x2C, 0, 0, 0, 0, 2, 0, 2, 0}), "ENotGIF", "Unexpected end of file"},
        {"code size 0", withCodeSize(0), "ENotGIF", "Invalid code size: 0"},
        {"code size 1", withCodeSize(1), "ENotGIF", "Invalid code size: 1"},
        {"code size 12", withCodeSize(12), "ENotGIF", "Invalid code size: 12"},
        {"code size 255", withCodeSize(255), "ENotGIF", "Invalid code size: 255"},
        {"image width 0", image({0x2C, 0, 0, 0, 0, 0, 0, 3, 0, 0x00, 2, 0}), "ENotGIF", "Invalid image size: 0 x 3"},
        {"image height 0", image({0x2C, 0, 0, 0, 0, 5, 0, 0, 0, 0x00, 2, 0}), "ENotGIF", "Invalid image size: 5 x 0"},
        // Every single-byte read past the end is the stream's own error.
        {"ends before the first block", screen, "EReadError", "Stream read error"},
        {"ends in the global colour table", std::vector<uint8_t>(screen.begin(), screen.end() - 2), "EReadError",
         "Stream read error"},
        {"ends after an extension introducer", image({0x21}), "EReadError", "Stream read error"},
        {"ends before an extension's terminator", image({0x21, 0xFE, 2, 'h', 'i'}), "EReadError",
         "Stream read error"},
        {"ends in a local colour table", image({0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x81, 1, 2, 3, 4}), "EReadError",
         "Stream read error"},
        {"ends before the code size", image({0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x00}), "EReadError",
         "Stream read error"},
        {"ends before the first data sub-block", image({0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x00, 2}), "EReadError",
         "Stream read error"},
        // The 3 bytes that arrived hold too few codes; the next length byte
        // is missing.
        {"ends inside a data sub-block", image({0x2C, 0, 0, 0, 0, 64, 0, 64, 0, 0x00, 2, 10, 0x44, 0x44, 0x44}),
         "EReadError", "Stream read error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Failure> failure = LoadFailure(c.bytes);
        // Must stop the test on failure, as the lines below dereference the optional.
        ASSERT_TRUE(failure.has_value());
        EXPECT_STREQ(failure->className, c.className);
        EXPECT_EQ(failure->message, c.message);
    }
}

TEST(GifHeader, ENotGIFIsNoInvalidGraphic)
{
    try {
        Load({'B', 'M', 0, 0, 0, 0});
        FAIL() << "no exception";
    } catch (const Exception& e) {
        // Code that catches EInvalidGraphic does not catch this refusal; a handler has to name
        // ENotGIF or a common base such as Exception.
        EXPECT_NE(dynamic_cast<const ENotGIF*>(&e), nullptr);
        EXPECT_EQ(dynamic_cast<const EInvalidGraphic*>(&e), nullptr);
    }
}

TEST(GifHeader, ShortScreenDescriptorLoadsNothing)
{
    // The signature takes 6 bytes and the screen descriptor 7, so 13 are needed. The lengths cover
    // no descriptor at all, its first byte, and one byte too few. None of them throws.
    for (size_t length : {6, 7, 12}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> bytes = {'G', 'I', 'F', '8', '7', 'a', 10, 0, 10, 0, 0, 0};
        bytes.resize(length);
        auto gif = Load(bytes);
        EXPECT_TRUE(gif->GetEmpty());
        EXPECT_EQ(gif->GetWidth(), 0);
        EXPECT_EQ(gif->GetHeight(), 0);
        EXPECT_EQ(gif->Bitmap(), nullptr);
    }
    // An object that holds an image keeps it.
    auto gif = Load(SimpleGif(3, 2, {1, 2, 3, 0, 1, 2}, 2));
    // Eight bytes: a valid signature with two descriptor bytes. The load returns without an
    // exception and must not have touched the size or pixels already held.
    TMemoryStream shortStream(std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a', 1, 0});
    gif->LoadFromStream(shortStream);
    EXPECT_EQ(gif->GetWidth(), 3);
    EXPECT_EQ(Pixels(*gif), (std::vector<uint8_t>{1, 2, 3, 0, 1, 2}));
}

TEST(GifHeader, RegisteredForGifAndLoadedByThePicture)
{
    EXPECT_EQ(TPicture::FindExt("GIF"), &TGIF::StaticClass());
    testsupport::TempDir dir;
    TPicture picture;
    // Two extensions in one name: the last one has to choose the graphic class.
    picture.LoadFromFile(dir.Write("archive.jpeg.gif", SimpleGif(2, 2, {0, 1, 2, 3}, 2)).string());
    ASSERT_NE(dynamic_cast<TGIF*>(picture.Graphic()), nullptr);
    EXPECT_EQ(picture.Width(), 2);
    // A file that ends inside its screen descriptor replaces the image with
    // an empty graphic.
    picture.LoadFromFile(dir.Write("short.gif", {'G', 'I', 'F', '8', '9', 'a', 2, 0}).string());
    // Unlike the direct reload in ShortScreenDescriptorLoadsNothing, the earlier 2 x 2 image
    // doesn't survive here.
    ASSERT_NE(dynamic_cast<TGIF*>(picture.Graphic()), nullptr);
    EXPECT_TRUE(picture.Graphic()->GetEmpty());
    EXPECT_EQ(picture.Width(), 0);
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

// build is called by the test loop under the trace of its case, so a check made while the file is
// put together, as in the full-table case, is reported with the case name.
struct DecodeCase {
    std::string name;
    std::function<std::vector<uint8_t>()> build;
    int width;
    int height;
    std::vector<uint8_t> pixels;
    // Where the stream must stand after the load (-1: not checked): just
    // past the last byte the decoder needed.
    int64_t position = -1;
};

// pixels, its codes in sub-blocks of blockSize, then data the decoder must
// never read (a terminator and trailer): returns the file and the offset of
// that terminator.
std::pair<std::vector<uint8_t>, int64_t> ExactImage(int width, int height, const std::vector<uint8_t>& pixels,
                                                    int minCodeSize, bool interlaced, size_t blockSize = 255)
{
    ByteWriter w = ImageStart(width, height, interlaced, minCodeSize);
    LzwOptions options;
    // Without an end code only the pixel count can tell the decoder to stop. For interlaced images
    // the rows are first put into the order in which the file stores them.
    options.endCode = false;
    WriteSubBlocks(w, LzwEncode(interlaced ? InterlaceRows(pixels, width, height) : pixels, minCodeSize, options).bytes,
                   blockSize, false);
    // The offset is taken before the terminator is written, so a decoder that reads even one byte
    // beyond the last data sub-block leaves the stream at a different position.
    const auto terminator = static_cast<int64_t>(w.Size());
    w.U8(0).U8(0x3B);
    return {w.Data(), terminator};
}

std::vector<uint8_t> RowNumbers(int width, int height)
{
    // For the width of 3 used here each pixel gets its own value, so a misplaced row shows. No
    // value is 0, which would look like an unwritten pixel, and the largest at height 9 is 8 * 7 +
    // 2 + 1 = 59, which fits code size 7.
    std::vector<uint8_t> pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels.push_back(static_cast<uint8_t>(y * 7 + x + 1));
    return pixels;
}

std::vector<DecodeCase> DecodeCases()
{
    std::vector<DecodeCase> cases;
    const std::vector<uint8_t> random64 = Random(64 * 64, 256, 7);
    const std::vector<uint8_t> random128 = Random(128 * 128, 256, 8);

    cases.push_back({"no leading clear code", [] {
                         ByteWriter w = ImageStart(5, 2);
                         LzwOptions o;
                         // The decoder has to begin as if a clear code had come first; otherwise
                         // the first pixel would have no table or code width to work with.
                         o.leadingClear = false;
                         WriteSubBlocks(w, LzwEncode({0, 1, 2, 3, 3, 3, 3, 2, 1, 0}, 2, o).bytes);
                         return w.Data();
                     },
                     5, 2, {0, 1, 2, 3, 3, 3, 3, 2, 1, 0}});
    // 6 is {1, 2} in the first table and {3, 3} after the clear codes.
    cases.push_back({"several clear codes in a row restart the table", [] {
                         ByteWriter w = ImageStart(7, 1);
                         CodeStream s(2);
                         // With code size 2 the clear code is 4, the end code 5 and the first free
                         // slot 6. The second 6 names the slot just about to be filled, so it
                         // means the previous string plus its own first pixel, {3, 3}. The seven
                         // pixels are then complete and the closing 5 isn't needed.
                         s.Put({4, 4, 4, 1, 2, 6, 4, 4, 3, 6, 5});
                         WriteSubBlocks(w, s.Bytes());
                         return w.Data();
                     },
                     7, 1, {1, 2, 1, 2, 3, 3, 3}});
    for (int minCodeSize : {8, 11}) {
        // Codes of 9 to 12 bits over one-byte sub-blocks: many span three.
        cases.push_back({minCodeSize == 8 ? "sub-blocks of length 1, code size 8" : "sub-blocks of length 1, code size 11",
                         [=] {
                             ByteWriter w = ImageStart(64, 64, false, minCodeSize);
                             // Sub-blocks are cut without regard to code borders, so bits left
                             // over from one block have to be kept and joined with those of the
                             // next.
                             WriteSubBlocks(w, LzwEncode(random64, minCodeSize).bytes, 1);
                             return w.Data();
                         },
                         64, 64, random64});
    }
    cases.push_back({"table filled to 4096 entries with no clear code", [=] {
                         LzwOptions o;
                         // Code size 8 leaves 4096 - 258 = 3838 free slots. Once they are used up
                         // the decoder must keep the table and the 12-bit width as they are and go
                         // on decoding, which the 5000 extra codes put to the test.
                         o.clearWhenFull = false;
                         const LzwResult lzw = LzwEncode(random128, 8, o);
                         // The stream must really run on well past a full table.
                         EXPECT_EQ(lzw.tableFills, 1);
                         EXPECT_GT(lzw.codes, 4096 - 258 + 5000);
                         ByteWriter w = ImageStart(128, 128, false, 8);
                         WriteSubBlocks(w, lzw.bytes);
                         return w.Data();
                     },
                     128, 128, random128});
    cases.push_back({"code size 2", [] { return SimpleGif(4, 3, {0, 1, 2, 3, 3, 2, 1, 0, 0, 0, 0, 0}, 2); }, 4, 3,
                     {0, 1, 2, 3, 3, 2, 1, 0, 0, 0, 0, 0}});
    // Root codes above 255 give their low 8 bits: 0x123 -> 0x23, and the
    // entry made from 0x7FF keeps 0xFF as its last pixel.
    cases.push_back({"code size 11 with root codes above 255", [] {
                         ByteWriter w = ImageStart(6, 1, false, 11);
                         CodeStream s(11);
                         // The clear code is 2048, the end code 2049 and the first free slot 2050.
                         // The first two codes give one pixel each and create 2050 from them; the
                         // code 2050 then repeats both. After the end code the remaining two
                         // pixels are 0.
                         s.Put({2048, 0x123, 0x7FF, 2050, 2049});
                         WriteSubBlocks(w, s.Bytes());
                         return w.Data();
                     },
                     6, 1, {0x23, 0xFF, 0x23, 0xFF, 0, 0}});
    // Heights 1 to 4 leave passes empty; from 5 on every pass has rows.
    for (int height = 1; height <= 9; ++height) {
        // File order is every eighth row from 0, every eighth from 4, every fourth from 2, then
        // the odd rows. Height 5 is stored as rows 0, 4, 2, 1, 3, while height 1 has row 0 alone
        // and three empty passes that must be stepped over.
        const auto [bytes, terminator] = ExactImage(3, height, RowNumbers(3, height), 7, true);
        cases.push_back({"interlaced, height " + std::to_string(height), [bytes] { return bytes; }, 3, height,
                         RowNumbers(3, height), terminator});
    }
    {
        const std::vector<uint8_t> pixels = Random(40 * 30, 128, 3);
        // Blocks of 17 bytes spread the codes over many length bytes, so the final position also
        // shows that none of those was read too early or left out.
        const auto [bytes, terminator] = ExactImage(40, 30, pixels, 7, false, 17);
        cases.push_back({"reading stops after the last pixel", [bytes] { return bytes; }, 40, 30, pixels, terminator});
    }
    {
        // Only the upper half is coded, then the terminator.
        std::vector<uint8_t> pixels = Random(8 * 6, 4, 11);
        const std::vector<uint8_t> upper(pixels.begin(), pixels.begin() + 24);
        // Once the terminator has been met, each further request for a code acts as an end code
        // and gives pixel 0, so the lower half is zero and no error is raised.
        std::fill(pixels.begin() + 24, pixels.end(), 0);
        cases.push_back({"data that ends half way", [upper] {
                             ByteWriter w = ImageStart(8, 6);
                             LzwOptions o;
                             o.endCode = false;
                             WriteSubBlocks(w, LzwEncode(upper, 2, o).bytes);
                             w.U8(0x3B);
                             return w.Data();
                         },
                         8, 6, pixels});
    }
    // The end code's pixel is 0; the sub-blocks after it are skipped, and
    // the one bit left in the buffer holds no whole code.
    {
        ByteWriter w = ImageStart(4, 2);
        CodeStream s(2);
        s.Put({4, 1, 2, 3, 5});
        WriteSubBlocks(w, s.Bytes(), 255, false);
        CodeStream more(2);
        // These codes would give pixels of value 3 if they were decoded. The expected zeros show
        // that they are passed over, and the expected position shows that the skipping runs
        // through all the one-byte blocks and their terminator.
        more.Put({4, 3, 3, 3, 3, 3, 3, 3, 3});
        WriteSubBlocks(w, more.Bytes(), 1);
        const auto trailer = static_cast<int64_t>(w.Size());
        w.U8(0x3B);
        cases.push_back({"an end code before the last pixel", [bytes = w.Data()] { return bytes; }, 4, 2,
                         {1, 2, 3, 0, 0, 0, 0, 0}, trailer});
    }
    cases.push_back({"whole codes left in the bit buffer after an end code still decode", [] {
                         ByteWriter w = ImageStart(6, 1);
                         CodeStream s(2);
                         // The five codes take 3 bits each, 15 in all, and arrive in one
                         // sub-block. When the end code 5 is met, 2 and 3 are already in the
                         // buffer, so they still decode after its pixel 0. The later sub-block
                         // with the 1s is skipped, and the last two pixels are 0.
                         s.Put({4, 1, 5, 2, 3});
                         WriteSubBlocks(w, s.Bytes(), 255, false);
                         CodeStream more(2);
                         more.Put({1, 1, 1, 1});
                         WriteSubBlocks(w, more.Bytes());
                         w.U8(0x3B);
                         return w.Data();
                     },
                     6, 1, {1, 0, 2, 3, 0, 0}});
    // 13 is beyond the next free slot 11: decoded as {2, 2} with the
    // previous code then 0, so 12 becomes {0, 2}.
    cases.push_back({"a code beyond the next free slot", [] {
                         ByteWriter w = ImageStart(8, 1, false, 3);
                         CodeStream s(3);
                         // The clear code is 8, the end code 9 and the first free slot 10. Code 2
                         // creates 10 = {1, 2}; 13 gives {2, 2} and stores the same in 11; 11
                         // repeats it and creates 12 from the substituted previous code 0.
                         s.Put({8, 1, 2, 13, 11, 12, 9});
                         WriteSubBlocks(w, s.Bytes());
                         return w.Data();
                     },
                     8, 1, {1, 2, 2, 2, 2, 2, 0, 2}});
    cases.push_back({"the first code after a clear code is not a root code", [] {
                         ByteWriter w = ImageStart(7, 1);
                         CodeStream s(2);
                         // 7: pixel 0; 6 then reads as {0, 0}. After the next
                         // clear the end code comes first: pixel 0 and the
                         // data goes on.
                         s.Put({4, 7, 6, 4, 5, 2, 1});
                         WriteSubBlocks(w, s.Bytes());
                         return w.Data();
                     },
                     7, 1, {0, 0, 0, 0, 2, 1, 0}});
    cases.push_back({"bytes between blocks are skipped; the logical screen is not used", [] {
                         ByteWriter w;
                         WriteHeader(w, 640, 480, DistinctTable(4));
                         // None of these stray bytes, nor the 0x42 below, is a block introducer or
                         // the trailer, so the reader has to step over them one at a time.
                         w.Bytes({0x00, 0xFF, 0x99});
                         WriteGraphicControl(w, false, 0);
                         w.U8(0x42);
                         // The bitmap must have the size of the image, 100 x 50, with neither the
                         // 640 x 480 screen nor the offset 20, 30 added.
                         WriteImageDescriptor(w, 20, 30, 100, 50, false);
                         w.U8(2);
                         std::vector<uint8_t> pixels(100 * 50, 3);
                         WriteSubBlocks(w, LzwEncode(pixels, 2).bytes);
                         w.U8(0x3B);
                         return w.Data();
                     },
                     100, 50, std::vector<uint8_t>(100 * 50, 3)});
    {
        ByteWriter first;
        WriteHeader(first, 4, 2, DistinctTable(4));
        WriteImageDescriptor(first, 0, 0, 4, 1, false);
        first.U8(2);
        WriteSubBlocks(first, LzwEncode({3, 2, 1, 0}, 2).bytes);
        const std::vector<uint8_t> head = first.Data();
        cases.push_back({"a second image and its extension are ignored", [head] {
                             ByteWriter w;
                             w.Bytes(head);
                             WriteGraphicControl(w, true, 2);
                             // The second image has the same size but other indices, so decoding
                             // it over the first would turn the expected 3, 2, 1, 0 into 1s.
                             WriteImageDescriptor(w, 0, 1, 4, 1, false, DistinctTable(4, 9));
                             w.U8(2);
                             WriteSubBlocks(w, LzwEncode({1, 1, 1, 1}, 2).bytes);
                             w.U8(0x3B);
                             return w.Data();
                         },
                         4, 1, {3, 2, 1, 0}});
    }
    return cases;
}

} // namespace

TEST(GifDecode, HandMadeStreams)
{
    for (const DecodeCase& c : DecodeCases()) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = c.build();
        TMemoryStream stream(bytes);
        // A new object for each case, so no table entry or pixel of an earlier case can help a
        // later one to pass.
        TGIF gif;
        ASSERT_NO_THROW(gif.LoadFromStream(stream));
        EXPECT_EQ(gif.GetWidth(), c.width);
        EXPECT_EQ(gif.GetHeight(), c.height);
        EXPECT_EQ(Pixels(gif), c.pixels);
        // Negative means that the case doesn't care where reading ends, for example because its
        // codes don't end exactly at a sub-block border.
        if (c.position >= 0) {
            EXPECT_EQ(stream.Position(), c.position);
        }
    }
}

// ---------------------------------------------------------------------------
// Hostile streams

namespace {

// m = minimum code size; after the first code, every code names the slot
// being filled, so string k is one pixel longer than string k - 1 and the
// chains grow as deep as the table allows.
struct DeepChain {
    std::vector<uint8_t> file;
    // The number of pixels all the codes expand to, not the size of the image, which has to be at
    // least as large.
    int64_t pixelCount = 0;
};

DeepChain DeepestChains(int minCodeSize, uint8_t root, int width, int height)
{
    CodeStream s(minCodeSize);
    s.Put(s.Clear()).Put(root);
    DeepChain chain;
    chain.pixelCount = 1;
    int64_t length = 1;
    // Each round emits the slot number about to be filled, which stands for the previous string
    // plus its first pixel, so the length grows by one. With code size 2 slots 6 to 4095 are
    // filled and the last string has 4091 pixels; together the strings make 1 + 2 + ... + 4091 =
    // 8370186 pixels.
    while (s.NextFree() < 4096) {
        s.Put(s.NextFree());
        chain.pixelCount += ++length;
    }
    // With the table full, the longest string once more.
    s.Put(4095);
    chain.pixelCount += length;
    s.Put(s.End());
    ByteWriter w = ImageStart(width, height, false, minCodeSize);
    WriteSubBlocks(w, s.Bytes());
    w.U8(0x3B);
    chain.file = w.Data();
    return chain;
}

} // namespace

TEST(GifHostile, DeepestChainsStayInTheStack)
{
    const struct {
        int minCodeSize;
        uint8_t root;
        int width;
        int height;
    } cases[] = {{2, 3, 4096, 2050}, {11, 0x41, 2048, 1100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minCodeSize);
        const DeepChain chain = DeepestChains(c.minCodeSize, c.root, c.width, c.height);
        // If the image were too small, decoding would stop at the last pixel before the deepest
        // strings were reached. For code size 2 the chain needs 8374277 pixels and the image has
        // 8396800; for code size 11 it needs 2098175 of 2252800.
        ASSERT_LE(chain.pixelCount, int64_t{c.width} * c.height);
        auto gif = Load(chain.file);
        const std::vector<uint8_t> pixels = Pixels(*gif);
        const auto count = static_cast<size_t>(chain.pixelCount);
        // All strings consist of the root pixel alone, so every coded pixel must equal it. The
        // pixels behind them come after the end code and must be 0.
        EXPECT_EQ(std::count(pixels.begin(), pixels.begin() + static_cast<ptrdiff_t>(count), c.root),
                  static_cast<ptrdiff_t>(count));
        EXPECT_EQ(std::count(pixels.begin() + static_cast<ptrdiff_t>(count), pixels.end(), 0),
                  static_cast<ptrdiff_t>(pixels.size() - count));
    }
}

TEST(GifHostile, EntriesOfAnEarlierLoadAreNeverWalked)
{
    // The first load fills the table with long strings of 3.
    TGIF gif;
    {
        // The same TGIF object is used for both loads, unlike in the other tests, so whatever the
        // decoder keeps between loads is still there the second time.
        const DeepChain chain = DeepestChains(11, 3, 2048, 1100);
        TMemoryStream stream(chain.file);
        gif.LoadFromStream(stream);
    }
    // Right after a clear, 4000 lies beyond the next free slot and 2051 is
    // made anew: neither may reach the old entries.
    ByteWriter w = ImageStart(7, 1, false, 11);
    CodeStream s(11);
    // 2048 clears the table and 2050 is the first free slot, so both 4000 and 2051 name slots that
    // the earlier load had filled. A pixel of value 3 in the result would mean that an old string
    // was used.
    s.Put({2048, 0x10, 4000, 2050, 2051, 2049});
    WriteSubBlocks(w, s.Bytes());
    TMemoryStream stream(w.Data());
    gif.LoadFromStream(stream);
    // 0x10; 4000 -> {10, 10} and makes 2050 = {10, 10} with the previous
    // code then 0; 2050; 2051 = {0, 10}. The old entries hold runs of 3.
    EXPECT_EQ(Pixels(gif), (std::vector<uint8_t>{0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x10}));
}

namespace {

// A plain model of the decoder: strings held whole, bits in a queue.
// Returns the first count pixels, or nullopt where the stream runs out at
// a single-byte read.
std::optional<std::vector<uint8_t>> ModelDecode(const std::vector<uint8_t>& data, int minCodeSize, size_t count)
{
    size_t pos = 0;
    // Set only when a length byte is missing. A sub-block that holds fewer bytes than announced is
    // no error by itself; its bytes are used first, and the failure comes with the next length
    // byte if more data is needed.
    bool readError = false;
    auto readByte = [&]() -> int {
        if (pos >= data.size()) {
            readError = true;
            return 0;
        }
        return data[pos++];
    };
    std::vector<int> bits;
    size_t bitPos = 0;
    bool endOfData = false;
    auto readSubBlock = [&](std::vector<uint8_t>* out) -> size_t {
        const int length = readByte();
        if (readError || length == 0)
            return 0;
        // If the length byte is the very last byte, n is 0 and the caller sees the same result as
        // for a terminator: the data has ended, the remaining pixels become 0 and no read error is
        // recorded.
        const size_t n = std::min<size_t>(length, data.size() - pos);
        if (out)
            out->assign(data.begin() + static_cast<ptrdiff_t>(pos), data.begin() + static_cast<ptrdiff_t>(pos + n));
        pos += n;
        return n;
    };
    const int clear = 1 << minCodeSize;
    const int end = clear + 1;
    int width = minCodeSize + 1;
    int nextFree = clear + 2;
    std::map<int, std::vector<int>> table;
    auto nextCode = [&]() -> int {
        // Blocks are fetched only when the buffer holds less than one code, so the model asks for
        // no byte before it is needed. Reading ahead would report a read error for streams whose
        // pixels are already complete.
        while (bits.size() - bitPos < static_cast<size_t>(width)) {
            // Once the data has ended this keeps answering with the end code, and each one adds a
            // pixel 0 until count is reached.
            if (endOfData)
                return end;
            std::vector<uint8_t> block;
            if (readSubBlock(&block) == 0) {
                endOfData = true;
                return end;
            }
            for (uint8_t b : block)
                for (int i = 0; i < 8; ++i)
                    bits.push_back(b >> i & 1);
        }
        int code = 0;
        for (int i = 0; i < width; ++i)
            code |= bits[bitPos++] << i;
        return code;
    };
    // table.at() throws for an entry that was not made since the last clear, so a mistake in the
    // model would surface as an exception and not as a wrong pixel.
    auto stringOf = [&](int code) { return code < clear ? std::vector<int>{code} : table.at(code); };

    std::vector<uint8_t> out;
    int previous = 0;
    int first = 0;
    bool start = true;
    while (out.size() < count && !readError) {
        // Starting with an assumed clear code sets up the width and table and handles streams with
        // and without a leading clear in one path.
        int code = start ? clear : nextCode();
        start = false;
        if (readError)
            break;
        if (code == clear) {
            width = minCodeSize + 1;
            nextFree = clear + 2;
            table.clear();
            // Runs of clear codes collapse into one. The code that follows creates no entry,
            // because there is no previous string yet.
            do
                code = nextCode();
            while (code == clear && !readError);
            // Anything but a root code becomes 0 here, the end code included. An end code in this
            // place therefore doesn't skip the following sub-blocks, unlike one met further down.
            if (code > clear)
                code = 0;
            previous = first = code;
            out.push_back(static_cast<uint8_t>(code));
            continue;
        }
        if (code == end) {
            // Skips the remaining sub-blocks just once. The bit queue is left alone, so whole
            // codes that were already fetched are still decoded afterwards.
            if (!endOfData) {
                while (readSubBlock(nullptr) != 0) {
                }
                endOfData = true;
            }
            out.push_back(0);
            continue;
        }
        int inCode = code;
        std::vector<int> string;
        // A code equal to nextFree names the string being defined at this moment: the previous
        // string plus its first pixel. A larger code is shown the same way, but counts as code 0
        // when the next entry is built.
        if (code >= nextFree) {
            if (code > nextFree)
                inCode = 0;
            string = stringOf(previous);
            string.push_back(first & 0xFF);
        } else {
            string = stringOf(code);
        }
        first = string[0];
        // The entry is built from previous before that is replaced further down. When all 4096
        // slots are used nothing is added and the old strings stay valid.
        if (nextFree < 4096) {
            std::vector<int> entry = stringOf(previous);
            entry.push_back(first & 0xFF);
            table[nextFree++] = std::move(entry);
            // The width grows as soon as the next slot no longer fits: for code size 2 it starts
            // at 3 bits and becomes 4 once slot 7 is filled. At 12 bits it stays, since no slot
            // beyond 4095 exists.
            if (nextFree >= (1 << width) && width < 12)
                ++width;
        }
        previous = inCode;
        for (int p : string)
            out.push_back(static_cast<uint8_t>(p));
    }
    // A read error wins even if the last pixel was reached in the same step, because the reader
    // throws at the moment the byte is missing.
    if (readError)
        return std::nullopt;
    // The last string may run past the end of the image; the surplus is cut off.
    out.resize(count);
    return out;
}

} // namespace

TEST(GifHostile, RandomCodeStreamsDecodeAsTheModelSays)
{
    // A fixed seed makes a failing round repeatable. All rounds draw from this one generator in
    // sequence, so adding or removing a single call changes every later stream.
    std::mt19937 rng(20240601);
    int decoded = 0;
    int refused = 0;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const int minCodeSize = 2 + static_cast<int>(rng() % 10);
        const int width = 1 + static_cast<int>(rng() % 40);
        const int height = 1 + static_cast<int>(rng() % 40);
        const bool interlaced = rng() % 2 == 0;
        CodeStream s(minCodeSize);
        // At most 1499 codes, while even code size 11 leaves 2046 slots to fill, so the table
        // doesn't become full in this test. That state is covered by the hand-made streams and the
        // deepest chains.
        const int codes = static_cast<int>(rng() % 1500);
        for (int i = 0; i < codes; ++i) {
            // Out of 100 codes about 4 are clears, 2 are end codes and 14 are any value of the
            // current width, many of them beyond the next free slot. The rest lie between 0 and
            // the next free slot inclusive, which keeps the table growing and lets long strings
            // build up.
            const unsigned pick = rng() % 100;
            int code;
            if (pick < 4)
                code = s.Clear();
            else if (pick < 6)
                code = s.End();
            else if (pick < 20)
                code = static_cast<int>(rng() % (1u << s.Width())); // anything the width holds
            else
                code = static_cast<int>(rng() % static_cast<unsigned>(s.NextFree() + 1));
            s.Put(code);
        }
        ByteWriter data;
        const size_t blockSize = 1 + rng() % 255;
        // About one stream in eight lacks its terminator, so a decoder that needs more codes hits
        // the end of the file there.
        WriteSubBlocks(data, s.Bytes(), blockSize, rng() % 8 != 0);
        std::vector<uint8_t> tail = data.Data();
        // The new length is always shorter than the old one and may be 0, which removes even the
        // first length byte.
        if (rng() % 8 == 0 && !tail.empty())
            tail.resize(rng() % tail.size()); // cut anywhere

        ByteWriter file = ImageStart(width, height, interlaced, minCodeSize);
        // No trailer follows, so the file ends exactly where the tail ends and the reader runs out
        // of bytes at the same point as the model.
        file.Bytes(tail);
        const auto count = static_cast<size_t>(width) * height;
        const std::optional<std::vector<uint8_t>> expected = ModelDecode(tail, minCodeSize, count);
        try {
            auto gif = Load(file.Data());
            ASSERT_TRUE(expected.has_value()) << "the model runs out of bytes; the reader does not";
            std::vector<uint8_t> rows = Pixels(*gif);
            // The model returns pixels in file order while the bitmap holds them in display order,
            // so the decoded rows are put back into file order for the comparison.
            if (interlaced)
                rows = InterlaceRows(rows, width, height);
            EXPECT_EQ(rows, *expected);
            ++decoded;
        } catch (const EReadError&) {
            EXPECT_FALSE(expected.has_value()) << "the reader runs out of bytes; the model does not";
            ++refused;
        }
    }
    // Both outcomes were exercised.
    EXPECT_GT(decoded, 100);
    EXPECT_GT(refused, 10);
}

// ---------------------------------------------------------------------------
// Palette and transparency

namespace {

// The colour is global state of TScreen. The destructor removes it, also when an ASSERT leaves the
// test early, so later tests start without a main window colour. It doesn't bring back an earlier
// value, so two of these objects must not be nested.
struct MainWindowColour {
    explicit MainWindowColour(uint32_t rgb) { TScreen::SetMainWindowColor(rgb); }
    ~MainWindowColour() { TScreen::ClearMainWindowColor(); }
};

// Gives a file colour the form of a palette entry, so whole entries can be compared, their fourth
// field included.
TPaletteEntry Entry(const Rgb& c) { return {c.r, c.g, c.b, 4}; }

} // namespace

TEST(GifPalette, ComesFromTheColourTablesWithBlackBeyond)
{
    auto gif = Load(SimpleGif(2, 2, {0, 1, 2, 3}, 2));
    const TPalette& palette = gif->Bitmap()->Palette();
    // Stops the test if the palette is short, because the loops below index it up to 255.
    ASSERT_EQ(palette.size(), 256u);
    const std::vector<Rgb> table = DistinctTable(4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(palette[i], Entry(table[i])) << i;
    for (int i = 4; i < 256; ++i)
        EXPECT_EQ(palette[i], (TPaletteEntry{0, 0, 0, 4})) << i;
    EXPECT_EQ(gif->Bitmap()->PixelFormat(), pf8bit);
}

TEST(GifPalette, LocalTableOfFourOverGlobalTableOf256)
{
    ByteWriter w;
    const std::vector<Rgb> global = DistinctTable(256);
    const std::vector<Rgb> local = DistinctTable(4, 100);
    WriteHeader(w, 2, 2, global);
    WriteImageDescriptor(w, 0, 0, 2, 2, false, local);
    w.U8(8);
    // Indices 4 and 255 lie beyond the local table and are still valid pixels, coloured from the
    // global one.
    WriteSubBlocks(w, LzwEncode({0, 3, 4, 255}, 8).bytes);
    w.U8(0x3B);
    auto gif = Load(w.Data());
    const TPalette& palette = gif->Bitmap()->Palette();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(palette[i], Entry(local[i])) << i;
    // The local table is laid over the global one and doesn't replace it as a whole: entries 0 to
    // 3 change, 4 to 255 keep the global colours.
    for (int i = 4; i < 256; ++i)
        EXPECT_EQ(palette[i], Entry(global[i])) << i;
}

TEST(GifPalette, TransparentIndexTakesTheMainWindowColour)
{
    // Has to exist before the files are loaded, since the colour is looked for in the palette of
    // the loaded bitmap.
    const MainWindowColour colour(0x123456);
    const std::vector<Rgb> table = DistinctTable(8);
    // The extensions are written between the global table and the image descriptor, which is where
    // they can still affect the first image.
    auto file = [&](const std::function<void(ByteWriter&)>& extensions) {
        ByteWriter w;
        WriteHeader(w, 3, 1, table);
        extensions(w);
        WriteImageDescriptor(w, 0, 0, 3, 1, false);
        w.U8(3);
        WriteSubBlocks(w, LzwEncode({5, 7, 5}, 3).bytes);
        w.U8(0x3B);
        return w.Data();
    };
    // An index of -1 equals no palette position, so in those cases all 256 entries are expected to
    // keep the colours of the file.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool transparent;
        int index;
    } cases[] = {
        {"no graphic control extension", file([](ByteWriter&) {}), false, -1},
        {"flag clear", file([](ByteWriter& w) { WriteGraphicControl(w, false, 5); }), false, -1},
        {"flag set, index 5", file([](ByteWriter& w) { WriteGraphicControl(w, true, 5); }), true, 5},
        {"the last flagged extension wins", file([](ByteWriter& w) {
             // 3 is replaced by 7, and the final extension, whose flag is clear, neither switches
             // transparency off nor changes the index to 1.
             WriteGraphicControl(w, true, 3);
             WriteGraphicControl(w, true, 7);
             WriteGraphicControl(w, false, 1);
         }),
         true, 7},
        {"index beyond the file's table", file([](ByteWriter& w) { WriteGraphicControl(w, true, 200); }), true, 200},
        {"data too short to hold the index", file([](ByteWriter& w) { w.Bytes({0x21, 0xF9, 2, 0x01, 0x00, 0}); }),
         false, -1},
        {"other extensions are read past", file([](ByteWriter& w) {
             w.Bytes({0x21, 0xFE, 3, 'a', 'b', 'c', 0});               // comment
             // The four bytes have the layout of graphic control data with the flag set and index
             // 5. A reader that ignored the extension's label would wrongly make index 5
             // transparent.
             w.Bytes({0x21, 0xFF, 4, 0x01, 0xFF, 0xFF, 0x05, 0});      // application
             w.Bytes({0x21, 0xF9, 0});                                  // no data at all
         }),
         false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gif = Load(c.bytes);
        EXPECT_EQ(gif->TransparentFlag(), c.transparent);
        if (c.transparent) {
            EXPECT_EQ(gif->TransparentIndex(), c.index);
        }
        const TPalette& palette = gif->Bitmap()->Palette();
        for (int i = 0; i < 256; ++i) {
            const TPaletteEntry file = i < 8 ? Entry(table[i]) : TPaletteEntry{0, 0, 0, 4};
            // The window colour 0x123456 is split into red 0x12, green 0x34 and blue 0x56. For
            // index 200 it lands on an entry that would otherwise be black.
            const TPaletteEntry expected = i == c.index ? TPaletteEntry{0x12, 0x34, 0x56, 4} : file;
            EXPECT_EQ(palette[i], expected) << i;
        }
        // Transparency changes the palette alone; the pixels keep their indices.
        EXPECT_EQ(Pixels(*gif), (std::vector<uint8_t>{5, 7, 5}));
    }
}

TEST(GifPalette, WithoutAMainWindowTheButtonFaceIsUsed)
{
    ByteWriter w;
    WriteHeader(w, 1, 1, DistinctTable(2));
    WriteGraphicControl(w, true, 1);
    WriteImageDescriptor(w, 0, 0, 1, 1, false);
    w.U8(2);
    WriteSubBlocks(w, LzwEncode({1}, 2).bytes);
    auto gif = Load(w.Data());
    // Holds as long as no main window colour is set, which is why the tests that set one do it
    // through MainWindowColour. The value is unpacked as red, green and blue from the highest byte
    // down.
    const uint32_t face = TScreen::ButtonFaceColor();
    EXPECT_EQ(gif->Bitmap()->Palette()[1], (TPaletteEntry{static_cast<uint8_t>(face >> 16),
                                                          static_cast<uint8_t>(face >> 8),
                                                          static_cast<uint8_t>(face), 4}));
}

TEST(GifPalette, DrawShowsThePaletteColours)
{
    const MainWindowColour colour(0x00FF00);
    ByteWriter w;
    WriteHeader(w, 2, 1, {{255, 0, 0}, {0, 0, 255}});
    WriteGraphicControl(w, true, 1);
    WriteImageDescriptor(w, 0, 0, 2, 1, false);
    w.U8(2);
    WriteSubBlocks(w, LzwEncode({0, 1}, 2).bytes);
    auto gif = Load(w.Data());
    // Twice the image size in both directions, so drawing has to stretch: each source pixel covers
    // a 2 x 2 square.
    QImage target(4, 2, QImage::Format_RGB32);
    target.fill(Qt::white);
    {
        // The inner scope ends the painter before the image is read and filled again.
        QPainter painter(&target);
        TCanvas canvas(painter);
        gif->Draw(canvas, {0, 0, 4, 2});
    }
    EXPECT_EQ(target.pixel(0, 0) & 0xFFFFFF, 0xFF0000u);
    // The file's own colour for index 1 is blue; green can only come from the window colour set
    // above.
    EXPECT_EQ(target.pixel(3, 1) & 0xFFFFFF, 0x00FF00u); // the transparent colour shows the window
    // Without an image nothing is drawn.
    target.fill(Qt::white);
    {
        TGIF empty;
        QPainter painter(&target);
        TCanvas canvas(painter);
        empty.Draw(canvas, {0, 0, 4, 2});
    }
    EXPECT_EQ(target.pixel(1, 1) & 0xFFFFFF, 0xFFFFFFu);
}

// ---------------------------------------------------------------------------
// Public corpus

namespace {

// The colour table the first image is shown with, read independently of
// the reader: the global table, overlaid by the image's local table.
std::vector<Rgb> FirstImageTable(const std::vector<uint8_t>& b)
{
    std::vector<Rgb> table(256);
    // Returns the offset just past the table, so the caller can go on walking from there. Reads
    // through at() turn a truncated file into an exception.
    auto readTable = [&](size_t at, int entries) {
        for (int i = 0; i < entries; ++i)
            table[i] = {b.at(at + 3 * i), b.at(at + 3 * i + 1), b.at(at + 3 * i + 2)};
        return at + 3 * static_cast<size_t>(entries);
    };
    // The signature and screen descriptor take 13 bytes. Bit 7 of byte 10 tells whether a global
    // table follows, and its low three bits give the size: 0 means 2 entries, 7 means 256.
    size_t p = 13;
    if (b.at(10) & 0x80)
        p = readTable(p, 2 << (b[10] & 7));
    while (b.at(p) != 0x2C) {
        if (b[p] == 0x21) {
            // Skips introducer and label, then each sub-block with its length byte, and stops on
            // the terminator, which the increment below passes. For 21 FE 03 a b c 00 the offset
            // goes from 0 to 2, then 6, then 7.
            p += 2;
            while (b.at(p) != 0)
                p += b[p] + 1u;
        }
        ++p;
    }
    // The flags are the last of the descriptor's ten bytes, counted with its introducer. A local
    // table starts right behind them and overwrites only as many entries as it has.
    if (b.at(p + 9) & 0x80)
        readTable(p + 10, 2 << (b[p + 9] & 7));
    return table;
}

// Decodes checks the size alone, Empty wants a load without exception that leaves no image, and
// Refuses compares the exception's class and message.
enum class Outcome { Reference, Decodes, Empty, Refuses };

struct CorpusRule {
    Outcome outcome;
    const char* className = nullptr; // Refuses
    const char* message = nullptr;
    int width = 0;                    // Decodes
    int height = 0;
};

// Files the manifest expects refused, or leaves open: what this reader's
// own rules give. Every other image row must match its reference.
const std::map<std::string, CorpusRule>& CorpusRules()
{
    // Keys have to equal the manifest's paths exactly. A file that isn't found here is compared
    // with its reference instead, so a misspelt key shows up as a failure of that file.
    static const std::map<std::string, CorpusRule> rules = {
        // An end code after one pixel: the rest is pixel 0, no error.
        {"gif/wuffs/pixel-data-not-enough.gif", {Outcome::Decodes, nullptr, nullptr, 2, 2}},
        {"gif/imagetestsuite/fc3e2b992c559055267e26dc23e484c0.gif", {Outcome::Decodes, nullptr, nullptr, 100, 45}},
        // Files cut inside the image data: the next length byte is missing.
        {"gif/wuffs/hippopotamus.interlaced.truncated.gif", {Outcome::Refuses, "EReadError", "Stream read error"}},
        {"gif/giflib/cve-2005-2974-partial-treescap.gif", {Outcome::Refuses, "EReadError", "Stream read error"}},
        {"gif/giflib/cve-2019-15133-zero-height-treescap.gif",
         {Outcome::Refuses, "ENotGIF", "Invalid image size: 40 x 0"}},
        {"gif/pillow/zero_width.gif", {Outcome::Refuses, "ENotGIF", "Invalid code size: 143"}},
        {"gif/pillow/decompression_bomb.gif", {Outcome::Refuses, "ENotGIF", "Invalid code size: 143"}},
        {"gif/wuffs/no-frames.gif", {Outcome::Refuses, "ENotGIF", "Not a .GIF file"}},
        {"gif/imagetestsuite/2b5bc31d84703bfb9f371925f0e3e57d.gif",
         {Outcome::Refuses, "ENotGIF", "Invalid code size: 72"}},
        {"gif/imagetestsuite/ce774930ac70449f38a18789c70095b8.gif",
         {Outcome::Refuses, "ENotGIF", "Invalid code size: 0"}},
        {"gif/imagetestsuite/d5a0175c07418852152ef33a886a5029.gif",
         {Outcome::Refuses, "ENotGIF", "Not a .GIF file (\"GIF\" not first three characters"}},
        // Ends inside the logical screen descriptor.
        {"gif/imagetestsuite/e34116d68f49c7852b362ec72a636df5.gif", {Outcome::Empty}},
    };
    return rules;
}

// The first image in colour as the viewer shows it, except that
// transparent pixels take the file's colour, as the reference does, where
// the viewer shows the window's: they are checked by index.
testsupport::Image Shown(const TGIF& gif, const std::vector<uint8_t>& bytes)
{
    const std::vector<Rgb> table = FirstImageTable(bytes);
    const TPalette& palette = gif.Bitmap()->Palette();
    testsupport::Image image{gif.GetWidth(), gif.GetHeight(), {}, {}};
    for (const uint8_t index : Pixels(gif)) {
        // The index counts only together with the flag; without it a pixel that happens to have
        // the same index keeps its palette colour.
        const bool transparent = gif.TransparentFlag() && index == gif.TransparentIndex();
        const Rgb c = transparent ? table[index] : Rgb{palette[index].Red, palette[index].Green, palette[index].Blue};
        image.rgb.insert(image.rgb.end(), {c.r, c.g, c.b});
    }
    return image;
}

bool Compared(const testsupport::ManifestRow& row) { return CorpusRules().count(row.path) == 0; }

class GifCorpus : public testsupport::CorpusTest {};

} // namespace

TEST_P(GifCorpus, EveryFileAsTheReadersRulesSay)
{
    const std::vector<uint8_t> bytes = Bytes();
    const auto rule = CorpusRules().find(Row().path);
    if (rule == CorpusRules().end()) {
        // A manifest row with "-" has no reference image, so such a file needs an entry in
        // CorpusRules(), as does each file that the manifest wants refused.
        ASSERT_NE(Row().reference, "-") << "no rule and no reference for this file";
        ASSERT_FALSE(Row().MustRefuse());
        std::unique_ptr<TGIF> gif;
        ASSERT_NO_THROW(gif = Load(bytes));
        EXPECT_TRUE(testsupport::MatchesReference(Shown(*gif, bytes), Reference()));
        return;
    }
    const CorpusRule& r = rule->second;
    if (r.outcome == Outcome::Refuses) {
        const std::optional<Failure> failure = LoadFailure(bytes);
        ASSERT_TRUE(failure.has_value());
        EXPECT_STREQ(failure->className, r.className);
        EXPECT_EQ(failure->message, r.message);
    } else if (r.outcome == Outcome::Empty) {
        std::unique_ptr<TGIF> gif;
        ASSERT_NO_THROW(gif = Load(bytes));
        EXPECT_TRUE(gif->GetEmpty());
    } else {
        std::unique_ptr<TGIF> gif;
        ASSERT_NO_THROW(gif = Load(bytes));
        EXPECT_EQ(gif->GetWidth(), r.width);
        EXPECT_EQ(gif->GetHeight(), r.height);
    }
}

INSTANTIATE_CORPUS_TEST(Corpus, GifCorpus, "gif");

// The rules are for the few files the manifest leaves open: most of the
// corpus is compared with its references.
TEST(GifCorpusRules, LeaveMostFilesToTheirReferences)
{
    REQUIRE_SHARED_CORPUS();
    int compared = 0;
    for (const testsupport::ManifestRow& row : testsupport::Manifest("gif"))
        compared += Compared(row);
    // Keeps the rule table from growing until little of the corpus is compared pixel by pixel.
    // Each row without a rule adds 1.
    EXPECT_GE(compared, 25);
}

// The Properties dialog on the offscreen platform: what each kind of file
// and picture shows, the number formats, the optional pages, the layout of
// the labels, the keyboard, and the main window's File, Properties...
#include "app/img_form.h"
#include "ByteWriter.h"
#include "core/Exception.h"
#include "core/TStream.h"
#include "dialogs/img_prop.h"
#include "display/DisplayDepth.h"
#include "ExifFixtures.h"
#include "formats/TQRNImage.h"
#include "formats/TQRNJPEGImage.h"
#include "GifFixtures.h"
#include "graphics/TBitmap.h"
#include "graphics/TPicture.h"
#include "JpegFixtures.h"
#include "MetafileFixtures.h"
#include "PngFixtures.h"
#include "TestSupport.h"
#include "TgaFixtures.h"
#include "WidgetTree.h"
#include "ui/TApplication.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A transparent or opaque GIF of width x height, padded after its trailer to
// exactly fileSize bytes.
std::vector<uint8_t> GifFile(int width, int height, bool transparent, uint8_t index, size_t fileSize)
{
    using namespace giffixtures;
    // Every pixel has colour index 3, whatever index the graphic control names, so a transparent
    // file made here need not hold a see-through pixel. The dialog reports the declared flag and
    // index, which is all the cases compare.
    ByteWriter w;
    WriteHeader(w, static_cast<uint16_t>(width), static_cast<uint16_t>(height), DistinctTable(16));
    WriteGraphicControl(w, transparent, index);
    WriteImageDescriptor(w, 0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height), false);
    // Four bits address the 16 entries of the table written in the header. The same 4 goes to
    // LzwEncode, because the decoder derives its clear and end codes from this byte and would
    // misread the stream if the two differed.
    w.U8(4); // minimum code size
    WriteSubBlocks(w, LzwEncode(std::vector<uint8_t>(static_cast<size_t>(width) * height, 3), 4).bytes);
    w.U8(0x3B);
    // A fileSize below the natural length, 0 included, leaves the file as it is: nothing is cut.
    // The padding lets a case fix its ratio, as 100 x 100 pixels in exactly 2000 bytes give
    // 5.00:1.
    if (w.Size() < fileSize)
        w.Fill(fileSize - w.Size(), 0);
    return w.Data();
}

// A Targa file with its pixels (all zero) in full.
std::vector<uint8_t> TgaFile(const tgafixtures::TgaFields& f)
{
    // Depth counts in whole bytes, so 24 gives 3 and 16 gives 2. For 640 x 480 at 24 bits that is
    // 921600 bytes, and the 18-byte header brings the file to the 921618 that TopDownTga24
    // expects.
    const size_t pixels = size_t{f.width} * f.height * (f.pixelDepth / 8u);
    return tgafixtures::TgaFile(f, std::vector<uint8_t>(pixels, 0));
}

// A JPEG of the given stored size; the header's size fields may then be
// raised to storedWidth x storedHeight (the graphic reads only the header
// until it is drawn, which the dialog never does).
std::vector<uint8_t> JpegFile(int width, int height, int storedWidth = 0, int storedHeight = 0)
{
    JpegFixture f;
    f.width = width;
    f.height = height;
    std::vector<uint8_t> bytes = EncodeJpeg(f);
    // storedWidth alone decides whether the header is patched; a storedHeight given without it is
    // ignored.
    if (storedWidth > 0) {
        // Looks for the baseline frame header, FF C0. The bound of i + 8 keeps the last byte
        // patched below inside the file. If the encoder wrote another kind of frame the marker
        // would not be found, and the bytes would come back with their true size.
        for (size_t i = 0; i + 8 < bytes.size(); ++i)
            if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
                // FF C0, length (2), precision (1), height (2), width (2), big-endian.
                bytes[i + 5] = static_cast<uint8_t>(storedHeight >> 8);
                // Big-endian halves: 60000 is 0xEA60, so EA goes in the first byte and 60 in the
                // second.
                bytes[i + 6] = static_cast<uint8_t>(storedHeight);
                bytes[i + 7] = static_cast<uint8_t>(storedWidth >> 8);
                bytes[i + 8] = static_cast<uint8_t>(storedWidth);
                // Stops at the first match, so that a later FF C0 pair is not overwritten.
                break;
            }
    }
    return bytes;
}

// An icon file holding one 32-bit image of width x height, all clear, with
// an all-zero AND mask.
std::vector<uint8_t> IconFile(uint8_t width, uint8_t height)
{
    // The AND mask has one bit a pixel, and its rows are padded to 32 bits. A width of 2 gives (2
    // + 31) / 32 * 4 = 4 bytes a row.
    const uint32_t maskRow = (width + 31u) / 32u * 4u;
    // Header, colour rows and mask together: a 2 x 3 icon needs 40 + 24 + 12 = 76 bytes. The
    // directory entry states this size, so it has to agree with what is written below.
    const uint32_t imageBytes = 40u + width * height * 4u + maskRow * height;
    ByteWriter f;
    f.U16(0).U16(1).U16(1);                              // ICONDIR: reserved, type icon, 1 image
    f.U8(width).U8(height).U8(0).U8(0);                  // entry: width, height, colours, reserved
    // The offset of 22 is the 6-byte directory header plus one 16-byte entry; a second image would
    // move it.
    f.U16(1).U16(32).U32(imageBytes).U32(22);            // planes, bits, bytes, offset
    // The icon format counts the colour rows and the mask rows together in this height, hence 2 *
    // height, while the directory entry above keeps the plain height.
    f.U32(40).I32(width).I32(2 * height).U16(1).U16(32); // BITMAPINFOHEADER, height doubled
    f.U32(0).U32(0).I32(0).I32(0).U32(0).U32(0);
    f.Fill(size_t{width} * height * 4, 0);               // colour rows, B G R A
    f.Fill(size_t{maskRow} * height, 0);                 // AND mask
    return f.Data();
}

// A placeable Windows metafile of 960 x 480 units at 960 units per inch,
// 96 x 48 pixels, that draws one rectangle.
std::vector<uint8_t> WmfFile()
{
    // 960 units at 960 to the inch are one inch, which is 96 pixels at 96 dots per inch; 480 units
    // are half of that, 48 pixels.
    ByteWriter f;
    metafilefixtures::WmfHeaders(f, 960, 480, 960, 1);
    metafilefixtures::WmfRecord(f, 0x041B, {480, 960, 0, 0}); // Rectangle bottom, right, top, left
    metafilefixtures::WmfRecord(f, 0x0000, {});               // end
    return f.Data();
}

std::shared_ptr<TBitmap> Bitmap(int width, int height, TPixelFormat format)
{
    // Sets the size and format and leaves the pixels alone: the cases built on it compare sizes,
    // bit depths and byte counts.
    auto bitmap = std::make_shared<TBitmap>();
    bitmap->SetSize(width, height, format);
    return bitmap;
}

// A Targa graphic whose header passed once and whose last header, read
// after it, was refused: the graphic keeps HeaderValid and shows the last
// header read. It is the only way a header the reader refuses (an
// interlaced one, another image type) reaches the dialog's page.
std::shared_ptr<TQRNImage> TgaWithRefusedHeader(const tgafixtures::TgaFields& refused)
{
    // The order matters. The good file has to be loaded first so that HeaderValid is set; the
    // second load then throws but leaves its header fields behind in the same object. With the
    // refused file alone there would be no TGA page, as TgaWhoseHeaderNeverPassedHasNoPage shows.
    auto tga = std::make_shared<TQRNImage>();
    const std::vector<uint8_t> good = TgaFile({});
    TMemoryStream first(good.data(), good.size());
    tga->LoadFromStream(first);
    const std::vector<uint8_t> bad = TgaFile(refused);
    TMemoryStream second(bad.data(), bad.size());
    // Both checks guard the set-up itself. If the reader began to accept this header, or to clear
    // HeaderValid on failure, the cases using it would no longer test what their names say.
    EXPECT_THROW(tga->LoadFromStream(second), ENotValidImage);
    EXPECT_TRUE(tga->HeaderValid());
    return tga;
}

// What one showing is handed: the file name (written to disk by the case)
// and the picture.
struct Scene {
    // Stays empty when a case sets no file, which is how NoFileYet reaches the dialog.
    std::string fileName;
    TPicture picture;
};

// One row of the parameterised test. make is stored and not run while the table is built; the test
// body calls it with its own TempDir, so the files exist just for that test. The other fields are
// the expected results, apart from locale and displayBits, which are settings applied before the
// dialog is shown.
struct ShowCase {
    std::string name;
    std::function<void(const TempDir&, Scene&)> make;
    // The caption; "" means "Properties for " and the file's name part.
    std::string caption;
    // Whether the file page shows its contents. When false, the test also skips the file name and
    // folder labels.
    bool contents = true;
    bool tgaTab = false;
    bool gifTab = false;
    // The page of a format's own facts, and its tab's text.
    const char* formatTab = nullptr;
    // Expected text by the label's object name, as findChild looks it up. A name that matches no
    // label fails the test, so a renamed label cannot drop out of the checks unnoticed.
    std::map<std::string, std::string> texts;
    // Fixed for each case, so the separators in the ratio do not depend on the machine running the
    // test.
    const char* locale = "en_US";
    int32_t displayBits = 32;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const ShowCase& c, std::ostream* os) { *os << c.name; }

// Writes bytes as name and loads it through the registry, as the main
// window does.
std::function<void(const TempDir&, Scene&)> Loaded(std::string name, std::vector<uint8_t> bytes)
{
    // The name and bytes are captured by value, because the lambda runs long after Cases() has
    // returned and its locals are gone.
    return [name, bytes](const TempDir& dir, Scene& s) {
        s.fileName = dir.Write(name, bytes).string();
        s.picture.LoadFromFile(s.fileName);
    };
}

// Writes a file of fileSize bytes as name and hands the dialog graphic.
std::function<void(const TempDir&, Scene&)> Shown(std::string name, size_t fileSize,
                                                 std::function<std::shared_ptr<TGraphic>()> graphic)
{
    // The file's content is filler that is no picture, so the figures for the picture can come
    // only from the graphic, and the file supplies its name, folder and size. graphic() is called
    // here, not while the table is built, so the expectations inside a maker such as
    // TgaWithRefusedHeader count towards the running test.
    return [name, fileSize, graphic](const TempDir& dir, Scene& s) {
        s.fileName = dir.Write(name, std::vector<uint8_t>(fileSize, 0x5A)).string();
        s.picture.SetGraphic(graphic());
    };
}

// Loads like Loaded and then sets the decode's scale and pixel format on the graphic, the two
// settings that the JPEG rows of the dialog depend on.
std::function<void(const TempDir&, Scene&)> JpegAt(std::string name, std::vector<uint8_t> bytes, TJPEGScale scale,
                                                   TJPEGPixelFormat format)
{
    return [name, bytes, scale, format](const TempDir& dir, Scene& s) {
        s.fileName = dir.Write(name, bytes).string();
        s.picture.LoadFromFile(s.fileName);
        auto* jpeg = dynamic_cast<TQRNJPEGImage*>(s.picture.Graphic());
        // A failed ASSERT leaves this lambda only; the test body carries on with the picture as
        // loaded.
        ASSERT_NE(jpeg, nullptr);
        jpeg->SetScale(scale);
        jpeg->SetPixelFormat(format);
    };
}

// Sets the four fields that the cases vary and leaves the others at the fixture's defaults, among
// them image type 2, which TopDownTga24 sees as "2  (Raw RGB)".
tgafixtures::TgaFields Tga(uint16_t width, uint16_t height, uint8_t depth, uint8_t descriptor)
{
    tgafixtures::TgaFields f;
    f.width = width;
    f.height = height;
    f.pixelDepth = depth;
    f.descriptor = descriptor;
    return f;
}

// The cases name only the fields that differ from the defaults; GCC 12
// warns about every member a designated initialiser leaves to its default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
std::vector<ShowCase> Cases()
{
    std::vector<ShowCase> cases;
    auto add = [&](ShowCase c) { cases.push_back(std::move(c)); };

    // Nothing to describe: the caption says so, the file page stays empty.
    add({.name = "NoFileYet",
         .make = [](const TempDir&, Scene&) {},
         .caption = "(no file currently selected)",
         .contents = false});
    // The picture is still loaded when the dialog opens; only the file on disk has gone. The
    // expected result is the same as for no file at all, so a loaded picture is not enough to fill
    // the page.
    add({.name = "FileGoneSinceLoading",
         .make =
             [](const TempDir& dir, Scene& s) {
                 Loaded("gone.gif", GifFile(4, 4, true, 1, 0))(dir, s);
                 fs::remove(s.fileName);
             },
         .caption = "(no file currently selected)",
         .contents = false});

    // 100 x 100 pixels at 8 bits are 10000 image bytes, and 10000 / 2000 gives the ratio 5.00.
    add({.name = "TransparentGif",
         .make = Loaded("pic.gif", GifFile(100, 100, true, 5, 2000)),
         .gifTab = true,
         .texts = {{"lblFilename", "pic.gif"},
                   {"lblFileSize", "2000 bytes"},
                   {"lblImgWidth", "100"},
                   {"lblImgHeight", "100"},
                   {"lblInputBits", "8"},
                   {"lblImageBytes", "10000"},
                   {"lblCompression", "5.00:1"},
                   {"lblDisplayBits", "32"},
                   {"lblTransparent", "Yes"},
                   {"lblTransparentIndex", "5"}}});
    // The graphic control block still carries index 5, but with its transparency flag off the
    // dialog must answer N/A and not 5.
    add({.name = "OpaqueGif",
         .make = Loaded("opaque.gif", GifFile(30, 20, false, 5, 0)),
         .gifTab = true,
         .texts = {{"lblImgWidth", "30"},
                   {"lblImgHeight", "20"},
                   {"lblImageBytes", "600"},
                   {"lblTransparent", "No"},
                   {"lblTransparentIndex", "N/A"}}});

    // Targa: the general rows from the file, the page from its header.
    add({.name = "TopDownTga24",
         .make = Loaded("photo.tga", TgaFile(Tga(640, 480, 24, 0x20))),
         .tgaTab = true,
         .texts = {{"lblFileSize", "921618 bytes"},
                   {"lblInputBits", "24"},
                   {"lblImageBytes", "921600"},
                   {"lblCompression", "1.00:1"},
                   {"lblWidth", "640"},
                   {"lblHeight", "480"},
                   {"lblIDLength", "0"},
                   {"lblCoMapType", "0  (none)"},
                   {"lblImageType", "2  (Raw RGB)"},
                   {"lblIndex", "0"},
                   {"lblLength", "0"},
                   {"lblXOrigin", "0"},
                   {"lblYOrigin", "0"},
                   {"lblPixelSize", "24"},
                   {"lblBits", "20 (hex)"},
                   {"lblPixelAttributes", "00 (hex)"},
                   {"lblOrigin", "upper left"},
                   {"lblInterlace", "none"}}});
    {
        // Every 16-bit field differs in its two bytes, so byte order shows.
        tgafixtures::TgaFields f = Tga(3, 2, 16, 0x08);
        // The ID and the colour map take up bytes between the header and the pixels. They must not
        // count as image: 3 x 2 pixels at 2 bytes still give 12.
        f.idLength = 3;
        f.colorMapType = 1;
        // 0x0201 reads as 513; with its bytes swapped it would be 258.
        f.colorMapStart = 0x0201;
        f.colorMapLength = 2;
        f.colorMapDepth = 24;
        // 300 is 0x012C, which swapped would read 11265.
        f.xOrigin = 300;
        // The largest 16-bit value checks the sign instead: read as a signed number it would show
        // as -1.
        f.yOrigin = 65535;
        // Descriptor 0x08 has bit 5 clear, so the origin is lower left, and its low four bits give
        // the pixel attributes 08. Colour map type 1 shows as the bare number, while type 0 has
        // "(none)" after it.
        add({.name = "BottomUpTga16WithColourMap",
             .make = Loaded("small.tga", TgaFile(f)),
             .tgaTab = true,
             .texts = {{"lblInputBits", "16"},
                       {"lblImageBytes", "12"},
                       {"lblWidth", "3"},
                       {"lblHeight", "2"},
                       {"lblIDLength", "3"},
                       {"lblCoMapType", "1"},
                       {"lblIndex", "513"},
                       {"lblLength", "2"},
                       {"lblXOrigin", "300"},
                       {"lblYOrigin", "65535"},
                       {"lblPixelSize", "16"},
                       {"lblBits", "08 (hex)"},
                       {"lblPixelAttributes", "08 (hex)"},
                       {"lblOrigin", "lower left"},
                       {"lblInterlace", "none"}}});
    }
    // Headers for TgaWithRefusedHeader. texts names just the labels that an entry is about.
    struct Refused {
        const char* name;
        uint8_t imageType;
        uint8_t descriptor;
        std::map<std::string, std::string> texts;
    };
    // The descriptor splits into bits 0-3 for the attributes, bit 5 for the origin and bits 6-7
    // for the interlace. 0xC8 is 1100 1000: attributes 08, lower left, interlace 3, which is
    // unknown. 0x48 has interlace 1, two way, and 0x88 has 2, four way. 0xAF is 1010 1111:
    // attributes 0F and, with bit 5 set, upper left.
    const Refused refused[] = {
        {"TgaDescriptorC8", 2, 0xC8,
         {{"lblBits", "C8 (hex)"}, {"lblPixelAttributes", "08 (hex)"}, {"lblOrigin", "lower left"},
          {"lblInterlace", "(unknown)"}}},
        {"TgaDescriptor48", 2, 0x48, {{"lblBits", "48 (hex)"}, {"lblInterlace", "two way"}}},
        {"TgaDescriptor88", 2, 0x88, {{"lblBits", "88 (hex)"}, {"lblInterlace", "four way"}}},
        {"TgaDescriptorAF", 2, 0xAF,
         {{"lblBits", "AF (hex)"}, {"lblPixelAttributes", "0F (hex)"}, {"lblOrigin", "upper left"}}},
        {"TgaImageType0", 0, 0, {{"lblImageType", "0 (unknown)"}}},
        {"TgaImageType1", 1, 0, {{"lblImageType", "1  (Map RGB)"}}},
        {"TgaImageType10", 10, 0, {{"lblImageType", "10  (Raw Encode)"}}},
        {"TgaImageType11", 11, 0, {{"lblImageType", "11  (Mono Encode)"}}},
    };
    for (const Refused& r : refused) {
        // A fresh f in each pass, captured by value below, so each case keeps its own header.
        tgafixtures::TgaFields f = Tga(2, 2, 24, r.descriptor);
        f.imageType = r.imageType;
        add({.name = r.name,
             .make = Shown("refused.tga", 30, [f] { return TgaWithRefusedHeader(f); }),
             .tgaTab = true,
             .texts = r.texts});
    }
    // The counterpart of the refused headers above: the same class of graphic, but with no good
    // load before the refused one. The TGA tab must stay hidden although the graphic is a Targa
    // and the file is named .tga, and the source bits show as 8, not the 32 of the refused header.
    add({.name = "TgaWhoseHeaderNeverPassedHasNoPage",
         .make = Shown("refused.tga", 30,
                       [] {
                           auto tga = std::make_shared<TQRNImage>();
                           const std::vector<uint8_t> bad = TgaFile(Tga(2, 2, 32, 0));
                           TMemoryStream stream(bad.data(), bad.size());
                           EXPECT_THROW(tga->LoadFromStream(stream), ENotValidImage);
                           return tga;
                       }),
         .texts = {{"lblInputBits", "8"}}});

    // JPEG: the decoded size scaled back up by the decode's scale.
    add({.name = "JpegQuarter",
         .make = JpegAt("big.jpg", JpegFile(1000, 800), jsQuarter, jf24Bit),
         .texts = {{"lblImgWidth", "1000"},
                   {"lblImgHeight", "800"},
                   {"lblInputBits", "24"},
                   {"lblImageBytes", "2400000"}}});
    // Half of 1001 rounds up to 501 on decoding, and 501 * 2 is 1002, one more than the file's
    // width. The byte count follows the shown width: 1002 * 16 * 1 = 16032.
    add({.name = "JpegHalfOfAnOddWidth",
         .make = JpegAt("odd.jpeg", JpegFile(1001, 16), jsHalf, jf8Bit),
         .texts = {{"lblImgWidth", "1002"},
                   {"lblImgHeight", "16"},
                   {"lblInputBits", "8"},
                   {"lblImageBytes", "16032"}}});
    // Decoded to 10 x 8 and scaled back by 8 to 80 x 64; at 3 bytes a pixel that makes 15360.
    add({.name = "JpegEighth",
         .make = JpegAt("small.jpg", JpegFile(80, 64), jsEighth, jf24Bit),
         .texts = {{"lblImgWidth", "80"}, {"lblImgHeight", "64"}, {"lblImageBytes", "15360"}}});
    // At full size nothing is rounded, so odd dimensions come back as they are: 33 * 7 * 3 = 693.
    add({.name = "JpegFullSize",
         .make = JpegAt("full.jpg", JpegFile(33, 7), jsFullSize, jf24Bit),
         .texts = {{"lblImgWidth", "33"}, {"lblImgHeight", "7"}, {"lblImageBytes", "693"}}});
    // Past 2 GiB of pixels: the true count, not a wrapped 32-bit one.
    add({.name = "JpegPast32Bits",
         .make = JpegAt("huge.jpg", JpegFile(16, 16, 60000, 60000), jsEighth, jf24Bit),
         .texts = {{"lblImgWidth", "60000"}, {"lblImgHeight", "60000"}, {"lblImageBytes", "10800000000"}}});

    // Platform bitmaps count their own format; 1 and 4 bits count as 8.
    struct Bmp {
        // bits and bytes are the expected label texts, not inputs.
        const char* name;
        int width;
        int height;
        TPixelFormat format;
        const char* bits;
        const char* bytes;
    };
    // The count is width * height * bits / 8, rounded down. Three 15-bit pixels are 45 bits and
    // give 5 bytes, where 16-bit ones give 6. The 1-bit and 4-bit rows expect 100 bytes for 10 x
    // 10, the same as 8 bits.
    const Bmp bitmaps[] = {
        {"Bitmap1Bit", 10, 10, pf1bit, "8", "100"},   {"Bitmap4Bit", 10, 10, pf4bit, "8", "100"},
        {"Bitmap8Bit", 10, 10, pf8bit, "8", "100"},   {"Bitmap15BitTruncates", 3, 1, pf15bit, "15", "5"},
        {"Bitmap16Bit", 3, 1, pf16bit, "16", "6"},    {"Bitmap24Bit", 10, 10, pf24bit, "24", "300"},
        {"Bitmap32Bit", 10, 10, pf32bit, "32", "400"},
    };
    for (const Bmp& b : bitmaps) {
        // Copied out of the table so that the lambda can capture them by value; the array is local
        // to this function and has gone by the time the lambda runs.
        const int w = b.width, h = b.height;
        const TPixelFormat format = b.format;
        add({.name = b.name,
             .make = Shown("image.bmp", 50, [w, h, format] { return Bitmap(w, h, format); }),
             .texts = {{"lblInputBits", b.bits}, {"lblImageBytes", b.bytes}}});
    }

    // Icons and metafiles count 8 bits a pixel and scale 1.
    add({.name = "Icon",
         .make = Loaded("app.ico", IconFile(2, 3)),
         .texts = {{"lblImgWidth", "2"}, {"lblImgHeight", "3"}, {"lblInputBits", "8"}, {"lblImageBytes", "6"}}});
    // A 16-bit RGB PNG: its stored bits, and its facts on a page of its own,
    // the format first.
    pngfixtures::PngFile png16;
    // The raw data is one row: a filter byte of 0, then two pixels of three 16-bit samples, 12
    // bytes in all. Three samples of 16 bits make the 48 source bits, and 2 pixels of 6 bytes the
    // 12 image bytes.
    png16.width = 2;
    png16.bitDepth = 16;
    png16.raw = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The lblFactValue labels are numbered in the order of the facts, so these texts fix the order
    // as well as the values. The test body checks the matching names for the first and fourth.
    add({.name = "Png",
         .make = Loaded("photo.png", pngfixtures::MakePng(png16)),
         .formatTab = "PNG properties",
         .texts = {{"lblImgWidth", "2"},
                   {"lblInputBits", "48"},
                   {"lblImageBytes", "12"},
                   {"lblFactValue0", "PNG"},
                   {"lblFactValue1", "16"},
                   {"lblFactValue2", "RGB"},
                   {"lblFactValue3", "No"},
                   {"lblFactValue4", "No"}}});
    // One byte a pixel at the size in pixels, not in metafile units: 96 * 48 = 4608.
    add({.name = "Metafile",
         .make = Loaded("drawing.wmf", WmfFile()),
         .texts = {{"lblImgWidth", "96"},
                   {"lblImgHeight", "48"},
                   {"lblInputBits", "8"},
                   {"lblImageBytes", "4608"}}});

    // The ratio: two decimals, thousands grouped, the locale's separators;
    // none for an empty file, whose dialog is otherwise filled.
    auto ratio = [](const char* name, const char* locale, size_t fileSize, const char* text) {
        // The bitmap is the same each time, 1000 x 1000 at 4 bytes or 4000000 bytes, so the file
        // size alone sets the ratio: 1000 bytes give 4000, 3000000 give 1.333 and 12000000 give
        // 0.333. The file is written at its full size because the dialog takes the size from disk.
        return ShowCase{.name = name,
                        .make = Shown("ratio.bmp", fileSize, [] { return Bitmap(1000, 1000, pf32bit); }),
                        .texts = {{"lblImageBytes", "4000000"}, {"lblCompression", text}},
                        .locale = locale};
    };
    add(ratio("RatioGroupedFullStop", "en_US", 1000, "4,000.00:1"));
    // The same ratio as the case before, with the two separators changing places under the German
    // locale.
    add(ratio("RatioGroupedComma", "de_DE", 1000, "4.000,00:1"));
    add(ratio("RatioRoundsToTwoDecimals", "en_US", 3000000, "1.33:1"));
    add(ratio("RatioBelowOneComma", "de_DE", 12000000, "0,33:1"));
    // The smallest file that still has a ratio, and one large enough to need two group separators.
    add(ratio("RatioMillions", "en_US", 1, "4,000,000.00:1"));
    // The file size is the divisor, so a size of 0 has no ratio and shows N/A.
    add({.name = "EmptyFile",
         .make = Shown("empty.bmp", 0, [] { return Bitmap(10, 10, pf24bit); }),
         .texts = {{"lblFileSize", "0 bytes"},
                   {"lblImgWidth", "10"},
                   {"lblImageBytes", "300"},
                   {"lblCompression", "N/A"},
                   {"lblDisplayBits", "32"}}});
    // The reverse of the empty file: here the dividend is 0, so there is a ratio, and it is 0.00.
    // With no graphic the source bits still show as 8.
    add({.name = "EmptyPicture",
         .make = Shown("empty.bmp", 10, [] { return nullptr; }),
         .texts = {{"lblImgWidth", "0"},
                   {"lblImgHeight", "0"},
                   {"lblInputBits", "8"},
                   {"lblImageBytes", "0"},
                   {"lblCompression", "0.00:1"}}});
    // The display's depth comes from DisplayBits, not from the picture, which has 24 bits here.
    add({.name = "SixteenBitScreen",
         .make = Shown("image.bmp", 50, [] { return Bitmap(2, 2, pf24bit); }),
         .texts = {{"lblDisplayBits", "16"}},
         .displayBits = 16});
    return cases;
}
#pragma GCC diagnostic pop

class PropertiesShowTest : public testing::TestWithParam<ShowCase> {
protected:
    // Both settings are shared by the whole process and would leak into the tests that follow. The
    // override points at a QLocale local to the test body, so it has to be cleared before another
    // dialog formats a number. TearDown also runs when an ASSERT ends the body early.
    void TearDown() override
    {
        TfrmProperties::SetLocaleOverride(nullptr);
        DisplayBits = FSavedDisplayBits;
    }
    // Read when the fixture is constructed, before the body changes DisplayBits. GoogleTest builds
    // a new fixture for each case, so the saved value is the one from just before that case.
    int32_t FSavedDisplayBits = DisplayBits;
};

// Runs one ShowCase: make the file and picture, apply the locale and depth, show the dialog, then
// compare the caption, the tabs and the labels.
TEST_P(PropertiesShowTest, FillsThePagesFromTheFileAndThePicture)
{
    const ShowCase& c = GetParam();
    TempDir dir;
    Scene scene;
    c.make(dir, scene);
    // Declared before the dialog, and so destroyed after it, because the override is handed over
    // as a pointer.
    const QLocale locale(QString::fromLatin1(c.locale));
    TfrmProperties::SetLocaleOverride(&locale);
    DisplayBits = c.displayBits;

    TfrmProperties dialog;
    // The pages are filled when the dialog is shown, so both fields have to be set before show().
    // Picture is a pointer to the scene's own picture, which is declared earlier and outlives the
    // dialog.
    dialog.FileName = scene.fileName;
    dialog.Picture = &scene.picture;
    dialog.show();

    const std::string name = fs::path(scene.fileName).filename().string();
    // A case that leaves caption empty expects the file's name part without its folder, so
    // "pic.gif" gives "Properties for pic.gif".
    EXPECT_EQ(dialog.windowTitle().toStdString(), c.caption.empty() ? "Properties for " + name : c.caption);
    EXPECT_TRUE(dialog.TabVisible(dialog.FilePropsSheet));
    EXPECT_EQ(dialog.PageControl1->currentWidget(), dialog.FilePropsSheet);
    // The file tab stays visible and current even with nothing to describe; what goes is the
    // content of its page.
    EXPECT_EQ(dialog.PageContentsVisible(dialog.FilePropsSheet), c.contents);
    EXPECT_EQ(dialog.TabVisible(dialog.TGAPropertiesSheet), c.tgaTab);
    EXPECT_EQ(dialog.TabVisible(dialog.GIFPropertiesSheet), c.gifTab);
    EXPECT_EQ(dialog.TabVisible(dialog.FormatPropertiesSheet), c.formatTab != nullptr);
    // The tab's text is checked too, because this page is shared between formats: it is designed
    // as "Format properties" and becomes "PNG properties" for a PNG.
    if (c.formatTab) {
        EXPECT_EQ(dialog.PageControl1->tabText(dialog.PageControl1->indexOf(dialog.FormatPropertiesSheet)),
                  c.formatTab);
        // Each fact's name beside its value, the unused rows hidden.
        const auto* first = dialog.findChild<QLabel*>("lblFactName0");
        const auto* fourth = dialog.findChild<QLabel*>("lblFactName3");
        ASSERT_TRUE(first && fourth);
        EXPECT_EQ(first->text(), "Format:");
        EXPECT_EQ(fourth->text(), "Alpha:");
        // The PNG case fills rows 0 to 4, so row 5 is the first that must be hidden.
        EXPECT_FALSE(dialog.findChild<QLabel*>("lblFactName5")->isVisibleTo(&dialog));
    }
    if (c.contents) {
        EXPECT_EQ(dialog.lblFilename->text().toStdString(), name);
        EXPECT_EQ(dialog.lblFilename->toolTip(), dialog.lblFilename->text());
        // The folder is shown with a closing slash, which path() does not give.
        EXPECT_EQ(dialog.lblFolder->text().toStdString(), dir.Path().string() + "/");
        EXPECT_EQ(dialog.lblFolder->toolTip(), dialog.lblFolder->text());
    }
    for (const auto& [label, text] : c.texts) {
        const auto* widget = dialog.findChild<QLabel*>(QString::fromStdString(label));
        // ASSERT and not EXPECT, since the next lines use the pointer.
        ASSERT_NE(widget, nullptr) << label;
        EXPECT_EQ(widget->text().toStdString(), text) << label;
        // A value label takes its text's width.
        EXPECT_EQ(widget->width(), widget->sizeHint().width()) << label;
    }
}

// The table is built before any test runs, which is why the cases hold functions that write files
// and not the files themselves. The names become part of the test names, so GoogleTest needs them
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PropertiesShowTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<ShowCase>& info) { return info.param.name; });

// The form and its controls as designed.
TEST(PropertiesForm, ControlsSitWhereTheyAreDesigned)
{
    // The dialog is not shown here, so these are the positions it is constructed with, before any
    // file has moved or resized a label.
    TfrmProperties dialog;
    EXPECT_EQ(dialog.size(), QSize(345, 385));
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize()); // not resizable
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(dialog.font().pixelSize(), 11);

    EXPECT_EQ(dialog.btnOK->geometry(), QRect(120, 352, 81, 25));
    EXPECT_EQ(dialog.btnOK->text(), "OK");
    EXPECT_TRUE(dialog.btnOK->isDefault());
    // The tab order starts at the OK button and goes on to the pages.
    EXPECT_EQ(dialog.btnOK->nextInFocusChain(), dialog.PageControl1);
    EXPECT_EQ(dialog.PageControl1->geometry(), QRect(8, 8, 329, 329));
    // Has to hold before the loop below, which reads five pages by index.
    ASSERT_EQ(dialog.PageControl1->count(), 5);
    const std::vector<std::pair<QWidget*, const char*>> pages = {{dialog.FilePropsSheet, "File properties"},
                                                                 {dialog.TGAPropertiesSheet, "TGA properties"},
                                                                 {dialog.GIFPropertiesSheet, "GIF Properties"},
                                                                 {dialog.FormatPropertiesSheet, "Format properties"},
                                                                 {dialog.PhotoPropertiesSheet, "Photo"}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(dialog.PageControl1->widget(i), pages[i].first);
        EXPECT_EQ(dialog.PageControl1->tabText(i), pages[i].second);
    }
    EXPECT_EQ(dialog.PageControl1->currentWidget(), dialog.FilePropsSheet);

    const std::vector<std::tuple<QGroupBox*, const char*, QRect>> boxes = {
        {dialog.grpFileProperties, " File Properties ", QRect(8, 8, 305, 97)},
        {dialog.grpImageProperties, " General Image and Display Properties ", QRect(8, 128, 305, 161)},
        {dialog.grpTGAInfo, " Image details in TGA file header ", QRect(8, 8, 305, 281)},
        {dialog.GroupBox1, " Image details in GIF file header ", QRect(8, 8, 305, 281)},
        {dialog.grpPhotoInfo, " Photo details in the file ", QRect(8, 8, 305, 281)}};
    for (const auto& [box, title, rect] : boxes) {
        EXPECT_EQ(box->title(), title);
        EXPECT_EQ(box->geometry(), rect) << title;
    }

    // Caption, its position and width (0: its text's), and the value label
    // on its row.
    struct Row {
        // value and valueAt belong to the label beside the caption. Captions are found by their
        // text instead, and positions are relative to the group box.
        QWidget* box;
        const char* caption;
        QPoint at;
        int width;
        QLabel* value;
        QPoint valueAt;
    };
    // The captions are compared exactly, so the two trailing blanks in some of them are part of
    // the match. Rows within a block are 16 pixels apart and labels 13 high, leaving 3 pixels
    // between them.
    const Row rows[] = {
        {dialog.grpFileProperties, "Filename:  ", {16, 24}, 49, dialog.lblFilename, {72, 24}},
        {dialog.grpFileProperties, "Folder:  ", {16, 40}, 49, dialog.lblFolder, {72, 40}},
        {dialog.grpFileProperties, "File bytes:", {16, 56}, 0, dialog.lblFileSize, {72, 56}},
        {dialog.grpImageProperties, "Width:", {16, 24}, 0, dialog.lblImgWidth, {96, 24}},
        {dialog.grpImageProperties, "Height:", {16, 40}, 0, dialog.lblImgHeight, {96, 40}},
        {dialog.grpImageProperties, "Source bits:", {16, 56}, 0, dialog.lblInputBits, {96, 56}},
        {dialog.grpImageProperties, "Image bytes:", {16, 72}, 0, dialog.lblImageBytes, {96, 72}},
        {dialog.grpImageProperties, "Compression:", {16, 88}, 0, dialog.lblCompression, {96, 88}},
        {dialog.grpImageProperties, "Display bits:", {16, 120}, 0, dialog.lblDisplayBits, {96, 120}},
        {dialog.grpTGAInfo, "Width:  ", {16, 24}, 49, dialog.lblWidth, {112, 24}},
        {dialog.grpTGAInfo, "Height:  ", {16, 40}, 49, dialog.lblHeight, {112, 40}},
        {dialog.grpTGAInfo, "ID length:", {16, 64}, 0, dialog.lblIDLength, {112, 64}},
        {dialog.grpTGAInfo, "Colour map type:", {16, 80}, 0, dialog.lblCoMapType, {112, 80}},
        {dialog.grpTGAInfo, "Image type:", {16, 96}, 0, dialog.lblImageType, {112, 96}},
        {dialog.grpTGAInfo, "Index:", {16, 112}, 0, dialog.lblIndex, {112, 112}},
        {dialog.grpTGAInfo, "Length:", {16, 128}, 0, dialog.lblLength, {112, 128}},
        {dialog.grpTGAInfo, "X origin:", {16, 144}, 0, dialog.lblXOrigin, {112, 144}},
        {dialog.grpTGAInfo, "Y origin:", {16, 160}, 0, dialog.lblYOrigin, {112, 160}},
        {dialog.grpTGAInfo, "Pixel size:", {16, 176}, 0, dialog.lblPixelSize, {112, 176}},
        {dialog.grpTGAInfo, "Attributes:", {16, 200}, 0, dialog.lblBits, {112, 200}},
        {dialog.grpTGAInfo, "pixel attributes:", {32, 216}, 0, dialog.lblPixelAttributes, {136, 216}},
        {dialog.grpTGAInfo, "origin:", {32, 232}, 0, dialog.lblOrigin, {136, 232}},
        {dialog.grpTGAInfo, "interlace:", {32, 248}, 0, dialog.lblInterlace, {136, 248}},
        {dialog.GroupBox1, "Transparent: ", {16, 40}, 0, dialog.lblTransparent, {128, 40}},
        {dialog.GroupBox1, "Transparent index: ", {16, 72}, 0, dialog.lblTransparentIndex, {128, 72}},
        {dialog.grpPhotoInfo, "Orientation:", {16, 24}, 104, dialog.lblOrientation, {128, 24}},
        {dialog.grpPhotoInfo, "Colour profile:", {16, 184}, 104, dialog.lblColorProfile, {128, 184}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.caption);
        QLabel* caption = nullptr;
        // Searches within the one group box, since the boxes have captions in common apart from
        // their blanks. If two labels matched, the last would be taken.
        for (QLabel* label : row.box->findChildren<QLabel*>())
            if (label->text() == row.caption)
                caption = label;
        ASSERT_NE(caption, nullptr);
        EXPECT_EQ(caption->pos(), row.at);
        EXPECT_EQ(caption->height(), 13);
        EXPECT_EQ(caption->width(), row.width ? row.width : caption->sizeHint().width());
        // pos() is relative to the parent, so the position on the next line means what the table
        // says only if the label sits directly in this box.
        EXPECT_EQ(row.value->parentWidget(), row.box);
        EXPECT_EQ(row.value->pos(), row.valueAt);
        EXPECT_EQ(row.value->height(), 13);
    }
    EXPECT_TRUE(dialog.lblFolder->wordWrap());
    EXPECT_EQ(dialog.lblCompression->toolTip(), "Ratio of display bytes to original file size");
}

// The captions' text must fit beside their values with the font the form
// gets on this machine, and every label must stay inside its group box, with
// the widest values each page shows.
TEST(PropertiesForm, LabelsNeitherOverlapNorLeaveTheirBoxes)
{
    // Five digits in each 16-bit field and three in the ID length give the widest numbers the page
    // can show. Descriptor 0x2F has its two interlace bits clear, so the reader still accepts the
    // file and the page appears.
    tgafixtures::TgaFields wideTga = Tga(65535, 1, 24, 0x2F);
    wideTga.idLength = 255;
    wideTga.colorMapType = 1;
    wideTga.colorMapStart = 65535;
    wideTga.colorMapLength = 1;
    wideTga.colorMapDepth = 8;
    wideTga.xOrigin = 65535;
    wideTga.yOrigin = 65535;
    // 65535 / 256 is 255, a three-digit width, and index 255 is the widest a byte can hold. The
    // JPEG's patched header gives the longest byte count in these scenes, 10800000000.
    const std::pair<const char*, std::function<void(const TempDir&, Scene&)>> scenes[] = {
        {"tga", Loaded("a rather long file name for a picture, longer than its row in the dialog.tga",
                       TgaFile(wideTga))},
        {"gif", Loaded("pic.gif", GifFile(65535 / 256, 3, true, 255, 0))},
        {"jpeg", JpegAt("huge.jpg", JpegFile(16, 16, 60000, 60000), jsEighth, jf24Bit)},
    };
    for (const auto& [kind, make] : scenes) {
        SCOPED_TRACE(kind);
        TempDir dir;
        Scene scene;
        make(dir, scene);
        TfrmProperties dialog;
        dialog.FileName = scene.fileName;
        dialog.Picture = &scene.picture;
        dialog.show();
        // The four boxes are measured in each scene, including those on pages whose tab the scene
        // leaves hidden.
        for (QGroupBox* box :
             {dialog.grpFileProperties, dialog.grpImageProperties, dialog.grpTGAInfo, dialog.GroupBox1}) {
            // Inside the frame, below the title.
            const QRect inside = box->rect().adjusted(2, box->fontMetrics().height(), -2, -2);
            const QList<QLabel*> labels = box->findChildren<QLabel*>();
            for (QLabel* label : labels) {
                SCOPED_TRACE(label->text().toStdString());
                // The text's own extent, trailing blanks aside.
                const int textWidth = label->fontMetrics().horizontalAdvance(label->text().trimmed());
                // Built from the text's width and not the label's. A caption such as "Filename:  "
                // ends in blanks that may run up to its value without anything being seen to
                // touch.
                const QRect inked(label->pos(), QSize(textWidth, label->height()));
                EXPECT_LE(label->fontMetrics().height(), label->height());
                // The text is measured as a single line, so the temporary folder's path has to fit
                // one row here. Wrapping has its own test below.
                EXPECT_LE(textWidth, label->width());
                EXPECT_TRUE(inside.contains(inked)) << "in " << box->title().toStdString();
                for (QLabel* other : labels) {
                    const QRect otherInked(
                        other->pos(),
                        QSize(other->fontMetrics().horizontalAdvance(other->text().trimmed()), other->height()));
                    // A label always meets itself, so it is left out; each other pair is compared
                    // in both directions.
                    if (other != label) {
                        EXPECT_FALSE(inked.intersects(otherInked)) << "and " << other->text().toStdString();
                    }
                }
            }
        }
    }
}

TEST(PropertiesForm, LongFolderWrapsAndMovesTheSizeRowDown)
{
    TempDir dir;
    // The blanks in the two folder names give the label places to wrap.
    const fs::path deep = dir.Path() / "a folder with a rather long name" / "and another one beneath it";
    fs::create_directories(deep);
    const std::string file = (deep / "pic.bmp").string();
    // The temporary stream is closed at the end of this statement, so the ten bytes are on disk
    // before the dialog asks for the size.
    std::ofstream(file, std::ios::binary) << "0123456789";
    TPicture picture;
    picture.SetGraphic(Bitmap(2, 2, pf24bit));
    TfrmProperties dialog;
    dialog.FileName = file;
    dialog.Picture = &picture;
    dialog.show();
    QLabel* folder = dialog.lblFolder;
    EXPECT_EQ(folder->text().toStdString(), deep.string() + "/");
    // 13 is the height of a single row, so anything more means that the text has wrapped.
    EXPECT_GT(folder->height(), 13);
    // QRect's right() and bottom() name the last pixel inside, one less than left plus width,
    // hence the + 1 here and below.
    EXPECT_LE(folder->x() + folder->width(), dialog.grpFileProperties->contentsRect().right() + 1);
    // The file size row normally sits at y 56, where a second line of the folder would run into
    // it. It must start below the folder and still end inside the box.
    EXPECT_GE(dialog.lblFileSize->y(), folder->y() + folder->height());
    EXPECT_LE(dialog.lblFileSize->y() + dialog.lblFileSize->height(),
              dialog.grpFileProperties->contentsRect().bottom() + 1);

    // A short folder on the next showing puts the row back.
    dialog.hide();
    // The same dialog is used again, so the moved row and the taller label have to be put back by
    // the next showing.
    dialog.FileName = dir.Write("short.bmp", {1, 2, 3}).string();
    dialog.show();
    EXPECT_EQ(folder->height(), 13);
    EXPECT_EQ(dialog.lblFileSize->pos(), QPoint(72, 56));
}

// A file name longer than its row loses its middle to an ellipsis: the
// start and the extension stay, the text ends inside the group box, and the
// hint and the caption keep the whole name. A name that fits shows whole,
// and a name is never read as markup.
TEST(PropertiesForm, LongFileNameIsShortenedInTheMiddle)
{
    // A single character, U+2026, not three full stops; the tail below therefore starts at cut +
    // 1.
    const QString ellipsis(QChar(0x2026));
    struct NameCase {
        const char* label;
        std::string name;
        bool shortened;
    };
    // The markup name would lose its tags if the label took it for rich text. The name of 200
    // letters offers no blank to break at, so shortening cannot rely on word boundaries.
    const NameCase cases[] = {
        {"short", "pic.gif", false},
        {"markup", "<b>bold &amp; <i>more.gif", false},
        {"sentence", "holiday pictures from the summer at the lake with the whole family, day three.gif", true},
        {"no breaks", std::string(200, 'x') + ".gif", true},
        {"multibyte", [] {
             // 120 characters in 240 bytes. Counting or cutting by bytes could split a letter in
             // two, and the head or tail would then no longer match the name. With its extension
             // the name has 244 bytes, below the usual limit of 255 for a file name.
             std::string s;
             for (int i = 0; i < 60; ++i)
                 s += "\xce\xb1\xce\xb2"; // Greek alpha beta, two bytes each
             return s + ".gif";
         }(),
         true},
    };
    TempDir dir;
    TfrmProperties dialog;
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The scene lives for one pass while the dialog lives for all of them. The dialog is
        // hidden at the end of the pass, and the next one sets FileName and Picture again before
        // showing it.
        Scene scene;
        Loaded(c.name, GifFile(2, 2, false, 0, 0))(dir, scene);
        dialog.FileName = scene.fileName;
        dialog.Picture = &scene.picture;
        dialog.show();

        const QString name = QString::fromStdString(c.name);
        QLabel* label = dialog.lblFilename;
        const QString shown = label->text();
        // The hint and the caption are compared with the whole name in the shortened cases too.
        EXPECT_EQ(label->toolTip(), name);
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Properties for ") + name);
        // The whole text shows, inside the group box.
        const QRect inside = dialog.grpFileProperties->contentsRect();
        EXPECT_GE(label->width(), label->sizeHint().width());
        // Every character is drawn: markup would take the tags out.
        EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance(shown));
        EXPECT_LE(label->x() + label->fontMetrics().horizontalAdvance(shown), inside.right() + 1);
        EXPECT_LE(label->x() + label->width(), inside.right() + 1);
        if (!c.shortened) {
            EXPECT_EQ(shown, name);
        } else {
            const qsizetype cut = shown.indexOf(ellipsis);
            // Rules out both a missing ellipsis, which indexOf reports as -1, and one at the very
            // start, which would leave no head.
            ASSERT_GT(cut, 0) << shown.toStdString();
            const QString head = shown.left(cut);
            const QString tail = shown.mid(cut + 1);
            EXPECT_EQ(shown.count(ellipsis), 1);
            // Head and tail must be unaltered pieces of the name, so nothing but the middle may be
            // lost.
            EXPECT_TRUE(name.startsWith(head)) << shown.toStdString();
            EXPECT_TRUE(name.endsWith(tail)) << shown.toStdString();
            EXPECT_TRUE(tail.endsWith(QStringLiteral(".gif"))) << shown.toStdString();
            // The middle goes: start and end keep about the same room, and
            // the row is used, not left half empty.
            const QFontMetrics metrics = label->fontMetrics();
            // The widths cannot match exactly, as characters are dropped whole; two of the font's
            // widest characters are allowed as the difference.
            EXPECT_LE(std::abs(metrics.horizontalAdvance(head) - metrics.horizontalAdvance(tail)),
                      2 * metrics.maxWidth())
                << shown.toStdString();
            EXPECT_GT(label->width(), inside.width() * 2 / 3);
        }
        dialog.hide();
    }
}

// Every showing starts afresh: the previous file's page and tab go.
TEST(PropertiesForm, EachShowingStartsAfresh)
{
    // Both pictures are loaded before the dialog exists and kept throughout, so the steps can
    // return to an earlier one.
    TempDir dir;
    Scene tga;
    Loaded("a.tga", TgaFile(Tga(2, 2, 24, 0)))(dir, tga);
    Scene gif;
    Loaded("b.gif", GifFile(2, 2, true, 1, 0))(dir, gif);

    TfrmProperties dialog;
    struct Step {
        Scene* scene;
        std::string fileName;
        bool contents;
        bool tgaTab;
        bool gifTab;
    };
    // The order is the test: a TGA page must give way to a GIF page, both must go when there is no
    // file name although a picture is still handed over, and the TGA page must come back. The last
    // step has a loaded picture whose file is missing.
    const Step steps[] = {
        {&tga, tga.fileName, true, true, false},
        {&gif, gif.fileName, true, false, true},
        {&gif, "", false, false, false},
        {&tga, tga.fileName, true, true, false},
        {&tga, (dir.Path() / "missing.tga").string(), false, false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.fileName);
        // The user left the dialog on the last page it showed.
        for (int i = 0; i < dialog.PageControl1->count(); ++i)
            if (dialog.PageControl1->isTabVisible(i))
                dialog.PageControl1->setCurrentIndex(i);
        // The tab chosen above must not survive: the file page is expected to be current again
        // after each showing.
        dialog.FileName = step.fileName;
        dialog.Picture = &step.scene->picture;
        dialog.show();
        EXPECT_EQ(dialog.PageContentsVisible(dialog.FilePropsSheet), step.contents);
        EXPECT_EQ(dialog.TabVisible(dialog.TGAPropertiesSheet), step.tgaTab);
        EXPECT_EQ(dialog.TabVisible(dialog.GIFPropertiesSheet), step.gifTab);
        EXPECT_EQ(dialog.PageControl1->currentWidget(), dialog.FilePropsSheet);
        dialog.hide();
    }
}

// The Photo page: a phone's JPEG made here with its EXIF block, one whose
// block is damaged, and pictures with nothing for the page.
TEST(PropertiesPhotoPage, ShowsAPhotosFactsAndWhatCouldNotBeRead)
{
    JpegFixture f;
    f.width = 40;
    f.height = 30;
    const std::vector<uint8_t> plain = EncodeJpeg(f);
    // A block with one usable entry among bad ones: tag 0x0112 is the orientation, where 9 is
    // outside the valid 1 to 8, tag 0x010F is the camera maker, and 99999 is an offset far beyond
    // the block's end.
    std::vector<uint8_t> damaged = exiffixture::Make(
        {false, {exiffixture::Short(0x0112, 9), exiffixture::Ascii(0x010F, "Maker")}, {}, {}, 99999u});

    TempDir dir;
    Scene phone;
    Loaded("phone.jpg", exiffixture::InJpeg(plain, exiffixture::Phone()))(dir, phone);
    Scene broken;
    Loaded("broken.jpg", exiffixture::InJpeg(plain, damaged))(dir, broken);
    Scene plainJpeg;
    Loaded("plain.jpg", plain)(dir, plainJpeg);
    Scene resolutionOnly;
    // Tag 0x011A is the horizontal resolution. The file does have an EXIF block, but holds nothing
    // that the Photo page lists, so the page must stay away as it does for a plain JPEG.
    Loaded("scan.jpg",
           exiffixture::InJpeg(plain, exiffixture::Make({false, {exiffixture::Rational(0x011A, 300, 1)}, {}, {}, {}})))(
        dir, resolutionOnly);
    Scene gif;
    Loaded("b.gif", GifFile(2, 2, true, 1, 0))(dir, gif);

    TfrmProperties dialog;
    // Hides first, because the pages are filled on showing and a widget that is already visible
    // would not be shown anew.
    const auto show = [&](Scene& scene) {
        dialog.hide();
        dialog.FileName = scene.fileName;
        dialog.Picture = &scene.picture;
        dialog.show();
    };
    show(phone);
    ASSERT_TRUE(dialog.TabVisible(dialog.PhotoPropertiesSheet));
    // The size is the shown one: stored 40 x 30, turned a quarter.
    EXPECT_EQ(dialog.lblImgWidth->text(), "30");
    EXPECT_EQ(dialog.lblImgHeight->text(), "40");
    // The facts of an undamaged block. The GPS row says that a position is present without giving
    // it, and the problems label is empty.
    const std::pair<QLabel*, const char*> facts[] = {
        {dialog.lblOrientation, "6 (turned a quarter clockwise)"},
        {dialog.lblCameraMake, "Pixelcraft"},
        {dialog.lblCameraModel, "Phone 7 Pro"},
        {dialog.lblDateTaken, "2026:05:01 17:42:09"},
        {dialog.lblExposure, "1/120 s"},
        {dialog.lblAperture, "f/1.8"},
        {dialog.lblIso, "200"},
        {dialog.lblFocalLength, "4.3 mm"},
        {dialog.lblLens, "Main camera 4.3mm f/1.8"},
        {dialog.lblGpsPosition, "present"},
        {dialog.lblColorProfile, "none"},
        {dialog.lblPhotoProblems, ""},
    };
    for (const auto& [label, text] : facts)
        EXPECT_EQ(label->text().toStdString(), text) << label->objectName().toStdString();

    show(broken);
    ASSERT_TRUE(dialog.TabVisible(dialog.PhotoPropertiesSheet));
    // The invalid orientation is treated as missing, while the maker's name from the same block is
    // still shown: one bad entry does not discard the rest.
    EXPECT_EQ(dialog.lblOrientation->text(), "not given");
    EXPECT_EQ(dialog.lblCameraMake->text(), "Maker");
    EXPECT_EQ(dialog.lblExposure->text(), "not given");
    EXPECT_EQ(dialog.lblGpsPosition->text(), "none");
    // Searched for separate pieces, so the test does not depend on the order or the wording
    // between the problems.
    const std::string problems = dialog.lblPhotoProblems->text().toStdString();
    EXPECT_NE(problems.find("Could not read all of the EXIF block"), std::string::npos) << problems;
    EXPECT_NE(problems.find("orientation 9"), std::string::npos) << problems;
    EXPECT_NE(problems.find("offset 99999 lies past the end"), std::string::npos) << problems;
    // Unturned: stored 40 x 30 as it is.
    EXPECT_EQ(dialog.lblImgWidth->text(), "40");

    // The GIF comes last on purpose: the check after the loop looks at the dialog as that showing
    // left it.
    for (Scene* nothing : {&plainJpeg, &resolutionOnly, &gif}) {
        SCOPED_TRACE(nothing->fileName);
        show(*nothing);
        EXPECT_FALSE(dialog.TabVisible(dialog.PhotoPropertiesSheet));
    }
    EXPECT_TRUE(dialog.TabVisible(dialog.GIFPropertiesSheet));
}

// How the modal dialog ends: the key or click, and the result it gives.
struct CloseCase {
    // closes tells whether the action ends the dialog; result is compared only when it does, so
    // its value for OtherKey does not matter.
    const char* name;
    std::function<void(TfrmProperties&)> act;
    bool closes;
    int result;
};

TEST(PropertiesKeys, EscapeCancelsEnterAndOkAccept)
{
    const CloseCase cases[] = {
        {"Escape", [](TfrmProperties& d) { QTest::keyClick(d.btnOK, Qt::Key_Escape); }, true, QDialog::Rejected},
        {"Return", [](TfrmProperties& d) { QTest::keyClick(d.btnOK, Qt::Key_Return); }, true, QDialog::Accepted},
        {"Enter", [](TfrmProperties& d) { QTest::keyClick(d.btnOK, Qt::Key_Enter); }, true, QDialog::Accepted},
        {"ClickOk", [](TfrmProperties& d) { QTest::mouseClick(d.btnOK, Qt::LeftButton); }, true, QDialog::Accepted},
        {"EscapeOnThePages",
         [](TfrmProperties& d) { QTest::keyClick(d.PageControl1->tabBar(), Qt::Key_Escape); }, true,
         QDialog::Rejected},
        {"EnterOnThePages", [](TfrmProperties& d) { QTest::keyClick(d.PageControl1->tabBar(), Qt::Key_Return); },
         true, QDialog::Accepted},
        {"OtherKey", [](TfrmProperties& d) { QTest::keyClick(d.btnOK, Qt::Key_A); }, false, 0},
        {"CloseBox", [](TfrmProperties& d) { d.close(); }, true, QDialog::Rejected},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        TfrmProperties dialog;
        bool focusOnOk = false;
        bool closed = false;
        // exec() blocks until the dialog closes, so the action is queued first and runs once the
        // dialog's own event loop has started.
        QTimer::singleShot(0, &dialog, [&] {
            focusOnOk = dialog.focusWidget() == dialog.btnOK;
            c.act(dialog);
            // Read before the fallback below, so that a dialog closed by done(-1) is not counted
            // as closed by the key.
            closed = !dialog.isVisible();
            // A key that does not close the dialog would leave exec() waiting for ever. The -1
            // differs from both Rejected (0) and Accepted (1).
            if (!closed)
                dialog.done(-1);
        });
        const int result = dialog.exec();
        EXPECT_TRUE(focusOnOk);
        EXPECT_EQ(closed, c.closes);
        if (c.closes) {
            EXPECT_EQ(result, c.result);
        }
        EXPECT_FALSE(dialog.isVisible());
    }
}

// File, Properties... hands over the main window's file name and its live
// picture, then shows the dialog modally.
TEST(PropertiesCommand, HandsOverTheFileAndTheLivePicture)
{
    TempDir dir;
    const std::string file = dir.Write("shown.gif", GifFile(12, 9, true, 2, 0)).string();
    TMainForm form;
    form.show();
    TfrmProperties dialog;
    // The global is pointed at this test's own dialog for the time of the test, so that the
    // command's effect can be read from it, and is set back to null at the end.
    frmProperties = &dialog;

    // Queues the check, the click on OK and the two flags, then triggers the command. The order is
    // needed because the dialog is modal: trigger() returns only after it has closed.
    auto run = [&](const std::function<void()>& check) {
        bool ran = false;
        bool closedByOk = false;
        QTimer::singleShot(0, &dialog, [&] {
            ran = dialog.isVisible() && dialog.isModal();
            check();
            dialog.btnOK->click();
            closedByOk = !dialog.isVisible();
            // Ends the modal loop even if the OK button fails to, so the test reports a failure
            // and does not hang.
            if (!closedByOk)
                dialog.done(-1);
        });
        form.Properties1->trigger();
        EXPECT_TRUE(ran);
        EXPECT_TRUE(closedByOk);
    };

    // Before any file: an empty name and the picture, still empty.
    run([&] {
        EXPECT_EQ(dialog.FileName, "");
        // Compares addresses: the dialog must be given the form's own picture and not a copy, so
        // that it describes what the window is showing.
        EXPECT_EQ(dialog.Picture, &form.Image1->Picture());
        EXPECT_EQ(dialog.windowTitle(), "(no file currently selected)");
    });

    // Loaded as at start-up, from the command line.
    std::string program = "imgview";
    // argv needs writable characters, so the program name and the path are held in strings of
    // their own and passed through data().
    std::string argument = file;
    char* argv[] = {program.data(), argument.data(), nullptr};
    TApplication::SetCommandLine(2, argv);
    // Calls the timer's handler directly, so the test does not have to wait for the timer.
    form.Timer1Timer(&form);
    // Back to a count of 1, the program name alone, so that the file is no longer on the command
    // line afterwards.
    TApplication::SetCommandLine(1, argv);
    // If the load had failed, the checks in the second run would say nothing useful, so the test
    // stops here.
    ASSERT_EQ(form.FileName(), file);
    run([&] {
        EXPECT_EQ(dialog.FileName, file);
        EXPECT_EQ(dialog.Picture, &form.Image1->Picture());
        EXPECT_EQ(dialog.windowTitle(), "Properties for shown.gif");
        EXPECT_EQ(dialog.lblImgWidth->text(), "12");
        EXPECT_TRUE(dialog.TabVisible(dialog.GIFPropertiesSheet));
    });
    frmProperties = nullptr;
}

// The user's regional settings, with nothing put in their place. ctest runs
// this once more under a German locale (see CMakeLists.txt), which must then
// give the German separators.
TEST(PropertiesSystemLocale, RatioUsesTheUsersSeparators)
{
    TempDir dir;
    TPicture picture;
    // 4000000 bytes against a file of 1000 give 4000.00, a number that needs both the group and
    // the decimal separator.
    picture.SetGraphic(Bitmap(1000, 1000, pf32bit));
    TfrmProperties dialog;
    dialog.FileName = dir.Write("ratio.bmp", std::vector<uint8_t>(1000, 0)).string();
    dialog.Picture = &picture;
    dialog.show();
    // No override is set in this test, so the dialog and this line should draw on the same system
    // settings.
    const QLocale user = QLocale::system();
    EXPECT_EQ(dialog.lblCompression->text(),
              QStringLiteral("4") + user.groupSeparator() + QStringLiteral("000") + user.decimalPoint() +
                  QStringLiteral("00:1"));
    // The comparison above would hold under any locale, even if the German one had not taken
    // effect. The variable supplies a literal text to compare with, and when it is unset this
    // check is skipped.
    if (const char* expected = std::getenv("IMGVIEW_EXPECT_RATIO")) {
        EXPECT_EQ(dialog.lblCompression->text().toStdString(), expected);
    }
}

} // namespace

// The program's own dialog makes its controls when it is first shown: until
// then it has none, and shown it reads, looks and answers as one made with
// them.
TEST(PropertiesForm, ControlsMadeOnFirstShowMatchThoseMadeAtOnce)
{
    TempDir dir;
    const std::string file = dir.Write("shown.gif", GifFile(12, 9, true, 2, 0)).string();
    TPicture picture;
    picture.LoadFromFile(file);
    // Made without controls, so its member pointers to labels and buttons are not to be used until
    // it has been shown. The size and object name are already in place, as the checks below
    // require.
    TfrmProperties later(nullptr, TfrmProperties::TControls::OnFirstShow);
    EXPECT_FALSE(later.ControlsMade());
    EXPECT_TRUE(later.findChildren<QWidget*>().isEmpty());
    EXPECT_EQ(later.size(), QSize(345, 385));
    EXPECT_EQ(later.objectName(), "frmProperties");
    // The default is to make the controls in the constructor; this dialog is the yardstick for the
    // other.
    TfrmProperties now;
    ASSERT_TRUE(now.ControlsMade());
    for (TfrmProperties* dialog : {&later, &now}) {
        dialog->FileName = file;
        dialog->Picture = &picture;
        dialog->show();
    }
    ASSERT_TRUE(later.ControlsMade());
    EXPECT_EQ(later.windowTitle(), now.windowTitle());
    // Compares descriptions of the two widget trees, so a control that is missing or filled
    // differently in the late dialog shows up without being named here.
    EXPECT_EQ(DescribeWidgets(later), DescribeWidgets(now));
    EXPECT_EQ(later.focusWidget(), later.btnOK);
    later.btnOK->click();
    EXPECT_FALSE(later.isVisible());
    EXPECT_EQ(later.result(), QDialog::Accepted);
    // Made once: a second showing fills the same controls.
    const qsizetype controls = later.findChildren<QWidget*>().size();
    // Shown again after OK has closed it. The count would grow if the controls were made a second
    // time.
    later.show();
    EXPECT_EQ(later.findChildren<QWidget*>().size(), controls);
    EXPECT_EQ(DescribeWidgets(later), DescribeWidgets(now));
}

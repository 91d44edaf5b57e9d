// Files whose name lies: the extension's reader goes first, and only when it
// refuses the file does the format its first bytes name read it. A file no
// reader takes fails with the refusal of its extension's reader, as if there
// were no fallback at all.
#include "BmpFixtures.h"
#include "CorpusHarness.h"
#include "core/Exception.h"
#include "core/TStream.h"
#include "GifFixtures.h"
#include "HeifFixtures.h"
#include "graphics/TPicture.h"
#include "JpegFixtures.h"
#include "JxlFixtures.h"
#include "TestSupport.h"
#include "TiffFixtures.h"
#include "WebpFixtures.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A small picture in a format Qt writes itself ("PNG").
std::vector<uint8_t> QtEncoded(const char* format)
{
    QImage image(6, 4, QImage::Format_RGB32);
    image.fill(QColor(10, 200, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format))
        return {};
    return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> Webp()
{
    return webpfixtures::Encode(webpfixtures::NoisePicture(7, 3), true);
}

std::vector<uint8_t> Heic()
{
    return heiffixtures::Encode(9, 4, [](int, int) { return heiffixtures::Rgba{10, 200, 30, 255}; },
                                heif_compression_HEVC);
}

std::vector<uint8_t> Jxl(bool container)
{
    jxlfixtures::Options options;
    options.container = container;
    return jxlfixtures::Encode(11, 2, [](int, int) { return jxlfixtures::Rgba{10, 200, 30, 255}; }, options);
}

std::vector<uint8_t> Tiff()
{
    tifffixtures::TiffPage page;
    page.width = 4;
    page.height = 2;
    page.blocks = {std::vector<uint8_t>(8, 0x40)};
    return tifffixtures::TiffFile({page});
}

std::vector<uint8_t> Gif() { return giffixtures::SimpleGif(3, 2, {0, 1, 2, 3, 0, 1}, 2); }

std::vector<uint8_t> Jpeg()
{
    JpegFixture f;
    f.width = 8;
    f.height = 5;
    return EncodeJpeg(f);
}

struct NameCase {
    const char* name;        // the file's name, whose extension picks the first reader
    std::vector<uint8_t> bytes;
    const char* readAs;      // class that must end up reading it; null: refused
    int width = 0;
};

// What the extension's own reader says of the bytes, read straight.
std::optional<std::string> OwnRefusal(const std::string& extension, const std::vector<uint8_t>& bytes)
{
    const TGraphicClass* cls = TPicture::FindExt(extension);
    auto graphic = cls->Create();
    TMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    try {
        graphic->LoadFromStream(stream);
    } catch (const Exception& e) {
        return std::string(e.ClassName()) + ": " + e.Message();
    }
    return std::nullopt;
}

} // namespace

TEST(MisnamedFile, IsReadByTheFormatItsBytesNameOnlyWhenItsOwnReaderRefusesIt)
{
    const std::vector<NameCase> cases = {
        {"gif-named.jpg", Gif(), "TGIF", 3},
        {"jpeg-named.gif", Jpeg(), "TQRNJPEGImage", 8},
        {"jpeg-named.bmp", Jpeg(), "TQRNJPEGImage", 8},
        {"bitmap-named.gif", bmpfixtures::PlainBmp(5, 3, 0x102030), "TBitmap", 5},
        {"png-named.gif", QtEncoded("PNG"), "TPNGImage", 6},
        {"webp-named.jpg", Webp(), "TWebPImage", 7},
        {"webp-named.png", Webp(), "TWebPImage", 7},
        {"jpeg-named.png", Jpeg(), "TQRNJPEGImage", 8},
        {"tiff-named.jpg", Tiff(), "TTIFFImage", 4},
        {"png-named.tif", QtEncoded("PNG"), "TPNGImage", 6},
        {"heic-named.jpg", Heic(), "THEIFImage", 9},
        {"jxl-named.png", Jxl(false), "TJXLImage", 11},
        {"jxl-container-named.heic", Jxl(true), "TJXLImage", 11},
        {"png-named.avif", QtEncoded("PNG"), "TPNGImage", 6},
        {"gif-named.gif", Gif(), "TGIF", 3},                   // the name's reader takes it
        {"text-named.jpg", Bytes("hello, this is not a picture at all\n"), nullptr},
        {"text-named.gif", Bytes("hello, this is not a picture at all\n"), nullptr},
        {"text-named.png", Bytes("hello, this is not a picture at all\n"), nullptr},
        {"text-named.webp", Bytes("hello, this is not a picture at all\n"), nullptr},
        {"text-named.heic", Bytes("hello, this is not a picture at all\n"), nullptr},
        {"text-named.jxl", Bytes("hello, this is not a picture at all\n"), nullptr},
        // The Targa reader has no signature to be found by, and takes what
        // it can of a file of another format that starts like a header.
        {"targa-named.gif", {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 24, 0, 1, 2, 3, 4, 5, 6}, nullptr},
    };
    testsupport::TempDir dir;
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write(c.name, c.bytes).string();
        TPicture picture;
        const auto refusal = testsupport::RefusalOf([&] { picture.LoadFromFile(path); });
        if (c.readAs) {
            ASSERT_FALSE(refusal) << refusal->className << ": " << refusal->message;
            EXPECT_STREQ(picture.Graphic()->ClassType().ClassName, c.readAs);
            EXPECT_EQ(picture.Width(), c.width);
            continue;
        }
        ASSERT_TRUE(refusal);
        // Exactly what the name's reader says of the bytes.
        const auto own = OwnRefusal(ExtractFileExtension(c.name), c.bytes);
        ASSERT_TRUE(own);
        EXPECT_EQ(refusal->className + ": " + refusal->message, *own);
        EXPECT_EQ(picture.Graphic(), nullptr);
    }
}

TEST(MisnamedFile, AFailedFallbackKeepsThePreviousPicture)
{
    testsupport::TempDir dir;
    TPicture picture;
    picture.LoadFromFile(dir.Write("first.gif", Gif()).string());
    TGraphic* before = picture.Graphic();
    // Starts like a JPEG, so the fallback tries the JPEG reader, which
    // refuses it as well.
    std::vector<uint8_t> broken = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0};
    const auto refusal =
        testsupport::RefusalOf([&] { picture.LoadFromFile(dir.Write("broken.gif", broken).string()); });
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->className, "ENotGIF");
    EXPECT_EQ(picture.Graphic(), before);
}

// The icon graphic: the shared corpus through the registry and against the
// references, drawing with alpha, and generated malformed files.
//
// Size policy checked here: an icon shows its first image.
#include "ByteWriter.h"
#include "codecs/TIcon.h"
#include "core/Exception.h"
#include "core/TStream.h"
#include "CorpusHarness.h"
#include "GraphicHelpers.h"
#include "graphics/TBitmap.h"
#include "graphics/TPicture.h"
#include "TestSupport.h"

#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using testsupport::DrawOn;
using testsupport::LoadError;
using testsupport::Near;

namespace {

// --- Fixtures ----------------------------------------------------------------

// One 32-bit icon image of w x h pixels given top row first as 0xAARRGGBB,
// with an all-zero AND mask.
std::vector<uint8_t> MakeIcon32(int w, int h, const std::vector<uint32_t>& argb)
{
    const uint32_t maskRow = static_cast<uint32_t>((w + 31) / 32 * 4);
    const uint32_t imageBytes = 40 + static_cast<uint32_t>(w * h * 4) + maskRow * static_cast<uint32_t>(h);
    ByteWriter f;
    f.U16(0).U16(1).U16(1);                                            // ICONDIR: reserved, type icon, 1 image
    f.U8(static_cast<uint8_t>(w)).U8(static_cast<uint8_t>(h)).U8(0).U8(0); // entry: width, height, colours, reserved
    f.U16(1).U16(32).U32(imageBytes).U32(22);                          // planes, bits, bytes, offset
    f.U32(40).I32(w).I32(2 * h).U16(1).U16(32).U32(0).U32(0);          // BITMAPINFOHEADER, height doubled
    f.I32(0).I32(0).U32(0).U32(0);
    for (int y = h - 1; y >= 0; --y)                                   // colour rows bottom-up, B G R A
        for (int x = 0; x < w; ++x) {
            const uint32_t p = argb[static_cast<size_t>(y * w + x)];
            f.U8(p & 0xFF).U8(p >> 8 & 0xFF).U8(p >> 16 & 0xFF).U8(p >> 24);
        }
    f.Fill(maskRow * static_cast<size_t>(h), 0);                       // AND mask: nothing masked
    return f.Data();
}

// --- The corpus ------------------------------------------------------------

// Sizes the manifest gives as prose, or where our policy picks one.
const std::map<std::string, std::pair<int, int>>& PolicySizes()
{
    static const std::map<std::string, std::pair<int, int>> sizes = {
        // The first of seven images.
        {"ico/dotnet/256x256_seven_entries_multiple_bits.ico", {16, 16}},
    };
    return sizes;
}

bool HasReference(const testsupport::ManifestRow& row) { return row.reference != "-"; }

// Every file of the corpus, loaded through the picture as the viewer does.
class IconCorpus : public testsupport::CorpusTest {};
// The files with a reference decode, loaded by the icon itself.
class IconReferenceCorpus : public testsupport::CorpusTest {};

// The first image's colours, and which of its pixels are not fully
// transparent: the references hold its colours without its transparency.
testsupport::Decoded FirstImage(const TIcon& icon)
{
    const TBitmap& image = icon.Image();
    testsupport::Decoded decoded{{image.GetWidth(), image.GetHeight(), {}, {}}, {}};
    for (int y = 0; y < image.GetHeight(); ++y) {
        const uint8_t* p = image.ScanLine(y);
        for (int x = 0; x < image.GetWidth(); ++x, p += 4) {
            decoded.image.rgb.insert(decoded.image.rgb.end(), {p[2], p[1], p[0]});
            decoded.shown.push_back(p[3] != 0);
        }
    }
    return decoded;
}

} // namespace

TEST_P(IconCorpus, LoadsWithTheManifestSizeOrIsRefused)
{
    TPicture picture;
    TGraphic* graphic = LoadThroughPicture(picture);
    if (!graphic)
        return;
    EXPECT_FALSE(graphic->GetEmpty());
    const auto policy = PolicySizes().find(Row().path);
    const auto size = policy != PolicySizes().end() ? std::optional(policy->second) : testsupport::StatedSize(Row());
    if (size) {
        EXPECT_EQ(graphic->GetWidth(), size->first);
        EXPECT_EQ(graphic->GetHeight(), size->second);
    } else {
        EXPECT_GT(graphic->GetWidth(), 0);
        EXPECT_GT(graphic->GetHeight(), 0);
    }
}

INSTANTIATE_CORPUS_TEST(Corpus, IconCorpus, "ico");

// Every pixel that is not fully transparent is compared.
TEST_P(IconReferenceCorpus, FirstImageMatchesTheReference)
{
    TIcon icon;
    TFileStream stream(File().string());
    icon.LoadFromStream(stream);
    EXPECT_TRUE(testsupport::MatchesReference(FirstImage(icon), Reference()));
}

INSTANTIATE_CORPUS_TEST(Corpus, IconReferenceCorpus, "ico", HasReference);

TEST(IconCorpusReferences, SevenFilesHaveOne)
{
    REQUIRE_SHARED_CORPUS();
    const auto rows = testsupport::Manifest("ico");
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), HasReference), 7);
}

// --- Generated files ---------------------------------------------------------

TEST(Icon, KeepsAlphaAndDrawsItOverTheBackgroundStretched)
{
    const uint32_t red = 0xFFFF0000, clear = 0x00000000, blue = 0xFF0000FF, halfGreen = 0x8000FF00;
    TIcon icon;
    ASSERT_EQ(LoadError(MakeIcon32(2, 2, {red, clear, blue, halfGreen}), icon), "");
    ASSERT_EQ(icon.GetWidth(), 2);
    ASSERT_EQ(icon.GetHeight(), 2);
    EXPECT_EQ(icon.ImageCount(), 1);
    const uint8_t* top = icon.Image().ScanLine(0);
    EXPECT_EQ(top[2], 0xFF);   // red
    EXPECT_EQ(top[3], 0xFF);   // opaque
    EXPECT_EQ(top[7], 0x00);   // transparent
    EXPECT_EQ(icon.Image().ScanLine(1)[7], 0x80);

    const QImage drawn = DrawOn(icon, 4, 4, qRgb(0x40, 0x40, 0x40));
    EXPECT_EQ(drawn.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(drawn.pixel(1, 1), qRgb(255, 0, 0));
    EXPECT_EQ(drawn.pixel(3, 0), qRgb(0x40, 0x40, 0x40)); // background shows through
    EXPECT_EQ(drawn.pixel(0, 3), qRgb(0, 0, 255));
    EXPECT_TRUE(Near(drawn.pixel(3, 3), qRgb(0x20, 0xA0, 0x20), 2)) << std::hex << drawn.pixel(3, 3);
}

TEST(Icon, MalformedFilesAreRefusedNamingTheFault)
{
    const std::vector<uint8_t> good = MakeIcon32(2, 2, {0, 0, 0, 0});
    auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        std::vector<uint8_t> v = good;
        for (const uint8_t b : bytes)
            v.at(at++) = b;
        return v;
    };
    std::vector<uint8_t> png = good;
    const uint8_t pngHeader[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                 0, 0, 0, 0, 0, 0, 0, 16}; // IHDR width 0
    std::copy(std::begin(pngHeader), std::end(pngHeader), png.begin() + 22);
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        const char* message;
    } cases[] = {
        {"shorter than the header", {0, 0, 1, 0}, "shorter than its 6-byte header"},
        {"a cursor file", with(2, {2, 0}), "does not name an icon file (reserved 0, type 2)"},
        {"no images", with(4, {0, 0}), "lists no images"},
        {"directory cut short", with(4, {9, 0}), "directory of 9 images is cut short"},
        {"image past the end", with(18, {0xFF, 0xFF, 0, 0}), "starts at byte 65535, past the end"},
        {"huge claimed size", with(26, {0, 0, 0, 0x20, 0, 0, 0, 0x20}), "claims 536870912x536870912"},
        {"pixels missing", with(26, {64, 0, 0, 0, 128, 0, 0, 0}), "needs 16424 bytes but the file holds 64"},
        {"7 bits per pixel", with(36, {7, 0}), "has 7 bits per pixel"},
        {"bitmap header too small", with(22, {12, 0, 0, 0}), "header has a size of 12 bytes"},
        {"PNG of width 0", png, "claims 0x16 pixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TIcon icon;
        const std::string error = LoadError(c.file, icon);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_TRUE(icon.GetEmpty());
    }
}

TEST(Icon, RefusedFileLeavesTheLoadedImage)
{
    TIcon icon;
    ASSERT_EQ(LoadError(MakeIcon32(2, 2, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}), icon), "");
    EXPECT_NE(LoadError({0, 0, 2, 0, 1, 0}, icon), "");
    EXPECT_EQ(icon.GetWidth(), 2);
    EXPECT_EQ(icon.Image().ScanLine(0)[3], 0xFF);
}

// Colour profiles: reading them out of JPEG segments, converting JPEG, PNG
// and TIFF pictures through them against lcms2's own tificc, leaving
// pictures without one untouched, ignoring profiles that cannot be used,
// and the display's profile asked for only when a picture needs it.
#include "codecs/jpeg/TJPEGImage.h"
#include "codecs/png/TPNGImage.h"
#include "codecs/tiff/TTIFFImage.h"
#include "core/TStream.h"
#include "ExifFixtures.h"
#include "graphics/TColorProfile.h"
#include "graphics/TColorTransform.h"
#include "IccFixtures.h"
#include "JpegFixtures.h"
#include "PngFixtures.h"
#include "TestSupport.h"
#include "TiffFixtures.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Profiles made with lcms2: matrix and curve profiles like those cameras and
// phones embed (IccFixtures.h), and a printer's.

// A CMYK printer profile: a table from ink to Lab, lighter the less ink.
std::vector<uint8_t> CmykProfile()
{
    // Version, class and colour space are set before the table is written. The 4.3 version goes
    // with the Lab encoding cmsFloat2LabEncoded produces, and the CMYK and Lab signatures with the
    // pipeline's four inputs and three outputs.
    cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(h, 4.3);
    cmsSetDeviceClass(h, cmsSigOutputClass);
    cmsSetColorSpace(h, cmsSigCmykData);
    cmsSetPCS(h, cmsSigLabData);
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
    // Five grid points for each ink make 5 to the 4th, 625 nodes of three 16-bit values. The table
    // is allocated without data and filled by the sampler below, which lcms2 calls once for each
    // node.
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 5, 4, 3, nullptr);
    cmsStageSampleCLut16bit(
        clut,
        [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) -> cmsInt32Number {
            const double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0, k = in[3] / 65535.0;
            // Paper without ink gives L 100 and a and b of 0. Full black alone gives L 40, all
            // four inks full give L 10, and full magenta alone gives L 90, a 40, b -40, so each
            // ink moves the result its own way.
            cmsCIELab lab{(1.0 - 0.3 * (c + m + y) / 3.0 - 0.6 * k) * 100.0, (m - c) * 40.0, (y - m) * 40.0};
            cmsFloat2LabEncoded(out, &lab);
            // Returning FALSE here would stop the sampling and leave the remaining nodes unfilled.
            return TRUE;
        },
        nullptr, 0);
    // A curves, table, B curves: the shape an lutAtoBType tag takes.
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    // Inserting a stage hands it to the pipeline, so none of the three is freed by itself;
    // cmsPipelineFree below releases them together.
    cmsPipelineInsertStage(lut, cmsAT_END, clut);
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsWriteTag(h, cmsSigAToB0Tag, lut);
    // The same table serves the perceptual (AToB0) and the relative colorimetric (AToB1) intent,
    // so the result does not hang on which of the two a reader picks. cmsWriteTag keeps its own
    // copy, which is why the pipeline can be freed after the second write.
    cmsWriteTag(h, cmsSigAToB1Tag, lut);
    cmsPipelineFree(lut);
    cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    return iccfixture::SaveProfile(h, "Test CMYK");
}

// ---------------------------------------------------------------------------
// Files made in code.

// A JPEG's APP2 segments carrying icc in parts (order: the sequence numbers
// in the order the segments are written, count: what each says the total
// is), put after SOI.
std::vector<uint8_t> WithIccSegments(std::vector<uint8_t> jpeg, const std::vector<uint8_t>& icc,
                                     const std::vector<int>& order, int count, size_t cutLength = 0)
{
    const size_t parts = order.size();
    // Rounded up, so that parts numbered 1 to order.size() cover the whole profile and the last
    // one may be shorter: 1000 bytes in 3 parts are cut as 334, 334 and 332. The order must not be
    // empty, as its size is the divisor.
    const size_t per = (icc.size() + parts - 1) / parts;
    std::vector<uint8_t> segments;
    for (const int sequence : order) {
        // The sequence number picks the slice, wherever the segment is written. Number 0 gets the
        // first slice like number 1, and a number past the parts written gets an empty one: for
        // {1, 3} the slices are halves, so segment 3 starts at the end and carries nothing.
        const size_t from = std::min(icc.size(), per * static_cast<size_t>(std::max(sequence - 1, 0)));
        const size_t to = std::min(icc.size(), from + per);
        // A JPEG segment's length counts its own two bytes but not the marker: 2 for the length,
        // 12 for the tag, 2 for sequence number and count, then the data. It has to fit 16 bits,
        // so a part can hold at most 65519 bytes.
        const size_t length = 2 + 12 + 2 + (to - from);
        // A cutLength other than 0 changes only the length the segment claims; the bytes written
        // stay the same. That is how a segment can claim to run past the end of the file.
        const size_t written = cutLength ? cutLength : length;
        segments.insert(segments.end(), {0xFF, 0xE2, static_cast<uint8_t>(written >> 8), static_cast<uint8_t>(written)});
        // Eleven letters and the terminating zero, which belongs to the identifier in the file:
        // hence the 12 here and in the length above.
        const char tag[] = "ICC_PROFILE";
        segments.insert(segments.end(), tag, tag + 12);
        segments.push_back(static_cast<uint8_t>(sequence));
        segments.push_back(static_cast<uint8_t>(count));
        segments.insert(segments.end(), icc.begin() + static_cast<ptrdiff_t>(from),
                        icc.begin() + static_cast<ptrdiff_t>(to));
    }
    // The first two bytes are SOI. A second call on the same file puts its segments in front of
    // those the first call added.
    jpeg.insert(jpeg.begin() + 2, segments.begin(), segments.end());
    return jpeg;
}

// Colours over the whole cube, in flat 8 x 8 blocks so that JPEG coding
// keeps them nearly exact.
uint8_t Sample(int x, int y, int c)
{
    // The block number is read as a three-digit number in base 7, one digit for each channel.
    // Block 50 (x 16, y 48) is 1 x 49 + 0 x 7 + 1, so red is level 1 (40), green level 0 (0) and
    // blue level 1 (40). With eight blocks to a row, a 64 x 64 picture has no two blocks of the
    // same colour.
    const int block = (y / 8) * 8 + x / 8;
    static constexpr int kLevels[] = {0, 40, 90, 128, 170, 215, 255};
    return static_cast<uint8_t>(kLevels[(block / (c == 0 ? 1 : c == 1 ? 7 : 49)) % 7]);
}

// A multiple of 16, so the picture divides evenly into Sample's 8 x 8 blocks and into the 16 x 16
// blocks whose centres are compared for CMYK.
constexpr int kSide = 64;

// Quality 100 and flat blocks keep the coding error small, so a difference seen in a test comes
// from the colour conversion and not from JPEG.
std::vector<uint8_t> PlainJpeg(int components = 3)
{
    JpegFixture f;
    f.width = kSide;
    f.height = kSide;
    f.components = components;
    f.quality = 100;
    f.sample = Sample;
    return EncodeJpeg(f);
}

// Takes whole chunks, already framed by PutChunk, one after the other; an empty vector gives a PNG
// without colour information. The samples are the same as PlainJpeg's, but stored without loss.
std::vector<uint8_t> PngWith(const std::vector<uint8_t>& extraChunks)
{
    std::vector<uint8_t> samples;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            for (int c = 0; c < 3; ++c)
                samples.push_back(Sample(x, y, c));
    pngfixtures::PngFile f;
    f.width = f.height = kSide;
    f.raw = pngfixtures::UnfilteredRows(kSide, samples);
    f.extraChunks = extraChunks;
    return pngfixtures::MakePng(f);
}

std::vector<uint8_t> IccpChunk(const std::vector<uint8_t>& icc)
{
    // An iCCP chunk starts with a profile name ended by a zero byte, then the compression method,
    // 0 for deflate. The two zeros are those two fields, and the compressed profile follows
    // directly.
    std::vector<uint8_t> data = {'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
    const std::vector<uint8_t> packed = pngfixtures::Deflate(icc);
    data.insert(data.end(), packed.begin(), packed.end());
    std::vector<uint8_t> chunk;
    pngfixtures::PutChunk(chunk, "iCCP", data);
    return chunk;
}

// An 8-bit RGB (or CMYK) TIFF of rgb's samples with icc as its profile tag.
std::vector<uint8_t> TiffOf(const std::vector<uint8_t>& samples, int channels, const std::vector<uint8_t>& icc)
{
    tifffixtures::TiffPage page;
    page.width = page.height = kSide;
    page.samples = static_cast<uint16_t>(channels);
    // TIFF's photometric codes: 5 for separated inks, 2 for RGB. In the CMYK form a sample of 0 is
    // no ink, the opposite of the inverted inks the JPEG test stores.
    page.photometric = channels == 4 ? 5 : 2;
    page.blocks = {samples};
    page.icc = icc;
    return tifffixtures::TiffFile({page});
}

// ---------------------------------------------------------------------------
// Pixels.

struct Rgb {
    int width = 0, height = 0;
    std::vector<uint8_t> bytes; // red, green, blue
};

// Brings the bitmaps the decoders return to one form, so that pictures of different formats and
// row layouts can be compared byte by byte. Each row is fetched through ScanLine, so row padding
// and row order in memory do not matter.
Rgb RgbOf(const TBitmap& bitmap)
{
    Rgb out{bitmap.GetWidth(), bitmap.GetHeight(), {}};
    // Anything but pf32bit is read as three bytes a pixel. Both layouts store blue first, and the
    // fourth byte of a 32-bit pixel is skipped.
    const int step = bitmap.PixelFormat() == pf32bit ? 4 : 3;
    for (int y = 0; y < out.height; ++y) {
        const uint8_t* p = bitmap.ScanLine(y);
        for (int x = 0; x < out.width; ++x, p += step)
            out.bytes.insert(out.bytes.end(), {p[2], p[1], p[0]});
    }
    return out;
}

// A word holds red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. The top byte is dropped,
// so it plays no part in the comparisons.
Rgb RgbOfWords(const std::vector<uint32_t>& words, int width, int height)
{
    Rgb out{width, height, {}};
    for (const uint32_t w : words)
        out.bytes.insert(out.bytes.end(), {static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8),
                                           static_cast<uint8_t>(w)});
    return out;
}

// The pixels at the centres of 16 x 16 blocks.
Rgb Centres(const Rgb& rgb)
{
    // For a 64 x 64 picture this gives 4 x 4 pixels, taken at 8, 24, 40 and 56 in both directions,
    // away from the block edges where chroma subsampling mixes neighbouring colours.
    Rgb out{rgb.width / 16, rgb.height / 16, {}};
    for (int y = 8; y < rgb.height; y += 16)
        for (int x = 8; x < rgb.width; x += 16) {
            const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(rgb.width) + static_cast<size_t>(x)) * 3;
            out.bytes.insert(out.bytes.end(), rgb.bytes.begin() + static_cast<ptrdiff_t>(at),
                             rgb.bytes.begin() + static_cast<ptrdiff_t>(at + 3));
        }
    return out;
}

// The largest difference in any one channel. Pictures of different size give 256, more than two
// bytes can differ, so a check for an upper bound fails instead of comparing pixels that do not
// correspond.
int MaxDifference(const Rgb& a, const Rgb& b)
{
    if (a.width != b.width || a.height != b.height || a.bytes.size() != b.bytes.size())
        return 256;
    int most = 0;
    for (size_t i = 0; i < a.bytes.size(); ++i)
        most = std::max(most, std::abs(int{a.bytes[i]} - int{b.bytes[i]}));
    return most;
}

// Colour conversion on or off for the scope; the display is sRGB.
class ColourScope {
public:
    // The setting and the display profile are static, shared by the whole process, so the scope
    // has to live until the pixels have been decoded.
    explicit ColourScope(bool on)
    {
        TColorTransform::SetDisplayProfile({});
        TColorTransform::SetEnabled(on);
    }
    ~ColourScope()
    {
        // Puts back the defaults, not what was set before. A scope that ends inside another one
        // turns conversion on for the rest of the outer one, and a display profile set by hand is
        // lost as soon as a helper with a scope has run.
        TColorTransform::SetEnabled(true);
        TColorTransform::SetDisplayProfile({});
    }
};

// The stream lives only for this call, while callers decode after it returns, so the tests rely on
// the graphic needing nothing from the stream by then.
template <class G>
void Load(G& graphic, const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    graphic.LoadFromStream(stream);
}

// The picture as stored when colour is false, as shown on an sRGB display when it is true. The
// difference between the two calls is the conversion alone, since the same decoder runs both
// times.
Rgb JpegPixels(const std::vector<uint8_t>& bytes, bool colour)
{
    const ColourScope scope(colour);
    TJPEGImage image;
    image.SetPixelFormat(jf24Bit);
    Load(image, bytes);
    return RgbOf(image.DecodedBitmap());
}

// The same JPEG decoded for the screen at its own size: the words the
// window's fitted view gets.
Rgb JpegScreenPixels(const std::vector<uint8_t>& bytes)
{
    const ColourScope scope(true);
    TJPEGImage image;
    image.SetPixelFormat(jf24Bit);
    Load(image, bytes);
    // One 32-bit word a pixel without padding, hence the stride of kSide * 4. The size is fixed,
    // so this helper only suits files of kSide x kSide.
    std::vector<uint32_t> words(size_t{kSide} * kSide);
    image.DecodeForScreen(reinterpret_cast<uint8_t*>(words.data()), kSide * 4, kSide, kSide);
    return RgbOfWords(words, kSide, kSide);
}

Rgb PngPixels(const std::vector<uint8_t>& bytes, bool colour)
{
    const ColourScope scope(colour);
    TPNGImage image;
    Load(image, bytes);
    return RgbOf(image.DecodeNow());
}

// Also reads tificc's output back, with colour false so that a profile in that file is not applied
// a second time. The image is itself handed on as the bitmap.
Rgb TiffPixels(const std::vector<uint8_t>& bytes, bool colour)
{
    const ColourScope scope(colour);
    TTIFFImage image;
    Load(image, bytes);
    return RgbOf(image);
}

// lcms2's own conversion: tificc, relative colorimetric without black-point
// compensation, from the file's embedded profile to its built-in sRGB.
std::optional<Rgb> Tificc(const std::vector<uint8_t>& tiff)
{
    // The process number keeps test programs running side by side apart, the serial number the
    // calls within one of them. The counter is a plain int, so calls must come from one thread.
    static int serial = 0;
    const fs::path dir = fs::temp_directory_path() /
                         ("imgview-colour-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::create_directories(dir);
    {
        // The inner block closes the stream, and so writes out its buffer, before tificc opens the
        // file.
        std::ofstream out(dir / "in.tif", std::ios::binary);
        out.write(reinterpret_cast<const char*>(tiff.data()), static_cast<std::streamsize>(tiff.size()));
    }
    const std::string command = "tificc -t1 '" + (dir / "in.tif").string() + "' '" + (dir / "out.tif").string() +
                                "' >'" + (dir / "log").string() + "' 2>&1";
    // Stays empty when tificc fails, after its log has been added to the test's output. Callers
    // therefore check with ASSERT_TRUE before they dereference it.
    std::optional<Rgb> result;
    if (std::system(command.c_str()) == 0) {
        result = TiffPixels(testsupport::ReadFileBytes(dir / "out.tif"), false);
    } else {
        const std::vector<uint8_t> log = testsupport::ReadFileBytes(dir / "log");
        ADD_FAILURE() << "tificc: " << std::string(log.begin(), log.end());
    }
    // With IMGVIEW_KEEP_TIFICC set to anything, the input, output and log stay in the temporary
    // directory, to be looked at after a mismatch.
    if (!std::getenv("IMGVIEW_KEEP_TIFICC"))
        fs::remove_all(dir);
    return result;
}

bool HaveTificc() { return std::system("command -v tificc >/dev/null 2>&1") == 0; }

// A macro because FAIL and GTEST_SKIP return from the function they stand in, which has to be the
// test itself; inside a helper the test would carry on. In CI a missing tool is a failure, so that
// these comparisons cannot drop out unnoticed.
#define REQUIRE_TIFICC()                                                                                 \
    do {                                                                                                 \
        if (!HaveTificc()) {                                                                             \
            if (testsupport::InCI())                                                                     \
                FAIL() << "tificc (liblcms2-utils) is not installed";                                    \
            GTEST_SKIP() << "tificc (liblcms2-utils) is not installed";                                  \
        }                                                                                                \
    } while (0)

std::vector<uint8_t> Interleaved(const Rgb& rgb) { return rgb.bytes; }

} // namespace

// ---------------------------------------------------------------------------
// The profile out of a JPEG's segments.

TEST(ColourProfileFromJpeg, JoinsItsPartsOrIgnoresThemWithTheReason)
{
    const std::vector<uint8_t> icc = iccfixture::DisplayP3();
    const std::vector<uint8_t> jpeg = PlainJpeg();
    // An ICC profile begins with its own size as a big-endian 32-bit number. Only that field is
    // changed, so the case turns on the declared size, with the remaining bytes still those of a
    // good profile.
    std::vector<uint8_t> huge = icc;
    huge[0] = 0x06; // declares 100 MB (0x06400000 bytes)
    huge[1] = 0x40;
    huge[2] = huge[3] = 0;
    // The size field is made to agree with the 400 bytes (0x0190), so the profile gets past a size
    // check and it is lcms2 that turns it down.
    std::vector<uint8_t> garbage(400, 0x5A);
    garbage[0] = 0, garbage[1] = 0, garbage[2] = 0x01, garbage[3] = 0x90; // 400 bytes, as held
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        // Whether FromJpeg returns an object at all. A profile that is present but ignored still
        // counts as found: it comes back unusable, with the reason in its note.
        bool found;
        const char* note; // the note, or what an ignored one's note contains
    };
    const Case cases[] = {
        {"no profile", jpeg, false, ""},
        {"one part", WithIccSegments(jpeg, icc, {1}, 1), true, "Display P3"},
        {"three parts out of order", WithIccSegments(jpeg, icc, {3, 1, 2}, 3), true, "Display P3"},
        {"a part missing", WithIccSegments(jpeg, icc, {1, 3}, 3), true, "ignored: the ICC profile's part 2 of 3 is missing"},
        {"a part twice", WithIccSegments(jpeg, icc, {1, 1, 2}, 2), true, "comes twice"},
        {"counts that differ", [&] {
             // Each call writes a single segment, the second in front of the first, so the file
             // reads part 2 of 3, then part 1 of 2. The first call's segment already holds the
             // whole profile and the second's is empty; the case rests on the counts alone.
             auto f = WithIccSegments(jpeg, icc, {1}, 2);
             return WithIccSegments(f, icc, {2}, 3);
         }(), true, "contradict"},
        {"sequence number 0", WithIccSegments(jpeg, icc, {0}, 1), true, "contradict"},
        {"100 MB declared in a small file", WithIccSegments(jpeg, huge, {1}, 1), true, "declares 104857600 bytes"},
        {"bytes lcms2 refuses", WithIccSegments(jpeg, garbage, {1}, 1), true, "ignored: lcms2 refuses"},
        {"a segment longer than the file", WithIccSegments(jpeg, icc, {1}, 1, 0xFFF0), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto profile = TColorProfile::FromJpeg(c.file.data(), c.file.size());
        ASSERT_EQ(profile != nullptr, c.found);
        if (!profile)
            continue;
        EXPECT_NE(profile->Note().find(c.note), std::string::npos) << profile->Note();
        // rfind from position 0 can only match at the start, so this asks whether the note begins
        // with the prefix, which must agree with Usable().
        const bool ignored = profile->Note().rfind("ignored: ", 0) == 0;
        EXPECT_EQ(profile->Usable(), !ignored);
        if (profile->Usable()) {
            // Byte for byte the original, which for the parts written as 3, 1, 2 shows that they
            // were joined by number and not in file order.
            EXPECT_EQ(profile->Icc(), icc);
        }
    }
}

// ---------------------------------------------------------------------------
// Against tificc: the picture's decoded samples with the profile, converted
// by lcms2's own tool, within one level.

struct ConversionCase {
    // Chooses the branch in the test: "JPEG", "PNG", and anything else is treated as TIFF.
    // Likewise a profile other than "Display P3" means Adobe RGB. Both strings also make up the
    // test's name.
    const char* format;
    const char* profile;
};

class ConvertsLikeTificc : public testing::TestWithParam<ConversionCase> {};

TEST_P(ConvertsLikeTificc, WithinOneLevel)
{
    // Comes first, so that nothing is built when the tool is missing and the test is to be
    // skipped.
    REQUIRE_TIFICC();
    const std::string format = GetParam().format;
    const std::vector<uint8_t> icc = std::string(GetParam().profile) == "Display P3" ? iccfixture::DisplayP3() : iccfixture::AdobeRgb();
    Rgb stored, shown;
    if (format == "JPEG") {
        const std::vector<uint8_t> file = WithIccSegments(PlainJpeg(), icc, {1, 2}, 2);
        stored = JpegPixels(file, false);
        shown = JpegPixels(file, true);
        // The fitted view's words, converted once decoded, come out the same.
        EXPECT_LE(MaxDifference(JpegScreenPixels(file), shown), 0);
    } else if (format == "PNG") {
        const std::vector<uint8_t> file = PngWith(IccpChunk(icc));
        stored = PngPixels(file, false);
        shown = PngPixels(file, true);
    } else {
        // The samples come from a PNG without a profile because it is lossless: they are exactly
        // Sample's values, and the TIFF is made from them.
        stored = PngPixels(PngWith({}), false);
        const std::vector<uint8_t> file = TiffOf(Interleaved(stored), 3, icc);
        shown = TiffPixels(file, true);
    }
    // tificc gets the samples our own decoder produced, wrapped in a TIFF, not the original file.
    // Differences between JPEG decoders therefore stay out of the comparison, and the one level
    // allowed is for the conversion's rounding.
    const auto reference = Tificc(TiffOf(Interleaved(stored), 3, icc));
    ASSERT_TRUE(reference);
    EXPECT_LE(MaxDifference(shown, *reference), 1);
    // And the conversion did something: these profiles move most colours.
    EXPECT_GT(MaxDifference(shown, stored), 10);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ConvertsLikeTificc,
                         testing::Values(ConversionCase{"JPEG", "Display P3"}, ConversionCase{"JPEG", "Adobe RGB"},
                                         ConversionCase{"PNG", "Display P3"}, ConversionCase{"PNG", "Adobe RGB"},
                                         ConversionCase{"TIFF", "Display P3"}, ConversionCase{"TIFF", "Adobe RGB"}),
                         [](const auto& info) {
                             // googletest allows only letters, digits and underscores in these
                             // names, so "JPEG" with "Display P3" becomes JPEG_Display_P3.
                             std::string name = std::string(info.param.format) + "_" + info.param.profile;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A CMYK JPEG (Adobe's inverted inks) goes through its CMYK profile: the
// same inks as a TIFF converted by tificc. The inks are flat over 16 x 16
// blocks, whose centres JPEG coding (subsampled YCCK) leaves within a level
// or so; a table can spread that a little.
TEST(ColourCmykJpeg, GoesThroughItsProfile)
{
    REQUIRE_TIFICC();
    const std::vector<uint8_t> icc = CmykProfile();
    JpegFixture f;
    f.width = f.height = kSide;
    f.components = 4;
    f.quality = 100;
    // Halving x and y widens Sample's blocks to 16 x 16. Black reuses cyan's pattern at a quarter
    // of its strength, at most 63, so it does not drown the other inks. At x 16, y 48 the inks are
    // 170, 128, 0 and 42, stored inverted as 85, 127, 255 and 213.
    f.sample = [](int x, int y, int c) {
        return static_cast<uint8_t>(255 - Sample(x / 2, y / 2, c % 3) / (c == 3 ? 4 : 1));
    };
    const std::vector<uint8_t> file = WithIccSegments(EncodeJpeg(f), icc, {1}, 1);
    std::vector<uint8_t> inks;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            for (int c = 0; c < 4; ++c)
                inks.push_back(static_cast<uint8_t>(255 - f.sample(x, y, c)));
    // The inks were turned back from the inverted form above, as the TIFF holds them upright; the
    // reference thus starts from exact inks, not from decoded JPEG samples.
    const auto reference = Tificc(TiffOf(inks, 4, icc));
    ASSERT_TRUE(reference);
    TJPEGImage image;
    {
        // Confined to this block so that it has ended before JpegPixels below sets up a scope of
        // its own.
        const ColourScope scope(true);
        image.SetPixelFormat(jf24Bit);
        Load(image, file);
        EXPECT_EQ(image.ColorProfileNote(), "Test CMYK");
        const Rgb shown = RgbOf(image.DecodedBitmap());
        EXPECT_LE(MaxDifference(Centres(shown), Centres(*reference)), 3);
    }
    // Without the profile the inks are multiplied out as before: far off.
    EXPECT_GT(MaxDifference(Centres(JpegPixels(file, false)), Centres(*reference)), 10);
}

// The fitted view's rows are converted as the averaging completes them, on
// the averaging's own thread for a large picture: each once, the same as
// the whole view converted afterwards, turned or not.
TEST(ColourJpegScreen, EachAveragedRowIsConvertedOnce)
{
    struct Case {
        const char* name;
        int width, height; // stored
        int orientation;
    };
    // 640 x 480 is 307,200 pixels, 2048 x 1024 is 2,097,152: one on each side of the size at which
    // averaging moves to its own thread. Orientation 6 adds a quarter turn, where stored rows
    // become columns on the screen.
    const Case cases[] = {
        {"small, averaged inline", 640, 480, 1},
        {"large, averaged beside libjpeg", 2048, 1024, 1},
        {"large and turned", 2048, 1024, 6},
    };
    const std::vector<uint8_t> icc = iccfixture::DisplayP3();
    // Built once under an sRGB display and used after the scope has ended. The profile is only
    // held for the call to ToDisplay, so the transform must work without it.
    const auto transform = [&] {
        const ColourScope scope(true);
        return TColorTransform::ToDisplay(TColorProfile::FromIcc(icc).get());
    }();
    ASSERT_TRUE(transform);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JpegFixture f;
        f.width = c.width;
        f.height = c.height;
        f.quality = 90;
        // Slopes that differ for each channel and wrap round at 256, so neighbouring rows differ
        // and a row left out or converted twice shows. At x 200, y 0 channel 2 is 1800 / 4 = 450,
        // stored as 194.
        f.sample = [](int x, int y, int ch) { return static_cast<uint8_t>((x * (ch + 1) * 3 + y * (3 - ch) * 5) / 4); };
        std::vector<uint8_t> plain = EncodeJpeg(f);
        // The orientation goes in before the profile, so WithIccSegments then places the ICC
        // segment ahead of it, right after SOI.
        if (c.orientation != 1)
            plain = exiffixture::InJpeg(plain, exiffixture::Orientation(c.orientation));
        const std::vector<uint8_t> tagged = WithIccSegments(plain, icc, {1}, 1);
        // Decoded whole (past two megapixels, the large ones are averaged on
        // a thread of their own) and averaged into a quarter of the size.
        const bool turned = c.orientation >= 5;
        // Orientations 5 to 8 swap the sides, so the target is measured on the turned picture:
        // 2048 x 1024 stored with orientation 6 is drawn into 256 x 512.
        const int width = (turned ? c.height : c.width) / 4;
        const int height = (turned ? c.width : c.height) / 4;
        const auto screen = [&](const std::vector<uint8_t>& bytes) {
            const ColourScope scope(true);
            TJPEGImage image;
            image.SetPixelFormat(jf24Bit);
            Load(image, bytes);
            image.SetScale(jsFullSize);
            std::vector<uint32_t> words(static_cast<size_t>(width) * static_cast<size_t>(height));
            image.DecodeForScreen(reinterpret_cast<uint8_t*>(words.data()), ptrdiff_t{width} * 4, width, height);
            return words;
        };
        // Conversion is on here too, but plain has no profile, so the words come out averaged and
        // unconverted. Converting them afterwards sets the order the decoder must follow:
        // averaging first, then conversion. The other way round would give other values, as the
        // curves are not linear.
        std::vector<uint32_t> expected = screen(plain);
        transform->ConvertRows(reinterpret_cast<uint8_t*>(expected.data()), ptrdiff_t{width} * 4, width, height);
        const std::vector<uint32_t> shown = screen(tagged);
        // Compared inside EXPECT_TRUE so that a failure does not print the whole word arrays. The
        // check after it makes sure the profile changed the picture at all.
        EXPECT_TRUE(shown == expected);
        EXPECT_FALSE(shown == screen(plain));
    }
}

// ---------------------------------------------------------------------------
// Pictures left as they are.

TEST(ColourUntouched, APictureWithoutAProfileIsLeftToTheBitAndMakesNoTransform)
{
    const std::vector<uint8_t> jpeg = PlainJpeg();
    const std::vector<uint8_t> png = PngWith({});
    // The counter runs for the whole process and other tests raise it, so only its change over the
    // four decodes below means anything.
    const uint64_t before = TColorTransform::TransformsMade();
    EXPECT_EQ(JpegPixels(jpeg, true).bytes, JpegPixels(jpeg, false).bytes);
    EXPECT_EQ(PngPixels(png, true).bytes, PngPixels(png, false).bytes);
    EXPECT_EQ(TColorTransform::TransformsMade(), before);
    TJPEGImage image;
    Load(image, jpeg);
    EXPECT_EQ(image.ColorProfileNote(), "");
}

// Profiles that cannot be used: the picture shows as stored, and the note
// says why.
TEST(ColourUntouched, AProfileThatCannotBeUsedIsIgnoredWithItsReason)
{
    const std::vector<uint8_t> jpeg = PlainJpeg();
    const std::vector<uint8_t> p3 = iccfixture::DisplayP3();
    std::vector<uint8_t> garbage(400, 0x5A);
    garbage[0] = 0, garbage[1] = 0, garbage[2] = 0x01, garbage[3] = 0x90;
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const char* reason;
    };
    const Case cases[] = {
        {"refused by lcms2", WithIccSegments(jpeg, garbage, {1}, 1), "lcms2 refuses"},
        {"CMYK profile on RGB pixels", WithIccSegments(jpeg, CmykProfile(), {1}, 1), "CMYK"},
        {"cut short", WithIccSegments(jpeg, std::vector<uint8_t>(p3.begin(), p3.begin() + 100), {1}, 1), "cut short"},
    };
    // Decoded before the loop, because the helper's own scope resets the shared settings when it
    // ends.
    const Rgb plain = JpegPixels(jpeg, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ColourScope scope(true);
        TJPEGImage image;
        image.SetPixelFormat(jf24Bit);
        Load(image, c.file);
        // Exact equality, with no level of tolerance: an ignored profile must leave the pixels as
        // if the file had none.
        EXPECT_EQ(RgbOf(image.DecodedBitmap()).bytes, plain.bytes);
        const std::string note = image.ColorProfileNote();
        EXPECT_EQ(note.rfind("ignored: ", 0), 0u) << note;
        EXPECT_NE(note.find(c.reason), std::string::npos) << note;
    }
}

// PNG's own colour chunks, in the order it ranks them.
TEST(ColourPngChunks, AreHonouredAsPngRanksThem)
{
    const auto chunk = [](const char* type, std::vector<uint8_t> data) {
        std::vector<uint8_t> out;
        pngfixtures::PutChunk(out, type, data);
        return out;
    };
    const auto u32 = [](uint32_t v) {
        return std::vector<uint8_t>{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    };
    std::vector<uint8_t> chrm;
    // cHRM holds x and y for white, red, green and blue in that order, as integers of 100,000
    // times the value: 31270 and 32900 are a white point of 0.3127, 0.3290.
    for (const uint32_t v : {31270u, 32900u, 64000u, 33000u, 21000u, 71000u, 15000u, 6000u}) {
        const auto b = u32(v);
        chrm.insert(chrm.end(), b.begin(), b.end());
    }
    const std::vector<uint8_t> adobeLike = [&] {
        // gAMA uses the same scale: 45455 is 0.45455, the encoding exponent of a 2.2 gamma.
        auto c = chunk("gAMA", u32(45455));
        auto h = chunk("cHRM", chrm);
        c.insert(c.end(), h.begin(), h.end());
        return c;
    }();
    // The four bytes are colour primaries, transfer function, matrix and full-range flag: 12 for
    // Display P3, 13 for the sRGB transfer, 0 for RGB data, 1 for full range. The PQ case below
    // has transfer 16 instead.
    const std::vector<uint8_t> cicpP3 = chunk("cICP", {12, 13, 0, 1});
    const Rgb plain = PngPixels(PngWith({}), false);
    struct Case {
        const char* name;
        std::vector<uint8_t> chunks;
        // Text the note must contain, or an empty string when there must be no note. A note does
        // not imply a conversion: the sRGB chunk is named, yet on an sRGB display its pixels stay
        // as stored.
        const char* note;
        bool converted;
    };
    const Case cases[] = {
        {"sRGB", chunk("sRGB", {0}), "sRGB", false},
        {"gAMA alone", chunk("gAMA", u32(45455)), "", false},
        {"cHRM and gAMA", adobeLike, "PNG cHRM and gAMA", true},
        {"cICP Display P3", cicpP3, "Display P3, sRGB transfer", true},
        {"cICP wins over iCCP", [&] {
             // The iCCP profile is Adobe RGB, a different one, so the note tells which of the two
             // chunks was used.
             auto c = cicpP3;
             auto i = IccpChunk(iccfixture::AdobeRgb());
             c.insert(c.end(), i.begin(), i.end());
             return c;
         }(), "Display P3, sRGB transfer", true},
        {"cICP with PQ", chunk("cICP", {9, 16, 0, 1}), "ignored: the PQ transfer", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = PngWith(c.chunks);
        const ColourScope scope(true);
        TPNGImage image;
        Load(image, file);
        EXPECT_NE(image.ColorProfileNote().find(c.note), std::string::npos) << image.ColorProfileNote();
        // Every string contains the empty one, so the check above passes for any note when none is
        // expected; this one asks for it to be really empty.
        if (std::string(c.note).empty()) {
            EXPECT_EQ(image.ColorProfileNote(), "");
        }
        const Rgb shown = RgbOf(image.DecodeNow());
        if (c.converted) {
            EXPECT_GT(MaxDifference(shown, plain), 10);
        } else {
            EXPECT_EQ(shown.bytes, plain.bytes);
        }
    }
}

// ---------------------------------------------------------------------------
// The display's profile.

TEST(ColourDisplay, ItsProfileIsAskedForOnlyWhenAPictureHasOne)
{
    std::atomic<int> asked{0};
    const std::vector<uint8_t> p3 = iccfixture::DisplayP3();
    // Setting the source must not call it: the count is still 0 after a picture without a profile
    // and goes to 1 with the first picture that has one. The test uses no ColourScope for its own
    // decodes, since that would replace the display profile under test.
    TColorTransform::SetDisplayProfileSource([&] {
        ++asked;
        return p3;
    });
    const std::vector<uint8_t> plainPng = PngWith({});
    const std::vector<uint8_t> srgbPng = PngWith([] {
        std::vector<uint8_t> out;
        pngfixtures::PutChunk(out, "sRGB", {0});
        return out;
    }());
    {
        TPNGImage image;
        Load(image, plainPng);
        image.DecodeNow();
    }
    EXPECT_EQ(asked.load(), 0);
    Rgb onP3;
    // Two separate images, yet the source is asked once, so its answer is kept across pictures and
    // not fetched for each.
    for (int i = 0; i < 2; ++i) {
        TPNGImage image;
        Load(image, srgbPng);
        onP3 = RgbOf(image.DecodeNow());
    }
    EXPECT_EQ(asked.load(), 1);
    // Read before PngPixels is called below, whose scope sets the display back to sRGB. onP3 was
    // likewise decoded earlier, while the P3 profile was in force.
    EXPECT_EQ(TColorTransform::DisplayProfileName(), "Display P3");
    // sRGB pixels on a P3 display: the saturated ones move inwards.
    EXPECT_GT(MaxDifference(onP3, PngPixels(plainPng, false)), 10);

    // A display profile that is not usable is taken as sRGB.
    TColorTransform::SetDisplayProfile(std::vector<uint8_t>(300, 1));
    EXPECT_NE(TColorTransform::DisplayProfileName().find("sRGB"), std::string::npos);
    {
        TPNGImage image;
        Load(image, srgbPng);
        EXPECT_EQ(RgbOf(image.DecodeNow()).bytes, PngPixels(plainPng, false).bytes);
    }
    TColorTransform::SetDisplayProfile({});
}

// ---------------------------------------------------------------------------
// The matrix path between two matrix/curve profiles, against lcms2's own
// transform over the same pixels: colours across the whole cube, a block
// large enough to be converted in stripes on two threads, an odd width.

namespace {

const cmsCIExyY kD65{0.3127, 0.3290, 1.0};
const cmsCIExyYTRIPLE kSrgbPrimaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};

// A display whose channels each have a curve of their own, as a calibrated
// screen's profile may.
std::vector<uint8_t> UnevenDisplay()
{
    // Gamma 1.8 for red, 2.2 for green and 2.6 for blue, so a conversion that used one channel's
    // curve for another would be far off the reference. The profile holds copies of the curves, so
    // they are freed here.
    cmsToneCurve* curves[3] = {cmsBuildGamma(nullptr, 1.8), cmsBuildGamma(nullptr, 2.2), cmsBuildGamma(nullptr, 2.6)};
    cmsHPROFILE h = cmsCreateRGBProfile(&kD65, &kSrgbPrimaries, curves);
    for (cmsToneCurve* c : curves)
        cmsFreeToneCurve(c);
    return iccfixture::SaveProfile(h, "Uneven display");
}

// A display whose curve is a table of 1024 entries (sRGB's, sampled), as
// measuring tools write them.
std::vector<uint8_t> TabulatedDisplay()
{
    std::vector<cmsUInt16Number> table(1024);
    for (size_t i = 0; i < table.size(); ++i) {
        // Divided by 1023, not 1024, so that the last entry is exactly 1 and maps to 65535.
        // Entries 0 to 41 fall on the straight part of sRGB's curve, the rest on the power part;
        // an input of 0.5 gives a light of about 0.214.
        const double v = static_cast<double>(i) / (table.size() - 1);
        const double light = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        table[i] = static_cast<cmsUInt16Number>(std::lround(light * 65535));
    }
    cmsToneCurve* curve = cmsBuildTabulatedToneCurve16(nullptr, static_cast<cmsUInt32Number>(table.size()), table.data());
    return iccfixture::RgbProfile(kSrgbPrimaries, curve, "Tabulated display");
}

std::vector<uint8_t> NoDisplay() { return {}; }

struct MatrixCase {
    const char* name;
    // Functions rather than bytes, so that each profile is built when its case runs.
    std::vector<uint8_t> (*picture)();
    std::vector<uint8_t> (*display)(); // empty: sRGB
    TColorLayout layout;
};

} // namespace

TEST(ColourMatrixPath, MatchesLcms2InStripesOnTwoThreads)
{
    const MatrixCase cases[] = {
        {"P3 words on sRGB", iccfixture::DisplayP3, NoDisplay, TColorLayout::Bgra32},
        {"P3 rows on sRGB", iccfixture::DisplayP3, NoDisplay, TColorLayout::Bgr24},
        {"Adobe RGB words on sRGB", iccfixture::AdobeRgb, NoDisplay, TColorLayout::Bgra32},
        {"P3 words on an uneven display", iccfixture::DisplayP3, UnevenDisplay, TColorLayout::Bgra32},
        {"Adobe RGB rows on a tabulated display", iccfixture::AdobeRgb, TabulatedDisplay, TColorLayout::Bgr24},
    };
    // 601,600 pixels: past the size converted on two threads.
    constexpr int kWidth = 1003;
    constexpr int kHeight = 600;
    for (const MatrixCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> display = c.display();
        // Must precede ToDisplay, which builds the transform for the display set at that moment.
        TColorTransform::SetDisplayProfile(display);
        const std::vector<uint8_t> icc = c.picture();
        const auto profile = TColorProfile::FromIcc(icc);
        const auto transform = TColorTransform::ToDisplay(profile.get(), c.layout, c.layout);
        ASSERT_TRUE(transform);

        const int bytes = c.layout == TColorLayout::Bgr24 ? 3 : 4;
        // Rows follow each other without padding: 3009 bytes for three-byte pixels, not rounded up
        // to a multiple of four. This also lets lcms2 take the whole picture below as a single run
        // of pixels.
        const ptrdiff_t stride = ptrdiff_t{kWidth} * bytes;
        std::vector<uint8_t> source(static_cast<size_t>(stride) * kHeight);
        // Every fifth level of each channel (52 cubed colours), and a
        // different alpha each time.
        for (size_t i = 0; i < size_t{kWidth} * kHeight; ++i) {
            uint8_t* p = source.data() + i * static_cast<size_t>(bytes);
            // The pixel number is read as three digits in base 52, each times 5, so a channel runs
            // from 0 to 255 (51 x 5). Pixel 53 has the digits 1, 1 and 0, which gives blue 5,
            // green 5, red 0. After 140,608 pixels the colours start again.
            const size_t colour = i % (52 * 52 * 52);
            p[0] = static_cast<uint8_t>(colour % 52 * 5);
            p[1] = static_cast<uint8_t>(colour / 52 % 52 * 5);
            p[2] = static_cast<uint8_t>(colour / (52 * 52) * 5);
            if (bytes == 4)
                p[3] = static_cast<uint8_t>(i * 13);
        }

        std::vector<uint8_t> shown = source;
        transform->ConvertRows(shown.data(), stride, kWidth, kHeight);
        // The stripes are the rows converted one at a time.
        std::vector<uint8_t> byRow = source;
        // Here source and destination are separate buffers, while ConvertRows above worked in
        // place; both ways have to give the same bytes.
        for (int y = 0; y < kHeight; ++y)
            transform->ConvertRow(source.data() + stride * y, byRow.data() + stride * y, kWidth);
        EXPECT_TRUE(shown == byRow);

        cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
        cmsHPROFILE out = display.empty()
                              ? cmsCreate_sRGBProfile()
                              : cmsOpenProfileFromMem(display.data(), static_cast<cmsUInt32Number>(display.size()));
        const cmsUInt32Number format = bytes == 4 ? TYPE_BGRA_8 : TYPE_BGR_8;
        // The same intent as the tificc comparisons, and again without the flag for black-point
        // compensation.
        cmsHTRANSFORM lcms = cmsCreateTransform(in, format, out, format, INTENT_RELATIVE_COLORIMETRIC,
                                                bytes == 4 ? cmsFLAGS_COPY_ALPHA : 0);
        ASSERT_TRUE(lcms);
        std::vector<uint8_t> reference(source.size());
        cmsDoTransform(lcms, source.data(), reference.data(), static_cast<cmsUInt32Number>(kWidth * kHeight));
        cmsDeleteTransform(lcms);
        cmsCloseProfile(in);
        cmsCloseProfile(out);

        int most = 0, moved = 0;
        for (size_t i = 0; i < source.size(); ++i) {
            // In the four-byte layout every fourth byte is alpha, which must come through
            // unchanged and so is held against the source, not the reference. The loop stops at
            // the first changed one, to report it once and not for each pixel.
            if (bytes == 4 && i % 4 == 3) {
                if (shown[i] != source[i]) {
                    ADD_FAILURE() << "alpha changed at byte " << i;
                    break;
                }
                continue;
            }
            most = std::max(most, std::abs(int{shown[i]} - int{reference[i]}));
            moved = std::max(moved, std::abs(int{shown[i]} - int{source[i]}));
        }
        EXPECT_LE(most, 1);
        EXPECT_GT(moved, 10);
    }
    // Display settings outlast a test, so they go back to sRGB for those that follow without a
    // ColourScope.
    TColorTransform::SetDisplayProfile({});
}

// One transform converts on several threads at once, as the read-ahead
// and the window's decodes do.
TEST(ColourThreads, OneTransformServesSeveralThreads)
{
    const auto profile = TColorProfile::FromIcc(iccfixture::AdobeRgb());
    const auto transform = TColorTransform::ToDisplay(profile.get());
    ASSERT_TRUE(transform);
    std::vector<uint8_t> source(4 * 256 * 64);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i * 7 + i / 5);
    std::vector<uint8_t> expected = source;
    // The expected bytes are made on this thread before the others start, so they come from the
    // same transform used alone.
    transform->ConvertRows(expected.data(), 4 * 256, 256, 64);
    // Every result starts as the unconverted source and is set to the expected bytes only after 20
    // matching rounds. A thread that meets a difference returns early, its result stays as the
    // source, and the comparison after the join fails. Each thread writes only its own element, so
    // no lock is needed.
    std::vector<std::vector<uint8_t>> results(4, source);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&] {
            for (int n = 0; n < 20; ++n) {
                std::vector<uint8_t> copy = source;
                transform->ConvertRows(copy.data(), 4 * 256, 256, 64);
                if (copy != expected)
                    return;
            }
            r = expected;
        });
    // Joined before the results are read, and the checks are made on the test's own thread.
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_EQ(r, expected);
}

// JPEG headers the fuzzer once found faults with: each one's profile is
// ignored with a reason, and no transform is made of it.
TEST(ColourFuzzFindings, HaveTheirProfilesIgnored)
{
    const fs::path dir = fs::path(IMGVIEW_SOURCE_DIR) / "tests/fixtures/crashes/colour";
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(entry.path());
        const auto profile = TColorProfile::FromJpeg(bytes.data(), bytes.size());
        // A profile that is ignored still comes back as an object, so a null here would mean the
        // file was taken as having none, which is a different outcome from the one wanted.
        ASSERT_TRUE(profile);
        EXPECT_EQ(profile->Note().rfind("ignored: ", 0), 0u) << profile->Note();
        EXPECT_FALSE(TColorTransform::ToDisplay(profile.get()));
        ++files;
    }
    // Without this an empty directory would let the test pass with nothing checked.
    EXPECT_GT(files, 0);
}

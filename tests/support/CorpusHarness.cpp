/*
 * Turns manifest rows into test cases and judges decoded pixels against reference files.
 * CorpusRows builds the parameter list before a test runs, so an absent corpus travels as a row
 * with an empty path to SetUp, which ends the case there. SetUp also sets the static colour
 * conversion switch to suit the row, and TearDown turns it back on. A test body then decodes the
 * file, takes the expected pixels from Reference and hands both to MatchesReference. The remaining
 * functions search the row's expectation text for sizes and needs, or rebuild an oriented picture
 * from stored pixels.
 */
#include "CorpusHarness.h"

#include "graphics/TColorTransform.h"
#include "graphics/TDeferredDecode.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

fs::path CorpusDir()
{
    const fs::path shared = SharedDir();
    return shared.empty() ? fs::path() : shared / "corpus";
}

// An empty keep takes every row of the format. Rows can be moved out because Manifest returns a
// fresh list that lives until the loop ends.
std::vector<ManifestRow> CorpusRows(const std::string& format, const std::function<bool(const ManifestRow&)>& keep)
{
    std::vector<ManifestRow> rows;
    for (ManifestRow& row : Manifest(format))
        if (!keep || keep(row))
            rows.push_back(std::move(row));
    // Note: a case with no rows would not run at all, and a missing corpus
    // would pass unseen in CI; the stand-in row makes it skip or fail.
    if (rows.empty())
        rows.push_back({"", format, "", "-"});
    return rows;
}

// GoogleTest accepts only letters, digits and underscores here and needs unique names. The index
// keeps two files with the same stem apart: "a/x-1.gif" at index 4 gives "x_1_4".
std::string CorpusRowName(const testing::TestParamInfo<ManifestRow>& info)
{
    if (info.param.path.empty())
        return "NoRows";
    std::string name = fs::path(info.param.path).stem().string();
    // The cast matters for bytes above 127: isalnum is undefined for a negative char.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name + "_" + std::to_string(info.index);
}

void PrintTo(const ManifestRow& row, std::ostream* os) { *os << (row.path.empty() ? "(no rows)" : row.path); }

void CorpusTest::SetUp()
{
    REQUIRE_SHARED_CORPUS();
    // Reached with an empty path only when the corpus check above let the case go on. FAIL returns
    // from SetUp, so neither the trace nor the colour switch is set and the test body does not
    // run.
    if (Row().path.empty())
        FAIL() << "corpus/MANIFEST.tsv has no rows of format " << Row().format << " for this case";
    // Held in a member because a trace local to SetUp would end before the test body starts.
    FTrace.emplace(__FILE__, __LINE__, Row().path + ": " + Row().expectation);
    // A plain row's reference holds the samples as stored; a shown row's has
    // its colours converted to sRGB, as the viewer shows them on an sRGB
    // display.
    TColorTransform::SetDisplayProfile({});
    TColorTransform::SetEnabled(IsShownRow(Row()));
}

// GoogleTest runs this after a failed or skipped SetUp too, so both steps must work when no trace
// was made. Conversion is left on for tests that follow, since the switch outlives the fixture.
void CorpusTest::TearDown()
{
    TColorTransform::SetEnabled(true);
    FTrace.reset();
}

bool IsShownRow(const ManifestRow& row)
{
    const std::string suffix = "-shown";
    // The strict comparison rejects a format that is the bare suffix and keeps the subtraction
    // from wrapping. For "gif-shown" the 6 characters from position 3 are compared.
    return row.format.size() > suffix.size() &&
           row.format.compare(row.format.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool NeedsOnlyColour(const ManifestRow& row)
{
    const std::string& note = row.expectation;
    const bool profile = note.find("ICC") != std::string::npos || note.find("iCCP") != std::string::npos ||
                         note.find("profile") != std::string::npos;
    // Leaving out the first letter matches both "Orientation" and "orientation".
    return IsShownRow(row) && profile && note.find("rientation") == std::string::npos;
}

fs::path CorpusTest::File() const { return CorpusDir() / Row().path; }

std::vector<uint8_t> CorpusTest::Bytes() const { return ReadFileBytes(File()); }

// RefusalOf catches EInvalidGraphic alone, so an exception of another kind leaves this method and
// fails the test.
TGraphic* CorpusTest::LoadThroughPicture(TPicture& picture) const
{
    // A picture decoded when first shown is decoded here too: its data is
    // refused then, as the window would show.
    const auto refusal = RefusalOf<EInvalidGraphic>([&] {
        picture.LoadFromFile(File().string());
        if (TGraphic* loaded = picture.Graphic(); loaded && loaded->Deferred())
            loaded->Deferred()->DecodeNow();
    });
    // When DecodeNow refuses, the load itself has already succeeded and the picture may still hold
    // a graphic, so the refusal is asked first.
    TGraphic* graphic = refusal ? nullptr : picture.Graphic();
    if (Row().MustRefuse()) {
        EXPECT_FALSE(graphic) << "loaded " << picture.Width() << "x" << picture.Height();
        EXPECT_TRUE(refusal && !refusal->message.empty());
        return nullptr;
    }
    // A row that demands neither outcome may be refused without a failure, so callers have to
    // handle null even when no expectation failed.
    if (!graphic) {
        EXPECT_FALSE(Row().MustDecode()) << "refused: " << (refusal ? refusal->message : "");
    }
    return graphic;
}

fs::path CorpusTest::ReferenceFile(const std::string& relative) const
{
    const std::string& name = relative.empty() ? Row().reference : relative;
    // A manifest reference of "-" means there is none. The throw stops the test instead of letting
    // it compare with the corpus directory itself.
    if (name.empty() || name == "-")
        throw std::runtime_error("no reference decode for " + Row().path);
    return CorpusDir() / name;
}

Image CorpusTest::Reference(const std::string& relative) const { return ReadPnm(ReferenceFile(relative)); }

namespace {

std::string Hex(const uint8_t* rgb)
{
    // Exactly '#', six digits and the terminator: {255, 0, 10} gives "#ff000a".
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    return text;
}

} // namespace

testing::AssertionResult MatchesReference(const Decoded& decoded, const Image& reference,
                                          const PixelTolerance& tolerance)
{
    const Image& image = decoded.image;
    if (image.width != reference.width || image.height != reference.height)
        return testing::AssertionFailure() << "size " << image.width << "x" << image.height << ", reference "
                                           << reference.width << "x" << reference.height;
    const size_t pixels = static_cast<size_t>(reference.width) * reference.height;
    // Checked before the loop, which indexes all three buffers by pixel without further bounds
    // checks.
    if (image.rgb.size() != 3 * pixels || reference.rgb.size() != 3 * pixels ||
        (!decoded.shown.empty() && decoded.shown.size() != pixels))
        return testing::AssertionFailure() << "pixel data does not match the size " << reference.width << "x"
                                           << reference.height;
    size_t shown = 0;
    size_t mismatches = 0;
    std::ostringstream first;
    for (size_t i = 0; i < pixels; ++i) {
        if (!decoded.shown.empty() && !decoded.shown[i])
            continue;
        ++shown;
        const uint8_t* got = &image.rgb[3 * i];
        const uint8_t* want = &reference.rgb[3 * i];
        // Alpha, where either side has it, is compared like a channel; the
        // colour of a fully transparent pixel is anybody's, and is not.
        const int gotAlpha = image.alpha.size() == pixels ? image.alpha[i] : 255;
        // Missing alpha counts as opaque, so an image without alpha can match a reference whose
        // alpha is all 255.
        const int wantAlpha = reference.alpha.size() == pixels ? reference.alpha[i] : 255;
        // The limit is inclusive: with a tolerance of 2, 100 against 102 passes and 103 does not.
        // Only the reference's alpha decides whether colours are skipped, so a wrongly opaque
        // pixel still fails on its alpha.
        bool near = std::abs(gotAlpha - wantAlpha) <= tolerance.channel;
        for (int c = 0; c < 3 && wantAlpha != 0; ++c)
            near = near && std::abs(got[c] - want[c]) <= tolerance.channel;
        // The undrawn colour must match exactly, and it excuses an alpha difference as well.
        if (near || (tolerance.undrawn && Rgb{got[0], got[1], got[2]} == *tolerance.undrawn))
            continue;
        // Every mismatch is counted but only the first three are described. Index 13 in a picture
        // 5 wide prints as (3, 2).
        if (mismatches++ < 3) {
            first << "\n  (" << i % reference.width << ", " << i / reference.width << ") got " << Hex(got) << " want "
                  << Hex(want);
            if (gotAlpha != 255 || wantAlpha != 255)
                first << " (alpha got " << gotAlpha << " want " << wantAlpha << ")";
        }
    }
    // Without this, a mask that hides everything would pass with no pixel compared.
    if (shown == 0)
        return testing::AssertionFailure() << "no pixel is shown";
    if (mismatches == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << mismatches << " of " << shown << " pixels differ by more than "
                                       << tolerance.channel << " per channel; the first:" << first.str();
}

testing::AssertionResult MatchesReference(const Image& decoded, const Image& reference,
                                          const PixelTolerance& tolerance)
{
    return MatchesReference(Decoded{decoded, {}}, reference, tolerance);
}

// The order of the forms wins over the position in the text: "~10x20 px, image 30x40" gives 30x40.
std::optional<std::pair<int, int>> StatedSize(const ManifestRow& row)
{
    // Static, so the expressions are compiled once and not for each row.
    static const std::regex forms[] = {
        std::regex(R"(image ~?(\d+)x(\d+)\b)"),
        std::regex(R"(~(\d+)x(\d+) px)"),
        std::regex(R"(window extent (\d+)x(\d+))"),
    };
    std::smatch m;
    for (const std::regex& form : forms)
        if (std::regex_search(row.expectation, m, form))
            return std::pair{std::stoi(m[1]), std::stoi(m[2])};
    return std::nullopt;
}

bool NeedsOnlyOrientation(const ManifestRow& row)
{
    return row.expectation.find("EXIF orientation") != std::string::npos;
}

std::optional<std::pair<int, int>> DisplayedSize(const ManifestRow& row)
{
    static const std::regex form(R"(displayed size (\d+)x(\d+))");
    std::smatch m;
    if (std::regex_search(row.expectation, m, form))
        return std::pair{std::stoi(m[1]), std::stoi(m[2])};
    return std::nullopt;
}

namespace {

// Mirrors left to right: in a row of 3, x 0 goes to 2 and 1 stays. Only colours are carried over,
// and the result has no alpha.
Image Flop(const Image& in)
{
    Image out{in.width, in.height, std::vector<uint8_t>(in.rgb.size()), {}};
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            for (int c = 0; c < 3; ++c)
                out.rgb[(static_cast<size_t>(y) * in.width + (in.width - 1 - x)) * 3 + c] =
                    in.rgb[(static_cast<size_t>(y) * in.width + x) * 3 + c];
    return out;
}

// Pixel (x, y) goes to (height - 1 - y, x), so width and height swap. From 3x2 to 2x3, (0, 0)
// lands on (1, 0) and (2, 1) on (0, 2).
Image QuarterClockwise(const Image& in)
{
    // The top row becomes the right-hand column.
    Image out{in.height, in.width, std::vector<uint8_t>(in.rgb.size()), {}};
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            for (int c = 0; c < 3; ++c)
                out.rgb[(static_cast<size_t>(x) * out.width + (in.height - 1 - y)) * 3 + c] =
                    in.rgb[(static_cast<size_t>(y) * in.width + x) * 3 + c];
    return out;
}

Image Quarters(Image image, int count)
{
    for (int k = 0; k < count; ++k)
        image = QuarterClockwise(image);
    return image;
}

} // namespace

// Cases 5 and 7 must mirror before they turn. For 5, (x, y) goes to (width - 1 - x, y), and three
// quarters take that to (y, x), a swap of the axes; turning first would give the result of 7.
// Orientation 1 and values out of range return the picture as stored.
Image Turned(const Image& stored, int orientation)
{
    switch (orientation) {
    case 2: return Flop(stored);
    case 3: return Quarters(stored, 2);
    case 4: return Flop(Quarters(stored, 2));
    case 5: return Quarters(Flop(stored), 3);
    case 6: return Quarters(stored, 1);
    case 7: return Quarters(Flop(stored), 1);
    case 8: return Quarters(stored, 3);
    default: return stored;
    }
}

} // namespace testsupport

// The corpus harness: one parameterised test case per row of
// corpus/MANIFEST.tsv of a format, the row's file and reference decode, the
// rule for a missing ../shared, and one pixel comparison with a per-format
// tolerance that reports every mismatch the same way. A format's test
// supplies only how it decodes a file into pixels and what it expects.
//
//   class GifCorpus : public testsupport::CorpusTest {};
//   TEST_P(GifCorpus, MatchesItsReference) { ... File(), Reference() ... }
//   INSTANTIATE_CORPUS_TEST(Corpus, GifCorpus, "gif");
#pragma once

#include "TestSupport.h"

#include "core/Exception.h"
#include "graphics/TPicture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// ../shared/corpus, or empty when ../shared is not there.
std::filesystem::path CorpusDir();

// The rows a corpus test runs over: the manifest's rows of format that keep
// passes. When there are none (no ../shared, or no such rows), one stand-in
// row with an empty path, on which CorpusTest skips for a user and fails in
// CI, or fails when the corpus is there but has no such rows.
std::vector<ManifestRow> CorpusRows(const std::string& format,
                                    const std::function<bool(const ManifestRow&)>& keep = {});

// A row whose reference is the picture as shown (format "<format>-shown"):
// colours converted from the file's profile to sRGB, orientation applied.
// The corpus tests run the other rows with colour conversion off, these
// with it on, to an sRGB display.
bool IsShownRow(const ManifestRow& row);
// A shown row that needs only its colours converted: its note names a
// profile and no orientation.
bool NeedsOnlyColour(const ManifestRow& row);

// Names a row's case after its file: the stem in identifier characters and
// the row's index among the case's rows ("treescap_0").
std::string CorpusRowName(const testing::TestParamInfo<ManifestRow>& info);

// Instantiates Suite over CorpusRows(format[, keep]) as Prefix/Suite.Test/row.
#define INSTANTIATE_CORPUS_TEST(Prefix, Suite, ...)                                                  \
    INSTANTIATE_TEST_SUITE_P(Prefix, Suite, ::testing::ValuesIn(::testsupport::CorpusRows(__VA_ARGS__)), \
                             ::testsupport::CorpusRowName)

// Shows a row by its path in test names' parameters and failures.
void PrintTo(const ManifestRow& row, std::ostream* os);

// One row of the corpus as a test case. SetUp applies the missing-corpus
// rule and traces the row's path and expectation into every failure.
class CorpusTest : public testing::TestWithParam<ManifestRow> {
protected:
    void SetUp() override;
    void TearDown() override;

    const ManifestRow& Row() const { return GetParam(); }
    // The row's file.
    std::filesystem::path File() const;
    std::vector<uint8_t> Bytes() const;
    // The row's reference decode, or another file of the corpus (path
    // relative to corpus/) where a format compares with one of its own.
    // Throws std::runtime_error for a row without one.
    std::filesystem::path ReferenceFile(const std::string& relative = {}) const;
    Image Reference(const std::string& relative = {}) const;
    // Loads the row's file into picture as the viewer does, and checks the
    // outcome against the row: a file to be refused is refused with a
    // message, a file that must decode is not refused. A picture decoded
    // when first shown is decoded too. The graphic, or null when the load
    // or that decode was refused.
    TGraphic* LoadThroughPicture(TPicture& picture) const;

private:
    std::optional<testing::ScopedTrace> FTrace;
};

using Rgb = std::array<uint8_t, 3>;

// A decoded picture ready for comparison: its pixels, and which of them the
// format shows (empty: all). Pixels not shown are not compared.
struct Decoded {
    Image image;
    std::vector<bool> shown;
};

// How far a format's pixels may be from its reference.
struct PixelTolerance {
    int channel = 0; // per channel, either way
    // A colour the decoder gives to pixels the file leaves undrawn, where the
    // reference has something else: it matches any reference pixel.
    std::optional<Rgb> undrawn;
};

// Same size, and every shown pixel within the tolerance of the reference's
// (and at least one pixel shown). On failure: the size, or the count of
// differing pixels and the first few as "(x, y) got #rrggbb want #rrggbb".
testing::AssertionResult MatchesReference(const Decoded& decoded, const Image& reference,
                                          const PixelTolerance& tolerance = {});
testing::AssertionResult MatchesReference(const Image& decoded, const Image& reference,
                                          const PixelTolerance& tolerance = {});

// What a load threw, when it threw an E: the class and the message.
struct Refusal {
    std::string className;
    std::string message;
};

template <class E = Exception, class Load>
std::optional<Refusal> RefusalOf(Load&& load)
{
    try {
        load();
    } catch (const E& e) {
        return Refusal{e.ClassName(), e.Message()};
    }
    return std::nullopt;
}

// Whether a "-shown" row asks for nothing but its EXIF orientation applied
// (no colour profile to convert through).
bool NeedsOnlyOrientation(const ManifestRow& row);
// The size a "-shown" row's expectation gives as displayed ("displayed size
// WxH").
std::optional<std::pair<int, int>> DisplayedSize(const ManifestRow& row);
// A stored picture turned as an EXIF orientation (1 to 8) shows it, made of
// mirrors and quarter turns as the orientations are defined.
Image Turned(const Image& stored, int orientation);

// The size a row's expectation states: "image WxH" or "image ~WxH",
// "~WxH px", or "window extent WxH", the first that appears in that order.
std::optional<std::pair<int, int>> StatedSize(const ManifestRow& row);

} // namespace testsupport

// The version resource: the generator's block layout, the parser's rules
// (translation, file version text, missing keys), refusal of broken blocks
// and broken ELF files, and the resource embedded in this very executable.
#include "ByteWriter.h"
#include "core/TStream.h"
#include "system/ElfSection.h"
#include "system/TVersionBlock.h"
#include "system/VersInfo.h"
#include "TestSupport.h"
#include "TVersionDescription.h"
#include "VersionBlockWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace {

// The tests turn a textual version description into a binary block with the generator, then parse
// it back and ask the component for its texts, so most cases are a few readable lines instead of
// bytes. Other tests start from a good block or a small hand-built ELF file, change one field and
// expect a refusal. Offsets such as 40, 92 and 152 in those tests depend on the block layout that
// the first writer test spells out. The last tests read the resource from the running executable
// and from copies of it put through strip and objcopy.
std::vector<uint8_t> BlockFrom(const std::string& description)
{
    // Parse reads from a stream, so the text is wrapped in one; a broken description throws out of
    // this helper, which the refusal test relies on.
    std::istringstream in(description);
    return WriteVersionBlock(TVersionDescription::Parse(in));
}

// Runs generator, parser and component in sequence. A failed parse is recorded with EXPECT, not
// ASSERT, because ASSERT cannot be used in a function that returns a value; the component is then
// built from the empty optional and the test goes on.
TdfsVersionInfoResource ResourceFrom(const std::string& description)
{
    const std::vector<uint8_t> block = BlockFrom(description);
    std::optional<TVersionBlock> parsed = TVersionBlock::Parse(block.data(), block.size());
    EXPECT_TRUE(parsed.has_value()) << description;
    return TdfsVersionInfoResource(std::move(parsed));
}

// Every text the component gives, for comparing "all empty" in one go.
std::vector<std::string> AllTexts(const TdfsVersionInfoResource& vi)
{
    // The two labels are handed out through callbacks. Both strings start empty, so a callback
    // that is not called reads the same as one called with an empty text.
    std::string copyright, product;
    vi.SetCopyrightLabel([&](const std::string& s) { copyright = s; });
    vi.SetProductLabel([&](const std::string& s) { product = s; });
    return {vi.ProductName(), vi.Comments(), vi.StringValue("Web site"), vi.FileVersionText(), copyright, product};
}

// Six empty strings, one for each entry of AllTexts; a text added there needs this count raised
// too.
const std::vector<std::string> NoTexts(6);

// The shared good description. Tests patch its block at fixed offsets and compare its exact
// values, so a change here has to be carried through to them.
const char* const Description = R"(
[FixedFileInfo]
FileVersion = 2.2.2.17
ProductVersion = 2.2.2.17

[VarFileInfo]
Translation = 0x0809 1252

[StringFileInfo 080904E4]
ProductName = Image Viewer
FileVersion = 2.2.2.17
Comments = 2026 Dec 17
LegalCopyright = Copyright © 2026 Tavrel & Co
Web site = www.example.org/imgview
)";

// The block's UTF-16LE key with its terminator.
ByteWriter& Key(ByteWriter& w, const std::string& ascii)
{
    // The cast to uint8_t keeps a negative char from being sign-extended into 0xFFxx. Widening
    // each byte to one unit is right for ASCII keys only.
    for (char c : ascii)
        w.U16(static_cast<uint8_t>(c));
    // Padding is left out, since it depends on where the key ends; callers add U16(0) when the key
    // stops two bytes short of a multiple of four.
    return w.U16(0);
}

} // namespace

// The layout checked byte for byte against the published format, so the
// generator and the parser cannot agree on a mistake.
TEST(VersionBlockWriter, WritesThePublishedLayout)
{
    // The description gives the translation before the string table, yet the expected bytes hold
    // StringFileInfo first: the output order does not follow the input order. The two-part product
    // version also shows that absent parts become zero.
    const std::vector<uint8_t> block = BlockFrom(R"(
[FixedFileInfo]
FileVersion = 1.2.3.4
ProductVersion = 5.6
[VarFileInfo]
Translation = 0x0409 1252
[StringFileInfo 040904E4]
A = bc
)");
    ByteWriter w;
    w.U16(240).U16(52).U16(0);                   // VS_VERSIONINFO: wLength, wValueLength, binary
    Key(w, "VS_VERSION_INFO").U16(0);            // 32 bytes of key to offset 38, padded to 40
    w.U32(0xFEEF04BD).U32(0x00010000);           // signature, structure version
    w.U32(0x00010002).U32(0x00030004);           // file version 1.2.3.4
    w.U32(0x00050006).U32(0);                    // product version 5.6.0.0
    w.U32(0x3F).U32(0).U32(0).U32(1).U32(0);     // flags mask, flags, OS, type (application), subtype
    w.U32(0).U32(0);                             // file date
    // A node's length leaves out the padding after it: this one runs from 92 to 170, which is 78,
    // although the next node starts at 172.
    w.U16(78).U16(0).U16(1);                     // StringFileInfo at 92, text
    Key(w, "StringFileInfo");                    // to 128, aligned already
    w.U16(42).U16(0).U16(1);                     // string table at 128
    Key(w, "040904E4");                          // to 152
    // Text values are counted in 16-bit characters, binary ones in bytes: "bc" with its terminator
    // counts 3, while the Translation value below counts 4. The node length is in bytes for both:
    // 6 of header, 4 of key, 2 of padding and 6 of value make 18.
    w.U16(18).U16(3).U16(1);                     // string at 152: three characters with the terminator
    Key(w, "A").U16(0);                          // to 162, padded to 164
    Key(w, "bc").U16(0);                         // value to 170; padding to 172 belongs to no node
    w.U16(68).U16(0).U16(1);                     // VarFileInfo at 172
    Key(w, "VarFileInfo").U16(0);                // to 202, padded to 204
    w.U16(36).U16(4).U16(0);                     // Translation at 204: four bytes of binary value
    Key(w, "Translation").U16(0);                // to 234, padded to 236
    w.U16(0x0409).U16(1252);                     // language, code page; ends at 240
    EXPECT_EQ(block, w.Data());
}

TEST(VersionBlockWriter, RefusesBrokenDescriptions)
{
    // Each text breaks one rule: structure, number range, number count, unknown or repeated keys,
    // or UTF-8. For example, 70000 does not fit a 16-bit version part, 0x1FFFFFFFF does not fit 32
    // bits, and a translation needs its numbers in pairs.
    const char* const cases[] = {
        "Key = outside any section",
        "[Unknown]",
        "[StringFileInfo 040904E4\nA = b",
        "[FixedFileInfo]\nFileVersion = 1.2.3.4.5",
        "[FixedFileInfo]\nFileVersion = 1.70000",
        "[FixedFileInfo]\nFileVersion = 1..2",
        "[FixedFileInfo]\nFileFlags = 0x1FFFFFFFF",
        "[FixedFileInfo]\nColour = blue",
        "[VarFileInfo]\nTranslation = 0x0809",
        "[VarFileInfo]\nTranslation = 0x10000 1252",
        "[StringFileInfo 040904E4]\nA = b\nA = c",
        "[StringFileInfo 040904E4]\nno equals sign",
        "[StringFileInfo 040904E4]\nA = \xC3",         // cut-off UTF-8
        "[StringFileInfo 040904E4]\nA = \xED\xA0\x80", // an encoded surrogate
    };
    for (const char* text : cases)
        EXPECT_THROW(BlockFrom(text), std::runtime_error) << text;

    // The 16-bit lengths cannot count a block this big.
    std::string big = "[StringFileInfo 040904E4]\n";
    // Each value takes 21 characters and a terminator, 44 bytes, so 2000 of them need 88,000 bytes
    // before any key or header, well past 65,535.
    for (int i = 0; i < 2000; ++i)
        big += "Key" + std::to_string(i) + " = some text of a length\n";
    EXPECT_THROW(BlockFrom(big), std::runtime_error);
}

TEST(VersionInfo, AnswersFromTheBlock)
{
    // The description's translation, 0x0809 and 1252, is written as two four-digit hex numbers;
    // 1252 is 0x04E4, which gives the table name 080904E4.
    const TdfsVersionInfoResource vi = ResourceFrom(Description);
    EXPECT_TRUE(vi.HasResource());
    EXPECT_EQ(vi.Translation(), "080904E4");
    EXPECT_EQ(AllTexts(vi), (std::vector<std::string>{"Image Viewer", "2026 Dec 17", "www.example.org/imgview", "2.2.2.17",
                                                      "Copyright © 2026 Tavrel & Co", "Image Viewer"}));
    EXPECT_EQ(vi.FileVersion(), (std::array<uint16_t, 4>{2, 2, 2, 17}));
    // Any key may be asked for; one the table lacks is empty.
    EXPECT_EQ(vi.StringValue("CompanyName"), "");
    // An empty key and a mere prefix of "Web site" both find nothing, so a key has to match over
    // its whole length.
    EXPECT_EQ(vi.StringValue(""), "");
    EXPECT_EQ(vi.StringValue("Web"), "");
}

struct TranslationCase {
    const char* name;
    // Appended after a fixed part that every case shares, so it has to begin with a section
    // heading of its own.
    const char* blocks; // [VarFileInfo] and string tables
    // The expected table name, checked even when no such table exists in the block.
    const char* translation;
    const char* product;
};

class VersionInfoTranslation : public testing::TestWithParam<TranslationCase> {};

// Checks the chosen name and a text from that table separately, so a right name with a lookup in
// the wrong table still fails.
TEST_P(VersionInfoTranslation, PicksTheStringTable)
{
    const TdfsVersionInfoResource vi = ResourceFrom(std::string("[FixedFileInfo]\nFileVersion = 1.0\n") + GetParam().blocks);
    EXPECT_EQ(vi.Translation(), GetParam().translation);
    EXPECT_EQ(vi.ProductName(), GetParam().product);
}

// A zero language is replaced by 0409 and a zero code page by 04E4, each on its own: 0 with 0x04B0
// gives 040904B0, and 0x0407 with 0 gives 040704E4. The replacement holds even when a table named
// 00000000 exists. The closing lambda uses the case name as the test name, so names must be unique
// and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, VersionInfoTranslation,
    testing::Values(
        TranslationCase{"Given", "[VarFileInfo]\nTranslation = 0x0809 1252\n[StringFileInfo 080904E4]\nProductName = uk",
                        "080904E4", "uk"},
        TranslationCase{"ZeroLanguageAndCodePage",
                        "[VarFileInfo]\nTranslation = 0 0\n[StringFileInfo 00000000]\nProductName = zero\n"
                        "[StringFileInfo 040904E4]\nProductName = us",
                        "040904E4", "us"},
        TranslationCase{"ZeroLanguageOnly", "[VarFileInfo]\nTranslation = 0 0x04B0\n[StringFileInfo 040904B0]\nProductName = u",
                        "040904B0", "u"},
        TranslationCase{"ZeroCodePageOnly", "[VarFileInfo]\nTranslation = 0x0407 0\n[StringFileInfo 040704E4]\nProductName = de",
                        "040704E4", "de"},
        TranslationCase{"NoTranslationList", "[StringFileInfo 040904E4]\nProductName = us", "040904E4", "us"},
        TranslationCase{"EmptyTranslationList",
                        "[VarFileInfo]\nTranslation =\n[StringFileInfo 040904E4]\nProductName = us", "040904E4", "us"},
        TranslationCase{"FirstEntryWins",
                        "[VarFileInfo]\nTranslation = 0x0809 1252 0x0409 1252\n"
                        "[StringFileInfo 040904E4]\nProductName = us\n[StringFileInfo 080904E4]\nProductName = uk",
                        "080904E4", "uk"},
        // No falling back to another table when the translation's is missing.
        TranslationCase{"TableOfTheTranslationMissing",
                        "[VarFileInfo]\nTranslation = 0x0809 1252\n[StringFileInfo 040904E4]\nProductName = us", "080904E4", ""},
        // Keys compare regardless of ASCII case, as the system's own version queries do.
        TranslationCase{"LowerCaseTableName", "[VarFileInfo]\nTranslation = 0x0809 1252\n[StringFileInfo 080904e4]\nProductName = uk",
                        "080904E4", "uk"}),
    [](const testing::TestParamInfo<TranslationCase>& info) { return info.param.name; });

TEST(VersionInfo, FileVersionText)
{
    // In the second case the fixed part holds 0xFFFF0000 and 0x00019C40, which read back as 65535,
    // 0, 1 and 40000. Read as signed words, the first and last would come out as -1 and -25536.
    const struct {
        const char* description;
        const char* text;
    } cases[] = {
        // The string wins, unchanged, even when it differs from the fixed part.
        {"[FixedFileInfo]\nFileVersion = 2.2.2.17\n[StringFileInfo 040904E4]\nFileVersion = 2.3 beta (build 7)", "2.3 beta (build 7)"},
        // An empty or missing string gives the fixed part: high and low words
        // of the most significant half, then of the least, unsigned.
        {"[FixedFileInfo]\nFileVersion = 65535.0.1.40000\n[StringFileInfo 040904E4]\nFileVersion =", "65535.0.1.40000"},
        {"[FixedFileInfo]\nFileVersion = 3.1.4.1\n[StringFileInfo 040904E4]\nProductName = x", "3.1.4.1"},
        {"[FixedFileInfo]\nFileVersion = 3.1.4.1", "3.1.4.1"},
        {"[FixedFileInfo]\n", "0.0.0.0"},
    };
    // The description is printed on failure because the cases have no names.
    for (const auto& c : cases)
        EXPECT_EQ(ResourceFrom(c.description).FileVersionText(), c.text) << c.description;
}

TEST(VersionInfo, WithoutAResourceEveryTextIsEmpty)
{
    testsupport::TempDir dir;
    const std::string notElf = dir.Write("notes.txt", {'h', 'e', 'l', 'l', 'o'}).string();
    const std::string empty = dir.Write("empty", {}).string();
    // Four ways to have no ELF content: no such file, a directory, a text file and a file of no
    // bytes. The constructor must take each without throwing, since a throw here would fail the
    // test.
    for (const std::string& file : {std::string("/nonexistent/imgview"), dir.Path().string(), notElf, empty}) {
        const TdfsVersionInfoResource vi(file);
        EXPECT_FALSE(vi.HasResource()) << file;
        EXPECT_EQ(AllTexts(vi), NoTexts) << file;
        EXPECT_EQ(vi.FileVersion(), (std::array<uint16_t, 4>{0, 0, 0, 0}));
    }
    EXPECT_EQ(AllTexts(TdfsVersionInfoResource(std::nullopt)), NoTexts);
}

TEST(VersionBlock, RefusesBrokenBlocks)
{
    const std::vector<uint8_t> good = BlockFrom(Description);
    // The damage cases mean something only if the untouched block parses, so the test stops here
    // otherwise.
    ASSERT_TRUE(TVersionBlock::Parse(good.data(), good.size()));

    // Every cut-short copy: the root's length always reaches past the end.
    for (size_t size = 0; size < good.size(); ++size)
        EXPECT_FALSE(TVersionBlock::Parse(good.data(), size)) << size;
    // Bytes after the root are padding and are ignored.
    std::vector<uint8_t> padded = good;
    // Seven is not a multiple of four, so the extra bytes need not form whole padding units, and
    // 0xAA shows they need not be zero.
    padded.resize(good.size() + 7, 0xAA);
    EXPECT_TRUE(TVersionBlock::Parse(padded.data(), padded.size()));

    // Gives back a function that overwrites one 16-bit field, low byte first whatever the host's
    // byte order. Offset and value are captured by copy because the function runs after this call
    // has returned.
    const auto patch16 = [](size_t offset, uint16_t value) {
        return [=](std::vector<uint8_t>& b) {
            b[offset] = static_cast<uint8_t>(value);
            b[offset + 1] = static_cast<uint8_t>(value >> 8);
        };
    };
    // A node has its length at +0, its value length at +2, its type at +4 and its key at +6. The
    // root starts at 0 with its fixed part at 40, the first child is at 92 and the first string at
    // 152.
    const struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"signature", [](std::vector<uint8_t>& b) { b[40] ^= 1; }},
        {"root key", [](std::vector<uint8_t>& b) { b[6] = 'W'; }},
        {"fixed part shorter", patch16(2, 48)},
        {"no fixed part", patch16(2, 0)},
        {"root typed as text", patch16(4, 1)},
        {"unknown node type", patch16(92 + 4, 2)},
        {"child of length zero", patch16(92, 0)},
        {"child shorter than its header", patch16(92, 5)},
        {"child longer than its parent", patch16(92, 0xFFF0)},
        // A string whose value claims more characters than its node holds.
        {"text value past its node", patch16(152 + 2, 0x7FFF)},
        // The root's key with its terminator overwritten, and a root too
        // short to hold the rest of it.
        {"key without terminator", [](std::vector<uint8_t>& b) {
             // The 15-character root key fills offsets 6 to 35 and its terminator 36 and 37. With
             // an X there and the root's length cut to 38, the key reaches the end of its node
             // unterminated, though the buffer goes on.
             b[36] = 'X';
             b[0] = 38;
             // Clears the length's high byte; otherwise the length would not be 38.
             b[1] = 0;
         }},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        EXPECT_FALSE(TVersionBlock::Parse(bytes.data(), bytes.size())) << c.name;
    }
}

TEST(VersionBlock, RefusesNestingDeeperThanAnyVersionBlock)
{
    // Nodes nested in a chain, each holding only its key "K" and its child.
    const auto chain = [](int depth) {
        std::vector<uint8_t> inner;
        // Builds from the innermost node outwards, because a node's length has to include the
        // finished child. Level 0 is the root, so a chain of depth n has n + 1 nodes.
        for (int level = depth; level >= 0; --level) {
            ByteWriter w;
            if (level == 0) {
                // Header, key to 38, padding, the fixed part to 92.
                w.U16(static_cast<uint16_t>(92 + inner.size())).U16(52).U16(0);
                // The signature and 48 zero bytes make up the 52-byte fixed part, enough for the
                // root to be accepted on its own account.
                Key(w, "VS_VERSION_INFO").U16(0).U32(0xFEEF04BD).Fill(48, 0);
            } else {
                // Header, "K" and its terminator to 10, padding to 12.
                w.U16(static_cast<uint16_t>(12 + inner.size())).U16(0).U16(1);
                Key(w, "K").U16(0);
            }
            // Both headers end on a multiple of four, at 92 and 12, so the child follows without
            // more padding.
            w.Bytes(inner);
            inner = w.Data();
        }
        return inner;
    };
    // The limit lies between these two: eight levels below the root, 188 bytes, are accepted, and
    // nine, 200 bytes, are refused. They differ only in depth, so nothing else can cause the
    // refusal.
    const std::vector<uint8_t> shallow = chain(8), deep = chain(9);
    EXPECT_TRUE(TVersionBlock::Parse(shallow.data(), shallow.size()));
    EXPECT_FALSE(TVersionBlock::Parse(deep.data(), deep.size()));
}

namespace {

// A small ELF file: header, the names section, a decoy whose name starts
// like ours, the version section, and the section table last, so every
// cut-short copy loses part of the table.
struct ElfImage {
    // Chooses the offset and width of each field below. Set it and the byte order before calling a
    // setter, as fields already written are not converted.
    bool is64 = true;
    bool bigEndian = false;
    std::vector<uint8_t> bytes;
    // Where the section table really lies. Entry uses this and not the header field, so section
    // entries can still be reached after a test has spoiled the header.
    size_t table = 0;

    size_t EntrySize() const { return is64 ? 64 : 40; }
    size_t Entry(int index) const { return table + index * EntrySize(); }
    // Writes the low width bytes of the value in the image's byte order: 0x0102 in two bytes
    // becomes 01 02 when big-endian and 02 01 otherwise. The vector must already have its full
    // size, since at() throws past the end.
    void Put(size_t offset, uint64_t value, int width)
    {
        for (int i = 0; i < width; ++i) {
            const int shift = 8 * (bigEndian ? width - 1 - i : i);
            bytes.at(offset + i) = static_cast<uint8_t>(value >> shift);
        }
    }
    // File header fields.
    void SetSectionTable(uint64_t v) { Put(is64 ? 0x28 : 0x20, v, is64 ? 8 : 4); }
    void SetEntrySize(uint16_t v) { Put(is64 ? 0x3A : 0x2E, v, 2); }
    void SetCount(uint16_t v) { Put(is64 ? 0x3C : 0x30, v, 2); }
    void SetNamesIndex(uint16_t v) { Put(is64 ? 0x3E : 0x32, v, 2); }
    // Section header fields.
    void SetName(int i, uint32_t v) { Put(Entry(i), v, 4); }
    void SetType(int i, uint32_t v) { Put(Entry(i) + 4, v, 4); }
    // Offset and size are eight bytes wide in a 64-bit file and four in a 32-bit one, which also
    // moves the fields after them.
    void SetOffset(int i, uint64_t v) { Put(Entry(i) + (is64 ? 24 : 16), v, is64 ? 8 : 4); }
    void SetSize(int i, uint64_t v) { Put(Entry(i) + (is64 ? 32 : 20), v, is64 ? 8 : 4); }
    void SetLink(int i, uint32_t v) { Put(Entry(i) + (is64 ? 40 : 24), v, 4); }
};

// The version section's index in the table MakeElf writes, after the null entry, the names and the
// decoy.
constexpr int VersionSection = 3;

// Places everything first, then sizes the buffer once and fills it in. With a 64-bit header and a
// 7-byte payload, the names start at 64, the decoy at 113 and the payload at 118; it ends at 125,
// the table starts at 128 and the file is 384 bytes long.
ElfImage MakeElf(bool is64, bool bigEndian, const std::vector<uint8_t>& payload)
{
    ElfImage elf;
    elf.is64 = is64;
    elf.bigEndian = bigEndian;
    const char namesText[] = "\0.shstrtab\0.imgview_version_old\0.imgview_version"; // and the final terminator
    // The explicit length is needed because the text begins with a zero byte, which would end an
    // ordinary C string at once.
    const std::string names(namesText, sizeof namesText);
    const size_t header = is64 ? 64 : 52;
    const size_t namesAt = header, decoyAt = namesAt + names.size(), versionAt = decoyAt + 5;
    // Rounds up to a multiple of eight, the alignment of a 64-bit section table.
    elf.table = (versionAt + payload.size() + 7) & ~size_t{7};
    // The zero fill also supplies entry 0, the null section that ELF puts first in its table.
    elf.bytes.assign(elf.table + 4 * elf.EntrySize(), 0);
    // After the magic come the class (2 for 64-bit), the byte order (2 for big-endian) and the
    // identification version.
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', uint8_t(is64 ? 2 : 1), uint8_t(bigEndian ? 2 : 1), 1};
    std::copy(std::begin(ident), std::end(ident), elf.bytes.begin());
    std::copy(names.begin(), names.end(), elf.bytes.begin() + namesAt);
    std::copy_n("decoy", 5, elf.bytes.begin() + decoyAt);
    std::copy(payload.begin(), payload.end(), elf.bytes.begin() + versionAt);
    elf.SetSectionTable(elf.table);
    elf.SetEntrySize(static_cast<uint16_t>(elf.EntrySize()));
    elf.SetCount(4);
    elf.SetNamesIndex(1);
    // Names are offsets into the text above: .shstrtab at 1, the decoy's name at 11 and the wanted
    // one at 32. Changing that text means recounting them. Type 3 is a string table and type 1
    // ordinary program data.
    const struct {
        uint32_t name, type;
        size_t offset, size;
    } sections[] = {{1, 3, namesAt, names.size()}, {11, 1, decoyAt, 5}, {32, 1, versionAt, payload.size()}};
    for (int i = 1; i <= 3; ++i) {
        elf.SetName(i, sections[i - 1].name);
        elf.SetType(i, sections[i - 1].type);
        elf.SetOffset(i, sections[i - 1].offset);
        elf.SetSize(i, sections[i - 1].size);
    }
    return elf;
}

// The default limit is the largest length a version block's 16-bit length field can state.
std::optional<std::vector<uint8_t>> Section(const std::vector<uint8_t>& file, uint64_t maxSize = 0xFFFF)
{
    TMemoryStream stream(file);
    return ReadElfSection(stream, VersionResourceSection, maxSize);
}

} // namespace

TEST(ElfSection, FindsTheNamedSection)
{
    // An odd length shows that the exact size comes back, without the padding that precedes the
    // table.
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7};
    for (bool is64 : {true, false}) {
        for (bool bigEndian : {false, true}) {
            ElfImage elf = MakeElf(is64, bigEndian, payload);
            EXPECT_EQ(Section(elf.bytes), payload) << is64 << bigEndian;
            // The limit is inclusive: seven bytes pass a limit of seven and are refused at six.
            EXPECT_EQ(Section(elf.bytes, payload.size()), payload);
            EXPECT_FALSE(Section(elf.bytes, payload.size() - 1));
            // Many sections: the count and the names index move to the first entry.
            elf.SetCount(0);
            // ELF's extended numbering: a count of 0 sends the reader to entry 0's size field, and
            // a names index of 0xFFFF to its link field.
            elf.SetNamesIndex(0xFFFF);
            elf.SetSize(0, 4);
            elf.SetLink(0, 1);
            EXPECT_EQ(Section(elf.bytes), payload) << is64 << bigEndian;
        }
    }
}

TEST(ElfSection, RefusesBrokenFiles)
{
    const std::vector<uint8_t> payload = BlockFrom(Description);
    const ElfImage good = MakeElf(true, false, payload);
    ASSERT_EQ(Section(good.bytes), payload);
    // Even the loss of one byte cuts into the last table entry, so no shorter copy may give a
    // section.
    for (size_t size = 0; size < good.bytes.size(); ++size)
        EXPECT_FALSE(Section({good.bytes.begin(), good.bytes.begin() + static_cast<std::ptrdiff_t>(size)})) << size;

    const uint64_t fileSize = good.bytes.size();
    // Offsets close to 2^64 are there for additions that wrap: 2^64 - 3 plus the section's size
    // comes out small and would pass a plain comparison with the file size. Type 8 marks a section
    // that occupies no bytes in the file.
    const struct {
        const char* name;
        std::function<void(ElfImage&)> damage;
    } cases[] = {
        {"magic", [](ElfImage& e) { e.bytes[1] = 'X'; }},
        {"class", [](ElfImage& e) { e.bytes[4] = 3; }},
        {"byte order", [](ElfImage& e) { e.bytes[5] = 0; }},
        {"no section table", [](ElfImage& e) { e.SetSectionTable(0); }},
        {"table past the end", [=](ElfImage& e) { e.SetSectionTable(fileSize); }},
        {"table overflowing", [](ElfImage& e) { e.SetSectionTable(~uint64_t{0} - 8); }},
        {"entries too small", [](ElfImage& e) { e.SetEntrySize(16); }},
        {"entries too big for the file", [](ElfImage& e) { e.SetEntrySize(0xFFFF); }},
        {"names index out of range", [](ElfImage& e) { e.SetNamesIndex(4); }},
        {"names section past the end", [](ElfImage& e) { e.SetOffset(1, ~uint64_t{0} - 2); }},
        {"names section without bytes", [](ElfImage& e) { e.SetType(1, 8); }},
        {"count beyond reason", [](ElfImage& e) {
             // Without the zero count, the size of entry 0 would not be consulted and the huge
             // number would go unnoticed.
             e.SetCount(0);
             e.SetSize(0, uint64_t{1} << 40);
         }},
        {"count beyond the table", [](ElfImage& e) { e.SetCount(400); }},
        {"name past the names", [](ElfImage& e) { e.SetName(VersionSection, 0xFFFFFFFF); }},
        {"section past the end", [=](ElfImage& e) { e.SetOffset(VersionSection, fileSize + 1); }},
        {"section overflowing", [](ElfImage& e) { e.SetOffset(VersionSection, ~uint64_t{0} - 2); }},
        {"section longer than the file", [=](ElfImage& e) { e.SetSize(VersionSection, fileSize); }},
        {"section without bytes", [](ElfImage& e) { e.SetType(VersionSection, 8); }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one damage from hiding another.
        ElfImage elf = good;
        c.damage(elf);
        EXPECT_FALSE(Section(elf.bytes)) << c.name;
    }
}

TEST(ElfSection, AFileWithABrokenBlockHasNoResource)
{
    std::vector<uint8_t> block = BlockFrom(Description);
    // The ELF file around the block stays well formed, so the section is found and it is the
    // block's parser that refuses.
    block[40] ^= 1; // the signature
    testsupport::TempDir dir;
    const auto file = dir.Write("broken", MakeElf(true, false, block).bytes);
    const TdfsVersionInfoResource vi(file.string());
    EXPECT_FALSE(vi.HasResource());
    EXPECT_EQ(AllTexts(vi), NoTexts);
}

// This test executable carries the same version resource as the viewer.
TEST(EmbeddedVersionResource, ReadsTheRunningExecutable)
{
    // With no argument the component reads the running program itself, through the path checked
    // below.
    const TdfsVersionInfoResource vi;
    ASSERT_TRUE(vi.HasResource());
    EXPECT_EQ(vi.FileName(), "/proc/self/exe");
    EXPECT_EQ(vi.Translation(), "080904E4");
    EXPECT_EQ(vi.ProductName(), "Image Viewer");
    EXPECT_EQ(vi.FileVersionText(), "2.2.2.17");
    EXPECT_EQ(vi.FileVersion(), (std::array<uint16_t, 4>{2, 2, 2, 17}));
    // Only the form, such as "2026 Dec 17", is checked, so the test does not depend on a
    // particular day.
    EXPECT_TRUE(std::regex_match(vi.Comments(), std::regex("[0-9]{4} [A-Z][a-z]{2} [0-9]{2}"))) << vi.Comments();
    EXPECT_NE(vi.StringValue("LegalCopyright"), "");
    const std::string site = vi.StringValue("Web site");
    EXPECT_NE(site, "");
    EXPECT_EQ(site.find("http://"), std::string::npos);
    EXPECT_EQ(vi.StringValue("OriginalFilename"), "imgview");

    TFileStream self("/proc/self/exe");
    const std::optional<std::vector<uint8_t>> bytes = ReadElfSection(self, VersionResourceSection, 0xFFFF);
    ASSERT_TRUE(bytes);
    const std::optional<TVersionBlock> block = TVersionBlock::Parse(bytes->data(), bytes->size());
    ASSERT_TRUE(block);
    EXPECT_EQ(block->FixedFileInfo().ProductVersionMS, 0x00020002u);
    EXPECT_EQ(block->FixedFileInfo().ProductVersionLS, 0x00020011u);
    EXPECT_EQ(block->FixedFileInfo().FileFlags, 0u);
    ASSERT_EQ(block->Translations().size(), 1u);
    EXPECT_EQ(block->Translations()[0].Language, 0x0809);
    EXPECT_EQ(block->Translations()[0].CodePage, 1252);
}

TEST(EmbeddedVersionResource, SurvivesStrippingAndGoesWithItsSection)
{
    const std::string objcopy = IMGVIEW_OBJCOPY, strip = IMGVIEW_STRIP;
    if (objcopy.empty() || strip.empty())
        GTEST_SKIP() << "no objcopy or strip found at configure time";
    testsupport::TempDir dir;
    const std::filesystem::path self = dir.Path() / "self";
    // The tools work on a copy in the temporary directory, which leaves the running executable
    // untouched.
    std::filesystem::copy_file("/proc/self/exe", self);
    const std::filesystem::path out = dir.Path() / "out";
    // Paths are quoted for the shell, and the leading space separates them from the options before
    // them.
    const std::string files = " '" + self.string() + "' '" + out.string() + "'";
    const struct {
        std::string command;
        const char* version; // the file version text of the result
    } cases[] = {
        {strip + " -o '" + out.string() + "' '" + self.string() + "'", "2.2.2.17"},
        {objcopy + " --strip-debug" + files, "2.2.2.17"},
        {objcopy + " --remove-section " + VersionResourceSection + files, ""},
    };
    for (const auto& c : cases) {
        // Removes the previous result, so a command that writes nothing cannot pass on an older
        // file.
        std::filesystem::remove(out);
        const std::string& command = c.command;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const TdfsVersionInfoResource vi(out.string());
        EXPECT_EQ(vi.FileVersionText(), c.version) << command;
        // An empty expected version marks the case whose section was removed, so the product name
        // must be empty there too.
        EXPECT_EQ(vi.ProductName(), *c.version ? "Image Viewer" : "") << command;
        if (!*c.version) {
            EXPECT_EQ(AllTexts(vi), NoTexts);
        }
    }
}

/*
 * Flattens a version description into one byte vector, in which each node is a 16-bit length,
 * value length and type, then a key, then a value or child nodes. WriteVersionBlock walks the
 * description depth first and calls Begin before a node's contents and End after them. Lengths of
 * nodes are known only once their contents are written, so End goes back and patches them. Nodes
 * must therefore be closed innermost first.
 */
#include "VersionBlockWriter.h"

#include <stdexcept>
#include <string>

namespace {

constexpr uint32_t Signature = 0xFEEF04BD;
constexpr uint32_t StrucVersion = 0x00010000;
constexpr uint16_t BinaryNode = 0;
constexpr uint16_t TextNode = 1;

std::u16string Utf8ToUtf16(const std::string& text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<uint8_t>(text[i]);
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || text.size() - i < length)
            throw std::runtime_error("not valid UTF-8: " + text);
        // Keeps the payload bits of the lead byte. For C3 A9 the length is 2, the mask 0xFF >> 3 =
        // 0x1F leaves 3, and the loop gives (3 << 6) | 0x29 = 0xE9.
        uint32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                throw std::runtime_error("not valid UTF-8: " + text);
            c = (c << 6) | (next & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, such as C0 80 for zero, along with surrogates and values past
        // the Unicode range.
        if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            throw std::runtime_error("not valid UTF-8: " + text);
        // Beyond 16 bits a surrogate pair is needed: 0x1F600 becomes D83D DE00.
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += length;
    }
    return out;
}

class TBlockWriter {
public:
    // Starts a node: header, key, padding. Returns where it starts, for End.
    size_t Begin(const std::string& key, size_t valueLength, uint16_t type)
    {
        if (valueLength > 0xFFFF)
            throw std::runtime_error("the value of " + key + " is too long");
        // Padding comes before the start is taken, so it counts towards the parent's length and
        // not towards this node or the sibling before it.
        Align();
        const size_t start = FBytes.size();
        U16(0); // wLength, set by End
        U16(static_cast<uint16_t>(valueLength));
        U16(type);
        Text(Utf8ToUtf16(key));
        Align();
        return start;
    }

    // Measures from the node's start to the current end of the buffer, so it must run before
    // anything that follows the node is written.
    void End(size_t start)
    {
        const size_t length = FBytes.size() - start;
        if (length > 0xFFFF)
            throw std::runtime_error("the version block outgrows 65535 bytes");
        FBytes[start] = static_cast<uint8_t>(length);
        FBytes[start + 1] = static_cast<uint8_t>(length >> 8);
    }

    void U16(uint16_t v)
    {
        FBytes.push_back(static_cast<uint8_t>(v));
        FBytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    void U32(uint32_t v)
    {
        U16(static_cast<uint16_t>(v));
        U16(static_cast<uint16_t>(v >> 16));
    }
    // The text and its terminator.
    void Text(const std::u16string& text)
    {
        for (char16_t c : text)
            U16(c);
        U16(0);
    }
    void Align()
    {
        while (FBytes.size() % 4 != 0)
            FBytes.push_back(0);
    }

    std::vector<uint8_t> Release() { return std::move(FBytes); }

private:
    std::vector<uint8_t> FBytes;
};

uint32_t High(const std::array<uint16_t, 4>& v) { return (uint32_t{v[0]} << 16) | v[1]; }
uint32_t Low(const std::array<uint16_t, 4>& v) { return (uint32_t{v[2]} << 16) | v[3]; }

} // namespace

std::vector<uint8_t> WriteVersionBlock(const TVersionDescription& d)
{
    TBlockWriter w;
    const size_t root = w.Begin("VS_VERSION_INFO", 52, BinaryNode);
    // Thirteen 32-bit fields make up the 52 bytes announced to Begin; the two must change
    // together.
    for (uint32_t field : {Signature, StrucVersion, High(d.FileVersion), Low(d.FileVersion), High(d.ProductVersion),
                           Low(d.ProductVersion), d.FileFlagsMask, d.FileFlags, d.FileOS, d.FileType, d.FileSubtype,
                           uint32_t{0}, uint32_t{0}})
        w.U32(field);

    if (!d.StringTables.empty()) {
        const size_t fileInfo = w.Begin("StringFileInfo", 0, TextNode);
        for (const TStringTable& table : d.StringTables) {
            const size_t tableStart = w.Begin(table.Name, 0, TextNode);
            for (const TVersionString& s : table.Strings) {
                // Converted first because the header, which precedes the text, needs its length in
                // UTF-16 units. An empty value still counts 1 for its terminator.
                const std::u16string value = Utf8ToUtf16(s.Value);
                const size_t string = w.Begin(s.Key, value.size() + 1, TextNode);
                w.Text(value);
                w.End(string);
            }
            w.End(tableStart);
        }
        w.End(fileInfo);
    }

    if (d.Translations) {
        const size_t varInfo = w.Begin("VarFileInfo", 0, TextNode);
        const size_t list = w.Begin("Translation", 4 * d.Translations->size(), BinaryNode);
        for (const auto& [language, codePage] : *d.Translations) {
            w.U16(language);
            w.U16(codePage);
        }
        w.End(list);
        w.End(varInfo);
    }
    w.End(root);
    return w.Release();
}

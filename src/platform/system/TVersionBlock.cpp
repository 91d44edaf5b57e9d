/*
 * Turns the raw bytes of a version block into a tree of nodes and answers path lookups from it.
 * Parse runs the recursive ParseNode from the root over the whole buffer, then checks the root and
 * copies its binary value into the fixed fields. Any failure below makes each enclosing call fail
 * too, so no partial tree gets out. Translations and QueryText both go through Find, which walks
 * the finished tree one key at a time. Keys and texts become UTF-8 during parsing, so lookups
 * never deal with UTF-16.
 */
#include "system/TVersionBlock.h"

#include "core/TByteReader.h"

namespace {

// The standard block nests four levels (root, StringFileInfo, string table,
// string); anything much deeper is not a version block and would only cost
// stack.
constexpr int MaxDepth = 8;
// The three 16-bit words wLength, wValueLength and wType; the key starts right after them.
constexpr size_t NodeHeaderSize = 6;

// Rounds up to a multiple of 4 and leaves multiples alone: 6 becomes 8, 8 stays 8. The result can
// lie past the end of a node, so callers compare it with the end before reading there.
size_t Align4(size_t offset) { return (offset + 3) & ~size_t{3}; }

// Expects a code point up to 0x10FFFF that is not a surrogate, which Utf16ToUtf8 ensures. For
// example 0xE9 takes the two-byte branch and gives C3 A9.
void AppendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 code units to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string Utf16ToUtf8(const std::vector<uint16_t>& units)
{
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t c = units[i];
        // The test for a following unit comes before units[i + 1] is read. The pair D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra ++i skips its second half.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// Folds only a to z, independent of the locale; other bytes, including those of multi-byte UTF-8
// characters, must match exactly.
bool SameKey(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

// Walks the node layout described in the header, checking every length
// against the bytes of its parent before using it.
class TVersionBlockParser {
public:
    TVersionBlockParser(const uint8_t* data, size_t size) : FBytes(data, size) {}

    // Parses the node at offset, which must end by limit; returns the
    // offset just past it, or nothing when the layout is broken.
    std::optional<size_t> ParseNode(size_t offset, size_t limit, int depth, TVersionBlock::TNode& node)
    {
        // offset > limit is tested before the subtraction, which would otherwise wrap around as
        // size_t. The root has depth 0, so depths 0 to 8 are accepted.
        if (depth > MaxDepth || offset > limit || limit - offset < NodeHeaderSize)
            return std::nullopt;
        const size_t length = FBytes.U16(offset);
        const size_t valueLength = FBytes.U16(offset + 2);
        const uint16_t type = FBytes.U16(offset + 4);
        // A length of at least the header keeps end - pos below from wrapping and makes the child
        // loop advance with every node. Comparing with limit - offset keeps the node inside its
        // parent.
        if (length < NodeHeaderSize || length > limit - offset || type > 1)
            return std::nullopt;
        const size_t end = offset + length;

        std::vector<uint16_t> units;
        size_t pos = offset + NodeHeaderSize;
        for (;;) {
            // pos never passes end here, since it moves by 2 only after this check has found 2
            // bytes left.
            if (end - pos < 2)
                return std::nullopt; // key without its terminator
            const uint16_t unit = FBytes.U16(pos);
            pos += 2;
            if (unit == 0)
                break;
            units.push_back(unit);
        }
        node.Key = Utf16ToUtf8(units);
        node.IsText = type == 1;

        // A text value is counted in characters, a binary one in bytes.
        const size_t valueBytes = node.IsText ? valueLength * 2 : valueLength;
        // With no value there is nothing to align for; the child loop does its own alignment.
        // Aligning may step past end, hence pos > end before the subtraction.
        if (valueBytes > 0) {
            pos = Align4(pos);
            if (pos > end || end - pos < valueBytes)
                return std::nullopt;
            if (node.IsText) {
                units.clear();
                // The text ends at its first zero unit, but pos later moves over the full declared
                // length, so whatever follows the terminator is not taken for a child.
                for (size_t i = 0; i < valueBytes; i += 2) {
                    const uint16_t unit = FBytes.U16(pos + i);
                    if (unit == 0)
                        break;
                    units.push_back(unit);
                }
                node.Text = Utf16ToUtf8(units);
            } else {
                node.Value.assign(FBytes.Data() + pos, FBytes.Data() + pos + valueBytes);
            }
            pos += valueBytes;
        }

        // Padding after the value or the last child may carry pos beyond end, which simply ends
        // the loop. Each child gets this node's end as its limit, so it cannot reach into a
        // sibling of its parent.
        for (pos = Align4(pos); pos < end;) {
            TVersionBlock::TNode child;
            const std::optional<size_t> childEnd = ParseNode(pos, end, depth + 1, child);
            if (!childEnd)
                return std::nullopt;
            node.Children.push_back(std::move(child));
            pos = Align4(*childEnd);
        }
        return end;
    }

private:
    TByteReader FBytes;
};

// A null pointer gives nothing, and so does a size below the node header, through ParseNode's
// first check.
std::optional<TVersionBlock> TVersionBlock::Parse(const uint8_t* data, size_t size)
{
    if (!data)
        return std::nullopt;
    TVersionBlock block;
    TVersionBlockParser parser(data, size);
    if (!parser.ParseNode(0, size, 0, block.FRoot))
        return std::nullopt;
    const TNode& root = block.FRoot;
    // Unlike the keys in Find, the root's key is compared with its case. The size check must come
    // before the fields are read from the value.
    if (root.Key != "VS_VERSION_INFO" || root.IsText || root.Value.size() != FixedFileInfoSize)
        return std::nullopt;

    const TByteReader fixed(root.Value);
    // The order of these pointers is the order of the 32-bit words in the value: entry i is read
    // from byte 4 * i. The static_assert ties the count to the size, 13 * 4 = 52.
    uint32_t* fields[] = {&block.FFixed.Signature,     &block.FFixed.StrucVersion,     &block.FFixed.FileVersionMS,
                          &block.FFixed.FileVersionLS, &block.FFixed.ProductVersionMS, &block.FFixed.ProductVersionLS,
                          &block.FFixed.FileFlagsMask, &block.FFixed.FileFlags,        &block.FFixed.FileOS,
                          &block.FFixed.FileType,      &block.FFixed.FileSubtype,      &block.FFixed.FileDateMS,
                          &block.FFixed.FileDateLS};
    static_assert(sizeof(fields) / sizeof(fields[0]) * 4 == FixedFileInfoSize);
    for (size_t i = 0; i < FixedFileInfoSize / 4; ++i)
        *fields[i] = fixed.U32(4 * i);
    if (block.FFixed.Signature != VersionBlockSignature)
        return std::nullopt;
    return block;
}

// Returns a pointer into this block's own tree, valid only while the block lives unchanged. An
// empty path gives the root.
const TVersionBlock::TNode* TVersionBlock::Find(std::string_view path) const
{
    const TNode* node = &FRoot;
    while (!path.empty()) {
        const size_t delimiter = path.find('\\');
        const std::string_view key = path.substr(0, delimiter);
        path = delimiter == std::string_view::npos ? std::string_view() : path.substr(delimiter + 1);
        // Empty parts are skipped, so the leading backslash in "\VarFileInfo\Translation" is
        // optional.
        if (key.empty())
            continue;
        const TNode* next = nullptr;
        for (const TNode& child : node->Children) {
            if (SameKey(child.Key, key)) {
                next = &child;
                // Among siblings with the same key the first wins; the search does not come back
                // to try a later one.
                break;
            }
        }
        if (!next)
            return nullptr;
        node = next;
    }
    return node;
}

std::vector<TTranslation> TVersionBlock::Translations() const
{
    std::vector<TTranslation> result;
    const TNode* list = Find("\\VarFileInfo\\Translation");
    if (!list || list->IsText)
        return result;
    const TByteReader reader(list->Value);
    // offset never exceeds the size, so the subtraction cannot wrap. One to three bytes left at
    // the end are ignored: a 10-byte value gives two entries.
    for (size_t offset = 0; list->Value.size() - offset >= 4; offset += 4)
        result.push_back({reader.U16(offset), reader.U16(offset + 2)});
    return result;
}

// A text node without a value gives an empty string, which is distinct from nothing.
std::optional<std::string> TVersionBlock::QueryText(std::string_view path) const
{
    const TNode* node = Find(path);
    if (!node || !node->IsText)
        return std::nullopt;
    return node->Text;
}

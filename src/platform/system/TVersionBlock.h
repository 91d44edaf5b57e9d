// A version-information block (VS_VERSIONINFO) parsed into memory.
//
// The block is a tree of nodes, each laid out as
//   wLength       total bytes of the node, its value and its children
//   wValueLength  bytes of a binary value, characters of a text value
//   wType         0 binary, 1 text
//   szKey         UTF-16LE, NUL-terminated
//   padding       to a 32-bit boundary
//   Value
//   padding       to a 32-bit boundary
//   Children      each starting on a 32-bit boundary
// with all offsets counted from the start of the block. The root is
// "VS_VERSION_INFO" whose value is the 52-byte fixed part; below it lie
// "StringFileInfo" (one string table per translation, named like "080904E4")
// and "VarFileInfo\Translation" (pairs of language and code page words).
//
// The bytes are untrusted: a block that breaks the layout anywhere is
// refused as a whole, so every query answers from a sound tree or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// VS_FIXEDFILEINFO, field for field.
struct TFixedFileInfo {
    uint32_t Signature = 0; // 0xFEEF04BD
    uint32_t StrucVersion = 0;
    uint32_t FileVersionMS = 0;
    uint32_t FileVersionLS = 0;
    uint32_t ProductVersionMS = 0;
    uint32_t ProductVersionLS = 0;
    uint32_t FileFlagsMask = 0;
    uint32_t FileFlags = 0;
    uint32_t FileOS = 0;
    uint32_t FileType = 0;
    uint32_t FileSubtype = 0;
    uint32_t FileDateMS = 0;
    uint32_t FileDateLS = 0;
};

inline constexpr uint32_t VersionBlockSignature = 0xFEEF04BD;
inline constexpr size_t FixedFileInfoSize = 52;

// One entry of "\VarFileInfo\Translation".
struct TTranslation {
    uint16_t Language = 0;
    uint16_t CodePage = 0;
};

class TVersionBlock {
public:
    // The parsed block, or nothing when the bytes are not a well-formed
    // version-information block with a fixed part. Bytes after the root
    // node's wLength are ignored (a section may be padded).
    static std::optional<TVersionBlock> Parse(const uint8_t* data, size_t size);

    const TFixedFileInfo& FixedFileInfo() const { return FFixed; }

    // The entries of "\VarFileInfo\Translation" in their order; empty when
    // the block has no translation list.
    std::vector<TTranslation> Translations() const;

    // The text value at a path such as "\StringFileInfo\080904E4\Comments";
    // nothing when no text node lies there. Keys compare without regard to
    // ASCII case, as the system's own version queries do.
    std::optional<std::string> QueryText(std::string_view path) const;

private:
    struct TNode {
        std::string Key; // UTF-8
        bool IsText = false;
        std::vector<uint8_t> Value; // binary values only
        std::string Text;           // text values, UTF-8
        std::vector<TNode> Children;
    };

    TVersionBlock() = default;
    const TNode* Find(std::string_view path) const;

    TNode FRoot;
    TFixedFileInfo FFixed;

    friend class TVersionBlockParser;
};

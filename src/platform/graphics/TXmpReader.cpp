#include "graphics/TXmpReader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kTiffNamespace = "http://ns.adobe.com/tiff/1.0/";
// A prefix longer than this is not taken.
constexpr size_t kMaxPrefix = 64;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// The prefix the packet binds to the TIFF namespace (xmlns:PREFIX="..."),
// else "tiff", which every writer seen uses.
std::string TiffPrefix(std::string_view text)
{
    for (size_t from = 0;;) {
        const size_t at = text.find(kTiffNamespace, from);
        if (at == std::string_view::npos)
            return "tiff";
        from = at + 1;
        const size_t end = at + kTiffNamespace.size();
        if (at == 0 || end >= text.size() || (text[at - 1] != '"' && text[at - 1] != '\'') ||
            text[end] != text[at - 1])
            continue;
        // Back from the opening quote: spaces, '=', spaces, the name.
        size_t p = at - 1;
        while (p > 0 && IsSpace(text[p - 1]))
            --p;
        if (p == 0 || text[p - 1] != '=')
            continue;
        --p;
        while (p > 0 && IsSpace(text[p - 1]))
            --p;
        const size_t nameEnd = p;
        while (p > 0 && nameEnd - p <= kMaxPrefix && IsNameChar(text[p - 1]))
            --p;
        constexpr std::string_view kXmlns = "xmlns:";
        if (p == nameEnd || nameEnd - p > kMaxPrefix || p < kXmlns.size() ||
            text.substr(p - kXmlns.size(), kXmlns.size()) != kXmlns)
            continue;
        return std::string(text.substr(p, nameEnd - p));
    }
}

// A whole number from 1 to 8, with spaces around it allowed; 0 for
// anything else.
int OrientationValue(std::string_view value)
{
    while (!value.empty() && IsSpace(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && IsSpace(value.back()))
        value.remove_suffix(1);
    if (value.empty() || value.size() > 3)
        return 0;
    int number = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return 0;
        number = number * 10 + (c - '0');
    }
    return number >= 1 && number <= 8 ? number : 0;
}

} // namespace

int TXmpReader::Orientation(const uint8_t* data, size_t size)
{
    if (!data || size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), std::min(size, kMaxPacketBytes));
    const std::string name = TiffPrefix(text) + ":Orientation";
    for (size_t from = 0;;) {
        const size_t at = text.find(name, from);
        if (at == std::string_view::npos)
            return 0;
        from = at + 1;
        size_t p = at + name.size();
        if (p >= text.size() || IsNameChar(text[p]) || text[p] == ':')
            continue; // a longer name
        const char before = at > 0 ? text[at - 1] : '\0';
        if (before == '<') {
            // An element: its text, up to the next tag.
            const size_t close = text.find('>', p);
            if (close == std::string_view::npos || text[close - 1] == '/')
                return 0; // cut short, or empty
            const size_t next = text.find('<', close + 1);
            if (next == std::string_view::npos)
                return 0;
            return OrientationValue(text.substr(close + 1, next - close - 1));
        }
        if (!IsSpace(before))
            continue; // a closing tag, or part of another name
        // An attribute: spaces, '=', spaces, a quoted value.
        while (p < text.size() && IsSpace(text[p]))
            ++p;
        if (p >= text.size() || text[p] != '=')
            continue;
        ++p;
        while (p < text.size() && IsSpace(text[p]))
            ++p;
        if (p >= text.size() || (text[p] != '"' && text[p] != '\''))
            continue;
        const size_t end = text.find(text[p], p + 1);
        if (end == std::string_view::npos)
            return 0;
        return OrientationValue(text.substr(p + 1, end - p - 1));
    }
}

const uint8_t* TXmpReader::PngText(const uint8_t* data, size_t size, size_t& textSize)
{
    textSize = 0;
    // The compression flag (0: the text as it is) and method.
    if (!data || size < 2 || data[0] != 0)
        return nullptr;
    size_t p = 2;
    for (int field = 0; field < 2; ++field) { // the language tag, the translated keyword
        const auto* zero = static_cast<const uint8_t*>(std::memchr(data + p, 0, size - p));
        if (!zero)
            return nullptr;
        p = static_cast<size_t>(zero - data) + 1;
    }
    textSize = size - p;
    return data + p;
}

std::shared_ptr<const TExifData> TXmpReader::WithOrientation(std::shared_ptr<const TExifData> exif,
                                                             int xmpOrientation)
{
    if (xmpOrientation < 1 || xmpOrientation > 8 || (exif && exif->OrientationEntry))
        return exif;
    auto out = exif ? std::make_shared<TExifData>(*exif) : std::make_shared<TExifData>();
    out->Orientation = xmpOrientation;
    return out;
}

#include "codecs/metafile/ConverterOutput.h"

#include <cstdint>
#include <string>

namespace {

// Windows-1252 for 0x80..0x9F; 0 where the code page has no character.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

void AppendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80)
        out += static_cast<char>(c);
    else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The length of a valid UTF-8 sequence at p (at most n bytes), 0 if none;
// the code point goes to c.
size_t Utf8Sequence(const uint8_t* p, size_t n, uint32_t& c)
{
    const uint8_t b = p[0];
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        c = b & 0x0F;
        if (b == 0xE0)
            low = 0xA0;
        if (b == 0xED)
            high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        c = b & 0x07;
        if (b == 0xF0)
            low = 0x90;
        if (b == 0xF4)
            high = 0x8F;
    } else
        return 0;
    if (n < length || p[1] < low || p[1] > high)
        return 0;
    c = c << 6 | (p[1] & 0x3F);
    for (size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
        c = c << 6 | (p[i] & 0x3F);
    }
    return length;
}

} // namespace

std::string RepairConverterOutput(const char* svg, size_t size)
{
    std::string out;
    out.reserve(size + size / 16);
    const auto* p = reinterpret_cast<const uint8_t*>(svg);
    for (size_t i = 0; i < size;) {
        const uint8_t b = p[i];
        if (b < 0x20) {
            out += (b == '\t' || b == '\n' || b == '\r') ? static_cast<char>(b) : ' ';
            ++i;
        } else if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
        } else {
            uint32_t c = 0;
            const size_t length = Utf8Sequence(p + i, size - i, c);
            if (length == 0) {
                const uint32_t mapped = b >= 0xA0 ? b : kCp1252High[b - 0x80];
                AppendUtf8(out, mapped != 0 ? mapped : ' ');
                ++i;
            } else if (c == 0xFFFE || c == 0xFFFF) {
                AppendUtf8(out, 0xFFFD);
                i += length;
            } else {
                out.append(svg + i, length);
                i += length;
            }
        }
    }
    return out;
}

/*
 * Reads a version description, a text of bracketed sections holding key = value lines, into a
 * TVersionDescription. The parser takes the stream line by line: a section line sets FSection, and
 * that state decides how the key lines after it are checked and where they are stored, so a
 * section must come before its first key. Values pass from Trim through ParseNumber, Version or
 * Translations into FResult, while string table values are kept as text. The first line refused
 * ends the parse with a std::runtime_error naming its number, and no partial result is returned.
 */
#include "TVersionDescription.h"

#include <charconv>
#include <stdexcept>
#include <string_view>

namespace {

// Strips the carriage return too, since std::getline leaves it on lines ending in CR LF. A text of
// blanks alone gives an empty view.
std::string_view Trim(std::string_view s)
{
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// A number in decimal or with a 0x prefix in hexadecimal, at most max.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t& out)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // from_chars takes no sign or leading blank for an unsigned type and reports overflow. The end
    // check refuses trailing characters, so "12a" fails, and so does "0x" alone, which is read as
    // decimal and stops at the x. On failure out may already hold a number above max.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc() && end == text.data() + text.size() && !text.empty() && out <= max;
}

class TDescriptionParser {
public:
    TVersionDescription Parse(std::istream& in)
    {
        std::string line;
        while (std::getline(in, line)) {
            // Counted before blank and comment lines are skipped, so messages give the line's true
            // number, from 1.
            ++FLine;
            const std::string_view text = Trim(line);
            if (text.empty() || text[0] == ';' || text[0] == '#')
                continue;
            if (text.front() == '[') {
                // A lone "[" fails here, so the text has at least two characters when both
                // brackets are cut off below.
                if (text.back() != ']')
                    Fail("a section name needs its closing ']'");
                StartSection(Trim(text.substr(1, text.size() - 2)));
                continue;
            }
            // Only the first '=' divides the line; later ones belong to the value, as does a ';'
            // or '#' after it.
            const size_t equals = text.find('=');
            if (equals == std::string_view::npos)
                Fail("expected key = value");
            const std::string_view key = Trim(text.substr(0, equals));
            if (key.empty())
                Fail("empty key");
            Assign(key, Trim(text.substr(equals + 1)));
        }
        return FResult;
    }

private:
    enum class TSection { None, Fixed, Var, Strings };

    [[noreturn]] void Fail(const std::string& message) const
    {
        throw std::runtime_error("line " + std::to_string(FLine) + ": " + message);
    }

    void StartSection(std::string_view name)
    {
        constexpr std::string_view strings = "StringFileInfo";
        if (name == "FixedFileInfo") {
            FSection = TSection::Fixed;
        } else if (name == "VarFileInfo") {
            // The blank after the prefix is required: "StringFileInfo 040904B0" opens table
            // "040904B0", while "StringFileInfo" alone is an unknown section. As the name comes
            // trimmed, the table's name is never empty.
            FSection = TSection::Var;
        } else if (name.substr(0, strings.size()) == strings && name.size() > strings.size() &&
                   (name[strings.size()] == ' ' || name[strings.size()] == '\t')) {
            FSection = TSection::Strings;
            const std::string table(Trim(name.substr(strings.size())));
            for (const TStringTable& existing : FResult.StringTables)
                if (existing.Name == table)
                    Fail("string table " + table + " appears twice");
            FResult.StringTables.push_back({table, {}});
        } else {
            Fail("unknown section [" + std::string(name) + "]");
        }
    }

    void Assign(std::string_view key, std::string_view value)
    {
        switch (FSection) {
        // Needs no break, because Fail never returns.
        case TSection::None:
            Fail("key " + std::string(key) + " outside a section");
        case TSection::Fixed:
            AssignFixed(key, value);
            break;
        case TSection::Var:
            if (key != "Translation")
                Fail("unknown key " + std::string(key) + " in [VarFileInfo]");
            FResult.Translations = Translations(value);
            break;
        case TSection::Strings: {
            // The last table is the open one: StartSection enters Strings only by appending a
            // table, or throws.
            TStringTable& table = FResult.StringTables.back();
            for (const TVersionString& existing : table.Strings)
                if (existing.Key == key)
                    Fail("key " + std::string(key) + " appears twice in its table");
            table.Strings.push_back({std::string(key), std::string(value)});
            break;
        }
        }
    }

    void AssignFixed(std::string_view key, std::string_view value)
    {
        if (key == "FileVersion" || key == "ProductVersion") {
            (key == "FileVersion" ? FResult.FileVersion : FResult.ProductVersion) = Version(value);
            return;
        }
        uint32_t* field = key == "FileFlagsMask" ? &FResult.FileFlagsMask
                        : key == "FileFlags"     ? &FResult.FileFlags
                        : key == "FileOS"        ? &FResult.FileOS
                        : key == "FileType"      ? &FResult.FileType
                        : key == "FileSubtype"   ? &FResult.FileSubtype
                                                 : nullptr;
        if (!field)
            Fail("unknown key " + std::string(key) + " in [FixedFileInfo]");
        uint64_t number = 0;
        if (!ParseNumber(value, 0xFFFFFFFF, number))
            Fail("not a 32-bit number: " + std::string(value));
        *field = static_cast<uint32_t>(number);
    }

    // "2.2.2.17"; missing trailing parts are zero.
    std::array<uint16_t, 4> Version(std::string_view value) const
    {
        std::array<uint16_t, 4> parts{};
        for (size_t i = 0;; ++i) {
            const size_t dot = value.find('.');
            uint64_t number = 0;
            // The index is tested first, so a fifth part is refused before it could be written
            // past the array. "2.5" gives {2, 5, 0, 0}; "2." fails on its empty second part.
            if (i == parts.size() || !ParseNumber(value.substr(0, dot), 0xFFFF, number))
                Fail("a version is one to four numbers 0..65535 joined by dots");
            parts[i] = static_cast<uint16_t>(number);
            if (dot == std::string_view::npos)
                return parts;
            value.remove_prefix(dot + 1);
        }
    }

    // Commas and blanks separate alike, and the numbers are paired in order: "0x409, 1200" gives
    // one pair, {1033, 1200}. An empty value gives no pairs.
    std::vector<std::pair<uint16_t, uint16_t>> Translations(std::string_view value) const
    {
        std::vector<uint16_t> numbers;
        for (;;) {
            const size_t start = value.find_first_not_of(" \t\r,");
            if (start == std::string_view::npos)
                break;
            value.remove_prefix(start);
            const size_t blank = value.find_first_of(" \t,");
            uint64_t number = 0;
            if (!ParseNumber(value.substr(0, blank), 0xFFFF, number))
                Fail("a translation is a language and a code page, each 0..0xFFFF");
            numbers.push_back(static_cast<uint16_t>(number));
            value = blank == std::string_view::npos ? std::string_view() : value.substr(blank + 1);
        }
        if (numbers.size() % 2 != 0)
            Fail("a translation is a language and a code page, each 0..0xFFFF");
        std::vector<std::pair<uint16_t, uint16_t>> pairs;
        for (size_t i = 0; i < numbers.size(); i += 2)
            pairs.emplace_back(numbers[i], numbers[i + 1]);
        return pairs;
    }

    TVersionDescription FResult;
    TSection FSection = TSection::None;
    int FLine = 0;
};

} // namespace

// A new parser for each call, since the section, line count and result build up in its fields.
TVersionDescription TVersionDescription::Parse(std::istream& in) { return TDescriptionParser().Parse(in); }

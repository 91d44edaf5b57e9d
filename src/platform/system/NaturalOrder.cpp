#include "system/NaturalOrder.h"

#include <cstring>
#include <string>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Numbers as numbers, of any length: leading zeros dropped, then the longer
// is larger, then digit by digit.
int CompareNumbers(std::string_view a, std::string_view b)
{
    while (a.size() > 1 && a.front() == '0')
        a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0')
        b.remove_prefix(1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string Folded(std::string_view text)
{
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// Text by the locale's collation, letters of either case alike (as the
// locales of file managers have them; the C locale would put Z before a).
// Names differing only in case are told apart at the end, by their bytes.
// strcoll stops at a zero byte, which a file name never holds.
int CompareText(std::string_view a, std::string_view b)
{
    const std::string left = Folded(a);
    const std::string right = Folded(b);
    const int c = std::strcoll(left.c_str(), right.c_str());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Runs of digits against runs of other characters; a number comes before
// text, as file managers show them.
int CompareRuns(std::string_view a, std::string_view b)
{
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = IsDigit(a[i]);
        const bool digitB = IsDigit(b[j]);
        size_t endA = i;
        while (endA < a.size() && IsDigit(a[endA]) == digitA)
            ++endA;
        size_t endB = j;
        while (endB < b.size() && IsDigit(b[endB]) == digitB)
            ++endB;
        const std::string_view runA = a.substr(i, endA - i);
        const std::string_view runB = b.substr(j, endB - j);
        int c = 0;
        if (digitA && digitB)
            c = CompareNumbers(runA, runB);
        else if (digitA != digitB)
            c = digitA ? -1 : 1;
        else
            c = CompareText(runA, runB);
        if (c != 0)
            return c;
        i = endA;
        j = endB;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

// The name and its extension; a leading dot (a hidden file) starts the
// name, not an extension.
std::pair<std::string_view, std::string_view> SplitExtension(std::string_view name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

} // namespace

int NaturalCompare(std::string_view a, std::string_view b)
{
    const auto [stemA, extA] = SplitExtension(a);
    const auto [stemB, extB] = SplitExtension(b);
    int c = CompareRuns(stemA, stemB);
    if (c == 0)
        c = CompareRuns(extA, extB);
    if (c == 0) {
        // Equal to the collation (case, leading zeros): bytes decide.
        const int bytes = a.compare(b);
        c = bytes < 0 ? -1 : bytes > 0 ? 1 : 0;
    }
    return c;
}

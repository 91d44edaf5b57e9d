#include "codecs/metafile/ConverterOutput.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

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

// Numbers in SVG attribute text, separated by spaces and commas.
class TNumbers {
public:
    explicit TNumbers(std::string_view text) : FText(text) {}

    void SkipSeparators()
    {
        while (FAt < FText.size() && (FText[FAt] == ' ' || FText[FAt] == ',' || FText[FAt] == '\n' ||
                                      FText[FAt] == '\r' || FText[FAt] == '\t'))
            ++FAt;
    }
    // The next number, or false (nothing read) if a number does not follow.
    bool Next(double& value)
    {
        SkipSeparators();
        size_t at = FAt;
        if (at < FText.size() && FText[at] == '+')
            ++at; // from_chars takes no plus sign
        const char* end = FText.data() + FText.size();
        const std::from_chars_result r = std::from_chars(FText.data() + at, end, value);
        if (r.ec != std::errc() || !std::isfinite(value))
            return false;
        FAt = static_cast<size_t>(r.ptr - FText.data());
        return true;
    }
    // The next character that is not a separator, or 0 at the end.
    char Peek()
    {
        SkipSeparators();
        return FAt < FText.size() ? FText[FAt] : '\0';
    }
    void Skip() { ++FAt; }
    size_t At() const { return FAt; }

private:
    std::string_view FText;
    size_t FAt = 0;
};

// The value of attribute name="..." in a tag's text, or empty.
std::string_view Attribute(std::string_view tag, std::string_view name)
{
    for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
        if (at == 0 || tag[at - 1] != ' ')
            continue;
        size_t from = at + name.size();
        if (tag.substr(from, 2) != "=\"")
            continue;
        from += 2;
        const size_t to = tag.find('"', from);
        return to == std::string_view::npos ? std::string_view() : tag.substr(from, to - from);
    }
    return {};
}

double Number(std::string_view text)
{
    double value = 0;
    TNumbers numbers(text);
    return numbers.Next(value) ? value : 0;
}

// The length of a path's data, or more: the control polygon's for curves
// (never shorter than the curve), the whole circle of the larger radius for
// an arc. Reading stops at the first thing it does not understand.
double PathLength(std::string_view d)
{
    TNumbers numbers(d);
    double length = 0;
    double x = 0, y = 0, startX = 0, startY = 0;
    char command = 0;
    const auto lineTo = [&](double toX, double toY) {
        length += std::hypot(toX - x, toY - y);
        x = toX;
        y = toY;
    };
    for (;;) {
        const char c = numbers.Peek();
        if (c == '\0')
            break;
        if (std::strchr("MmLlHhVvCcSsQqTtAaZz", c)) {
            command = c;
            numbers.Skip();
            if (c == 'Z' || c == 'z') {
                lineTo(startX, startY);
                command = 0;
            }
            continue;
        }
        const bool relative = command >= 'a' && command <= 'z';
        const double baseX = relative ? x : 0;
        const double baseY = relative ? y : 0;
        double v[7];
        const auto read = [&](int count) {
            for (int i = 0; i < count; ++i)
                if (!numbers.Next(v[i]))
                    return false;
            return true;
        };
        switch (command) {
        case 'M':
        case 'm':
            if (!read(2))
                return length;
            x = startX = baseX + v[0];
            y = startY = baseY + v[1];
            command = relative ? 'l' : 'L'; // further pairs are lines
            break;
        case 'L':
        case 'l':
        case 'T':
        case 't':
            if (!read(2))
                return length;
            lineTo(baseX + v[0], baseY + v[1]);
            break;
        case 'H':
        case 'h':
            if (!read(1))
                return length;
            lineTo(baseX + v[0], y);
            break;
        case 'V':
        case 'v':
            if (!read(1))
                return length;
            lineTo(x, baseY + v[0]);
            break;
        case 'C':
        case 'c':
        case 'S':
        case 's':
        case 'Q':
        case 'q': {
            const int pairs = (command == 'C' || command == 'c') ? 3 : 2;
            if (!read(2 * pairs))
                return length;
            for (int i = 0; i < pairs; ++i)
                lineTo(baseX + v[2 * i], baseY + v[2 * i + 1]);
            break;
        }
        case 'A':
        case 'a': {
            if (!read(7))
                return length;
            const double toX = baseX + v[5];
            const double toY = baseY + v[6];
            const double radius = std::max({std::fabs(v[0]), std::fabs(v[1]), std::hypot(toX - x, toY - y) / 2});
            length += 2 * std::numbers::pi * radius; // a large arc is nearly the whole circle
            x = toX;
            y = toY;
            break;
        }
        default: return length;
        }
    }
    return length;
}

// The length of a shape's outline, or 0 for a shape it does not know.
double OutlineLength(std::string_view name, std::string_view tag)
{
    if (name == "path")
        return PathLength(Attribute(tag, "d"));
    if (name == "ellipse")
        return 2 * std::numbers::pi * std::max(std::fabs(Number(Attribute(tag, "rx"))), std::fabs(Number(Attribute(tag, "ry"))));
    if (name == "rect")
        return 2 * (std::fabs(Number(Attribute(tag, "width"))) + std::fabs(Number(Attribute(tag, "height"))));
    return 0;
}


// A path's data as straight lines: its subpaths' points, absolute, and
// whether each is closed. Curves and arcs are only noted (their points,
// control points included, are kept for the bounds), as is data it cannot
// read.
struct TSubpath {
    std::vector<std::pair<double, double>> Points;
    bool Closed = false;
};
struct TPathData {
    std::vector<TSubpath> Subpaths;
    bool Straight = true;
};

TPathData ReadPath(std::string_view d)
{
    TPathData path;
    TNumbers numbers(d);
    double x = 0, y = 0, startX = 0, startY = 0;
    char command = 0;
    const auto lineTo = [&](double toX, double toY) {
        if (path.Subpaths.empty())
            path.Subpaths.push_back({{{x, y}}, false});
        path.Subpaths.back().Points.emplace_back(toX, toY);
        x = toX;
        y = toY;
    };
    for (;;) {
        const char c = numbers.Peek();
        if (c == '\0')
            return path;
        if (std::strchr("MmLlHhVvCcSsQqTtAaZz", c)) {
            command = c;
            numbers.Skip();
            if (c == 'Z' || c == 'z') {
                if (!path.Subpaths.empty())
                    path.Subpaths.back().Closed = true;
                x = startX;
                y = startY;
                command = 0;
            }
            continue;
        }
        const bool relative = command >= 'a' && command <= 'z';
        const double baseX = relative ? x : 0;
        const double baseY = relative ? y : 0;
        double v[7];
        const auto read = [&](int count) {
            for (int i = 0; i < count; ++i)
                if (!numbers.Next(v[i]))
                    return false;
            return true;
        };
        bool ok = true;
        switch (command) {
        case 'M':
        case 'm':
            if ((ok = read(2))) {
                x = startX = baseX + v[0];
                y = startY = baseY + v[1];
                path.Subpaths.push_back({{{x, y}}, false});
                command = relative ? 'l' : 'L'; // further pairs are lines
            }
            break;
        case 'L':
        case 'l':
            if ((ok = read(2)))
                lineTo(baseX + v[0], baseY + v[1]);
            break;
        case 'H':
        case 'h':
            if ((ok = read(1)))
                lineTo(baseX + v[0], y);
            break;
        case 'V':
        case 'v':
            if ((ok = read(1)))
                lineTo(x, baseY + v[0]);
            break;
        case 'C':
        case 'c':
        case 'S':
        case 's':
        case 'Q':
        case 'q':
        case 'T':
        case 't': {
            const int pairs = (command == 'C' || command == 'c') ? 3 : (command == 'T' || command == 't') ? 1 : 2;
            path.Straight = false;
            if ((ok = read(2 * pairs)))
                for (int i = 0; i < pairs; ++i)
                    lineTo(baseX + v[2 * i], baseY + v[2 * i + 1]);
            break;
        }
        case 'A':
        case 'a':
            path.Straight = false;
            if ((ok = read(7))) {
                // The arc's whole ellipse lies within its radii of both ends.
                const double rx = std::fabs(v[0]);
                const double ry = std::fabs(v[1]);
                const double toX = baseX + v[5];
                const double toY = baseY + v[6];
                lineTo(std::min(x, toX) - 2 * rx, std::min(y, toY) - 2 * ry);
                lineTo(std::max(x, toX) + 2 * rx, std::max(y, toY) + 2 * ry);
                lineTo(toX, toY);
            }
            break;
        default: ok = false; break;
        }
        if (!ok) {
            path.Straight = false; // the rest is unknown
            return path;
        }
    }
}

bool Inside(const TSvgBox& box, double x, double y)
{
    return x >= box.Left && x <= box.Right && y >= box.Top && y <= box.Bottom;
}

// An SVG transform: x' = A x + C y + E, y' = B x + D y + F; Known is false
// for one it cannot read.
struct TAffine {
    double A = 1, B = 0, C = 0, D = 1, E = 0, F = 0;
    bool Known = true;

    std::pair<double, double> Map(double x, double y) const { return {A * x + C * y + E, B * x + D * y + F}; }
    TAffine Then(const TAffine& outer) const
    {
        return {outer.A * A + outer.C * B, outer.B * A + outer.D * B, outer.A * C + outer.C * D,
                outer.B * C + outer.D * D, outer.A * E + outer.C * F + outer.E, outer.B * E + outer.D * F + outer.F,
                Known && outer.Known};
    }
    // The inverse; unknown when there is none.
    TAffine Inverse() const
    {
        const double det = A * D - B * C;
        if (!Known || !std::isfinite(det) || std::fabs(det) < 1e-12)
            return {1, 0, 0, 1, 0, 0, false};
        return {D / det, -B / det, -C / det, A / det, (C * F - D * E) / det, (B * E - A * F) / det, true};
    }
    // How much longer a unit length may become.
    double Stretch() const { return std::max(std::hypot(A, B), std::hypot(C, D)); }
};

// A transform attribute's value: translate, scale and matrix, one after
// another; anything else is unknown.
TAffine ReadTransform(std::string_view text)
{
    TAffine result;
    for (;;) {
        const size_t open = text.find('(');
        if (open == std::string_view::npos)
            break;
        std::string_view name = text.substr(0, open);
        while (!name.empty() && (name.front() == ' ' || name.front() == ','))
            name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ')
            name.remove_suffix(1);
        const size_t close = text.find(')', open);
        if (close == std::string_view::npos)
            return {1, 0, 0, 1, 0, 0, false};
        TNumbers numbers(text.substr(open + 1, close - open - 1));
        double v[6];
        int count = 0;
        while (count < 6 && numbers.Next(v[count]))
            ++count;
        TAffine step;
        if (name == "translate" && (count == 1 || count == 2))
            step = {1, 0, 0, 1, v[0], count == 2 ? v[1] : 0, true};
        else if (name == "scale" && (count == 1 || count == 2))
            step = {v[0], 0, 0, count == 2 ? v[1] : v[0], 0, 0, true};
        else if (name == "matrix" && count == 6)
            step = {v[0], v[1], v[2], v[3], v[4], v[5], true};
        else
            return {1, 0, 0, 1, 0, 0, false};
        // Later steps apply first: the result maps a point through step, then the rest so far.
        result = step.Then(result);
        text.remove_prefix(close + 1);
    }
    return result;
}

void AppendPoint(std::string& d, char command, double x, double y, const TAffine& back)
{
    std::tie(x, y) = back.Map(x, y);
    char text[96];
    const int n = std::snprintf(text, sizeof text, "%c %.4f,%.4f ", command, x, y);
    d.append(text, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
}

// The part of the line (x0, y0)-(x1, y1) inside the box (Liang and
// Barsky's clipping); false when none is.
bool ClipLine(const TSvgBox& box, double& x0, double& y0, double& x1, double& y1)
{
    double t0 = 0;
    double t1 = 1;
    const double dx = x1 - x0;
    const double dy = y1 - y0;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {x0 - box.Left, box.Right - x0, y0 - box.Top, box.Bottom - y0};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            if (q[i] < 0)
                return false;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1)
            return false;
    }
    const double ax = x0 + t0 * dx;
    const double ay = y0 + t0 * dy;
    x1 = x0 + t1 * dx;
    y1 = y0 + t1 * dy;
    x0 = ax;
    y0 = ay;
    return true;
}

// The strokes of straight subpaths clipped to the box, line by line: each
// piece inside starts a subpath of its own where the one before ended
// elsewhere.
std::string ClippedStrokes(const TPathData& path, const TSvgBox& box, const TAffine& back)
{
    std::string d;
    for (const TSubpath& subpath : path.Subpaths) {
        std::vector<std::pair<double, double>> points = subpath.Points;
        if (subpath.Closed && points.size() > 1)
            points.push_back(points.front());
        bool joined = false;
        double lastX = 0, lastY = 0;
        for (size_t i = 1; i < points.size(); ++i) {
            double x0 = points[i - 1].first, y0 = points[i - 1].second;
            double x1 = points[i].first, y1 = points[i].second;
            if (!ClipLine(box, x0, y0, x1, y1)) {
                joined = false;
                continue;
            }
            if (!joined || x0 != lastX || y0 != lastY)
                AppendPoint(d, 'M', x0, y0, back);
            AppendPoint(d, 'L', x1, y1, back);
            joined = true;
            lastX = x1;
            lastY = y1;
        }
    }
    return d;
}

// A polygon clipped to the box (Sutherland and Hodgman's clipping, one
// side at a time): inside the box it covers the same points, with the same
// winding, as before.
std::vector<std::pair<double, double>> ClipPolygon(std::vector<std::pair<double, double>> points, const TSvgBox& box)
{
    for (int side = 0; side < 4 && !points.empty(); ++side) {
        const auto inside = [&](const std::pair<double, double>& p) {
            switch (side) {
            case 0: return p.first >= box.Left;
            case 1: return p.first <= box.Right;
            case 2: return p.second >= box.Top;
            default: return p.second <= box.Bottom;
            }
        };
        const auto crossing = [&](const std::pair<double, double>& a, const std::pair<double, double>& b) {
            const double edge = side == 0 ? box.Left : side == 1 ? box.Right : side == 2 ? box.Top : box.Bottom;
            if (side < 2) {
                const double t = (edge - a.first) / (b.first - a.first);
                return std::pair{edge, a.second + t * (b.second - a.second)};
            }
            const double t = (edge - a.second) / (b.second - a.second);
            return std::pair{a.first + t * (b.first - a.first), edge};
        };
        std::vector<std::pair<double, double>> out;
        out.reserve(points.size() + 4);
        for (size_t i = 0; i < points.size(); ++i) {
            const auto& from = points[(i + points.size() - 1) % points.size()];
            const auto& to = points[i];
            if (inside(to)) {
                if (!inside(from))
                    out.push_back(crossing(from, to));
                out.push_back(to);
            } else if (inside(from))
                out.push_back(crossing(from, to));
        }
        points = std::move(out);
    }
    return points;
}

std::string ClippedFill(const TPathData& path, const TSvgBox& box, const TAffine& back)
{
    std::string d;
    for (const TSubpath& subpath : path.Subpaths) {
        const std::vector<std::pair<double, double>> points = ClipPolygon(subpath.Points, box);
        for (size_t i = 0; i < points.size(); ++i)
            AppendPoint(d, i == 0 ? 'M' : 'L', points[i].first, points[i].second, back);
        if (!points.empty() && subpath.Closed)
            d += "Z ";
    }
    return d;
}
} // namespace

void DrawDenseDashesSolid(std::string& svg, double pixelsPerUnit)
{
    constexpr std::string_view kDashes = "stroke-dasharray";
    double dashesInAll = 0;
    for (size_t open = svg.find('<'); open != std::string::npos; open = svg.find('<', open + 1)) {
        const size_t close = svg.find('>', open);
        if (close == std::string::npos)
            break;
        const std::string_view tag(svg.data() + open, close - open);
        size_t nameEnd = 1;
        while (nameEnd < tag.size() && tag[nameEnd] != ' ' && tag[nameEnd] != '/')
            ++nameEnd;
        std::string_view name = tag.substr(1, nameEnd - 1);
        if (const size_t colon = name.find(':'); colon != std::string_view::npos)
            name.remove_prefix(colon + 1); // a namespace prefix
        const size_t dashes = tag.find(kDashes);
        if (dashes == std::string_view::npos || (name != "path" && name != "ellipse" && name != "rect")) {
            open = close;
            continue;
        }
        // The pattern: an attribute (="a,b") or a style property (:a,b).
        size_t from = dashes + kDashes.size();
        const bool attribute = tag.substr(from, 2) == "=\"";
        if (attribute)
            from += 2;
        else if (tag.substr(from, 1) == ":")
            from += 1;
        else {
            open = close;
            continue;
        }
        size_t to = from;
        while (to < tag.size() && tag[to] != '"' && tag[to] != ';')
            ++to;
        double period = 0;
        bool negative = false;
        TNumbers numbers(tag.substr(from, to - from));
        for (double value = 0; numbers.Next(value);) {
            negative = negative || value < 0;
            period += value;
        }
        // A pattern of nothing, or one the SVG reader refuses, is drawn
        // solid by Qt already.
        if (negative || !(period > 0)) {
            open = close;
            continue;
        }
        const double count = OutlineLength(name, tag) / period;
        const bool tooFine = pixelsPerUnit > 0 && period * pixelsPerUnit < 1;
        // (Written so that a length past what a double holds counts as too many.)
        if (tooFine || !(count <= kMaxDashesPerStroke) || !(dashesInAll + count <= kMaxDashesInAll)) {
            const size_t end = attribute && to < tag.size() ? to + 1 : to;
            std::fill(svg.begin() + static_cast<std::ptrdiff_t>(open + dashes),
                      svg.begin() + static_cast<std::ptrdiff_t>(open + end), ' ');
        } else
            dashesInAll += count;
        open = close;
    }
}

namespace {

// How many bytes from p on are printable ASCII (0x20 to 0x7F), which pass
// as they are: nearly all of a drawing. A word at a time while a word holds
// no byte below 0x20 and none from 0x80 up; the bytes of the word that
// holds one are looked at one by one.
size_t PlainRun(const uint8_t* p, size_t n)
{
    constexpr uint64_t kHighBits = 0x8080808080808080u;
    constexpr uint64_t kSpaces = 0x2020202020202020u;
    size_t i = 0;
    for (; n - i >= 8; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        // A byte from 0x80 up shows its high bit. Once each byte loses 0x20,
        // one below 0x20 borrows and shows the high bit its own byte lacks;
        // only such a byte passes a borrow on, so a word showing neither
        // holds neither.
        if (((word | ((word - kSpaces) & ~word)) & kHighBits) != 0)
            break;
    }
    while (i < n && p[i] >= 0x20 && p[i] < 0x80)
        ++i;
    return i;
}

} // namespace

std::string RepairConverterOutput(const char* svg, size_t size)
{
    std::string out;
    out.reserve(size + size / 16);
    const auto* p = reinterpret_cast<const uint8_t*>(svg);
    for (size_t i = 0; i < size;) {
        const size_t plain = PlainRun(p + i, size - i);
        out.append(svg + i, plain);
        i += plain;
        if (i == size)
            break;
        const uint8_t b = p[i];
        if (b < 0x20) {
            out += (b == '\t' || b == '\n' || b == '\r') ? static_cast<char>(b) : ' ';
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

int ClipFarGeometry(std::string& svg, const TSvgBox& view)
{
    const double side = std::max(view.Right - view.Left, view.Bottom - view.Top);
    if (!std::isfinite(side) || !(side >= 0))
        return 0;
    int changed = 0;
    std::string out;
    size_t copied = 0;
    // The transforms of the groups the text is inside, outermost first
    // (the drawing's coordinates from a group's own).
    std::vector<TAffine> groups{TAffine{}};
    for (size_t open = svg.find('<'); open != std::string::npos; open = svg.find('<', open + 1)) {
        const size_t close = svg.find('>', open);
        if (close == std::string::npos)
            break;
        const std::string_view tag(svg.data() + open, close - open);
        std::string_view name = tag.substr(1, std::min(tag.find_first_of(" /", 1), tag.size()) - 1);
        if (const size_t colon = name.find(':'); colon != std::string_view::npos)
            name.remove_prefix(colon + 1);
        if (name.empty() && tag.substr(0, 2) == "</") {
            std::string_view closing = tag.substr(2);
            if (const size_t colon = closing.find(':'); colon != std::string_view::npos)
                closing.remove_prefix(colon + 1);
            if (closing.substr(0, 1) == "g" && (closing.size() == 1 || closing[1] == ' ') && groups.size() > 1)
                groups.pop_back();
            open = close;
            continue;
        }
        if (name == "g" && tag.back() != '/') {
            const std::string_view transform = Attribute(tag, "transform");
            groups.push_back(transform.empty() ? groups.back() : ReadTransform(transform).Then(groups.back()));
            open = close;
            continue;
        }
        const std::string_view d = Attribute(tag, "d");
        const TAffine& toView = groups.back();
        const TAffine back = toView.Inverse();
        if (name != "path" || d.empty() || !back.Known) {
            open = close;
            continue;
        }
        // A stroke reaches half its width past the line, a mitred corner a
        // few widths; a width too large to add means the box is the view's.
        const std::string_view strokeWidth = Attribute(tag, "stroke-width");
        const double width = (strokeWidth.empty() ? 1 : std::fabs(Number(strokeWidth))) * toView.Stretch();
        const double margin = kFarMargin * side + 256 + 8 * (std::isfinite(width) ? std::min(width, 1e7) : 1e7);
        const TSvgBox box{view.Left - margin, view.Top - margin, view.Right + margin, view.Bottom + margin};
        // The path in the view's coordinates.
        TPathData path = ReadPath(d);
        bool far = false;
        bool finite = true; // relative steps may add up past a double's range
        for (TSubpath& subpath : path.Subpaths)
            for (auto& point : subpath.Points) {
                point = toView.Map(point.first, point.second);
                far = far || !Inside(box, point.first, point.second);
                finite = finite && std::isfinite(point.first) && std::isfinite(point.second);
            }
        if (!far) {
            open = close;
            continue;
        }
        const std::string_view fill = Attribute(tag, "fill");
        const std::string_view stroke = Attribute(tag, "stroke");
        const bool filled = fill != "none"; // black when not given
        const bool stroked = !stroke.empty() && stroke != "none";
        bool allClosed = true;
        for (const TSubpath& subpath : path.Subpaths)
            allClosed = allClosed && subpath.Closed;
        std::string clipped; // empty: dropped
        if (finite && path.Straight && !filled)
            clipped = ClippedStrokes(path, box, back);
        else if (finite && path.Straight && (!stroked || allClosed))
            clipped = ClippedFill(path, box, back);
        const size_t at = static_cast<size_t>(d.data() - svg.data());
        out.append(svg, copied, at - copied);
        out += clipped.empty() ? std::string("M 0,0") : clipped;
        copied = at + d.size();
        ++changed;
        open = close;
    }
    if (changed > 0) {
        out.append(svg, copied, std::string::npos);
        svg = std::move(out);
    }
    return changed;
}

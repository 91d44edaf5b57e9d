/*
 * Finds the shared corpus, reads its manifest and loads reference pictures into one pixel layout.
 * SharedDir is the gate: when it returns an empty path, Manifest returns no rows and nothing is
 * opened. ReadPnm chooses a parser by the file's first bytes, and every accepted format ends as
 * three bytes per pixel, with alpha filled only from a PAM that has it. Unreadable or short files
 * throw std::runtime_error, whereas TempDir's cleanup ignores errors.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

fs::path SharedDir()
{
    // A variable that is set decides alone: if its directory has no "corpus", the result is empty
    // and the source tree's neighbour is not tried. An empty value counts as unset.
    if (const char* env = std::getenv("IMGVIEW_SHARED_DIR"); env && *env)
        return fs::is_directory(fs::path(env) / "corpus") ? fs::path(env) : fs::path();
    const fs::path candidate = fs::path(IMGVIEW_SOURCE_DIR).parent_path() / "shared";
    return fs::is_directory(candidate / "corpus") ? candidate : fs::path();
}

bool InCI()
{
    const char* ci = std::getenv("CI");
    // Only the exact text "true" counts; "1" does not.
    return ci && std::string(ci) == "true";
}

std::vector<ManifestRow> Manifest(const std::string& format)
{
    std::vector<ManifestRow> rows;
    const fs::path shared = SharedDir();
    if (shared.empty())
        return rows;
    std::ifstream in(shared / "corpus" / "MANIFEST.tsv");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '\t'))
            cols.push_back(col);
        // The format must match whole, so "gif" does not take "gif-shown" rows. Splitting yields
        // no empty column after a final tab, so a line that ends right after its fourth tab has
        // four columns and is skipped.
        if (cols.size() < 5 || cols[1] != format)
            continue;
        rows.push_back({cols[0], cols[1], cols[3], cols[4]});
    }
    return rows;
}

std::vector<uint8_t> ReadFileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the next decimal number from pos, past whitespace and '#' comments, and leaves pos on the
// first byte after its digits. ReadPnm relies on that to find where the pixels start.
static int NextNumber(const std::vector<uint8_t>& b, size_t& pos)
{
    for (;;) {
        while (pos < b.size() && std::isspace(b[pos]))
            ++pos;
        if (pos < b.size() && b[pos] == '#') {
            while (pos < b.size() && b[pos] != '\n')
                ++pos;
            // Goes round again because the comment's newline, and perhaps another comment, still
            // stands before the number.
            continue;
        }
        break;
    }
    int value = 0;
    bool any = false;
    while (pos < b.size() && std::isdigit(b[pos])) {
        value = value * 10 + (b[pos++] - '0');
        any = true;
    }
    if (!any)
        throw std::runtime_error("bad PNM header");
    return value;
}

namespace {

// A PAM file's header ("P7\n" then KEY value lines to ENDHDR) and pixels.
Image ReadPam(const std::vector<uint8_t>& b, const fs::path& path)
{
    // Position 2 is the newline after "P7", so the first line read is empty. It matches no key and
    // is passed over, as unknown keys are.
    size_t pos = 2;
    int width = -1, height = -1, depth = -1, maxval = -1;
    std::string tupleType;
    for (;;) {
        const size_t end = std::find(b.begin() + static_cast<long>(pos), b.end(), '\n') - b.begin();
        if (end >= b.size())
            throw std::runtime_error("PAM header without ENDHDR: " + path.string());
        std::istringstream line(std::string(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(end)));
        pos = end + 1;
        std::string key;
        line >> key;
        if (key == "ENDHDR")
            break;
        if (key == "WIDTH") line >> width;
        else if (key == "HEIGHT") line >> height;
        else if (key == "DEPTH") line >> depth;
        else if (key == "MAXVAL") line >> maxval;
        else if (key == "TUPLTYPE") line >> tupleType;
    }
    // The -1 defaults make a missing field fail here. Zero width or height passes and gives an
    // image without pixels.
    if (width < 0 || height < 0 || maxval != 255 || depth < 1 || depth > 4)
        throw std::runtime_error("unsupported PAM header: " + path.string());
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    // The subtraction cannot wrap, because pos is at most one past a newline found inside the
    // data.
    if (b.size() - pos < pixels * static_cast<size_t>(depth))
        throw std::runtime_error("short PAM: " + path.string());
    const bool grey = depth <= 2;
    // Alpha is the last sample of a pixel: depth 2 is grey and alpha, depth 4 is RGB and alpha.
    const bool hasAlpha = depth == 2 || depth == 4;
    Image img;
    img.width = width;
    img.height = height;
    img.rgb.resize(pixels * 3);
    if (hasAlpha)
        img.alpha.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = &b[pos + i * static_cast<size_t>(depth)];
        for (int c = 0; c < 3; ++c)
            img.rgb[i * 3 + static_cast<size_t>(c)] = grey ? p[0] : p[c];
        if (hasAlpha)
            img.alpha[i] = p[depth - 1];
    }
    return img;
}

} // namespace

Image ReadPnm(const fs::path& path)
{
    const std::vector<uint8_t> b = ReadFileBytes(path);
    if (b.size() >= 3 && b[0] == 'P' && b[1] == '7' && b[2] == '\n')
        return ReadPam(b, path);
    if (b.size() < 2 || b[0] != 'P' || (b[1] != '6' && b[1] != '5'))
        throw std::runtime_error("not a binary PNM: " + path.string());
    const bool grey = b[1] == '5';
    size_t pos = 2;
    Image img;
    img.width = NextNumber(b, pos);
    img.height = NextNumber(b, pos);
    if (NextNumber(b, pos) != 255)
        throw std::runtime_error("maxval is not 255: " + path.string());
    // Just one byte is skipped, since the first sample may itself have the value of a whitespace
    // character.
    ++pos; // the single whitespace byte after maxval
    // A 4x2 picture needs 24 bytes in colour and 8 in grey. Bytes beyond that are ignored.
    const size_t samples = static_cast<size_t>(img.width) * img.height * (grey ? 1 : 3);
    if (b.size() - pos < samples)
        throw std::runtime_error("short PNM: " + path.string());
    if (grey) {
        img.rgb.reserve(samples * 3);
        // Each grey sample is repeated three times, so comparisons need no separate grey case.
        for (size_t i = 0; i < samples; ++i)
            img.rgb.insert(img.rgb.end(), 3, b[pos + i]);
    } else {
        img.rgb.assign(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + samples));
    }
    return img;
}

// Two random draws in the name make a clash between tests running at the same time unlikely.
TempDir::TempDir()
{
    std::random_device rd;
    FPath = fs::temp_directory_path() / ("imgview-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(FPath);
}

TempDir::~TempDir()
{
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(FPath, ec);
}

// An existing file of that name is replaced. The stream closes on return, so the caller can open
// the path at once.
fs::path TempDir::Write(const std::string& name, const std::vector<uint8_t>& bytes) const
{
    const fs::path p = FPath / name;
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
}

} // namespace testsupport

/*
 * Finds the entry a path or wildcard pattern names, and splits and completes paths. FindFirstEntry
 * cuts the name off its folder: a plain name is looked up directly, a pattern is compared with the
 * entries of the folder, and StatEntry fills the result in both cases. Wildcards count in the last
 * part only; the folder part is opened as written.
 */
#include "system/FileSearch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

namespace {

bool HasWildcard(const std::string& name)
{
    return name.find_first_of("*?") != std::string::npos;
}

// '*' matches any run of characters, '?' any one; everything else matches
// itself. Iterative with one back-track point, so a hostile pattern cannot
// make it exponential.
bool MatchesPattern(const std::string& pattern, const std::string& name)
{
    size_t p = 0;
    size_t n = 0;
    // The last star seen; resumeAt is where its run ends. On a mismatch the run grows by one and
    // matching restarts behind the star: "a*b" on "axbb" first stops at the inner b, then backs up
    // and matches the last one.
    size_t starAt = std::string::npos;
    size_t resumeAt = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            resumeAt = n;
        } else if (starAt != std::string::npos) {
            p = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    // With the name used up, leftover stars can only stand for empty runs.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool StatEntry(const std::string& path, const std::string& name, TSearchRec& found)
{
    // stat follows links, so a link to a folder counts as a folder and a broken link is not found;
    // found is then left untouched.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    found.Name = name;
    found.Directory = S_ISDIR(info.st_mode);
    found.Size = found.Directory ? 0 : static_cast<int64_t>(info.st_size);
    return true;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

bool FindFirstEntry(const std::string& fileName, TSearchRec& found)
{
    if (fileName.empty())
        return false;
    const std::string name = ExtractFileName(fileName);
    if (!HasWildcard(name))
        return StatEntry(fileName, name, found);

    const std::string folder = ExtractFilePath(fileName);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.empty() ? "." : folder.c_str()));
    if (!dir)
        return false;
    std::string best;
    bool any = false;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string candidate = entry->d_name;
        if (MatchesPattern(name, candidate) && (!any || candidate < best)) {
            best = candidate;
            any = true;
        }
    }
    // The entry may vanish between the listing and the look at it.
    return any && StatEntry(folder + best, best, found);
}

std::string ExtractFileName(const std::string& fileName)
{
    const size_t delimiter = fileName.find_last_of('/');
    return delimiter == std::string::npos ? fileName : fileName.substr(delimiter + 1);
}

// Keeping the delimiter lets FindFirstEntry join folder and name by plain concatenation, and "/a"
// gives "/" rather than an empty folder.
std::string ExtractFilePath(const std::string& fileName)
{
    const size_t delimiter = fileName.find_last_of('/');
    return delimiter == std::string::npos ? std::string() : fileName.substr(0, delimiter + 1);
}

std::string ExpandFileName(const std::string& fileName)
{
    std::filesystem::path path(fileName);
    if (!path.is_absolute()) {
        // With an error code, a current folder that cannot be determined is reported rather than
        // thrown, and the root is used.
        std::error_code error;
        std::filesystem::path current = std::filesystem::current_path(error);
        if (error)
            current = "/";
        path = current / path;
    }
    // "/a/b/.." becomes "/a/", and an empty name the current folder with
    // its trailing delimiter.
    return path.lexically_normal().string();
}

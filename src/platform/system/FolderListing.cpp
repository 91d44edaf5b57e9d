/*
 * Collects a folder's entries with a wanted extension and sorts them in natural order. ListFolder
 * filters by entry type, hidden name and LowerExtension while it reads, then closes the folder
 * before sorting; both phases watch stop, and Complete tells whether either was cut short.
 */
#include "system/FolderListing.h"

#include "system/NaturalOrder.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Thrown from the comparison to abandon a sort once stop is set.
struct TStopped {};

} // namespace

std::string LowerExtension(const std::string& name)
{
    // A leading dot marks a hidden name, so ".png" has no extension, while "a.tar.GZ" gives "gz".
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {};
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

TFolderListing ListFolder(const std::string& folder, const std::set<std::string>& extensions, bool hidden,
                          const std::atomic<bool>& stop, size_t maxNames)
{
    TFolderListing listing;
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) {
        listing.Error = std::strerror(errno);
        return listing;
    }
    bool complete = true;
    while (const dirent* entry = readdir(dir)) {
        if (stop.load(std::memory_order_relaxed)) {
            complete = false;
            break;
        }
        switch (entry->d_type) {
        case DT_DIR:
        case DT_FIFO:
        case DT_SOCK:
        case DT_CHR:
        case DT_BLK: continue;
        default: break;
        }
        const std::string name = entry->d_name;
        if (name.empty() || name == "." || name == "..")
            continue;
        if (name.front() == '.' && !hidden)
            continue;
        if (!extensions.count(LowerExtension(name)))
            continue;
        // Tested before adding, so a folder with exactly maxNames matches still counts as
        // complete; the names kept are the first read, not the first in natural order.
        if (listing.Names.size() >= maxNames) {
            complete = false;
            break;
        }
        listing.Names.push_back(name);
    }
    closedir(dir);
    try {
        std::sort(listing.Names.begin(), listing.Names.end(), [&stop](const std::string& a, const std::string& b) {
            if (stop.load(std::memory_order_relaxed))
                throw TStopped{};
            return NaturalLess(a, b);
        });
    } catch (const TStopped&) {
        // An abandoned sort may leave names out of order or moved from, so none are kept.
        listing.Names.clear();
        complete = false;
    }
    listing.Complete = complete;
    return listing;
}

// The pictures of a folder, listed as the viewer browses them: the names
// whose extension is one of those given, in natural order (NaturalOrder.h),
// read from the folder's entries alone, without a stat per file.
//
// Hostile folders: entries the folder says are folders, pipes, sockets or
// devices are left out (a link or an entry of unknown type stays: loading
// refuses what is not a regular file); at most maxNames names are kept; the
// listing stops, giving what it has, when stop is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

struct TFolderListing {
    std::vector<std::string> Names; // the entries' own names, sorted
    bool Complete = false;          // the whole folder was read
    std::string Error;              // why the folder could not be read
};

// extensions: lower case, without the dot. Hidden names (a leading dot) are
// kept only with hidden.
TFolderListing ListFolder(const std::string& folder, const std::set<std::string>& extensions, bool hidden,
                          const std::atomic<bool>& stop, size_t maxNames = 1000000);

// The extension of a name in lower case (ASCII letters only), without the
// dot; empty without one, and for a name whose only dot leads it.
std::string LowerExtension(const std::string& name);

// File names and the directory search, on POSIX paths ('/' is the only
// delimiter).
//
// The search answers the questions the viewer asks of a name it was given:
// does any directory entry match it, and how large is the first one. A
// folder matches as well as a file does, and a name part holding the
// wildcards '*' (any run of characters) and '?' (any one character) matches
// the entries of its folder that fit the pattern.
#pragma once

#include <cstdint>
#include <string>

struct TSearchRec {
    std::string Name;       // the entry's own name, without its folder
    int64_t Size = 0;       // bytes; 0 for a folder
    bool Directory = false;
};

// Finds the first entry that fileName names; false when none does (an empty
// name included). Among several entries that fit a pattern the first in
// byte order of their names is taken, so the answer does not depend on the
// order the file system lists them in.
bool FindFirstEntry(const std::string& fileName, TSearchRec& found);

// The name part: what follows the last delimiter (all of it without one).
std::string ExtractFileName(const std::string& fileName);
// The folder part with its trailing delimiter; empty without a delimiter.
std::string ExtractFilePath(const std::string& fileName);
// The full path of fileName: a relative name is taken from the current
// folder, and "." and ".." parts are resolved as text (links are not
// followed). An empty name gives the current folder.
std::string ExpandFileName(const std::string& fileName);

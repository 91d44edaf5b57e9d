// The order a file manager shows a folder's files in: the locale's collation
// (the process's LC_COLLATE), with runs of digits compared as numbers and the
// name compared before its extension, so that img2.png comes before
// img10.png and a.png before a_x.png. Names are bytes: a name that is not
// valid in the locale's encoding still gets a place, the same every time.
#pragma once

#include <string_view>

// Negative, zero or positive as a comes before, with or after b. Zero only
// for names equal byte for byte.
int NaturalCompare(std::string_view a, std::string_view b);

// A strict weak order for sorting.
inline bool NaturalLess(std::string_view a, std::string_view b) { return NaturalCompare(a, b) < 0; }

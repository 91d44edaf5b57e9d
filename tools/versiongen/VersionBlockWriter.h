// Writes the standard version-information block (VS_VERSIONINFO) for a
// description: the fixed part, a "StringFileInfo" with one string table per
// described table, and "VarFileInfo\Translation" when the description has
// a translation list. Keys and values are UTF-16LE, every node starts on a 32-bit
// boundary counted from the start of the block, and lengths follow the
// usual convention (wValueLength in bytes for binary values, in characters
// with the terminator for text).
#pragma once

#include "TVersionDescription.h"

#include <cstdint>
#include <vector>

// Raises std::runtime_error when a text is not valid UTF-8 or the block
// outgrows the 65535 bytes its 16-bit length can count.
std::vector<uint8_t> WriteVersionBlock(const TVersionDescription& description);

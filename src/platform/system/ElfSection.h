// Finds a named section of an ELF file (32 or 64 bit, either byte order)
// from the file's own headers and reads its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

class TStream;

// The bytes of the section called name, or nothing when the stream is not an
// ELF file, holds no such section, the section has no bytes in the file or
// is larger than maxSize. Every offset and size comes from the file and is
// checked against the stream's size before it is used; read errors also give
// nothing, so the call never raises.
std::optional<std::vector<uint8_t>> ReadElfSection(TStream& stream, std::string_view name, uint64_t maxSize);

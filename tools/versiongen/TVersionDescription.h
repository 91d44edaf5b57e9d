// What goes into an executable's version-information block, read from the
// description file (packaging/version.ini.in once CMake has filled it in):
//
//   [FixedFileInfo]
//   FileVersion = 2.2.2.17          up to four numbers 0..65535
//   ProductVersion = 2.2.2.17
//   FileFlagsMask = 0x3F            numbers in decimal or 0x hexadecimal
//   FileFlags = 0
//   FileOS = 0
//   FileType = 1
//   FileSubtype = 0
//
//   [VarFileInfo]
//   Translation = 0x0809 1252       language and code page, pair after pair
//
//   [StringFileInfo 080904E4]       one section per string table
//   ProductName = Image Viewer      key (may hold spaces) = value, UTF-8
//
// Blank lines and lines starting with ';' or '#' are ignored; keys and
// values lose their surrounding blanks.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct TVersionString {
    std::string Key;
    std::string Value;
};

struct TStringTable {
    std::string Name; // such as "080904E4"
    std::vector<TVersionString> Strings;
};

struct TVersionDescription {
    std::array<uint16_t, 4> FileVersion{};
    std::array<uint16_t, 4> ProductVersion{};
    uint32_t FileFlagsMask = 0x3F;
    uint32_t FileFlags = 0;
    uint32_t FileOS = 0;
    uint32_t FileType = 1; // an application
    uint32_t FileSubtype = 0;
    // Language, code page. Nothing: the block has no "VarFileInfo"; an
    // empty list is written as a translation list without entries.
    std::optional<std::vector<std::pair<uint16_t, uint16_t>>> Translations;
    std::vector<TStringTable> StringTables;

    // Raises std::runtime_error naming the line at fault.
    static TVersionDescription Parse(std::istream& in);
};

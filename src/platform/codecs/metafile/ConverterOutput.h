// What the metafile converters write, made fit for the SVG reader. Qt-free.
#pragma once

#include <cstddef>
#include <string>

// Makes converter output well-formed UTF-8 XML text: a byte that does not
// begin a valid UTF-8 sequence is read as Windows-1252 (the code page of
// most metafile texts) and re-encoded, and control characters other than
// tab, line feed and carriage return become spaces.
std::string RepairConverterOutput(const char* svg, size_t size);

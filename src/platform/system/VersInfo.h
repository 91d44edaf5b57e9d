// The version-information component: reads an executable's version resource
// once, keeps it in memory, and answers string lookups and the file version
// text from that copy.
//
// Our executables carry the standard version-information block in an ELF
// section of their own (VersionResourceSection), made at build time from
// packaging/version.ini.in; a file without that section, or with a block that
// does not parse, has no version resource and every text below is empty.
#pragma once

#include "system/TVersionBlock.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The name of the section holding the block.
inline constexpr const char* VersionResourceSection = ".imgview_version";

class TdfsVersionInfoResource {
public:
    // Receives a text; stands for a label the component fills.
    using TTextSink = std::function<void(const std::string&)>;

    // Reads the running executable's own file.
    TdfsVersionInfoResource();
    // Reads the named executable file.
    explicit TdfsVersionInfoResource(const std::string& fileName);
    // Takes a block parsed elsewhere; nothing stands for a file without one.
    explicit TdfsVersionInfoResource(std::optional<TVersionBlock> block);

    bool HasResource() const { return FBlock.has_value(); }
    // The file read; empty when the component was given a block.
    const std::string& FileName() const { return FFileName; }

    // The translation whose string table the lookups use: the first entry of
    // "\VarFileInfo\Translation" with a language of 0 read as 0x0409 and a
    // code page of 0 as 0x04E4, as eight upper-case hexadecimal digits;
    // "040904E4" when the block has no translation list.
    std::string Translation() const;

    // The string under "\StringFileInfo\<Translation()>\<key>"; empty when
    // there is no resource or no such string. Any key may be asked for.
    std::string StringValue(const std::string& key) const;

    std::string ProductName() const { return StringValue("ProductName"); }
    std::string Comments() const { return StringValue("Comments"); }

    // Empty without a resource; otherwise the "FileVersion" string when it
    // is not empty, else the fixed file version as "%d.%d.%d.%d".
    std::string FileVersionText() const;

    // The fixed file version as its four 16-bit numbers, most significant
    // first; zeros without a resource.
    std::array<uint16_t, 4> FileVersion() const;

    // Bound labels: the sink receives the "LegalCopyright" (copyright label)
    // or "ProductName" (product label) string, empty when missing. The
    // resource is read by then, so the sink is called at once; bind when
    // the owning form has been built.
    void SetCopyrightLabel(const TTextSink& sink) const;
    void SetProductLabel(const TTextSink& sink) const;

private:
    void ReadFile();

    std::string FFileName;
    std::optional<TVersionBlock> FBlock;
};

// The version resource's readers on hostile bytes: the input is searched as
// an ELF file for the version section, and parsed as a version block with
// every query the viewer makes answered from it.
#include "core/TStream.h"
#include "system/ElfSection.h"
#include "system/TVersionBlock.h"
#include "system/VersInfo.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TMemoryStream stream(data, static_cast<int64_t>(size));
    if (const auto section = ReadElfSection(stream, VersionResourceSection, 0xFFFF))
        (void)TVersionBlock::Parse(section->data(), section->size());

    const TdfsVersionInfoResource vi(TVersionBlock::Parse(data, size));
    (void)vi.FileVersionText();
    (void)vi.ProductName();
    (void)vi.Comments();
    (void)vi.StringValue("Web site");
    vi.SetCopyrightLabel([](const std::string&) {});
    return 0;
}

/*
 * Loads the version block from an executable's ELF section during construction and serves texts
 * and numbers from it. Each string lookup builds a path from the translation and the key and
 * passes it to the parsed block. Without a block the getters fall back to empty or default values
 * instead of throwing.
 */
#include "system/VersInfo.h"

#include "core/Exception.h"
#include "core/TStream.h"
#include "system/ElfSection.h"

#include <cstdio>

namespace {

// wLength is a 16-bit field, so no version block is longer than this.
constexpr uint64_t MaxBlockSize = 0xFFFF;

} // namespace

// On Linux this path leads to the running executable whatever the working directory or the way it
// was started. FFileName is set before the body runs, as ReadFile needs it.
TdfsVersionInfoResource::TdfsVersionInfoResource() : FFileName("/proc/self/exe") { ReadFile(); }

TdfsVersionInfoResource::TdfsVersionInfoResource(const std::string& fileName) : FFileName(fileName) { ReadFile(); }

TdfsVersionInfoResource::TdfsVersionInfoResource(std::optional<TVersionBlock> block) : FBlock(std::move(block)) {}

// FBlock stays empty when the file cannot be read, the section is not found or the block is
// refused.
void TdfsVersionInfoResource::ReadFile()
{
    std::optional<std::vector<uint8_t>> bytes;
    try {
        TFileStream stream(FFileName);
        bytes = ReadElfSection(stream, VersionResourceSection, MaxBlockSize);
    } catch (const Exception&) {
        // An unreadable file has no version resource; nothing is reported.
    }
    if (bytes)
        FBlock = TVersionBlock::Parse(bytes->data(), bytes->size());
}

std::string TdfsVersionInfoResource::Translation() const
{
    std::vector<TTranslation> list;
    if (FBlock)
        list = FBlock->Translations();
    if (list.empty())
        return "040904E4";
    // Each half is replaced on its own: language 0 with code page 0x04B0 gives "040904B0".
    const unsigned language = list.front().Language ? list.front().Language : 0x0409;
    const unsigned codePage = list.front().CodePage ? list.front().CodePage : 0x04E4;
    char text[16];
    std::snprintf(text, sizeof text, "%.4X%.4X", language, codePage);
    return text;
}

std::string TdfsVersionInfoResource::StringValue(const std::string& key) const
{
    if (!FBlock)
        return {};
    // Only this one string table is searched; a key missing there gives an empty text even if
    // another table has it.
    return FBlock->QueryText("\\StringFileInfo\\" + Translation() + "\\" + key).value_or(std::string());
}

std::array<uint16_t, 4> TdfsVersionInfoResource::FileVersion() const
{
    if (!FBlock)
        return {0, 0, 0, 0};
    const TFixedFileInfo& fixed = FBlock->FixedFileInfo();
    // The high word comes first: an MS value of 0x00020005 gives 2 and 5.
    return {static_cast<uint16_t>(fixed.FileVersionMS >> 16), static_cast<uint16_t>(fixed.FileVersionMS & 0xFFFF),
            static_cast<uint16_t>(fixed.FileVersionLS >> 16), static_cast<uint16_t>(fixed.FileVersionLS & 0xFFFF)};
}

std::string TdfsVersionInfoResource::FileVersionText() const
{
    if (!FBlock)
        return {};
    std::string text = StringValue("FileVersion");
    if (!text.empty())
        return text;
    const std::array<uint16_t, 4> v = FileVersion();
    char buffer[32];
    // The longest result, four times 65535 with dots, takes 23 characters and the terminator.
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", unsigned{v[0]}, unsigned{v[1]}, unsigned{v[2]}, unsigned{v[3]});
    return buffer;
}

void TdfsVersionInfoResource::SetCopyrightLabel(const TTextSink& sink) const
{
    // Calling an empty std::function would throw, so a missing sink is skipped.
    if (sink)
        sink(StringValue("LegalCopyright"));
}

void TdfsVersionInfoResource::SetProductLabel(const TTextSink& sink) const
{
    if (sink)
        sink(StringValue("ProductName"));
}

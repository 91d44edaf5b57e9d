// Cuts metafiles into fuzz seeds no longer than a target's max_len. libFuzzer
// cuts every seed at max_len, so the records of a large file past its first
// kilobytes never reached the metafile targets; here each file becomes
// windows of its header and a run of its records, ended and counted as the
// converters take them (BuildMetafile), one after another to its last
// record. A file that does not parse, or a record larger than max_len on its
// own, gives no seed.
//
//   metafile_windows MAX_LEN OUT_DIR FILE...
//
// scripts/fuzz.sh runs it over the shared corpus's WMF and EMF folders.
#include "codecs/metafile/EmfRecords.h"
#include "codecs/metafile/MetafileRecords.h"
#include "core/Exception.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: metafile_windows MAX_LEN OUT_DIR FILE...\n");
        return 2;
    }
    const size_t maxLen = std::strtoul(argv[1], nullptr, 10);
    const fs::path out = argv[2];
    fs::create_directories(out);
    int written = 0;
    for (int a = 3; a < argc; ++a) {
        const fs::path file = argv[a];
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        TParsedMetafile parsed;
        try {
            parsed = ParseMetafile(std::move(bytes));
        } catch (const Exception&) {
            continue;
        }
        const std::vector<TMetafileRecord>& records = parsed.Records;
        int window = 0;
        for (size_t next = 0; next < records.size();) {
            // The header, the end record (an EMF's is the longer), and as
            // many records as fit between them; at least one.
            std::vector<size_t> chosen;
            size_t size = parsed.HeaderSize + kEmfEofSize;
            while (next < records.size() && (chosen.empty() || size + records[next].Size <= maxLen)) {
                size += records[next].Size;
                chosen.push_back(next++);
            }
            std::vector<uint8_t> seed = BuildMetafile(parsed, chosen);
            seed.resize(seed.size() - kConverterSlack);
            if (seed.size() > maxLen)
                continue;
            const fs::path name =
                out / (file.stem().string() + "-" + std::to_string(window++) + file.extension().string());
            std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()),
                                                         static_cast<std::streamsize>(seed.size()));
            ++written;
        }
    }
    std::printf("metafile_windows: %d seeds of at most %zu bytes in %s\n", written, maxLen, out.c_str());
    return 0;
}

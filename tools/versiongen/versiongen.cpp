// versiongen: turns a version description into the version-information
// block the build embeds in our executables.
//
//   versiongen DESCRIPTION OUTPUT
#include "TVersionDescription.h"
#include "VersionBlockWriter.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: versiongen DESCRIPTION OUTPUT\n");
        return 2;
    }
    try {
        std::ifstream in(argv[1]);
        if (!in)
            throw std::runtime_error("cannot open");
        // Parsing and building finish before the output is opened, so a faulty description leaves
        // an existing output file untouched.
        const std::vector<uint8_t> block = WriteVersionBlock(TVersionDescription::Parse(in));
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        // Closing flushes buffered bytes, so a write that fails only then is still caught by the
        // check below.
        out.close();
        if (!out)
            throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception& e) {
        // The prefix is the description's path even when the output failed, which is why that
        // message names the output itself.
        std::fprintf(stderr, "versiongen: %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}

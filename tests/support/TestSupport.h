// Helpers shared by the test layers: where the shared corpus is, reading its
// manifest and reference images, and temporary files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// ../shared beside the project, or empty when it is not there.
std::filesystem::path SharedDir();

// Call at the top of a test that needs ../shared: skips with a message on a
// user's clone, fails in CI (CI=true) where it must be present.
#define REQUIRE_SHARED_CORPUS()                                                             \
    do {                                                                                    \
        if (::testsupport::SharedDir().empty()) {                                           \
            if (::testsupport::InCI())                                                      \
                FAIL() << "../shared/corpus is missing in CI";                              \
            GTEST_SKIP() << "../shared/corpus is not beside the project; corpus tests skipped"; \
        }                                                                                   \
    } while (0)

bool InCI();

struct ManifestRow {
    std::string path;        // relative to corpus/
    std::string format;      // gif, tga, jpeg, bmp, ico, wmf, emf
    std::string expectation; // "image WxH (...)", "refuse: ...", "refuse, or ..."
    std::string reference;   // relative to corpus/, or "-"
    bool MustDecode() const { return expectation.rfind("image", 0) == 0 && expectation.find(" or refuse") == std::string::npos; }
    bool MustRefuse() const { return expectation.rfind("refuse:", 0) == 0; }
};

// Rows of corpus/MANIFEST.tsv of one format; empty without the corpus.
std::vector<ManifestRow> Manifest(const std::string& format);

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; // 3 bytes per pixel, rows top to bottom
    // One straight (unpremultiplied) alpha byte per pixel; empty when opaque.
    std::vector<uint8_t> alpha;
};

// Reads a binary P6 or P5 (expanded to RGB) file, or a P7 (PAM) of maxval
// 255 and tuple type RGB, RGB_ALPHA, GRAYSCALE or GRAYSCALE_ALPHA; throws
// std::runtime_error.
Image ReadPnm(const std::filesystem::path& path);

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);

// A fresh directory under the system's temp folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return FPath; }
    // Writes bytes to name inside the directory and returns the full path.
    std::filesystem::path Write(const std::string& name, const std::vector<uint8_t>& bytes) const;

private:
    std::filesystem::path FPath;
};

} // namespace testsupport

// Helper of the end-to-end scripts: makes test images and reads pixels back
// from screenshots.
//
//   e2e_tool jpeg W H OUT      a JPEG of four solid quadrants: magenta, green
//                              (top), blue, yellow (bottom)
//   e2e_tool pixel PPM X Y     prints the colour at (X, Y) as "R G B"
//   e2e_tool hostile NAME OUT  the crafted file of that name (HostileFixtures.h)
//   e2e_tool wmf N OUT         a WMF drawing N ellipses
#include "HostileFixtures.h"
#include "JpegFixtures.h"
#include "TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Quadrant colours, left to right and top to bottom.
constexpr uint8_t kQuadrants[4][3] = {{255, 0, 255}, {0, 200, 0}, {0, 0, 255}, {255, 255, 0}};

int MakeJpeg(int width, int height, const char* out)
{
    JpegFixture f;
    f.width = width;
    f.height = height;
    f.quality = 95;
    f.sample = [width, height](int x, int y, int c) {
        const int q = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
        return kQuadrants[q][c];
    };
    const std::vector<uint8_t> bytes = EncodeJpeg(f);
    std::ofstream file(out, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file ? 0 : 1;
}

int Write(const std::vector<uint8_t>& bytes, const char* out)
{
    std::ofstream file(out, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file ? 0 : 1;
}

int Hostile(const std::string& name, const char* out)
{
    for (const hostile::Case& c : hostile::Cases())
        if (c.FileName == name && !c.Fifo)
            return Write(c.Bytes, out);
    std::fprintf(stderr, "no crafted file named %s\n", name.c_str());
    return 1;
}

int Pixel(const char* path, int x, int y)
{
    const testsupport::Image image = testsupport::ReadPnm(path);
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) {
        std::fprintf(stderr, "(%d, %d) is outside the %dx%d screenshot\n", x, y, image.width, image.height);
        return 1;
    }
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) * 3;
    std::printf("%d %d %d\n", image.rgb[i], image.rgb[i + 1], image.rgb[i + 2]);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "jpeg" && argc == 5)
        return MakeJpeg(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (command == "pixel" && argc == 5)
        return Pixel(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (command == "hostile" && argc == 4)
        return Hostile(argv[2], argv[3]);
    if (command == "wmf" && argc == 4)
        return Write(hostile::WmfOfEllipses(std::atoi(argv[2])), argv[3]);
    std::fprintf(stderr, "usage: e2e_tool jpeg W H OUT | pixel PPM X Y | hostile NAME OUT | wmf N OUT\n");
    return 2;
}

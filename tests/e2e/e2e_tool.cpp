// Helper of the end-to-end scripts: makes test images and reads pixels back
// from screenshots.
//
//   e2e_tool jpeg W H OUT      a JPEG of four solid quadrants: magenta, green
//                              (top), blue, yellow (bottom)
//   e2e_tool picture FORMAT W H OUT   a png, webp (lossy), tiff, heic or avif of the
//                              same four quadrants, meeting at three tenths
//                              of the width and height
//   e2e_tool alpha-png W H OUT an RGBA PNG: fully transparent (its colour
//                              samples magenta), with a blue square at half
//                              opacity over the middle half of each side
//   e2e_tool phone-jpeg W H OUT  a JPEG shown W x H as picture's quadrants,
//                              stored H x W turned a quarter anticlockwise
//                              with EXIF orientation 6, as a phone writes a
//                              portrait photo
//   e2e_tool pixel PPM X Y     prints the colour at (X, Y) as "R G B"
//   e2e_tool hostile NAME OUT  the crafted file of that name (HostileFixtures.h)
//   e2e_tool wmf N OUT         a WMF drawing N ellipses
//   e2e_tool row PPM X Y N     N pixels from (X, Y) rightwards as letters:
//   e2e_tool column PPM X Y N  ... or downwards; b dark, w light, - between
//   e2e_tool lastdark PPM X Y W H   the rightmost column of the rectangle
//                              with a dark pixel (text), -1 if none
//   e2e_tool differ PPMA XA YA PPMB XB YB W H   how many pixels of the
//                              W x H rectangle at (XA, YA) of one screenshot
//                              differ from the one at (XB, YB) of another
//   e2e_tool cast PPM X Y W H  the colour cast of a grey picture in the
//                              rectangle: the averages of red, green and blue
//                              of each column, and how far apart they are,
//                              as "MEAN WORST" over the columns
#include "ExifFixtures.h"
#include "HeifFixtures.h"
#include "HostileFixtures.h"
#include "IccFixtures.h"
#include "JpegFixtures.h"
#include "PngFixtures.h"
#include "TestSupport.h"

#include <lcms2.h>
#include <xcb/xcb.h>
#include "TiffFixtures.h"
#include "WebpFixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// The quadrants of a picture meet off its centre: a view that keeps the
// meeting point where it was is then told apart from one that centres.
int OffCentreQuadrant(int x, int y, int width, int height)
{
    return (y >= height * 3 / 10 ? 2 : 0) + (x >= width * 3 / 10 ? 1 : 0);
}

// Shown width x height: the stored picture is height x width, and stored
// (x, y) is shown at (width - 1 - y, x), a quarter turn clockwise.
int MakePhoneJpeg(int width, int height, const char* out)
{
    if (width <= 0 || height <= 0)
        return 2;
    JpegFixture f;
    f.width = height;
    f.height = width;
    f.quality = 95;
    f.sample = [width, height](int x, int y, int c) {
        const int shownX = width - 1 - y;
        const int shownY = x;
        return kQuadrants[OffCentreQuadrant(shownX, shownY, width, height)][c];
    };
    return Write(exiffixture::InJpeg(EncodeJpeg(f), exiffixture::Orientation(6)), out);
}

int MakePicture(const std::string& format, int width, int height, const char* out)
{
    if (width <= 0 || height <= 0)
        return 2;
    if (format == "webp") {
        const webpfixtures::Picture picture = webpfixtures::MakePicture(width, height, [=](int x, int y) {
            const uint8_t* c = kQuadrants[OffCentreQuadrant(x, y, width, height)];
            return webpfixtures::Bgra{c[2], c[1], c[0], 255};
        });
        return Write(webpfixtures::Encode(picture, false, 90), out);
    }
    if (format == "heic" || format == "avif") {
        const auto pixel = [=](int x, int y) {
            const uint8_t* c = kQuadrants[OffCentreQuadrant(x, y, width, height)];
            return heiffixtures::Rgba{c[0], c[1], c[2], 255};
        };
        return Write(heiffixtures::Encode(width, height, pixel,
                                          format == "heic" ? heif_compression_HEVC : heif_compression_AV1, false, 80,
                                          false, true),
                     out);
    }
    // Rows of red, green, blue bytes.
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    uint8_t* p = rgb.data();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x, p += 3)
            std::memcpy(p, kQuadrants[OffCentreQuadrant(x, y, width, height)], 3);
    if (format == "png") {
        pngfixtures::PngFile f;
        f.width = static_cast<uint32_t>(width);
        f.height = static_cast<uint32_t>(height);
        f.raw = pngfixtures::UnfilteredRows(height, rgb);
        return Write(pngfixtures::MakePng(f), out);
    }
    if (format == "tiff") {
        // Strips of 64 rows, uncompressed.
        constexpr int kRows = 64;
        tifffixtures::TiffPage page;
        page.width = static_cast<uint32_t>(width);
        page.height = static_cast<uint32_t>(height);
        page.samples = 3;
        page.photometric = 2;
        page.rowsPerStrip = kRows;
        const size_t rowBytes = static_cast<size_t>(width) * 3;
        for (int y = 0; y < height; y += kRows) {
            const size_t rows = static_cast<size_t>(std::min(kRows, height - y));
            const auto first = rgb.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y) * rowBytes);
            page.blocks.emplace_back(first, first + static_cast<std::ptrdiff_t>(rows * rowBytes));
        }
        return Write(tifffixtures::TiffFile({page}), out);
    }
    std::fprintf(stderr, "no picture format %s (png, webp, tiff, heic, avif)\n", format.c_str());
    return 2;
}

int MakeAlphaPng(int width, int height, const char* out)
{
    if (width <= 0 || height <= 0)
        return 2;
    std::vector<uint8_t> rgba;
    rgba.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool square = x >= width / 4 && x < width * 3 / 4 && y >= height / 4 && y < height * 3 / 4;
            if (square)
                rgba.insert(rgba.end(), {0, 0, 255, 128});
            else
                rgba.insert(rgba.end(), {255, 0, 255, 0});
        }
    pngfixtures::PngFile f;
    f.width = static_cast<uint32_t>(width);
    f.height = static_cast<uint32_t>(height);
    f.colourType = 6;
    f.raw = pngfixtures::UnfilteredRows(height, rgba);
    return Write(pngfixtures::MakePng(f), out);
}

// What lcms2 itself makes of sRGB R G B on that display (relative
// colorimetric, no black-point compensation), printed as "R G B".
int OnP3(int r, int g, int b)
{
    const std::vector<uint8_t> icc = iccfixture::DisplayP3();
    cmsHPROFILE in = cmsCreate_sRGBProfile();
    cmsHPROFILE out = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_RGB_8, out, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
    const uint8_t from[3] = {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
    uint8_t to[3] = {};
    cmsDoTransform(t, from, to, 1);
    cmsDeleteTransform(t);
    cmsCloseProfile(in);
    cmsCloseProfile(out);
    std::printf("%d %d %d\n", to[0], to[1], to[2]);
    return 0;
}

// Sets the root window's _ICC_PROFILE to the bytes of FILE, as a colour
// manager does (xprop sets at most 64 elements, less than any profile).
int SetRootProfile(const char* file)
{
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(file);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c))
        return 1;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 12, "_ICC_PROFILE"), nullptr);
    if (!atom)
        return 1;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_CARDINAL, 8,
                        static_cast<uint32_t>(bytes.size()), bytes.data());
    std::free(atom);
    // A round trip: the change is on the server before the tool ends.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return 0;
}

// A PNG tagged sRGB (its sRGB chunk): red on the left half, green on the right.
int MakeSrgbPng(int width, int height, const char* out)
{
    if (width <= 0 || height <= 0)
        return 2;
    std::vector<uint8_t> rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            rgb.insert(rgb.end(), {static_cast<uint8_t>(x < width / 2 ? 255 : 0),
                                   static_cast<uint8_t>(x < width / 2 ? 0 : 255), 0});
    pngfixtures::PngFile f;
    f.width = static_cast<uint32_t>(width);
    f.height = static_cast<uint32_t>(height);
    f.raw = pngfixtures::UnfilteredRows(height, rgb);
    pngfixtures::PutChunk(f.extraChunks, "sRGB", {0});
    return Write(pngfixtures::MakePng(f), out);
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

bool Inside(const testsupport::Image& image, int x, int y, int w, int h)
{
    if (x < 0 || y < 0 || w < 0 || h < 0 || x + w > image.width || y + h > image.height) {
        std::fprintf(stderr, "(%d, %d) %dx%d is outside the %dx%d screenshot\n", x, y, w, h, image.width,
                     image.height);
        return false;
    }
    return true;
}

int Luma(const testsupport::Image& image, int x, int y)
{
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) * 3;
    return (image.rgb[i] * 299 + image.rgb[i + 1] * 587 + image.rgb[i + 2] * 114) / 1000;
}

int Line(const char* path, int x, int y, int n, int dx, int dy)
{
    const testsupport::Image image = testsupport::ReadPnm(path);
    if (n <= 0 || !Inside(image, x, y, dx * (n - 1) + 1, dy * (n - 1) + 1))
        return 1;
    std::string letters;
    for (int i = 0; i < n; ++i) {
        const int l = Luma(image, x + i * dx, y + i * dy);
        letters += l < 64 ? 'b' : l > 192 ? 'w' : '-';
    }
    std::printf("%s\n", letters.c_str());
    return 0;
}

int LastDark(const char* path, int x, int y, int w, int h)
{
    const testsupport::Image image = testsupport::ReadPnm(path);
    if (!Inside(image, x, y, w, h))
        return 1;
    int last = -1;
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col)
            if (Luma(image, col, row) < 100)
                last = std::max(last, col - x);
    std::printf("%d\n", last);
    return 0;
}

int Differ(const char* pathA, int xa, int ya, const char* pathB, int xb, int yb, int w, int h)
{
    const testsupport::Image image = testsupport::ReadPnm(pathA);
    const testsupport::Image other = testsupport::ReadPnm(pathB);
    if (!Inside(image, xa, ya, w, h) || !Inside(other, xb, yb, w, h))
        return 1;
    int count = 0;
    for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) {
            const size_t a = (static_cast<size_t>(ya + row) * static_cast<size_t>(image.width) +
                              static_cast<size_t>(xa + col)) * 3;
            const size_t b = (static_cast<size_t>(yb + row) * static_cast<size_t>(other.width) +
                              static_cast<size_t>(xb + col)) * 3;
            if (std::memcmp(&image.rgb[a], &other.rgb[b], 3) != 0)
                ++count;
        }
    std::printf("%d\n", count);
    return 0;
}

int Cast(const char* path, int x, int y, int w, int h)
{
    const testsupport::Image image = testsupport::ReadPnm(path);
    if (w <= 0 || h <= 0 || !Inside(image, x, y, w, h))
        return 1;
    double total = 0, worst = 0;
    for (int col = x; col < x + w; ++col) {
        double sum[3] = {0, 0, 0};
        for (int row = y; row < y + h; ++row) {
            const size_t i = (static_cast<size_t>(row) * static_cast<size_t>(image.width) + static_cast<size_t>(col)) * 3;
            for (int k = 0; k < 3; ++k)
                sum[k] += image.rgb[i + static_cast<size_t>(k)];
        }
        const double spread = (*std::max_element(sum, sum + 3) - *std::min_element(sum, sum + 3)) / h;
        total += spread;
        worst = std::max(worst, spread);
    }
    std::printf("%.2f %.2f\n", total / w, worst);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "jpeg" && argc == 5)
        return MakeJpeg(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (command == "picture" && argc == 6)
        return MakePicture(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    if (command == "phone-jpeg" && argc == 5)
        return MakePhoneJpeg(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (command == "alpha-png" && argc == 5)
        return MakeAlphaPng(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (command == "p3-profile" && argc == 3)
        return Write(iccfixture::DisplayP3(), argv[2]);
    if (command == "set-root-profile" && argc == 3)
        return SetRootProfile(argv[2]);
    if (command == "on-p3" && argc == 5)
        return OnP3(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    if (command == "srgb-png" && argc == 5)
        return MakeSrgbPng(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (command == "pixel" && argc == 5)
        return Pixel(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (command == "hostile" && argc == 4)
        return Hostile(argv[2], argv[3]);
    if (command == "wmf" && argc == 4)
        return Write(hostile::WmfOfEllipses(std::atoi(argv[2])), argv[3]);
    if ((command == "row" || command == "column") && argc == 6)
        return Line(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), command == "row" ? 1 : 0,
                    command == "row" ? 0 : 1);
    if (command == "lastdark" && argc == 7)
        return LastDark(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    if (command == "cast" && argc == 7)
        return Cast(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    if (command == "differ" && argc == 10)
        return Differ(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5], std::atoi(argv[6]),
                      std::atoi(argv[7]), std::atoi(argv[8]), std::atoi(argv[9]));
    std::fprintf(stderr, "usage: e2e_tool jpeg W H OUT | cast PPM X Y W H | picture png|webp|tiff W H OUT | phone-jpeg W H OUT | alpha-png W H OUT | "
                         "pixel PPM X Y | hostile NAME OUT | wmf N OUT | "
                         "row|column PPM X Y N | lastdark PPM X Y W H | differ PPMA XA YA PPMB XB YB W H\n");
    return 2;
}

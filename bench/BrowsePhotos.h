// The photos the browsing benchmarks step through: 4000 x 3000 JPEGs of
// smooth colour and fine detail (quality 85), each a little different in
// colour from the one before, made once into a folder and kept there.
#pragma once

#include "JpegFixtures.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

// Writes folder/photo-001.jpg .. photo-NNN.jpg where missing; the name of
// the first.
inline std::filesystem::path MakeBrowsePhotos(const std::filesystem::path& folder, int photos)
{
    std::filesystem::create_directories(folder);
    for (int i = 1; i <= photos; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "photo-%03d.jpg", i);
        if (std::filesystem::exists(folder / name))
            continue;
        JpegFixture photo;
        photo.width = 4000;
        photo.height = 3000;
        photo.quality = 85;
        photo.sample = [i](int x, int y, int c) {
            const int detail = ((x * 7 + y * 13 + i * 31) ^ (x >> 3) ^ (y >> 2)) & 63;
            return static_cast<uint8_t>((x / 16 + y / 12 + c * 80 + i * 5 + detail) & 255);
        };
        const std::vector<uint8_t> bytes = EncodeJpeg(photo);
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return folder / "photo-001.jpg";
}

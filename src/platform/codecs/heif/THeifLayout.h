// What a HEIF file (HEIC, AVIF) says about its primary image before any of
// it is decoded: the ftyp brands, the primary item and its type, and for a
// grid the tiles it is made of. The reader asks it which decoder the file
// needs, how many tiles a grid declares (refused past a limit before the
// library allocates anything), and what Properties shows.
//
// A walk over the boxes of the file in memory, every size and offset
// checked against the bytes present; it never raises: what it cannot find
// stays unknown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct THeifLayout {
    // The file starts with an ftyp box.
    bool HasFtyp = false;
    // One of the brands (major or compatible) names a HEIF or AVIF image or
    // image sequence this viewer reads.
    bool ImageBrand = false;
    // The item type of the primary image ("hvc1", "av01", "grid", ...);
    // empty when the meta box or its primary item cannot be found.
    std::string PrimaryType;
    // The item type of a grid's first tile; PrimaryType otherwise.
    std::string CodedType;
    // For a grid: the tiles it references, and its columns and rows as its
    // own description states them (0 when that cannot be read).
    uint32_t Tiles = 0;
    int Columns = 0;
    int Rows = 0;
    // For a grid: the size of the picture its description states, which
    // libheif allocates whatever the items' own sizes say (0 when that
    // cannot be read).
    uint32_t Width = 0;
    uint32_t Height = 0;
    // The coded picture's chroma as its decoder configuration (hvcC, av1C)
    // of the primary item, or of a grid's first tile, states it: 0 for
    // monochrome, 1 for 4:2:0, 2 for 4:2:2, 3 for 4:4:4 (libheif's
    // heif_chroma values); -1 when that cannot be read.
    int Chroma = -1;

    // Walks the file's top-level boxes and its meta box.
    static THeifLayout Read(const uint8_t* data, size_t size);
    // Whether the first bytes of a file (size of them) are an ftyp box
    // naming a brand of HEIF or AVIF images: the signature.
    static bool HasImageBrand(const uint8_t* data, size_t size);
};

// The few facts of a photo's EXIF block the viewer uses: the orientation,
// and what Properties shows on its Photo page. The block is a small TIFF
// structure (a byte-order mark, then directories of 12-byte entries); only
// the first directory, its Exif sub-directory and its GPS sub-directory are
// visited, each once, and every read is checked against the block's length,
// so a hostile block costs no more than its own bytes. What could not be
// read is said in Problems, in words, and the rest is still read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TExifRational {
    uint32_t Numerator = 0;
    uint32_t Denominator = 0;
    bool operator==(const TExifRational&) const = default;
};

struct TExifData {
    // A block was found (its facts may still be few).
    bool Present = false;
    // 1 to 8, as the block gives it; 0 when it gives none or a value
    // outside that range (a problem says which).
    int Orientation = 0;
    // The block has an orientation entry, whether or not its value could
    // be read or is in range: an XMP packet's orientation is then not used.
    bool OrientationEntry = false;
    std::string Make;
    std::string Model;
    // "YYYY:MM:DD HH:MM:SS" as written: the original's date, else the file's.
    std::string DateTaken;
    std::optional<TExifRational> ExposureTime; // seconds
    std::optional<TExifRational> FNumber;
    std::optional<uint32_t> Iso;
    std::optional<TExifRational> FocalLength; // millimetres
    std::string Lens;
    // The GPS directory gives a latitude and a longitude.
    bool GpsPosition = false;
    std::vector<std::string> Problems;

    // Whether there is anything to show beyond the block's presence.
    bool HasFacts() const;
};

class TExifReader {
public:
    // The most bytes of an EXIF block read: a JPEG segment's worth and more.
    static constexpr size_t kMaxBlockBytes = 1 << 20;
    // The most entries one directory may declare.
    static constexpr uint32_t kMaxEntries = 1000;
    // Text longer than this is cut.
    static constexpr size_t kMaxText = 200;

    // Reads a block that starts with the TIFF byte-order mark, or with the
    // "Exif\0\0" that JPEG segments and some WebP chunks put before it.
    static TExifData Read(const uint8_t* data, size_t size);
    // The EXIF block ImageMagick writes into a PNG text chunk ("Raw profile
    // type exif": a newline, a name, a newline, a decimal length, a newline,
    // then that many bytes in hexadecimal); empty when text is not one.
    static std::vector<uint8_t> DecodeRawProfile(std::string_view text);

    // Shown forms: "1/120 s", "f/1.8", "4.3 mm".
    static std::string ExposureText(const TExifRational& value);
    static std::string FNumberText(const TExifRational& value);
    static std::string FocalLengthText(const TExifRational& value);
};

// The one fact the viewer takes from a picture's XMP packet: the
// orientation (tiff:Orientation), for pictures whose EXIF block gives none.
// The packet is RDF written as XML; the property is looked for in both of
// the forms XMP writes it, an attribute of a description
// (tiff:Orientation="6") or an element of its own
// (<tiff:Orientation>6</tiff:Orientation>), under the prefix the packet binds
// to the TIFF namespace. No XML is parsed: the packet is searched, every
// step bounded by its length, and at most kMaxPacketBytes of it.
#pragma once

#include "graphics/TExifReader.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class TXmpReader {
public:
    // The most bytes of a packet searched; the rest of a longer one is not.
    static constexpr size_t kMaxPacketBytes = 4u << 20;
    // What a JPEG APP1 segment holding a packet starts with (29 bytes, the
    // terminating zero included).
    static constexpr char kJpegSignature[] = "http://ns.adobe.com/xap/1.0/";
    static constexpr size_t kJpegSignatureBytes = sizeof kJpegSignature;
    // What a PNG iTXt chunk holding a packet is called (18 bytes, with the
    // zero that ends a keyword).
    static constexpr char kPngKeyword[] = "XML:com.adobe.xmp";
    static constexpr size_t kPngKeywordBytes = sizeof kPngKeyword;

    // The orientation the packet gives, 1 to 8; 0 when it gives none, or a
    // value that is not a whole number from 1 to 8.
    static int Orientation(const uint8_t* data, size_t size);

    // The packet of a PNG iTXt chunk's data from after its keyword on (its
    // compression flag and method, language tag, translated keyword, then
    // the text); null when the text is compressed or the fields do not end.
    static const uint8_t* PngText(const uint8_t* data, size_t size, size_t& textSize);

    // The EXIF facts with the orientation a packet gives when the EXIF
    // block has no orientation entry of its own (the block wins when both
    // have one): exif itself when the packet changes nothing, else a copy
    // (or new facts, without a block, when there was none).
    static std::shared_ptr<const TExifData> WithOrientation(std::shared_ptr<const TExifData> exif,
                                                            int xmpOrientation);
};

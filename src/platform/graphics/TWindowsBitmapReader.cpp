// Windows bitmap files: a 14-byte BITMAPFILEHEADER, one of the info headers
// (OS/2 1.x BITMAPCOREHEADER, BITMAPINFOHEADER and its 52- and 56-byte
// extensions, OS/2 2.x, BITMAPV4HEADER, BITMAPV5HEADER), optional colour
// masks, a colour table, and the pixel array at bfOffBits.
#include "graphics/TWindowsBitmapReader.h"

#include "core/DeclaredSize.h"
#include "core/Exception.h"
#include "core/TByteReader.h"
#include "core/TStream.h"
#include "graphics/TBitmap.h"
#include "graphics/TBitmapInfo.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = TBitmapInfo::kCoreHeaderSize;
constexpr uint32_t kInfoHeaderSize = TBitmapInfo::kInfoHeaderSize;
constexpr uint32_t kV5HeaderSize = 124;

enum : uint32_t {
    BI_RGB = 0,
    BI_RLE8 = 1,
    BI_RLE4 = 2,
    BI_BITFIELDS = 3,
    BI_JPEG = 4,
    BI_PNG = 5,
    BI_ALPHABITFIELDS = 6,
};
// OS/2 2.x gives the numbers 3 and 4 other meanings.
constexpr uint32_t kOs2Huffman1D = 3;
constexpr uint32_t kOs2Rle24 = 4;

// Pixel rows are read this many bytes at a time (at least one row).
constexpr int64_t kBlockBytes = int64_t{1} << 20;

[[noreturn]] void Invalid(const std::string& what) { throw EInvalidGraphic("Bitmap image is not valid: " + what); }

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

enum class TEncoding { Rgb, Rle4, Rle8, Rle24, Bitfields };

// The header's fields and how the pixels are stored.
struct TInfo : TBitmapInfo {
    TEncoding encoding = TEncoding::Rgb;
};

// Sizes the two OS/2 2.x header variants may have: any size from 16 to 64
// bytes that is a multiple of 4, and the odd 42 and 46; 40, 52 and 56 are
// the Windows headers.
bool IsOs2V2HeaderSize(uint32_t size)
{
    if (size == kInfoHeaderSize || size == 52 || size == 56)
        return false;
    return size >= 16 && size <= 64 && (size % 4 == 0 || size == 42 || size == 46);
}

bool IsWindowsHeaderSize(uint32_t size)
{
    return size == kInfoHeaderSize || size == 52 || size == 56 || size == 108 || size == kV5HeaderSize;
}

// Reads exactly count bytes; a file that ends first is malformed.
void ReadHeaderBytes(TStream& stream, uint8_t* buffer, int64_t count, const char* what)
{
    if (TByteReader::ReadUpTo(stream, buffer, count) != count)
        Invalid(std::string("the file ends inside the ") + what);
}

TInfo ReadInfoHeader(TStream& stream)
{
    std::array<uint8_t, kV5HeaderSize> h{};
    ReadHeaderBytes(stream, h.data(), 4, "bitmap header");
    const uint32_t headerSize = TByteReader(h.data(), 4).U32(0);
    const bool os2v2 = IsOs2V2HeaderSize(headerSize);
    if (headerSize != kCoreHeaderSize && !os2v2 && !IsWindowsHeaderSize(headerSize))
        Invalid("unknown header size " + std::to_string(headerSize));
    ReadHeaderBytes(stream, h.data() + 4, headerSize - 4, "bitmap header");

    // Fields past a short OS/2 2.x header are zero, their defaults. Masks
    // are read only from the Windows headers that hold them (52 bytes and
    // more), none of whose sizes an OS/2 2.x header has.
    TInfo info;
    static_cast<TBitmapInfo&>(info) = TBitmapInfo::Read(TByteReader(h.data(), headerSize));

    if (info.Planes != 1)
        Invalid("planes is " + std::to_string(info.Planes) + ", not 1");
    if (info.Width <= 0)
        Invalid("width " + std::to_string(info.Width));
    if (info.Height == 0 || info.Height == std::numeric_limits<int32_t>::min())
        Invalid("height " + std::to_string(info.Height));

    // Embedded JPEG and PNG data come with a bit count of 0: name them first.
    if (!os2v2 && info.Compression == BI_JPEG)
        Invalid("embedded JPEG data is not supported");
    if (!os2v2 && info.Compression == BI_PNG)
        Invalid("embedded PNG data is not supported");

    const std::string bits = std::to_string(info.BitCount) + " bits per pixel";
    switch (info.BitCount) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32: break;
    default: Invalid("unsupported " + bits);
    }

    auto require = [&](bool ok, const char* compression) {
        if (!ok)
            Invalid(std::string(compression) + " compression with " + bits);
    };
    if (os2v2 && info.Compression == kOs2Huffman1D)
        Invalid("OS/2 Huffman compression is not supported");
    if (os2v2 && info.Compression == kOs2Rle24) {
        require(info.BitCount == 24, "RLE24");
        info.encoding = TEncoding::Rle24;
        return info;
    }
    switch (info.Compression) {
    case BI_RGB:
        info.encoding = TEncoding::Rgb;
        break;
    case BI_RLE8:
        require(info.BitCount == 8, "RLE8");
        info.encoding = TEncoding::Rle8;
        break;
    case BI_RLE4:
        require(info.BitCount == 4, "RLE4");
        info.encoding = TEncoding::Rle4;
        break;
    case BI_BITFIELDS:
    case BI_ALPHABITFIELDS:
        require(info.BitCount == 16 || info.BitCount == 32, "BITFIELDS");
        info.encoding = TEncoding::Bitfields;
        break;
    default: Invalid("unknown compression " + std::to_string(info.Compression));
    }
    return info;
}

// One colour channel of a BITFIELDS pixel.
struct TChannel {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 0; // mask >> shift; 0 for an absent channel

    uint8_t Scale(uint32_t pixel) const
    {
        if (max == 0)
            return 0;
        const uint64_t value = (pixel & mask) >> shift;
        return static_cast<uint8_t>((value * 255 + max / 2) / max);
    }
};

TChannel MakeChannel(uint32_t mask)
{
    if (mask == 0)
        return {};
    const int shift = std::countr_zero(mask);
    const uint32_t max = mask >> shift;
    if ((max & (max + 1)) != 0)
        Invalid("colour mask " + Hex(mask) + " is not contiguous");
    return {mask, shift, max};
}

struct TMasks {
    TChannel red, green, blue;
};

TMasks CheckMasks(const TInfo& info)
{
    const uint32_t pixelBits = info.BitCount == 32 ? 0xFFFFFFFFu : (1u << info.BitCount) - 1;
    uint32_t seen = 0;
    for (uint32_t mask : info.Masks) {
        if ((mask & ~pixelBits) != 0)
            Invalid("colour mask " + Hex(mask) + " lies outside the " + std::to_string(info.BitCount) + "-bit pixel");
        if ((mask & seen) != 0)
            Invalid("colour masks overlap");
        seen |= mask;
    }
    return {MakeChannel(info.Masks[0]), MakeChannel(info.Masks[1]), MakeChannel(info.Masks[2])};
}

// --- Uncompressed rows --------------------------------------------------
// Each converter turns one file row, of which `bytes` arrived, into one
// bitmap row; pixels that did not arrive stay as they are (zero).

void CopyRow(const uint8_t* src, int64_t bytes, uint8_t* dst, int64_t dstBytes)
{
    std::memcpy(dst, src, static_cast<size_t>(std::min(bytes, dstBytes)));
}

// 2-bit indices become 4-bit ones, the format the bitmap has.
void ExpandRow2To4(const uint8_t* src, int64_t bytes, uint8_t* dst, int64_t width)
{
    const int64_t pixels = std::min(width, bytes * 4);
    for (int64_t x = 0; x < pixels; x += 2) {
        const uint8_t b = src[x / 4];
        const int shift = 6 - 2 * static_cast<int>(x % 4);
        const uint8_t first = (b >> shift) & 3;
        const uint8_t second = x + 1 < pixels ? (b >> (shift - 2)) & 3 : 0;
        dst[x / 2] = static_cast<uint8_t>(first << 4 | second);
    }
}

void ExpandBitfieldsRow(const uint8_t* src, int64_t bytes, uint8_t* dst, int64_t width, int bytesPerPixel,
                        const TMasks& masks)
{
    const int64_t pixels = std::min(width, bytes / bytesPerPixel);
    for (int64_t x = 0; x < pixels; ++x) {
        const uint8_t* p = src + x * bytesPerPixel;
        const TByteReader field(p, static_cast<size_t>(bytesPerPixel));
        const uint32_t pixel = bytesPerPixel == 2 ? field.U16(0) : field.U32(0);
        uint8_t* q = dst + x * 4;
        q[0] = masks.blue.Scale(pixel);
        q[1] = masks.green.Scale(pixel);
        q[2] = masks.red.Scale(pixel);
        q[3] = 0;
    }
}

// Reads the pixel array a block of rows at a time, never more than the file
// holds, and hands each row to convert(src, bytesArrived, dst). Rows past
// the end of the file keep their zero pixels.
template <class Convert>
void ReadRows(TStream& stream, int64_t available, int64_t srcRowBytes, bool topDown, TBitmap& bitmap,
              Convert convert)
{
    const int height = bitmap.GetHeight();
    const int64_t rowsPerBlock = std::max<int64_t>(1, kBlockBytes / srcRowBytes);
    // rowsPerBlock * srcRowBytes <= max(kBlockBytes, srcRowBytes): no overflow.
    const int64_t bufferBytes = std::min(rowsPerBlock * srcRowBytes, available);
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(static_cast<size_t>(bufferBytes));
    } catch (const std::bad_alloc&) {
        throw EOutOfResources("Not enough memory to read the bitmap's pixels");
    }
    for (int row = 0; row < height;) {
        const int64_t rows = std::min<int64_t>(std::max<int64_t>(1, bufferBytes / srcRowBytes), height - row);
        const int64_t wanted = std::min(rows * srcRowBytes, bufferBytes);
        const int64_t got = stream.Read(buffer.data(), wanted);
        for (int64_t i = 0; i < rows && i * srcRowBytes < got; ++i, ++row) {
            const int64_t arrived = std::min(srcRowBytes, got - i * srcRowBytes);
            convert(buffer.data() + i * srcRowBytes, arrived, bitmap.ScanLine(topDown ? row : height - 1 - row));
        }
        if (got < rows * srcRowBytes)
            return; // the file ends here
    }
}

// --- Run-length encoded pixels ----------------------------------------

// The RLE stream, buffered: codes are read a byte at a time.
class TByteSource {
public:
    TByteSource(TStream& stream, int64_t available)
        : FStream(stream), FBuffer(static_cast<size_t>(std::min<int64_t>(available, 64 * 1024)))
    {
    }
    bool Next(uint8_t& value)
    {
        if (FPos == FEnd) {
            FPos = 0;
            FEnd = FBuffer.empty() ? 0 : FStream.Read(FBuffer.data(), static_cast<int64_t>(FBuffer.size()));
            if (FEnd <= 0)
                return false;
        }
        value = FBuffer[static_cast<size_t>(FPos++)];
        return true;
    }

private:
    TStream& FStream;
    std::vector<uint8_t> FBuffer;
    int64_t FPos = 0;
    int64_t FEnd = 0;
};

// Decodes RLE4, RLE8 or OS/2 RLE24 data. Pixels the data never draws stay
// index 0 (black for RLE24); runs past the end of a row are clipped; a delta
// or end-of-line past the last row, the end-of-bitmap code or the end of the
// data ends the picture.
void DecodeRle(TByteSource& in, TEncoding encoding, bool topDown, TBitmap& bitmap)
{
    const int64_t width = bitmap.GetWidth();
    const int height = bitmap.GetHeight();
    int64_t x = 0;
    int64_t y = 0; // rows in file order
    uint8_t* line = nullptr;

    auto put = [&](uint8_t a, uint8_t b, uint8_t c) {
        if (x < width) {
            if (!line)
                line = bitmap.ScanLine(static_cast<int>(topDown ? y : height - 1 - y));
            switch (encoding) {
            case TEncoding::Rle4: {
                uint8_t& byte = line[x / 2];
                byte = (x % 2 == 0) ? static_cast<uint8_t>((byte & 0x0F) | a << 4)
                                    : static_cast<uint8_t>((byte & 0xF0) | a);
                break;
            }
            case TEncoding::Rle8: line[x] = a; break;
            default:
                line[3 * x] = a;
                line[3 * x + 1] = b;
                line[3 * x + 2] = c;
                break;
            }
        }
        ++x;
    };
    auto nextRow = [&](int64_t rows) {
        y += rows;
        line = nullptr;
    };

    uint8_t count = 0;
    uint8_t code = 0;
    while (y < height && in.Next(count) && in.Next(code)) {
        if (count > 0) {
            // An encoded run: count pixels of one value (RLE4: two
            // alternating indices; RLE24: a blue, green, red triple).
            uint8_t green = 0;
            uint8_t red = 0;
            if (encoding == TEncoding::Rle24 && !(in.Next(green) && in.Next(red)))
                return;
            if (x >= width) {
                x += count;
                continue;
            }
            for (int i = 0; i < count; ++i) {
                if (encoding == TEncoding::Rle4)
                    put(i % 2 == 0 ? code >> 4 : code & 0x0F, 0, 0);
                else
                    put(code, green, red);
            }
            continue;
        }
        switch (code) {
        case 0: // end of line
            x = 0;
            nextRow(1);
            break;
        case 1: // end of bitmap
            return;
        case 2: { // delta: move right and down
            uint8_t dx = 0;
            uint8_t dy = 0;
            if (!(in.Next(dx) && in.Next(dy)))
                return;
            x += dx;
            if (dy > 0)
                nextRow(dy);
            break;
        }
        default: { // absolute mode: `code` pixels stored one by one, padded to 16 bits
            int64_t bytes = 0;
            if (encoding == TEncoding::Rle4) {
                uint8_t b = 0;
                for (int i = 0; i < code; ++i) {
                    if (i % 2 == 0) {
                        if (!in.Next(b))
                            return;
                        ++bytes;
                    }
                    put(i % 2 == 0 ? b >> 4 : b & 0x0F, 0, 0);
                }
            } else {
                const int perPixel = encoding == TEncoding::Rle8 ? 1 : 3;
                for (int i = 0; i < code; ++i) {
                    uint8_t p[3] = {};
                    for (int k = 0; k < perPixel; ++k)
                        if (!in.Next(p[k]))
                            return;
                    put(p[0], p[1], p[2]);
                }
                bytes = int64_t{code} * perPixel;
            }
            uint8_t pad = 0;
            if (bytes % 2 != 0 && !in.Next(pad))
                return;
            break;
        }
        }
    }
}

} // namespace

void TWindowsBitmapReader::Read(TStream& stream, TBitmap& bitmap)
{
    const int64_t start = stream.Position();
    const int64_t fileSize = stream.Size() - start;

    // BITMAPFILEHEADER: "BM", bfSize (not trusted), two reserved words, bfOffBits.
    uint8_t fileHeader[kFileHeaderSize];
    if (stream.Read(fileHeader, kFileHeaderSize) != kFileHeaderSize)
        Invalid("the file is too short for a bitmap file header");
    if (fileHeader[0] != 'B' || fileHeader[1] != 'M')
        Invalid("no \"BM\" signature");
    const int64_t pixelOffset = TByteReader(fileHeader, kFileHeaderSize).U32(10);

    TInfo info = ReadInfoHeader(stream);
    int64_t headersEnd = kFileHeaderSize + info.HeaderSize;
    // A BITMAPINFOHEADER keeps its masks after the header.
    if (info.HeaderSize == kInfoHeaderSize && info.encoding == TEncoding::Bitfields) {
        const int count = info.Compression == BI_ALPHABITFIELDS ? 4 : 3;
        uint8_t masks[16];
        ReadHeaderBytes(stream, masks, 4 * count, "colour masks");
        const TByteReader fields(masks, sizeof masks);
        for (int i = 0; i < count; ++i)
            info.Masks[i] = fields.U32(4 * i);
        headersEnd += 4 * count;
    }

    if (pixelOffset < headersEnd)
        Invalid("pixel data offset " + std::to_string(pixelOffset) + " lies inside the headers");
    if (pixelOffset >= fileSize)
        Invalid("pixel data offset " + std::to_string(pixelOffset) + " is past the end of the file (" +
                std::to_string(fileSize) + " bytes)");

    // Note: top-down RLE data, which the format leaves undefined, is decoded
    // on purpose (row order as for uncompressed pixels), not refused.
    const bool topDown = info.Height < 0;
    const int width = static_cast<int>(info.Width);
    const int height = static_cast<int>(topDown ? -info.Height : info.Height);

    // The pixel format the bitmap keeps, and how file rows become its rows.
    TPixelFormat format = pf24bit;
    bool copyRows = true;
    TMasks masks;
    switch (info.BitCount) {
    case 1: format = pf1bit; break;
    case 2: format = pf4bit; copyRows = false; break;
    case 4: format = pf4bit; break;
    case 8: format = pf8bit; break;
    case 16:
    case 32: {
        if (info.encoding != TEncoding::Bitfields) {
            info.Masks = info.BitCount == 16 ? std::array<uint32_t, 4>{0x7C00, 0x03E0, 0x001F, 0}
                                             : std::array<uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, 0};
        }
        masks = CheckMasks(info);
        const auto rgb = std::array{info.Masks[0], info.Masks[1], info.Masks[2]};
        if (info.BitCount == 16 && rgb == std::array<uint32_t, 3>{0x7C00, 0x03E0, 0x001F})
            format = pf15bit;
        else if (info.BitCount == 16 && rgb == std::array<uint32_t, 3>{0xF800, 0x07E0, 0x001F})
            format = pf16bit;
        else if (info.BitCount == 32 && rgb == std::array<uint32_t, 3>{0xFF0000, 0xFF00, 0xFF})
            format = pf32bit;
        else {
            // Note: other mask layouts are expanded to 32-bit BGRX on purpose,
            // each channel scaled (not shifted) to 8 bits.
            format = pf32bit;
            copyRows = false;
        }
        break;
    }
    default: format = pf24bit; break;
    }

    // The colour table follows the headers. A count larger than the pixels
    // can address is clamped when the file really holds that many entries
    // before its pixel data, and refused when it does not; a table cut short
    // by bfOffBits (OS/2 1.x files have no count) is padded with black.
    TPalette palette;
    if (info.BitCount <= 8) {
        const int64_t entrySize = info.Core ? 3 : 4;
        const int64_t maxColors = int64_t{1} << info.BitCount;
        const int64_t room = (pixelOffset - headersEnd) / entrySize;
        int64_t count = (info.Core || info.ClrUsed == 0) ? maxColors : int64_t{info.ClrUsed};
        if (count > maxColors) {
            if (count > room)
                Invalid("colour table of " + std::to_string(count) + " entries runs past the pixel data");
            count = maxColors;
        }
        count = std::min(count, room);
        std::vector<uint8_t> table(static_cast<size_t>(count * entrySize));
        const int64_t got = stream.Read(table.data(), count * entrySize) / entrySize;
        palette.resize(size_t{1} << PixelFormatBits(format));
        for (int64_t i = 0; i < got; ++i) {
            const uint8_t* e = &table[static_cast<size_t>(i * entrySize)];
            palette[static_cast<size_t>(i)] = {e[2], e[1], e[0], 0};
        }
    }

    // The most pixels a byte of the pixel data can describe: a run of 255
    // pixels in two bytes (RLE4, RLE8) or four (RLE24); uncompressed rows
    // hold 8 / bits per pixel, and a file cut short at half its pixels
    // still shows what it has.
    const int64_t available = fileSize - pixelOffset;
    int64_t perByteNumerator = 0;
    int64_t perByteDenominator = 1;
    switch (info.encoding) {
    case TEncoding::Rle4:
    case TEncoding::Rle8:
        perByteNumerator = 255;
        perByteDenominator = 2;
        break;
    case TEncoding::Rle24:
        perByteNumerator = 255;
        perByteDenominator = 4;
        break;
    case TEncoding::Rgb:
    case TEncoding::Bitfields:
        perByteNumerator = 2 * 8;
        perByteDenominator = info.BitCount;
        break;
    }
    if (!DeclaredSizeFits(width, height, available, perByteNumerator, perByteDenominator))
        Invalid(DeclaredSizeReason(width, height, available));

    bitmap.HeaderRead(width, height);
    bitmap.SetSize(width, height, format);
    if (!palette.empty())
        bitmap.SetPalette(palette);

    stream.SetPosition(start + pixelOffset);
    switch (info.encoding) {
    case TEncoding::Rle4:
    case TEncoding::Rle8:
    case TEncoding::Rle24: {
        TByteSource source(stream, available);
        DecodeRle(source, info.encoding, topDown, bitmap);
        return;
    }
    case TEncoding::Rgb:
    case TEncoding::Bitfields: break;
    }

    const int64_t srcRowBytes = (info.Width * info.BitCount + 31) / 32 * 4;
    const int64_t dstRowBytes = bitmap.BytesPerLine();
    if (copyRows) {
        ReadRows(stream, available, srcRowBytes, topDown, bitmap,
                 [&](const uint8_t* src, int64_t bytes, uint8_t* dst) { CopyRow(src, bytes, dst, dstRowBytes); });
    } else if (info.BitCount == 2) {
        ReadRows(stream, available, srcRowBytes, topDown, bitmap,
                 [&](const uint8_t* src, int64_t bytes, uint8_t* dst) { ExpandRow2To4(src, bytes, dst, width); });
    } else {
        const int bytesPerPixel = info.BitCount / 8;
        ReadRows(stream, available, srcRowBytes, topDown, bitmap, [&](const uint8_t* src, int64_t bytes, uint8_t* dst) {
            ExpandBitfieldsRow(src, bytes, dst, width, bytesPerPixel, masks);
        });
    }
}

#include "codecs/tiff/TTIFFImage.h"

#include "core/DeclaredSize.h"
#include "core/TStoredBytes.h"
#include "graphics/Orientation.h"
#include "graphics/TExifReader.h"
#include "graphics/TXmpReader.h"
#include "graphics/TColorTransform.h"
#include "system/IsolatedCall.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

bool IsTiffFile(const uint8_t* data, size_t size)
{
    if (size < 4)
        return false;
    const bool intel = data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0;
    const bool motorola = data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43);
    return intel || motorola;
}

IMGVIEW_GRAPHIC_CLASS_IMPL_TRAITS(TTIFFImage, TBitmap, ReadWholeTraits(IsTiffFile))

namespace {

[[noreturn]] void Refuse(const std::string& reason) { throw ETIFF("TIFF: " + reason); }

// ---------------------------------------------------------------------------
// libtiff over our stream

// What libtiff reads through, and the first error it reported. The bytes
// are read in place when in memory, else through a handle of their own at
// a position of this client's, so that two clients may read the same file
// on two threads.
struct TClient {
    // The file's bytes when they are in memory: libtiff then reads strips
    // in place instead of copying them out.
    const uint8_t* Memory = nullptr;
    std::shared_ptr<const TStoredBytes> Stored;
    int64_t Size = 0;
    int64_t Position = 0;
    std::string Error;

    // Up to count bytes from offset; fewer past the end.
    size_t Read(int64_t offset, uint8_t* buffer, size_t count) const
    {
        if (offset < 0 || offset >= Size)
            return 0;
        count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), Size - offset));
        if (Memory) {
            std::memcpy(buffer, Memory + offset, count);
            return count;
        }
        return Stored->Read(offset, buffer, count);
    }
    // Another client over the same bytes, for another thread.
    TClient Twin() const { return TClient{Memory, Stored, Size, 0, {}}; }
};

// The name libtiff knows the stream by.
constexpr const char* kClientName = "TIFF";

// The most samples a pixel of a page read here may have.
constexpr uint16_t kMaxSamples = 32;

TClient& ClientOf(thandle_t handle) { return *static_cast<TClient*>(handle); }

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t count)
{
    TClient& client = ClientOf(handle);
    if (count < 0)
        return -1;
    const size_t got = client.Read(client.Position, static_cast<uint8_t*>(buffer), static_cast<size_t>(count));
    client.Position += static_cast<int64_t>(got);
    return static_cast<tmsize_t>(got);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekProc(thandle_t handle, toff_t offset, int whence)
{
    TClient& client = ClientOf(handle);
    constexpr toff_t failed = static_cast<toff_t>(-1);
    // Offsets past 2^62 are beyond any file; relative ones arrive as two's
    // complement.
    const auto signedOffset = static_cast<int64_t>(offset);
    int64_t target = 0;
    switch (whence) {
    case SEEK_SET:
        if (offset > (toff_t{1} << 62))
            return failed;
        target = signedOffset;
        break;
    case SEEK_CUR:
        if (signedOffset > (int64_t{1} << 62) || signedOffset < -(int64_t{1} << 62))
            return failed;
        target = client.Position + signedOffset;
        break;
    case SEEK_END:
        if (signedOffset > (int64_t{1} << 62) || signedOffset < -(int64_t{1} << 62))
            return failed;
        target = client.Size + signedOffset;
        break;
    default: return failed;
    }
    if (target < 0 || target > (int64_t{1} << 62))
        return failed;
    client.Position = target;
    return static_cast<toff_t>(target);
}

int CloseProc(thandle_t) { return 0; }

toff_t SizeProc(thandle_t handle) { return static_cast<toff_t>(ClientOf(handle).Size); }

int MapProc(thandle_t handle, void** base, toff_t* size)
{
    const TClient& client = ClientOf(handle);
    if (!client.Memory)
        return 0;
    *base = const_cast<uint8_t*>(client.Memory);
    *size = static_cast<toff_t>(client.Size);
    return 1;
}

void UnmapProc(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char*, const char* format, va_list args)
{
    auto* client = static_cast<TClient*>(user);
    if (client->Error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        client->Error = text;
        // libtiff puts the name it was opened with in front of some messages.
        const std::string name = std::string(kClientName) + ": ";
        if (client->Error.rfind(name, 0) == 0)
            client->Error.erase(0, name.size());
    }
    return 1; // handled: nothing reaches the process-wide handlers
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The few messages libtiff still sends to its process-wide handlers would go
// to standard error; they are dropped.
void SilenceProcessWideHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

class TTiffFile {
public:
    explicit TTiffFile(TClient& client)
    {
        SilenceProcessWideHandlers();
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (!options)
            throw EOutOfResources("TIFF: no memory to open the file");
        TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, &client);
        TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, &client);
        // No single buffer of libtiff's larger than the pixels of a picture
        // as large as a bitmap may be, at 16 bits a channel.
        const int64_t most = std::min<int64_t>(TBitmap::MaxBytes(), std::numeric_limits<int64_t>::max() / 2) * 2;
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(most));
        // "O": the strip and tile tables are read entry by entry as they are
        // asked for, never allocated whole from what a header declares.
        FTif = TIFFClientOpenExt(kClientName, "rO", &client, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                                 MapProc, UnmapProc, options);
        TIFFOpenOptionsFree(options);
        if (!FTif)
            Refuse(client.Error.empty() ? "not a TIFF file" : client.Error);
    }
    ~TTiffFile() { TIFFClose(FTif); }
    TTiffFile(const TTiffFile&) = delete;
    TTiffFile& operator=(const TTiffFile&) = delete;
    TIFF* operator*() const { return FTif; }

private:
    TIFF* FTif = nullptr;
};

// ---------------------------------------------------------------------------
// The first page's layout

enum class TColour { Grey, Palette, Rgb, Cmyk, Library };

struct TLayout {
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint16_t Bits = 1;
    uint16_t Samples = 1;
    uint16_t Photometric = 0;
    uint16_t Planar = PLANARCONFIG_CONTIG;
    uint16_t Compression = COMPRESSION_NONE;
    bool Tiled = false;
    uint32_t BlockWidth = 0;
    uint32_t BlockHeight = 0;
    // How the samples become colours; Library: libtiff's RGBA conversion.
    TColour Colour = TColour::Library;
    int ColourSamples = 0;
    bool WhiteIsZero = false;
    // The alpha sample's index, or -1; whether the colours are
    // premultiplied by it.
    int AlphaSample = -1;
    bool Associated = false;
};

std::string PhotometricName(uint16_t photometric, uint16_t inkSet)
{
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK: return "Greyscale";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "Palette";
    case PHOTOMETRIC_MASK: return "Mask";
    case PHOTOMETRIC_SEPARATED: return inkSet == INKSET_CMYK ? "CMYK" : "Separated";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_CIELAB: return "CIE L*a*b*";
    case PHOTOMETRIC_ICCLAB: return "ICC L*a*b*";
    case PHOTOMETRIC_ITULAB: return "ITU L*a*b*";
    case PHOTOMETRIC_LOGL: return "LogL";
    case PHOTOMETRIC_LOGLUV: return "LogLuv";
    default: return "Photometric " + std::to_string(photometric);
    }
}

std::string CompressionName(uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE: return "None";
    case COMPRESSION_CCITTRLE: return "CCITT RLE";
    case COMPRESSION_CCITTFAX3: return "CCITT Group 3";
    case COMPRESSION_CCITTFAX4: return "CCITT Group 4";
    case COMPRESSION_LZW: return "LZW";
    case COMPRESSION_OJPEG: return "Old-style JPEG";
    case COMPRESSION_JPEG: return "JPEG";
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return "Deflate";
    case COMPRESSION_PACKBITS: return "PackBits";
    case COMPRESSION_LZMA: return "LZMA";
    case COMPRESSION_ZSTD: return "Zstandard";
    case COMPRESSION_WEBP: return "WebP";
    default: return "Scheme " + std::to_string(compression);
    }
}

// The most pixels a byte of compressed data may describe, as a fraction:
// half the pixels for uncompressed data (a file cut short still shows what
// it has); PackBits repeats a byte 128 times in 2; an LZW code of at least
// 9 bits stands for at most 4096 bytes; deflate expands at most 1032 to 1;
// a JPEG block of 64 pixels takes at least a bit, arithmetic coding 64
// times less. The other schemes are held to deflate's bound.
std::pair<int64_t, int64_t> PixelsPerByte(uint16_t compression, int64_t bitsPerPixel)
{
    switch (compression) {
    case COMPRESSION_NONE: return {2 * 8, bitsPerPixel};
    case COMPRESSION_PACKBITS: return {64 * 8, bitsPerPixel};
    case COMPRESSION_LZW: return {int64_t{4096} * 8 * 8, 9 * bitsPerPixel};
    case COMPRESSION_OJPEG:
    case COMPRESSION_JPEG: return {int64_t{64} * 8 * 64, 1};
    default: return {int64_t{1032} * 8, bitsPerPixel};
    }
}

TLayout ReadLayout(TIFF* tif, std::string& colourType)
{
    TLayout l;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.Width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.Height))
        Refuse("the first page has no size");
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.Bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.Samples);
    // Past the colour samples (four at most) a pixel carries alpha and
    // extra channels, which are decoded with the rest and then skipped; a
    // pixel of thousands of them would make each row of a picture of a few
    // bytes megabytes long.
    if (l.Samples > kMaxSamples)
        Refuse("the first page has " + std::to_string(l.Samples) + " samples a pixel, more than " +
               std::to_string(kMaxSamples));
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.Planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &l.Compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.Photometric))
        Refuse("the first page has no photometric interpretation");
    uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    uint16_t inkSet = INKSET_CMYK;
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkSet);
    colourType = PhotometricName(l.Photometric, inkSet);

    l.Tiled = TIFFIsTiled(tif) != 0;
    if (l.Tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.BlockWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &l.BlockHeight);
    } else {
        uint32_t rowsPerStrip = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        l.BlockWidth = l.Width;
        l.BlockHeight = std::clamp<uint32_t>(rowsPerStrip, 1, std::max<uint32_t>(l.Height, 1));
    }

    // JPEG-compressed YCbCr comes out of libtiff's codec as RGB.
    if (l.Compression == COMPRESSION_JPEG && l.Photometric == PHOTOMETRIC_YCBCR && l.Planar == PLANARCONFIG_CONTIG &&
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
        l.Colour = TColour::Rgb;
        l.ColourSamples = 3;
    } else {
        switch (l.Photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            l.Colour = TColour::Grey;
            l.ColourSamples = 1;
            l.WhiteIsZero = l.Photometric == PHOTOMETRIC_MINISWHITE;
            break;
        case PHOTOMETRIC_RGB:
            l.Colour = TColour::Rgb;
            l.ColourSamples = 3;
            break;
        case PHOTOMETRIC_PALETTE:
            if (l.Bits <= 8) {
                l.Colour = TColour::Palette;
                l.ColourSamples = 1;
            }
            break;
        case PHOTOMETRIC_SEPARATED:
            if (inkSet == INKSET_CMYK) {
                l.Colour = TColour::Cmyk;
                l.ColourSamples = 4;
            }
            break;
        default: break;
        }
    }
    const bool plainSamples = sampleFormat == SAMPLEFORMAT_UINT || sampleFormat == SAMPLEFORMAT_VOID;
    if (!plainSamples || l.Bits < 1 || l.Bits > 16 || l.ColourSamples > l.Samples)
        l.Colour = TColour::Library;

    // The first extra sample that is alpha, either kind.
    uint16_t extraCount = 0;
    const uint16_t* extraTypes = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) && extraTypes &&
        extraCount <= l.Samples) {
        for (int i = 0; i < extraCount; ++i) {
            if (extraTypes[i] == EXTRASAMPLE_ASSOCALPHA || extraTypes[i] == EXTRASAMPLE_UNASSALPHA) {
                const int index = l.Samples - extraCount + i;
                if (index >= l.ColourSamples) {
                    l.AlphaSample = index;
                    l.Associated = extraTypes[i] == EXTRASAMPLE_ASSOCALPHA;
                }
                break;
            }
        }
    }
    return l;
}

// ---------------------------------------------------------------------------
// Declared size against the bytes present

// The bytes of block (strip or tile) index that lie inside the file.
struct TBlockBytes {
    uint64_t Offset = 0;
    uint64_t Count = 0;
    uint64_t Present = 0;
};

TBlockBytes BlockBytes(TIFF* tif, uint32_t index, int64_t fileSize)
{
    TBlockBytes b;
    b.Offset = TIFFGetStrileOffset(tif, index);
    b.Count = TIFFGetStrileByteCount(tif, index);
    const auto size = static_cast<uint64_t>(fileSize);
    if (b.Offset < size)
        b.Present = std::min(b.Count, size - b.Offset);
    return b;
}

void CheckDeclaredSize(TIFF* tif, const TLayout& l, int64_t fileSize)
{
    const int64_t bitsPerPixel = int64_t{l.Bits} * l.Samples;
    const auto [numerator, denominator] = PixelsPerByte(l.Compression, bitsPerPixel);
    // The whole file first, which needs no table: a header over a few
    // hundred bytes is refused before anything else is read.
    if (!DeclaredSizeFits(l.Width, l.Height, fileSize, numerator, denominator))
        Refuse(DeclaredSizeReason(l.Width, l.Height, fileSize));

    // A strip or tile takes at least a few bytes of the tables: more than
    // the file could list is a lie, refused before walking them.
    const uint64_t blocks = l.Tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (blocks == 0 || blocks > static_cast<uint64_t>(fileSize) / 2 + 4)
        Refuse("the first page lists " + std::to_string(blocks) + (l.Tiled ? " tiles" : " strips") +
               ", more than the file has room for");
    // A tile may overhang the picture, not dwarf it.
    const int64_t blockPixels = int64_t{l.BlockWidth} * l.BlockHeight;
    if (l.BlockWidth == 0 || l.BlockHeight == 0 ||
        blockPixels > std::max<int64_t>(kFreePixels, int64_t{4} * l.Width * l.Height))
        Refuse("tiles of " + std::to_string(l.BlockWidth) + " x " + std::to_string(l.BlockHeight) +
               " pixels do not fit the picture");

    int64_t present = 0;
    for (uint32_t i = 0; i < blocks; ++i)
        present += static_cast<int64_t>(BlockBytes(tif, i, fileSize).Present);
    if (!DeclaredSizeFits(l.Width, l.Height, present, numerator, denominator))
        Refuse(DeclaredSizeReason(l.Width, l.Height, present));
}

// ---------------------------------------------------------------------------
// Samples to pixels

uint8_t Scale8(uint32_t value, uint32_t most) { return static_cast<uint8_t>((value * 255 + most / 2) / most); }

uint8_t Unpremultiply(uint8_t colour, uint8_t alpha)
{
    if (alpha == 0)
        return 0;
    return static_cast<uint8_t>(std::min<uint32_t>(255, (uint32_t{colour} * 255 + alpha / 2) / alpha));
}

// Turns rows of samples, as libtiff decodes them, into rows of pixels.
class TRowConverter {
public:
    TRowConverter(TIFF* tif, const TLayout& l) : L(l)
    {
        const uint32_t most = (uint32_t{1} << l.Bits) - 1;
        FColourTable.resize(size_t{most} + 1);
        FAlphaTable.resize(size_t{most} + 1);
        for (uint32_t v = 0; v <= most; ++v) {
            FAlphaTable[v] = Scale8(v, most);
            // Palette indices stay indices.
            FColourTable[v] = l.Colour == TColour::Palette ? static_cast<uint8_t>(v)
                                                           : Scale8(l.WhiteIsZero ? most - v : v, most);
        }
        FIdentity = l.Bits == 8 && !l.WhiteIsZero;
        if (l.Colour == TColour::Palette)
            ReadPalette(tif);
        for (auto& channel : FChannels)
            channel.resize(l.BlockWidth);
    }

    // rows: the row's samples, one pointer per plane (one when contiguous).
    void Convert(const uint8_t* const* rows, uint32_t count, uint8_t* out)
    {
        const bool contiguous = L.Planar == PLANARCONFIG_CONTIG;
        if (contiguous && FIdentity && L.Colour == TColour::Rgb && !L.Associated &&
            (L.AlphaSample < 0 || L.AlphaSample == 3)) {
            ConvertRgb8(rows[0], count, out);
            return;
        }
        for (int s = 0; s < L.ColourSamples; ++s)
            Unpack(rows, s, count, FColourTable.data(), FIdentity, FChannels[s].data());
        if (L.AlphaSample >= 0)
            Unpack(rows, L.AlphaSample, count, FAlphaTable.data(), L.Bits == 8, FChannels[4].data());
        const uint8_t* c0 = FChannels[0].data();
        const uint8_t* c1 = FChannels[1].data();
        const uint8_t* c2 = FChannels[2].data();
        const uint8_t* c3 = FChannels[3].data();
        const uint8_t* alpha = FChannels[4].data();
        for (uint32_t x = 0; x < count; ++x) {
            uint8_t* p = out + 4 * size_t{x};
            switch (L.Colour) {
            case TColour::Grey: p[0] = p[1] = p[2] = c0[x]; break;
            case TColour::Palette: {
                const std::array<uint8_t, 3>& e = FPalette[c0[x]];
                p[0] = e[2];
                p[1] = e[1];
                p[2] = e[0];
                break;
            }
            case TColour::Rgb:
                p[0] = c2[x];
                p[1] = c1[x];
                p[2] = c0[x];
                break;
            case TColour::Cmyk: {
                const uint32_t k = 255u - c3[x];
                p[0] = static_cast<uint8_t>(k * (255u - c2[x]) / 255u);
                p[1] = static_cast<uint8_t>(k * (255u - c1[x]) / 255u);
                p[2] = static_cast<uint8_t>(k * (255u - c0[x]) / 255u);
                break;
            }
            case TColour::Library: break;
            }
            p[3] = L.AlphaSample >= 0 ? alpha[x] : 255;
            if (L.Associated && p[3] != 255)
                for (int c = 0; c < 3; ++c)
                    p[c] = Unpremultiply(p[c], p[3]);
        }
    }

private:
    void ReadPalette(TIFF* tif)
    {
        uint16_t* red = nullptr;
        uint16_t* green = nullptr;
        uint16_t* blue = nullptr;
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
            Refuse("a palette picture without a colour map");
        const size_t entries = size_t{1} << L.Bits;
        // Some writers store 8-bit values; a map with nothing above 255 is
        // taken as one.
        bool eightBit = true;
        for (size_t i = 0; i < entries; ++i)
            eightBit = eightBit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
        const auto level = [eightBit](uint16_t v) { return eightBit ? static_cast<uint8_t>(v) : Scale8(v, 65535); };
        for (size_t i = 0; i < entries; ++i)
            FPalette[i] = {level(red[i]), level(green[i]), level(blue[i])};
    }

    // Sample s of each of count pixels, through table (unless identity).
    void Unpack(const uint8_t* const* rows, int s, uint32_t count, const uint8_t* table, bool identity,
                uint8_t* out) const
    {
        const bool contiguous = L.Planar == PLANARCONFIG_CONTIG;
        const uint8_t* row = contiguous ? rows[0] : rows[s];
        const size_t step = contiguous ? L.Samples : 1;
        const size_t first = contiguous ? static_cast<size_t>(s) : 0;
        if (L.Bits == 8) {
            const uint8_t* src = row + first;
            if (identity)
                for (uint32_t x = 0; x < count; ++x)
                    out[x] = src[x * step];
            else
                for (uint32_t x = 0; x < count; ++x)
                    out[x] = table[src[x * step]];
            return;
        }
        if (L.Bits == 16) {
            // libtiff hands 16-bit samples over in the machine's byte order.
            for (uint32_t x = 0; x < count; ++x) {
                uint16_t v;
                std::memcpy(&v, row + 2 * (first + x * step), 2);
                out[x] = table[v];
            }
            return;
        }
        // Other depths are packed most significant bit first; rows start on
        // a byte. The buffers carry slack for the three-byte window.
        const unsigned bits = L.Bits;
        const uint32_t mask = (uint32_t{1} << bits) - 1;
        for (uint32_t x = 0; x < count; ++x) {
            const size_t bit = (first + x * step) * bits;
            const uint8_t* p = row + bit / 8;
            const uint32_t window = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
            out[x] = table[(window >> (24 - bit % 8 - bits)) & mask];
        }
    }

    void ConvertRgb8(const uint8_t* src, uint32_t count, uint8_t* out) const
    {
        const size_t step = L.Samples;
        if (L.AlphaSample == 3) {
            for (uint32_t x = 0; x < count; ++x, src += step, out += 4) {
                out[0] = src[2];
                out[1] = src[1];
                out[2] = src[0];
                out[3] = src[3];
            }
        } else {
            for (uint32_t x = 0; x < count; ++x, src += step, out += 4) {
                out[0] = src[2];
                out[1] = src[1];
                out[2] = src[0];
                out[3] = 255;
            }
        }
    }

    const TLayout& L;
    std::vector<uint8_t> FColourTable;
    std::vector<uint8_t> FAlphaTable;
    bool FIdentity = false;
    std::array<std::array<uint8_t, 3>, 256> FPalette{};
    // Colour samples 0-3 and alpha of one row, 8 bits each.
    std::array<std::vector<uint8_t>, 5> FChannels;
};

// ---------------------------------------------------------------------------
// Decoding

// The bitmap's rows, taken on the calling thread, for a decode on another.
std::vector<uint8_t*> RowsOf(TBitmap& bitmap)
{
    std::vector<uint8_t*> rows(static_cast<size_t>(bitmap.GetHeight()));
    for (int y = 0; y < bitmap.GetHeight(); ++y)
        rows[static_cast<size_t>(y)] = bitmap.ScanLine(y);
    return rows;
}

class TDecoder {
public:
    TDecoder(TIFF* tif, const TLayout& l, TClient& client, const std::vector<uint8_t*>& pixels,
             TAbandonFlag& abandon)
        : FTif(tif), L(l), FClient(client), FPixels(pixels), FAbandon(abandon)
    {
    }

    // Decodes every strip or tile of rows [top, bottom) (whole blocks) in
    // file order; stops at the first that is missing or broken, after
    // showing what of it could be decoded, and between two once abandoned.
    // False when it stopped early.
    bool Run(uint32_t top, uint32_t bottom)
    {
        const bool separate = L.Planar == PLANARCONFIG_SEPARATE;
        const uint32_t planes = separate ? L.Samples : 1;
        const uint64_t rowBits = uint64_t{L.BlockWidth} * L.Bits * (separate ? 1 : L.Samples);
        FStride = static_cast<size_t>((rowBits + 7) / 8);
        FBlockBytes = FStride * L.BlockHeight;
        FBuffers.resize(planes);
        for (auto& buffer : FBuffers)
            buffer.resize(FBlockBytes + 4); // slack for the unpacking window
        TRowConverter converter(FTif, L);
        std::vector<const uint8_t*> rows(planes);

        for (uint32_t y = top; y < bottom; y += L.BlockHeight) {
            const uint32_t blockRows = std::min(L.BlockHeight, L.Height - y);
            for (uint32_t x = 0; x < L.Width; x += L.BlockWidth) {
                const uint32_t blockColumns = std::min(L.BlockWidth, L.Width - x);
                if (!FAbandon.Proceed())
                    return false;
                bool whole = true;
                for (uint32_t p = 0; p < planes && whole; ++p) {
                    const uint32_t index = L.Tiled ? TIFFComputeTile(FTif, x, y, 0, static_cast<uint16_t>(p))
                                                   : TIFFComputeStrip(FTif, y, static_cast<uint16_t>(p));
                    whole = ReadBlock(index, FBuffers[p]);
                    if (!whole && !FPartial)
                        return false;
                    // Planes after a cut one are not in the file at all.
                    for (uint32_t q = p + 1; q < planes && !whole; ++q)
                        std::fill(FBuffers[q].begin(), FBuffers[q].end(), uint8_t{0});
                }
                for (uint32_t r = 0; r < blockRows; ++r) {
                    for (uint32_t p = 0; p < planes; ++p)
                        rows[p] = FBuffers[p].data() + r * FStride;
                    converter.Convert(rows.data(), blockColumns, FPixels[y + r] + 4 * size_t{x});
                }
                if (!whole)
                    return false;
            }
        }
        return true;
    }

    // Whether anything was decoded before it stopped.
    bool DecodedAny() const { return FDecodedAny; }

private:
    // Decodes one strip or tile into buffer. A block the file ends inside
    // is decoded from the bytes there are (FPartial); false for it, and for
    // one that is missing or does not decode.
    bool ReadBlock(uint32_t index, std::vector<uint8_t>& buffer)
    {
        FPartial = false;
        const TBlockBytes b = BlockBytes(FTif, index, FClient.Size);
        const auto size = static_cast<tmsize_t>(FBlockBytes);
        if (b.Present == 0)
            return false;
        if (b.Present == b.Count) {
            const tmsize_t got = L.Tiled ? TIFFReadEncodedTile(FTif, index, buffer.data(), size)
                                         : TIFFReadEncodedStrip(FTif, index, buffer.data(), size);
            FDecodedAny = FDecodedAny || got > 0;
            return got > 0;
        }
        // Cut short by the end of the file: what arrived, the rest black.
        std::vector<uint8_t> raw(static_cast<size_t>(b.Present));
        if (FClient.Read(static_cast<int64_t>(b.Offset), raw.data(), raw.size()) != raw.size())
            return false;
        std::fill(buffer.begin(), buffer.end(), uint8_t{0});
        if (L.Compression == COMPRESSION_NONE) {
            std::memcpy(buffer.data(), raw.data(), std::min(raw.size(), FBlockBytes));
            if (L.Bits == 16 && TIFFIsByteSwapped(FTif))
                TIFFSwabArrayOfShort(reinterpret_cast<uint16_t*>(buffer.data()),
                                     static_cast<tmsize_t>(std::min(raw.size(), FBlockBytes) / 2));
        } else {
            TIFFReadFromUserBuffer(FTif, index, raw.data(), static_cast<tmsize_t>(raw.size()), buffer.data(), size);
        }
        FPartial = true;
        FDecodedAny = true;
        return false;
    }

    TIFF* FTif;
    const TLayout& L;
    TClient& FClient;
    const std::vector<uint8_t*>& FPixels;
    TAbandonFlag& FAbandon;
    size_t FStride = 0;
    size_t FBlockBytes = 0;
    std::vector<std::vector<uint8_t>> FBuffers;
    bool FPartial = false;
    bool FDecodedAny = false;
};

// What decoding the blocks came to.
struct TBlocksDecoded {
    bool Complete = false;
    bool DecodedAny = false;
};

// The fewest pixels worth a thread of their own.
constexpr uint64_t kPixelsPerThread = uint64_t{1} << 20;

// Decodes the page's strips or tiles: a large page in bands of whole block
// rows on up to four threads (as many as there are cores), each band through
// a handle of its own on the same bytes; a small one here. The result is the
// one decode in file order gives: the bands are taken in order, and below
// the first that stopped early the rows are cleared, since such a decode
// never reaches them.
TBlocksDecoded DecodeBlocks(TIFF* tif, const TLayout& l, TClient& client, const std::vector<uint8_t*>& pixels,
                            TAbandonFlag& abandon)
{
    const uint64_t blockRows = (uint64_t{l.Height} + l.BlockHeight - 1) / l.BlockHeight;
    const uint64_t cores = std::clamp<uint64_t>(std::thread::hardware_concurrency(), 1, 4);
    const uint64_t pixelBands = std::max<uint64_t>(uint64_t{l.Width} * l.Height / kPixelsPerThread, 1);
    const auto count = static_cast<size_t>(std::min({cores, blockRows, pixelBands}));

    struct TBand {
        uint32_t Top = 0;
        uint32_t Bottom = 0;
        TClient Client;
        std::unique_ptr<TTiffFile> File; // null: the first handle, on this thread
        TBlocksDecoded Result;
        std::exception_ptr Error;
        std::thread Thread;
    };
    // Band b starts at block row b * blockRows / count.
    const auto top = [&](size_t band) {
        return static_cast<uint32_t>(std::min<uint64_t>(band * blockRows / count * l.BlockHeight, l.Height));
    };
    std::vector<TBand> bands(count);
    for (size_t i = 0; i < count; ++i) {
        bands[i].Top = top(i);
        bands[i].Bottom = i + 1 == count ? l.Height : top(i + 1);
    }
    const auto decode = [&l, &pixels, &abandon](TBand& band, TIFF* handle, TClient& reader) {
        try {
            TDecoder decoder(handle, l, reader, pixels, abandon);
            band.Result.Complete = decoder.Run(band.Top, band.Bottom);
            band.Result.DecodedAny = decoder.DecodedAny();
        } catch (...) {
            band.Error = std::current_exception();
        }
    };
    // The bands past the first on threads of their own, as far as handles
    // and threads are to be had; the rest here, after the first.
    for (size_t i = 1; i < count; ++i) {
        TBand& band = bands[i];
        try {
            band.Client = client.Twin();
            band.File = std::make_unique<TTiffFile>(band.Client);
            band.Thread = std::thread([&decode, &band] { decode(band, **band.File, band.Client); });
        } catch (...) {
            band.File.reset();
            break;
        }
    }
    for (TBand& band : bands)
        if (!band.Thread.joinable())
            decode(band, tif, client);
    for (TBand& band : bands)
        if (band.Thread.joinable())
            band.Thread.join();

    TBlocksDecoded result;
    for (const TBand& band : bands) {
        if (band.Error)
            std::rethrow_exception(band.Error);
        result.DecodedAny = result.DecodedAny || band.Result.DecodedAny;
        if (!band.Result.Complete) {
            for (uint32_t y = band.Bottom; y < l.Height; ++y)
                std::memset(pixels[y], 0, size_t{4} * l.Width);
            return result;
        }
    }
    result.Complete = true;
    return result;
}

// The rows of one band of libtiff's RGBA interface: about a million pixels,
// whole blocks high.
uint32_t BandRows(const TLayout& l)
{
    const uint32_t blocks =
        std::max<uint32_t>(1, (uint32_t{1} << 20) / std::max<uint32_t>(1, l.Width) / std::max<uint32_t>(1, l.BlockHeight));
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{blocks} * l.BlockHeight, l.Height));
}

// How many steps a decode of the picture takes: blocks (strips or tiles),
// or bands through libtiff.
int64_t DecodeSteps(const TLayout& l)
{
    const auto across = [](uint32_t size, uint32_t step) { return step ? (int64_t{size} + step - 1) / step : 0; };
    if (l.Colour == TColour::Library)
        return across(l.Height, BandRows(l));
    return across(l.Height, l.BlockHeight) * across(l.Width, l.BlockWidth);
}

// The colour spaces only libtiff converts: its RGBA interface writes the
// bitmap's own memory (rows are whole 32-bit words, top row first), in the
// file's row order, premultiplied; the words become blue, green, red, alpha.
// It cannot be stopped inside, so it is asked for bands of whole strips or
// rows of tiles, the flag asked between them; every band is tried, as one
// call over the picture would. False when the decode stopped early.
bool DecodeThroughLibrary(TIFFRGBAImage& image, const TLayout& l, const std::vector<uint8_t*>& pixels,
                          TAbandonFlag& abandon, bool& hasAlpha)
{
    const uint32_t width = l.Width;
    const uint32_t height = l.Height;
    image.req_orientation = image.orientation;
    hasAlpha = image.alpha != 0;
    const uint32_t band = BandRows(l);
    bool complete = true;
    for (uint32_t top = 0; top < height; top += band) {
        if (!abandon.Proceed())
            return false;
        const uint32_t rows = std::min(band, height - top);
        image.row_offset = static_cast<int>(top);
        auto* raster = reinterpret_cast<uint32_t*>(pixels[top]);
        complete = TIFFRGBAImageGet(&image, raster, width, rows) != 0 && complete;
        for (uint32_t y = top; y < top + rows; ++y) {
            uint8_t* p = pixels[y];
            for (uint32_t x = 0; x < width; ++x, p += 4) {
                uint32_t word;
                std::memcpy(&word, p, 4);
                const auto a = static_cast<uint8_t>(word >> 24);
                p[0] = static_cast<uint8_t>(word >> 16);
                p[1] = static_cast<uint8_t>(word >> 8);
                p[2] = static_cast<uint8_t>(word);
                p[3] = hasAlpha ? a : 255;
                if (hasAlpha && a != 255)
                    for (int c = 0; c < 3; ++c)
                        p[c] = Unpremultiply(p[c], a);
            }
        }
    }
    return complete;
}

class TRGBAImageGuard {
public:
    explicit TRGBAImageGuard(TIFFRGBAImage& image) : FImage(image) {}
    ~TRGBAImageGuard() { TIFFRGBAImageEnd(&FImage); }
    TRGBAImageGuard(const TRGBAImageGuard&) = delete;
    TRGBAImageGuard& operator=(const TRGBAImageGuard&) = delete;

private:
    TIFFRGBAImage& FImage;
};

} // namespace

// ---------------------------------------------------------------------------

void TTIFFImage::ReadPhotoFacts(TIFF* tif)
{
    auto exif = std::make_shared<TExifData>();
    uint16_t orientation = 0;
    if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation)) {
        exif->Present = true;
        exif->OrientationEntry = true;
        if (orientation >= 1 && orientation <= 8)
            exif->Orientation = orientation;
        else
            exif->Problems.push_back("the orientation " + std::to_string(orientation) +
                                     " is not one of 1 to 8; the picture is shown as stored");
    }
    const auto text = [&](ttag_t tag, std::string& into) {
        char* value = nullptr;
        if (TIFFGetField(tif, tag, &value) && value) {
            into.assign(value, strnlen(value, TExifReader::kMaxText));
            for (char& c : into)
                if (c < 0x20 || c > 0x7E)
                    c = '?';
            exif->Present = true;
        }
    };
    text(TIFFTAG_MAKE, exif->Make);
    text(TIFFTAG_MODEL, exif->Model);
    text(TIFFTAG_DATETIME, exif->DateTaken);
    std::shared_ptr<const TExifData> facts;
    if (exif->Present)
        facts = std::move(exif);
    // Without an orientation tag, the XMP packet's (tag 700), which libtiff
    // has read whole, as it reads every tag of the directory.
    uint32_t count = 0;
    const void* packet = nullptr;
    if (!(facts && facts->OrientationEntry) && TIFFGetField(tif, TIFFTAG_XMLPACKET, &count, &packet) && packet)
        facts = TXmpReader::WithOrientation(std::move(facts),
                                            TXmpReader::Orientation(static_cast<const uint8_t*>(packet), count));
    SetOrientation(facts ? ValidOrientation(facts->Orientation) : 1);
    SetExif(std::move(facts));
}

void TTIFFImage::LoadFromStream(TStream& stream)
{
    Clear();
    SetOrientation(1);
    SetExif(nullptr);
    FColorProfile.reset();
    FHasAlpha = FComposed = FTruncated = false;
    FPages = 0;

    // A memory stream's bytes are read in place; any other's through a
    // handle of their own (a file's) or a copy.
    TClient client;
    if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
        const int64_t position = std::clamp<int64_t>(stream.Position(), 0, stream.Size());
        client.Memory = memory->Memory() + position;
        client.Size = stream.Size() - position;
        stream.SetPosition(stream.Size());
    } else {
        client.Stored = TStoredBytes::FromStream(stream);
        client.Memory = client.Stored->Memory();
        client.Size = client.Stored->Size();
    }

    TTiffFile file(client);
    TIFF* tif = *file;
    std::string colourType;
    const TLayout layout = ReadLayout(tif, colourType);
    if (layout.Width == 0 || layout.Height == 0)
        Refuse("the picture is " + std::to_string(layout.Width) + " x " + std::to_string(layout.Height) + " pixels");
    if (layout.Width > INT32_MAX || layout.Height > INT32_MAX)
        Refuse(DeclaredSizeReason(layout.Width, layout.Height, client.Size));
    CheckDeclaredSize(tif, layout, client.Size);

    TIFFRGBAImage image{};
    std::unique_ptr<TRGBAImageGuard> imageGuard;
    if (layout.Colour == TColour::Library) {
        char message[1024] = {};
        if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&image, tif, 0, message))
            Refuse(message[0] ? message : client.Error);
        imageGuard = std::make_unique<TRGBAImageGuard>(image);
    }

    // The ICC profile tag: its colours are converted once the page is read.
    std::shared_ptr<const TColorProfile> profile;
    {
        uint32_t iccSize = 0;
        void* icc = nullptr;
        if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0) {
            const auto* bytes = static_cast<const uint8_t*>(icc);
            profile = iccSize > TColorProfile::kMaxIccBytes
                          ? TColorProfile::Ignored("the ICC profile is larger than 4 MB")
                          : TColorProfile::FromIcc(std::vector<uint8_t>(bytes, bytes + iccSize));
        }
    }
    const auto color = TColorTransform::ToDisplay(profile.get());

    FBitsPerSample = layout.Bits;
    FSamplesPerPixel = layout.Samples;
    FTiled = layout.Tiled;
    FColourType = colourType;
    FCompression = CompressionName(layout.Compression);

    // The orientation is a tag of the page: known before the pixels, so the
    // window can be fitted to the size shown while they are decoded.
    ReadPhotoFacts(tif);
    SetSize(static_cast<int>(layout.Width), static_cast<int>(layout.Height), pf32bit);
    const bool turned = OrientationSwapsAxes(Orientation());
    HeaderRead(static_cast<int>(turned ? layout.Height : layout.Width),
               static_cast<int>(turned ? layout.Width : layout.Height));
    Progress(this, psStarting, 0, false, TRect{}, "TIFF start");
    bool complete = true;
    try {
        // Decoded on a thread of its own while this one keeps answering;
        // libtiff, the stream and the rows are the worker's until it ends.
        const std::vector<uint8_t*> pixels = RowsOf(*this);
        TAbandonFlag abandon;
        bool decodedAny = true;
        bool hasAlpha = false;
        RunOnOwnThread(
            [&] {
                if (layout.Colour == TColour::Library) {
                    complete = DecodeThroughLibrary(image, layout, pixels, abandon, hasAlpha);
                } else {
                    hasAlpha = layout.AlphaSample >= 0;
                    const TBlocksDecoded decoded = DecodeBlocks(tif, layout, client, pixels, abandon);
                    complete = decoded.Complete;
                    decodedAny = decoded.DecodedAny;
                }
                if (color)
                    for (uint8_t* row : pixels)
                        color->ConvertRow(row, row, static_cast<int>(layout.Width));
            },
            [&] { abandon.Raise(); },
            [&] {
                // How far it is: the blocks or bands decoded.
                const int64_t steps = DecodeSteps(layout);
                const int64_t percent = steps > 0 ? std::min<int64_t>(abandon.Steps() * 100 / steps, 100) : 0;
                Progress(this, psRunning, static_cast<uint8_t>(percent), false, TRect{}, "TIFF");
            });
        // Written on another thread: a drawing made of them meanwhile is stale.
        ScanLine(0);
        FHasAlpha = hasAlpha;
        if (!complete && !decodedAny)
            Refuse(client.Error.empty() ? "the pixel data of the first page is missing" : client.Error);
    } catch (...) {
        Clear();
        SetOrientation(1);
        SetExif(nullptr);
        Progress(this, psEnding, 0, false, TRect{}, "TIFF end");
        throw;
    }
    FTruncated = !complete;
    if (FTruncated && !FHasAlpha) {
        // What was not decoded shows as opaque black.
        for (int y = 0; y < GetHeight(); ++y) {
            uint8_t* p = ScanLine(y);
            for (int x = 0; x < GetWidth(); ++x)
                p[4 * x + 3] = 255;
        }
    }
    FPages = static_cast<int>(std::min<tdir_t>(TIFFNumberOfDirectories(tif), INT32_MAX));
    // Turned once the rows are in, before anyone is told they are.
    OrientBitmap(*this, Orientation());
    FColorProfile = std::move(profile);
    Progress(this, psEnding, 0, false, TRect{}, "TIFF end");
    Changed(this);
}

std::vector<TGraphicFact> TTIFFImage::Facts() const
{
    if (GetEmpty())
        return {};
    return {
        {"Bit depth", std::to_string(FBitsPerSample * FSamplesPerPixel)},
        {"Colour type", FColourType},
        {"Alpha", FHasAlpha ? "Yes" : "No"},
        {"Compression", FCompression},
        {"Layout", FTiled ? "Tiles" : "Strips"},
        {"Pages", std::to_string(FPages)},
    };
}

void TTIFFImage::ComposeOver(uint32_t background)
{
    if (!FHasAlpha || FComposed || GetEmpty())
        return;
    FComposed = true;
    DrawStraightAlphaOver(background);
}

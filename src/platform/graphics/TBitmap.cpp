/*
 * Keeps a picture as one block of rows, each padded to a multiple of 4 bytes, with its format and
 * palette. SetSize checks a request against the memory limit and allocates the block; resizing and
 * loading fill a separate bitmap first and move its pixels in afterwards, so a failure leaves the
 * old picture. Changes to pixels, size or palette go through Touch, which gives the bitmap a new
 * version number by which a stale derived copy can be told. Resize and LoadFromStream also call
 * Changed, while SetSize, Clear, TakePixels and SetPalette do not.
 */
#include "graphics/TBitmap.h"

#include "core/Exception.h"
#include "graphics/TCanvas.h"
#include "graphics/TWindowsBitmapReader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
bool IsBitmapFile(const uint8_t* data, size_t size) { return size >= 2 && data[0] == 'B' && data[1] == 'M'; }
} // namespace

IMGVIEW_GRAPHIC_CLASS_IMPL_TRAITS(TBitmap, TGraphic,
                                  (TGraphicTraits{.Fit = TFitRule::Shrink,
                                                  .Reduce = TReduction::AfterLoad,
                                                  .ReadAhead = true,
                                                  .Signature = IsBitmapFile}))

namespace {

// Zero means no override, so SetMaxBytes(0) brings the measured limit back.
int64_t gMaxBytesOverride = 0;

// The memory the system says it can give without swapping (MemAvailable),
// in bytes; 0 when it does not say.
int64_t AvailableMemory()
{
    std::FILE* meminfo = std::fopen("/proc/meminfo", "re");
    if (!meminfo)
        return 0;
    char line[256];
    long long kilobytes = 0;
    // sscanf returns 1 only for the line that has this label and a number, so the other lines
    // leave kilobytes at 0, which the caller sees as not known.
    while (std::fgets(line, sizeof line, meminfo))
        if (std::sscanf(line, "MemAvailable: %lld kB", &kilobytes) == 1)
            break;
    std::fclose(meminfo);
    return kilobytes > 0 ? static_cast<int64_t>(kilobytes) * 1024 : 0;
}

int64_t DefaultMaxBytes()
{
    // What the system can give now without swapping, and never more than
    // 4 GiB: enough for any photograph, and a hostile header cannot push
    // the desktop into swap. Where the system does not say, half the
    // physical memory.
    constexpr int64_t hardCap = int64_t{4} << 30;
    if (const int64_t available = AvailableMemory(); available > 0)
        return std::min(hardCap, available);
    // sysconf returns -1 for a value it cannot give; the limit is then a flat 1 GiB.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return int64_t{1} << 30;
    return std::min(hardCap, static_cast<int64_t>(pages) * pageSize / 2);
}

} // namespace

const char* PixelFormatName(TPixelFormat format)
{
    switch (format) {
    case pfDevice: return "pfDevice";
    case pf1bit: return "pf1bit";
    case pf4bit: return "pf4bit";
    case pf8bit: return "pf8bit";
    case pf15bit: return "pf15bit";
    case pf16bit: return "pf16bit";
    case pf24bit: return "pf24bit";
    case pf32bit: return "pf32bit";
    case pfCustom: return "pfCustom";
    }
    return "pfCustom";
}

int PixelFormatBits(TPixelFormat format)
{
    switch (format) {
    case pf1bit: return 1;
    case pf4bit: return 4;
    case pf8bit: return 8;
    // These are bits of storage, not of colour: a 15-bit pixel still takes two bytes.
    // DirectColourBits tells the two formats apart.
    case pf15bit:
    case pf16bit: return 16;
    case pf24bit: return 24;
    case pf32bit: return 32;
    case pfDevice:
    case pfCustom: return 0;
    }
    return 0;
}

TBitmap::~TBitmap() = default;

int64_t TBitmap::MaxBytes()
{
    // Measured at each request: what is available changes as the desktop
    // runs.
    return gMaxBytesOverride > 0 ? gMaxBytesOverride : DefaultMaxBytes();
}

void TBitmap::SetMaxBytes(int64_t bytes) { gMaxBytesOverride = bytes; }

int64_t TBitmap::RowBytes(int width, TPixelFormat format)
{
    const int bits = PixelFormatBits(format);
    if (width < 0 || bits == 0)
        return -1;
    // Rounds up to whole 32-bit units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
    // units, so 16 bytes of which 15 hold pixels.
    return (static_cast<int64_t>(width) * bits + 31) / 32 * 4;
}

void TBitmap::SetSize(int width, int height, TPixelFormat format)
{
    if (PixelFormatBits(format) == 0)
        throw EInvalidGraphicOperation("Unsupported bitmap pixel format");
    const int64_t rowBytes = RowBytes(width, format);
    if (width < 0 || height < 0 || rowBytes < 0)
        throw EOutOfResources("Invalid image size " + std::to_string(width) + " x " + std::to_string(height));
    // rowBytes < 2^34 and height < 2^31: their product can overflow 64 bits,
    // so the limit is compared by division.
    if (height > 0 && rowBytes > MaxBytes() / height)
        throw EOutOfResources("Image too large: " + std::to_string(width) + " x " + std::to_string(height) +
                              " pixels need more memory than can be used");
    // The check above keeps this product within the limit, so it cannot overflow: with 1 GiB and
    // 10000 rows, a row may have up to 107374 bytes. A width or height of 0 makes it 0, and the
    // bitmap then has no block.
    const int64_t total = rowBytes * height;
    TBlock pixels;
    if (total > 0) {
        // Zeroed memory from the system comes lazily, so a large bitmap costs
        // nothing until its rows are written.
        pixels = AllocateBlock(static_cast<size_t>(total));
        if (!pixels)
            throw EOutOfResources("Not enough memory for a " + std::to_string(width) + " x " +
                                  std::to_string(height) + " image");
    }
    // No member has changed before this point, so each throw above leaves the old picture whole.
    // The old pixels are dropped here; keeping them is the job of Resize.
    FPixels = std::move(pixels);
    Touch();
    FWidth = width;
    FHeight = height;
    FBytesPerLine = rowBytes;
    FPixelFormat = format;
    // Indexed formats keep the palette they had, so it may be set before or after the size.
    if (format != pf1bit && format != pf4bit && format != pf8bit)
        FPalette.clear();
}

// Format and palette stay as they were, which is why TakePixels empties the other bitmap's palette
// itself.
void TBitmap::Clear()
{
    FPixels.reset();
    Touch();
    FWidth = FHeight = 0;
    FBytesPerLine = 0;
}

void TBitmap::TakePixels(TBitmap& other)
{
    // Without this test the Clear below would throw away the bitmap's own pixels.
    if (&other == this)
        return;
    FPixels = std::move(other.FPixels);
    FWidth = other.FWidth;
    FHeight = other.FHeight;
    FBytesPerLine = other.FBytesPerLine;
    FPixelFormat = other.FPixelFormat;
    FPalette = std::move(other.FPalette);
    Touch();
    // The block has moved out, so the old size must go too; with a height of 0, ScanLine throws
    // instead of computing an address from a null block.
    other.Clear();
    other.FPalette.clear();
}

// Handing out a writable row counts as a change, whether or not it is written. Writing later
// through a kept pointer gives no new version, so ask for the row again; to read only, use the
// const overload.
uint8_t* TBitmap::ScanLine(int row)
{
    Touch();
    return const_cast<uint8_t*>(static_cast<const TBitmap*>(this)->ScanLine(row));
}

const uint8_t* TBitmap::ScanLine(int row) const
{
    if (row < 0 || row >= FHeight)
        throw EInvalidGraphicOperation("Scan line index out of range");
    return FPixels.get() + static_cast<int64_t>(row) * FBytesPerLine;
}

void TBitmap::SetPalette(const TPalette& palette)
{
    FPalette = palette;
    Touch();
}

void TBitmap::Touch()
{
    // Shared by every bitmap, so that a version names one state of one
    // bitmap; bitmaps are loaded on more than one thread.
    static std::atomic<uint64_t> versions{0};
    // Relaxed order is enough, as the numbers need only be distinct and guard no other data.
    // Adding 1 makes the first version 1.
    FVersion = versions.fetch_add(1, std::memory_order_relaxed) + 1;
}

const TPalette* TBitmap::GetPalette() const
{
    const bool indexed = FPixelFormat == pf1bit || FPixelFormat == pf4bit || FPixelFormat == pf8bit;
    return indexed ? &FPalette : nullptr;
}

void TBitmap::Draw(TCanvas& canvas, const TRect& rect) { canvas.StretchDraw(rect, *this); }

void TBitmap::SetWidth(int value)
{
    if (value != FWidth)
        Resize(value, FHeight);
}

void TBitmap::SetHeight(int value)
{
    if (value != FHeight)
        Resize(FWidth, value);
}

void TBitmap::Resize(int width, int height)
{
    TBitmap resized;
    // pfDevice has no bit count and SetSize would refuse it, so such a bitmap becomes a 24-bit
    // one.
    resized.SetSize(width, height, FPixelFormat == pfDevice ? pf24bit : FPixelFormat);
    // The shorter of the two row lengths, so neither buffer is overrun; it is 0 for a bitmap that
    // had no pixels, and the loop then does nothing.
    const int64_t copy = std::min(resized.FBytesPerLine, FBytesPerLine);
    for (int y = 0; y < std::min(FHeight, height) && copy > 0; ++y)
        std::memcpy(resized.ScanLine(y), ScanLine(y), static_cast<size_t>(copy));
    // The palette is not moved with the pixels: this bitmap's own still applies, and resized was
    // never given one.
    FPixels = std::move(resized.FPixels);
    Touch();
    FWidth = width;
    FHeight = height;
    FBytesPerLine = resized.FBytesPerLine;
    FPixelFormat = resized.FPixelFormat;
    Changed(this);
}

void TBitmap::LoadFromStream(TStream& stream)
{
    // Read into a fresh bitmap so that a refused file leaves this one as it was.
    TBitmap loaded;
    // The reader sees only the fresh bitmap, so the handler has to be passed on to be within its
    // reach.
    loaded.OnHeader = OnHeader;
    TWindowsBitmapReader::Read(stream, loaded);
    FPixels = std::move(loaded.FPixels);
    Touch();
    FWidth = loaded.FWidth;
    FHeight = loaded.FHeight;
    FBytesPerLine = loaded.FBytesPerLine;
    FPixelFormat = loaded.FPixelFormat;
    FPalette = std::move(loaded.FPalette);
    // Called last, when pixels, size, format and palette agree again.
    Changed(this);
}

int TBitmap::DirectColourBits(TPixelFormat format)
{
    switch (format) {
    case pf15bit: return 15;
    case pf16bit: return 16;
    case pf24bit: return 24;
    case pf32bit: return 32;
    default: return 8;
    }
}

// Byte 0 of each pixel is blended with the low byte of background, and so on up. A value of 200
// with alpha 128 over 100 gives (200 * 128 + 100 * 127 + 127) / 255 = 150, the 127 rounding to
// nearest. The alpha byte is left as it was, so a second pass would blend the row again.
void DrawStraightAlphaRowOver(uint8_t* row, int width, uint32_t background)
{
    const unsigned back[3] = {background & 0xFF, (background >> 8) & 0xFF, (background >> 16) & 0xFF};
    for (int x = 0; x < width; ++x, row += 4) {
        const unsigned a = row[3];
        if (a == 255)
            continue;
        for (int c = 0; c < 3; ++c)
            row[c] = static_cast<uint8_t>((row[c] * a + back[c] * (255 - a) + 127) / 255);
    }
}

void TBitmap::DrawStraightAlphaOver(uint32_t background)
{
    if (FPixelFormat != pf32bit || GetEmpty())
        return;
    for (int y = 0; y < FHeight; ++y)
        DrawStraightAlphaRowOver(ScanLine(y), FWidth, background);
}

#include "formats/TQRNImage.h"

#include "core/DeclaredSize.h"
#include "core/TByteReader.h"
#include "display/DisplayDepth.h"
#include "graphics/TCanvas.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

// A Targa file has no signature at its start, so no other reader hands one over.
IMGVIEW_GRAPHIC_CLASS_IMPL_TRAITS(TQRNImage, TGraphic,
                                  (TGraphicTraits{.Reduce = TReduction::AfterLoad, .ReadAhead = true}))

namespace {

constexpr int kTypeTrueColour = 2;
constexpr uint8_t kDescriptorTopDown = 0x20;
constexpr uint8_t kDescriptorInterleave = 0xC0;

// Rows are read in blocks of about this many bytes (at least one row): few
// stream calls, and the block stays in the cache while it is converted.
constexpr int64_t kReadBlockBytes = 256 * 1024;

// Expands a 5-bit channel to 8 bits: T[v] = v * 255 / 31, placed at the
// channel's byte of a 32-bit pixel (blue byte 0, green byte 1, red byte 2).
template <int Shift>
constexpr std::array<uint32_t, 32> kExpand5 = [] {
    std::array<uint32_t, 32> t{};
    for (uint32_t v = 0; v < 32; ++v)
        t[v] = (v * 255 / 31) << Shift;
    return t;
}();

// Stores a pixel as the bytes blue, green, red, 0 in memory order.
void StorePixel(uint8_t* dst, uint32_t bgr)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(dst, &bgr, 4);
    } else {
        dst[0] = static_cast<uint8_t>(bgr);
        dst[1] = static_cast<uint8_t>(bgr >> 8);
        dst[2] = static_cast<uint8_t>(bgr >> 16);
        dst[3] = 0;
    }
}

// One file row of 16-bit words (x RRRRR GGGGG BBBBB, bit 15 ignored) into
// 32-bit pixels blue, green, red, 0.
void ConvertRow16(const uint8_t* src, uint8_t* dst, int width)
{
    const TByteReader row(src, 2 * static_cast<size_t>(width));
    for (int x = 0; x < width; ++x, dst += 4) {
        const uint32_t w = row.U16(2 * static_cast<uint64_t>(x));
        StorePixel(dst, kExpand5<0>[w & 31] | kExpand5<8>[(w >> 5) & 31] | kExpand5<16>[(w >> 10) & 31]);
    }
}

// One file row of blue, green, red byte triples into 32-bit pixels blue,
// green, red, 0.
void ConvertRow24(const uint8_t* src, uint8_t* dst, int width)
{
    for (int x = 0; x < width; ++x, src += 3, dst += 4)
        StorePixel(dst, uint32_t{src[0]} | uint32_t{src[1]} << 8 | uint32_t{src[2]} << 16);
}

TPalette MakeHalftonePalette()
{
    // Entries 0-215: the 6 x 6 x 6 colour cube, channel levels 0, 51, 102,
    // 153, 204, 255, index 36 * red + 6 * green + blue. Entries 216-255: 40
    // greys evenly spaced between black and white, Round(k * 255 / 41) for
    // k = 1..40, none of which the cube already holds. Together they cover
    // the colour space evenly and give grey pictures a finer ramp.
    TPalette palette;
    palette.reserve(256);
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                palette.push_back({static_cast<uint8_t>(r * 51), static_cast<uint8_t>(g * 51),
                                   static_cast<uint8_t>(b * 51), 0});
    for (int k = 1; k <= 40; ++k) {
        const auto grey = static_cast<uint8_t>((k * 255 + 20) / 41);
        palette.push_back({grey, grey, grey, 0});
    }
    return palette;
}

} // namespace

TTGAHeader TTGAHeader::FromBytes(const uint8_t (&bytes)[Size])
{
    const TByteReader fields(bytes, Size);
    TTGAHeader h;
    h.IDLength = bytes[0];
    h.ColorMapType = bytes[1];
    h.ImageType = bytes[2];
    h.ColorMapStart = fields.U16(3);
    h.ColorMapLength = fields.U16(5);
    h.ColorMapDepth = bytes[7];
    h.XOrigin = fields.U16(8);
    h.YOrigin = fields.U16(10);
    h.Width = fields.U16(12);
    h.Height = fields.U16(14);
    h.PixelDepth = bytes[16];
    h.ImageDescriptor = bytes[17];
    return h;
}

const TPalette& TQRNImage::HalftonePalette()
{
    static const TPalette palette = MakeHalftonePalette();
    return palette;
}

TQRNImage::TQRNImage() = default;

TQRNImage::~TQRNImage() = default;

void TQRNImage::Changed(TObject* sender) { TGraphic::Changed(sender); }

void TQRNImage::Draw(TCanvas& canvas, const TRect& rect)
{
    if (FBitmap)
        canvas.StretchDraw(rect, *FBitmap);
}

bool TQRNImage::GetEmpty() const { return !FBitmap || FBitmap->GetEmpty(); }

int TQRNImage::GetHeight() const { return FBitmap ? FHeight : 0; }

int TQRNImage::GetWidth() const { return FBitmap ? FWidth : 0; }

const TPalette* TQRNImage::GetPalette() const { return FBitmap ? &FBitmap->Palette() : nullptr; }

TPixelFormat TQRNImage::GetSourceFormat() const { return FBitmap ? FSourceFormat : pfCustom; }

void TQRNImage::GetHeader(TTGAHeader& header) const
{
    if (FBitmap)
        header = FHeader;
}

void TQRNImage::ReduceToDisplay() { ReduceLoaded(*this); }

void TQRNImage::LoadFromStream(TStream& stream)
{
    FBitmap = std::make_unique<TBitmap>();

    // Header check. The checks run in this order, so a file that fails
    // several reports the first.
    uint8_t raw[TTGAHeader::Size];
    stream.SetPosition(0);
    stream.ReadBuffer(raw, TTGAHeader::Size);
    FHeader = TTGAHeader::FromBytes(raw);
    FWidth = FHeader.Width;
    FHeight = FHeader.Height;
    if (FHeader.ImageType != kTypeTrueColour)
        throw ENotValidImage("Not a supported TGA format");
    if ((FHeader.ImageDescriptor & kDescriptorInterleave) != 0)
        throw ENotValidImage("Not a supported interlace factor (non-interlaced only)");
    FSourceFormat = FHeader.PixelDepth == 16 ? pf16bit : FHeader.PixelDepth == 24 ? pf24bit : pfCustom;
    if (FSourceFormat == pfCustom)
        throw ENotValidImage("Not a supported pixel size");
    switch (DisplayBits) {
    case 8:
    case 15:
    case 16:
    case 24:
    case 32: break;
    default: throw ENotValidImage("Not a supported pixel size on this display");
    }
    FHeaderValid = true;

    // Uncompressed pixels: a file may be cut short, but not hold less than
    // half of what its header declares once the picture is large.
    const int64_t dataBytes = stream.Size() - TTGAHeader::Size;
    if (!DeclaredSizeFits(FWidth, FHeight, dataBytes, 2 * 8, FHeader.PixelDepth))
        throw ENotValidImage("Not a valid TGA file: " + DeclaredSizeReason(FWidth, FHeight, dataBytes));
    HeaderRead(FWidth, FHeight);

    // The header's size is at most 65535 x 65535; SetSize refuses what the
    // machine cannot hold before allocating anything.
    FBitmap->SetSize(FWidth, FHeight, pf32bit);
    FBitmap->SetPalette(HalftonePalette());

    const bool sixteenBit = FSourceFormat == pf16bit;
    const int64_t rowBytes = static_cast<int64_t>(FWidth) * (sixteenBit ? 2 : 3);
    const bool topDown = (FHeader.ImageDescriptor & kDescriptorTopDown) != 0;

    Progress(this, psStarting, 0, false, TRect{}, "TGA start");

    if (rowBytes > 0 && FHeight > 0) {
        int64_t pixelData = TTGAHeader::Size + FHeader.IDLength;
        if (FHeader.ColorMapType == 1)
            pixelData += int64_t{FHeader.ColorMapLength} * ((FHeader.ColorMapDepth + 7) / 8);

        const int64_t blockRows = std::clamp<int64_t>(kReadBlockBytes / rowBytes, 1, FHeight);
        std::vector<uint8_t> block(static_cast<size_t>(blockRows * rowBytes));
        try {
            stream.SetPosition(pixelData);
            // Rows of the file, in file order. Once the stream runs dry every
            // remaining row stays as the new bitmap has it: black, including
            // the row it ended in.
            for (int64_t first = 0; first < FHeight;) {
                const int64_t rows = std::min<int64_t>(blockRows, FHeight - first);
                const int64_t got = TByteReader::ReadUpTo(stream, block.data(), rows * rowBytes);
                const int64_t whole = got / rowBytes;
                for (int64_t i = 0; i < whole; ++i) {
                    const int fileRow = static_cast<int>(first + i);
                    uint8_t* target = FBitmap->ScanLine(topDown ? fileRow : FHeight - 1 - fileRow);
                    const uint8_t* source = block.data() + i * rowBytes;
                    if (sixteenBit)
                        ConvertRow16(source, target, FWidth);
                    else
                        ConvertRow24(source, target, FWidth);
                }
                if (whole < rows)
                    break;
                first += rows;
            }
        } catch (const EStreamError&) {
            // Unreadable pixel data is absorbed like missing data: the rows
            // not yet converted stay black.
        }
    }

    Progress(this, psEnding, 0, false, TRect{}, "TGA end");
}

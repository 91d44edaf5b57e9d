// Unit qrnGIFimage: TGIF and ENotGIF (see the header).
#include "formats/qrnGIFimage.h"

#include "core/DeclaredSize.h"
#include "core/TByteReader.h"
#include "graphics/TCanvas.h"
#include "graphics/TPicture.h"
#include "graphics/TScreen.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {
bool IsGifFile(const uint8_t* data, size_t size) { return size >= 4 && std::memcmp(data, "GIF8", 4) == 0; }
} // namespace

IMGVIEW_GRAPHIC_CLASS_IMPL_TRAITS(TGIF, TGraphic, (TGraphicTraits{.ReadAhead = true, .Signature = IsGifFile}))

namespace {

constexpr int kTableSize = 4096;    // LZW codes are at most 12 bits wide
constexpr int kMaxCodeWidth = 12;
constexpr int kInputSize = 16384;   // bytes taken from the stream per read
constexpr uint8_t kPcNoCollapse = 4; // palette entry flag: keep the colour as given

constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageSeparator = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kGraphicControlLabel = 0xF9;

// The four passes of the GIF89a interlace order: first row and row step.
constexpr struct {
    int first;
    int step;
} kInterlacePasses[] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};

} // namespace

TGIF::TGIF()
    : FColorTable(new uint32_t[256]()),
      FInput(new uint8_t[kInputSize]),
      FPrefix(new uint16_t[kTableSize]()),
      FSuffix(new uint8_t[kTableSize]()),
      FPixelStack(new uint8_t[kTableSize]())
{
    // Note: colour-table entries that no table of a file sets stay black;
    // the table starts zeroed and a load overwrites only what the file gives.
}

TGIF::~TGIF() = default;

void TGIF::Draw(TCanvas& canvas, const TRect& rect)
{
    if (FBitmap)
        canvas.StretchDraw(rect, *FBitmap);
}

// ---------------------------------------------------------------------------
// Input

bool TGIF::FillInput()
{
    FInputPosition = 0;
    FInputLength = static_cast<int>(FStream->Read(FInput.get(), kInputSize));
    return FInputLength > 0;
}

uint8_t TGIF::ReadByte()
{
    if (FInputPosition == FInputLength && !FillInput())
        throw EReadError(SReadError);
    return FInput[FInputPosition++];
}

// A plain read: up to count bytes, fewer only where the stream ends.
int TGIF::ReadPlain(uint8_t* dest, int count)
{
    int done = 0;
    while (done < count) {
        if (FInputPosition == FInputLength && !FillInput())
            break;
        const int n = std::min(count - done, FInputLength - FInputPosition);
        std::memcpy(dest + done, FInput.get() + FInputPosition, static_cast<size_t>(n));
        FInputPosition += n;
        done += n;
    }
    return done;
}

// Gives the bytes read ahead back to the stream, so that after a load it
// stands just past the last byte the reader used.
void TGIF::ReturnUnreadInput()
{
    if (FInputLength > FInputPosition)
        FStream->Seek(-static_cast<int64_t>(FInputLength - FInputPosition), TSeekOrigin::soCurrent);
    FInputPosition = FInputLength = 0;
}

int TGIF::ReadSubBlock(uint8_t* dest)
{
    const int length = ReadByte();
    if (length == 0)
        return 0;
    // A sub-block cut short by the end of the stream yields what arrived;
    // one of which nothing arrived counts as the terminator.
    return ReadPlain(dest, length);
}

void TGIF::SkipSubBlocks()
{
    uint8_t scratch[256];
    while (ReadSubBlock(scratch) != 0) {
    }
}

void TGIF::ReadColorTable(int count)
{
    for (int i = 0; i < count; ++i) {
        const uint32_t red = ReadByte();
        const uint32_t green = ReadByte();
        const uint32_t blue = ReadByte();
        FColorTable[i] = red | green << 8 | blue << 16;
    }
    // Entries from count on keep what they held: after a local table, the
    // colours of the global table.
}

void TGIF::ReadExtension()
{
    const uint8_t label = ReadByte();
    uint8_t block[256] = {};
    int lastLength = 0;
    for (int n; (n = ReadSubBlock(block)) != 0;)
        lastLength = n;
    // Note: a graphic control extension whose data is shorter than the four
    // bytes that reach the transparent index does not make a colour
    // transparent. Disposal, user input and delay are not used.
    if (label == kGraphicControlLabel && lastLength >= 4 && (block[0] & 0x01) != 0) {
        FTransparent = true;
        FTransparentIndex = block[3];
    }
}

// Reads from the signature up to the first image's minimum code size.
// Returns false, raising nothing, when the logical screen descriptor is cut
// short: the load then changes nothing.
bool TGIF::ReadHeader()
{
    FTransparent = false;

    uint8_t signature[6];
    if (ReadPlain(signature, 6) < 6)
        throw ENotGIF("Not a .GIF file");
    if (signature[0] != 'G' || signature[1] != 'I' || signature[2] != 'F')
        throw ENotGIF("Not a .GIF file (\"GIF\" not first three characters");
    if (signature[3] != '8' || (signature[4] != '7' && signature[4] != '9') || signature[5] != 'a')
        throw ENotGIF("Not a GIF file (bad version in header)");

    // Logical screen descriptor: width, height, packed byte, background
    // index, aspect ratio. Only the global colour table bits are used.
    uint8_t screen[7];
    if (ReadPlain(screen, 7) < 7)
        return false;
    FColorCount = static_cast<uint16_t>(2 << (screen[4] & 0x07));
    if (screen[4] & 0x80)
        ReadColorTable(FColorCount);

    for (;;) {
        const uint8_t introducer = ReadByte();
        if (introducer == kExtensionIntroducer)
            ReadExtension();
        else if (introducer == kImageSeparator)
            break;
        else if (introducer == kTrailer)
            throw ENotGIF("Not a .GIF file");
        // Any other byte is skipped.
    }

    // Image descriptor: left, top, width, height, packed byte.
    uint8_t image[9];
    if (ReadPlain(image, 9) < 9)
        throw ENotGIF("Unexpected end of file");
    const TByteReader descriptor(image, sizeof image);
    const uint16_t width = descriptor.U16(4);
    const uint16_t height = descriptor.U16(6);
    FInterlaced = (image[8] & 0x40) != 0;
    if (image[8] & 0x80) {
        FColorCount = static_cast<uint16_t>(2 << (image[8] & 0x07));
        ReadColorTable(FColorCount);
    }
    const int minCodeSize = ReadByte();
    if (minCodeSize < 2 || minCodeSize > 11)
        throw ENotGIF("Invalid code size: " + std::to_string(minCodeSize));
    // Note: an image without pixels is refused rather than shown as an
    // empty window; nothing in it could be drawn.
    if (width == 0 || height == 0)
        throw ENotGIF("Invalid image size: " + std::to_string(width) + " x " + std::to_string(height));
    FMinCodeSize = minCodeSize;

    StartImage();
    FImageWidth = width;
    FImageHeight = height;
    return true;
}

// ---------------------------------------------------------------------------
// LZW decoder
//
// Why no table access can leave the tables: codes are at most 12 bits, so
// below 4096. Every entry from clear code + 2 up to the next free slot is
// written after the last reset, before any code can name it, and its prefix
// is a code decoded earlier, so lower than the entry itself; codes at or
// beyond the next free slot never reach the tables directly. The walk down a
// chain therefore only descends and ends at a root code, and no string is
// longer than the table, so the pixel stack cannot overflow.

void TGIF::StartImage()
{
    FByteCount = 2;
    FBitCount = 0;
    FBitPosition = 0;
    FEndOfData = false;
    FClearCode = 1 << FMinCodeSize;
    FEndCode = FClearCode + 1;
    FStartFlag = true;
    ResetTable();
}

void TGIF::ResetTable()
{
    FCodeWidth = FMinCodeSize + 1;
    FWidthLimit = 2 * FClearCode;
    FNextFree = FClearCode + 2;
    FStackCount = 0;
}

// NextCode and NextPixel run once per code and pixel: they are inlined into
// ReadRow's loop, which is where the decoder spends its time.
[[gnu::always_inline]] inline int TGIF::NextCode()
{
    while (FBitPosition + FCodeWidth > FBitCount) {
        if (FEndOfData)
            return FEndCode;
        // Carry the last two bytes: they hold the start of a code that
        // continues in the next sub-block.
        FBitBuffer[0] = FBitBuffer[FByteCount - 2];
        FBitBuffer[1] = FBitBuffer[FByteCount - 1];
        const int n = ReadSubBlock(FBitBuffer + 2);
        if (n == 0) {
            FEndOfData = true;
            return FEndCode;
        }
        FBitPosition = FBitPosition - FBitCount + 16;
        FByteCount = n + 2;
        FBitCount = FByteCount * 8;
    }
    // A code of at most 12 bits that starts at bit 0 to 7 of a byte always
    // lies within that byte and the next two.
    const int k = FBitPosition >> 3;
    // Bytes k to k + 2, and one byte of slack.
    const uint32_t window = TByteReader(FBitBuffer, sizeof FBitBuffer).U32(static_cast<uint64_t>(k));
    const int code = static_cast<int>((window >> (FBitPosition & 7)) & ((1u << FCodeWidth) - 1));
    FBitPosition += FCodeWidth;
    return code;
}

[[gnu::always_inline]] inline int TGIF::NextPixel()
{
    int code;
    if (FStartFlag) {
        // The image begins as if with a clear code.
        FStartFlag = false;
        code = FClearCode;
    } else if (FStackCount > 0) {
        return FPixelStack[--FStackCount];
    } else {
        code = NextCode();
    }

    if (code == FClearCode) {
        ResetTable();
        do
            code = NextCode();
        while (code == FClearCode);
        // The first code of a table stands for itself; one that is not a
        // root code (the end code included) gives pixel 0.
        if (code > FClearCode)
            code = 0;
        FPreviousCode = FFirstChar = code;
        return code;
    }

    if (code == FEndCode) {
        if (!FEndOfData) {
            SkipSubBlocks();
            FEndOfData = true;
        }
        return 0;
    }

    // The walk works on local copies: a byte stored on the stack could
    // otherwise be any field of the object as far as the compiler knows.
    uint8_t* const stack = FPixelStack.get();
    const uint16_t* const prefix = FPrefix.get();
    const uint8_t* const suffix = FSuffix.get();
    const int clearCode = FClearCode;
    int stackCount = FStackCount;
    int inCode = code;
    if (code >= FNextFree) {
        // Not in the table yet: the previous string and its own first pixel.
        // A code beyond the next free slot is read the same way.
        if (code > FNextFree)
            inCode = 0;
        stack[stackCount++] = static_cast<uint8_t>(FFirstChar);
        code = FPreviousCode;
    }
    while (code >= clearCode) {
        stack[stackCount++] = suffix[code];
        code = prefix[code];
    }
    FStackCount = stackCount;
    FFirstChar = code;

    if (FNextFree < kTableSize) {
        FPrefix[FNextFree] = static_cast<uint16_t>(FPreviousCode);
        FSuffix[FNextFree] = static_cast<uint8_t>(FFirstChar);
        ++FNextFree;
        if (FNextFree >= FWidthLimit && FCodeWidth < kMaxCodeWidth) {
            ++FCodeWidth;
            FWidthLimit *= 2;
        }
    }
    FPreviousCode = inCode;
    return FFirstChar;
}

// True when every pixel still to come is 0: the data has ended, no string
// is pending and no whole code is left in the bit buffer.
[[gnu::always_inline]] inline bool TGIF::DecoderExhausted() const
{
    return FEndOfData && !FStartFlag && FStackCount == 0 && FBitPosition + FCodeWidth > FBitCount;
}

// The row buffer is the decoder's own, never one of its fields: __restrict
// lets the compiler keep the decoder state in registers across the stores.
void TGIF::ReadRow(uint8_t* __restrict buffer)
{
    const int width = FImageWidth;
    int i = 0;
    while (i < width) {
        if (FStackCount > 0) {
            // The rest of the string decoded last, straight into the row
            // (what NextPixel would return, one pixel per call).
            const int n = std::min<int>(FStackCount, width - i);
            const uint8_t* top = FPixelStack.get() + FStackCount;
            for (int k = 1; k <= n; ++k)
                buffer[i++] = top[-k];
            FStackCount -= n;
            continue;
        }
        if (DecoderExhausted()) {
            std::memset(buffer + i, 0, static_cast<size_t>(width - i));
            return;
        }
        buffer[i++] = static_cast<uint8_t>(NextPixel());
    }
}

// ---------------------------------------------------------------------------

void TGIF::LoadFromStream(TStream& stream)
{
    FStream = &stream;
    FInputPosition = FInputLength = 0;
    if (!ReadHeader()) {
        ReturnUnreadInput();
        return;
    }

    // One LZW code gives at most a string as long as the table (4096
    // entries), and a byte holds at most 8 / (initial code size) codes.
    const int64_t dataBytes = stream.Size() - stream.Position() + (FInputLength - FInputPosition);
    if (!DeclaredSizeFits(FImageWidth, FImageHeight, dataBytes, int64_t{1} << kMaxCodeWidth << 3, FMinCodeSize + 1))
        throw ENotGIF("Invalid image size: " + DeclaredSizeReason(FImageWidth, FImageHeight, dataBytes));
    HeaderRead(FImageWidth, FImageHeight);

    FBitmap.reset();
    auto bitmap = std::make_unique<TBitmap>();
    bitmap->SetSize(FImageWidth, FImageHeight, pf8bit);

    TPalette palette(256);
    for (int i = 0; i < 256; ++i) {
        const uint32_t c = FColorTable[i];
        palette[i] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16),
                      kPcNoCollapse};
    }
    if (FTransparent) {
        // The transparent colour shows the window behind the image.
        const uint32_t rgb = TScreen::MainWindowColor();
        palette[FTransparentIndex] = {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                                      static_cast<uint8_t>(rgb), kPcNoCollapse};
    }
    bitmap->SetPalette(palette);
    FBitmap = std::move(bitmap);

    std::vector<uint8_t> row(FImageWidth);
    const size_t rowBytes = FImageWidth;
    // The bitmap starts all zero, so once the decoder can only give 0 the
    // remaining rows are already right.
    if (!FInterlaced) {
        for (int y = 0; y < FImageHeight && !DecoderExhausted(); ++y) {
            ReadRow(row.data());
            std::memcpy(FBitmap->ScanLine(y), row.data(), rowBytes);
        }
    } else {
        for (const auto& pass : kInterlacePasses)
            for (int y = pass.first; y < FImageHeight && !DecoderExhausted(); y += pass.step) {
                ReadRow(row.data());
                std::memcpy(FBitmap->ScanLine(y), row.data(), rowBytes);
            }
    }
    ReturnUnreadInput();
}

namespace {
const TFormatRegistration kFormats[] = {{"gif", "GIF format", &TGIF::StaticClass}};
} // namespace

void qrnGIFimage_Initialization() { TPicture::RegisterFormats(kFormats); }

void qrnGIFimage_Finalization() { TPicture::UnregisterFormats(kFormats); }

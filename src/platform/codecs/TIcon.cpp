// The icon file layout (ICONDIR, ICONDIRENTRY, then each image as a PNG
// stream or as a BITMAPINFOHEADER with a doubled height, colour table, XOR
// pixels and AND mask) is checked here for the first image before Qt's
// reader sees the file, so that a claimed size is known to be sane and its
// pixels present before anything is allocated for it.
#include "codecs/TIcon.h"

#include "core/Exception.h"
#include "core/TByteReader.h"
#include "core/TStream.h"
#include "graphics/TBitmapInfo.h"
#include "graphics/TCanvas.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <cstring>
#include <string>
#include <vector>

namespace {
// Reserved 0, type 1 (icon), and at least one image.
bool IsIconFile(const uint8_t* data, size_t size)
{
    return size >= 6 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0 && (data[4] | data[5]) != 0;
}
} // namespace

// Read through the toolkit, which belongs to the window's thread.
IMGVIEW_GRAPHIC_CLASS_IMPL_TRAITS(TIcon, TGraphic, (TGraphicTraits{.Signature = IsIconFile}))

namespace {

[[noreturn]] void Invalid(const std::string& what) { throw EInvalidGraphic("Icon is not valid: " + what); }

constexpr size_t kDirectorySize = 6;
constexpr size_t kEntrySize = 16;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

std::string Size(int64_t width, int64_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// Checks the directory and the first image's own header; returns the
// number of images listed.
int CheckFirstImage(const std::vector<uint8_t>& bytes)
{
    const size_t size = bytes.size();
    if (size < kDirectorySize)
        Invalid("the file is shorter than its 6-byte header");
    const uint8_t* data = bytes.data();
    const TByteReader file(bytes);
    if (file.U16(0) != 0 || file.U16(2) != 1)
        Invalid("the header does not name an icon file (reserved " + std::to_string(file.U16(0)) + ", type " +
                std::to_string(file.U16(2)) + ")");
    const size_t count = file.U16(4);
    if (count == 0)
        Invalid("the directory lists no images");
    if (count * kEntrySize > size - kDirectorySize)
        Invalid("the directory of " + std::to_string(count) + " images is cut short");

    const size_t offset = file.U32(kDirectorySize + 12); // the first entry's dwImageOffset
    if (offset >= size)
        Invalid("the first image starts at byte " + std::to_string(offset) + ", past the end of the file");
    // Note: the directory's byte count for the image is not relied on; some
    // icons understate it while the image's bytes are all there, and what
    // the image's own header claims is checked against the file instead.
    const uint8_t* image = data + offset;
    const size_t available = size - offset;

    if (available >= sizeof kPngSignature && std::memcmp(image, kPngSignature, sizeof kPngSignature) == 0) {
        if (available < 24 || std::memcmp(image + 12, "IHDR", 4) != 0)
            Invalid("the first image's PNG header is cut short");
        const TByteReader png(image, available, TByteOrder::BigEndian);
        const int64_t width = png.U32(16);
        const int64_t height = png.U32(20);
        if (width == 0 || height == 0 || width > TIcon::kMaxSide || height > TIcon::kMaxSide)
            Invalid("the first image claims " + Size(width, height) + " pixels");
        return static_cast<int>(count);
    }

    if (available < 40)
        Invalid("the first image's bitmap header is cut short");
    const TBitmapInfo info = TBitmapInfo::Read(TByteReader(image, available));
    const uint32_t headerSize = info.HeaderSize;
    if (headerSize < TBitmapInfo::kInfoHeaderSize || headerSize > available)
        Invalid("the first image's bitmap header has a size of " + std::to_string(headerSize) + " bytes");
    const int64_t width = info.Width;
    const int64_t doubledHeight = info.Height;
    const uint32_t bitCount = info.BitCount;
    const uint32_t clrUsed = info.ClrUsed;
    // The height counts the colour rows and the mask rows.
    const int64_t height = doubledHeight / 2;
    if (width <= 0 || height <= 0 || width > TIcon::kMaxSide || height > TIcon::kMaxSide)
        Invalid("the first image claims " + Size(width, doubledHeight) + " pixels (width by twice the height)");
    if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32)
        Invalid("the first image has " + std::to_string(bitCount) + " bits per pixel");
    uint64_t tableBytes = 0;
    if (bitCount <= 8)
        tableBytes = (clrUsed != 0 && clrUsed < (1u << bitCount) ? clrUsed : 1u << bitCount) * uint64_t{4};
    const uint64_t rowBytes = (static_cast<uint64_t>(width) * bitCount + 31) / 32 * 4;
    const uint64_t needed = headerSize + tableBytes + rowBytes * static_cast<uint64_t>(height);
    if (needed > available)
        Invalid("the first image needs " + std::to_string(needed) + " bytes but the file holds " +
                std::to_string(available) + " from its start");
    return static_cast<int>(count);
}

} // namespace

TIcon::~TIcon() = default;

void TIcon::LoadFromStream(TStream& stream)
{
    const std::vector<uint8_t> bytes = TByteReader::ReadRest(stream, kMaxFileBytes, "Icon");
    const int count = CheckFirstImage(bytes);

    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    // The first image is the one the reader starts at.
    const QImage read = reader.read();
    if (read.isNull()) {
        if (!QImageReader::supportedImageFormats().contains("ico"))
            throw EInvalidGraphic("Icon cannot be read: Qt's ICO image format plugin is not installed");
        Invalid("the first image cannot be decoded (" + reader.errorString().toStdString() + ")");
    }
    if (read.width() > kMaxSide || read.height() > kMaxSide)
        Invalid("the first image decodes to " + Size(read.width(), read.height()) + " pixels");
    const QImage argb = read.convertToFormat(QImage::Format_ARGB32);
    if (argb.isNull())
        throw EOutOfResources("Not enough memory to hold the icon's pixels");

    // Nothing can fail after the allocation, which leaves the old image in
    // place when it is refused. Qt keeps ARGB32 pixels as 32-bit words; our
    // bitmap keeps bytes blue, green, red, alpha.
    FImage.SetSize(argb.width(), argb.height(), pf32bit);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* source = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        uint8_t* target = FImage.ScanLine(y);
        for (int x = 0; x < argb.width(); ++x) {
            const QRgb pixel = source[x];
            target[4 * x] = static_cast<uint8_t>(qBlue(pixel));
            target[4 * x + 1] = static_cast<uint8_t>(qGreen(pixel));
            target[4 * x + 2] = static_cast<uint8_t>(qRed(pixel));
            target[4 * x + 3] = static_cast<uint8_t>(qAlpha(pixel));
        }
    }
    FImageCount = count;
    Changed(this);
}

void TIcon::Draw(TCanvas& canvas, const TRect& rect)
{
    if (FImage.GetEmpty() || rect.Width() <= 0 || rect.Height() <= 0)
        return;
    const QImage view(FImage.ScanLine(0), FImage.GetWidth(), FImage.GetHeight(),
                      static_cast<qsizetype>(FImage.BytesPerLine()), QImage::Format_ARGB32);
    QPainter& painter = canvas.Painter();
    const QRect target(rect.Left, rect.Top, rect.Width(), rect.Height());
    const bool shrinking = target.width() < view.width() || target.height() < view.height();
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, shrinking);
    painter.drawImage(target, view);
    painter.restore();
}

/*
 * Makes a smaller RGB32 image from a QImage or a TBitmap. Both entry points give Shrink a callable
 * that delivers one source row as 0xAARRGGBB words. Shrink allocates the result and feeds those
 * rows in order to a TRowShrinker, which writes finished output rows straight into the result's
 * memory. A large picture is split between two threads, each with its own shrinker and row buffer,
 * so the callable may run on both at once and must only read what they share.
 */
#include "graphics/ImageShrink.h"

#include "graphics/BitmapImage.h"
#include "graphics/RowShrinker.h"
#include "graphics/TBitmap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Source row y as 0xAARRGGBB words.
void FetchRow(const QImage& src, int y, std::vector<uint32_t>& out)
{
    const int w = src.width();
    const uchar* line = src.constScanLine(y);
    uint32_t* o = out.data();
    switch (src.format()) {
    case QImage::Format_BGR888:
        for (int x = 0; x < w; ++x, line += 3)
            o[x] = 0xFF000000u | uint32_t(line[2]) << 16 | uint32_t(line[1]) << 8 | line[0];
        return;
    case QImage::Format_RGB888:
        for (int x = 0; x < w; ++x, line += 3)
            o[x] = 0xFF000000u | uint32_t(line[0]) << 16 | uint32_t(line[1]) << 8 | line[2];
        return;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
        std::memcpy(o, line, static_cast<size_t>(w) * 4);
        return;
    case QImage::Format_Indexed8: {
        const QList<QRgb> table = src.colorTable();
        // Indexes past the end of the colour table become opaque black, so the loop below can look
        // up any byte unchecked.
        uint32_t lut[256];
        for (int i = 0; i < 256; ++i)
            lut[i] = i < table.size() ? table[i] : 0xFF000000u;
        for (int x = 0; x < w; ++x)
            o[x] = lut[line[x]];
        return;
    }
    default: {
        // A one-line view onto the source row, so that only this row is converted. The view starts
        // without a colour table, and indexed formats need the source's to give the right colours.
        QImage row(line, w, 1, src.bytesPerLine(), src.format());
        if (src.colorCount() > 0)
            row.setColorTable(src.colorTable());
        const QImage converted = row.convertToFormat(QImage::Format_ARGB32);
        std::memcpy(o, converted.constScanLine(0), static_cast<size_t>(w) * 4);
        return;
    }
    }
}

} // namespace

namespace {

// Shrinks a srcWidth x srcHeight picture whose row y fetch(y, out) gives as
// 0xAARRGGBB words, keeping the bits of each word that shown keeps.
template <class Fetch>
QImage Shrink(int srcWidth, int srcHeight, int width, int height, const Fetch& fetch, uint32_t shown = 0xFFFFFFFFu)
{
    if (srcWidth < 1 || srcHeight < 1 || width < 1 || height < 1 || width > srcWidth || height > srcHeight)
        return {};
    QImage dst(width, height, QImage::Format_RGB32);
    if (dst.isNull())
        return {};

    // Taken once before a second thread starts, because bits() may detach the image; both halves
    // then write through this pointer to different rows.
    uchar* const bits = dst.bits();
    const ptrdiff_t stride = dst.bytesPerLine();
    // Output rows [y0, y1), with buffers of their own.
    const auto shrinkRows = [&](int y0, int y1) {
        TRowShrinker shrinker(srcWidth, srcHeight, width, height, bits, stride, y0, y1);
        std::vector<uint32_t> fetched(static_cast<size_t>(srcWidth));
        for (int sy = shrinker.FirstSourceRow(); sy < shrinker.EndSourceRow(); ++sy) {
            fetch(sy, fetched);
            // Masked before averaging, so the mean is of reduced values: blue 15 and 16 under a
            // mask of 0xF8 become 8 and 16 and average 12.
            if (shown != 0xFFFFFFFFu)
                for (uint32_t& word : fetched)
                    word &= shown;
            shrinker.AddRow(fetched.data());
        }
    };

    // A large picture is shrunk in two halves at once: the work is pure
    // arithmetic on memory nothing else touches meanwhile.
    const int64_t work = int64_t(srcWidth) * srcHeight;
    if (work >= 2'000'000 && height >= 2 && std::thread::hardware_concurrency() >= 2) {
        // With 5 output rows the halves are rows 0 to 1 and 2 to 4. A source row that straddles
        // the border is fetched by both.
        const int middle = height / 2;
        std::thread lower(shrinkRows, middle, height);
        shrinkRows(0, middle);
        lower.join();
    } else {
        shrinkRows(0, height);
    }
    return dst;
}

} // namespace

QImage ShrinkImage(const QImage& src, int width, int height)
{
    if (src.isNull())
        return {};
    return Shrink(src.width(), src.height(), width, height,
                  [&](int y, std::vector<uint32_t>& out) { FetchRow(src, y, out); });
}

QImage ShrinkBitmap(const TBitmap& bitmap, int width, int height, uint32_t shown)
{
    if (bitmap.GetEmpty())
        return {};
    if (bitmap.PixelFormat() != pf4bit) {
        const QImage src = BitmapToQImage(bitmap);
        if (src.isNull())
            return {};
        return Shrink(src.width(), src.height(), width, height,
                      [&](int y, std::vector<uint32_t>& out) { FetchRow(src, y, out); }, shown);
    }
    uint32_t lut[16];
    const TPalette& palette = bitmap.Palette();
    for (size_t i = 0; i < 16; ++i)
        lut[i] = i < palette.size() ? qRgb(palette[i].Red, palette[i].Green, palette[i].Blue) : 0xFF000000u;
    const int w = bitmap.GetWidth();
    return Shrink(w, bitmap.GetHeight(), width, height, [&](int y, std::vector<uint32_t>& out) {
        // The bitmap is const, so this ScanLine does not call Touch. The high nibble is the left
        // pixel: byte 0x3A gives entries 3 and then 10.
        const uint8_t* src = bitmap.ScanLine(y);
        for (int x = 0; x < w; ++x)
            out[static_cast<size_t>(x)] = lut[(x & 1) ? (src[x / 2] & 0x0F) : (src[x / 2] >> 4)];
    }, shown);
}

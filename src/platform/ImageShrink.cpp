#include "ImageShrink.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// How one output pixel is made from a run of input pixels along one axis,
// with weights in fixed point that sum to exactly 1 << Bits.
struct Taps {
    std::vector<int> First;        // first input index of each output pixel
    std::vector<int> Count;        // input pixels it covers
    std::vector<int> Offset;       // where its weights start in Weights
    std::vector<uint32_t> Weights;
};

// Input pixel i covers [i * out, (i + 1) * out) and output pixel o covers
// [o * in, (o + 1) * in) on a common axis of in * out units, so every
// overlap is an exact integer before it becomes a fixed-point fraction; the
// rounding remainder goes to the largest tap so each output keeps full
// weight.
Taps MakeTaps(int in, int out, int bits)
{
    Taps t;
    t.First.resize(static_cast<size_t>(out));
    t.Count.resize(static_cast<size_t>(out));
    t.Offset.resize(static_cast<size_t>(out));
    const int64_t inL = in, outL = out, one = int64_t(1) << bits;
    for (int o = 0; o < out; ++o) {
        const int64_t lo = o * inL, hi = (o + 1) * inL;
        const int first = static_cast<int>(lo / outL);
        const int last = static_cast<int>((hi - 1) / outL);
        t.First[static_cast<size_t>(o)] = first;
        t.Count[static_cast<size_t>(o)] = last - first + 1;
        t.Offset[static_cast<size_t>(o)] = static_cast<int>(t.Weights.size());
        int64_t sum = 0;
        size_t largest = t.Weights.size();
        uint32_t largestWeight = 0;
        for (int i = first; i <= last; ++i) {
            const int64_t overlap = std::min<int64_t>((i + 1) * outL, hi) - std::max<int64_t>(i * outL, lo);
            const auto w = static_cast<uint32_t>(overlap * one / inL);
            if (w > largestWeight) {
                largest = t.Weights.size();
                largestWeight = w;
            }
            t.Weights.push_back(w);
            sum += w;
        }
        t.Weights[largest] += static_cast<uint32_t>(one - sum);
    }
    return t;
}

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
        uint32_t lut[256];
        for (int i = 0; i < 256; ++i)
            lut[i] = i < table.size() ? table[i] : 0xFF000000u;
        for (int x = 0; x < w; ++x)
            o[x] = lut[line[x]];
        return;
    }
    default: {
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

QImage ShrinkImage(const QImage& src, int width, int height)
{
    if (src.isNull() || width < 1 || height < 1 || width > src.width() || height > src.height())
        return {};
    QImage dst(width, height, QImage::Format_RGB32);
    if (dst.isNull())
        return {};

    // Across: 16-bit weights, so a channel sum stays below 255 << 16; it is
    // kept as 8.8 fixed point. Down: 14-bit weights, so a sum of 8.8 values
    // stays below 2^30.
    constexpr int kAcrossBits = 16;
    constexpr int kDownBits = 14;
    const Taps across = MakeTaps(src.width(), width, kAcrossBits);
    const Taps down = MakeTaps(src.height(), height, kDownBits);

    // Output rows [y0, y1), with buffers of their own.
    const auto shrinkRows = [&](int y0, int y1) {
    std::vector<uint32_t> fetched(static_cast<size_t>(src.width()));
    // The source row last shrunk across (a row straddling two output rows
    // is needed twice) and the rows being summed down.
    std::vector<uint32_t> across3(static_cast<size_t>(width) * 3);
    std::vector<uint32_t> sum3(static_cast<size_t>(width) * 3);
    int acrossRow = -1;

    for (int y = y0; y < y1; ++y) {
        std::fill(sum3.begin(), sum3.end(), 0u);
        const int first = down.First[static_cast<size_t>(y)];
        const int count = down.Count[static_cast<size_t>(y)];
        const uint32_t* wy = &down.Weights[static_cast<size_t>(down.Offset[static_cast<size_t>(y)])];
        for (int k = 0; k < count; ++k) {
            const int sy = first + k;
            if (sy != acrossRow) {
                FetchRow(src, sy, fetched);
                const uint32_t* row = fetched.data();
                const uint32_t* wxAll = across.Weights.data();
                uint32_t* a = across3.data();
                for (int x = 0; x < width; ++x, a += 3) {
                    const uint32_t* p = row + across.First[static_cast<size_t>(x)];
                    const uint32_t* wx = wxAll + across.Offset[static_cast<size_t>(x)];
                    const int n = across.Count[static_cast<size_t>(x)];
                    uint32_t r = 0, g = 0, b = 0;
                    for (int j = 0; j < n; ++j) {
                        const uint32_t v = p[j], w = wx[j];
                        r += w * ((v >> 16) & 0xFF);
                        g += w * ((v >> 8) & 0xFF);
                        b += w * (v & 0xFF);
                    }
                    a[0] = (r + 128) >> 8;
                    a[1] = (g + 128) >> 8;
                    a[2] = (b + 128) >> 8;
                }
                acrossRow = sy;
            }
            const uint32_t weight = wy[k];
            const uint32_t* a = across3.data();
            uint32_t* s = sum3.data();
            for (size_t i = 0, n = sum3.size(); i < n; ++i)
                s[i] += weight * a[i];
        }
        auto* out = reinterpret_cast<uint32_t*>(dst.scanLine(y));
        constexpr int kShift = 8 + kDownBits;
        constexpr uint32_t kHalf = 1u << (kShift - 1);
        const uint32_t* s = sum3.data();
        for (int x = 0; x < width; ++x, s += 3)
            out[x] = 0xFF000000u | ((s[0] + kHalf) >> kShift) << 16 | ((s[1] + kHalf) >> kShift) << 8 |
                     ((s[2] + kHalf) >> kShift);
    }
    };

    // A large picture is shrunk in two halves at once: the work is pure
    // arithmetic on memory nothing else touches meanwhile.
    const int64_t work = int64_t(src.width()) * src.height();
    if (work >= 2'000'000 && height >= 2 && std::thread::hardware_concurrency() >= 2) {
        const int middle = height / 2;
        std::thread lower(shrinkRows, middle, height);
        shrinkRows(0, middle);
        lower.join();
    } else {
        shrinkRows(0, height);
    }
    return dst;
}

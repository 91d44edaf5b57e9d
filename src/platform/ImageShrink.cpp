#include "ImageShrink.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// How one output pixel is made from a run of input pixels along one axis.
struct Taps {
    std::vector<int> First;      // first input index of each output pixel
    std::vector<int> Count;      // input pixels it covers
    std::vector<int> Offset;     // where its weights start in Weights
    std::vector<float> Weights;  // overlap of each input pixel, summing to 1
};

// Input pixel i covers [i * out, (i + 1) * out) and output pixel o covers
// [o * in, (o + 1) * in) on a common axis of in * out units, so every
// overlap is an exact integer before it becomes a fraction.
Taps MakeTaps(int in, int out)
{
    Taps t;
    t.First.resize(static_cast<size_t>(out));
    t.Count.resize(static_cast<size_t>(out));
    t.Offset.resize(static_cast<size_t>(out));
    const int64_t inL = in, outL = out;
    for (int o = 0; o < out; ++o) {
        const int64_t lo = o * inL, hi = (o + 1) * inL;
        const int first = static_cast<int>(lo / outL);
        const int last = static_cast<int>((hi - 1) / outL);
        t.First[static_cast<size_t>(o)] = first;
        t.Count[static_cast<size_t>(o)] = last - first + 1;
        t.Offset[static_cast<size_t>(o)] = static_cast<int>(t.Weights.size());
        for (int i = first; i <= last; ++i) {
            const int64_t overlap = std::min<int64_t>((i + 1) * outL, hi) - std::max<int64_t>(i * outL, lo);
            t.Weights.push_back(static_cast<float>(static_cast<double>(overlap) / static_cast<double>(inL)));
        }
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

    const Taps across = MakeTaps(src.width(), width);
    const Taps down = MakeTaps(src.height(), height);

    std::vector<uint32_t> fetched(static_cast<size_t>(src.width()));
    // The source row last shrunk across (a row straddling two output rows
    // is needed twice) and the rows being summed down.
    std::vector<float> across3(static_cast<size_t>(width) * 3);
    std::vector<float> sum3(static_cast<size_t>(width) * 3);
    int acrossRow = -1;

    for (int y = 0; y < height; ++y) {
        std::fill(sum3.begin(), sum3.end(), 0.0f);
        const int first = down.First[static_cast<size_t>(y)];
        const int count = down.Count[static_cast<size_t>(y)];
        const float* wy = &down.Weights[static_cast<size_t>(down.Offset[static_cast<size_t>(y)])];
        for (int k = 0; k < count; ++k) {
            const int sy = first + k;
            if (sy != acrossRow) {
                FetchRow(src, sy, fetched);
                for (int x = 0; x < width; ++x) {
                    const int fx = across.First[static_cast<size_t>(x)];
                    const int n = across.Count[static_cast<size_t>(x)];
                    const float* wx = &across.Weights[static_cast<size_t>(across.Offset[static_cast<size_t>(x)])];
                    float r = 0, g = 0, b = 0;
                    for (int j = 0; j < n; ++j) {
                        const uint32_t p = fetched[static_cast<size_t>(fx + j)];
                        r += wx[j] * float((p >> 16) & 0xFF);
                        g += wx[j] * float((p >> 8) & 0xFF);
                        b += wx[j] * float(p & 0xFF);
                    }
                    float* a = &across3[static_cast<size_t>(x) * 3];
                    a[0] = r;
                    a[1] = g;
                    a[2] = b;
                }
                acrossRow = sy;
            }
            const float weight = wy[k];
            for (size_t i = 0; i < sum3.size(); ++i)
                sum3[i] += weight * across3[i];
        }
        auto* out = reinterpret_cast<uint32_t*>(dst.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const float* s = &sum3[static_cast<size_t>(x) * 3];
            const auto channel = [](float v) { return static_cast<uint32_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); };
            out[x] = 0xFF000000u | channel(s[0]) << 16 | channel(s[1]) << 8 | channel(s[2]);
        }
    }
    return dst;
}

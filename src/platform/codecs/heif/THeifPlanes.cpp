/*
 * Checks a decoded picture's planes once, then turns its rows into 32-bit pixels on demand. Of
 * settles size, depth and layout and builds the lookup tables, so the row code can index samples
 * without further checks. ConvertRows clips a band of rows and picks the sample width from FBits,
 * and ConvertRow does the copying or table lookup. The object holds pointers into the image and
 * does not change once Of returns, which is what lets bands run in parallel.
 */
#include "codecs/heif/THeifPlanes.h"

#include <algorithm>

namespace {

// A plane of at least width x height samples of 8 to 16 bits: its rows and
// its depth; false when the picture has no such plane.
bool Fetch(const heif_image* image, heif_channel channel, int width, int height, const uint8_t*& data,
           ptrdiff_t& stride, int& bits)
{
    if (!heif_image_has_channel(image, channel))
        return false;
    int rowBytes = 0;
    data = heif_image_get_plane_readonly(image, channel, &rowBytes);
    bits = heif_image_get_bits_per_pixel_range(image, channel);
    stride = rowBytes;
    // The stride may exceed the samples because of padding, but may not fall short: 100 samples of
    // 10 bits take two bytes each, so a row needs at least 200 bytes.
    return data && bits >= 8 && bits <= 16 && heif_image_get_width(image, channel) >= width &&
           heif_image_get_height(image, channel) >= height &&
           stride >= ptrdiff_t{width} * (bits > 8 ? 2 : 1);
}

// Every 16-bit value as 8 bits: rounded from the depth's range, clipped past it.
std::vector<uint8_t> To8Table(int bits)
{
    const unsigned max = (1u << bits) - 1;
    // There is an entry for each uint16_t value, so no sample can index past the table, even one
    // above its depth's maximum. At 10 bits max is 1023: 512 gives (130560 + 511) / 1023 = 128,
    // and 1024 upwards keep the initial 255.
    std::vector<uint8_t> table(size_t{1} << 16, 255);
    for (unsigned v = 0; v <= max; ++v)
        table[v] = static_cast<uint8_t>((v * 255u + max / 2) / max);
    return table;
}

} // namespace

std::unique_ptr<THeifPlanes> THeifPlanes::Of(const heif_image* image, std::string* why)
{
    const auto refuse = [why](const char* reason) {
        if (why)
            *why = reason;
        return std::unique_ptr<THeifPlanes>();
    };
    auto planes = std::unique_ptr<THeifPlanes>(new THeifPlanes);
    THeifPlanes& p = *planes;
    const heif_colorspace space = heif_image_get_colorspace(image);
    const heif_chroma chroma = heif_image_get_chroma_format(image);
    p.FWidth = heif_image_get_primary_width(image);
    p.FHeight = heif_image_get_primary_height(image);
    if (p.FWidth < 1 || p.FHeight < 1)
        return refuse("the decoded picture has no size");
    if (space == heif_colorspace_monochrome && chroma == heif_chroma_monochrome) {
        p.FGrey = true;
        if (!Fetch(image, heif_channel_Y, p.FWidth, p.FHeight, p.FRed.Data, p.FRed.Stride, p.FBits))
            return refuse("the grey plane is missing or smaller than the picture");
        // Grey shares one plane three ways, so the 16-bit loop in ConvertRow needs no grey case.
        p.FGreen = p.FBlue = p.FRed;
    } else if (space == heif_colorspace_RGB && chroma == heif_chroma_444) {
        int greenBits = 0;
        int blueBits = 0;
        if (!Fetch(image, heif_channel_R, p.FWidth, p.FHeight, p.FRed.Data, p.FRed.Stride, p.FBits) ||
            !Fetch(image, heif_channel_G, p.FWidth, p.FHeight, p.FGreen.Data, p.FGreen.Stride, greenBits) ||
            !Fetch(image, heif_channel_B, p.FWidth, p.FHeight, p.FBlue.Data, p.FBlue.Stride, blueBits))
            return refuse("a colour plane is missing or smaller than the picture");
        // One sample type and one table, FTo8, serve all three colours, so their depths must match
        // exactly.
        if (greenBits != p.FBits || blueBits != p.FBits)
            return refuse("the colour planes differ in depth");
    } else {
        return refuse("the decoded picture is neither RGB planes nor grey");
    }
    if (heif_image_has_channel(image, heif_channel_Alpha)) {
        if (!Fetch(image, heif_channel_Alpha, p.FWidth, p.FHeight, p.FAlpha.Data, p.FAlpha.Stride, p.FAlphaBits))
            return refuse("the alpha plane is smaller than the picture");
        // Stored as the colour samples are: one byte up to 8 bits, two past.
        if ((p.FAlphaBits > 8) != (p.FBits > 8))
            return refuse("the alpha plane's samples are stored unlike the colour planes'");
        // Alpha has its own table because its depth may differ within the two-byte class, such as
        // 12-bit alpha beside 10-bit colour.
        if (p.FAlphaBits > 8)
            p.FAlphaTo8 = To8Table(p.FAlphaBits);
    }
    if (p.FBits > 8)
        p.FTo8 = To8Table(p.FBits);
    return planes;
}

template <class Sample>
void THeifPlanes::ConvertRow(int y, uint8_t* out) const
{
    const auto row = [y](const TPlane& plane) {
        // Stride counts bytes, so the row is found before the cast to Sample.
        return reinterpret_cast<const Sample*>(plane.Data + plane.Stride * y);
    };
    const Sample* red = row(FRed);
    const Sample* green = row(FGreen);
    const Sample* blue = row(FBlue);
    const Sample* alpha = FAlpha.Data ? row(FAlpha) : nullptr;
    const int width = FWidth;
    if constexpr (sizeof(Sample) == 1) {
        if (FGrey) {
            for (int x = 0; x < width; ++x) {
                out[4 * x + 0] = out[4 * x + 1] = out[4 * x + 2] = red[x];
                out[4 * x + 3] = alpha ? alpha[x] : 255;
            }
        } else {
            for (int x = 0; x < width; ++x) {
                out[4 * x + 0] = blue[x];
                out[4 * x + 1] = green[x];
                out[4 * x + 2] = red[x];
                out[4 * x + 3] = alpha ? alpha[x] : 255;
            }
        }
    } else {
        const uint8_t* to8 = FTo8.data();
        for (int x = 0; x < width; ++x) {
            out[4 * x + 0] = to8[blue[x]];
            out[4 * x + 1] = to8[green[x]];
            out[4 * x + 2] = to8[red[x]];
            out[4 * x + 3] = alpha ? FAlphaTo8[alpha[x]] : 255;
        }
    }
}

void THeifPlanes::ConvertRows(int from, int to, uint8_t* origin, ptrdiff_t stride) const
{
    // Clamping keeps reads inside the planes: with a height of 4, rows [-2, 9) become 0 to 3, and
    // an empty or reversed range converts nothing.
    from = std::max(from, 0);
    to = std::min(to, FHeight);
    for (int y = from; y < to; ++y) {
        // This must be the same test that Of uses to fill FTo8, as the 16-bit path reads that
        // table. The origin stays that of row 0 whatever the band.
        if (FBits > 8)
            ConvertRow<uint16_t>(y, origin + stride * y);
        else
            ConvertRow<uint8_t>(y, origin + stride * y);
    }
}

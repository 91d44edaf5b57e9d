#include "codecs/webp/TWebPImage.h"

#include "core/DeclaredSize.h"
#include "core/Exception.h"
#include "core/TByteReader.h"
#include "core/TStream.h"
#include "system/IsolatedCall.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

bool IsWebPFile(const uint8_t* data, size_t size)
{
    return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

} // namespace

IMGVIEW_GRAPHIC_CLASS_IMPL_TRAITS(TWebPImage, TBitmap, ReadWholeTraits(IsWebPFile))

namespace {

[[noreturn]] void Invalid(const std::string& why) { throw EInvalidGraphic("WebP image is not valid: " + why); }

// Why libwebp stopped, as the end of a refusal's message.
std::string Reason(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OK: return "no error";
    case VP8_STATUS_OUT_OF_MEMORY: return "the decoder ran out of memory";
    case VP8_STATUS_INVALID_PARAM: return "the decoder refused its parameters";
    case VP8_STATUS_BITSTREAM_ERROR: return "the data is corrupt";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "it uses a feature the decoder does not support";
    case VP8_STATUS_SUSPENDED:
    case VP8_STATUS_USER_ABORT: return "decoding was stopped";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the file ends before the picture does";
    }
    return "the decoder failed (status " + std::to_string(static_cast<int>(status)) + ")";
}

[[noreturn]] void Refuse(VP8StatusCode status)
{
    if (status == VP8_STATUS_OUT_OF_MEMORY)
        throw EOutOfResources("WebP image cannot be decoded: " + Reason(status));
    Invalid(Reason(status));
}

struct DemuxerDeleter {
    void operator()(WebPDemuxer* demuxer) const { WebPDemuxDelete(demuxer); }
};
using DemuxerPtr = std::unique_ptr<WebPDemuxer, DemuxerDeleter>;

struct IDecoderDeleter {
    void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};

// Frames of an animation, walked with a demuxer iterator that is always
// released.
class FrameIterator {
public:
    FrameIterator() { std::memset(&FIterator, 0, sizeof FIterator); }
    ~FrameIterator() { Release(); }
    FrameIterator(const FrameIterator&) = delete;
    FrameIterator& operator=(const FrameIterator&) = delete;
    bool Get(const WebPDemuxer* demuxer, int frame)
    {
        Release();
        FHeld = WebPDemuxGetFrame(demuxer, frame, &FIterator) != 0;
        return FHeld;
    }
    const WebPIterator& operator*() const { return FIterator; }
    const WebPIterator* operator->() const { return &FIterator; }

private:
    void Release()
    {
        if (FHeld)
            WebPDemuxReleaseIterator(&FIterator);
        FHeld = false;
    }
    WebPIterator FIterator;
    bool FHeld = false;
};

// How much of the data the incremental decoder is handed at a time: about
// a sixty-fourth of it, 4 to 256 KiB, so that a decode asks whether it was
// abandoned often enough however well the picture compresses.
size_t FeedStep(size_t size) { return std::clamp<size_t>(size / 64, size_t{4} << 10, size_t{256} << 10); }

// Decodes one bitstream (a whole still file, or the chunks of an animation
// frame) of width x height pixels into rows stride bytes apart from pixels:
// blue, green, red, alpha, straight. Returns how many rows, from the top,
// hold decoded pixels: height when the picture is whole, fewer when the data
// ends early; 0 when it stopped because it was abandoned. Raises for corrupt
// data, and for data that ends before the first row.
//
// Note: libwebp can also scale while it decodes
// (WebPDecoderConfig.options.use_scaling with scaled_width/scaled_height):
// a picture fitted to the window could be decoded straight at the fitted
// size, with no full-size bitmap. The window shrinks a whole bitmap today.
int DecodeInto(const uint8_t* data, size_t size, uint8_t* pixels, int width, int height, int64_t stride,
               TAbandonFlag& abandon)
{
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        throw EInvalidGraphic("WebP image cannot be decoded: the decoder library does not match its headers");
    config.output.colorspace = MODE_BGRA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels;
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = static_cast<size_t>(stride) * static_cast<size_t>(height - 1) +
                                static_cast<size_t>(width) * 4;

    // A whole picture: the incremental decoder takes the bytes a step at a
    // time, the flag asked between two, and makes the same pixels as one
    // plain decode (WebPDecode).
    {
        const std::unique_ptr<WebPIDecoder, IDecoderDeleter> decoder(WebPIDecode(nullptr, 0, &config));
        if (!decoder)
            throw EOutOfResources("WebP image cannot be decoded: the decoder ran out of memory");
        const size_t step = FeedStep(size);
        for (size_t fed = 0; fed < size;) {
            if (!abandon.Proceed())
                return 0;
            fed += std::min(step, size - fed);
            const VP8StatusCode status = WebPIUpdate(decoder.get(), data, fed);
            if (status == VP8_STATUS_OK)
                return height;
            if (status != VP8_STATUS_SUSPENDED)
                break;
        }
    }
    if (!abandon.Proceed())
        return 0;

    // Damaged, or short of data: the plain decode says which, as it always
    // has (it also takes a RIFF size past the end of whole image data).
    const VP8StatusCode status = WebPDecode(data, size, &config);
    if (status == VP8_STATUS_OK)
        return height;
    if (status != VP8_STATUS_NOT_ENOUGH_DATA)
        Refuse(status);

    // The data ends early (the plain decode refuses that before or while
    // decoding): the incremental decoder takes what there is and keeps the
    // rows that arrived.
    const std::unique_ptr<WebPIDecoder, IDecoderDeleter> decoder(WebPIDecode(nullptr, 0, &config));
    if (!decoder)
        throw EOutOfResources("WebP image cannot be decoded: the decoder ran out of memory");
    const VP8StatusCode partial = WebPIUpdate(decoder.get(), data, size);
    if (partial != VP8_STATUS_OK && partial != VP8_STATUS_SUSPENDED)
        Refuse(partial);
    int rows = 0;
    if (!WebPIDecGetRGB(decoder.get(), &rows, nullptr, nullptr, nullptr) || rows <= 0)
        Invalid("the file ends before the first row of pixels");
    return partial == VP8_STATUS_OK ? height : std::min(rows, height);
}

// What an animation's frames are, from the image chunk that opens each ANMF
// chunk's frame data: all lossy (VP8, with or without ALPH), all lossless
// (VP8L), or mixed. One walk over the chunks: the demuxer finds a frame by
// walking its list from the first, which over every frame would take time
// growing with the square of their number.
TWebPCompression FrameKinds(const std::vector<uint8_t>& file)
{
    const TByteReader reader(file);
    const auto id = [&](uint64_t at, const char* fourcc) { return std::memcmp(file.data() + at, fourcc, 4) == 0; };
    constexpr uint64_t kChunkHeader = 8;
    constexpr uint64_t kFrameHeader = 16; // offset, size, duration, flags
    bool lossy = false;
    bool lossless = false;
    for (uint64_t at = 12; reader.Holds(at, kChunkHeader);) {
        const uint64_t size = reader.U32(at + 4);
        const uint64_t end = std::min<uint64_t>(at + kChunkHeader + size, file.size());
        if (id(at, "ANMF"))
            for (uint64_t sub = at + kChunkHeader + kFrameHeader; sub + kChunkHeader <= end;) {
                if (id(sub, "VP8 ") || id(sub, "ALPH")) {
                    lossy = true;
                    break;
                }
                if (id(sub, "VP8L")) {
                    lossless = true;
                    break;
                }
                const uint64_t subSize = reader.U32(sub + 4);
                sub += kChunkHeader + subSize + (subSize & 1);
            }
        at += kChunkHeader + size + (size & 1);
    }
    return lossy && lossless ? TWebPCompression::Mixed
           : lossless        ? TWebPCompression::Lossless
                             : TWebPCompression::Lossy;
}

std::string CompressionName(TWebPCompression compression)
{
    switch (compression) {
    case TWebPCompression::Lossy: return "Lossy";
    case TWebPCompression::Lossless: return "Lossless";
    case TWebPCompression::Mixed: return "Mixed";
    }
    return "Lossy";
}

} // namespace

TWebPImage::~TWebPImage() = default;

void TWebPImage::ResetFacts()
{
    FHasAlpha = false;
    FAnimated = false;
    FComplete = true;
    FComposed = false;
    FFrameCount = 0;
    FCompression = TWebPCompression::Lossy;
}

void TWebPImage::LoadFromStream(TStream& stream)
{
    const std::vector<uint8_t> bytes = TByteReader::ReadRest(stream, kMaxFileBytes, "WebP file");
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    if (!IsWebPFile(data, size))
        Invalid(size < 12 ? "the file is shorter than its 12-byte RIFF header"
                          : "the file does not start with a RIFF header of type WEBP");

    WebPBitstreamFeatures features;
    if (const VP8StatusCode status = WebPGetFeatures(data, size, &features); status != VP8_STATUS_OK)
        Invalid(status == VP8_STATUS_NOT_ENOUGH_DATA ? "the file ends inside its headers" : Reason(status));
    const int width = features.width;
    const int height = features.height;
    const bool animated = features.has_animation != 0;
    const int64_t perByte =
        !animated && features.format == 1 ? kLossyPixelsPerByte : kLosslessPixelsPerByte;
    if (!DeclaredSizeFits(width, height, static_cast<int64_t>(size), perByte))
        Invalid(DeclaredSizeReason(width, height, static_cast<int64_t>(size)));

    // What is decoded: the whole file, or the first frame's chunks at its
    // place on the canvas.
    const uint8_t* bitstream = data;
    size_t bitstreamSize = size;
    int left = 0;
    int top = 0;
    int frameWidth = width;
    int frameHeight = height;
    int frames = 1;
    TWebPCompression compression = features.format == 2 ? TWebPCompression::Lossless : TWebPCompression::Lossy;
    DemuxerPtr demuxer;
    FrameIterator first;
    if (animated) {
        const WebPData whole{data, size};
        WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
        demuxer.reset(WebPDemuxPartial(&whole, &state));
        if (!demuxer)
            Invalid("the animation's chunks are corrupt");
        frames = static_cast<int>(WebPDemuxGetI(demuxer.get(), WEBP_FF_FRAME_COUNT));
        if (frames < 1 || !first.Get(demuxer.get(), 1))
            Invalid(state == WEBP_DEMUX_DONE ? "the animation has no frames" : "the file ends before the first frame");
        compression = FrameKinds(bytes);

        WebPBitstreamFeatures own;
        if (const VP8StatusCode status = WebPGetFeatures(first->fragment.bytes, first->fragment.size, &own);
            status != VP8_STATUS_OK)
            Invalid("the first frame: " + (status == VP8_STATUS_NOT_ENOUGH_DATA ? std::string("its headers are cut short")
                                                                              : Reason(status)));
        left = first->x_offset;
        top = first->y_offset;
        frameWidth = own.width;
        frameHeight = own.height;
        if (left < 0 || top < 0 || frameWidth < 1 || frameHeight < 1 || frameWidth > width - left ||
            frameHeight > height - top)
            Invalid("the first frame (" + std::to_string(frameWidth) + " x " + std::to_string(frameHeight) + " at " +
                    std::to_string(left) + ", " + std::to_string(top) + ") does not lie inside the " +
                    std::to_string(width) + " x " + std::to_string(height) + " canvas");
        bitstream = first->fragment.bytes;
        bitstreamSize = first->fragment.size;
    }
    const bool coversCanvas = left == 0 && top == 0 && frameWidth == width && frameHeight == height;

    // All zero: transparent black, the canvas under an animation's first
    // frame and the rows a short file leaves out.
    SetSize(width, height, pf32bit);
    ResetFacts();
    Progress(this, psStarting, 0, false, TRect{}, std::string());
    try {
        const int64_t stride = BytesPerLine();
        uint8_t* origin = ScanLine(top) + static_cast<ptrdiff_t>(left) * 4;
        // Decoded on a thread of its own while this one keeps answering;
        // the rows are the worker's until it ends.
        TAbandonFlag abandon;
        int rows = 0;
        // How far it is: the pieces of input fed to the decoder.
        const size_t step = FeedStep(bitstreamSize);
        const int64_t pieces = static_cast<int64_t>((bitstreamSize + step - 1) / step);
        RunOnOwnThread([&] { rows = DecodeInto(bitstream, bitstreamSize, origin, frameWidth, frameHeight, stride, abandon); },
                       [&] { abandon.Raise(); },
                       [&] {
                           const int64_t percent =
                               pieces > 0 ? std::min<int64_t>(abandon.Steps() * 100 / pieces, 100) : 0;
                           Progress(this, psRunning, static_cast<uint8_t>(percent), false, TRect{}, std::string());
                       });
        // Written on another thread: a drawing made of them meanwhile is stale.
        ScanLine(0);
        FHasAlpha = features.has_alpha != 0 || !coversCanvas;
        FAnimated = animated;
        FFrameCount = frames;
        FCompression = compression;
        FComplete = rows == frameHeight;
        // libwebp writes 255 for a lossy picture without alpha; lossless
        // data carries alpha bytes of its own even where the header says the
        // picture has none (pixels past a palette's end come out
        // transparent), and rows a short file leaves out are zero.
        if (!FHasAlpha && (features.format != 1 || !FComplete))
            MakeOpaque();
    } catch (...) {
        Clear();
        ResetFacts();
        Progress(this, psEnding, 0, false, TRect{}, std::string());
        throw;
    }
    Progress(this, psEnding, 100, false, TRect{}, std::string());
    Changed(this);
}

void TWebPImage::MakeOpaque()
{
    // A word at a time, which the compiler vectorises: the alpha byte is the
    // last of each pixel's four.
    constexpr uint32_t kAlpha = std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;
    const size_t width = static_cast<size_t>(GetWidth());
    for (int y = 0; y < GetHeight(); ++y) {
        uint8_t* row = ScanLine(y);
        for (size_t x = 0; x < width; ++x) {
            uint32_t pixel;
            std::memcpy(&pixel, row + 4 * x, 4);
            pixel |= kAlpha;
            std::memcpy(row + 4 * x, &pixel, 4);
        }
    }
}

void TWebPImage::ComposeOver(uint32_t background)
{
    if (!FHasAlpha || FComposed || GetEmpty())
        return;
    FComposed = true;
    DrawStraightAlphaOver(background);
}

std::vector<TGraphicFact> TWebPImage::Facts() const
{
    if (GetEmpty())
        return {};
    std::vector<TGraphicFact> facts = {
        {"Compression", CompressionName(FCompression)},
        {"Alpha", FHasAlpha ? "Yes" : "No"},
        {"Animated", FAnimated ? "Yes" : "No"},
    };
    if (FAnimated)
        facts.push_back({"Frames", std::to_string(FFrameCount)});
    if (!FComplete)
        facts.push_back({"Complete", "No: the file ends before the picture does"});
    return facts;
}

#include "codecs/webp/TWebPImage.h"

#include "core/DeclaredSize.h"
#include "core/Exception.h"
#include "core/TByteReader.h"
#include "core/TStoredBytes.h"
#include "core/TStream.h"
#include "graphics/Orientation.h"
#include "graphics/TBitmap.h"
#include "graphics/TExifReader.h"
#include "graphics/TXmpReader.h"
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

IMGVIEW_GRAPHIC_CLASS_IMPL_TRAITS(TWebPImage, TGraphic, StreamedTraits(IsWebPFile))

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

// Whether the next piece of input may be decoded: a prepared decode asks its
// cancel flag, one on the window's thread the abandon flag of its worker.
struct TGate {
    const std::atomic<bool>* Cancel = nullptr;
    TAbandonFlag* Abandon = nullptr;
    bool Proceed() const { return Cancel ? !Cancel->load(std::memory_order_relaxed) : Abandon->Proceed(); }
};

// Runs work (given the gate to ask) on a thread of its own when on the
// window's thread (no cancel flag), so that the window keeps answering and
// is told how far it is (report, with a percentage of steps pieces of
// input); a prepared decode is on a thread of its own already.
template <class Work, class Report>
void RunGated(const std::atomic<bool>* cancel, int64_t steps, Work&& work, Report&& report)
{
    if (cancel) {
        work(TGate{cancel, nullptr});
        return;
    }
    TAbandonFlag abandon;
    RunOnOwnThread([&] { work(TGate{nullptr, &abandon}); }, [&] { abandon.Raise(); },
                   [&] { report(steps > 0 ? std::min<int64_t>(abandon.Steps() * 100 / steps, 100) : 0); });
}

// How much of the data the incremental decoder is handed at a time: about
// a sixty-fourth of it, 4 to 256 KiB, so that a decode asks whether it was
// abandoned often enough however well the picture compresses.
size_t FeedStep(size_t size) { return std::clamp<size_t>(size / 64, size_t{4} << 10, size_t{256} << 10); }

// Decodes one bitstream (a whole still file, or the chunks of an animation
// frame) of width x height pixels into rows stride bytes apart from pixels:
// blue, green, red, alpha, straight (or premultiplied), at scaledWidth x
// scaledHeight when given. Returns how many rows, from the top,
// hold decoded pixels: height when the picture is whole, fewer when the data
// ends early; 0 when it stopped because it was abandoned. Raises for corrupt
// data, and for data that ends before the first row.
int DecodeInto(const uint8_t* data, size_t size, uint8_t* pixels, int width, int height, int64_t stride,
               const TGate& abandon, int scaledWidth = 0, int scaledHeight = 0, bool premultiplied = false)
{
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        throw EInvalidGraphic("WebP image cannot be decoded: the decoder library does not match its headers");
    config.output.colorspace = premultiplied ? MODE_bgrA : MODE_BGRA;
    config.options.use_threads = 1;
    if (scaledWidth > 0) {
        config.options.use_scaling = 1;
        config.options.scaled_width = scaledWidth;
        config.options.scaled_height = scaledHeight;
        width = scaledWidth;
        height = scaledHeight;
    }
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

// The file's bytes in memory, as libwebp needs them.
std::vector<uint8_t> ReadAll(const TStoredBytes& data)
{
    if (data.Size() > TWebPImage::kMaxFileBytes)
        throw EOutOfResources("WebP file of " + std::to_string(data.Size()) + " bytes is larger than the " +
                              std::to_string(TWebPImage::kMaxFileBytes >> 20) + " MB this viewer reads");
    std::vector<uint8_t> bytes(static_cast<size_t>(data.Size()));
    bytes.resize(data.Read(0, bytes.data(), bytes.size()));
    return bytes;
}

// What the headers say, and where the picture to decode lies: the whole
// still file, or the first frame's chunks at their place on the canvas.
// Refuses what the headers give away.
struct TWebPLayout {
    std::vector<uint8_t> Bytes;
    WebPBitstreamFeatures Features{};
    int Width = 0;
    int Height = 0;
    bool Animated = false;
    int Frames = 1;
    TWebPCompression Compression = TWebPCompression::Lossy;
    const uint8_t* Bitstream = nullptr;
    size_t BitstreamSize = 0;
    int Left = 0;
    int Top = 0;
    int FrameWidth = 0;
    int FrameHeight = 0;
    DemuxerPtr Demuxer;
    FrameIterator First;

    explicit TWebPLayout(const TStoredBytes& data) : Bytes(ReadAll(data))
    {
        const uint8_t* bytes = Bytes.data();
        const size_t size = Bytes.size();
        if (!IsWebPFile(bytes, size))
            Invalid(size < 12 ? "the file is shorter than its 12-byte RIFF header"
                              : "the file does not start with a RIFF header of type WEBP");
        if (const VP8StatusCode status = WebPGetFeatures(bytes, size, &Features); status != VP8_STATUS_OK)
            Invalid(status == VP8_STATUS_NOT_ENOUGH_DATA ? "the file ends inside its headers" : Reason(status));
        Width = Features.width;
        Height = Features.height;
        Animated = Features.has_animation != 0;
        const int64_t perByte =
            !Animated && Features.format == 1 ? TWebPImage::kLossyPixelsPerByte : TWebPImage::kLosslessPixelsPerByte;
        if (!DeclaredSizeFits(Width, Height, static_cast<int64_t>(size), perByte))
            Invalid(DeclaredSizeReason(Width, Height, static_cast<int64_t>(size)));

        Bitstream = bytes;
        BitstreamSize = size;
        FrameWidth = Width;
        FrameHeight = Height;
        Compression = Features.format == 2 ? TWebPCompression::Lossless : TWebPCompression::Lossy;
        if (!Animated)
            return;
        const WebPData whole{bytes, size};
        WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
        Demuxer.reset(WebPDemuxPartial(&whole, &state));
        if (!Demuxer)
            Invalid("the animation's chunks are corrupt");
        Frames = static_cast<int>(WebPDemuxGetI(Demuxer.get(), WEBP_FF_FRAME_COUNT));
        if (Frames < 1 || !First.Get(Demuxer.get(), 1))
            Invalid(state == WEBP_DEMUX_DONE ? "the animation has no frames" : "the file ends before the first frame");
        Compression = FrameKinds(Bytes);

        WebPBitstreamFeatures own;
        if (const VP8StatusCode status = WebPGetFeatures(First->fragment.bytes, First->fragment.size, &own);
            status != VP8_STATUS_OK)
            Invalid("the first frame: " + (status == VP8_STATUS_NOT_ENOUGH_DATA ? std::string("its headers are cut short")
                                                                              : Reason(status)));
        Left = First->x_offset;
        Top = First->y_offset;
        FrameWidth = own.width;
        FrameHeight = own.height;
        if (Left < 0 || Top < 0 || FrameWidth < 1 || FrameHeight < 1 || FrameWidth > Width - Left ||
            FrameHeight > Height - Top)
            Invalid("the first frame (" + std::to_string(FrameWidth) + " x " + std::to_string(FrameHeight) + " at " +
                    std::to_string(Left) + ", " + std::to_string(Top) + ") does not lie inside the " +
                    std::to_string(Width) + " x " + std::to_string(Height) + " canvas");
        Bitstream = First->fragment.bytes;
        BitstreamSize = First->fragment.size;
    }

    // The pieces of input the decoder is fed: how far it is.
    int64_t Pieces() const
    {
        const size_t step = FeedStep(BitstreamSize);
        return static_cast<int64_t>((BitstreamSize + step - 1) / step);
    }
    bool CoversCanvas() const { return Left == 0 && Top == 0 && FrameWidth == Width && FrameHeight == Height; }
    bool HasAlpha() const { return Features.has_alpha != 0 || !CoversCanvas(); }
};

// Sets the alpha byte of count pixels to 255, a word at a time, which the
// compiler vectorises: the alpha byte is the last of each pixel's four.
void MakeOpaque(uint8_t* row, size_t count)
{
    constexpr uint32_t kAlpha = std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;
    for (size_t x = 0; x < count; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, row + 4 * x, 4);
        pixel |= kAlpha;
        std::memcpy(row + 4 * x, &pixel, 4);
    }
}

} // namespace

TWebPImage::~TWebPImage() { StopPreparedDecode(); }

void TWebPImage::ResetFacts()
{
    FHasAlpha = false;
    FAnimated = false;
    FComplete = true;
    FFrameCount = 0;
    FCompression = TWebPCompression::Lossy;
}

namespace {

// The block of the file's EXIF chunk (an extended file's), read through
// libwebp's demuxer, which checks each chunk's size against the file, with
// the orientation of its XMP chunk when the block has none; null when there
// is neither.
std::shared_ptr<const TExifData> ReadExif(const std::vector<uint8_t>& bytes)
{
    const WebPData whole{bytes.data(), bytes.size()};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    const DemuxerPtr demuxer(WebPDemuxPartial(&whole, &state));
    if (!demuxer)
        return nullptr;
    const uint32_t flags = WebPDemuxGetI(demuxer.get(), WEBP_FF_FORMAT_FLAGS);
    std::shared_ptr<const TExifData> exif;
    WebPChunkIterator chunk{};
    if ((flags & EXIF_FLAG) && WebPDemuxGetChunk(demuxer.get(), "EXIF", 1, &chunk))
        exif = std::make_shared<const TExifData>(TExifReader::Read(chunk.chunk.bytes, chunk.chunk.size));
    WebPDemuxReleaseChunkIterator(&chunk);
    if ((flags & XMP_FLAG) && !(exif && exif->OrientationEntry) &&
        WebPDemuxGetChunk(demuxer.get(), "XMP ", 1, &chunk)) {
        exif = TXmpReader::WithOrientation(std::move(exif),
                                           TXmpReader::Orientation(chunk.chunk.bytes, chunk.chunk.size));
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    return exif;
}

// The ICCP chunk's profile, when the file has one: the chunks are walked
// from the RIFF header, each step bounded by the file.
std::shared_ptr<const TColorProfile> WebPColours(const std::vector<uint8_t>& file)
{
    const auto le32 = [&](size_t at) {
        return uint32_t{file[at]} | uint32_t{file[at + 1]} << 8 | uint32_t{file[at + 2]} << 16 |
               uint32_t{file[at + 3]} << 24;
    };
    for (uint64_t at = 12; at + 8 <= file.size();) {
        const uint64_t size = le32(static_cast<size_t>(at) + 4);
        if (std::memcmp(file.data() + at, "ICCP", 4) == 0) {
            if (size > file.size() - at - 8)
                return TColorProfile::Ignored("the ICCP chunk is cut short");
            const auto begin = file.begin() + static_cast<ptrdiff_t>(at + 8);
            return TColorProfile::FromIcc(std::vector<uint8_t>(begin, begin + static_cast<ptrdiff_t>(size)));
        }
        // The profile comes before the picture's data.
        if (std::memcmp(file.data() + at, "VP8 ", 4) == 0 || std::memcmp(file.data() + at, "VP8L", 4) == 0 ||
            std::memcmp(file.data() + at, "ANMF", 4) == 0)
            break;
        at += 8 + size + (size & 1);
    }
    return nullptr;
}

} // namespace

TStreamedImage::TSize TWebPImage::ReadHeader(const TStoredBytes& data)
{
    const TWebPLayout layout(data);
    SetColorProfile(WebPColours(layout.Bytes));
    FHasAlpha = layout.HasAlpha();
    FAnimated = layout.Animated;
    FFrameCount = layout.Frames;
    FCompression = layout.Compression;
    std::shared_ptr<const TExifData> exif = ReadExif(layout.Bytes);
    const int orientation = exif ? ValidOrientation(exif->Orientation) : 1;
    SetExif(std::move(exif));
    return {layout.Width, layout.Height, orientation};
}

void TWebPImage::DecodeRows(const TStoredBytes& data, TStreamedRows& rows, const std::atomic<bool>* cancel)
{
    const TWebPLayout layout(data);
    // The frame decoded into rows of its own (all zero: transparent black,
    // the rows a short file leaves out), then handed over on the canvas.
    TBitmap frame;
    frame.SetSize(layout.FrameWidth, layout.FrameHeight, pf32bit);
    int decoded = 0;
    RunGated(
        cancel, layout.Pieces(),
        [&](const TGate& gate) {
            decoded = DecodeInto(layout.Bitstream, layout.BitstreamSize, frame.ScanLine(0), layout.FrameWidth,
                                 layout.FrameHeight, frame.BytesPerLine(), gate);
        },
        [&](int64_t percent) { Progress(this, psRunning, static_cast<uint8_t>(percent), false, TRect{}, std::string()); });
    if (decoded == 0)
        return; // abandoned
    // libwebp writes 255 for a lossy picture without alpha; lossless data
    // carries alpha bytes of its own even where the header says the picture
    // has none (pixels past a palette's end come out transparent), and rows
    // a short file leaves out are zero.
    const bool opaque = !layout.HasAlpha() && (layout.Features.format != 1 || decoded < layout.FrameHeight);
    if (!cancel)
        FComplete = decoded == layout.FrameHeight;
    // A frame that is the whole picture becomes the rows' bitmap as it is.
    if (layout.CoversCanvas()) {
        if (opaque)
            for (int y = 0; y < layout.FrameHeight; ++y)
                MakeOpaque(frame.ScanLine(y), static_cast<size_t>(layout.FrameWidth));
        if (rows.TakeWhole(frame))
            return;
    }
    const size_t rowBytes = size_t{4} * static_cast<size_t>(layout.Width);
    for (int y = 0; y < layout.Height; ++y) {
        uint8_t* row = rows.Row(y);
        const int inFrame = y - layout.Top;
        if (inFrame >= 0 && inFrame < layout.FrameHeight) {
            if (!layout.CoversCanvas())
                std::memset(row, 0, rowBytes);
            std::memcpy(row + size_t{4} * static_cast<size_t>(layout.Left), frame.ScanLine(inFrame),
                        size_t{4} * static_cast<size_t>(layout.FrameWidth));
        } else {
            std::memset(row, 0, rowBytes);
        }
        if (opaque)
            MakeOpaque(row, static_cast<size_t>(layout.Width));
        rows.RowDone(y);
    }
}

bool TWebPImage::DecodeScaled(const TStoredBytes& data, uint8_t* pixels, ptrdiff_t stride, int width, int height,
                              std::optional<uint32_t> background, const std::atomic<bool>* cancel)
{
    const TWebPLayout layout(data);
    // An animation's first frame may lie anywhere on its canvas; a lossy
    // picture's alpha is scaled apart from its colours, which would weigh a
    // clear pixel's colour as much as an opaque one's: both averaged.
    if (!layout.CoversCanvas() || (layout.HasAlpha() && layout.Features.format != 2))
        return false;
    // Alpha comes premultiplied, which is what the scaling averages, and is
    // then drawn over the background.
    RunGated(
        cancel, layout.Pieces(),
        [&](const TGate& gate) {
            DecodeInto(layout.Bitstream, layout.BitstreamSize, pixels, layout.Width, layout.Height, stride, gate,
                       width, height, background.has_value());
        },
        [&](int64_t percent) { Progress(this, psRunning, static_cast<uint8_t>(percent), false, TRect{}, std::string()); });
    const unsigned back[3] = {background ? (*background & 0xFF) : 0, background ? ((*background >> 8) & 0xFF) : 0,
                              background ? ((*background >> 16) & 0xFF) : 0};
    for (int y = 0; y < height; ++y) {
        uint8_t* p = pixels + stride * y;
        if (background) {
            for (int x = 0; x < width; ++x, p += 4) {
                const unsigned a = p[3];
                for (int c = 0; c < 3; ++c)
                    p[c] = static_cast<uint8_t>(std::min(255u, p[c] + (back[c] * (255 - a) + 127) / 255));
                p[3] = 255;
            }
        } else {
            MakeOpaque(p, static_cast<size_t>(width));
        }
    }
    return true;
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
    if (IsDecoded() && !FComplete)
        facts.push_back({"Complete", "No: the file ends before the picture does"});
    return facts;
}

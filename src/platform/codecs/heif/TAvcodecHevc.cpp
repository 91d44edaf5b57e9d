#include "codecs/heif/TAvcodecHevc.h"

#include "codecs/heif/LibrarySymbol.h"
#include "codecs/heif/THEIFImage.h"
#include "core/DeclaredSize.h"

#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}


#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The functions taken from libavcodec and libavutil once they are opened.
// The structures they pass are those of the major versions the build's
// headers describe; a library of another major version is not used.
struct TLibav {
    bool Loaded = false;
    unsigned (*avcodec_version)();
    unsigned (*avutil_version)();
    const AVCodec* (*avcodec_find_decoder)(enum AVCodecID);
    AVCodecContext* (*avcodec_alloc_context3)(const AVCodec*);
    int (*avcodec_open2)(AVCodecContext*, const AVCodec*, AVDictionary**);
    void (*avcodec_free_context)(AVCodecContext**);
    int (*avcodec_send_packet)(AVCodecContext*, const AVPacket*);
    int (*avcodec_receive_frame)(AVCodecContext*, AVFrame*);
    AVPacket* (*av_packet_alloc)();
    void (*av_packet_free)(AVPacket**);
    AVFrame* (*av_frame_alloc)();
    void (*av_frame_free)(AVFrame**);
    void* (*av_mallocz)(size_t);
    const AVPixFmtDescriptor* (*av_pix_fmt_desc_get)(enum AVPixelFormat);
    void (*av_log_set_level)(int);
    int (*av_strerror)(int, char*, size_t);
    const AVCodec* Hevc = nullptr;
};

TLibav gLibav;
std::once_flag gLoadOnce;
std::once_flag gRegisterOnce;
std::atomic<bool> gPreferred{true};
std::atomic<int64_t> gDecoded{0};

// Opens the libraries (kept open for the program's life) and takes the
// functions; leaves gLibav.Loaded false when any of it is missing.
void Load()
{
    void* avutil = dlopen("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    if (!avutil)
        return;
    void* avcodec = dlopen("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    if (!avcodec)
        return;
    TLibav& l = gLibav;
    const bool all = TakeSymbol(avcodec, "avcodec_version", l.avcodec_version) &&
                     TakeSymbol(avutil, "avutil_version", l.avutil_version) &&
                     TakeSymbol(avcodec, "avcodec_find_decoder", l.avcodec_find_decoder) &&
                     TakeSymbol(avcodec, "avcodec_alloc_context3", l.avcodec_alloc_context3) &&
                     TakeSymbol(avcodec, "avcodec_open2", l.avcodec_open2) &&
                     TakeSymbol(avcodec, "avcodec_free_context", l.avcodec_free_context) &&
                     TakeSymbol(avcodec, "avcodec_send_packet", l.avcodec_send_packet) &&
                     TakeSymbol(avcodec, "avcodec_receive_frame", l.avcodec_receive_frame) &&
                     TakeSymbol(avcodec, "av_packet_alloc", l.av_packet_alloc) &&
                     TakeSymbol(avcodec, "av_packet_free", l.av_packet_free) &&
                     TakeSymbol(avutil, "av_frame_alloc", l.av_frame_alloc) &&
                     TakeSymbol(avutil, "av_frame_free", l.av_frame_free) &&
                     TakeSymbol(avutil, "av_mallocz", l.av_mallocz) &&
                     TakeSymbol(avutil, "av_pix_fmt_desc_get", l.av_pix_fmt_desc_get) &&
                     TakeSymbol(avutil, "av_log_set_level", l.av_log_set_level) &&
                     TakeSymbol(avutil, "av_strerror", l.av_strerror);
    if (!all || l.avcodec_version() >> 16 != LIBAVCODEC_VERSION_MAJOR ||
        l.avutil_version() >> 16 != LIBAVUTIL_VERSION_MAJOR)
        return;
    l.Hevc = l.avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!l.Hevc)
        return;
    // A damaged picture is told through libheif's error, not on stderr.
    l.av_log_set_level(AV_LOG_QUIET);
    l.Loaded = true;
}

bool Loaded()
{
    std::call_once(gLoadOnce, Load);
    return gLibav.Loaded;
}

// The threads libavcodec decodes a picture's rows on: one a core. A
// picture coded with wavefronts (x265's default) has its CTB rows decoded
// side by side; one without, on one thread whatever this says.
int DecodingThreads()
{
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

constexpr size_t kPadding = AV_INPUT_BUFFER_PADDING_SIZE;

// libheif hands over the parameter sets and the picture's slices as NAL
// units each led by its size in 4 bytes, as libde265's plugin takes them.
// libavcodec reads them so when its extra data is an hvcC record naming a
// 4-byte length and no parameter sets of its own: the 21 bytes before the
// length's byte are not read.
constexpr uint8_t kHvcc[23] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0};

struct TDecoder {
    std::vector<uint8_t> Data;
};

heif_error Ok() { return {heif_error_Ok, heif_suberror_Unspecified, "Success"}; }

// libheif copies an error's message before the plugin's next call on the
// same thread; grid tiles decode on several threads, each with its own.
heif_error Failure(heif_error_code code, heif_suberror_code subcode, const std::string& message)
{
    thread_local std::string said;
    said = message;
    return {code, subcode, said.c_str()};
}

heif_error LibavFailure(int error, const char* what)
{
    if (error == AVERROR(ENOMEM))
        return Failure(heif_error_Memory_allocation_error, heif_suberror_Unspecified,
                       std::string("libavcodec ran out of memory ") + what);
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (gLibav.av_strerror(error, text, sizeof text) < 0)
        std::snprintf(text, sizeof text, "error %d", error);
    return Failure(heif_error_Decoder_plugin_error, heif_suberror_Unspecified,
                   std::string("libavcodec ") + what + ": " + text);
}

// The decoded frame as libheif's planes: Y, Cb, Cr (or Y alone), each copied
// row by row, with the frame's colour description.
heif_error ToHeifImage(const AVFrame& frame, heif_image** out)
{
    const AVPixFmtDescriptor* format = gLibav.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    const int components = format ? format->nb_components : 0;
    constexpr uint64_t kRefused = AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                                  AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_FLOAT;
    if (!format || (components != 1 && components != 3) || (format->flags & kRefused) ||
        (components == 3 && !(format->flags & AV_PIX_FMT_FLAG_PLANAR)))
        return Failure(heif_error_Unsupported_feature, heif_suberror_Unsupported_color_conversion,
                       "libavcodec decoded the picture to a pixel layout this viewer does not take");
    const int bits = format->comp[0].depth;
    for (int c = 1; c < components; ++c)
        if (format->comp[c].depth != bits)
            return Failure(heif_error_Unsupported_feature, heif_suberror_Unsupported_color_conversion,
                           "Channels with different number of bits per pixel are not supported");
    if (bits < 8 || bits > 16)
        return Failure(heif_error_Unsupported_feature, heif_suberror_Unsupported_color_conversion,
                       "libavcodec decoded " + std::to_string(bits) + "-bit samples");
    const bool grey = components == 1;
    heif_chroma chroma = heif_chroma_monochrome;
    if (!grey) {
        const int w = format->log2_chroma_w;
        const int h = format->log2_chroma_h;
        if (w == 1 && h == 1)
            chroma = heif_chroma_420;
        else if (w == 1 && h == 0)
            chroma = heif_chroma_422;
        else if (w == 0 && h == 0)
            chroma = heif_chroma_444;
        else
            return Failure(heif_error_Unsupported_feature, heif_suberror_Unsupported_color_conversion,
                           "libavcodec decoded an unusual chroma subsampling");
    }
    if (frame.width < 1 || frame.height < 1)
        return Failure(heif_error_Decoder_plugin_error, heif_suberror_Invalid_image_size,
                       "libavcodec decoded a picture without a size");

    heif_image* image = nullptr;
    if (const heif_error error = heif_image_create(frame.width, frame.height,
                                                   grey ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
                                                   chroma, &image);
        error.code != heif_error_Ok)
        return error;
    // The frame's planes are Y, Cb, Cr in this order for every layout taken
    // here (for 4:4:4 coded as GBR, libavcodec's G, B, R are the coded Y, Cb, Cr).
    const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    const int bytesPerSample = bits > 8 ? 2 : 1;
    for (int c = 0; c < components; ++c) {
        const int shiftW = c == 0 ? 0 : format->log2_chroma_w;
        const int shiftH = c == 0 ? 0 : format->log2_chroma_h;
        const int width = -((-frame.width) >> shiftW);
        const int height = -((-frame.height) >> shiftH);
        if (const heif_error error = heif_image_add_plane(image, channels[c], width, height, bits);
            error.code != heif_error_Ok) {
            heif_image_release(image);
            return error;
        }
        int stride = 0;
        uint8_t* to = heif_image_get_plane(image, channels[c], &stride);
        const uint8_t* from = frame.data[c];
        if (!to || !from) {
            heif_image_release(image);
            return Failure(heif_error_Memory_allocation_error, heif_suberror_Unspecified,
                           "libheif could not hold the decoded picture");
        }
        const size_t rowBytes = static_cast<size_t>(width) * bytesPerSample;
        for (int y = 0; y < height; ++y)
            std::memcpy(to + static_cast<ptrdiff_t>(y) * stride, from + static_cast<ptrdiff_t>(y) * frame.linesize[c],
                        rowBytes);
    }

    // The bitstream's colour description, as libde265's plugin gives it:
    // libheif uses it where the file has no colour box of its own.
    heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
    if (nclx) {
        heif_nclx_color_profile_set_color_primaries(nclx, static_cast<uint16_t>(frame.color_primaries));
        heif_nclx_color_profile_set_transfer_characteristics(nclx, static_cast<uint16_t>(frame.color_trc));
        heif_nclx_color_profile_set_matrix_coefficients(nclx, static_cast<uint16_t>(frame.colorspace));
        nclx->full_range_flag = frame.color_range == AVCOL_RANGE_JPEG;
        heif_image_set_nclx_color_profile(image, nclx);
        heif_nclx_color_profile_free(nclx);
    }
    *out = image;
    return Ok();
}

const char* PluginName() { return "libavcodec HEVC decoder"; }

int DoesSupportFormat(heif_compression_format format)
{
    if (format != heif_compression_HEVC || !gPreferred.load(std::memory_order_relaxed))
        return 0;
    return Loaded() ? TAvcodecHevc::kPriority : 0;
}

heif_error NewDecoder(void** decoder)
{
    auto* made = new (std::nothrow) TDecoder;
    if (!made)
        return Failure(heif_error_Memory_allocation_error, heif_suberror_Unspecified, "no memory for the decoder");
    *decoder = made;
    return Ok();
}

void FreeDecoder(void* decoder) { delete static_cast<TDecoder*>(decoder); }

heif_error PushData(void* decoder, const void* data, size_t size)
{
    std::vector<uint8_t>& bytes = static_cast<TDecoder*>(decoder)->Data;
    if (size > static_cast<size_t>(INT_MAX) - kPadding - bytes.size())
        return Failure(heif_error_Decoder_plugin_error, heif_suberror_Unspecified,
                       "the coded picture is larger than libavcodec takes");
    try {
        bytes.insert(bytes.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    } catch (const std::bad_alloc&) {
        return Failure(heif_error_Memory_allocation_error, heif_suberror_Unspecified, "no memory for the coded picture");
    }
    return Ok();
}

heif_error DecodeImage(void* decoder, heif_image** out)
{
    *out = nullptr;
    const TLibav& l = gLibav;
    std::vector<uint8_t>& bytes = static_cast<TDecoder*>(decoder)->Data;
    const size_t coded = bytes.size();
    try {
        bytes.resize(coded + kPadding, 0);
    } catch (const std::bad_alloc&) {
        return Failure(heif_error_Memory_allocation_error, heif_suberror_Unspecified, "no memory for the coded picture");
    }

    struct TSession {
        const TLibav& l;
        AVCodecContext* context = nullptr;
        AVPacket* packet = nullptr;
        AVFrame* frame = nullptr;
        AVFrame* next = nullptr;
        ~TSession()
        {
            l.av_frame_free(&next);
            l.av_frame_free(&frame);
            l.av_packet_free(&packet);
            l.avcodec_free_context(&context); // frees the extra data too
        }
    } session{l};
    session.context = l.avcodec_alloc_context3(l.Hevc);
    session.packet = l.av_packet_alloc();
    session.frame = l.av_frame_alloc();
    session.next = l.av_frame_alloc();
    if (!session.context || !session.packet || !session.frame || !session.next)
        return LibavFailure(AVERROR(ENOMEM), "setting up");
    AVCodecContext& context = *session.context;
    auto* hvcc = static_cast<uint8_t*>(l.av_mallocz(sizeof kHvcc + kPadding));
    if (!hvcc)
        return LibavFailure(AVERROR(ENOMEM), "setting up");
    std::memcpy(hvcc, kHvcc, sizeof kHvcc);
    context.extradata = hvcc;
    context.extradata_size = sizeof kHvcc;
    context.thread_count = DecodingThreads();
    context.thread_type = FF_THREAD_SLICE;
    // The largest picture the coded bytes could describe: libavcodec
    // refuses a larger size its parameter sets declare before it takes
    // memory for the picture.
    context.max_pixels = std::max<int64_t>(kFreePixels, static_cast<int64_t>(coded) * THEIFImage::kPixelsPerByte);
    if (const int error = l.avcodec_open2(&context, l.Hevc, nullptr); error < 0)
        return LibavFailure(error, "cannot start its HEVC decoder");

    session.packet->data = bytes.data();
    session.packet->size = static_cast<int>(coded);
    if (const int error = l.avcodec_send_packet(&context, session.packet); error < 0)
        return LibavFailure(error, "cannot decode the picture");
    // The end of the stream: the picture is handed out at once.
    if (const int error = l.avcodec_send_packet(&context, nullptr); error < 0 && error != AVERROR_EOF)
        return LibavFailure(error, "cannot decode the picture");
    // The last picture of the data, as libde265's plugin takes it (an image
    // item codes one; a damaged one may code more).
    bool got = false;
    for (;;) {
        const int error = l.avcodec_receive_frame(&context, session.next);
        if (error == AVERROR_EOF || error == AVERROR(EAGAIN))
            break;
        if (error < 0)
            return LibavFailure(error, "cannot decode the picture");
        std::swap(session.frame, session.next);
        got = true;
    }
    if (!got)
        return Failure(heif_error_Decoder_plugin_error, heif_suberror_Unspecified,
                       "libavcodec found no picture in the coded data");
    const heif_error made = ToHeifImage(*session.frame, out);
    if (made.code == heif_error_Ok)
        gDecoded.fetch_add(1, std::memory_order_relaxed);
    return made;
}

void SetStrictDecoding(void*, int) {}

const heif_decoder_plugin kPlugin = {
    3,
    PluginName,
    nullptr,
    nullptr,
    DoesSupportFormat,
    NewDecoder,
    FreeDecoder,
    PushData,
    DecodeImage,
    SetStrictDecoding,
    "avcodec",
};

} // namespace

void TAvcodecHevc::Register()
{
    std::call_once(gRegisterOnce, [] { heif_register_decoder_plugin(&kPlugin); });
}

bool TAvcodecHevc::Available() { return Loaded(); }

void TAvcodecHevc::SetPreferred(bool preferred) { gPreferred.store(preferred, std::memory_order_relaxed); }

int64_t TAvcodecHevc::PicturesDecoded() { return gDecoded.load(std::memory_order_relaxed); }

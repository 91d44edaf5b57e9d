#include "codecs/heif/THEIFImage.h"

#include "codecs/heif/TAvcodecHevc.h"
#include "codecs/heif/TAvifDecoder.h"
#include "codecs/heif/THeifLayout.h"
#include "codecs/heif/THeifPlanes.h"
#include "core/DeclaredSize.h"
#include "core/Exception.h"
#include "core/TByteReader.h"
#include "core/TStream.h"
#include "graphics/TExifReader.h"
#include "graphics/TColorTransform.h"
#include "system/IsolatedCall.h"

#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

IMGVIEW_GRAPHIC_CLASS_IMPL_TRAITS(THEIFImage, TBitmap, ReadWholeTraits(THeifLayout::HasImageBrand))

namespace {

[[noreturn]] void Invalid(const std::string& why) { throw EInvalidGraphic("HEIF image is not valid: " + why); }

// libheif's error as the end of a refusal; memory errors as EOutOfResources.
[[noreturn]] void Refuse(const heif_error& error, const std::string& what)
{
    std::string said = error.message && *error.message ? error.message : "unknown error";
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ' || said.back() == '.'))
        said.pop_back();
    const std::string message = what + ": " + said;
    // libheif reports its security limits as memory errors: those are the
    // file's, not the machine's.
    if (error.code == heif_error_Memory_allocation_error && error.subcode != heif_suberror_Security_limit_exceeded)
        throw EOutOfResources("HEIF image cannot be decoded: " + message);
    if (error.code == heif_error_Unsupported_feature && error.subcode == heif_suberror_Unsupported_codec)
        throw EInvalidGraphic("HEIF image cannot be decoded: " + message);
    Invalid(message);
}

struct ContextDeleter {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageDeleter {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct OptionsDeleter {
    void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};
using ContextPtr = std::unique_ptr<heif_context, ContextDeleter>;
using HandlePtr = std::unique_ptr<heif_image_handle, HandleDeleter>;
using ImagePtr = std::unique_ptr<heif_image, ImageDeleter>;

// The coding an item type names, as a person says it, and libheif's format.
struct CodingKind {
    const char* type;
    const char* name;
    heif_compression_format format;
};
constexpr CodingKind kCodings[] = {
    {"hvc1", "HEVC", heif_compression_HEVC},
    {"av01", "AV1", heif_compression_AV1},
    {"jpeg", "JPEG", heif_compression_JPEG},
};

const CodingKind* CodingOf(const std::string& type)
{
    for (const CodingKind& coding : kCodings)
        if (type == coding.type)
            return &coding;
    return nullptr;
}

// Threads libheif may decode a grid's tiles on: the machine's cores.
int DecodingThreads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, 8u));
}

// Copies libheif's interleaved RGB(A) rows into blue, green, red, alpha
// rows, rounding samples of more than 8 bits ((v * 255 + max / 2) / max).
// Stops between rows once abandoned; returns false then.
bool CopyRows(const heif_image* image, bool alpha, int bits, uint8_t* origin, int64_t stride, int width,
              int height, TAbandonFlag& abandon)
{
    int sourceStride = 0;
    const uint8_t* source = heif_image_get_plane_readonly(image, heif_channel_interleaved, &sourceStride);
    if (!source || sourceStride <= 0)
        Invalid("the decoder gave no pixels");
    const int channels = alpha ? 4 : 3;
    if (bits <= 8) {
        for (int y = 0; y < height; ++y) {
            if (!abandon.Proceed())
                return false;
            const uint8_t* in = source + static_cast<ptrdiff_t>(y) * sourceStride;
            uint8_t* out = origin + static_cast<ptrdiff_t>(y) * stride;
            for (int x = 0; x < width; ++x, in += channels, out += 4) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                out[3] = alpha ? in[3] : 255;
            }
        }
        return true;
    }
    // Samples of up to 16 bits, little-endian, through a table.
    const unsigned max = (1u << bits) - 1;
    std::vector<uint8_t> to8(size_t{1} << bits);
    for (unsigned v = 0; v <= max; ++v)
        to8[v] = static_cast<uint8_t>((v * 255u + max / 2) / max);
    const auto sample = [&](const uint8_t* p) { return to8[(p[0] | p[1] << 8) & max]; };
    for (int y = 0; y < height; ++y) {
        if (!abandon.Proceed())
            return false;
        const uint8_t* in = source + static_cast<ptrdiff_t>(y) * sourceStride;
        uint8_t* out = origin + static_cast<ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x, in += 2 * channels, out += 4) {
            out[0] = sample(in + 4);
            out[1] = sample(in + 2);
            out[2] = sample(in);
            out[3] = alpha ? sample(in + 6) : 255;
        }
    }
    return true;
}

// Rows converted from libheif's planes a band at a time (about
// kBandPixels), by the decoding thread and one helper, each taking the next
// band until none is left, and each band then turned to the display's
// colours while it is in the cache. The helper is never waited for to
// start: on a busy machine the decoding thread takes every band meanwhile.
// Stops between bands once abandoned; returns false then.
constexpr int64_t kBandPixels = int64_t{1} << 17;

bool ConvertInBands(const THeifPlanes& planes, const TColorTransform* color, uint8_t* origin, ptrdiff_t stride,
                    TAbandonFlag& abandon)
{
    struct TBands {
        std::atomic<int> Next{0};
        std::atomic<int> Done{0};
        std::atomic<bool> Stopped{false};
        int Count = 0;
        int Rows = 0;
    };
    const int width = planes.Width();
    const int height = planes.Height();
    auto bands = std::make_shared<TBands>();
    bands->Rows = static_cast<int>(std::clamp<int64_t>(kBandPixels / width, 1, height));
    bands->Count = static_cast<int>((int64_t{height} + bands->Rows - 1) / bands->Rows);
    // What the helper holds past its last band is the bands' state only.
    const auto take = [bands, &planes, color, origin, stride, &abandon, width, height] {
        for (int k; (k = bands->Next.fetch_add(1, std::memory_order_relaxed)) < bands->Count;) {
            if (!bands->Stopped.load(std::memory_order_relaxed) && abandon.Proceed()) {
                const int from = k * bands->Rows;
                const int to = std::min(height, from + bands->Rows);
                planes.ConvertRows(from, to, origin, stride);
                if (color)
                    color->ConvertRows(origin + stride * from, stride, width, to - from);
            } else {
                bands->Stopped.store(true, std::memory_order_relaxed);
            }
            if (bands->Done.fetch_add(1, std::memory_order_acq_rel) + 1 == bands->Count)
                bands->Done.notify_all();
        }
    };
    if (bands->Count > 1 && std::thread::hardware_concurrency() > 1) {
        try {
            std::thread(take).detach();
        } catch (const std::system_error&) {
            // No thread to be had: this one takes every band.
        }
    }
    take();
    for (int done; (done = bands->Done.load(std::memory_order_acquire)) != bands->Count;)
        bands->Done.wait(done, std::memory_order_acquire);
    return !bands->Stopped.load(std::memory_order_relaxed);
}

} // namespace

THEIFImage::~THEIFImage() = default;

void THEIFImage::ResetFacts()
{
    FHasAlpha = false;
    FComposed = false;
    FBitDepth = 0;
    FGridColumns = 0;
    FGridRows = 0;
    FCoding.clear();
    FProfile.clear();
    FTransfer.clear();
    FColorProfile.reset();
}

namespace {

// The primary image's EXIF block, for the Photo page only: libheif turns the
// picture by the file's own transforms, and the block's orientation is not
// applied a second time. The item starts with the offset of the block's
// TIFF header past its first four bytes. Null when there is none.
std::shared_ptr<const TExifData> ReadExif(const heif_image_handle* handle)
{
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1)
        return nullptr;
    const size_t size = heif_image_handle_get_metadata_size(handle, id);
    auto exif = std::make_shared<TExifData>();
    exif->Present = true;
    if (size < 4 || size > TExifReader::kMaxBlockBytes) {
        exif->Problems.push_back("the EXIF item holds " + std::to_string(size) + " bytes");
        return exif;
    }
    std::vector<uint8_t> item(size);
    if (heif_image_handle_get_metadata(handle, id, item.data()).code != heif_error_Ok) {
        exif->Problems.push_back("the EXIF item cannot be read");
        return exif;
    }
    const uint32_t skip = uint32_t{item[0]} << 24 | uint32_t{item[1]} << 16 | uint32_t{item[2]} << 8 | item[3];
    if (skip > size - 4) {
        exif->Problems.push_back("the EXIF item's header offset " + std::to_string(skip) + " lies past its end");
        return exif;
    }
    *exif = TExifReader::Read(item.data() + 4 + skip, size - 4 - skip);
    return exif;
}

} // namespace

void THEIFImage::LoadFromStream(TStream& stream)
{
    SetExif(nullptr);
    const std::vector<uint8_t> bytes = TByteReader::ReadRest(stream, kMaxFileBytes, "HEIF file");
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();

    // What the boxes declare, before libheif reads them.
    const THeifLayout layout = THeifLayout::Read(data, size);
    if (!layout.HasFtyp)
        Invalid(size < 16 ? "the file is shorter than its ftyp box" : "the file does not start with an ftyp box");
    if (!layout.ImageBrand)
        Invalid("the ftyp box names no HEIF or AVIF brand");
    if (layout.PrimaryType == "grid" && layout.Tiles > kMaxTiles)
        Invalid("the grid declares " + std::to_string(layout.Tiles) + " tiles, more than the " +
                std::to_string(kMaxTiles) + " this viewer decodes");
    // libheif allocates a grid's picture at the size the grid states.
    if (layout.PrimaryType == "grid" && layout.Width > 0 && layout.Height > 0 &&
        !DeclaredSizeFits(layout.Width, layout.Height, static_cast<int64_t>(size), kPixelsPerByte))
        Invalid("the grid declares " + std::to_string(layout.Width) + " x " + std::to_string(layout.Height) +
                " pixels, more than " + std::to_string(size) + " bytes of data can describe");
    const CodingKind* coding = CodingOf(layout.CodedType);
    // HEVC through libavcodec when it can be opened (here, at the first
    // HEIC file), else through libheif's libde265 plugin.
    if (coding && coding->format == heif_compression_HEVC)
        TAvcodecHevc::Register();
    if (coding && !heif_have_decoder_for_format(coding->format))
        throw EInvalidGraphic(std::string("HEIF image cannot be decoded: no decoder for ") + coding->name +
                              " is installed");

    const ContextPtr context(heif_context_alloc());
    if (!context)
        throw EOutOfResources("HEIF image cannot be decoded: the decoder ran out of memory");
    heif_context_set_max_decoding_threads(context.get(), DecodingThreads());
    if (const heif_error error = heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr);
        error.code != heif_error_Ok)
        Refuse(error, "the file's structure");
    heif_image_handle* primaryHandle = nullptr;
    if (const heif_error error = heif_context_get_primary_image_handle(context.get(), &primaryHandle);
        error.code != heif_error_Ok)
        Refuse(error, "the primary image");
    const HandlePtr handle(primaryHandle);

    // The size shown: after rotation and the clean aperture.
    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    if (width < 1 || height < 1)
        Invalid("the primary image has no size");
    if (!DeclaredSizeFits(width, height, static_cast<int64_t>(size), kPixelsPerByte))
        Invalid(DeclaredSizeReason(width, height, static_cast<int64_t>(size)));
    if (!coding)
        Invalid(layout.CodedType.empty() ? "the primary image's coding cannot be found"
                                         : "the primary image is coded as '" + layout.CodedType +
                                               "', which this viewer does not decode");

    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    const int bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
    if (bits < 1 || bits > 16)
        Invalid("the primary image declares " + std::to_string(bits) + " bits a sample");
    // The window can be fitted to the picture while it decodes.
    HeaderRead(width, height);
    const heif_chroma chroma = bits <= 8 ? (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB)
                                         : (alpha ? heif_chroma_interleaved_RRGGBBAA_LE
                                                  : heif_chroma_interleaved_RRGGBB_LE);

    // The colour facts.
    std::string profile = "None";
    std::string transfer;
    switch (heif_image_handle_get_color_profile_type(handle.get())) {
    case heif_color_profile_type_prof:
    case heif_color_profile_type_rICC: profile = "ICC"; break;
    case heif_color_profile_type_nclx: profile = "nclx"; break;
    default: break;
    }
    // The colours to convert from: an ICC profile wins over an nclx box.
    std::shared_ptr<const TColorProfile> colours;
    if (const size_t iccSize = heif_image_handle_get_raw_color_profile_size(handle.get()); iccSize > 0) {
        if (iccSize > TColorProfile::kMaxIccBytes)
            colours = TColorProfile::Ignored("the ICC profile is larger than 4 MB");
        else {
            std::vector<uint8_t> icc(iccSize);
            colours = heif_image_handle_get_raw_color_profile(handle.get(), icc.data()).code == heif_error_Ok
                          ? TColorProfile::FromIcc(std::move(icc))
                          : TColorProfile::Ignored("libheif cannot read the ICC profile");
        }
    }
    heif_color_profile_nclx* given = nullptr;
    const bool read = heif_image_handle_get_nclx_color_profile(handle.get(), &given).code == heif_error_Ok;
    // libheif can hand over the box it allocated with an error too (a code
    // point out of its range): it is freed either way.
    const std::unique_ptr<heif_color_profile_nclx, void (*)(heif_color_profile_nclx*)> nclx(
        given, heif_nclx_color_profile_free);
    if (read && nclx) {
        if (nclx->transfer_characteristics == heif_transfer_characteristic_ITU_R_BT_2100_0_PQ)
            transfer = "PQ";
        else if (nclx->transfer_characteristics == heif_transfer_characteristic_ITU_R_BT_2100_0_HLG)
            transfer = "HLG";
        if (!colours)
            colours = TColorProfile::FromCodePoints(nclx->color_primaries, nclx->transfer_characteristics);
    }
    const auto color = TColorTransform::ToDisplay(colours.get());

    SetSize(width, height, pf32bit);
    ResetFacts();
    Progress(this, psStarting, 0, false, TRect{}, std::string());
    try {
        const int64_t stride = BytesPerLine();
        uint8_t* origin = ScanLine(0);
        // Decoded on a thread of its own while this one keeps answering;
        // the context and the rows are the worker's until it ends. libheif
        // cannot be stopped inside a decode: the copy after it stops.
        TAbandonFlag abandon;
        RunOnOwnThread(
            [&] {
                const std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
                if (!options)
                    throw EOutOfResources("HEIF image cannot be decoded: the decoder ran out of memory");
                // AV1 through libavif when it can be had (TAvifDecoder.h).
                if (coding->format == heif_compression_AV1) {
                    if (TAvifDecoder::Decode(data, size, {width, height, alpha}, origin,
                                             static_cast<ptrdiff_t>(stride), abandon)) {
                        if (color)
                            color->ConvertRows(origin, static_cast<ptrdiff_t>(stride), width, height);
                        return;
                    }
                    if (abandon.Raised())
                        return;
                }
                options->ignore_transformations = 0;
                options->convert_hdr_to_8bit = 0;
                // libheif turns a colour picture into RGB planes inside its
                // decode, and leaves a grey one as coded: taken so, into the
                // rows straight, without the interleaved copy of the whole
                // picture it would make next. A grey picture libheif cannot
                // hand over as grey (it refuses some coded without a colour
                // box) is decoded again as RGB planes.
                const bool grey = layout.Chroma == heif_chroma_monochrome;
                heif_image* planar = nullptr;
                heif_error error = heif_decode_image(handle.get(), &planar,
                                                     grey ? heif_colorspace_monochrome : heif_colorspace_RGB,
                                                     grey ? heif_chroma_monochrome : heif_chroma_444, options.get());
                if (error.code != heif_error_Ok && grey) {
                    heif_image_release(planar);
                    planar = nullptr;
                    error = heif_decode_image(handle.get(), &planar, heif_colorspace_RGB, heif_chroma_444,
                                              options.get());
                }
                if (error.code != heif_error_Ok) {
                    heif_image_release(planar);
                    Refuse(error, "decoding");
                }
                ImagePtr image(planar);
                if (const std::unique_ptr<THeifPlanes> planes = THeifPlanes::Of(image.get());
                    planes && planes->HasAlpha() == alpha) {
                    if (planes->Width() != width || planes->Height() != height)
                        Invalid("the decoded picture's size differs from the size its file gives");
                    ConvertInBands(*planes, color.get(), origin, static_cast<ptrdiff_t>(stride), abandon);
                    return;
                }
                // Planes of another kind: libheif's interleaved RGB, decoded
                // again.
                image.reset();
                heif_image* decoded = nullptr;
                if (const heif_error error =
                        heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB, chroma, options.get());
                    error.code != heif_error_Ok) {
                    heif_image_release(decoded);
                    Refuse(error, "decoding");
                }
                image.reset(decoded);
                if (heif_image_get_width(image.get(), heif_channel_interleaved) != width ||
                    heif_image_get_height(image.get(), heif_channel_interleaved) != height)
                    Invalid("the decoded picture's size differs from the size its file gives");
                const int range = heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved);
                CopyRows(image.get(), alpha, bits <= 8 ? 8 : std::clamp(range, 9, 16), origin, stride, width, height,
                         abandon);
                if (color)
                    color->ConvertRows(origin, static_cast<ptrdiff_t>(stride), width, height);
            },
            [&] { abandon.Raise(); });
        // Written on another thread: a drawing made of them meanwhile is stale.
        ScanLine(0);
        FHasAlpha = alpha;
        FBitDepth = bits;
        FCoding = layout.CodedType;
        if (layout.PrimaryType == "grid") {
            FGridColumns = layout.Columns;
            FGridRows = layout.Rows;
        }
        FProfile = profile;
        FTransfer = transfer;
        SetExif(ReadExif(handle.get()));
        FColorProfile = std::move(colours);
    } catch (...) {
        Clear();
        ResetFacts();
        Progress(this, psEnding, 0, false, TRect{}, std::string());
        throw;
    }
    Progress(this, psEnding, 100, false, TRect{}, std::string());
    Changed(this);
}

std::string THEIFImage::FormatName() const
{
    if (FCoding == "hvc1")
        return "HEIC";
    if (FCoding == "av01")
        return "AVIF";
    return "HEIF";
}

void THEIFImage::ComposeOver(uint32_t background)
{
    if (!FHasAlpha || FComposed || GetEmpty())
        return;
    FComposed = true;
    DrawStraightAlphaOver(background);
}

std::vector<TGraphicFact> THEIFImage::Facts() const
{
    if (GetEmpty())
        return {};
    const CodingKind* coding = CodingOf(FCoding);
    std::vector<TGraphicFact> facts = {
        {"Compression", coding ? coding->name : FCoding},
        {"Bit depth", std::to_string(FBitDepth) + " bits a sample"},
        {"Alpha", FHasAlpha ? "Yes" : "No"},
    };
    if (FGridColumns > 0)
        facts.push_back({"Grid", std::to_string(FGridColumns) + " x " + std::to_string(FGridRows) + " tiles"});
    facts.push_back({"Colour profile", FProfile});
    if (!FTransfer.empty())
        facts.push_back({"HDR transfer", FTransfer});
    return facts;
}

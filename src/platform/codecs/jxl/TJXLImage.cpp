#include "codecs/jxl/TJXLImage.h"

#include "core/DeclaredSize.h"
#include "core/Exception.h"
#include "core/TByteReader.h"
#include "core/TStream.h"
#include "graphics/TColorTransform.h"
#include "system/IsolatedCall.h"

#include <jxl/decode.h>
#include <jxl/parallel_runner.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <bit>
#include <utility>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kContainerSignature[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};

// A bare codestream (FF 0A) or the container's signature box.
bool IsJxlFile(const uint8_t* data, size_t size)
{
    return (size >= 2 && data[0] == 0xFF && data[1] == 0x0A) ||
           (size >= sizeof kContainerSignature &&
            std::memcmp(data, kContainerSignature, sizeof kContainerSignature) == 0);
}

} // namespace

IMGVIEW_GRAPHIC_CLASS_IMPL_TRAITS(TJXLImage, TBitmap, ReadWholeTraits(IsJxlFile))

namespace {

[[noreturn]] void Invalid(const std::string& why) { throw EInvalidGraphic("JPEG XL image is not valid: " + why); }

struct DecoderDeleter {
    void operator()(JxlDecoder* decoder) const { JxlDecoderDestroy(decoder); }
};
struct RunnerDeleter {
    void operator()(void* runner) const { JxlThreadParallelRunnerDestroy(runner); }
};

// Whether the container holds a jbrd box: the JPEG the picture came from
// can be rebuilt bit for bit.
bool HasJpegReconstruction(const uint8_t* data, size_t size)
{
    if (size < sizeof kContainerSignature || std::memcmp(data, kContainerSignature, sizeof kContainerSignature) != 0)
        return false;
    const TByteReader reader(data, size, TByteOrder::BigEndian);
    for (uint64_t at = 0; reader.Holds(at, 8);) {
        uint64_t boxSize = reader.U32(at);
        if (std::memcmp(data + at + 4, "jbrd", 4) == 0)
            return true;
        if (boxSize == 1) {
            if (!reader.Holds(at, 16))
                return false;
            boxSize = reader.U64(at + 8);
        }
        if (boxSize < 8 || boxSize > size - at)
            return false;
        at += boxSize;
    }
    return false;
}

#ifndef IMGVIEW_FUZZ_BUILD
// libjxl's thread pool, with a way to stop: once the decode is abandoned,
// the work items not yet begun are skipped and the pool's next run fails,
// which ends the decode within one group of pixels. libjxl is handed the
// whole file at once, so that every group of a pass can be decoded side by
// side.
class TStoppablePool {
public:
    TStoppablePool() : FPool(JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads()))
    {
    }
    bool Valid() const { return FPool != nullptr; }
    // The flag the pool asks, for the decode on the worker thread; null for
    // none (the header is read on the caller's thread, never stopped).
    void WatchFor(TAbandonFlag* abandon) { FAbandon = abandon; }
    bool Stopped() const { return FAbandon && FAbandon->Raised(); }

    static JxlParallelRetCode Run(void* runnerOpaque, void* jxlOpaque, JxlParallelRunInit init,
                                  JxlParallelRunFunction func, uint32_t startRange, uint32_t endRange)
    {
        auto* self = static_cast<TStoppablePool*>(runnerOpaque);
        if (self->Stopped())
            return JXL_PARALLEL_RET_RUNNER_ERROR;
        TRun run{self, jxlOpaque, init, func};
        return JxlThreadParallelRunner(self->FPool.get(), &run, &TRun::Init, &TRun::Call, startRange, endRange);
    }

private:
    // One run's own init and work, called through the pool.
    struct TRun {
        TStoppablePool* Pool;
        void* Opaque;
        JxlParallelRunInit InitFunction;
        JxlParallelRunFunction Function;
        static JxlParallelRetCode Init(void* opaque, size_t threads)
        {
            const auto* run = static_cast<const TRun*>(opaque);
            return run->InitFunction(run->Opaque, threads);
        }
        static void Call(void* opaque, uint32_t value, size_t thread)
        {
            const auto* run = static_cast<const TRun*>(opaque);
            if (!run->Pool->Stopped())
                run->Function(run->Opaque, value, thread);
        }
    };

    std::unique_ptr<void, RunnerDeleter> FPool;
    TAbandonFlag* FAbandon = nullptr;
};
#endif

// One decode: the decoder, its thread pool, and the whole file.
class Session {
public:
    Session(const uint8_t* data, size_t size)
    {
        FDecoder.reset(JxlDecoderCreate(nullptr));
        if (!FDecoder)
            throw EOutOfResources("JPEG XL image cannot be decoded: the decoder ran out of memory");
        // The fuzz build decodes on the calling thread: the pool's threads,
        // started and joined for every input, took most of a small file's
        // time, and the decoder's parsing is the same without them.
        bool settled = true;
#ifndef IMGVIEW_FUZZ_BUILD
        if (!FPool.Valid())
            throw EOutOfResources("JPEG XL image cannot be decoded: the decoder ran out of memory");
        settled = JxlDecoderSetParallelRunner(FDecoder.get(), &TStoppablePool::Run, &FPool) == JXL_DEC_SUCCESS;
#endif
        if (!settled ||
            JxlDecoderSubscribeEvents(FDecoder.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                                          JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
            JxlDecoderSetUnpremultiplyAlpha(FDecoder.get(), JXL_TRUE) != JXL_DEC_SUCCESS)
            throw EInvalidGraphic("JPEG XL image cannot be decoded: the decoder refused its settings");
        // The input is never closed: at the end of a file cut short libjxl
        // then asks for more, and what it decoded can still be flushed.
        JxlDecoderSetInput(FDecoder.get(), data, size);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    JxlDecoder* Decoder() const { return FDecoder.get(); }

    // The decoder's next event; JXL_DEC_NEED_MORE_INPUT when the file ends
    // first. Given abandon, the decode stops soon after it is raised (the
    // pool fails its next run, and libjxl its decode), and then returns
    // JXL_DEC_SUCCESS with abandoned set.
    JxlDecoderStatus Next(TAbandonFlag* abandon, bool& abandoned)
    {
#ifndef IMGVIEW_FUZZ_BUILD
        FPool.WatchFor(abandon);
#endif
        const JxlDecoderStatus status = JxlDecoderProcessInput(FDecoder.get());
        if (abandon && !abandon->Proceed()) {
            abandoned = true;
            return JXL_DEC_SUCCESS;
        }
        return status;
    }

private:
    std::unique_ptr<JxlDecoder, DecoderDeleter> FDecoder;
#ifndef IMGVIEW_FUZZ_BUILD
    TStoppablePool FPool;
#endif
};

// The bitmap's rows, which libjxl fills with red, green, blue and alpha.
struct RowTarget {
    uint8_t* Origin;
    int64_t Stride;
    size_t Width;
    size_t Height;
};

// RGBA as libjxl writes it into blue, green, red, alpha, in place. A pixel
// is taken as one word, which the compiler turns into vector shuffles (three
// times as fast as swapping the bytes of a 12-megapixel picture).
void SwapRedAndBlue(const RowTarget& target)
{
    // Bytes 0 and 2 of the word trade places; 1 and 3 stay.
    constexpr bool little = std::endian::native == std::endian::little;
    constexpr uint32_t kept = little ? 0xFF00FF00u : 0x00FF00FFu;
    constexpr uint32_t low = little ? 0x000000FFu : 0x0000FF00u;
    for (size_t y = 0; y < target.Height; ++y) {
        uint8_t* row = target.Origin + static_cast<ptrdiff_t>(y) * target.Stride;
        for (size_t x = 0; x < target.Width; ++x) {
            uint32_t pixel;
            std::memcpy(&pixel, row + 4 * x, 4);
            pixel = (pixel & kept) | ((pixel >> 16) & low) | ((pixel & low) << 16);
            std::memcpy(row + 4 * x, &pixel, 4);
        }
    }
}

std::string TransferName(JxlTransferFunction transfer)
{
    switch (transfer) {
    case JXL_TRANSFER_FUNCTION_PQ: return "PQ";
    case JXL_TRANSFER_FUNCTION_HLG: return "HLG";
    default: return {};
    }
}

} // namespace

TJXLImage::~TJXLImage() = default;

void TJXLImage::ResetFacts()
{
    FHasAlpha = false;
    FComposed = false;
    FAnimated = false;
    FComplete = true;
    FOriginalColours = false;
    FJpegReconstruction = false;
    FBitDepth = 0;
    FFloat = false;
    FProfile.clear();
    FTransfer.clear();
    FColorProfile.reset();
}

void TJXLImage::LoadFromStream(TStream& stream)
{
    const std::vector<uint8_t> bytes = TByteReader::ReadRest(stream, kMaxFileBytes, "JPEG XL file");
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    if (!IsJxlFile(data, size))
        Invalid("the file starts with neither a codestream nor a container signature");

    // The header and the colour encoding, on this thread; the size is
    // checked as soon as the header gives it.
    Session session(data, size);
    bool abandoned = false;
    JxlBasicInfo info;
    std::memset(&info, 0, sizeof info);
    bool haveInfo = false;
    uint64_t width = 0;
    uint64_t height = 0;
    for (;;) {
        const JxlDecoderStatus status = session.Next(nullptr, abandoned);
        if (status == JXL_DEC_BASIC_INFO) {
            if (JxlDecoderGetBasicInfo(session.Decoder(), &info) != JXL_DEC_SUCCESS)
                Invalid("its header cannot be read");
            haveInfo = true;
            // The size shown: orientations 5 to 8 swap the sides.
            const bool transposed = info.orientation >= JXL_ORIENT_TRANSPOSE;
            width = transposed ? info.ysize : info.xsize;
            height = transposed ? info.xsize : info.ysize;
            if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX)
                Invalid("the header declares " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
            if (!DeclaredSizeFits(static_cast<int64_t>(width), static_cast<int64_t>(height),
                                  static_cast<int64_t>(size), kPixelsPerByte))
                Invalid(DeclaredSizeReason(static_cast<int64_t>(width), static_cast<int64_t>(height),
                                           static_cast<int64_t>(size)));
            continue;
        }
        if (status == JXL_DEC_COLOR_ENCODING && haveInfo)
            break;
        if (status == JXL_DEC_NEED_MORE_INPUT)
            Invalid("the file ends inside its headers");
        Invalid(haveInfo ? "its colour encoding is corrupt" : "its header is corrupt");
    }

    std::string profile = "ICC";
    std::string transfer;
    JxlColorEncoding encoding;
    if (JxlDecoderGetColorAsEncodedProfile(session.Decoder(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                           &encoding) == JXL_DEC_SUCCESS) {
        profile = encoding.color_space == JXL_COLOR_SPACE_GRAY ? "Grey, described in the file"
                  : encoding.primaries == JXL_PRIMARIES_SRGB && encoding.transfer_function == JXL_TRANSFER_FUNCTION_SRGB
                      ? "sRGB"
                      : "Described in the file";
        transfer = TransferName(encoding.transfer_function);
    }

    // The colours libjxl hands the pixels over in ("data"): sRGB by name
    // needs nothing; otherwise its ICC form is converted like any profile.
    std::shared_ptr<const TColorProfile> colours;
    JxlColorEncoding dataEncoding;
    if (JxlDecoderGetColorAsEncodedProfile(session.Decoder(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                           &dataEncoding) == JXL_DEC_SUCCESS &&
        dataEncoding.color_space == JXL_COLOR_SPACE_RGB && dataEncoding.primaries == JXL_PRIMARIES_SRGB &&
        dataEncoding.white_point == JXL_WHITE_POINT_D65 &&
        dataEncoding.transfer_function == JXL_TRANSFER_FUNCTION_SRGB) {
        colours = TColorProfile::Srgb();
    } else {
        size_t iccSize = 0;
        if (JxlDecoderGetICCProfileSize(session.Decoder(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &iccSize) ==
                JXL_DEC_SUCCESS &&
            iccSize > 0) {
            if (iccSize > TColorProfile::kMaxIccBytes)
                colours = TColorProfile::Ignored("the ICC profile is larger than 4 MB");
            else {
                std::vector<uint8_t> icc(iccSize);
                colours = JxlDecoderGetColorAsICCProfile(session.Decoder(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                                         icc.data(), icc.size()) == JXL_DEC_SUCCESS
                              ? TColorProfile::FromIcc(std::move(icc))
                              : TColorProfile::Ignored("libjxl cannot give the ICC profile");
            }
        }
    }
    const auto color = TColorTransform::ToDisplay(colours.get());

    SetSize(static_cast<int>(width), static_cast<int>(height), pf32bit);
    ResetFacts();
    // The window can be fitted while the pixels are decoded.
    HeaderRead(static_cast<int>(width), static_cast<int>(height));
    Progress(this, psStarting, 0, false, TRect{}, std::string());
    try {
        RowTarget target{ScanLine(0), BytesPerLine(), static_cast<size_t>(width), static_cast<size_t>(height)};
        if (target.Stride != static_cast<int64_t>(4 * width))
            Invalid("the bitmap's rows are not contiguous");
        const size_t buffer = static_cast<size_t>(target.Stride) * target.Height;
        bool complete = false;
        // Decoded on a thread of its own while this one keeps answering;
        // the decoder and the rows are the worker's until it ends.
        TAbandonFlag abandon;
        RunOnOwnThread(
            [&] {
                const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
                bool outputSet = false;
                for (;;) {
                    const JxlDecoderStatus status = session.Next(&abandon, abandoned);
                    if (abandoned)
                        return;
                    switch (status) {
                    case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
                        // Straight into the bitmap, whose rows follow each
                        // other without padding (4 bytes a pixel); red and
                        // blue are swapped after. libjxl writes a buffer
                        // faster than it calls back row by row.
                        size_t needed = 0;
                        if (JxlDecoderImageOutBufferSize(session.Decoder(), &format, &needed) != JXL_DEC_SUCCESS ||
                            needed != buffer)
                            Invalid("the decoder's picture differs from the size its header gives");
                        if (JxlDecoderSetImageOutBuffer(session.Decoder(), &format, target.Origin, buffer) !=
                            JXL_DEC_SUCCESS)
                            Invalid("the decoder cannot write its pixels as RGBA");
                        outputSet = true;
                        continue;
                    }
                    case JXL_DEC_FULL_IMAGE:
                        complete = true;
                        SwapRedAndBlue(target);
                        if (color)
                            color->ConvertRows(target.Origin, static_cast<ptrdiff_t>(target.Stride),
                                               static_cast<int>(target.Width), static_cast<int>(target.Height));
                        return;
                    case JXL_DEC_NEED_MORE_INPUT:
                        // The file ends early: what was decoded, when there is any.
                        if (outputSet && JxlDecoderFlushImage(session.Decoder()) == JXL_DEC_SUCCESS) {
                            SwapRedAndBlue(target);
                            if (color)
                                color->ConvertRows(target.Origin, static_cast<ptrdiff_t>(target.Stride),
                                                   static_cast<int>(target.Width), static_cast<int>(target.Height));
                            return;
                        }
                        Invalid("the file ends before the first frame's pixels");
                    case JXL_DEC_SUCCESS: Invalid("the file has no frame");
                    default: Invalid("the data is corrupt");
                    }
                }
            },
            [&] { abandon.Raise(); });
        // Written on another thread: a drawing made of them meanwhile is stale.
        ScanLine(0);
        FHasAlpha = info.alpha_bits > 0;
        FAnimated = info.have_animation != 0;
        FComplete = complete;
        FOriginalColours = info.uses_original_profile != 0;
        FJpegReconstruction = HasJpegReconstruction(data, size);
        FBitDepth = static_cast<int>(info.bits_per_sample);
        FFloat = info.exponent_bits_per_sample > 0;
        FProfile = profile;
        FTransfer = transfer;
        FColorProfile = colours;
        // Rows a short file leaves out are transparent black; without alpha
        // they show opaque black.
        if (!FHasAlpha && !FComplete)
            for (int y = 0; y < GetHeight(); ++y) {
                uint8_t* row = ScanLine(y);
                for (int x = 0; x < GetWidth(); ++x)
                    row[4 * x + 3] = 255;
            }
    } catch (...) {
        Clear();
        ResetFacts();
        Progress(this, psEnding, 0, false, TRect{}, std::string());
        throw;
    }
    Progress(this, psEnding, 100, false, TRect{}, std::string());
    Changed(this);
}

void TJXLImage::ComposeOver(uint32_t background)
{
    if (!FHasAlpha || FComposed || GetEmpty())
        return;
    FComposed = true;
    DrawStraightAlphaOver(background);
}

std::vector<TGraphicFact> TJXLImage::Facts() const
{
    if (GetEmpty())
        return {};
    std::vector<TGraphicFact> facts = {
        {"Coding", FOriginalColours ? "Original colours (lossless or modular)" : "XYB (lossy)"},
        {"Bit depth", std::to_string(FBitDepth) + (FFloat ? "-bit floating point" : " bits a sample")},
        {"Alpha", FHasAlpha ? "Yes" : "No"},
        {"Colour profile", FProfile},
    };
    if (!FTransfer.empty())
        facts.push_back({"HDR transfer", FTransfer});
    facts.push_back({"Animated", FAnimated ? "Yes" : "No"});
    if (FJpegReconstruction)
        facts.push_back({"JPEG reconstruction", "Yes"});
    if (!FComplete)
        facts.push_back({"Complete", "No: the file ends before the picture does"});
    return facts;
}

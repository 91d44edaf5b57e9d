#include "codecs/png/TPNGImage.h"

#include "core/DeclaredSize.h"
#include "core/Exception.h"
#include "core/TStream.h"
#include "system/IsolatedCall.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool IsPngFile(const uint8_t* data, size_t size) { return size >= 8 && std::memcmp(data, kSignature, 8) == 0; }

} // namespace

IMGVIEW_GRAPHIC_CLASS_IMPL_TRAITS(TPNGImage, TBitmap, ReadWholeTraits(IsPngFile))

namespace {

// Sizes libpng may take on a header's word: rows up to a million pixels
// (libpng's own default), ancillary chunks cached up to a thousand and
// each held in at most 8 MB. The pixels themselves are held to what the
// compressed data can describe before they are allocated.
constexpr png_uint_32 kMaxSide = 1000000;
constexpr png_uint_32 kMaxCachedChunks = 1000;
constexpr png_alloc_size_t kMaxChunkBytes = 8000000;
// libpng takes image data from the file this many bytes at a time; a file
// cut short loses at most this much of what it holds.
constexpr size_t kImageDataStep = 1024;

// Chunks we never look at; libpng skips them without reading them in.
constexpr png_byte kIgnoredChunks[] = {
    'i', 'C', 'C', 'P', '\0', 't', 'E', 'X', 't', '\0', 'z', 'T', 'X', 't', '\0', 'i', 'T', 'X', 't', '\0',
    's', 'P', 'L', 'T', '\0', 'e', 'X', 'I', 'f', '\0', 'h', 'I', 'S', 'T', '\0', 'p', 'C', 'A', 'L', '\0',
    's', 'C', 'A', 'L', '\0', 't', 'I', 'M', 'E', '\0', 'o', 'F', 'F', 's', '\0', 'p', 'H', 'Y', 's', '\0',
};

uint32_t BigEndian32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// What the chunk walk finds ahead of libpng: the compressed image bytes
// present and the animation's frame count.
struct TChunkSurvey {
    int64_t IdatBytes = 0;
    uint32_t Frames = 0;
};

// Walks the chunks from the signature to the end of the first run of IDAT
// chunks, or to where the file stops making sense; one step per chunk.
TChunkSurvey SurveyChunks(const uint8_t* data, size_t size)
{
    TChunkSurvey survey;
    bool inIdat = false;
    size_t pos = 8;
    while (pos <= size && size - pos >= 8) {
        const uint32_t length = BigEndian32(data + pos);
        const uint8_t* type = data + pos + 4;
        if (length > 0x7FFFFFFFu)
            break;
        const size_t present = std::min<size_t>(length, size - pos - 8);
        if (std::memcmp(type, "IDAT", 4) == 0) {
            inIdat = true;
            survey.IdatBytes += static_cast<int64_t>(present);
        } else if (inIdat) {
            break;
        } else if (std::memcmp(type, "acTL", 4) == 0 && present >= 8) {
            survey.Frames = BigEndian32(data + pos + 8);
        }
        if (present < length || size - pos - 8 - present < 4)
            break;
        pos += 12 + present;
    }
    return survey;
}

// One libpng read over bytes in memory. libpng reports errors by jumping
// back to the function that set its jump buffer, so the calls that may
// fail sit in the plain functions below, with nothing in their frames that
// a jump could leave undone; the message is kept here.
struct TPngSession {
    png_structp Png = nullptr;
    png_infop Info = nullptr;
    const uint8_t* Data = nullptr;
    size_t Size = 0;
    size_t Position = 0;
    bool RanOut = false;
    // Rows handed to libpng, over all passes.
    int64_t RowsRead = 0;
    // Rows of the last pass finished.
    int RowsDone = 0;
    // The header as stored, before the transformations change libpng's view.
    png_uint_32 Width = 0;
    png_uint_32 Height = 0;
    int BitDepth = 0;
    int ColourType = 0;
    bool Interlaced = false;
    bool Keyed = false;
    char Message[200] = {};
};

[[noreturn]] void SessionError(png_structp png, png_const_charp message)
{
    auto* session = static_cast<TPngSession*>(png_get_error_ptr(png));
    std::strncpy(session->Message, message ? message : "libpng error", sizeof session->Message - 1);
    png_longjmp(png, 1);
}

void SessionWarning(png_structp, png_const_charp) {}

void SessionRead(png_structp png, png_bytep out, size_t count)
{
    auto* session = static_cast<TPngSession*>(png_get_io_ptr(png));
    if (count > session->Size - session->Position) {
        session->RanOut = true;
        png_error(png, "the file ends before its image data does");
    }
    std::memcpy(out, session->Data + session->Position, count);
    session->Position += count;
}

// Frees the libpng structures however the load ends.
struct TPngSessionOwner {
    TPngSession& Session;
    ~TPngSessionOwner() { png_destroy_read_struct(&Session.Png, &Session.Info, nullptr); }
};

// Creates the read structures (false without memory for them).
bool OpenSession(TPngSession& s)
{
    s.Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, SessionError, SessionWarning);
    if (!s.Png)
        return false;
    s.Info = png_create_info_struct(s.Png);
    return s.Info != nullptr;
}

// Reads the chunks up to the image data and sets the transformations to
// 8-bit blue, green, red, alpha; the number of passes.
int ReadHeaderUnguarded(TPngSession& s)
{
    png_set_user_limits(s.Png, kMaxSide, kMaxSide);
    png_set_chunk_cache_max(s.Png, kMaxCachedChunks);
    png_set_chunk_malloc_max(s.Png, kMaxChunkBytes);
    png_set_crc_action(s.Png, PNG_CRC_DEFAULT, PNG_CRC_DEFAULT);
    png_set_compression_buffer_size(s.Png, kImageDataStep);
    png_set_keep_unknown_chunks(s.Png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(s.Png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks,
                                static_cast<int>(sizeof kIgnoredChunks / 5));
    png_set_read_fn(s.Png, &s, SessionRead);
    png_read_info(s.Png, s.Info);

    int colourType = 0;
    int bitDepth = 0;
    int interlace = 0;
    png_get_IHDR(s.Png, s.Info, &s.Width, &s.Height, &bitDepth, &colourType, &interlace, nullptr, nullptr);
    s.BitDepth = bitDepth;
    s.ColourType = colourType;
    s.Interlaced = interlace != PNG_INTERLACE_NONE;
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(s.Png);
    if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(s.Png);
    s.Keyed = png_get_valid(s.Png, s.Info, PNG_INFO_tRNS) != 0;
    if (s.Keyed)
        png_set_tRNS_to_alpha(s.Png);
    if (bitDepth == 16)
        png_set_scale_16(s.Png); // rounds to the nearest 8-bit value
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(s.Png);
    png_set_bgr(s.Png);
    if (!(colourType & PNG_COLOR_MASK_ALPHA) && !s.Keyed)
        png_set_filler(s.Png, 0xFF, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(s.Png);
    png_read_update_info(s.Png, s.Info);
    return passes;
}

// Decodes every pass into rows (height of them), counting them in the
// session as they come; stops early, between rows, once abandoned.
void ReadRowsUnguarded(TPngSession& s, uint8_t* const* rows, int height, int passes, TAbandonFlag& abandon)
{
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < height; ++y) {
            if (!abandon.Proceed())
                return;
            png_read_row(s.Png, rows[y], nullptr);
            ++s.RowsRead;
            if (pass == passes - 1)
                s.RowsDone = y + 1;
        }
    }
}

// The two steps where libpng's errors land: false, with the message in
// the session, when libpng gave up.
bool ReadHeader(TPngSession& s, int* passes)
{
    if (setjmp(png_jmpbuf(s.Png)))
        return false;
    *passes = ReadHeaderUnguarded(s);
    return true;
}

bool ReadRows(TPngSession& s, uint8_t* const* rows, int height, int passes, TAbandonFlag& abandon)
{
    if (setjmp(png_jmpbuf(s.Png)))
        return false;
    ReadRowsUnguarded(s, rows, height, passes, abandon);
    return true;
}

[[noreturn]] void Refuse(const std::string& reason) { throw EPNG("PNG image is not valid: " + reason); }

const char* ColourTypeName(int colourType)
{
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY: return "Greyscale";
    case PNG_COLOR_TYPE_RGB: return "RGB";
    case PNG_COLOR_TYPE_PALETTE: return "Palette";
    case PNG_COLOR_TYPE_GRAY_ALPHA: return "Greyscale with alpha";
    case PNG_COLOR_TYPE_RGB_ALPHA: return "RGB with alpha";
    default: return "Unknown";
    }
}

int Channels(int colourType)
{
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
    }
}

} // namespace

TPNGImage::~TPNGImage() = default;

void TPNGImage::ResetFacts()
{
    FHasAlpha = false;
    FComposed = false;
    FBitDepth = 0;
    FColourType = 0;
    FInterlaced = false;
    FFrames = 0;
    FRowsDecoded = 0;
}

void TPNGImage::LoadFromStream(TStream& stream)
{
    TMemoryStream file;
    file.LoadFromStream(stream);
    Clear();
    ResetFacts();
    Progress(this, psStarting, 0, false, TRect{}, std::string());
    try {
        Decode(file.Memory(), file.Bytes().size());
    } catch (...) {
        Clear();
        ResetFacts();
        Progress(this, psEnding, 0, false, TRect{}, std::string());
        throw;
    }
    Progress(this, psEnding, 100, false, TRect{}, std::string());
    Changed(this);
}

void TPNGImage::Decode(const uint8_t* data, size_t size)
{
    if (!IsPngFile(data, size))
        Refuse("the file does not start with the PNG signature");
    const TChunkSurvey survey = SurveyChunks(data, size);

    TPngSession session;
    session.Data = data;
    session.Size = size;
    TPngSessionOwner owner{session};
    if (!OpenSession(session))
        throw EOutOfResources("Not enough memory to read a PNG image");
    int passes = 1;
    if (!ReadHeader(session, &passes))
        Refuse(session.Message);

    const png_uint_32 width = session.Width;
    const png_uint_32 height = session.Height;
    // The raw rows the header asks for must come out of the compressed
    // bytes present: deflate packs at most kMaxInflateRatio bytes into one.
    if (!DeclaredSizeFits(width, height, survey.IdatBytes, kMaxInflateRatio * 8,
                          Channels(session.ColourType) * session.BitDepth))
        Refuse(DeclaredSizeReason(width, height, survey.IdatBytes));
    if (png_get_rowbytes(session.Png, session.Info) != size_t{width} * 4)
        Refuse("unexpected row layout");

    SetSize(static_cast<int>(width), static_cast<int>(height), pf32bit);
    std::vector<uint8_t*> rows(height);
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = ScanLine(static_cast<int>(y));
    // The rows are decoded on a thread of their own while this one keeps
    // answering; the session and the rows are the worker's until it ends.
    // libpng's jump back on an error lands in ReadRows, on the worker, with
    // no frame of ours in between.
    TAbandonFlag abandon;
    bool read = false;
    // How far it is: the rows read, of every pass.
    const int64_t steps = int64_t{height} * passes;
    RunOnOwnThread([&] { read = ReadRows(session, rows.data(), static_cast<int>(height), passes, abandon); },
                   [&] { abandon.Raise(); },
                   [&] {
                       const int64_t percent = steps > 0 ? std::min<int64_t>(abandon.Steps() * 100 / steps, 100) : 0;
                       Progress(this, psRunning, static_cast<uint8_t>(percent), false, TRect{}, std::string());
                   });
    // Written on another thread: a drawing made of them meanwhile is stale.
    ScanLine(0);
    // A file that ends early shows the rows that arrived; damage (a wrong
    // CRC on the image data, a broken deflate stream) is refused, as libpng
    // would have it.
    if (!read && (!session.RanOut || session.RowsRead == 0))
        Refuse(session.Message);

    FBitDepth = session.BitDepth;
    FColourType = session.ColourType;
    FInterlaced = session.Interlaced;
    FHasAlpha = (session.ColourType & PNG_COLOR_MASK_ALPHA) != 0 || session.Keyed;
    FFrames = survey.Frames;
    FRowsDecoded = session.RowsDone;
}

std::vector<TGraphicFact> TPNGImage::Facts() const
{
    if (FBitDepth == 0)
        return {};
    std::vector<TGraphicFact> facts{
        {"Bit depth", std::to_string(FBitDepth)},
        {"Colour type", ColourTypeName(FColourType)},
        {"Alpha", FHasAlpha ? "Yes" : "No"},
        {"Interlaced", FInterlaced ? "Adam7" : "No"},
    };
    if (FFrames > 0)
        facts.push_back({"Frames", std::to_string(FFrames)});
    return facts;
}

void TPNGImage::ComposeOver(uint32_t background)
{
    if (!FHasAlpha || FComposed || GetEmpty())
        return;
    FComposed = true;
    DrawStraightAlphaOver(background);
}

int TPNGImage::SourceBits() const
{
    // Colour types 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA.
    static constexpr int kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
    if (FColourType < 0 || FColourType > 6 || kSamples[FColourType] == 0)
        return TBitmap::SourceBits();
    return FBitDepth * kSamples[FColourType];
}

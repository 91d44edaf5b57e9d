#include "codecs/png/TPNGImage.h"

#include "codecs/png/TPngImageData.h"

#include "core/DeclaredSize.h"
#include "core/Exception.h"
#include "core/TStoredBytes.h"
#include "core/TStream.h"
#include "graphics/Orientation.h"
#include "graphics/TBitmap.h"
#include "graphics/TExifReader.h"
#include "graphics/TXmpReader.h"
#include "system/IsolatedCall.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool IsPngFile(const uint8_t* data, size_t size) { return size >= 8 && std::memcmp(data, kSignature, 8) == 0; }

} // namespace

IMGVIEW_GRAPHIC_CLASS_IMPL_TRAITS(TPNGImage, TGraphic, StreamedTraits(IsPngFile))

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
// iCCP is read only when the header is read for the picture's colours.
constexpr png_byte kIccChunk[] = {'i', 'C', 'C', 'P', '\0'};
constexpr png_byte kCicpChunk[] = {'c', 'I', 'C', 'P', '\0'};
constexpr png_byte kIgnoredChunks[] = {
    't', 'E', 'X', 't', '\0', 'z', 'T', 'X', 't', '\0', 'i', 'T', 'X', 't', '\0',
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
    // Where the first IDAT chunk starts (-1: none), and the bytes of the run
    // of them present.
    int64_t IdatAt = -1;
    int64_t IdatBytes = 0;
    uint32_t Frames = 0;
    // Where the data of the first eXIf chunk, and of the first text chunk
    // holding ImageMagick's "Raw profile type exif", start (-1: none), and
    // how many of their bytes the file holds.
    int64_t ExifAt = -1;
    int64_t ExifBytes = 0;
    int64_t RawProfileAt = -1;
    int64_t RawProfileBytes = 0;
    // The same for the first iTXt chunk holding an XMP packet, from after
    // its keyword.
    int64_t XmpAt = -1;
    int64_t XmpBytes = 0;
};

constexpr char kRawProfileKeyword[] = "Raw profile type exif"; // with its terminating zero

// Walks the chunks from the signature to the end of the first run of IDAT
// chunks, or to where the file stops making sense; one step, and a read of
// a chunk's header, per chunk.
TChunkSurvey SurveyChunks(const TStoredBytes& data)
{
    TChunkSurvey survey;
    bool inIdat = false;
    const int64_t size = data.Size();
    int64_t pos = 8;
    uint8_t head[16];
    while (pos <= size && size - pos >= 8) {
        const size_t got = data.Read(pos, head, sizeof head);
        if (got < 8)
            break;
        const uint32_t length = BigEndian32(head);
        const uint8_t* type = head + 4;
        if (length > 0x7FFFFFFFu)
            break;
        const int64_t present = std::min<int64_t>(length, size - pos - 8);
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (!inIdat)
                survey.IdatAt = pos;
            inIdat = true;
            survey.IdatBytes += present;
        } else if (inIdat) {
            break;
        } else if (std::memcmp(type, "acTL", 4) == 0 && present >= 8 && got >= 12) {
            survey.Frames = BigEndian32(head + 8);
        } else if (std::memcmp(type, "eXIf", 4) == 0 && survey.ExifAt < 0) {
            survey.ExifAt = pos + 8;
            survey.ExifBytes = present;
        } else if (std::memcmp(type, "tEXt", 4) == 0 && survey.RawProfileAt < 0 &&
                   present > static_cast<int64_t>(sizeof kRawProfileKeyword)) {
            char keyword[sizeof kRawProfileKeyword] = {};
            if (data.Read(pos + 8, reinterpret_cast<uint8_t*>(keyword), sizeof keyword) == sizeof keyword &&
                std::memcmp(keyword, kRawProfileKeyword, sizeof keyword) == 0) {
                survey.RawProfileAt = pos + 8 + static_cast<int64_t>(sizeof keyword);
                survey.RawProfileBytes = present - static_cast<int64_t>(sizeof keyword);
            }
        } else if (std::memcmp(type, "iTXt", 4) == 0 && survey.XmpAt < 0 &&
                   present > static_cast<int64_t>(TXmpReader::kPngKeywordBytes)) {
            char keyword[TXmpReader::kPngKeywordBytes] = {};
            if (data.Read(pos + 8, reinterpret_cast<uint8_t*>(keyword), sizeof keyword) == sizeof keyword &&
                std::memcmp(keyword, TXmpReader::kPngKeyword, sizeof keyword) == 0) {
                survey.XmpAt = pos + 8 + static_cast<int64_t>(sizeof keyword);
                survey.XmpBytes = present - static_cast<int64_t>(sizeof keyword);
            }
        }
        if (present < length || size - pos - 8 - present < 4)
            break;
        pos += 12 + present;
    }
    return survey;
}

// One libpng read over a file's bytes. libpng reports errors by jumping
// back to the function that set its jump buffer, so the calls that may
// fail sit in the plain functions below, with nothing in their frames that
// a jump could leave undone; the message is kept here.
struct TPngSession {
    png_structp Png = nullptr;
    png_infop Info = nullptr;
    const TStoredBytes* Data = nullptr;
    int64_t Position = 0;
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
    // Read the chunks that say what the colours are (iCCP, cICP); the
    // decodes skip them.
    bool WantColour = false;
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
    const size_t got = session->Data->Read(session->Position, out, count);
    session->Position += static_cast<int64_t>(got);
    if (got < count) {
        session->RanOut = true;
        png_error(png, "the file ends before its image data does");
    }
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
    if (s.WantColour)
        png_set_keep_unknown_chunks(s.Png, PNG_HANDLE_CHUNK_ALWAYS, kCicpChunk, 1);
    else
        png_set_keep_unknown_chunks(s.Png, PNG_HANDLE_CHUNK_NEVER, kIccChunk, 1);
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

// Whether the next row may be decoded: a prepared decode asks its cancel
// flag, one on the window's thread the abandon flag of its worker.
struct TRowGate {
    const std::atomic<bool>* Cancel = nullptr;
    TAbandonFlag* Abandon = nullptr;
    bool Proceed() const
    {
        return Cancel ? !Cancel->load(std::memory_order_relaxed) : Abandon->Proceed();
    }
};

// Decodes the rows into the streamed rows as they come; an interlaced file's
// passes into rows of its own (interlaced, held whole), handed over at the
// end, as far as the last pass went. Counts them in the session; stops
// early, between rows, when the gate says so.
void ReadRowsUnguarded(TPngSession& s, TStreamedRows& out, uint8_t* const* held, int height, int passes,
                       const TRowGate& gate)
{
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < height; ++y) {
            if (!gate.Proceed())
                return;
            if (held) {
                png_read_row(s.Png, held[y], nullptr);
            } else {
                png_read_row(s.Png, out.Row(y), nullptr);
                out.RowDone(y);
            }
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

bool ReadRows(TPngSession& s, TStreamedRows& out, uint8_t* const* held, int height, int passes, const TRowGate& gate)
{
    if (setjmp(png_jmpbuf(s.Png)))
        return false;
    ReadRowsUnguarded(s, out, held, height, passes, gate);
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

TPNGImage::~TPNGImage() { StopPreparedDecode(); }

void TPNGImage::ResetFacts()
{
    FHasAlpha = false;
    FBitDepth = 0;
    FColourType = 0;
    FInterlaced = false;
    FFrames = 0;
}

namespace {

// A session with the header read and the transformations set: libpng's
// view of the file up to its image data. Refuses what the header gives away.
struct TOpenedPng {
    TPngSession Session;
    TPngSessionOwner Owner{Session};
    int Passes = 1;
    TChunkSurvey Survey;

    explicit TOpenedPng(const TStoredBytes& data, bool wantColour = false)
    {
        Session.WantColour = wantColour;
        uint8_t signature[8] = {};
        if (!IsPngFile(signature, data.Read(0, signature, sizeof signature)))
            Refuse("the file does not start with the PNG signature");
        Survey = SurveyChunks(data);
        Session.Data = &data;
        if (!OpenSession(Session))
            throw EOutOfResources("Not enough memory to read a PNG image");
        if (!ReadHeader(Session, &Passes))
            Refuse(Session.Message);
        // The raw rows the header asks for must come out of the compressed
        // bytes present: deflate packs at most kMaxInflateRatio bytes into one.
        if (!DeclaredSizeFits(Session.Width, Session.Height, Survey.IdatBytes, TPNGImage::kMaxInflateRatio * 8,
                              Channels(Session.ColourType) * Session.BitDepth))
            Refuse(DeclaredSizeReason(Session.Width, Session.Height, Survey.IdatBytes));
        if (png_get_rowbytes(Session.Png, Session.Info) != size_t{Session.Width} * 4)
            Refuse("unexpected row layout");
    }
};

} // namespace

namespace {

// The EXIF block of an eXIf chunk, else of ImageMagick's text chunk; null
// when the file has neither. Reads no more than the chunk holds, and no
// more than an EXIF block is allowed.
std::shared_ptr<const TExifData> ReadExif(const TStoredBytes& data, const TChunkSurvey& survey)
{
    const auto read = [&](int64_t at, int64_t bytes) {
        std::vector<uint8_t> block(static_cast<size_t>(std::min<int64_t>(bytes, TExifReader::kMaxBlockBytes * 2)));
        block.resize(data.Read(at, block.data(), block.size()));
        return block;
    };
    if (survey.ExifAt >= 0) {
        const std::vector<uint8_t> block = read(survey.ExifAt, survey.ExifBytes);
        return std::make_shared<const TExifData>(TExifReader::Read(block.data(), block.size()));
    }
    if (survey.RawProfileAt >= 0) {
        const std::vector<uint8_t> text = read(survey.RawProfileAt, survey.RawProfileBytes);
        const std::vector<uint8_t> block = TExifReader::DecodeRawProfile(
            std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
        TExifData exif = TExifReader::Read(block.data(), block.size());
        if (block.empty()) {
            exif.Present = true;
            exif.Problems.push_back("the EXIF text chunk is not hexadecimal of the length it declares");
        }
        return std::make_shared<const TExifData>(std::move(exif));
    }
    return nullptr;
}

// The orientation of the XMP packet in an iTXt chunk (0: none); at most
// TXmpReader::kMaxPacketBytes of the chunk are read.
int XmpOrientation(const TStoredBytes& data, const TChunkSurvey& survey)
{
    if (survey.XmpAt < 0)
        return 0;
    std::vector<uint8_t> chunk(static_cast<size_t>(
        std::min<int64_t>(survey.XmpBytes, static_cast<int64_t>(TXmpReader::kMaxPacketBytes))));
    chunk.resize(data.Read(survey.XmpAt, chunk.data(), chunk.size()));
    size_t size = 0;
    const uint8_t* packet = TXmpReader::PngText(chunk.data(), chunk.size(), size);
    return packet ? TXmpReader::Orientation(packet, size) : 0;
}

// The colours the chunks name, in the order PNG ranks them: cICP, iCCP,
// sRGB, then cHRM with gAMA (both, or neither is used).
std::shared_ptr<const TColorProfile> PngColours(const TPngSession& s)
{
    png_unknown_chunkp unknown = nullptr;
    const int count = png_get_unknown_chunks(s.Png, s.Info, &unknown);
    for (int i = 0; i < count; ++i)
        if (std::memcmp(unknown[i].name, "cICP", 4) == 0) {
            if (unknown[i].size != 4)
                return TColorProfile::Ignored("the cICP chunk is not 4 bytes long");
            const png_byte* d = unknown[i].data;
            if (d[2] != 0)
                return TColorProfile::Ignored("the cICP chunk names a matrix (YCbCr) for RGB pixels");
            return TColorProfile::FromCodePoints(d[0], d[1]);
        }
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(s.Png, s.Info, &name, &compression, &profile, &length) && profile && length > 0)
        return TColorProfile::FromIcc(std::vector<uint8_t>(profile, profile + length));
    int intent = 0;
    if (png_get_sRGB(s.Png, s.Info, &intent))
        return TColorProfile::Srgb();
    png_fixed_point gamma = 0;
    png_fixed_point wx = 0, wy = 0, rx = 0, ry = 0, gx = 0, gy = 0, bx = 0, by = 0;
    if (png_get_gAMA_fixed(s.Png, s.Info, &gamma) && gamma > 0 &&
        png_get_cHRM_fixed(s.Png, s.Info, &wx, &wy, &rx, &ry, &gx, &gy, &bx, &by)) {
        // Gamma 1/2.2 with sRGB's primaries and white is how many encoders
        // (ImageMagick among them) label an sRGB picture: shown as sRGB, as
        // browsers do, rather than through a pure 2.2 curve that darkens
        // its shadows.
        const auto near = [](png_fixed_point value, png_fixed_point target, png_fixed_point within) {
            return value >= target - within && value <= target + within;
        };
        constexpr png_fixed_point kChromaticity = 1000; // 0.01
        if (near(gamma, 45455, 1000) && near(wx, 31270, kChromaticity) && near(wy, 32900, kChromaticity) &&
            near(rx, 64000, kChromaticity) && near(ry, 33000, kChromaticity) && near(gx, 30000, kChromaticity) &&
            near(gy, 60000, kChromaticity) && near(bx, 15000, kChromaticity) && near(by, 6000, kChromaticity))
            return nullptr;
        const auto v = [](png_fixed_point f) { return f / 100000.0; };
        const TChromaticities c{v(rx), v(ry), v(gx), v(gy), v(bx), v(by), v(wx), v(wy)};
        // gAMA is the encoding exponent: light = value ^ (1 / gamma).
        return TColorProfile::FromPrimaries(c, TTransferCurve::Gamma, 100000.0 / gamma, "PNG cHRM and gAMA");
    }
    return nullptr;
}

} // namespace

TStreamedImage::TSize TPNGImage::ReadHeader(const TStoredBytes& data)
{
    const TOpenedPng png(data, true);
    SetColorProfile(PngColours(png.Session));
    const TPngSession& session = png.Session;
    FBitDepth = session.BitDepth;
    FColourType = session.ColourType;
    FInterlaced = session.Interlaced;
    FHasAlpha = (session.ColourType & PNG_COLOR_MASK_ALPHA) != 0 || session.Keyed;
    FFrames = png.Survey.Frames;
    std::shared_ptr<const TExifData> exif = ReadExif(data, png.Survey);
    if (!(exif && exif->OrientationEntry))
        exif = TXmpReader::WithOrientation(std::move(exif), XmpOrientation(data, png.Survey));
    const int orientation = exif ? ValidOrientation(exif->Orientation) : 1;
    SetExif(std::move(exif));
    return {static_cast<int>(session.Width), static_cast<int>(session.Height), orientation};
}

void TPNGImage::DecodeRows(const TStoredBytes& data, TStreamedRows& rows, const std::atomic<bool>* cancel)
{
    TOpenedPng png(data);
    TPngSession& session = png.Session;
    const int width = static_cast<int>(session.Width);
    const int height = static_cast<int>(session.Height);
    // Passes fill the rows in turns: they are held whole, and handed over
    // once the last pass is through.
    TBitmap held;
    std::vector<uint8_t*> heldRows;
    if (png.Passes > 1) {
        held.SetSize(width, height, pf32bit);
        heldRows.resize(static_cast<size_t>(height));
        for (int y = 0; y < height; ++y)
            heldRows[static_cast<size_t>(y)] = held.ScanLine(y);
    }
    uint8_t* const* heldData = heldRows.empty() ? nullptr : heldRows.data();
    // libpng's jump back on an error lands in ReadRows, with no frame of
    // ours in between. On the window's thread the rows are decoded on a
    // thread of their own while this one keeps answering; the session and
    // the rows are the worker's until it ends.
    bool read = false;
    // Plain 8-bit pictures without libpng, the rest with it.
    const bool straight = TPngImageData::Takes(session.BitDepth, session.ColourType, session.Interlaced, session.Keyed) &&
                          png.Survey.IdatAt > 0;
    TPngImageData imageData(data, png.Survey.IdatAt, session.Width, session.Height, session.ColourType);
    const auto decode = [&](const TRowGate& gate) {
        if (!straight) {
            read = ReadRows(session, rows, heldData, height, png.Passes, gate);
            return;
        }
        read = imageData.Run(rows, [&gate] { return gate.Proceed(); });
        session.RowsRead = session.RowsDone = imageData.RowsDone();
        session.RanOut = imageData.RanOut();
        std::strncpy(session.Message, imageData.Message().c_str(), sizeof session.Message - 1);
    };
    if (cancel) {
        decode(TRowGate{cancel, nullptr});
    } else {
        TAbandonFlag abandon;
        // How far it is: the rows read, of every pass.
        const int64_t steps = int64_t{height} * png.Passes;
        RunOnOwnThread([&] { decode(TRowGate{nullptr, &abandon}); },
                       [&] { abandon.Raise(); },
                       [&] {
                           const int64_t percent = steps > 0 ? std::min<int64_t>(abandon.Steps() * 100 / steps, 100) : 0;
                           Progress(this, psRunning, static_cast<uint8_t>(percent), false, TRect{}, std::string());
                       });
    }
    // An interlaced file cut short shows every row as far as its passes
    // went.
    if (heldData && session.RowsRead > 0) {
        for (int y = 0; y < height; ++y) {
            std::memcpy(rows.Row(y), heldData[y], size_t{session.Width} * 4);
            rows.RowDone(y);
        }
    }
    // A file that ends early shows the rows that arrived; damage (a wrong
    // CRC on the image data, a broken deflate stream) is refused, as libpng
    // would have it.
    if (!read && (!session.RanOut || session.RowsRead == 0))
        Refuse(session.Message);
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

int TPNGImage::SourceBits() const
{
    // Colour types 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA.
    static constexpr int kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
    if (FColourType < 0 || FColourType > 6 || kSamples[FColourType] == 0)
        return TGraphic::SourceBits();
    return FBitDepth * kSamples[FColourType];
}

#include "codecs/metafile/TWmfConverter.h"

#include "core/Exception.h"
#include "graphics/TBitmap.h"
#include "system/IsolatedCall.h"

#include <QImage>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// libwmf's C headers last: they define U8, U16, U32, S16 and S32 as macros.
#include <libwmf/api.h>
#include <libwmf/gd.h>
#include <libwmf/ipa.h>
#ifdef IMGVIEW_FUZZ_BUILD
#include <dlfcn.h>
#include <libwmf/font.h>
#endif
#undef U8
#undef U16
#undef U32
#undef S16
#undef S32

namespace {

// WMF records are tried out on a drawing surface of this size while the
// records a converter refuses are sought; only the final set is drawn at
// the picture's size.
constexpr int kTrialSide = 16;

// The most pixels a WMF is drawn with (64 MB); a larger picture is drawn
// smaller and stretched when shown. The fuzz build draws at most 64 x 64
// pixels (the size its target draws the picture at): every record is played
// all the same, and filling, encoding and decoding a larger raster took most
// of each run (at 128 x 128, libwmf's PNG encode and Qt's decode of it were
// still nearly a third of a run).
#ifdef IMGVIEW_FUZZ_BUILD
constexpr int64_t kMaxWmfRasterPixels = int64_t{1} << 12;
#else
constexpr int64_t kMaxWmfRasterPixels = int64_t{1} << 24;
#endif

// The pixels beyond kWmfBitmapRasters rasters' worth that the bitmap
// records of a play may walk (WmfRecords.h). The fuzz build's raster is
// at most 4096 pixels, and so are its bitmaps' extra pixels: large enough
// for every bitmap of its seeds, small enough to keep each run quick.
#ifdef IMGVIEW_FUZZ_BUILD
constexpr int64_t kBitmapPixelsBeyondRasters = int64_t{1} << 12;
#else
constexpr int64_t kBitmapPixelsBeyondRasters = kWmfBitmapPixelsBeyondRasters;
#endif

// The pixels libwmf's gd layer walks to draw a bitmap: its destination at
// the raster's scale, rounded up and a pixel more each way, as the layer
// sizes its loop (in floating point here, so that a size past the range of
// its counters comes out as large as it is).
double BitmapPixelsWalked(const wmf_gd_t& device, const wmfBMP_Draw_t& draw)
{
    const double frameWidth = static_cast<double>(device.bbox.BR.x) - device.bbox.TL.x;
    const double frameHeight = static_cast<double>(device.bbox.BR.y) - device.bbox.TL.y;
    const double width = std::ceil(1.0 + draw.crop.w * draw.pixel_width * device.width / frameWidth);
    const double height = std::ceil(1.0 + draw.crop.h * draw.pixel_height * device.height / frameHeight);
    return width * height;
}

// The most bytes of PNG libwmf may write for one picture: never more than
// its pixels and their row filter bytes, plus a little for the stream's
// structure.
size_t MaxWmfPngBytes() { return static_cast<size_t>(TBitmap::MaxBytes()) + (size_t{1} << 20); }

// How the child hands the drawn raster over. The viewer's child has libwmf's
// gd layer write it as PNG, which Qt reads back here. The fuzz build, whose
// conversions run in its own process, hands over the raster's pixels as the
// gd layer holds them when the drawing ends, less the alpha in their top
// bits, which the PNG leaves out too (the same pixels as through the PNG):
// libwmf's PNG encode of the raster and Qt's decode of it were over a
// quarter of each run, and neither reads the input.
#ifdef IMGVIEW_FUZZ_BUILD
constexpr bool kRasterAsPng = false;
#else
constexpr bool kRasterAsPng = true;
#endif

// The most bytes of the raster the child may hand over.
size_t MaxWmfRasterBytes() { return kRasterAsPng ? MaxWmfPngBytes() : static_cast<size_t>(TBitmap::MaxBytes()); }

// libwmf takes its memory through these, from a budget: a file that makes
// it ask for more is refused by the library as out of memory, cleanly.
struct TWmfMemory {
    size_t used = 0;
    size_t budget = 0;
};

constexpr size_t kBlockHeader = 16; // keeps the blocks aligned for any type

void* WmfMalloc(void* context, size_t size)
{
    auto* memory = static_cast<TWmfMemory*>(context);
    if (size > memory->budget - memory->used || size > std::numeric_limits<size_t>::max() - kBlockHeader)
        return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
    if (!block)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    memory->used += size;
    return block + kBlockHeader;
}

size_t BlockSize(const unsigned char* block)
{
    size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    return size;
}

void WmfFree(void* context, void* mem)
{
    if (!mem)
        return;
    auto* memory = static_cast<TWmfMemory*>(context);
    auto* block = static_cast<unsigned char*>(mem) - kBlockHeader;
    memory->used -= BlockSize(block);
    std::free(block);
}

void* WmfRealloc(void* context, void* mem, size_t size)
{
    if (!mem)
        return WmfMalloc(context, size);
    auto* memory = static_cast<TWmfMemory*>(context);
    auto* block = static_cast<unsigned char*>(mem) - kBlockHeader;
    const size_t old = BlockSize(block);
    if ((size > old && size - old > memory->budget - memory->used) ||
        size > std::numeric_limits<size_t>::max() - kBlockHeader)
        return nullptr;
    auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kBlockHeader));
    if (!grown)
        return nullptr;
    std::memcpy(grown, &size, sizeof size);
    memory->used = memory->used - old + size;
    return grown + kBlockHeader;
}

// libwmf's mapping modes and its own for placeable files.
enum { MM_TEXT = 1, MM_LOMETRIC, MM_HIMETRIC, MM_LOENGLISH, MM_HIENGLISH, MM_TWIPS, MM_ISOTROPIC, MM_ANISOTROPIC, MM_DPI };

// The picture's frame in libwmf's device units (points, 1/72 inch, for the
// fixed mapping modes): the window the file sets up, which is what the
// platform shows, or the extent of the drawing where the file names none or
// the window would miss most of what it draws.
wmfD_Rect WmfDeviceFrame(const TWmfFacts& facts, const wmfD_Rect& drawn)
{
    int mode = facts.MapMode;
    if (mode < MM_TEXT || mode > MM_ANISOTROPIC)
        mode = facts.Placeable ? MM_DPI : MM_TEXT;
    double unit = 1.0; // device units per logical unit
    switch (mode) {
    case MM_LOMETRIC: unit = 72.0 / 254.0; break;
    case MM_HIMETRIC: unit = 72.0 / 2540.0; break;
    case MM_LOENGLISH: unit = 0.72; break;
    case MM_HIENGLISH: unit = 0.072; break;
    case MM_TWIPS: unit = 0.05; break;
    case MM_DPI: unit = 72.0 / facts.Inch; break;
    default: break;
    }
    wmfD_Rect frame = drawn;
    bool known = false;
    if (facts.HasWindowExt) {
        // libwmf maps the window's origin to device (0, 0); in the scaled
        // modes the window fills the viewport, 1024 x 1024 unless set.
        frame.TL = {0, 0};
        if (mode == MM_ISOTROPIC || mode == MM_ANISOTROPIC) {
            frame.BR.x = facts.HasViewportExt ? static_cast<float>(std::abs(facts.ViewportExtX)) : 1024.0f;
            frame.BR.y = facts.HasViewportExt ? static_cast<float>(std::abs(facts.ViewportExtY)) : 1024.0f;
        } else {
            frame.BR.x = static_cast<float>(std::abs(facts.WindowExtX) * unit);
            frame.BR.y = static_cast<float>(std::abs(facts.WindowExtY) * unit);
        }
        known = true;
    } else if (facts.Placeable && mode != MM_ISOTROPIC && mode != MM_ANISOTROPIC) {
        const double x0 = (facts.Left - facts.WindowOrgX) * unit;
        const double x1 = (facts.Right - facts.WindowOrgX) * unit;
        const double y0 = (facts.Top - facts.WindowOrgY) * unit;
        const double y1 = (facts.Bottom - facts.WindowOrgY) * unit;
        frame.TL = {static_cast<float>(std::min(x0, x1)), static_cast<float>(std::min(y0, y1))};
        frame.BR = {static_cast<float>(std::max(x0, x1)), static_cast<float>(std::max(y0, y1))};
        known = true;
    }
    const double drawnWidth = static_cast<double>(drawn.BR.x) - drawn.TL.x;
    const double drawnHeight = static_cast<double>(drawn.BR.y) - drawn.TL.y;
    const bool drewSomething = drawnWidth > 0 && drawnHeight > 0;
    if (known && drewSomething) {
        // Note: a window that holds less than a quarter of the drawing is
        // taken for one we have misread (libwmf maps a few rarely used
        // settings differently), and the drawing's extent is shown instead.
        const double w = std::min<double>(frame.BR.x, drawn.BR.x) - std::max<double>(frame.TL.x, drawn.TL.x);
        const double h = std::min<double>(frame.BR.y, drawn.BR.y) - std::max<double>(frame.TL.y, drawn.TL.y);
        if (w <= 0 || h <= 0 || w * h < 0.25 * drawnWidth * drawnHeight)
            known = false;
    }
    if (!known) {
        frame = drawn;
        if (!drewSomething)
            frame = {{0, 0}, {1, 1}};
    }
    if (!(frame.BR.x > frame.TL.x) || !(frame.BR.y > frame.TL.y) || !std::isfinite(frame.BR.x - frame.TL.x) ||
        !std::isfinite(frame.BR.y - frame.TL.y))
        frame = {{0, 0}, {1, 1}};
    return frame;
}

// Collects the PNG stream libwmf writes at the end of a play.
struct TPngSink {
    std::string bytes;
    size_t limit = 0;
    bool overflow = false;
};

int PngSinkWrite(void* context, char* buffer, int length)
{
    auto* sink = static_cast<TPngSink*>(context);
    if (length <= 0)
        return length;
    if (static_cast<size_t>(length) > sink->limit - std::min(sink->limit, sink->bytes.size())) {
        sink->overflow = true;
        return 0;
    }
    sink->bytes.append(buffer, static_cast<size_t>(length));
    return length;
}

// The metafile as libwmf reads it, byte by byte; the furthest byte read
// tells which record it was playing when it gave up.
struct TWmfInput {
    const uint8_t* data = nullptr;
    long size = 0;
    long position = 0;
    long furthest = 0;
};

int InputRead(void* context)
{
    auto* input = static_cast<TWmfInput*>(context);
    if (input->position < 0 || input->position >= input->size)
        return EOF;
    const int byte = input->data[input->position++];
    input->furthest = std::max(input->furthest, input->position);
    return byte;
}

int InputSeek(void* context, long position)
{
    auto* input = static_cast<TWmfInput*>(context);
    if (position < 0 || position > input->size)
        return -1;
    input->position = position;
    return 0;
}

long InputTell(void* context) { return static_cast<TWmfInput*>(context)->position; }

#ifdef IMGVIEW_FUZZ_BUILD
// The fuzz build keeps the font faces libwmf opens for the life of the
// process and offers them to every later session, as a session's own cache
// offers a face to its later text: opening a Type 1 font costs more than
// playing most metafiles, and it reads the font file, never the input.
// The faces belong to a FreeType library kept for the process, which the
// sessions use too (see FT_Init_FreeType below).
struct TSharedFace {
    std::string Name;
    std::string Path;
    FT_Face Face = nullptr;
};

std::vector<TSharedFace>& SharedFaces()
{
    static std::vector<TSharedFace> faces;
    return faces;
}

// FreeType's own FT_Init_FreeType and FT_Done_FreeType, which the ones below
// stand in front of.
template <class Function>
Function FreeTypes(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

FT_Library SharedFontLibrary()
{
    static FT_Library library = [] {
        FT_Library made = nullptr;
        static const auto init = FreeTypes<FT_Error (*)(FT_Library*)>("FT_Init_FreeType");
        return init && init(&made) == 0 ? made : nullptr;
    }();
    return library;
}

// Set while a session is made: libwmf starts its FreeType library then.
thread_local bool tMakingSession = false;

// Opens a face as libwmf does: its metrics beside a .pfa or .pfb file, and
// the first of its character maps libwmf tries that the font has.
FT_Face OpenSharedFace(const std::string& path)
{
    FT_Library library = SharedFontLibrary();
    FT_Face face = nullptr;
    if (!library || FT_New_Face(library, path.c_str(), 0, &face) != 0)
        return nullptr;
    if (path.size() > 4 && (path.ends_with(".pfa") || path.ends_with(".pfb"))) {
        const std::string metrics = path.substr(0, path.size() - 4) + ".afm";
        (void)FT_Attach_File(face, metrics.c_str());
    }
    for (const FT_Encoding encoding : {FT_ENCODING_ADOBE_STANDARD, FT_ENCODING_ADOBE_CUSTOM, FT_ENCODING_MS_SYMBOL,
                                       FT_ENCODING_UNICODE})
        if (FT_Select_Charmap(face, encoding) == 0)
            break;
    return face;
}

// How many of the shared faces have joined the cache of the session being
// made or played on this thread (they join it in order; see SharedFontMap).
thread_local size_t tSharedFacesOffered = 0;

// The session's font map: the shared faces join its cache (a list ended by
// a null name, grown 16 entries at a time, in the session's memory), each
// once, then libwmf maps the font; a face it opened itself is opened again
// to share.
void SharedFontMap(wmfAPI* api, wmfFont* font)
{
    auto* fonts = static_cast<wmfFontmapData*>(static_cast<wmfFontData*>(api->font_data)->user_data);
    for (; tSharedFacesOffered < SharedFaces().size(); ++tSharedFacesOffered) {
        const TSharedFace& shared = SharedFaces()[tSharedFacesOffered];
        unsigned i = 0;
        while (fonts->cache[i].name && shared.Name != fonts->cache[i].name)
            ++i;
        if (fonts->cache[i].name)
            continue;
        if ((i & 0x0f) == 0x0f) {
            auto* more = static_cast<wmfFT_CacheEntry*>(wmf_realloc(api, fonts->cache, (i + 0x11) * sizeof(wmfFT_CacheEntry)));
            if (!more)
                return;
            fonts->cache = more;
        }
        fonts->cache[i].name = wmf_strdup(api, shared.Name.c_str());
        fonts->cache[i].path = wmf_strdup(api, shared.Path.c_str());
        fonts->cache[i].face = shared.Face;
        fonts->cache[i + 1].name = nullptr;
        if (!fonts->cache[i].name || !fonts->cache[i].path) {
            fonts->cache[i].name = nullptr;
            return;
        }
    }
    wmf_ipa_font_map(api, font);
    const char* name = WMF_FONT_PSNAME(font);
    if (!name || api->err != wmf_E_None)
        return;
    for (const TSharedFace& shared : SharedFaces())
        if (shared.Name == name)
            return;
    const char* path = wmf_ipa_font_lookup(api, const_cast<char*>(name));
    if (!path)
        return;
    if (FT_Face face = OpenSharedFace(path))
        SharedFaces().push_back({name, path, face});
}
} // namespace

// libwmf starts a FreeType library for every session and ends it with the
// session: FreeType registers each of its modules by name, and the
// sanitizer's string hooks made that and the teardown a few per cent of
// each run. In the fuzz build a session is given the process's library
// instead, which its end leaves alone; every other caller (Qt among them)
// gets FreeType's own. The faces libwmf opens there stay open, as the
// shared faces do, one for each font it maps.
extern "C" FT_Error FT_Init_FreeType(FT_Library* library)
{
    if (tMakingSession && SharedFontLibrary()) {
        *library = SharedFontLibrary();
        return 0;
    }
    static const auto init = FreeTypes<FT_Error (*)(FT_Library*)>("FT_Init_FreeType");
    return init ? init(library) : FT_Err_Cannot_Open_Resource;
}

extern "C" FT_Error FT_Done_FreeType(FT_Library library)
{
    if (library && library == SharedFontLibrary())
        return 0;
    static const auto done = FreeTypes<FT_Error (*)(FT_Library)>("FT_Done_FreeType");
    return done ? done(library) : 0;
}

namespace {
#endif

class TWmfSession;

// The session playing on this thread, for the drawing functions libwmf
// calls back.
thread_local TWmfSession* tPlaying = nullptr;

// The gd layer's end of a drawing, which the fuzz build's sessions call
// after taking the raster's pixels; the same function for every session.
void (*gGdEndDrawing)(wmfAPI*) = nullptr;

// One libwmf session drawing with its gd layer; the library's state goes
// with the object. Its bitmaps are drawn within a budget of walked pixels
// (see WmfRecords.h): libwmf's bitmap drawing goes through the session.
//
// Note: the picture comes back as a PNG stream. libwmf can also hand over
// its gd image itself, but then nothing can free it: the library does not
// export gd's destructor.
class TWmfSession {
public:
    TWmfSession()
    {
        FMemory.budget = static_cast<size_t>(TBitmap::MaxBytes());
        wmfAPI_Options options{};
        options.context = &FMemory;
        options.malloc = WmfMalloc;
        options.realloc = WmfRealloc;
        options.free = WmfFree;
        options.function = wmf_gd_function;
        // No messages on the standard streams, and nothing read from the
        // command line.
        const unsigned long flags = WMF_OPT_ALLOC | WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR |
                                    WMF_OPT_NO_DEBUG;
#ifdef IMGVIEW_FUZZ_BUILD
        tMakingSession = true;
        tSharedFacesOffered = 0;
#endif
        const wmf_error_t created = wmf_api_create(&FApi, flags, &options);
#ifdef IMGVIEW_FUZZ_BUILD
        tMakingSession = false;
#endif
        if (created != wmf_E_None && FApi) {
            wmf_api_destroy(FApi);
            FApi = nullptr;
        }
        if (FApi) {
            auto* functions = static_cast<wmfFunctionReference*>(FApi->function_reference);
            FDrawBitmap = functions->bmp_draw;
            functions->bmp_draw = DrawBitmapWithinBudget;
            if (!kRasterAsPng) {
                gGdEndDrawing = functions->device_end;
                functions->device_end = EndDrawing;
            }
        }
#ifdef IMGVIEW_FUZZ_BUILD
        if (FApi)
            wmf_ipa_font_map_set(FApi, SharedFontMap);
#endif
    }
    ~TWmfSession()
    {
        if (FApi)
            wmf_api_destroy(FApi);
    }
    TWmfSession(const TWmfSession&) = delete;
    TWmfSession& operator=(const TWmfSession&) = delete;

    // Scans the metafile (BuildMetafile's layout) and plays it at the size
    // sizeFor gives for the frame, into raster when it is given (a PNG
    // stream, or the pixels; see kRasterAsPng), else the drawing is made and
    // dropped. False when libwmf refuses, or its raster cannot be had;
    // failedAt is how far into the bytes it had read when it refused.
    template <class SizeFor>
    bool Play(const std::vector<uint8_t>& bytes, const TWmfFacts& facts, SizeFor sizeFor, std::string* raster,
              size_t& failedAt)
    {
        failedAt = 0;
        if (!FApi)
            return false;
        FInput.data = bytes.data();
        FInput.size = static_cast<long>(bytes.size() - kConverterSlack);
        if (wmf_bbuf_input(FApi, InputRead, InputSeek, InputTell, &FInput) != wmf_E_None)
            return false;
        wmfD_Rect drawn{};
        if (wmf_scan(FApi, 0, &drawn) != wmf_E_None) {
            failedAt = static_cast<size_t>(FInput.furthest);
            return false;
        }
        FInput.furthest = 0;
        const wmfD_Rect frame = WmfDeviceFrame(facts, drawn);
        int width = 0;
        int height = 0;
        sizeFor(frame, width, height);
        wmf_gd_t* device = WMF_GD_GetData(FApi);
        device->type = wmf_gd_png;
        device->bbox = frame;
        device->width = static_cast<unsigned>(width);
        device->height = static_cast<unsigned>(height);
        TPngSink png;
        if (raster && kRasterAsPng) {
            png.limit = MaxWmfPngBytes();
            device->flags |= WMF_GD_OUTPUT_MEMORY | WMF_GD_OWN_BUFFER;
            device->sink.context = &png;
            device->sink.function = PngSinkWrite;
        }
        if (raster)
            raster->clear();
        FPixels = kRasterAsPng ? nullptr : raster;
        FBitmapPixelsLeft = static_cast<double>(kWmfBitmapRasters) * width * height + kBitmapPixelsBeyondRasters;
        FBitmapsLeftOut = 0;
        wmfD_Rect played{};
        tPlaying = this;
        const wmf_error_t status = wmf_play(FApi, 0, &played);
        tPlaying = nullptr;
        FPixels = nullptr;
        if (status != wmf_E_None) {
            failedAt = static_cast<size_t>(FInput.furthest);
            return false;
        }
        if (!raster)
            return true;
        if (kRasterAsPng) {
            *raster = std::move(png.bytes);
            return !png.overflow;
        }
        return raster->size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    }

    // Bitmap records the last play left undrawn.
    int BitmapsLeftOut() const { return FBitmapsLeftOut; }

private:
    // libwmf's bitmap drawing: the gd layer's, for a bitmap that fits what
    // is left of the play's budget.
    static void DrawBitmapWithinBudget(wmfAPI* api, wmfBMP_Draw_t* draw)
    {
        TWmfSession* session = tPlaying;
        if (!session || session->FApi != api)
            return;
        const double walked = BitmapPixelsWalked(*WMF_GD_GetData(api), *draw);
        if (!(walked <= session->FBitmapPixelsLeft)) {
            ++session->FBitmapsLeftOut;
            return;
        }
        session->FBitmapPixelsLeft -= walked;
        session->FDrawBitmap(api, draw);
    }

    // The gd layer's end of the drawing, after taking the raster's pixels
    // when the play hands them over.
    static void EndDrawing(wmfAPI* api)
    {
        TWmfSession* session = tPlaying;
        if (session && session->FApi == api && session->FPixels)
            session->TakePixels();
        gGdEndDrawing(api);
    }

    // The raster's pixels into FPixels, row after row. The gd layer's data
    // begins with its image, whose pixels libwmf hands out as one array.
    // The fuzzer learns nothing from this loop's comparisons, a few for
    // each pixel, which were a twentieth of a run: it is not traced.
#ifdef IMGVIEW_FUZZ_BUILD
    __attribute__((no_sanitize("coverage"), noinline))
#endif
    void TakePixels()
    {
        const wmf_gd_t* device = WMF_GD_GetData(FApi);
        void* image = device->gd_data ? *static_cast<void**>(device->gd_data) : nullptr;
        const int* pixels = image ? wmf_gd_image_pixels(image) : nullptr;
        if (!pixels)
            return;
        const size_t count = static_cast<size_t>(device->width) * device->height;
        FPixels->resize(count * 4);
        for (size_t i = 0; i < count; ++i) {
            const uint32_t pixel = 0xFF000000u | (static_cast<uint32_t>(pixels[i]) & 0x00FFFFFFu);
            std::memcpy(FPixels->data() + 4 * i, &pixel, 4);
        }
    }

    void (*FDrawBitmap)(wmfAPI*, wmfBMP_Draw_t*) = nullptr;
    double FBitmapPixelsLeft = 0;
    int FBitmapsLeftOut = 0;
    std::string* FPixels = nullptr;
    TWmfMemory FMemory;
    TWmfInput FInput;
    wmfAPI* FApi = nullptr;
};

// The child's answer for a WMF: the sizes and the count of records left
// out, then the raster (a PNG stream, or the pixels; see kRasterAsPng).
struct TWmfAnswerHeader {
    int32_t Width;
    int32_t Height;
    int32_t RasterWidth;
    int32_t RasterHeight;
    int32_t LeftOut;
};

} // namespace

bool TWmfConverter::Accepts(const std::vector<uint8_t>& bytes, size_t& failedAt)
{
    TWmfSession session;
    auto trialSize = [](const wmfD_Rect&, int& w, int& h) { w = h = kTrialSide; };
    return session.Play(bytes, FParsed.Wmf, trialSize, nullptr, failedAt);
}

bool TWmfConverter::Convert(const std::vector<uint8_t>& bytes, TConverted& result)
{
    int width = 0;
    int height = 0;
    auto pictureSize = [&](const wmfD_Rect& frame, int& w, int& h) {
        result.Width = FParsed.Width;
        result.Height = FParsed.Height;
        if (result.Width == 0) {
            int64_t fw = std::llround(std::min<double>(frame.BR.x - frame.TL.x, kMaxPictureSide * 64.0));
            int64_t fh = std::llround(std::min<double>(frame.BR.y - frame.TL.y, kMaxPictureSide * 64.0));
            FitPictureSize(fw, fh);
            result.Width = static_cast<int>(fw);
            result.Height = static_cast<int>(fh);
        }
        width = result.Width;
        height = result.Height;
        const double pixels = static_cast<double>(width) * height;
        if (pixels > kMaxWmfRasterPixels) {
            const double scale = std::sqrt(static_cast<double>(kMaxWmfRasterPixels) / pixels);
            width = std::max(1, static_cast<int>(width * scale));
            height = std::max(1, static_cast<int>(height * scale));
        }
        w = width;
        h = height;
    };
    {
        TWmfSession session;
        size_t failedAt = 0;
        if (!session.Play(bytes, FParsed.Wmf, pictureSize, &result.RasterBytes, failedAt))
            return false;
        result.LeftOut = session.BitmapsLeftOut();
    }
    result.RasterWidth = width;
    result.RasterHeight = height;
    return true;
}

TConverted ConvertWmf(const TParsedMetafile& parsed, int& leftOut)
{
    const int leftOutBefore = leftOut;
    auto draw = [&]() -> std::string {
        int childLeftOut = leftOutBefore;
        const TConverted drawn = Convert<TWmfConverter>(parsed, childLeftOut);
        const TWmfAnswerHeader header{drawn.Width, drawn.Height, drawn.RasterWidth, drawn.RasterHeight, childLeftOut};
        std::string answer(sizeof header, '\0');
        std::memcpy(answer.data(), &header, sizeof header);
        answer += drawn.RasterBytes;
        return answer;
    };
    TIsolatedResult answer = RunIsolated(draw, gWmfTimeout, sizeof(TWmfAnswerHeader) + MaxWmfRasterBytes());
    using TStatus = TIsolatedResult::TStatus;
    switch (answer.Status) {
    case TStatus::Done: break;
    case TStatus::Refused: throw EInvalidGraphic(answer.Message);
    case TStatus::OutOfMemory: throw EOutOfResources(answer.Message);
    case TStatus::Crashed: throw EInvalidGraphic("Metafile cannot be drawn: the converter crashed on it");
    case TStatus::TimedOut: throw EInvalidGraphic(ConverterTookTooLong());
    case TStatus::Unavailable: throw EOutOfResources("Metafile cannot be drawn: " + answer.Message);
    }
    TWmfAnswerHeader header{};
    if (answer.Output.size() < sizeof header)
        throw EInvalidGraphic("Metafile cannot be drawn: the converter's answer is cut short");
    std::memcpy(&header, answer.Output.data(), sizeof header);
    const char* raster = answer.Output.data() + sizeof header;
    const size_t rasterBytes = answer.Output.size() - sizeof header;
    QImage drawn;
    if (kRasterAsPng)
        drawn = QImage::fromData(reinterpret_cast<const uchar*>(raster),
                                 static_cast<int>(std::min<size_t>(rasterBytes, INT_MAX)), "PNG");
    else if (header.RasterWidth > 0 && header.RasterHeight > 0 &&
             rasterBytes == static_cast<size_t>(header.RasterWidth) * static_cast<size_t>(header.RasterHeight) * 4)
        drawn = QImage(reinterpret_cast<const uchar*>(raster), header.RasterWidth, header.RasterHeight,
                       header.RasterWidth * 4, QImage::Format_RGB32);
    if (header.Width <= 0 || header.Height <= 0 || header.LeftOut < leftOutBefore || drawn.isNull() ||
        drawn.width() != header.RasterWidth || drawn.height() != header.RasterHeight)
        throw EInvalidGraphic("Metafile cannot be drawn: the converter fails at the picture's size");
    if (kRasterAsPng)
        answer.Output = std::string();
    const QImage pixels = drawn.convertToFormat(QImage::Format_RGB32);
    TConverted result;
    result.Width = header.Width;
    result.Height = header.Height;
    result.Raster = std::make_unique<TBitmap>();
    result.Raster->SetSize(pixels.width(), pixels.height(), pf32bit);
    for (int y = 0; y < pixels.height(); ++y)
        std::memcpy(result.Raster->ScanLine(y), pixels.constScanLine(y), static_cast<size_t>(pixels.width()) * 4);
    leftOut = header.LeftOut;
    return result;
}

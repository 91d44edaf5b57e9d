// The PNG, TIFF and WebP readers decode a large picture on a thread of their
// own while the loading (or, for a picture decoded when first shown, the
// decoding) thread keeps answering: the wait hook runs there during the
// decode, what it throws stops the decode at its next row, strip or piece of
// input and comes out of the call, and a decode on another thread (the
// read-ahead's) never calls the hook.
#include "PngFixtures.h"
#include "TiffFixtures.h"

#include "codecs/jxl/TJXLImage.h"
#include "codecs/png/TPNGImage.h"
#include "codecs/tiff/TTIFFImage.h"
#include "codecs/webp/TWebPImage.h"
#include "core/Exception.h"
#include "core/TStream.h"
#include "graphics/TDeferredDecode.h"
#include "system/IsolatedCall.h"

#include <gtest/gtest.h>
#include <jxl/encode.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A large picture of one format, made once, and the graphic that reads it.
struct TLargeFile {
    std::string name;
    std::function<std::unique_ptr<TGraphic>()> make;
    std::vector<uint8_t> bytes;
    int width = 0;
    int height = 0;
    // Threads that decode it at once, each asking the flag before its steps:
    // a large TIFF page is decoded in bands, one a core, four at most.
    int decoders = 1;
    // Whether the decode says how far it is at each of the hook's ticks
    // (libjxl decodes a pass's groups on its pool and tells nothing).
    bool tellsProgress = true;
};

// Grey levels in a slow ramp: large pictures that compress well and are
// quick to make.
uint8_t Ramp(int x, int y) { return static_cast<uint8_t>((x / 8 + y / 4) & 0xFF); }

// Under ThreadSanitizer the decodes run many times slower: a quarter of the
// pixels still spans many of the hook's ticks. (At full speed, or under
// AddressSanitizer, a quarter can end before the first tick.)
#ifdef IMGVIEW_THREAD_SANITIZED
constexpr int kShrink = 2;
#else
constexpr int kShrink = 1;
#endif

TLargeFile LargePng()
{
    constexpr int kSide = 6000 / kShrink;
    std::vector<uint8_t> raw;
    raw.reserve(size_t{kSide} * (kSide + 1));
    for (int y = 0; y < kSide; ++y) {
        raw.push_back(0);
        for (int x = 0; x < kSide; ++x)
            raw.push_back(Ramp(x, y));
    }
    pngfixtures::PngFile file;
    file.width = file.height = kSide;
    file.colourType = 0;
    file.raw = std::move(raw);
    file.level = 1;
    return {"PNG", [] { return std::make_unique<TPNGImage>(); }, pngfixtures::MakePng(file), kSide, kSide};
}

// Many strips, each compressed: the reader's own conversion (grey), or
// libtiff's RGBA interface (CIE L*a*b*, which only libtiff converts).
TLargeFile LargeTiff(bool lab)
{
    const int side = (lab ? 3000 : 6000) / kShrink;
    constexpr int kRowsPerStrip = 16;
    const int samples = lab ? 3 : 1;
    tifffixtures::TiffPage page;
    page.width = page.height = static_cast<uint32_t>(side);
    page.samples = static_cast<uint16_t>(samples);
    page.photometric = lab ? 8 : 1;
    page.compression = 8; // deflate
    page.rowsPerStrip = kRowsPerStrip;
    for (int top = 0; top < side; top += kRowsPerStrip) {
        std::vector<uint8_t> strip;
        for (int y = top; y < std::min(side, top + kRowsPerStrip); ++y)
            for (int x = 0; x < side; ++x)
                for (int s = 0; s < samples; ++s)
                    strip.push_back(s == 0 ? Ramp(x, y) : 0);
        page.blocks.push_back(pngfixtures::Deflate(strip, 1));
    }
    const int bands = lab ? 1 : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    return {lab ? "TIFF through libtiff" : "TIFF", [] { return std::make_unique<TTIFFImage>(); },
            tifffixtures::TiffFile({page}), side, side, bands};
}

TLargeFile LargeWebp()
{
    constexpr int kSide = 4000 / kShrink;
    std::vector<uint8_t> bgra(size_t{kSide} * kSide * 4);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            uint8_t* p = bgra.data() + (size_t{kSide} * y + x) * 4;
            p[0] = p[1] = p[2] = static_cast<uint8_t>(Ramp(x, y) + ((x * 7 ^ y * 13) & 15));
            p[3] = 255;
        }
    // Lossless, at the encoder's fastest.
    WebPConfig config;
    WebPPicture picture;
    WebPMemoryWriter writer;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture))
        throw std::runtime_error("libwebp does not match its headers");
    config.lossless = 1;
    config.method = 0;
    config.quality = 0;
    picture.use_argb = 1;
    picture.width = picture.height = kSide;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const bool encoded =
        WebPPictureImportBGRA(&picture, bgra.data(), kSide * 4) && WebPEncode(&config, &picture);
    WebPPictureFree(&picture);
    std::vector<uint8_t> bytes(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    if (!encoded)
        throw std::runtime_error("libwebp could not encode the fixture");
    return {"WebP", [] { return std::make_unique<TWebPImage>(); }, std::move(bytes), kSide, kSide};
}

TLargeFile LargeJxl()
{
    constexpr int kSide = 4000 / kShrink;
    std::vector<uint8_t> grey(size_t{kSide} * kSide);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            grey[size_t{kSide} * y + x] = static_cast<uint8_t>(Ramp(x, y) + ((x * 7 ^ y * 13) & 15));
    // Lossless grey, at the encoder's fastest; decoded on libjxl's pool.
    JxlEncoder* encoder = JxlEncoderCreate(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = info.ysize = kSide;
    info.bits_per_sample = 8;
    info.num_color_channels = 1;
    info.uses_original_profile = JXL_TRUE;
    JxlColorEncoding colour;
    JxlColorEncodingSetToSRGB(&colour, JXL_TRUE);
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
    const JxlPixelFormat format{1, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    bool encoded = JxlEncoderSetBasicInfo(encoder, &info) == JXL_ENC_SUCCESS &&
                   JxlEncoderSetColorEncoding(encoder, &colour) == JXL_ENC_SUCCESS &&
                   JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS &&
                   JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 1) == JXL_ENC_SUCCESS &&
                   JxlEncoderAddImageFrame(settings, &format, grey.data(), grey.size()) == JXL_ENC_SUCCESS;
    JxlEncoderCloseInput(encoder);
    std::vector<uint8_t> bytes(size_t{1} << 20);
    JxlEncoderStatus status = JXL_ENC_NEED_MORE_OUTPUT;
    size_t used = 0;
    while (encoded && status == JXL_ENC_NEED_MORE_OUTPUT) {
        uint8_t* next = bytes.data() + used;
        size_t left = bytes.size() - used;
        status = JxlEncoderProcessOutput(encoder, &next, &left);
        used = bytes.size() - left;
        if (status == JXL_ENC_NEED_MORE_OUTPUT)
            bytes.resize(bytes.size() * 2);
    }
    JxlEncoderDestroy(encoder);
    if (!encoded || status != JXL_ENC_SUCCESS)
        throw std::runtime_error("libjxl could not encode the fixture");
    bytes.resize(used);
    return {"JPEG XL", [] { return std::make_unique<TJXLImage>(); }, std::move(bytes), kSide, kSide, 1, false};
}

const std::vector<TLargeFile>& LargeFiles()
{
    static const std::vector<TLargeFile> files = {LargePng(), LargeTiff(false), LargeTiff(true), LargeWebp(),
                                                  LargeJxl()};
    return files;
}

void Load(TGraphic& graphic, const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    graphic.LoadFromStream(stream);
}

// The load, and the decode of a picture decoded when first shown: all the
// work before the picture can be drawn.
void LoadAndDecode(TGraphic& graphic, const std::vector<uint8_t>& bytes)
{
    Load(graphic, bytes);
    if (TDeferredDecode* deferred = graphic.Deferred())
        deferred->DecodeNow();
}

std::vector<uint8_t> PixelsOf(TGraphic& graphic)
{
    const TBitmap& bitmap = *graphic.ShownPixels();
    std::vector<uint8_t> pixels;
    for (int y = 0; y < bitmap.GetHeight(); ++y)
        pixels.insert(pixels.end(), bitmap.ScanLine(y), bitmap.ScanLine(y) + size_t{4} * bitmap.GetWidth());
    return pixels;
}

// The notifications a graphic sends, and whether each came on this thread.
struct TNotices {
    std::vector<std::string> order; // running notices in a row count once
    std::vector<int> percents;      // of the running notices
    bool offThread = false;

    void Watch(TGraphic& graphic)
    {
        const std::thread::id here = std::this_thread::get_id();
        graphic.OnChange = [this, here](TObject*) {
            order.push_back("change");
            offThread = offThread || std::this_thread::get_id() != here;
        };
        graphic.OnProgress = [this, here](TObject*, TProgressStage stage, uint8_t percent, bool, const TRect&,
                                          const std::string&) {
            if (stage == psRunning)
                percents.push_back(percent);
            if (stage != psRunning || order.empty() || order.back() != "running")
                order.push_back(stage == psStarting ? "starting" : stage == psEnding ? "ending" : "running");
            offThread = offThread || std::this_thread::get_id() != here;
        };
    }
};

class HookReset {
public:
    ~HookReset() { SetIsolatedWaitHook({}); }
};

} // namespace

// With a hook, the picture decodes whole while the hook runs every tick,
// and comes out as it does with no hook at all.
TEST(IsolatedDecode, TheHookRunsWhileTheDecodeGoesOnAndThePictureIsTheSame)
{
    const HookReset reset;
    for (const TLargeFile& file : LargeFiles()) {
        SCOPED_TRACE(file.name);
        const std::unique_ptr<TGraphic> plain = file.make();
        SetIsolatedWaitHook({});
        LoadAndDecode(*plain, file.bytes);
        ASSERT_EQ(plain->GetWidth(), file.width);
        ASSERT_EQ(plain->GetHeight(), file.height);

        int calls = 0;
        SetIsolatedWaitHook([&] { ++calls; });
        const std::unique_ptr<TGraphic> hooked = file.make();
        TNotices notices;
        notices.Watch(*hooked);
        LoadAndDecode(*hooked, file.bytes);
        SetIsolatedWaitHook({});
        // How many ticks a decode spans depends on the machine's load; that
        // it is consulted while the decode runs does not.
        EXPECT_GE(calls, 1);
        EXPECT_FALSE(notices.offThread);
        EXPECT_TRUE(PixelsOf(*hooked) == PixelsOf(*plain));
        if (!file.tellsProgress) {
            EXPECT_EQ(notices.order, (std::vector<std::string>{"starting", "ending", "change"}));
            continue;
        }
        // At every tick it says how far it is: a PNG's rows, a TIFF's
        // strips, tiles or bands, a WebP's input. A picture decoded when
        // first shown is opened first.
        EXPECT_EQ(notices.order,
                  hooked->Deferred()
                      ? (std::vector<std::string>{"starting", "ending", "change", "starting", "running", "ending"})
                      : (std::vector<std::string>{"starting", "running", "ending", "change"}));
        EXPECT_TRUE(std::is_sorted(notices.percents.begin(), notices.percents.end()));
        ASSERT_FALSE(notices.percents.empty());
        EXPECT_LE(notices.percents.back(), 100);
    }
}

// What the hook throws at its first tick stops the decode at the first row,
// strip, band or piece of input it asks for after the throw (each thread of
// a TIFF decoded in bands at its own first), and comes out of the call; a
// graphic read whole is left empty, with its progress ended and no change
// sent, one decoded when first shown keeps its header.
TEST(IsolatedDecode, WhatTheHookThrowsStopsTheDecodeAtItsNextStep)
{
    const HookReset reset;
    for (const TLargeFile& file : LargeFiles()) {
        SCOPED_TRACE(file.name);
        int calls = 0;
        SetIsolatedWaitHook([&] {
            if (++calls == 1)
                throw EAbort("The program is ending");
        });
        const std::unique_ptr<TGraphic> graphic = file.make();
        TNotices notices;
        notices.Watch(*graphic);
        const int64_t before = StepsAskedAfterAbandon();
        EXPECT_THROW(LoadAndDecode(*graphic, file.bytes), EAbort);
        SetIsolatedWaitHook({});
        EXPECT_EQ(calls, 1);
        // Each decoding thread stops at the first step it asks for.
        EXPECT_GE(StepsAskedAfterAbandon() - before, 1);
        EXPECT_LE(StepsAskedAfterAbandon() - before, file.decoders);
        if (graphic->Deferred()) {
            EXPECT_EQ(graphic->GetWidth(), file.width);
            EXPECT_EQ(notices.order,
                      (std::vector<std::string>{"starting", "ending", "change", "starting", "ending"}));
        } else {
            EXPECT_TRUE(graphic->GetEmpty());
            EXPECT_EQ(notices.order, (std::vector<std::string>{"starting", "ending"}));
        }
        EXPECT_FALSE(notices.offThread);
    }
}

// A load on another thread, as the read-ahead does, never calls the hook
// set on this one, and loads the picture whole.
TEST(IsolatedDecode, ALoadOnAnotherThreadNeverCallsTheHook)
{
    const HookReset reset;
    std::atomic<int> calls = 0;
    SetIsolatedWaitHook([&] { ++calls; });
    for (const TLargeFile& file : LargeFiles()) {
        SCOPED_TRACE(file.name);
        const std::unique_ptr<TGraphic> graphic = file.make();
        std::string failure;
        std::thread reader([&] {
            try {
                LoadAndDecode(*graphic, file.bytes);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        reader.join();
        EXPECT_EQ(failure, "");
        EXPECT_EQ(graphic->GetWidth(), file.width);
        EXPECT_EQ(graphic->GetHeight(), file.height);
    }
    EXPECT_EQ(calls, 0);
}

// libtiff's RGBA interface, asked for bands of strips so that the decode can
// stop between two, makes the picture one call over it makes.
TEST(IsolatedDecode, LibtiffsBandsJoinUpAsOneCallMakesThem)
{
    const TLargeFile& lab = LargeFiles().at(2);
    ASSERT_EQ(lab.name, "TIFF through libtiff");
    TTIFFImage image;
    Load(image, lab.bytes);

    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("imgview-bands-" + std::to_string(::getpid()) + ".tif");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(lab.bytes.data()),
                                                static_cast<std::streamsize>(lab.bytes.size()));
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint32_t> raster(size_t{4} * lab.width * lab.height);
    const int read = TIFFReadRGBAImageOriented(tif, static_cast<uint32_t>(lab.width), static_cast<uint32_t>(lab.height),
                                               raster.data(), ORIENTATION_TOPLEFT, 1);
    TIFFClose(tif);
    std::filesystem::remove(path);
    ASSERT_EQ(read, 1);

    int differing = 0;
    for (int y = 0; y < lab.height; ++y) {
        const uint8_t* p = image.ScanLine(y);
        for (int x = 0; x < lab.width; ++x, p += 4) {
            const uint32_t word = raster[size_t{1} * y * lab.width + x];
            differing += p[0] != TIFFGetB(word) || p[1] != TIFFGetG(word) || p[2] != TIFFGetR(word) || p[3] != 255;
        }
    }
    EXPECT_EQ(differing, 0);
}

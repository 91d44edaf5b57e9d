#include "codecs/jpeg/TJPEGImage.h"

#include "core/DeclaredSize.h"
#include "system/IsolatedCall.h"
#include "graphics/RowShrinker.h"
#include "graphics/TCanvas.h"
#include "graphics/TPicture.h"
#include "graphics/TScreen.h"
#include "core/TStream.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <thread>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

IMGVIEW_GRAPHIC_CLASS_IMPL(TJPEGImage, TGraphic)

namespace {

// Quantised output leaves 20 entries of a 256-colour palette to the system.
constexpr int kMaxQuantizedColors = 236;
// Running progress is reported at most this often.
constexpr uint64_t kProgressIntervalMs = 500;
// Rows asked of libjpeg per call; it may return fewer.
constexpr JDIMENSION kRowsPerRead = 16;
// Bytes read from a file at a time.
constexpr size_t kFileChunkBytes = 64 << 10;
// The most scans a picture may have. Every scan of a progressive picture
// passes over all of its coefficients, so a small file of many empty scans
// costs minutes; real encoders write a few dozen at most.
constexpr int kMaxScans = 300;

TJPEGPixelFormat gDefaultPixelFormat = jf24Bit;
TJPEGImage::TTickSource gTickSource = nullptr;

uint64_t TickCount()
{
    if (gTickSource)
        return gTickSource();
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

[[noreturn]] void RaiseJPEGError(int code) { throw EJPEG("JPEG error #" + std::to_string(code)); }

// CMYK files come from Adobe software, which stores the inks inverted (255
// is no ink), so a channel times black over 255 is already the light that
// passes: c * k / 255 is red, m * k / 255 green, y * k / 255 blue, rounded.
// This is also how djpeg writes such files as PPM.
inline uint8_t InkTimesBlack(unsigned ink, unsigned black) { return static_cast<uint8_t>((ink * black + 127) / 255); }

// To blue, green, red (Bytes 3) or blue, green, red, 255 (Bytes 4); in
// place for 4.
template <int Bytes>
void CmykRowToBgr(const uint8_t* cmyk, uint8_t* bgr, JDIMENSION width)
{
    for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, bgr += Bytes) {
        const uint8_t c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        bgr[0] = InkTimesBlack(y, k);
        bgr[1] = InkTimesBlack(m, k);
        bgr[2] = InkTimesBlack(c, k);
        if constexpr (Bytes == 4)
            bgr[3] = 0xFF;
    }
}

// The palette of libjpeg's quantised colours: grey levels, RGB, or CMYK
// converted as the pixels are.
TPalette QuantizedPalette(const jpeg_decompress_struct& cinfo)
{
    TPalette palette(static_cast<size_t>(std::clamp(cinfo.actual_number_of_colors, 0, 256)));
    const int components = cinfo.out_color_components;
    for (size_t i = 0; i < palette.size(); ++i) {
        const auto channel = [&](int c) { return static_cast<uint8_t>(cinfo.colormap[c][i]); };
        if (components == 1)
            palette[i] = {channel(0), channel(0), channel(0), 0};
        else if (components == 4)
            palette[i] = {InkTimesBlack(channel(0), channel(3)), InkTimesBlack(channel(1), channel(3)),
                          InkTimesBlack(channel(2), channel(3)), 0};
        else
            palette[i] = {channel(0), channel(1), channel(2), 0};
    }
    return palette;
}

// Whether the bytes could hold a picture of the size the header declares.
// Every block of the first scan takes at least its DC code and its
// end-of-block code, a bit each at best (a progressive first scan codes
// the DC alone); an MCU covers 8 x 8 pixels of each sampling unit of the
// largest factors. An arithmetic coder can pack many blocks into a bit,
// 64 at most is allowed for.
bool SizeFitsData(jpeg_decompress_struct& cinfo, int64_t bytes)
{
    int64_t blocksPerMcu = 0;
    int maxH = 1;
    int maxV = 1;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& info = cinfo.comp_info[c];
        blocksPerMcu += int64_t{info.h_samp_factor} * info.v_samp_factor;
        maxH = std::max(maxH, info.h_samp_factor);
        maxV = std::max(maxV, info.v_samp_factor);
    }
    int64_t pixelsPerMcu = int64_t{64} * maxH * maxV;
    if (cinfo.num_components == 1) {
        // A single component is coded a block at a time.
        blocksPerMcu = 1;
        pixelsPerMcu = 64;
    }
    const int64_t bitsPerMcu = std::max<int64_t>(blocksPerMcu, 1) * (jpeg_has_multiple_scans(&cinfo) ? 1 : 2);
    const int64_t perBitBoost = cinfo.arith_code ? 64 : 1;
    return DeclaredSizeFits(cinfo.image_width, cinfo.image_height, bytes, pixelsPerMcu * 8 * perBitBoost,
                            bitsPerMcu);
}

} // namespace

// Where the decoded rows go. Row gives the memory for output row y (rows
// of the output colour space, asked for at most kRowsPerRead at a time);
// RowsRead says that rows top to top + count - 1 are written. Neither
// raises: they run between libjpeg's calls.
class TJPEGImage::TRowSink {
public:
    virtual ~TRowSink() = default;
    // Once the output's size and kind are known, before any row: makes
    // room (may raise). Rows are quantised (one byte a pixel, a palette to
    // come), CMYK (four bytes), or as the sink asked for.
    virtual void Begin(int width, int height, bool quantized, bool cmyk) = 0;
    virtual void SetPalette(const TPalette&) {}
    virtual uint8_t* Row(JDIMENSION y) = 0;
    virtual void RowsRead(JDIMENSION top, JDIMENSION count) = 0;
    // Before a progress notification: the rows read so far are all in
    // what the handlers may look at.
    virtual void Drain() {}
    // After the last row, or a failure: everything read is in.
    virtual void Finish() {}
};

namespace {

// Rows into a bitmap of the output's size: 8-bit quantised, or blue, green,
// red (CMYK goes through a few rows of its own and is converted).
class TBitmapSink final : public TJPEGImage::TRowSink {
public:
    explicit TBitmapSink(TBitmap& bitmap) : FBitmap(bitmap) {}

    void Begin(int width, int height, bool quantized, bool cmyk) override
    {
        FBitmap.SetSize(width, height, quantized ? pf8bit : pf24bit);
        FWidth = static_cast<JDIMENSION>(width);
        if (cmyk)
            FCmykRows.resize(size_t{FWidth} * 4 * kRowsPerRead);
    }
    void SetPalette(const TPalette& palette) override { FBitmap.SetPalette(palette); }
    uint8_t* Row(JDIMENSION y) override
    {
        if (FCmykRows.empty())
            return FBitmap.ScanLine(static_cast<int>(y));
        return FCmykRows.data() + size_t{FWidth} * 4 * (y % kRowsPerRead);
    }
    void RowsRead(JDIMENSION top, JDIMENSION count) override
    {
        if (FCmykRows.empty())
            return;
        for (JDIMENSION y = top; y < top + count; ++y)
            CmykRowToBgr<3>(Row(y), FBitmap.ScanLine(static_cast<int>(y)), FWidth);
    }

private:
    TBitmap& FBitmap;
    JDIMENSION FWidth = 0;
    std::vector<uint8_t> FCmykRows;
};

// Rows averaged into a smaller picture as they come, through a ring of rows
// of blue, green, red, unused words (or CMYK, converted in place). For a
// large picture the averaging runs on a thread of its own, beside libjpeg:
// libjpeg fills the ring while the averaging empties it, and neither waits
// for the other unless the ring is full or empty.
class TShrinkSink final : public TJPEGImage::TRowSink {
public:
    TShrinkSink(uint8_t* pixels, ptrdiff_t stride, int width, int height)
        : FPixels(pixels), FStride(stride), FWidth(width), FHeight(height)
    {
    }
    ~TShrinkSink() override { Finish(); }
    TShrinkSink(const TShrinkSink&) = delete;
    TShrinkSink& operator=(const TShrinkSink&) = delete;

    void Begin(int width, int height, bool /*quantized: never asked for*/, bool cmyk) override
    {
        if (FWidth > width || FHeight > height)
            throw EInvalidGraphicOperation("A JPEG picture cannot be shrunk to a larger size");
        FSourceWidth = static_cast<JDIMENSION>(width);
        FCmyk = cmyk;
        const bool parallel =
            int64_t{width} * height >= kParallelShrinkPixels && std::thread::hardware_concurrency() >= 2;
        FRing = parallel ? kRingRows : kRowsPerRead;
        FRows.resize(size_t{FSourceWidth} * FRing);
        FShrinker.emplace(width, height, FWidth, FHeight, FPixels, FStride);
        if (parallel)
            FWorker = std::thread([this] { Work(); });
    }
    uint8_t* Row(JDIMENSION y) override
    {
        if (FWorker.joinable()) {
            // The row that had this place in the ring must be averaged in.
            std::unique_lock lock(FMutex);
            FConsumedChanged.wait(lock, [&] { return FConsumed + FRing > y; });
        }
        return Slot(y);
    }
    void RowsRead(JDIMENSION top, JDIMENSION count) override
    {
        if (FCmyk)
            for (JDIMENSION y = top; y < top + count; ++y)
                CmykRowToBgr<4>(Slot(y), Slot(y), FSourceWidth);
        if (!FWorker.joinable()) {
            for (JDIMENSION y = top; y < top + count; ++y)
                FShrinker->AddRow(reinterpret_cast<const uint32_t*>(Slot(y)));
            return;
        }
        {
            const std::lock_guard lock(FMutex);
            FProduced = top + count;
        }
        FProducedChanged.notify_one();
    }
    void Drain() override
    {
        if (!FWorker.joinable())
            return;
        std::unique_lock lock(FMutex);
        FConsumedChanged.wait(lock, [&] { return FConsumed == FProduced; });
    }
    void Finish() override
    {
        if (!FWorker.joinable())
            return;
        {
            const std::lock_guard lock(FMutex);
            FDone = true;
        }
        FProducedChanged.notify_one();
        FWorker.join();
    }

private:
    // Pictures of at least this many pixels are averaged beside libjpeg.
    static constexpr int64_t kParallelShrinkPixels = 2'000'000;
    static constexpr JDIMENSION kRingRows = 4 * kRowsPerRead;

    uint8_t* Slot(JDIMENSION y)
    {
        return reinterpret_cast<uint8_t*>(FRows.data() + size_t{FSourceWidth} * (y % FRing));
    }

    void Work()
    {
        JDIMENSION next = 0;
        for (;;) {
            JDIMENSION produced = 0;
            {
                std::unique_lock lock(FMutex);
                FProducedChanged.wait(lock, [&] { return FProduced > next || FDone; });
                produced = FProduced;
                if (produced == next && FDone)
                    return;
            }
            for (; next < produced; ++next)
                FShrinker->AddRow(reinterpret_cast<const uint32_t*>(Slot(next)));
            {
                const std::lock_guard lock(FMutex);
                FConsumed = next;
            }
            FConsumedChanged.notify_all();
        }
    }

    uint8_t* const FPixels;
    const ptrdiff_t FStride;
    const int FWidth;
    const int FHeight;
    JDIMENSION FSourceWidth = 0;
    bool FCmyk = false;
    JDIMENSION FRing = kRowsPerRead;
    std::vector<uint32_t> FRows;
    std::optional<TRowShrinker> FShrinker;
    std::thread FWorker;
    std::mutex FMutex;
    std::condition_variable FProducedChanged;
    std::condition_variable FConsumedChanged;
    JDIMENSION FProduced = 0; // rows libjpeg has written
    JDIMENSION FConsumed = 0; // rows averaged in
    bool FDone = false;
};

} // namespace

// One libjpeg decompressor over bytes in memory, with its error, source and
// progress managers.
//
// libjpeg reports a fatal error by calling error_exit, which must not
// return; ours longjmps back to the setjmp of the member function that made
// the libjpeg call. Those functions hold no object with a destructor, so the
// jump skips nothing, and each returns libjpeg's message code to a caller
// that raises EJPEG only after libjpeg's state is torn down. A progress
// handler that raises is caught in the progress callback and leaves libjpeg
// the same way, with kHandlerRaised as the code.
class TJPEGImage::TDecoder {
public:
    static constexpr int kHandlerRaised = -1;
    // The picture has more than kMaxScans scans.
    static constexpr int kTooManyScans = -2;

    // image receives the running progress notifications; null for none.
    // cancel, when set, is polled as progress is and stops the decode as a
    // handler raising EAbort would.
    TDecoder(const TStoredBytes& data, TJPEGImage* image, const std::atomic<bool>* cancel = nullptr)
        : FData(data), FImage(image), FCancel(cancel)
    {
        cinfo.err = &FError.pub;
        jpeg_std_error(&FError.pub);
        FError.pub.error_exit = ErrorExit;
        FError.pub.emit_message = EmitMessage;
        FError.pub.output_message = OutputMessage;
        FSource.init_source = InitSource;
        FSource.fill_input_buffer = FillInputBuffer;
        FSource.skip_input_data = SkipInputData;
        FSource.resync_to_restart = jpeg_resync_to_restart;
        FSource.term_source = TermSource;
        // Bytes in memory go to libjpeg at once; a file's are read a
        // chunk at a time as libjpeg asks for them.
        if (const uint8_t* memory = FData.Memory()) {
            FSource.next_input_byte = memory;
            FSource.bytes_in_buffer = static_cast<size_t>(FData.Size());
            FFileOffset = FData.Size();
        } else {
            FChunk.resize(kFileChunkBytes);
        }
        FProgress.progress_monitor = ProgressMonitor;
    }
    ~TDecoder()
    {
        if (FCreated)
            jpeg_destroy_decompress(&cinfo);
    }
    TDecoder(const TDecoder&) = delete;
    TDecoder& operator=(const TDecoder&) = delete;

    // Each step returns 0, or the message code of the fatal error that
    // stopped it (kHandlerRaised when a progress handler raised). After a
    // failure only destruction is left.
    int Open()
    {
        FCreated = true;
        if (setjmp(FError.jump))
            return FError.code;
        jpeg_create_decompress(&cinfo);
        cinfo.client_data = this;
        cinfo.src = &FSource;
        jpeg_read_header(&cinfo, TRUE);
        return 0;
    }

    int CalcOutputDimensions()
    {
        if (setjmp(FError.jump))
            return FError.code;
        jpeg_calc_output_dimensions(&cinfo);
        return 0;
    }

    int StartDecompress()
    {
        // Always watched: the monitor counts the scans.
        cinfo.progress = &FProgress;
        if (setjmp(FError.jump))
            return FError.code;
        jpeg_start_decompress(&cinfo);
        return 0;
    }

    // Reads every output row into the sink and finishes the decompression.
    int ReadRows(TRowSink& sink)
    {
        FSink = &sink;
        if (setjmp(FError.jump))
            return FError.code;
        JSAMPROW rows[kRowsPerRead];
        while (cinfo.output_scanline < cinfo.output_height) {
            const JDIMENSION top = cinfo.output_scanline;
            const JDIMENSION count = std::min(kRowsPerRead, cinfo.output_height - top);
            for (JDIMENSION i = 0; i < count; ++i)
                rows[i] = sink.Row(top + i);
            const JDIMENSION read = jpeg_read_scanlines(&cinfo, rows, count);
            sink.RowsRead(top, read);
            if (read == 0)
                return JERR_TOO_LITTLE_DATA; // only a suspending source returns nothing; ours never does
        }
        // Reads on to the end of the image, so that a fatal error in what
        // follows the last row (a marker libjpeg cannot take) still counts.
        jpeg_finish_decompress(&cinfo);
        return 0;
    }

    // The exception a progress handler raised (kHandlerRaised).
    std::exception_ptr HandlerFailure() const { return FHandlerFailure; }

    jpeg_decompress_struct cinfo{};

private:
    struct ErrorManager {
        jpeg_error_mgr pub{};
        std::jmp_buf jump{};
        int code = 0;
    };

    static TDecoder& Of(j_common_ptr common) { return *static_cast<TDecoder*>(common->client_data); }
    static TDecoder& Of(j_decompress_ptr d) { return *static_cast<TDecoder*>(d->client_data); }

    [[noreturn]] static void ErrorExit(j_common_ptr common)
    {
        auto* error = reinterpret_cast<ErrorManager*>(common->err);
        error->code = error->pub.msg_code;
        std::longjmp(error->jump, 1);
    }
    // Warnings (corrupt data libjpeg gets past, a file cut short) and trace
    // messages are ignored: the image shows what could be decoded.
    static void EmitMessage(j_common_ptr, int) {}
    static void OutputMessage(j_common_ptr) {}

    static void InitSource(j_decompress_ptr) {}
    static void TermSource(j_decompress_ptr) {}

    // Called when libjpeg has used up what it was given: the next chunk of
    // a file, and at the end an end-of-image marker, so that a file cut
    // short decodes what it has (libjpeg fills the missing rest in grey).
    // Without a single byte of data there is nothing to decode.
    static boolean FillInputBuffer(j_decompress_ptr d)
    {
        static const JOCTET kEndOfImage[] = {0xFF, JPEG_EOI};
        TDecoder& self = Of(d);
        if (self.FData.Empty())
            ERREXIT(d, JERR_INPUT_EMPTY);
        if (!self.FChunk.empty()) {
            const size_t read = self.FData.Read(self.FFileOffset, self.FChunk.data(), self.FChunk.size());
            self.FFileOffset += static_cast<int64_t>(read);
            if (read > 0) {
                d->src->next_input_byte = self.FChunk.data();
                d->src->bytes_in_buffer = read;
                return TRUE;
            }
        }
        WARNMS(d, JWRN_JPEG_EOF);
        d->src->next_input_byte = kEndOfImage;
        d->src->bytes_in_buffer = sizeof kEndOfImage;
        return TRUE;
    }

    static void SkipInputData(j_decompress_ptr d, long count)
    {
        if (count <= 0)
            return;
        jpeg_source_mgr* source = d->src;
        if (static_cast<unsigned long>(count) > source->bytes_in_buffer) {
            // Past what was given: on in the file (libjpeg asks for more
            // when it needs it), or the end of the bytes.
            Of(d).FFileOffset += static_cast<int64_t>(static_cast<unsigned long>(count) - source->bytes_in_buffer);
            source->bytes_in_buffer = 0;
            if (Of(d).FChunk.empty() || Of(d).FFileOffset >= Of(d).FData.Size())
                FillInputBuffer(d);
            return;
        }
        source->next_input_byte += count;
        source->bytes_in_buffer -= static_cast<size_t>(count);
    }

    static void ProgressMonitor(j_common_ptr common)
    {
        TDecoder& self = Of(common);
        if (self.cinfo.input_scan_number > kMaxScans) {
            self.FError.code = kTooManyScans;
            std::longjmp(self.FError.jump, 1);
        }
        // Only a decode on the window's thread (one with an image to notify)
        // lets the window answer meanwhile; a decode ahead on a thread of its
        // own is only polled for its cancel.
        if ((self.FImage && !self.Yield()) || !self.ReportProgress())
            std::longjmp(self.FError.jump, 1);
    }

    // Between progress reports the program's wait hook keeps its windows
    // answering, every kIsolatedWaitTickMs at most, with the rows read so
    // far all in; what it raises stops the decode as a handler's exception
    // does. Returns false then.
    bool Yield() noexcept
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - FLastYield < std::chrono::milliseconds(kIsolatedWaitTickMs))
            return true;
        FLastYield = now;
        try {
            if (FSink)
                FSink->Drain();
            CallWaitHook();
        } catch (...) {
            FHandlerFailure = std::current_exception();
            FError.code = kHandlerRaised;
            return false;
        }
        return true;
    }

    // psRunning, at most every kProgressIntervalMs and only when the
    // percentage moved. The rectangle covers the rows written since the last
    // report (to the bottom when a new output pass started over). Returns
    // false when the handler raised.
    bool ReportProgress() noexcept
    {
        if (FCancel && FCancel->load(std::memory_order_relaxed)) {
            FHandlerFailure = std::make_exception_ptr(EAbort(""));
            FError.code = kHandlerRaised;
            return false;
        }
        if (!FImage)
            return true;
        const uint64_t now = TickCount();
        if (FTicked && now - FLastTick < kProgressIntervalMs)
            return true;
        const bool first = !FTicked;
        FTicked = true;
        FLastTick = now;
        if (first)
            return true;

        const int row = static_cast<int>(cinfo.output_scanline);
        const int bottom = row < FLastRow ? static_cast<int>(cinfo.output_height) : row;
        const TRect rect{0, FLastRow, static_cast<int>(cinfo.output_width), bottom};
        // (counter / limit + completed) * 100 / total, truncated; in whole
        // numbers, so that 29 rows of 100 make 29 percent and not 28.
        const jpeg_progress_mgr& p = FProgress;
        int64_t percent = 0;
        if (p.pass_limit > 0 && p.total_passes > 0)
            percent = (int64_t{p.pass_counter} + int64_t{p.completed_passes} * p.pass_limit) * 100 /
                      (int64_t{p.pass_limit} * p.total_passes);
        const int percentDone = static_cast<int>(std::clamp<int64_t>(percent, 0, 100));
        if (percentDone == FLastPercent)
            return true;
        FLastPercent = percentDone;
        FLastRow = row;
        if (FSink)
            FSink->Drain();
        try {
            FImage->Progress(FImage, psRunning, static_cast<uint8_t>(percentDone), rect.Height() >= 4, rect,
                             std::string());
        } catch (...) {
            FHandlerFailure = std::current_exception();
            FError.code = kHandlerRaised;
            return false;
        }
        return true;
    }

    const TStoredBytes& FData;
    TRowSink* FSink = nullptr;
    // A file's bytes: the chunk last read, and where the next one starts.
    std::vector<uint8_t> FChunk;
    int64_t FFileOffset = 0;
    TJPEGImage* const FImage;
    const std::atomic<bool>* const FCancel;
    bool FCreated = false;
    ErrorManager FError;
    jpeg_source_mgr FSource{};
    jpeg_progress_mgr FProgress{};
    bool FTicked = false;
    uint64_t FLastTick = 0;
    std::chrono::steady_clock::time_point FLastYield = std::chrono::steady_clock::now();
    int FLastRow = 0;
    int FLastPercent = 0;
    std::exception_ptr FHandlerFailure;
};

// A decode made ahead of the request for it, on a thread of its own. The
// thread reads only what it was given (the bytes, shared, and the settings)
// and writes only this object's results, which the graphic reads once the
// thread has been joined.
class TJPEGImage::TPreparedDecode {
public:
    TPreparedDecode(std::shared_ptr<const TStoredBytes> data, TJPEGScale scale, TJPEGPixelFormat format,
                    int screenWidth, int screenHeight)
        : Scale(scale), PixelFormat(format), ScreenWidth(screenWidth), ScreenHeight(screenHeight),
          FData(std::move(data))
    {
        FThread = std::thread([this] { Run(); });
    }
    ~TPreparedDecode() { Stop(); }
    TPreparedDecode(const TPreparedDecode&) = delete;
    TPreparedDecode& operator=(const TPreparedDecode&) = delete;

    // Waits for the decode to end.
    void Wait()
    {
        if (FThread.joinable())
            FThread.join();
    }
    // Asks the decode to stop at its next progress poll and waits for it.
    void Stop()
    {
        FCancel.store(true, std::memory_order_relaxed);
        Wait();
    }
    bool ForScreen() const { return ScreenWidth > 0; }

    const TJPEGScale Scale;
    const TJPEGPixelFormat PixelFormat;
    const int ScreenWidth;
    const int ScreenHeight;
    // Valid after Wait: whether every row was decoded without an error, and
    // the pixels (a bitmap, or the screen's rows of ScreenWidth words).
    bool Succeeded = false;
    std::shared_ptr<TBitmap> Bitmap;
    TBlock Pixels;

private:
    void Run() noexcept
    {
        try {
            if (ForScreen()) {
                const auto stride = static_cast<size_t>(ScreenWidth) * 4;
                TBlock pixels = AllocateBlock(stride * static_cast<size_t>(ScreenHeight));
                if (!pixels)
                    return;
                for (int y = 0; y < ScreenHeight; ++y)
                    std::fill_n(reinterpret_cast<uint32_t*>(pixels.get() + stride * static_cast<size_t>(y)),
                                ScreenWidth, 0xFF000000u);
                TShrinkSink sink(pixels.get(), static_cast<ptrdiff_t>(stride), ScreenWidth, ScreenHeight);
                RunDecode(*FData, sink, true, Scale, PixelFormat, nullptr, &FCancel);
                Pixels = std::move(pixels);
            } else {
                auto bitmap = std::make_shared<TBitmap>();
                TBitmapSink sink(*bitmap);
                RunDecode(*FData, sink, false, Scale, PixelFormat, nullptr, &FCancel);
                Bitmap = std::move(bitmap);
            }
            // A stop on request returns quietly, with rows missing.
            Succeeded = !FCancel.load(std::memory_order_relaxed);
        } catch (...) {
            // Failed: the request decodes again and reports it as a decode does.
            Succeeded = false;
        }
    }

    const std::shared_ptr<const TStoredBytes> FData;
    std::atomic<bool> FCancel{false};
    std::thread FThread;
};

TJPEGImage::TJPEGImage() : FPixelFormat(gDefaultPixelFormat) {}

TJPEGImage::~TJPEGImage() = default;

TJPEGPixelFormat TJPEGImage::DefaultPixelFormat() { return gDefaultPixelFormat; }

void TJPEGImage::SetTickSource(TTickSource source) { gTickSource = source; }

void TJPEGImage::SetScale(TJPEGScale value)
{
    if (value == FScale)
        return;
    FBitmap.reset();
    FScale = value;
    FScaledSizeValid = false;
    Changed(this);
}

void TJPEGImage::SetPixelFormat(TJPEGPixelFormat value)
{
    if (value == FPixelFormat)
        return;
    FBitmap.reset();
    FPixelFormat = value;
    Changed(this);
}

void TJPEGImage::LoadFromStream(TStream& stream)
{
    FPrepared.reset();
    FPreparedPixels = nullptr;
    // A file is read back from when decoding, through a handle of its own,
    // and costs no memory meanwhile. Other streams' bytes go straight into
    // memory of their own: a large one fills a few huge pages rather than
    // thousands of small ones.
    const int64_t position = stream.Position();
    const int64_t remaining = std::max<int64_t>(stream.Size() - position, 0);
    std::shared_ptr<const TStoredBytes> data;
    if (auto* file = dynamic_cast<TFileStream*>(&stream); file && remaining > 0) {
        data = TStoredBytes::FromFile(file->Handle(), position, remaining);
        stream.Seek(0, TSeekOrigin::soEnd);
    } else {
        TByteBuffer buffer(static_cast<size_t>(remaining));
        if (remaining > 0)
            buffer.Truncate(static_cast<size_t>(stream.Read(buffer.Data(), remaining)));
        data = TStoredBytes::FromMemory(std::move(buffer));
    }

    int width = 0;
    int height = 0;
    bool grayscale = false;
    bool progressive = false;
    if (!data->Empty()) {
        TDecoder decoder(*data, nullptr);
        if (const int code = decoder.Open())
            RaiseJPEGError(code);
        // libjpeg refuses dimensions above 65500, so these fit an int.
        width = static_cast<int>(decoder.cinfo.image_width);
        height = static_cast<int>(decoder.cinfo.image_height);
        grayscale = decoder.cinfo.jpeg_color_space == JCS_GRAYSCALE;
        progressive = jpeg_has_multiple_scans(&decoder.cinfo);
    }

    FBitmap.reset();
    FData = std::move(data);
    FHasData = true;
    FStoredWidth = width;
    FStoredHeight = height;
    FGrayscale = grayscale;
    FProgressive = progressive;
    FScaledSizeValid = false;
    FPaletteModified = true;
    Changed(this);
}

void TJPEGImage::ComputeScaledSize() const
{
    if (FScaledSizeValid)
        return;
    const unsigned denominator = 1u << FScale;
    // The same rounding as libjpeg's, for when it cannot be asked.
    FScaledWidth = static_cast<int>((static_cast<unsigned>(FStoredWidth) + denominator - 1) / denominator);
    FScaledHeight = static_cast<int>((static_cast<unsigned>(FStoredHeight) + denominator - 1) / denominator);
    if (FData && !FData->Empty()) {
        TDecoder decoder(*FData, nullptr);
        if (decoder.Open() == 0) {
            decoder.cinfo.scale_num = 1;
            decoder.cinfo.scale_denom = denominator;
            if (decoder.CalcOutputDimensions() == 0) {
                FScaledWidth = static_cast<int>(decoder.cinfo.output_width);
                FScaledHeight = static_cast<int>(decoder.cinfo.output_height);
            }
        }
    }
    FScaledSizeValid = true;
}

int TJPEGImage::GetWidth() const
{
    if (FBitmap)
        return FBitmap->GetWidth();
    if (FScale == jsFullSize)
        return FStoredWidth;
    ComputeScaledSize();
    return FScaledWidth;
}

int TJPEGImage::GetHeight() const
{
    if (FBitmap)
        return FBitmap->GetHeight();
    if (FScale == jsFullSize)
        return FStoredHeight;
    ComputeScaledSize();
    return FScaledHeight;
}

TBitmap& TJPEGImage::DecodedBitmap()
{
    if (FBitmap)
        return *FBitmap;
    if (const std::unique_ptr<TPreparedDecode> prepared = TakePrepared(0, 0)) {
        const std::shared_ptr<TBitmap> bitmap = prepared->Bitmap;
        FBitmap = bitmap;
        if (bitmap->PixelFormat() == pf8bit)
            FPaletteModified = true; // as the decode that quantised it would have set it
        NotifyDecoded();
        if (FBitmap != bitmap)
            FRetiredBitmap = bitmap;
        return *bitmap;
    }
    // Stored before decoding starts, so that a request from a progress
    // handler gets this bitmap and never starts a second decode.
    const auto bitmap = std::make_shared<TBitmap>();
    FBitmap = bitmap;
    Decode(*bitmap);
    if (FBitmap != bitmap)
        FRetiredBitmap = bitmap;
    return *bitmap;
}

void TJPEGImage::DecodeForScreen(uint8_t* pixels, ptrdiff_t stride, int width, int height)
{
    if (width < 1 || height < 1)
        throw EInvalidGraphicOperation("A JPEG picture cannot be shrunk to nothing");
    const bool prepared = FPreparedPixels && pixels == FPreparedPixels && width == FPreparedWidth &&
                          height == FPreparedHeight && stride == ptrdiff_t{width} * 4 && FPreparedScale == FScale;
    FPreparedPixels = nullptr;
    if (prepared) {
        // The rows are in already: what is left of the decode is its report.
        NotifyDecoded();
        return;
    }
    FPrepared.reset();
    for (int y = 0; y < height; ++y)
        std::fill_n(reinterpret_cast<uint32_t*>(pixels + stride * y), width, 0xFF000000u);
    TShrinkSink sink(pixels, stride, width, height);
    Decode(sink, true);
}

void TJPEGImage::Decode(TBitmap& bitmap)
{
    TBitmapSink sink(bitmap);
    Decode(sink, false);
}

void TJPEGImage::Decode(TRowSink& sink, bool forScreen)
{
    // Held here so that a handler loading new data cannot pull the bytes
    // from under libjpeg.
    static const auto kNoData = TStoredBytes::FromMemory(TByteBuffer());
    const std::shared_ptr<const TStoredBytes> data = FData ? FData : kNoData;
    RunDecode(*data, sink, forScreen, FScale, FPixelFormat, this, nullptr);
}

void TJPEGImage::RunDecode(const TStoredBytes& data, TRowSink& sink, bool forScreen, TJPEGScale scale,
                           TJPEGPixelFormat format, TJPEGImage* image, const std::atomic<bool>* cancel)
{
    TDecoder decoder(data, image, cancel);
    jpeg_decompress_struct& cinfo = decoder.cinfo;
    if (const int code = decoder.Open())
        RaiseJPEGError(code);
    // Refused when decoding, before libjpeg takes memory for the picture:
    // the header's facts stay readable.
    if (!SizeFitsData(cinfo, data.Size()))
        throw EInvalidGraphic("JPEG image is not valid: " +
                              DeclaredSizeReason(cinfo.image_width, cinfo.image_height, data.Size()));
    cinfo.scale_num = 1;
    cinfo.scale_denom = 1u << scale;
    cinfo.do_block_smoothing = TRUE;
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    const bool gray = cinfo.out_color_space == JCS_GRAYSCALE;
    const bool quantize = !forScreen && (format == jf8Bit || gray);
    if (cmyk)
        cinfo.out_color_space = JCS_CMYK;
    else if (forScreen)
        // Words the shrinker reads as they are; libjpeg makes them of grey
        // as well as of colour.
        cinfo.out_color_space = JCS_EXT_BGRX;
    else if (!gray)
        // libjpeg writes the bitmap's blue-green-red byte order itself.
        cinfo.out_color_space = quantize ? JCS_RGB : JCS_EXT_BGR;
    if (quantize) {
        cinfo.quantize_colors = TRUE;
        cinfo.desired_number_of_colors = kMaxQuantizedColors;
    }
    // libjpeg's own buffers (a progressive file's coefficients, the
    // two-pass quantiser's image) get the same limit as a bitmap; past it
    // libjpeg stops with an error instead of taking the memory.
    cinfo.mem->max_memory_to_use = static_cast<long>(TBitmap::MaxBytes());
    if (const int code = decoder.CalcOutputDimensions())
        RaiseJPEGError(code);
    sink.Begin(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), quantize,
               cmyk && !quantize);

    if (image)
        image->Progress(image, psStarting, 0, false, TRect{}, std::string());

    // Whatever happens from here on, psEnding is raised before the error
    // goes on.
    int code = 0;
    std::exception_ptr failure;
    try {
        code = decoder.StartDecompress();
        // Nothing else fits the sink's rows; libjpeg's settings above make
        // it so, and this keeps a surprise from writing past them.
        const int expectedComponents = quantize ? 1 : cmyk || forScreen ? 4 : 3;
        if (code == 0 && cinfo.output_components != expectedComponents)
            code = JERR_CONVERSION_NOTIMPL;
        if (code == 0 && quantize) {
            sink.SetPalette(QuantizedPalette(cinfo));
            if (image)
                image->FPaletteModified = true;
        }
        if (code == 0)
            code = decoder.ReadRows(sink);
    } catch (...) {
        failure = std::current_exception();
    }

    sink.Finish();
    const bool succeeded = code == 0 && !failure;
    if (image) {
        image->Progress(image, psEnding, succeeded ? 100 : 0, image->FPaletteModified, TRect{}, std::string());
        if (image->FPaletteModified)
            image->Changed(image);
    }
    if (failure)
        std::rethrow_exception(failure);
    if (code == TDecoder::kHandlerRaised) {
        try {
            std::rethrow_exception(decoder.HandlerFailure());
        } catch (const EAbort&) {
            // Stopped on purpose: what was decoded stays.
        }
    } else if (code == TDecoder::kTooManyScans)
        throw EInvalidGraphic("JPEG image is not valid: it has more than " + std::to_string(kMaxScans) + " scans");
    else if (code != 0)
        RaiseJPEGError(code);
}

void TJPEGImage::NotifyDecoded()
{
    Progress(this, psStarting, 0, false, TRect{}, std::string());
    Progress(this, psEnding, 100, FPaletteModified, TRect{}, std::string());
    if (FPaletteModified)
        Changed(this);
}

void TJPEGImage::PrepareDecode(TJPEGScale scale, int screenWidth, int screenHeight)
{
    FPrepared.reset();
    FPreparedPixels = nullptr;
    if (!FData || FData->Empty() || screenWidth < 0 || screenHeight < 0 || (screenWidth > 0) != (screenHeight > 0))
        return;
    // Rows for the screen are true colour, as DecodeForScreen makes them.
    if (screenWidth > 0 && FPixelFormat != jf24Bit)
        return;
    FPrepared = std::make_unique<TPreparedDecode>(FData, scale, FPixelFormat, screenWidth, screenHeight);
}

std::unique_ptr<TJPEGImage::TPreparedDecode> TJPEGImage::TakePrepared(int screenWidth, int screenHeight)
{
    std::unique_ptr<TPreparedDecode> prepared = std::move(FPrepared);
    if (!prepared)
        return nullptr;
    if (prepared->Scale != FScale || prepared->PixelFormat != FPixelFormat ||
        prepared->ScreenWidth != screenWidth || prepared->ScreenHeight != screenHeight)
        return nullptr; // stopped as it goes
    prepared->Wait();
    if (!prepared->Succeeded || (prepared->ForScreen() ? !prepared->Pixels : !prepared->Bitmap))
        return nullptr;
    return prepared;
}

TBlock TJPEGImage::TakePreparedScreenPixels(int width, int height)
{
    FPreparedPixels = nullptr;
    if (width < 1 || height < 1)
        return {};
    const std::unique_ptr<TPreparedDecode> prepared = TakePrepared(width, height);
    if (!prepared)
        return {};
    FPreparedPixels = prepared->Pixels.get();
    FPreparedWidth = width;
    FPreparedHeight = height;
    FPreparedScale = FScale;
    return std::move(prepared->Pixels);
}

void TJPEGImage::Draw(TCanvas& canvas, const TRect& rect) { canvas.StretchDraw(rect, DecodedBitmap()); }

void JPEG_Initialization()
{
    gDefaultPixelFormat = TScreen::BitsPerPixel() <= 8 ? jf8Bit : jf24Bit;
    TPicture::RegisterFileFormat("jpeg", "JPEG Image File", TJPEGImage::StaticClass());
    TPicture::RegisterFileFormat("jpg", "JPEG Image File", TJPEGImage::StaticClass());
}

void JPEG_Finalization() { TPicture::UnregisterGraphicClass(TJPEGImage::StaticClass()); }

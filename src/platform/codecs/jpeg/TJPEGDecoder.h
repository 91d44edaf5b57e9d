// The JPEG graphic's libjpeg session: one decompressor over the stored
// bytes, its error manager, its source (memory at once, a file a chunk at a
// time), the header, the output dimensions at a scale, the loop that reads
// the rows into a TJPEGRowSink, the limit on scans, the running progress
// and the cancel flag of a decode made ahead. Internal to codecs/jpeg: it
// includes libjpeg's header, which TJPEGImage.h does not.
#pragma once

#include "codecs/jpeg/TJPEGImage.h"
#include "core/TStoredBytes.h"

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

class TJPEGRowSink;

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
class TJPEGDecoder {
public:
    static constexpr int kHandlerRaised = -1;
    // The picture has more than kMaxScans scans.
    static constexpr int kTooManyScans = -2;
    // The most scans a picture may have. Every scan of a progressive picture
    // passes over all of its coefficients, so a small file of many empty scans
    // costs minutes; real encoders write a few dozen at most.
    static constexpr int kMaxScans = 300;

    // image receives the running progress notifications; null for none.
    // cancel, when set, is polled as progress is and stops the decode as a
    // handler raising EAbort would.
    TJPEGDecoder(const TStoredBytes& data, TJPEGImage* image, const std::atomic<bool>* cancel = nullptr);
    ~TJPEGDecoder();
    TJPEGDecoder(const TJPEGDecoder&) = delete;
    TJPEGDecoder& operator=(const TJPEGDecoder&) = delete;

    // Each step returns 0, or the message code of the fatal error that
    // stopped it (kHandlerRaised when a progress handler raised). After a
    // failure only destruction is left.
    // keepExif: libjpeg keeps the APP1 segments (up to 64 KB each) for
    // ExifBlock and XmpPacket.
    int Open(bool keepExif = false);
    // The first APP1 segment that carries an EXIF block, after Open(true);
    // null with size 0 when there is none.
    const uint8_t* ExifBlock(size_t& size) const;
    // The XMP packet of the first APP1 segment that holds one (after its
    // signature), kept the same way; null when there is none.
    const uint8_t* XmpPacket(size_t& size) const;
    int CalcOutputDimensions();
    int StartDecompress();
    // Reads every output row into the sink and finishes the decompression.
    int ReadRows(TJPEGRowSink& sink);

    // The exception a progress handler raised (kHandlerRaised).
    std::exception_ptr HandlerFailure() const { return FHandlerFailure; }

    // Whether the bytes could hold a picture of the size the header declares.
    // Every block of the first scan takes at least its DC code and its
    // end-of-block code, a bit each at best (a progressive first scan codes
    // the DC alone); an MCU covers 8 x 8 pixels of each sampling unit of the
    // largest factors. An arithmetic coder can pack many blocks into a bit,
    // 64 at most is allowed for.
    static bool SizeFitsData(jpeg_decompress_struct& cinfo, int64_t bytes);

    // The clock the running progress notification is throttled on (see
    // TJPEGImage::SetTickSource; null: the system's).
    static void SetTickSource(TJPEGImage::TTickSource source);

    jpeg_decompress_struct cinfo{};

private:
    struct ErrorManager {
        jpeg_error_mgr pub{};
        std::jmp_buf jump{};
        int code = 0;
    };

    static TJPEGDecoder& Of(j_common_ptr common) { return *static_cast<TJPEGDecoder*>(common->client_data); }
    static TJPEGDecoder& Of(j_decompress_ptr d) { return *static_cast<TJPEGDecoder*>(d->client_data); }

    [[noreturn]] static void ErrorExit(j_common_ptr common);
    static void EmitMessage(j_common_ptr, int);
    static void OutputMessage(j_common_ptr);
    static void InitSource(j_decompress_ptr);
    static void TermSource(j_decompress_ptr);
    static boolean FillInputBuffer(j_decompress_ptr d);
    static void SkipInputData(j_decompress_ptr d, long count);
    static void ProgressMonitor(j_common_ptr common);
    bool Yield() noexcept;
    bool ReportProgress() noexcept;

    const TStoredBytes& FData;
    TJPEGRowSink* FSink = nullptr;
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

#include "codecs/jpeg/TJPEGDecoder.h"

#include "codecs/jpeg/TJPEGRowSink.h"
#include "core/DeclaredSize.h"
#include "graphics/TXmpReader.h"
#include "system/IsolatedCall.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <jerror.h>

namespace {

// Running progress is reported at most this often.
constexpr uint64_t kProgressIntervalMs = 500;
// Bytes read from a file at a time.
constexpr size_t kFileChunkBytes = 64 << 10;

TJPEGImage::TTickSource gTickSource = nullptr;

uint64_t TickCount()
{
    if (gTickSource)
        return gTickSource();
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

void TJPEGDecoder::SetTickSource(TJPEGImage::TTickSource source) { gTickSource = source; }

bool TJPEGDecoder::SizeFitsData(jpeg_decompress_struct& cinfo, int64_t bytes)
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

TJPEGDecoder::TJPEGDecoder(const TStoredBytes& data, TJPEGImage* image, const std::atomic<bool>* cancel)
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

TJPEGDecoder::~TJPEGDecoder()
{
    if (FCreated)
        jpeg_destroy_decompress(&cinfo);
}

int TJPEGDecoder::Open(bool keepExif)
{
    FCreated = true;
    if (setjmp(FError.jump))
        return FError.code;
    jpeg_create_decompress(&cinfo);
    cinfo.client_data = this;
    cinfo.src = &FSource;
    if (keepExif)
        jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    return 0;
}

const uint8_t* TJPEGDecoder::ExifBlock(size_t& size) const
{
    size = 0;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        // data_length is what was read of the segment: never past its end.
        if (m->marker == JPEG_APP0 + 1 && m->data && m->data_length >= 6 &&
            std::memcmp(m->data, "Exif\0\0", 6) == 0) {
            size = m->data_length;
            return m->data;
        }
    }
    return nullptr;
}

const uint8_t* TJPEGDecoder::XmpPacket(size_t& size) const
{
    size = 0;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data && m->data_length >= TXmpReader::kJpegSignatureBytes &&
            std::memcmp(m->data, TXmpReader::kJpegSignature, TXmpReader::kJpegSignatureBytes) == 0) {
            size = m->data_length - TXmpReader::kJpegSignatureBytes;
            return m->data + TXmpReader::kJpegSignatureBytes;
        }
    }
    return nullptr;
}

int TJPEGDecoder::CalcOutputDimensions()
{
    if (setjmp(FError.jump))
        return FError.code;
    jpeg_calc_output_dimensions(&cinfo);
    return 0;
}

int TJPEGDecoder::StartDecompress()
{
    // Always watched: the monitor counts the scans.
    cinfo.progress = &FProgress;
    if (setjmp(FError.jump))
        return FError.code;
    jpeg_start_decompress(&cinfo);
    return 0;
}

int TJPEGDecoder::ReadRows(TJPEGRowSink& sink)
{
    constexpr JDIMENSION kRowsPerRead = TJPEGRowSink::kRowsPerRead;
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

[[noreturn]] void TJPEGDecoder::ErrorExit(j_common_ptr common)
{
    auto* error = reinterpret_cast<ErrorManager*>(common->err);
    error->code = error->pub.msg_code;
    std::longjmp(error->jump, 1);
}

// Warnings (corrupt data libjpeg gets past, a file cut short) and trace
// messages are ignored: the image shows what could be decoded.
void TJPEGDecoder::EmitMessage(j_common_ptr, int) {}
void TJPEGDecoder::OutputMessage(j_common_ptr) {}

void TJPEGDecoder::InitSource(j_decompress_ptr) {}
void TJPEGDecoder::TermSource(j_decompress_ptr) {}

// Called when libjpeg has used up what it was given: the next chunk of
// a file, and at the end an end-of-image marker, so that a file cut
// short decodes what it has (libjpeg fills the missing rest in grey).
// Without a single byte of data there is nothing to decode.
boolean TJPEGDecoder::FillInputBuffer(j_decompress_ptr d)
{
    static const JOCTET kEndOfImage[] = {0xFF, JPEG_EOI};
    TJPEGDecoder& self = Of(d);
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

void TJPEGDecoder::SkipInputData(j_decompress_ptr d, long count)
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

void TJPEGDecoder::ProgressMonitor(j_common_ptr common)
{
    TJPEGDecoder& self = Of(common);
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
bool TJPEGDecoder::Yield() noexcept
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
bool TJPEGDecoder::ReportProgress() noexcept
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

#include "app/TPreparedPicture.h"

#include "graphics/TPictureFit.h"
#include "core/Exception.h"
#include "core/TStartupTrace.h"
#include "core/TStream.h"
#include "display/DisplayDepth.h"
#include "graphics/BitmapImage.h"
#include "graphics/ImageShrink.h"
#include "graphics/TBitmap.h"
#include "graphics/TDeferredDecode.h"
#include "graphics/TPicture.h"
#include "ui/TImage.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// How many bytes at each end of the file are compared before the prepared
// picture is taken: one page, read from the page cache at no real cost.
constexpr size_t kComparedBytes = 4096;

std::atomic<bool> gEnabled{true};

// The facts that tell one file from its replacement or a rewrite.
struct TIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{};
    timespec Changed{};

    static TIdentity Of(const struct stat& info)
    {
        return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
    }
    bool operator==(const TIdentity& o) const
    {
        return Device == o.Device && Inode == o.Inode && Size == o.Size && Modified.tv_sec == o.Modified.tv_sec &&
               Modified.tv_nsec == o.Modified.tv_nsec && Changed.tv_sec == o.Changed.tv_sec &&
               Changed.tv_nsec == o.Changed.tv_nsec;
    }
};

// The first and the last kComparedBytes of the open file (fewer when it is
// shorter); false when they cannot be read.
bool ReadEnds(int fd, off_t size, std::vector<uint8_t>& head, std::vector<uint8_t>& tail)
{
    const auto readAt = [fd](off_t offset, size_t count, std::vector<uint8_t>& out) {
        out.resize(count);
        size_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd, out.data() + done, count - done, offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    };
    const size_t headBytes = static_cast<size_t>(std::min<off_t>(size, kComparedBytes));
    const size_t tailBytes = size > static_cast<off_t>(kComparedBytes)
                                 ? static_cast<size_t>(std::min<off_t>(size - kComparedBytes, kComparedBytes))
                                 : 0;
    return readAt(0, headBytes, head) && readAt(size - static_cast<off_t>(tailBytes), tailBytes, tail);
}

// The decode the window will ask a picture decoded when first shown for,
// started ahead. The arithmetic is the window's fitting; should the window
// come to ask for something else, the graphic drops this decode and decodes
// afresh. ended is called on the decode's thread as it ends, if it starts.
void PrepareDeferredDecode(TDeferredDecode& deferred, const TPreparedPicture::TFit& fit, std::function<void()> ended)
{
    const int width = deferred.StoredWidth();
    const int height = deferred.StoredHeight();
    if (width < 1 || height < 1)
        return;
    if (fit.ActualSize) {
        // Shown at full size without stretching: the whole decode.
        deferred.PrepareDecodeAt(1, 0, 0, std::move(ended));
        return;
    }
    if (fit.MaxClientWidth < 1 || fit.MaxClientHeight < 1)
        return;
    const TPictureFit::TFitted window = TPictureFit::Fitted(width, height, fit.MaxClientWidth, fit.MaxClientHeight, deferred.LargestDivisor());
    const int shownWidth = window.Width;
    const int shownHeight = window.Height;
    const int scaledWidth = window.DecodedWidth;
    const int scaledHeight = window.DecodedHeight;
    const int denominator = window.Divisor;
    const bool forScreen = fit.ShrinkWhileDecoding && window.Stretch && deferred.DecodesForScreen() && shownWidth >= 1 &&
                           shownHeight >= 1 && shownWidth <= scaledWidth && shownHeight <= scaledHeight &&
                           (shownWidth != scaledWidth || shownHeight != scaledHeight);
    deferred.PrepareDecodeAt(denominator, forScreen ? shownWidth : 0, forScreen ? shownHeight : 0, std::move(ended));
}

// A bitmap larger than the window is drawn shrunk: the drawing the window's
// fitting will ask for, made now. Null when the bitmap is drawn as it is.
QImage PrepareBitmapDrawing(const TBitmap& bitmap, const TPreparedPicture::TFit& fit)
{
    const int width = bitmap.GetWidth();
    const int height = bitmap.GetHeight();
    if (width < 1 || height < 1 || fit.MaxClientWidth < 1 || fit.MaxClientHeight < 1)
        return {};
    const TPictureFit::TFitted window = TPictureFit::Fitted(width, height, fit.MaxClientWidth, fit.MaxClientHeight, 1);
    if (!window.Stretch)
        return {};
    const int shownWidth = window.Width;
    const int shownHeight = window.Height;
    if (shownWidth < 1 || shownHeight < 1 || shownWidth > width || shownHeight > height ||
        (shownWidth == width && shownHeight == height))
        return {};
    return ShrinkBitmap(bitmap, shownWidth, shownHeight);
}

} // namespace

struct TPreparedPicture::TState {
    std::string FileName;
    // The screen shows a bitmap's pixels as they are read: no reduction to
    // its depth changes them after the load.
    bool PixelsKept = false;
    const TGraphicClass* GraphicClass = nullptr;
    std::atomic<bool> Cancel{false};
    // Called once Done, on whichever thread made it so, under the lock (so
    // that the owner's destructor, which clears it, never races a call).
    std::function<void()> OnEnded;

    std::mutex Mutex;
    std::condition_variable Changed;
    // The file was opened (and is a regular file), or will not be read.
    bool Opened = false;
    // The picture's size, from its header; Header.Class is null until then,
    // and again once the reader refused the file.
    THeader Header;
    bool Refused = false;
    // The file was read (or refused); what is made of it waits for the fit.
    bool Read = false;
    bool HasFit = false;
    TFit Fit;
    // The graphic may be handed over: read, and a JPEG's decode started.
    bool Ready = false;
    // Nothing more to come on the thread: a bitmap's drawing is made too.
    bool Finished = false;
    // The window's decode was begun for the fit, and has ended since.
    bool DecodeAhead = false;
    bool DecodeEnded = false;
    // Finished, and the decode begun for the fit (on a thread of the
    // graphic's own, wherever the graphic is now) has ended too.
    bool Done = false;

    // Under the lock: Done once both have ended; tells OnEnded then.
    void MaybeDone()
    {
        if (Done || !Finished || (DecodeAhead && !DecodeEnded))
            return;
        Done = true;
        Changed.notify_all();
        if (OnEnded)
            OnEnded();
    }

    // Valid once Opened: what the file was when it was opened.
    bool Regular = false;
    TIdentity Identity;
    // Valid once Ready; a null graphic when nothing was prepared.
    std::shared_ptr<TGraphic> Graphic;
    std::vector<TPicture::TProgressNote> Notes;
    std::vector<uint8_t> Head;
    std::vector<uint8_t> Tail;
    // A bitmap's shrunk drawing (a null image when none is made), ready
    // once Finished, and the version of the pixels it was made from.
    std::promise<QImage> Drawing;
    std::shared_future<QImage> DrawingMade = Drawing.get_future().share();
    uint64_t DrawnVersion = 0;
};

TPreparedPicture::~TPreparedPicture()
{
    Drop();
    if (FRun) {
        // A graphic taken by a picture decodes on, and its end tells no one.
        const std::lock_guard lock(FRun->Mutex);
        FRun->OnEnded = nullptr;
    }
    if (FThread.joinable())
        FThread.join();
}

void TPreparedPicture::SetEnabled(bool value) { gEnabled = value; }

bool TPreparedPicture::Enabled() { return gEnabled; }

void TPreparedPicture::Start(const std::string& fileName, const TFit& fit, std::function<void()> ended)
{
    Begin(fileName, std::move(ended));
    SetFit(fit);
}

void TPreparedPicture::Start(const std::string& fileName) { Begin(fileName, {}); }

void TPreparedPicture::Begin(const std::string& fileName, std::function<void()> ended)
{
    if (!Enabled() || FState || FThread.joinable())
        return;
    // The class is looked up here, on the window's thread, where the
    // registry is changed; the thread only uses it.
    const TGraphicClass* graphicClass = TPicture::FindExt(ExtractFileExtension(fileName));
    if (!graphicClass || !graphicClass->Create)
        return; // the load fails by itself, with nothing to gain ahead
    // Only the readers that are pure computation on the file's bytes. Icons
    // and metafiles go through the toolkit or a process of their own, which
    // belong to the window's thread.
    if (!graphicClass->Traits.ReadAhead)
        return;
    auto state = std::make_shared<TState>();
    state->FileName = fileName;
    state->PixelsKept = !ReducesToDisplayDepth();
    state->GraphicClass = graphicClass;
    state->OnEnded = std::move(ended);
    FState = state;
    FRun = state;
    FThread = std::thread([state] { Run(state); });
}

bool TPreparedPicture::Ended() const
{
    if (!FRun)
        return true;
    const std::lock_guard lock(FRun->Mutex);
    return FRun->Finished;
}

bool TPreparedPicture::Done() const
{
    if (!FRun)
        return true;
    const std::lock_guard lock(FRun->Mutex);
    return FRun->Done;
}

void TPreparedPicture::SetFit(const TFit& fit)
{
    if (!FState)
        return;
    const std::lock_guard lock(FState->Mutex);
    if (FState->HasFit)
        return;
    FState->Fit = fit;
    FState->HasFit = true;
    FState->Changed.notify_all();
}

std::optional<TPreparedPicture::THeader> TPreparedPicture::Header() const
{
    if (!FState)
        return std::nullopt;
    const std::lock_guard lock(FState->Mutex);
    if (!FState->Header.Class)
        return std::nullopt;
    return FState->Header;
}

void TPreparedPicture::Run(const std::shared_ptr<TState>& state)
{
    // The picture's size, for the window's first showing.
    const auto tellHeader = [&state](int width, int height, int largestDivisor) {
        const std::lock_guard lock(state->Mutex);
        if (state->Refused || width < 1 || height < 1)
            return;
        if (!state->Header.Class)
            TStartupTrace::Mark("read-ahead has the header");
        state->Header = {state->GraphicClass, width, height, largestDivisor};
    };
    std::shared_ptr<TGraphic> graphic;
    std::vector<TPicture::TProgressNote> notes;
    TIdentity identity;
    std::vector<uint8_t> head;
    std::vector<uint8_t> tail;
    // The stream's open never blocks and takes only a regular file: a FIFO
    // opens at once without a writer and is refused, as is anything else
    // that is not a regular file.
    std::unique_ptr<TFileStream> stream;
    struct stat info {};
    try {
        stream = std::make_unique<TFileStream>(state->FileName);
    } catch (...) {
        // Refused or missing: the load at the tick says so.
    }
    const bool regular = stream && ::fstat(stream->Handle(), &info) == 0;
    if (regular)
        identity = TIdentity::Of(info);
    TStartupTrace::Mark("read-ahead opened the file");
    {
        const std::lock_guard lock(state->Mutex);
        state->Opened = true;
        state->Regular = regular;
        state->Identity = identity;
        state->Changed.notify_all();
    }
    if (regular && ReadEnds(stream->Handle(), info.st_size, head, tail)) {
        try {
            graphic = std::shared_ptr<TGraphic>(state->GraphicClass->Create());
            graphic->OnProgress = [&notes](TObject*, TProgressStage stage, uint8_t percent, bool redraw,
                                           const TRect& r, const std::string& msg) {
                notes.push_back({stage, percent, redraw, r, msg});
            };
            // Readers of whole pictures tell the size before the pixels.
            graphic->OnHeader = [&tellHeader](int width, int height) { tellHeader(width, height, 0); };
            graphic->LoadFromStream(*stream);
            graphic->OnProgress = nullptr;
            graphic->OnHeader = nullptr;
            // Changed while it was read: the bytes may be of neither version.
            struct stat after {};
            if (::fstat(stream->Handle(), &after) != 0 || !(TIdentity::Of(after) == identity))
                graphic.reset();
        } catch (...) {
            // A file the reader refuses is read again at the tick, where the
            // refusal is reported as it always is.
            graphic.reset();
        }
    }
    stream.reset();
    if (graphic) {
        // The others know it once loaded; a picture decoded later is fitted
        // by its size before any scale is chosen, as it is now.
        const TDeferredDecode* deferred = graphic->Deferred();
        tellHeader(graphic->GetWidth(), graphic->GetHeight(), deferred ? deferred->LargestDivisor() : 0);
    } else {
        // Nothing to fit the window to: it starts as it would without.
        const std::lock_guard lock(state->Mutex);
        state->Refused = true;
        state->Header = {};
    }

    // What is made of the graphic depends on the window's fitting.
    TStartupTrace::Mark("read-ahead read the file");
    TFit fit;
    {
        std::unique_lock lock(state->Mutex);
        state->Read = true;
        state->Changed.notify_all();
        state->Changed.wait(lock, [&] { return state->HasFit || state->Cancel.load(); });
        fit = state->Fit;
    }
    TStartupTrace::Mark("read-ahead has the fit");
    TBitmap* bitmap = nullptr;
    uint64_t version = 0;
    bool decodeAhead = false;
    try {
        TDeferredDecode* deferred = graphic ? graphic->Deferred() : nullptr;
        if (deferred && !state->Cancel.load()) {
            // Drawn over the window's colour as the rows come, as the
            // window's own decode would be.
            graphic->ComposeOver(fit.Background);
            // The decode's thread may outlive this preparation: it holds
            // no claim on it.
            const std::weak_ptr<TState> weak = state;
            PrepareDeferredDecode(*deferred, fit, [weak] {
                if (const std::shared_ptr<TState> s = weak.lock()) {
                    const std::lock_guard lock(s->Mutex);
                    s->DecodeEnded = true;
                    s->MaybeDone();
                }
            });
            decodeAhead = deferred->DecodePrepared();
        }
        // Drawn shrunk to the window, for a picture the window shrinks.
        const TGraphicTraits& traits = state->GraphicClass->Traits;
        if (graphic && traits.Fit == TFitRule::Shrink && !(fit.ActualSize && traits.TogglesActualSize)) {
            // Drawn over the window's colour first, as the window would.
            graphic->ComposeOver(fit.Background);
            bitmap = graphic->ShownPixels();
        }
        if (bitmap && (!state->PixelsKept || state->Cancel.load()))
            bitmap = nullptr;
        if (bitmap)
            version = bitmap->PixelsVersion();
    } catch (...) {
        // No thread to be had for the decode: the window decodes the picture
        // itself, as it always could.
    }
    if (state->Cancel.load()) {
        graphic.reset();
        bitmap = nullptr;
    }
    {
        const std::lock_guard lock(state->Mutex);
        state->Graphic = graphic;
        state->Notes = std::move(notes);
        state->Head = std::move(head);
        state->Tail = std::move(tail);
        state->DrawnVersion = version;
        state->DecodeAhead = decodeAhead;
        state->Ready = true;
        state->Changed.notify_all();
    }
    TStartupTrace::Mark("read-ahead ready");

    // The graphic may be the picture's by now; the drawing only reads its
    // pixels, which nothing changes on a screen that shows them as they are.
    QImage drawing;
    if (bitmap && !state->Cancel.load()) {
        try {
            drawing = PrepareBitmapDrawing(*bitmap, fit);
        } catch (...) {
            // No memory for it: the window shrinks the picture itself.
            drawing = QImage();
        }
    }
    if (bitmap)
        TStartupTrace::Mark("read-ahead drew the bitmap");
    graphic.reset();
    state->Drawing.set_value(std::move(drawing));
    const std::lock_guard lock(state->Mutex);
    state->Finished = true;
    state->Changed.notify_all();
    state->MaybeDone();
}

void TPreparedPicture::Drop()
{
    if (!FState)
        return;
    bool finished = false;
    // Freed here, or by the thread as it ends; never under the lock, for a
    // graphic stops its decode as it goes, and the decode's end takes it.
    std::shared_ptr<TGraphic> graphic;
    {
        const std::lock_guard lock(FState->Mutex);
        FState->Cancel.store(true);
        finished = FState->Finished;
        graphic = std::move(FState->Graphic);
        FState->Changed.notify_all();
    }
    graphic.reset();
    FState.reset();
    if (finished && FThread.joinable())
        FThread.join();
}

void TPreparedPicture::WaitForReading()
{
    if (!FState)
        return;
    std::unique_lock lock(FState->Mutex);
    FState->Changed.wait(lock, [&] { return FState->Done || (FState->Read && !FState->HasFit); });
}

bool TPreparedPicture::StillTheSame(const std::string& fileName)
{
    TIdentity opened;
    {
        // Opening takes no time, unlike the reading that follows it.
        std::unique_lock lock(FState->Mutex);
        FState->Changed.wait(lock, [&] { return FState->Opened; });
        if (!FState->Regular)
            return false;
        opened = FState->Identity;
    }
    struct stat info {};
    return ::stat(fileName.c_str(), &info) == 0 && S_ISREG(info.st_mode) && TIdentity::Of(info) == opened;
}

bool TPreparedPicture::LoadInto(TImage& image, const std::string& fileName)
{
    if (!FState)
        return false;
    if (fileName != FState->FileName) {
        Drop();
        return false;
    }
    // Whether to wait at all: a file that changed since it was opened is
    // loaded afresh without waiting for what was read of its old content.
    if (!StillTheSame(fileName)) {
        Drop();
        return false;
    }
    // Without a fit nothing more is made of the graphic.
    SetFit({});
    // The reading is pure computation that the load would do again, and it
    // started earlier: waiting for the rest of it never takes longer. A
    // bitmap's drawing may go on; the thread ends by itself.
    std::shared_ptr<TGraphic> graphic;
    const std::shared_ptr<TState> state = std::move(FState);
    {
        std::unique_lock lock(state->Mutex);
        state->Changed.wait(lock, [&] { return state->Ready; });
        graphic = std::move(state->Graphic);
    }
    // Not taken: a drawing still being made is not wanted either.
    const auto refuse = [&state] {
        const std::lock_guard lock(state->Mutex);
        state->Cancel.store(true);
        state->Changed.notify_all();
        return false;
    };
    if (!graphic)
        return refuse();
    if (TPicture::FindExt(ExtractFileExtension(fileName)) != state->GraphicClass)
        return refuse();

    // Still the same file, by name as the load would open it, and with the
    // same bytes at both ends.
    std::unique_ptr<TFileStream> stream;
    try {
        stream = std::make_unique<TFileStream>(fileName);
    } catch (...) {
        return refuse(); // the load says why
    }
    struct stat info {};
    std::vector<uint8_t> head;
    std::vector<uint8_t> tail;
    const int fd = stream->Handle();
    if (::fstat(fd, &info) != 0 || !(TIdentity::Of(info) == state->Identity) ||
        !ReadEnds(fd, info.st_size, head, tail) || head != state->Head || tail != state->Tail)
        return refuse();

    TStartupTrace::Mark("read-ahead taken");
    {
        const std::lock_guard lock(state->Mutex);
        FDecodedAhead = state->DecodeAhead;
    }
    image.Picture().AdoptLoaded(graphic, state->Notes);
    if (state->DrawnVersion != 0)
        image.SetPreparedDrawing(graphic, state->DrawingMade, state->DrawnVersion);
    FAdopted = true;
    return true;
}

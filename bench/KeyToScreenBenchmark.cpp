// Stepping through a folder as the user sees it, with any X viewer: a key
// press every INTERVAL ms sent through XTest to the window that has the
// focus, and the screen read back through MIT-SHM until the next press. For
// each step: when the screen began to show the new picture, and when it
// reached the picture it settled on. The same for every viewer, ours
// included, so their figures compare (scripts/bench-browse-peers.sh drives
// it under Xvfb with a window manager).
//
//   bench_key_to_screen photos DIR [N]    N photos into DIR (default 50), the
//                                         ones bench_browse steps through
//   bench_key_to_screen steps [-k KEYSYM] [-n STEPS] [-i INTERVAL_MS]
//                             [-q QUIET_MS] [-w WAIT_MS]
//       on the X server in DISPLAY; Right, 49 steps, 300 ms by default. It
//       first waits (at most WAIT_MS, 20 s) for the screen to stay unchanged
//       for QUIET_MS (500).
//
// Each step prints "step first_ms shown_ms changed settled":
//   first_ms   the first frame in which 1% of the area that changed differs
//              from the frame before the key
//   shown_ms   the first frame within 0.5% of the last one, over that area:
//              the new picture on the screen
//   changed    the share of the screen that changed
//   settled    1 when the screen was still during the last 30 ms before the
//              next key; 0 when it was still changing (the picture may not
//              have been complete: its shown_ms is then a lower bound)
// A step that changed less than 1% of the screen prints "-" for both times.
// The screen is compared on every fourth pixel of every fourth row.
#include "BrowsePhotos.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSample = 4;
// Frames kept a step; past this the last one is overwritten.
constexpr size_t kMaxFrames = 256;

double MsSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

class Screen {
public:
    bool Open()
    {
        FDisplay = XOpenDisplay(nullptr);
        if (!FDisplay) {
            std::fprintf(stderr, "cannot open the display\n");
            return false;
        }
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XShmQueryExtension(FDisplay) || !XTestQueryExtension(FDisplay, &event, &error, &major, &minor)) {
            std::fprintf(stderr, "the X server lacks MIT-SHM or XTEST\n");
            return false;
        }
        const int screen = DefaultScreen(FDisplay);
        FRoot = RootWindow(FDisplay, screen);
        FWidth = DisplayWidth(FDisplay, screen);
        FHeight = DisplayHeight(FDisplay, screen);
        FImage = XShmCreateImage(FDisplay, DefaultVisual(FDisplay, screen), DefaultDepth(FDisplay, screen), ZPixmap,
                                 nullptr, &FShm, FWidth, FHeight);
        if (!FImage || FImage->bits_per_pixel != 32) {
            std::fprintf(stderr, "needs a screen of 32 bits a pixel\n");
            return false;
        }
        FShm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(FImage->bytes_per_line) * FHeight, IPC_CREAT | 0600);
        if (FShm.shmid < 0)
            return false;
        FShm.shmaddr = FImage->data = static_cast<char*>(shmat(FShm.shmid, nullptr, 0));
        FShm.readOnly = False;
        if (!XShmAttach(FDisplay, &FShm))
            return false;
        XSync(FDisplay, False);
        // Gone with the last detach, whatever ends this process.
        shmctl(FShm.shmid, IPC_RMID, nullptr);
        return true;
    }
    ~Screen()
    {
        if (FImage) {
            XShmDetach(FDisplay, &FShm);
            XDestroyImage(FImage);
            shmdt(FShm.shmaddr);
        }
        if (FDisplay)
            XCloseDisplay(FDisplay);
    }

    // Every kSample-th pixel of every kSample-th row.
    std::vector<uint32_t> Grab()
    {
        XShmGetImage(FDisplay, FRoot, FImage, 0, 0, AllPlanes);
        std::vector<uint32_t> frame;
        frame.reserve(static_cast<size_t>(FWidth / kSample + 1) * static_cast<size_t>(FHeight / kSample + 1));
        for (int y = 0; y < FHeight; y += kSample) {
            const auto* row = reinterpret_cast<const uint32_t*>(FImage->data + static_cast<ptrdiff_t>(y) * FImage->bytes_per_line);
            for (int x = 0; x < FWidth; x += kSample)
                frame.push_back(row[x] & 0xFFFFFF);
        }
        return frame;
    }

    bool Press(const char* keysym)
    {
        const KeySym sym = XStringToKeysym(keysym);
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(FDisplay, sym);
        if (code == 0)
            return false;
        XTestFakeKeyEvent(FDisplay, code, True, CurrentTime);
        XTestFakeKeyEvent(FDisplay, code, False, CurrentTime);
        XFlush(FDisplay);
        return true;
    }

private:
    Display* FDisplay = nullptr;
    Window FRoot = 0;
    int FWidth = 0;
    int FHeight = 0;
    XImage* FImage = nullptr;
    XShmSegmentInfo FShm{};
};

struct Frame {
    double Ms;
    std::vector<uint32_t> Pixels;
};

struct StepResult {
    bool Changed = false;
    double FirstMs = 0;
    double ShownMs = 0;
    double ChangedShare = 0;
    bool Settled = true;
};

StepResult Analyse(const std::vector<uint32_t>& before, const std::vector<Frame>& frames, double intervalMs)
{
    StepResult r;
    const std::vector<uint32_t>& last = frames.empty() ? before : frames.back().Pixels;
    std::vector<size_t> area;
    for (size_t i = 0; i < before.size(); ++i)
        if (before[i] != last[i])
            area.push_back(i);
    r.ChangedShare = before.empty() ? 0 : static_cast<double>(area.size()) / static_cast<double>(before.size());
    if (area.size() < before.size() / 100)
        return r;
    r.Changed = true;
    const auto differing = [&](const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
        size_t n = 0;
        for (const size_t i : area)
            n += a[i] != b[i];
        return n;
    };
    bool first = false;
    for (const Frame& f : frames) {
        if (!first && differing(f.Pixels, before) * 100 >= area.size()) {
            r.FirstMs = f.Ms;
            first = true;
        }
        if (differing(f.Pixels, last) * 200 <= area.size()) {
            r.ShownMs = f.Ms;
            break;
        }
    }
    r.Settled = frames.back().Ms <= intervalMs - 30;
    return r;
}

int Steps(int argc, char** argv)
{
    std::string key = "Right";
    int steps = 49, intervalMs = 300, quietMs = 500, waitMs = 20000;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "-k")
            key = value;
        else if (option == "-n")
            steps = std::max(1, std::atoi(value));
        else if (option == "-i")
            intervalMs = std::max(50, std::atoi(value));
        else if (option == "-q")
            quietMs = std::max(0, std::atoi(value));
        else if (option == "-w")
            waitMs = std::max(0, std::atoi(value));
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    Screen screen;
    if (!screen.Open())
        return 2;
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };

    // The first picture, complete: the screen still for a while.
    std::vector<uint32_t> current = screen.Grab();
    const Clock::time_point start = Clock::now();
    Clock::time_point still = start;
    while (MsSince(still) < quietMs) {
        if (MsSince(start) > waitMs) {
            std::fprintf(stderr, "the screen did not settle in %d ms\n", waitMs);
            return 1;
        }
        pause();
        std::vector<uint32_t> next = screen.Grab();
        if (next != current) {
            current = std::move(next);
            still = Clock::now();
        }
    }

    std::vector<double> shown, first;
    int unchanged = 0, unsettled = 0;
    double pollMs = 0;
    long polls = 0;
    std::printf("step\tfirst_ms\tshown_ms\tchanged\tsettled\n");
    for (int step = 1; step <= steps; ++step) {
        const std::vector<uint32_t> before = current;
        std::vector<Frame> frames;
        const Clock::time_point t0 = Clock::now();
        if (!screen.Press(key.c_str())) {
            std::fprintf(stderr, "no key %s\n", key.c_str());
            return 2;
        }
        while (MsSince(t0) < intervalMs) {
            pause();
            const Clock::time_point g = Clock::now();
            std::vector<uint32_t> next = screen.Grab();
            pollMs += MsSince(g);
            ++polls;
            if (next == current)
                continue;
            current = next;
            Frame f{MsSince(t0), std::move(next)};
            if (frames.size() < kMaxFrames)
                frames.push_back(std::move(f));
            else
                frames.back() = std::move(f);
        }
        const StepResult r = Analyse(before, frames, intervalMs);
        if (!r.Changed) {
            ++unchanged;
            std::printf("%d\t-\t-\t%.3f\t-\n", step, r.ChangedShare);
            continue;
        }
        unsettled += !r.Settled;
        first.push_back(r.FirstMs);
        shown.push_back(r.Settled ? r.ShownMs : intervalMs);
        std::printf("%d\t%.1f\t%.1f\t%.3f\t%d\n", step, r.FirstMs, r.ShownMs, r.ChangedShare, r.Settled ? 1 : 0);
        std::fflush(stdout);
    }
    const auto quantile = [](std::vector<double> v, double q) {
        if (v.empty())
            return 0.0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    std::printf("# steps %d, unchanged %d, unsettled %d (counted as %d ms); first median %.1f ms; shown median %.1f "
                "ms, 95th %.1f ms; poll %.1f ms\n",
                steps, unchanged, unsettled, intervalMs, quantile(first, 0.5), quantile(shown, 0.5),
                quantile(shown, 0.95), polls ? pollMs / static_cast<double>(polls) : 0.0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "photos" && argc > 2) {
        const int count = argc > 3 ? std::max(2, std::atoi(argv[3])) : 50;
        std::printf("%s\n", MakeBrowsePhotos(argv[2], count).c_str());
        return 0;
    }
    if (mode == "steps")
        return Steps(argc, argv);
    std::fprintf(stderr, "usage: %s photos DIR [N] | steps [-k KEYSYM] [-n STEPS] [-i INTERVAL_MS] [-q QUIET_MS] "
                         "[-w WAIT_MS]\n",
                 argv[0]);
    return 2;
}

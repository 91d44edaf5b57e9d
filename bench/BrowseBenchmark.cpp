// Browsing a folder of photos in the main window on the offscreen platform:
// the time from a key press to the next picture drawn, a key every 300 ms, with
// the neighbours read ahead and without; the peak memory beside that of one
// picture shown; and the listing of a folder of 10,000 files.
//
//   bench_browse [photos] [interval-ms]      (defaults 50 and 300)
//
// The photos are those of BrowsePhotos.h, made once into a scratch folder.
// A step is timed from the key press sent to the window until the image
// control has painted the new picture's pixels (the events it posted
// handled, its decode run, painted again). bench_key_to_screen times the
// same steps on an X screen, beside other viewers.
#include "app/img_form.h"
#include "BrowsePhotos.h"
#include "formats/TUnits.h"
#include "graphics/TScreen.h"
#include "system/FolderListing.h"
#include "ui/TApplication.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

long PeakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Figures {
    double Median = 0;
    double P95 = 0;
    double Max = 0;
    long PeakKiB = 0;
    long OneKiB = 0;
};

Figures Browse(const fs::path& folder, int photos, int intervalMs, bool readAhead)
{
    TPreparedPicture::SetEnabled(readAhead);
    ResetPeak();
    TMainForm form;
    form.Timer1->stop();
    form.show();
    QApplication::processEvents();
    std::string program = "bench_browse";
    std::string first = (folder / "photo-001.jpg").string();
    char* argv[] = {program.data(), first.data(), nullptr};
    TApplication::SetCommandLine(2, argv);
    TApplication::HandleEvent([&] { form.Timer1Timer(&form); });
    // Drawn now: the paint queues a decode that DecodePending runs.
    const auto draw = [&] {
        QApplication::processEvents();
        form.Image1->repaint();
        form.Image1->DecodePending();
        form.Image1->repaint();
    };
    draw();
    if (!QTest::qWaitFor([&] { return form.Folder().Listed(); }, 20000))
        std::printf("the folder was not listed\n");
    QTest::qWait(intervalMs);
    Figures f;
    f.OneKiB = PeakKiB();
    std::vector<double> times;
    for (int i = 1; i < photos; ++i) {
        QElapsedTimer clock;
        clock.start();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
        QApplication::sendEvent(&form, &press);
        draw();
        times.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        QTest::qWait(intervalMs);
    }
    f.PeakKiB = PeakKiB();
    std::sort(times.begin(), times.end());
    f.Median = times[times.size() / 2];
    f.P95 = times[std::min(times.size() - 1, times.size() * 95 / 100)];
    f.Max = times.back();
    TApplication::SetCommandLine(0, nullptr);
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    const int photos = argc > 1 ? std::max(3, std::atoi(argv[1])) : 50;
    const int intervalMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 300;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    TScreen::SetBitsPerPixelOverride(32);
    TUnits units;

    const fs::path folder = fs::temp_directory_path() / "imgview-bench-browse";
    MakeBrowsePhotos(folder, photos);

    for (const bool readAhead : {true, false}) {
        const Figures f = Browse(folder, photos, intervalMs, readAhead);
        std::printf("%-22s %d photos 4000x3000, a key every %d ms: key to picture median %.1f ms, 95th %.1f ms, "
                    "max %.1f ms; peak %ld MiB, one picture shown %ld MiB\n",
                    readAhead ? "neighbours read ahead" : "no read-ahead", photos, intervalMs, f.Median, f.P95,
                    f.Max, f.PeakKiB / 1024, f.OneKiB / 1024);
    }

    // Listing: 10,000 files, their names only.
    const fs::path big = fs::temp_directory_path() / "imgview-bench-list";
    fs::create_directories(big);
    for (int i = 0; i < 10000; ++i) {
        const fs::path name = big / ("IMG_" + std::to_string(i) + (i % 3 ? ".jpg" : ".png"));
        if (!fs::exists(name))
            std::ofstream{name};
    }
    const std::atomic<bool> stop{false};
    const std::set<std::string> extensions = {"jpg", "jpeg", "png", "gif", "bmp", "tga", "tif", "tiff", "webp"};
    std::vector<double> listing;
    for (int run = 0; run < 5; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        const TFolderListing l = ListFolder(big.string(), extensions, false, stop);
        listing.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (l.Names.size() != 10000)
            std::printf("listing found %zu names\n", l.Names.size());
    }
    std::sort(listing.begin(), listing.end());
    std::printf("listing 10,000 files in natural order: median %.1f ms (of 5)\n", listing[2]);
    return 0;
}

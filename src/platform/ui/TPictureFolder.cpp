/*
 * Lists a folder's pictures on a worker thread and answers steps through that list from memory.
 * StartListing runs the thread, which posts its names back as an event; event() passes them to
 * TakeListing, and a generation number lets it drop a listing that has been superseded. Watcher
 * signals only start two timers: FRelist leads to a new listing, FQuiet to CheckCurrent, which
 * compares file stamps before reporting a change. Apart from the thread's own copies and the
 * shared stop flag, the state belongs to the window's thread.
 */
#include "ui/TPictureFolder.h"

#include "core/ThreadHandOver.h"
#include "graphics/TPicture.h"
#include "system/FileSearch.h"
#include "system/FolderListing.h"
#include "system/NaturalOrder.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileSystemWatcher>
#include <QString>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>

namespace {

// Gives one spelling per folder, so that folders can be compared as strings: trailing slashes go,
// but the root keeps its single "/", and an empty folder part becomes ".".
std::string FolderOf(const std::string& path)
{
    std::string folder = ExtractFilePath(path);
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder.empty() ? std::string(".") : folder;
}

// The root already ends in a slash: "/" and "a.png" give "/a.png", not "//a.png".
std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// A listing on its way from the listing thread to the window's.
class TListingEvent : public QEvent {
public:
    static QEvent::Type Kind()
    {
        // Registered once, on first use. Both the listing thread and the window's thread may get
        // here first, which the initialisation of a local static allows.
        static const auto kind = static_cast<QEvent::Type>(QEvent::registerEventType());
        return kind;
    }
    TListingEvent(uint64_t generation, std::vector<std::string> names)
        : QEvent(Kind()), Generation(generation), Names(std::move(names))
    {
    }
    const uint64_t Generation;
    std::vector<std::string> Names;
};

} // namespace

TPictureFolder::TPictureFolder(QObject* parent) : QObject(parent)
{
    FWatcher = new QFileSystemWatcher(this);
    FRelist = new QTimer(this);
    FRelist->setSingleShot(true);
    FQuiet = new QTimer(this);
    FQuiet->setSingleShot(true);
    SetQuietTime(500);
    connect(FWatcher, &QFileSystemWatcher::directoryChanged, this, [this] { FolderChanged(); });
    connect(FWatcher, &QFileSystemWatcher::fileChanged, this, [this] { FileChanged(); });
    connect(FRelist, &QTimer::timeout, this, [this] { StartListing(); });
    connect(FQuiet, &QTimer::timeout, this, [this] { CheckCurrent(); });
}

// The thread posts to this object, so it must have ended before the members go; destroying a
// joinable std::thread would also end the program.
TPictureFolder::~TPictureFolder() { StopListing(); }

bool TPictureFolder::event(QEvent* event)
{
    // The receiving half of the ReleaseForHandOver made before posting; it comes before the names
    // are touched.
    TakeHandOver(event);
    if (event->type() != TListingEvent::Kind())
        return QObject::event(event);
    auto* delivery = static_cast<TListingEvent*>(event);
    TakeListing(delivery->Generation, std::move(delivery->Names));
    return true;
}

void TPictureFolder::SetQuietTime(int ms)
{
    // The new listing waits 250 ms at most: a quiet time of 500 gives 250 and 500, one of 100
    // gives 100 for both.
    FRelist->setInterval(std::min(ms, 250));
    FQuiet->setInterval(ms);
}

// An empty path or a failed stat gives the default stamp, with Exists false. Device and inode tell
// a replaced file from the old one even when size and time agree.
TPictureFolder::TStamp TPictureFolder::StampOf(const std::string& path)
{
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return {};
    TStamp s;
    s.Exists = true;
    s.Device = st.st_dev;
    s.Inode = st.st_ino;
    s.Size = st.st_size;
    s.ModifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ChangedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

void TPictureFolder::SetCurrent(const std::string& path)
{
    const std::string folder = FolderOf(path);
    const std::string name = ExtractFileName(path);
    const bool hidden = !name.empty() && name.front() == '.';
    FCurrent = path;
    // Both stamps start equal, and the pending check is stopped, so a change seen for the previous
    // picture is not reported for this one.
    FShownStamp = FSeenStamp = StampOf(path);
    FQuiet->stop();
    if (folder != FFolder || hidden != FHidden) {
        // The old folder's names and any listing of it under way are of no
        // use here; the new one is read when the window asks.
        StopListing();
        FRelist->stop();
        // Joining the thread does not recall an event it has already posted; the new number makes
        // TakeListing ignore it.
        ++FGeneration;
        FNames.clear();
        FListed = false;
        FFolder = folder;
        FHidden = hidden;
        FDue = true;
    }
    Watch();
}

void TPictureFolder::ListIfDue()
{
    if (FDue)
        StartListing();
}

void TPictureFolder::SetFolder(const std::string& folder)
{
    FCurrent.clear();
    FShownStamp = FSeenStamp = {};
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    // For the same folder the old names stay, so Step still works until the new listing arrives.
    if (trimmed != FFolder)
        FNames.clear();
    FFolder = std::move(trimmed);
    FHidden = false;
    StartListing();
    Watch();
}

void TPictureFolder::Watch()
{
    const QStringList watched = FWatcher->files() + FWatcher->directories();
    if (!watched.isEmpty())
        FWatcher->removePaths(watched);
    FWatcher->addPath(QString::fromStdString(FFolder));
    if (!FCurrent.empty())
        FWatcher->addPath(QString::fromStdString(FCurrent));
}

// Blocks until the thread has ended, so the wait lasts as long as ListFolder takes to return once
// the flag is set. Does nothing when no listing runs.
void TPictureFolder::StopListing()
{
    if (FStop)
        FStop->store(true);
    if (FThread.joinable())
        FThread.join();
    FStop.reset();
}

void TPictureFolder::StartListing()
{
    // Must come first: assigning to FThread while it is still joinable would end the program.
    StopListing();
    FRelist->stop();
    FListed = false;
    FDue = false;
    const uint64_t generation = ++FGeneration;
    // The registry is read here, on the window's thread.
    FExtensions.clear();
    for (const TFileFormat& format : TPicture::FileFormats())
        FExtensions.insert(format.Extension);
    FStop = std::make_shared<std::atomic<bool>>(false);
    // The thread works on copies of the folder, extensions and hidden flag, so the members may
    // change meanwhile; it uses this object only as the address for the event.
    FThread = std::thread([this, generation, folder = FFolder, extensions = FExtensions, hidden = FHidden,
                           stop = FStop] {
        TFolderListing listing = ListFolder(folder, extensions, hidden, *stop);
        if (stop->load())
            return;
        // Delivered on the window's thread; dropped with this object.
        auto* delivery = new TListingEvent(generation, std::move(listing.Names));
        ReleaseForHandOver(delivery);
        QCoreApplication::postEvent(this, delivery);
    });
    if (OnListingStarted)
        OnListingStarted();
}

void TPictureFolder::TakeListing(uint64_t generation, std::vector<std::string> names)
{
    if (generation != FGeneration)
        return;
    // The thread that posted this listing has nothing left to do, so the join is short.
    if (FThread.joinable())
        FThread.join();
    FNames = std::move(names);
    FListed = true;
    if (OnListed)
        OnListed();
}

// Each change restarts FRelist, so a burst leads to one listing: with 250 ms, changes at 0, 100
// and 200 ms list the folder at 450.
void TPictureFolder::FolderChanged()
{
    // A listing still due reads the folder as it will be then.
    if (!FDue)
        FRelist->start();
    // A picture replaced by a rename shows only as a change of its folder.
    FileChanged();
}

void TPictureFolder::FileChanged()
{
    if (FCurrent.empty())
        return;
    FSeenStamp = StampOf(FCurrent);
    FQuiet->start();
}

void TPictureFolder::CheckCurrent()
{
    const TStamp now = StampOf(FCurrent);
    // A file that is gone, or back to the state shown, is not reported; if it reappears, the
    // folder's change starts another check.
    if (!now.Exists || now == FShownStamp)
        return;
    if (now != FSeenStamp) {
        // Still being written: wait for it to be quiet.
        FSeenStamp = now;
        FQuiet->start();
        return;
    }
    // Set before the callback, so that the same state is reported once.
    FShownStamp = now;
    // A file replaced by a rename is a new file to watch.
    if (!FWatcher->files().contains(QString::fromStdString(FCurrent)))
        FWatcher->addPath(QString::fromStdString(FCurrent));
    if (OnCurrentChanged)
        OnCurrentChanged();
}

// The binary search relies on FNames being in NaturalLess order. With 1, 3, 5 listed and 4
// current, the result is index 2 and found is false.
size_t TPictureFolder::Position(bool& found) const
{
    found = false;
    if (FCurrent.empty() || FolderOf(FCurrent) != FFolder)
        return 0;
    const std::string name = ExtractFileName(FCurrent);
    const auto at = std::lower_bound(FNames.begin(), FNames.end(), name,
                                     [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
    found = at != FNames.end() && *at == name;
    return static_cast<size_t>(at - FNames.begin());
}

std::string TPictureFolder::Step(TStep step) const
{
    // Also keeps the remainder below from dividing by zero.
    if (FNames.empty())
        return {};
    const size_t count = FNames.size();
    size_t index = 0;
    switch (step) {
    case TStep::First: index = 0; break;
    case TStep::Last: index = count - 1; break;
    case TStep::Next: {
        if (FCurrent.empty())
            break;
        bool found = false;
        const size_t at = Position(found);
        // An unlisted name's place already holds its successor: for 4 among 1, 3, 5, Next takes
        // index 2 (5) and Previous index 1 (3). For 9 the place is 3, which wraps to 0.
        index = (found ? at + 1 : at) % count;
        break;
    }
    case TStep::Previous: {
        if (FCurrent.empty()) {
            index = count - 1;
            break;
        }
        bool found = false;
        const size_t at = Position(found);
        index = at == 0 ? count - 1 : at - 1;
        break;
    }
    }
    return Join(FFolder, FNames[index]);
}

// FCurrent stays, so a forgotten current picture still marks the place to step from; erasing keeps
// the order Position needs.
void TPictureFolder::Forget(const std::string& path)
{
    if (FolderOf(path) != FFolder)
        return;
    const std::string name = ExtractFileName(path);
    FNames.erase(std::remove(FNames.begin(), FNames.end(), name), FNames.end());
}

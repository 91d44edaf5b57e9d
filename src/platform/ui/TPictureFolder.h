// The folder of the picture shown, as the viewer browses it: its pictures
// listed off the window's thread in natural order, the next and the previous
// one with wrap-around, the folder watched for files added, removed or
// renamed, and the picture shown watched for being written again.
//
// The listing keeps the files whose extension a registered format reads
// (the registry is asked on the window's thread, before the listing starts),
// and hidden files only when the picture shown is hidden itself. The
// position in the list is the name last made current, so a file that fails
// to load is stepped past like any other; a name no longer in the list
// (removed, or never listed) still has its place by the order.
//
// A new folder is listed only when asked (ListIfDue), so that the window
// can put the picture on the screen first: reading a folder of many
// thousands of names must not compete with the picture's decode.
//
// A change to the folder lists it again once the folder has been quiet for
// a moment; stepping never reads the folder. A change to the picture shown
// (rewritten in place, or replaced by a rename) is reported once its size,
// time and identity have stayed the same for a moment, so a file still being
// written is not read half-way.
#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

class QFileSystemWatcher;
class QTimer;

class TPictureFolder : public QObject {
public:
    explicit TPictureFolder(QObject* parent = nullptr);
    // Stops a listing under way and waits for its thread.
    ~TPictureFolder() override;

    // The picture shown now (a full path). When its folder is not the one
    // listed, or the hidden files are wanted and were not, the old list is
    // dropped and a listing of the folder is due: it starts at ListIfDue.
    void SetCurrent(const std::string& path);
    // Starts the listing SetCurrent left due, if there is one.
    void ListIfDue();
    // A listing is due and has not started.
    bool ListingDue() const { return FDue; }
    // Lists folder (a full path) at once with no picture current, as for a
    // folder dropped on the window: the first step goes to its first picture.
    void SetFolder(const std::string& folder);
    const std::string& Current() const { return FCurrent; }
    const std::string& Folder() const { return FFolder; }

    // The list is there (complete or not) for the folder asked for.
    bool Listed() const { return FListed; }
    // The names listed, in order (the entries' own names).
    const std::vector<std::string>& Names() const { return FNames; }

    enum class TStep { Next, Previous, First, Last };
    // The full path the step goes to, wrapping at the ends; empty when the
    // folder holds no picture (or is not listed yet).
    std::string Step(TStep step) const;
    // A file found gone: out of the list until the folder is listed again.
    void Forget(const std::string& path);

    // A listing is starting, and arrived (both on the window's thread).
    std::function<void()> OnListingStarted;
    std::function<void()> OnListed;
    // The picture shown was written again and is quiet now.
    std::function<void()> OnCurrentChanged;

    // How long the folder or the file must stay unchanged, in ms.
    void SetQuietTime(int ms);

protected:
    // Takes a listing the listing thread posted.
    bool event(QEvent* event) override;

private:
    struct TStamp {
        bool Exists = false;
        uint64_t Device = 0;
        uint64_t Inode = 0;
        int64_t Size = 0;
        int64_t ModifiedNs = 0;
        int64_t ChangedNs = 0;
        bool operator==(const TStamp&) const = default;
    };
    static TStamp StampOf(const std::string& path);
    void StartListing();
    void StopListing();
    void TakeListing(uint64_t generation, std::vector<std::string> names);
    void Watch();
    void FolderChanged();
    void FileChanged();
    void CheckCurrent();
    // Where the current name stands: the index of the first name not before it.
    size_t Position(bool& found) const;

    std::string FFolder;
    std::string FCurrent;
    bool FHidden = false;
    bool FListed = false;
    bool FDue = false;
    std::vector<std::string> FNames;
    std::set<std::string> FExtensions;
    uint64_t FGeneration = 0;
    std::shared_ptr<std::atomic<bool>> FStop;
    std::thread FThread;
    QFileSystemWatcher* FWatcher = nullptr;
    // The folder's changes, gathered before it is listed again.
    QTimer* FRelist = nullptr;
    // The picture shown: as loaded, as last seen, and the wait for quiet.
    TStamp FShownStamp;
    TStamp FSeenStamp;
    QTimer* FQuiet = nullptr;
};

// The pictures next to the one shown in its folder, read and prepared ahead
// at the window's fitted size (TPreparedPicture: pure computation on a thread
// of its own, adopted only if the file is still the same), so that a step
// forward or back shows the picture at once.
//
// One preparation at a time: the files are prepared in the order given, each
// once the one before has ended (its decode for the window included), so
// that two large pictures are never decoded at the same moment.
//
// Moving on drops the preparations that are no longer next to the picture
// shown, and the files still waiting their turn. A dropped one that is still
// reading ends in its own time; while two such are still running, nothing
// new is started until one has ended: moving quickly skips the pictures
// never shown rather than queueing their decodes, and memory stays within a
// few pictures.
#pragma once

#include "app/TPreparedPicture.h"

#include <memory>
#include <string>
#include <vector>

class QObject;
class TImage;

class TPreloads {
public:
    TPreloads();
    ~TPreloads();
    TPreloads(const TPreloads&) = delete;
    TPreloads& operator=(const TPreloads&) = delete;

    // Prepares these files (full paths) for fit, in this order, one at a
    // time; the preparations of other files are dropped. The first starts
    // now (unless one is still at work); each next from the event loop once
    // the one before has ended.
    void Prepare(const std::vector<std::string>& files, const TPreparedPicture::TFit& fit);
    // As TPreparedPicture::LoadInto, with the preparation made for fileName.
    bool LoadInto(TImage& image, const std::string& fileName);
    // Drops every preparation.
    void Clear();

    // The files being prepared (started, in order), those still waiting
    // their turn, and how many loads took a preparation.
    std::vector<std::string> Files() const;
    const std::vector<std::string>& Waiting() const { return FWaiting; }
    int Adopted() const { return FAdopted; }
    // Waits until every file being prepared has been read.
    void WaitForReading();

    // Preparations dropped while still at work, beyond which nothing new starts.
    static constexpr size_t kMaxRetiring = 2;

private:
    struct TEntry {
        std::string File;
        std::unique_ptr<TPreparedPicture> Prepared;
    };
    void Retire(std::unique_ptr<TPreparedPicture> prepared);
    // Forgets the dropped preparations whose threads have ended.
    void Reap();
    // Starts the first file waiting, once no preparation is at work.
    void StartNext();

    // Where a preparation's end is handed to the window's thread; outlives
    // every preparation's thread (declared first, destroyed last).
    std::unique_ptr<QObject> FContext;
    std::vector<std::string> FWaiting;
    TPreparedPicture::TFit FFit;
    std::vector<TEntry> FEntries;
    std::vector<std::unique_ptr<TPreparedPicture>> FRetiring;
    int FAdopted = 0;
};

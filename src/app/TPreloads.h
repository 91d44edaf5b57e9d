// The pictures next to the one shown in its folder, read and prepared ahead
// at the window's fitted size (TPreparedPicture: pure computation on a thread
// of its own, adopted only if the file is still the same), so that a step
// forward or back shows the picture at once.
//
// Moving on drops the preparations that are no longer next to the picture
// shown. A dropped one that is still reading ends in its own time; while two
// such are still running, nothing new is started: moving quickly skips the
// pictures never shown rather than queueing their decodes, and memory stays
// within a few pictures.
#pragma once

#include "app/TPreparedPicture.h"

#include <memory>
#include <string>
#include <vector>

class TImage;

class TPreloads {
public:
    TPreloads() = default;
    ~TPreloads();
    TPreloads(const TPreloads&) = delete;
    TPreloads& operator=(const TPreloads&) = delete;

    // Prepares these files (full paths) for fit; the preparations of other
    // files are dropped.
    void Prepare(const std::vector<std::string>& files, const TPreparedPicture::TFit& fit);
    // As TPreparedPicture::LoadInto, with the preparation made for fileName.
    bool LoadInto(TImage& image, const std::string& fileName);
    // Drops every preparation.
    void Clear();

    // The files being prepared, and how many loads took a preparation.
    std::vector<std::string> Files() const;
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

    std::vector<TEntry> FEntries;
    std::vector<std::unique_ptr<TPreparedPicture>> FRetiring;
    int FAdopted = 0;
};

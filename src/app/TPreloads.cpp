#include "app/TPreloads.h"

#include <algorithm>

TPreloads::~TPreloads() { Clear(); }

void TPreloads::Retire(std::unique_ptr<TPreparedPicture> prepared)
{
    prepared->Cancel();
    if (!prepared->Ended())
        FRetiring.push_back(std::move(prepared));
}

void TPreloads::Reap()
{
    FRetiring.erase(std::remove_if(FRetiring.begin(), FRetiring.end(),
                                   [](const std::unique_ptr<TPreparedPicture>& p) { return p->Ended(); }),
                    FRetiring.end());
}

void TPreloads::Clear()
{
    for (TEntry& entry : FEntries)
        Retire(std::move(entry.Prepared));
    FEntries.clear();
    Reap();
}

void TPreloads::Prepare(const std::vector<std::string>& files, const TPreparedPicture::TFit& fit)
{
    std::vector<TEntry> kept;
    for (TEntry& entry : FEntries) {
        if (std::find(files.begin(), files.end(), entry.File) != files.end() && entry.Prepared->Pending())
            kept.push_back(std::move(entry));
        else
            Retire(std::move(entry.Prepared));
    }
    FEntries = std::move(kept);
    Reap();
    for (const std::string& file : files) {
        if (file.empty() || std::any_of(FEntries.begin(), FEntries.end(), [&](const TEntry& e) { return e.File == file; }))
            continue;
        if (FRetiring.size() >= kMaxRetiring)
            return;
        auto prepared = std::make_unique<TPreparedPicture>();
        prepared->Start(file, fit);
        if (prepared->Pending())
            FEntries.push_back({file, std::move(prepared)});
    }
}

bool TPreloads::LoadInto(TImage& image, const std::string& fileName)
{
    for (auto it = FEntries.begin(); it != FEntries.end(); ++it) {
        if (it->File != fileName)
            continue;
        const bool adopted = it->Prepared->LoadInto(image, fileName);
        FAdopted += adopted ? 1 : 0;
        Retire(std::move(it->Prepared));
        FEntries.erase(it);
        return adopted;
    }
    return false;
}

std::vector<std::string> TPreloads::Files() const
{
    std::vector<std::string> files;
    for (const TEntry& entry : FEntries)
        files.push_back(entry.File);
    return files;
}

void TPreloads::WaitForReading()
{
    for (TEntry& entry : FEntries)
        entry.Prepared->WaitForReading();
}

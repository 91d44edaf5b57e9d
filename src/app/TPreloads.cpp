#include "app/TPreloads.h"

#include "core/ThreadHandOver.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <algorithm>
#include <functional>

namespace {

// Word from a preparation's thread that it has ended.
class TEndedEvent final : public QEvent {
public:
    TEndedEvent() : QEvent(Kind()) {}
    static Type Kind()
    {
        static const Type kind = static_cast<Type>(registerEventType());
        return kind;
    }
};

// Takes that word on the window's thread.
class TEndedReceiver final : public QObject {
public:
    explicit TEndedReceiver(std::function<void()> ended) : FEnded(std::move(ended)) {}
    bool event(QEvent* event) override
    {
        TakeHandOver(event);
        if (event->type() != TEndedEvent::Kind())
            return QObject::event(event);
        FEnded();
        return true;
    }

private:
    const std::function<void()> FEnded;
};

} // namespace

TPreloads::TPreloads() : FContext(std::make_unique<TEndedReceiver>([this] { StartNext(); }))
{
    TEndedEvent::Kind(); // registered here, on the window's thread
}

TPreloads::~TPreloads()
{
    Clear();
    // The threads end before the context goes: its queued calls are dropped.
    FRetiring.clear();
    FEntries.clear();
}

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
    FWaiting.clear();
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
    FWaiting.clear();
    for (const std::string& file : files) {
        if (file.empty() || std::find(FWaiting.begin(), FWaiting.end(), file) != FWaiting.end() ||
            std::any_of(FEntries.begin(), FEntries.end(), [&](const TEntry& e) { return e.File == file; }))
            continue;
        FWaiting.push_back(file);
    }
    FFit = fit;
    StartNext();
}

void TPreloads::StartNext()
{
    Reap();
    while (!FWaiting.empty()) {
        if (std::any_of(FEntries.begin(), FEntries.end(), [](const TEntry& e) { return !e.Prepared->Done(); }))
            return; // its end starts the next
        // Moving quickly: the neighbours wait for the dropped preparations
        // to end (whose ends call again); the pictures passed meanwhile were
        // dropped from the list by the moves themselves.
        if (FRetiring.size() >= kMaxRetiring)
            return;
        const std::string file = FWaiting.front();
        FWaiting.erase(FWaiting.begin());
        auto prepared = std::make_unique<TPreparedPicture>();
        QObject* receiver = FContext.get();
        // Called on the preparation's thread; the next is started on the
        // window's, where this object lives.
        prepared->Start(file, FFit, [receiver] {
            auto* ended = new TEndedEvent;
            ReleaseForHandOver(ended);
            QCoreApplication::postEvent(receiver, ended);
        });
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

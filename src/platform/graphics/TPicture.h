// The holder of one graphic, and the process-wide registry of file formats
// that maps an extension to the graphic class that reads it. The newest
// registration of an extension wins.
#pragma once

#include "graphics/TGraphic.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

class TBitmap;

// One format a unit registers: an extension, its description, its class.
// A unit keeps its rows in one table, registered at its start-up and
// unregistered at its end from the same rows.
struct TFormatRegistration {
    const char* Extension;
    const char* Description;
    const TGraphicClass& (*GraphicClass)();
};

struct TFileFormat {
    std::string Extension;   // lower case, no dot
    std::string Description;
    const TGraphicClass* GraphicClass = nullptr;
    int DescResID = 0;
};

class TPicture : public TObject {
public:
    TPicture() = default;
    ~TPicture() override;
    TPicture(const TPicture&) = delete;
    TPicture& operator=(const TPicture&) = delete;

    // Appends an entry; the extension is stored lower-cased.
    static void RegisterFileFormat(const std::string& extension, const std::string& description,
                                   const TGraphicClass& graphicClass);
    // Removes every entry whose class is graphicClass or derives from it.
    static void UnregisterGraphicClass(const TGraphicClass& graphicClass);
    // A unit's table: every row registered in order; every class the rows
    // name unregistered, last row first.
    static void RegisterFormats(std::span<const TFormatRegistration> rows);
    static void UnregisterFormats(std::span<const TFormatRegistration> rows);
    // The class of the newest entry for the extension (any case), or null.
    static const TGraphicClass* FindExt(const std::string& extension);
    // The registry as it stands, oldest entry first.
    static std::vector<TFileFormat> FileFormats();

    // Loads a file with the class its extension selects. When that class
    // refuses the file and its first bytes carry another registered
    // format's signature, that format reads it instead. On failure the
    // exception of the extension's class passes on unchanged and the
    // previous graphic stays.
    void LoadFromFile(const std::string& fileName);
    // The class whose signature the first bytes of a file (or data) carry,
    // newest registration first; null for none or an unreadable file.
    static const TGraphicClass* ClassBySignature(const std::string& fileName);
    static const TGraphicClass* ClassBySignature(const uint8_t* data, size_t size);
    // How many of a file's first bytes the signatures look at.
    static constexpr int kSignatureBytes = 64;

    // One progress notification as a graphic raised it.
    struct TProgressNote {
        TProgressStage Stage;
        uint8_t PercentDone;
        bool RedrawNow;
        TRect R;
        std::string Msg;
    };
    // Takes graphic, loaded from a file elsewhere, as LoadFromFile would have
    // taken it had it loaded it here: the progress notifications it raised
    // while loading (notes) reach this picture's handlers in order, then it
    // becomes the current graphic. A handler's exception passes on and
    // leaves the previous graphic, as a failed load does.
    void AdoptLoaded(std::shared_ptr<TGraphic> graphic, const std::vector<TProgressNote>& notes);

    // The current graphic, or null. Shared so that work on a graphic (a
    // reduction that processes events) can keep it alive across a new load.
    TGraphic* Graphic() const { return FGraphic.get(); }
    std::shared_ptr<TGraphic> GraphicRef() const { return FGraphic; }
    // Replaces the graphic and sends one change notification.
    void SetGraphic(std::shared_ptr<TGraphic> graphic);
    // The graphic when it is a platform bitmap, else null.
    TBitmap* Bitmap() const;

    int Width() const;
    int Height() const;

    TNotifyEvent OnChange;
    TProgressEvent OnProgress;

private:
    // Hooks the graphic's progress, runs load on it, and only when that
    // returns makes it the picture's graphic, with one change notification.
    void Install(std::shared_ptr<TGraphic> graphic, const std::function<void(TGraphic&)>& load);
    void HookProgress(TGraphic& graphic);
    void Attach(TGraphic& graphic);
    std::shared_ptr<TGraphic> FGraphic;
    // The graphic LoadFromFile is reading, whose progress is reported.
    TGraphic* FLoading = nullptr;
};

// The extension of a file name as it stands in it: the text after the last
// dot that follows the last path delimiter, without the dot; empty if none.
std::string ExtractFileExtension(const std::string& fileName);

// The abstract graphic every image class derives from, and the descriptor
// that names a graphic class at run time ("inherits from" tests, factories).
#pragma once

#include "core/TStream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TCanvas;
class TGraphic;

class TObject {
public:
    virtual ~TObject() = default;
};

struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    bool operator==(const TRect&) const = default;
};

// One palette entry, red, green, blue and a flags byte we never use.
struct TPaletteEntry {
    uint8_t Red = 0;
    uint8_t Green = 0;
    uint8_t Blue = 0;
    uint8_t Flags = 0;
    bool operator==(const TPaletteEntry&) const = default;
};
using TPalette = std::vector<TPaletteEntry>;

enum TProgressStage { psStarting = 0, psRunning = 1, psEnding = 2 };

using TNotifyEvent = std::function<void(TObject* sender)>;
using TProgressEvent = std::function<void(TObject* sender, TProgressStage stage, uint8_t percentDone,
                                          bool redrawNow, const TRect& r, const std::string& msg)>;

class TBitmap;
class TDeferredDecode;
struct TExifData;

// How the main window fits a picture of a class to the work area.
enum class TFitRule {
    ActualSize,   // shown at its own size; the window crops it
    Shrink,       // read whole, then stretched (shrunk) into the work area
    DecodeScaled, // decoded at the largest reduced scale that still covers the fit, then shrunk
};

// When the pixels are reduced to a 15- or 16-bit screen's depth.
enum class TReduction {
    None,        // never: palette pictures, or pixels the toolkit draws
    AfterLoad,   // the pixels shown, once the file is read
    AfterDecode, // the pixels of each decode, when it ends (psEnding)
};

// What a class of graphic is, known before an instance exists: the read-ahead
// and the file-name fallback decide from it before anything is read.
struct TGraphicTraits {
    TFitRule Fit = TFitRule::ActualSize;
    // A right-click switches the picture between its fit and its actual size.
    bool TogglesActualSize = false;
    TReduction Reduce = TReduction::None;
    // Loading is pure computation on the file's bytes, so it may run on a
    // worker thread; the toolkit and child processes belong to the window.
    bool ReadAhead = false;
    // Whether the first bytes of a file (size of them given) carry this
    // format's signature; null when the format has none worth sniffing.
    bool (*Signature)(const uint8_t* data, size_t size) = nullptr;
};

// Names a graphic class: its name, its base, what it is, and how to make an
// empty one (no factory for an abstract class).
class TGraphicClass {
public:
    using Factory = std::unique_ptr<TGraphic> (*)();
    TGraphicClass(const char* name, const TGraphicClass* parent, Factory create)
        : ClassName(name), Parent(parent), Create(create), Traits(parent ? parent->Traits : TGraphicTraits{}) {}
    TGraphicClass(const char* name, const TGraphicClass* parent, Factory create, const TGraphicTraits& traits)
        : ClassName(name), Parent(parent), Create(create), Traits(traits) {}
    TGraphicClass(const TGraphicClass&) = delete;
    TGraphicClass& operator=(const TGraphicClass&) = delete;

    // True when this class is other or derives from it.
    bool InheritsFrom(const TGraphicClass& other) const;

    const char* const ClassName;
    const TGraphicClass* const Parent;
    const Factory Create;
    const TGraphicTraits Traits;
};

// One line of a graphic's facts as the Properties dialog lists them.
struct TGraphicFact {
    std::string Name;
    std::string Value;
    bool operator==(const TGraphicFact&) const = default;
};

class TGraphic : public TObject {
public:
    ~TGraphic() override = default;
    TGraphic(const TGraphic&) = delete;
    TGraphic& operator=(const TGraphic&) = delete;

    static const TGraphicClass& StaticClass();
    virtual const TGraphicClass& ClassType() const = 0;

    // Marks the graphic modified and tells its owner.
    virtual void Changed(TObject* sender);
    // Draws the whole image stretched into rect.
    virtual void Draw(TCanvas& canvas, const TRect& rect) = 0;
    virtual bool Equals(const TGraphic& other) const;
    virtual bool GetEmpty() const = 0;
    virtual int GetHeight() const = 0;
    virtual int GetWidth() const = 0;
    // The palette the image is shown with; none by default.
    virtual const TPalette* GetPalette() const { return nullptr; }
    virtual bool GetTransparent() const { return FTransparent; }
    virtual void SetPalette(const TPalette& palette);
    virtual void SetTransparent(bool value);
    virtual void SetHeight(int value);
    virtual void SetWidth(int value);
    virtual void ReadData(TStream& stream) { LoadFromStream(stream); }
    virtual void WriteData(TStream& stream) { SaveToStream(stream); }
    virtual void LoadFromFile(const std::string& fileName);
    virtual void SaveToFile(const std::string& fileName);
    virtual void LoadFromStream(TStream& stream) = 0;
    virtual void SaveToStream(TStream& stream);
    virtual void LoadFromClipboardFormat(unsigned format);
    virtual void SaveToClipboardFormat(unsigned& format);

    // The format as a person names it ("PNG"); empty for the classes whose
    // facts the Properties dialog shows on pages of their own.
    virtual std::string FormatName() const { return {}; }
    // The facts of the file that was read, in the order they are shown:
    // bit depth and colour type, alpha, interlacing or compression, pages.
    virtual std::vector<TGraphicFact> Facts() const { return {}; }
    // The colour profile the file embeds, as Properties names it: its
    // description, "" for none, or "ignored: <reason>" for one that is not
    // applied (the picture is then shown as stored).
    virtual std::string ColorProfileNote() const { return {}; }
    // Bits per pixel of the file's pixels as the Properties dialog counts
    // them: 8 for indexed pictures and whatever the screen decides.
    virtual int SourceBits() const { return 8; }
    // The pixels as they are drawn, when they are in memory; null otherwise.
    virtual TBitmap* ShownPixels() { return nullptr; }
    // Draws partly transparent pixels over background (0x00RRGGBB) in place,
    // once; later calls do nothing. Graphics without alpha do nothing.
    virtual void ComposeOver(uint32_t /*background*/) {}
    // Whether the picture has pixels that are not fully opaque.
    virtual bool HasAlpha() const { return false; }
    // The graphic's decode at a reduced scale when it decodes after loading
    // (TFitRule::DecodeScaled); null for a graphic read whole.
    virtual TDeferredDecode* Deferred() { return nullptr; }
    const TDeferredDecode* Deferred() const { return const_cast<TGraphic*>(this)->Deferred(); }

    // How the stored pixels are turned to be shown, 1 to 8 (see
    // graphics/Orientation.h); 1 for a picture shown as stored. A graphic
    // applies it itself, once: its width and height, its decodes and its
    // pixels are always the shown ones.
    int Orientation() const { return FOrientation; }
    // The facts of the file's EXIF block, for the Photo page; null when the
    // file has none.
    const TExifData* Exif() const { return FExif.get(); }

    bool Empty() const { return GetEmpty(); }
    int Width() const { return GetWidth(); }
    int Height() const { return GetHeight(); }
    bool Modified() const { return FModified; }
    void SetModified(bool value);

    // Set by the owner (the picture): change (sender) and progress.
    TNotifyEvent OnChange;
    TProgressEvent OnProgress;
    // The picture's size as its file's header gives it, once the reader has
    // checked the header and before it reads the pixels: what a window can
    // be fitted to long before the picture is read. Readers that read the
    // whole picture in LoadFromStream tell it (HeaderRead); for the others
    // the size is known as soon as LoadFromStream returns. Not a progress
    // notification: nothing replays it.
    std::function<void(int width, int height)> OnHeader;
    void HeaderRead(int width, int height)
    {
        if (OnHeader)
            OnHeader(width, height);
    }

protected:
    TGraphic() = default;
    // Raises the progress notification when a handler is set.
    void Progress(TObject* sender, TProgressStage stage, uint8_t percentDone, bool redrawNow,
                  const TRect& r, const std::string& msg);
    // Set by a reader as it reads a file; values outside 1 to 8 act as 1.
    void SetOrientation(int orientation);
    void SetExif(std::shared_ptr<const TExifData> exif) { FExif = std::move(exif); }

private:
    int FOrientation = 1;
    std::shared_ptr<const TExifData> FExif;
    bool FModified = false;
    bool FTransparent = false;
};

// Declares the class descriptor of a graphic class; pair with
// IMGVIEW_GRAPHIC_CLASS_IMPL in its .cpp.
#define IMGVIEW_GRAPHIC_CLASS(Name)                                            \
public:                                                                        \
    static const TGraphicClass& StaticClass();                                 \
    const TGraphicClass& ClassType() const override { return StaticClass(); }

#define IMGVIEW_GRAPHIC_CLASS_IMPL(Name, Base)                                 \
    const TGraphicClass& Name::StaticClass()                                   \
    {                                                                          \
        static const TGraphicClass cls(#Name, &Base::StaticClass(),            \
            []() -> std::unique_ptr<TGraphic> { return std::make_unique<Name>(); }); \
        return cls;                                                            \
    }

// The same, for a class whose traits differ from its base's.
#define IMGVIEW_GRAPHIC_CLASS_IMPL_TRAITS(Name, Base, TraitsValue)            \
    const TGraphicClass& Name::StaticClass()                                   \
    {                                                                          \
        static const TGraphicClass cls(#Name, &Base::StaticClass(),            \
            []() -> std::unique_ptr<TGraphic> { return std::make_unique<Name>(); }, \
            TraitsValue);                                                      \
        return cls;                                                            \
    }

// The abstract graphic every image class derives from, and the descriptor
// that names a graphic class at run time ("inherits from" tests, factories).
#pragma once

#include "core/TStream.h"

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

// Names a graphic class: its name, its base, and how to make an empty one
// (no factory for an abstract class).
class TGraphicClass {
public:
    using Factory = std::unique_ptr<TGraphic> (*)();
    TGraphicClass(const char* name, const TGraphicClass* parent, Factory create)
        : ClassName(name), Parent(parent), Create(create) {}
    TGraphicClass(const TGraphicClass&) = delete;
    TGraphicClass& operator=(const TGraphicClass&) = delete;

    // True when this class is other or derives from it.
    bool InheritsFrom(const TGraphicClass& other) const;

    const char* const ClassName;
    const TGraphicClass* const Parent;
    const Factory Create;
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

    bool Empty() const { return GetEmpty(); }
    int Width() const { return GetWidth(); }
    int Height() const { return GetHeight(); }
    bool Modified() const { return FModified; }
    void SetModified(bool value);

    // Set by the owner (the picture): change (sender) and progress.
    TNotifyEvent OnChange;
    TProgressEvent OnProgress;

protected:
    TGraphic() = default;
    // Raises the progress notification when a handler is set.
    void Progress(TObject* sender, TProgressStage stage, uint8_t percentDone, bool redrawNow,
                  const TRect& r, const std::string& msg);

private:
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

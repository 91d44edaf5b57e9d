/*
 * Holds the behaviour graphic classes share unless they override it. Changes go through Changed,
 * which marks the graphic and calls the owner's OnChange; loading by file name ends in the class's
 * own LoadFromStream. Operations a class does not offer throw EInvalidGraphicOperation with that
 * class's name.
 */
#include "graphics/TGraphic.h"

#include "core/Exception.h"
#include "graphics/TExifReader.h"

bool TGraphicClass::InheritsFrom(const TGraphicClass& other) const
{
    // Compares addresses, not names, which works because each class has a single descriptor that
    // cannot be copied.
    for (const TGraphicClass* c = this; c; c = c->Parent)
        if (c == &other)
            return true;
    return false;
}

const TGraphicClass& TGraphic::StaticClass()
{
    // Built on first use, so a derived descriptor finds its parent ready whatever the order of
    // static initialisation.
    static const TGraphicClass cls("TGraphic", nullptr, nullptr);
    return cls;
}

void TGraphic::Changed(TObject* /*sender*/)
{
    // Set before the call, so the handler already sees Modified() as true.
    FModified = true;
    if (OnChange)
        OnChange(this);
}

bool TGraphic::Equals(const TGraphic& other) const
{
    // Two graphics are equal when they are the same object, or both empty of
    // the same class; the viewer never compares pixel data.
    if (&other == this)
        return true;
    return &other.ClassType() == &ClassType() && GetEmpty() && other.GetEmpty();
}

void TGraphic::SetPalette(const TPalette& /*palette*/) {}

void TGraphic::SetTransparent(bool value)
{
    if (value != FTransparent) {
        FTransparent = value;
        Changed(this);
    }
}

static void Unsupported(const TGraphic& graphic, const char* what)
{
    throw EInvalidGraphicOperation(std::string(graphic.ClassType().ClassName) + " does not support " + what);
}

void TGraphic::SetHeight(int) { Unsupported(*this, "changing its height"); }
void TGraphic::SetWidth(int) { Unsupported(*this, "changing its width"); }
void TGraphic::SaveToStream(TStream&) { Unsupported(*this, "saving"); }
void TGraphic::LoadFromClipboardFormat(unsigned) { Unsupported(*this, "the clipboard"); }
void TGraphic::SaveToClipboardFormat(unsigned&) { Unsupported(*this, "the clipboard"); }

void TGraphic::LoadFromFile(const std::string& fileName)
{
    // The stream closes on return, so a class that decodes later must take what it needs during
    // LoadFromStream.
    TFileStream stream(fileName);
    LoadFromStream(stream);
}

void TGraphic::SaveToFile(const std::string&) { Unsupported(*this, "saving"); }

void TGraphic::SetModified(bool value)
{
    // Setting true notifies the owner even when already modified; clearing is silent.
    if (value)
        Changed(this);
    else
        FModified = false;
}

void TGraphic::Progress(TObject* sender, TProgressStage stage, uint8_t percentDone, bool redrawNow,
                        const TRect& r, const std::string& msg)
{
    if (OnProgress)
        OnProgress(sender, stage, percentDone, redrawNow, r, msg);
}

void TGraphic::SetOrientation(int orientation) { FOrientation = orientation >= 1 && orientation <= 8 ? orientation : 1; }

#include "graphics/TPicture.h"

#include "core/Exception.h"
#include "core/TStream.h"
#include "graphics/TBitmap.h"

#include <algorithm>
#include <cctype>
#include <exception>

namespace {

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Empty until the units' start-up registers the formats, the platform's own
// first (TUnits).
std::vector<TFileFormat>& Registry()
{
    static std::vector<TFileFormat> registry;
    return registry;
}

} // namespace

std::string ExtractFileExtension(const std::string& fileName)
{
    const size_t delimiter = fileName.find_last_of('/');
    const size_t start = delimiter == std::string::npos ? 0 : delimiter + 1;
    const size_t dot = fileName.find_last_of('.');
    if (dot == std::string::npos || dot < start)
        return {};
    return fileName.substr(dot + 1);
}

TPicture::~TPicture() = default;

void TPicture::RegisterFileFormat(const std::string& extension, const std::string& description,
                                  const TGraphicClass& graphicClass)
{
    Registry().push_back({Lower(extension), description, &graphicClass, 0});
}

void TPicture::UnregisterGraphicClass(const TGraphicClass& graphicClass)
{
    auto& registry = Registry();
    std::erase_if(registry, [&](const TFileFormat& f) { return f.GraphicClass->InheritsFrom(graphicClass); });
}

void TPicture::RegisterFormats(std::span<const TFormatRegistration> rows)
{
    for (const TFormatRegistration& row : rows)
        RegisterFileFormat(row.Extension, row.Description, row.GraphicClass());
}

void TPicture::UnregisterFormats(std::span<const TFormatRegistration> rows)
{
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        UnregisterGraphicClass(it->GraphicClass());
}

const TGraphicClass* TPicture::FindExt(const std::string& extension)
{
    const std::string ext = Lower(extension);
    const auto& registry = Registry();
    for (auto it = registry.rbegin(); it != registry.rend(); ++it)
        if (it->Extension == ext)
            return it->GraphicClass;
    return nullptr;
}

std::vector<TFileFormat> TPicture::FileFormats() { return Registry(); }

void TPicture::LoadFromFile(const std::string& fileName)
{
    const std::string ext = ExtractFileExtension(fileName);
    const TGraphicClass* graphicClass = FindExt(ext);
    if (!graphicClass || !graphicClass->Create)
        throw EInvalidGraphic("Unknown picture file extension (." + ext + ")");

    const auto load = [&](TGraphic& graphic) {
        TFileStream stream(fileName);
        graphic.LoadFromStream(stream);
    };
    std::exception_ptr refusal;
    try {
        Install(graphicClass->Create(), load);
        return;
    } catch (const Exception&) {
        refusal = std::current_exception();
    }
    // A file whose name lies: read by the format its first bytes name, when
    // that is another one. Otherwise, or when that reader refuses it too,
    // the refusal is the one its name's reader gave.
    const TGraphicClass* other = ClassBySignature(fileName);
    if (!other || other == graphicClass || !other->Create)
        std::rethrow_exception(refusal);
    try {
        Install(other->Create(), load);
    } catch (const Exception&) {
        std::rethrow_exception(refusal);
    }
}

const TGraphicClass* TPicture::ClassBySignature(const std::string& fileName)
{
    uint8_t head[kSignatureBytes];
    size_t got = 0;
    try {
        TFileStream stream(fileName);
        got = static_cast<size_t>(stream.Read(head, kSignatureBytes));
    } catch (const Exception&) {
        return nullptr;
    }
    return ClassBySignature(head, got);
}

const TGraphicClass* TPicture::ClassBySignature(const uint8_t* data, size_t size)
{
    // The newest registration wins, as it does for an extension.
    const auto& registry = Registry();
    for (auto it = registry.rbegin(); it != registry.rend(); ++it)
        if (it->GraphicClass->Traits.Signature && it->GraphicClass->Traits.Signature(data, size))
            return it->GraphicClass;
    return nullptr;
}

void TPicture::AdoptLoaded(std::shared_ptr<TGraphic> graphic, const std::vector<TProgressNote>& notes)
{
    // The notifications the graphic raised while it was read elsewhere,
    // raised again as a load here would raise them.
    Install(std::move(graphic), [&](TGraphic& g) {
        for (const TProgressNote& n : notes)
            if (g.OnProgress)
                g.OnProgress(&g, n.Stage, n.PercentDone, n.RedrawNow, n.R, n.Msg);
    });
}

void TPicture::Install(std::shared_ptr<TGraphic> graphic, const std::function<void(TGraphic&)>& load)
{
    HookProgress(*graphic);
    TGraphic* const outerLoad = FLoading; // a load may start inside another one's progress
    FLoading = graphic.get();
    try {
        load(*graphic);
    } catch (...) {
        FLoading = outerLoad;
        throw;
    }
    FLoading = outerLoad;
    FGraphic = std::move(graphic);
    Attach(*FGraphic);
    if (OnChange)
        OnChange(this);
}

void TPicture::SetGraphic(std::shared_ptr<TGraphic> graphic)
{
    FGraphic = std::move(graphic);
    if (FGraphic) {
        HookProgress(*FGraphic);
        Attach(*FGraphic);
    }
    if (OnChange)
        OnChange(this);
}

void TPicture::HookProgress(TGraphic& graphic)
{
    // A graphic that was replaced may live on while someone still works on
    // it (a decode or a reduction that processes events); from then on its
    // notifications are no longer the picture's.
    graphic.OnProgress = [this, &graphic](TObject* sender, TProgressStage stage, uint8_t percent, bool redraw,
                                          const TRect& r, const std::string& msg) {
        if (OnProgress && (&graphic == FGraphic.get() || &graphic == FLoading))
            OnProgress(sender, stage, percent, redraw, r, msg);
    };
}

void TPicture::Attach(TGraphic& graphic)
{
    graphic.OnChange = [this, &graphic](TObject*) {
        if (OnChange && &graphic == FGraphic.get())
            OnChange(this);
    };
}

TBitmap* TPicture::Bitmap() const { return dynamic_cast<TBitmap*>(FGraphic.get()); }

int TPicture::Width() const { return FGraphic ? FGraphic->GetWidth() : 0; }
int TPicture::Height() const { return FGraphic ? FGraphic->GetHeight() : 0; }

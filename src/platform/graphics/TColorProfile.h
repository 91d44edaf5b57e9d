// The colours a picture's file says its pixels are in: an embedded ICC
// profile, or a description a format gives without one (PNG's cHRM and
// gAMA, cICP, a HEIF nclx box, PNG's sRGB). Readers make one cheaply when a
// file is opened; nothing here is asked of the colour library until the
// picture is converted (TColorTransform) or its note is read. A profile the
// library refuses is kept as ignored, with the reason, and converts nothing.
#pragma once

#include "core/TStoredBytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The chromaticities of a set of primaries and its white point (CIE xy).
struct TChromaticities {
    double RedX = 0, RedY = 0, GreenX = 0, GreenY = 0, BlueX = 0, BlueY = 0, WhiteX = 0, WhiteY = 0;
};

// How encoded values become light.
enum class TTransferCurve {
    Srgb,   // the sRGB piecewise curve
    Gamma,  // a pure power, value ^ Gamma
    Bt709,  // the BT.709 / BT.601 / BT.2020 camera curve, inverted
    Linear, // value as it is
};

class TColorProfile {
public:
    // The largest ICC profile a file may embed; a larger one is ignored
    // before any of it is read.
    static constexpr size_t kMaxIccBytes = 4 * 1024 * 1024;

    // An embedded ICC profile of these bytes. A profile that is empty or
    // larger than kMaxIccBytes comes back ignored.
    static std::shared_ptr<const TColorProfile> FromIcc(std::vector<uint8_t> bytes);
    // Red, green and blue primaries with a white point, and a curve
    // (gamma: the exponent that turns values into light, e.g. 2.2).
    static std::shared_ptr<const TColorProfile> FromPrimaries(const TChromaticities& primaries, TTransferCurve curve,
                                                              double gamma, std::string description);
    // The colours of coding-independent code points (ITU-T H.273: colour
    // primaries and transfer characteristics), as PNG's cICP and HEIF's
    // nclx give them. Null for unspecified ones, which convert nothing;
    // ignored for those that are not converted (HDR curves among them).
    static std::shared_ptr<const TColorProfile> FromCodePoints(int primaries, int transfer);
    // sRGB, as PNG's sRGB chunk says (its rendering intent is not used).
    static std::shared_ptr<const TColorProfile> Srgb();
    // A profile the file gives that cannot be used, and why.
    static std::shared_ptr<const TColorProfile> Ignored(std::string reason);

    // The ICC profile of a JPEG file: its APP2 "ICC_PROFILE" segments,
    // joined in their sequence numbers' order. Reads only the segments
    // before the first scan, each bounded by its own length; null when
    // there are none, ignored when the segments contradict each other
    // (counts or numbers that disagree, a missing or repeated part) or the
    // declared size is past what the file holds.
    static std::shared_ptr<const TColorProfile> FromJpeg(const TStoredBytes& data);
    static std::shared_ptr<const TColorProfile> FromJpeg(const uint8_t* data, size_t size);

    // What Properties says of it: the profile's description (a description
    // of its own for profiles without one), or "ignored: <reason>".
    std::string Note() const;
    // Whether it can convert: checked by the colour library on first call.
    bool Usable() const;
    // Marks the profile ignored for reason (a conversion that could not be
    // made from it); a profile ignored already keeps its first reason.
    void Ignore(std::string reason) const;

    // The ICC bytes, for an embedded profile; empty otherwise.
    const std::vector<uint8_t>& Icc() const { return FIcc; }
    // For profiles made from primaries and a curve.
    bool Described() const { return FDescribedCurve.has_value(); }
    const TChromaticities& Primaries() const { return FPrimaries; }
    TTransferCurve Curve() const { return FDescribedCurve.value_or(TTransferCurve::Srgb); }
    double Gamma() const { return FGamma; }
    // sRGB, by name or by primaries and curve: nothing to convert for an
    // sRGB display.
    bool IsSrgb() const { return FSrgb; }
    // Tells profiles apart for the transform cache: equal for equal content.
    uint64_t Key() const { return FKey; }

    // lcms2's last complaint on this thread (its messages are kept, not
    // printed); clear empties it first.
    static std::string LibraryError(bool clear = false);

    TColorProfile(const TColorProfile&) = delete;
    TColorProfile& operator=(const TColorProfile&) = delete;
    ~TColorProfile();

private:
    TColorProfile() = default;
    void Check() const;

    std::vector<uint8_t> FIcc;
    TChromaticities FPrimaries;
    std::optional<TTransferCurve> FDescribedCurve;
    double FGamma = 1.0;
    bool FSrgb = false;
    uint64_t FKey = 0;
    mutable std::string FDescription;

    mutable std::mutex FMutex;
    mutable bool FChecked = false;
    mutable std::string FIgnored; // the reason, when not usable
};

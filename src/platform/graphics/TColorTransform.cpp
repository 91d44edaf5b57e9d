#include "graphics/TColorTransform.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

namespace {

// Blocks of at least this many pixels are converted on two threads.
constexpr int64_t kParallelPixels = int64_t{1} << 19;

// The transforms kept, at most this many; past it the cache starts again.
constexpr size_t kMaxCached = 32;

struct TCacheKey {
    uint64_t Profile;
    TColorLayout In;
    TColorLayout Out;
    bool operator<(const TCacheKey& o) const { return std::tie(Profile, In, Out) < std::tie(o.Profile, o.In, o.Out); }
};

struct TGlobal {
    std::mutex Mutex;
    std::vector<uint8_t> DisplayIcc;
    bool DisplayKnown = false;
    std::function<std::vector<uint8_t>()> Source;
    cmsHPROFILE Display = nullptr;
    bool DisplayIsSrgb = true;
    std::string DisplayName = "sRGB";
    std::map<TCacheKey, std::shared_ptr<const TColorTransform>> Cache;
};

TGlobal& Global()
{
    static TGlobal* global = [] {
        TColorProfile::LibraryError(); // lcms2's messages kept, not printed
        return new TGlobal();
    }();
    return *global;
}

std::atomic<bool> gEnabled{true};
std::atomic<uint64_t> gMade{0};

cmsToneCurve* CurveOf(const TColorProfile& profile)
{
    switch (profile.Curve()) {
    case TTransferCurve::Srgb: {
        const double p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
        return cmsBuildParametricToneCurve(nullptr, 4, p);
    }
    case TTransferCurve::Bt709: {
        const double p[5] = {1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081};
        return cmsBuildParametricToneCurve(nullptr, 4, p);
    }
    case TTransferCurve::Linear: return cmsBuildGamma(nullptr, 1.0);
    case TTransferCurve::Gamma: return cmsBuildGamma(nullptr, profile.Gamma());
    }
    return nullptr;
}

cmsHPROFILE OpenProfile(const TColorProfile& profile)
{
    if (!profile.Described())
        return cmsOpenProfileFromMem(profile.Icc().data(), static_cast<cmsUInt32Number>(profile.Icc().size()));
    const TChromaticities& c = profile.Primaries();
    const cmsCIExyY white{c.WhiteX, c.WhiteY, 1.0};
    const cmsCIExyYTRIPLE primaries{{c.RedX, c.RedY, 1.0}, {c.GreenX, c.GreenY, 1.0}, {c.BlueX, c.BlueY, 1.0}};
    cmsToneCurve* curve = CurveOf(profile);
    if (!curve)
        return nullptr;
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return h;
}

// The display's profile, read once (with g.Mutex held).
void LoadDisplay(TGlobal& g)
{
    if (g.DisplayKnown)
        return;
    g.DisplayKnown = true;
    if (g.DisplayIcc.empty() && g.Source) {
        try {
            g.DisplayIcc = g.Source();
        } catch (...) {
            g.DisplayIcc.clear();
        }
    }
    g.Display = nullptr;
    g.DisplayIsSrgb = true;
    g.DisplayName = "sRGB";
    if (!g.DisplayIcc.empty() && g.DisplayIcc.size() <= TColorProfile::kMaxIccBytes) {
        cmsHPROFILE h =
            cmsOpenProfileFromMem(g.DisplayIcc.data(), static_cast<cmsUInt32Number>(g.DisplayIcc.size()));
        if (h && static_cast<uint32_t>(cmsGetColorSpace(h)) == cmsSigRgbData &&
            cmsIsIntentSupported(h, INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_OUTPUT)) {
            g.Display = h;
            g.DisplayIsSrgb = false;
            char text[256] = {};
            cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", text, sizeof text);
            g.DisplayName = text[0] ? std::string(text, strnlen(text, sizeof text)) : "the display's profile";
        } else {
            if (h)
                cmsCloseProfile(h);
            g.DisplayName = "sRGB (the display's profile is not usable)";
        }
    }
    if (!g.Display)
        g.Display = cmsCreate_sRGBProfile();
}

void ResetDisplay(TGlobal& g)
{
    g.Cache.clear();
    if (g.Display)
        cmsCloseProfile(g.Display);
    g.Display = nullptr;
    g.DisplayKnown = false;
}

cmsUInt32Number LcmsFormat(TColorLayout layout)
{
    switch (layout) {
    case TColorLayout::Bgra32: return TYPE_BGRA_8;
    case TColorLayout::Bgr24: return TYPE_BGR_8;
    case TColorLayout::AdobeCmyk32: return TYPE_CMYK_8_REV;
    }
    return 0;
}

std::string Complaint()
{
    const std::string error = TColorProfile::LibraryError();
    return error.empty() ? std::string() : ": " + error;
}

// The matrix and curves of an RGB matrix/curve profile: its colorants (XYZ,
// adapted to D50) as columns, and its three curves. False for any other.
bool ReadMatrixShaper(cmsHPROFILE h, double colorants[3][3], cmsToneCurve* curves[3])
{
    if (static_cast<uint32_t>(cmsGetColorSpace(h)) != cmsSigRgbData ||
        static_cast<uint32_t>(cmsGetPCS(h)) != cmsSigXYZData || !cmsIsMatrixShaper(h))
        return false;
    // A profile with tables for the intent converts through them, not the matrix.
    if (cmsIsTag(h, cmsSigAToB0Tag) || cmsIsTag(h, cmsSigAToB1Tag) || cmsIsTag(h, cmsSigBToA0Tag) ||
        cmsIsTag(h, cmsSigBToA1Tag) || cmsIsTag(h, cmsSigDToB1Tag) || cmsIsTag(h, cmsSigBToD1Tag))
        return false;
    const cmsTagSignature xyz[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    const cmsTagSignature trc[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (int c = 0; c < 3; ++c) {
        const auto* v = static_cast<const cmsCIEXYZ*>(cmsReadTag(h, xyz[c]));
        curves[c] = static_cast<cmsToneCurve*>(cmsReadTag(h, trc[c]));
        if (!v || !curves[c])
            return false;
        colorants[0][c] = v->X;
        colorants[1][c] = v->Y;
        colorants[2][c] = v->Z;
    }
    return true;
}

bool Invert(const double m[3][3], double out[3][3])
{
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!(std::fabs(det) > 1e-9))
        return false;
    out[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    out[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    out[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return true;
}

// The largest matrix coefficient converted here, in either direction.
constexpr double kMaxCoefficient = 2.6;

// A curve's value held to 0..1 (a hostile curve may give anything, NaN too).
double Unit(double v) { return v >= 0.0 ? (v <= 1.0 ? v : 1.0) : 0.0; }

int BytesOf(TColorLayout layout) { return layout == TColorLayout::Bgr24 ? 3 : 4; }

} // namespace

struct TColorTransform::TState {
    // The matrix and tables between two matrix/curve RGB profiles; null
    // when either is another kind, and lcms2 converts instead.
    static std::unique_ptr<TMatrixShaper> MatrixShaper(cmsHPROFILE source, cmsHPROFILE display)
    {
        double src[3][3], dst[3][3], dstInverse[3][3];
        cmsToneCurve* srcCurves[3];
        cmsToneCurve* dstCurves[3];
        if (!ReadMatrixShaper(source, src, srcCurves) || !ReadMatrixShaper(display, dst, dstCurves) ||
            !Invert(dst, dstInverse))
            return nullptr;
        auto shaper = std::make_unique<TMatrixShaper>();
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (int k = 0; k < 3; ++k)
                    sum += dstInverse[r][k] * src[k][c];
                // Three products of a coefficient and a light of 16384 steps
                // must add up within 32 bits; real pairs of profiles stay
                // near 1 (ProPhoto to sRGB reaches 2.03). Others go to lcms2.
                if (!(std::fabs(sum) <= kMaxCoefficient))
                    return nullptr;
                shaper->Matrix[r][c] = static_cast<int32_t>(std::lround(sum * TMatrixShaper::kSteps));
            }
        for (int c = 0; c < 3; ++c) {
            for (int i = 0; i < 256; ++i)
                shaper->Linear[c][i] = static_cast<uint16_t>(std::lround(
                    Unit(cmsEvalToneCurveFloat(srcCurves[c], static_cast<cmsFloat32Number>(i / 255.0))) *
                    TMatrixShaper::kSteps));
            cmsToneCurve* reverse = cmsReverseToneCurveEx(4096, dstCurves[c]);
            if (!reverse)
                return nullptr;
            for (int i = 0; i <= TMatrixShaper::kSteps; ++i) {
                const double level =
                    cmsEvalToneCurveFloat(reverse, static_cast<cmsFloat32Number>(double(i) / TMatrixShaper::kSteps));
                shaper->Encode[c][i] = static_cast<uint8_t>(Unit(level) * 255.0 + 0.5);
            }
            cmsFreeToneCurve(reverse);
        }
        return shaper;
    }

    static std::shared_ptr<const TColorTransform> Make(const TColorProfile& profile, TColorLayout in,
                                                       TColorLayout out, cmsHPROFILE display)
    {
        TColorProfile::LibraryError(true);
        cmsHPROFILE source = OpenProfile(profile);
        if (!source) {
            profile.Ignore("lcms2 refuses the profile" + Complaint());
            return nullptr;
        }
        // As a plain number: a file may hold values no enumerator names.
        const uint32_t space = static_cast<uint32_t>(cmsGetColorSpace(source));
        const bool cmykPixels = in == TColorLayout::AdobeCmyk32;
        std::string mismatch;
        if (cmykPixels && space != cmsSigCmykData)
            mismatch = "the profile is not a CMYK profile, and the pixels are CMYK";
        else if (!cmykPixels && space == cmsSigCmykData)
            mismatch = "the profile is a CMYK profile, and the pixels are RGB";
        else if (space != cmsSigRgbData && space != cmsSigGrayData && space != cmsSigCmykData)
            mismatch = "profiles of this colour space are not converted";
        if (!mismatch.empty()) {
            cmsCloseProfile(source);
            profile.Ignore(mismatch);
            return nullptr;
        }
        auto transform = std::shared_ptr<TColorTransform>(new TColorTransform());
        transform->FIn = in;
        transform->FOut = out;
        if (space == cmsSigGrayData) {
            // 256 levels through lcms2, then a table.
            cmsHTRANSFORM t = cmsCreateTransform(source, TYPE_GRAY_8, display, TYPE_BGR_8,
                                                 INTENT_RELATIVE_COLORIMETRIC, 0);
            cmsCloseProfile(source);
            if (!t) {
                profile.Ignore("lcms2 cannot convert from the profile" +
                               Complaint());
                return nullptr;
            }
            uint8_t levels[256];
            for (int i = 0; i < 256; ++i)
                levels[i] = static_cast<uint8_t>(i);
            transform->FGreyTable.resize(256 * 3);
            cmsDoTransform(t, levels, transform->FGreyTable.data(), 256);
            cmsDeleteTransform(t);
        } else if (auto shaper = MatrixShaper(source, display)) {
            cmsCloseProfile(source);
            transform->FShaper = std::move(shaper);
        } else {
            const cmsUInt32Number flags = BytesOf(in) == 4 && BytesOf(out) == 4 && !cmykPixels ? cmsFLAGS_COPY_ALPHA : 0;
            cmsHTRANSFORM t = cmsCreateTransform(source, LcmsFormat(in), display, LcmsFormat(out),
                                                 INTENT_RELATIVE_COLORIMETRIC, flags);
            cmsCloseProfile(source);
            if (!t) {
                profile.Ignore("lcms2 cannot convert from the profile" +
                               Complaint());
                return nullptr;
            }
            transform->FTransform = t;
        }
        ++gMade;
        return transform;
    }
};

TColorTransform::~TColorTransform()
{
    if (FTransform)
        cmsDeleteTransform(static_cast<cmsHTRANSFORM>(FTransform));
}

std::shared_ptr<const TColorTransform> TColorTransform::ToDisplay(const TColorProfile* profile, TColorLayout in,
                                                                  TColorLayout out)
{
    if (!profile || !gEnabled.load(std::memory_order_relaxed))
        return nullptr;
    if (in == TColorLayout::AdobeCmyk32 && out == TColorLayout::AdobeCmyk32)
        out = TColorLayout::Bgra32;
    if (in != TColorLayout::AdobeCmyk32 && out != in)
        out = in;
    if (!profile->Usable())
        return nullptr;
    TGlobal& g = Global();
    const std::lock_guard lock(g.Mutex);
    LoadDisplay(g);
    if (in != TColorLayout::AdobeCmyk32) {
        if (profile->IsSrgb() && g.DisplayIsSrgb)
            return nullptr;
        if (!profile->Icc().empty() && profile->Icc() == g.DisplayIcc)
            return nullptr;
    }
    const TCacheKey key{profile->Key(), in, out};
    if (const auto it = g.Cache.find(key); it != g.Cache.end())
        return it->second;
    auto transform = TState::Make(*profile, in, out, g.Display);
    if (transform) {
        if (g.Cache.size() >= kMaxCached)
            g.Cache.clear();
        g.Cache.emplace(key, transform);
    }
    return transform;
}

void TColorTransform::ShapeRow(const uint8_t* in, uint8_t* out, int width) const
{
    const TMatrixShaper& s = *FShaper;
    const int inBytes = BytesOf(FIn);
    const int outBytes = BytesOf(FOut);
    // Held in locals: the byte stores below could alias anything in memory,
    // which would make the compiler load the tables' addresses again for
    // every pixel. Light is in 1/16384 steps, the matrix in 1/16384 units.
    const int32_t m00 = s.Matrix[0][0], m01 = s.Matrix[0][1], m02 = s.Matrix[0][2];
    const int32_t m10 = s.Matrix[1][0], m11 = s.Matrix[1][1], m12 = s.Matrix[1][2];
    const int32_t m20 = s.Matrix[2][0], m21 = s.Matrix[2][1], m22 = s.Matrix[2][2];
    const uint16_t* const linR = s.Linear[0];
    const uint16_t* const linG = s.Linear[1];
    const uint16_t* const linB = s.Linear[2];
    const uint8_t* const encR = s.Encode[0];
    const uint8_t* const encG = s.Encode[1];
    const uint8_t* const encB = s.Encode[2];
    // Branch-free: colours outside the display's gamut are common, and a
    // branch on them would be guessed wrong half the time.
    const auto index = [](int32_t v) {
        return std::min(std::max((v + (1 << 13)) >> 14, int32_t{0}), int32_t{TMatrixShaper::kSteps});
    };
    const bool alphaIn = inBytes == 4;
    const bool alphaOut = outBytes == 4;
    for (int x = 0; x < width; ++x, in += inBytes, out += outBytes) {
        const int32_t r = linR[in[2]], g = linG[in[1]], b = linB[in[0]];
        const uint8_t alpha = alphaIn ? in[3] : 0xFF;
        const uint8_t red = encR[index(m00 * r + m01 * g + m02 * b)];
        const uint8_t green = encG[index(m10 * r + m11 * g + m12 * b)];
        const uint8_t blue = encB[index(m20 * r + m21 * g + m22 * b)];
        out[0] = blue;
        out[1] = green;
        out[2] = red;
        if (alphaOut)
            out[3] = alpha;
    }
}

void TColorTransform::ConvertRow(const uint8_t* in, uint8_t* out, int width) const
{
    if (width <= 0)
        return;
    if (FShaper) {
        ShapeRow(in, out, width);
        return;
    }
    if (!FGreyTable.empty()) {
        const int inBytes = BytesOf(FIn);
        const int outBytes = BytesOf(FOut);
        for (int x = 0; x < width; ++x, in += inBytes, out += outBytes) {
            const uint8_t* entry = FGreyTable.data() + size_t{in[0]} * 3;
            const uint8_t alpha = inBytes == 4 ? in[3] : 0xFF;
            out[0] = entry[0];
            out[1] = entry[1];
            out[2] = entry[2];
            if (outBytes == 4)
                out[3] = alpha;
        }
        return;
    }
    cmsDoTransform(static_cast<cmsHTRANSFORM>(FTransform), in, out, static_cast<cmsUInt32Number>(width));
    if (FIn == TColorLayout::AdobeCmyk32 && FOut == TColorLayout::Bgra32)
        for (int x = 0; x < width; ++x)
            out[x * 4 + 3] = 0xFF;
}

void TColorTransform::ConvertRows(uint8_t* pixels, ptrdiff_t stride, int width, int height) const
{
    if (width <= 0 || height <= 0)
        return;
    const ptrdiff_t rowBytes = ptrdiff_t{width} * BytesOf(FIn);
    if (stride == rowBytes && FGreyTable.empty() && !FShaper && FIn == FOut &&
        int64_t{width} * height <= int64_t{0x7FFFFFFF}) {
        // One call for the whole block: lcms2 walks it fastest so.
        cmsDoTransform(static_cast<cmsHTRANSFORM>(FTransform), pixels, pixels,
                       static_cast<cmsUInt32Number>(int64_t{width} * height));
        return;
    }
    const auto rows = [&](int from, int to) {
        for (int y = from; y < to; ++y)
            ConvertRow(pixels + stride * y, pixels + stride * y, width);
    };
    // A large block is shared with a second thread: the fitted view of a
    // photo is over a megapixel, and the window waits for it.
    if (int64_t{width} * height >= kParallelPixels && std::thread::hardware_concurrency() >= 2) {
        std::thread helper;
        try {
            helper = std::thread(rows, height / 2, height);
        } catch (const std::system_error&) {
            rows(0, height);
            return;
        }
        rows(0, height / 2);
        helper.join();
        return;
    }
    rows(0, height);
}

void TColorTransform::ConvertPalette(TPalette& palette) const
{
    if (palette.empty() || FIn == TColorLayout::AdobeCmyk32)
        return;
    const int bytes = BytesOf(FIn);
    std::vector<uint8_t> pixels(palette.size() * static_cast<size_t>(bytes), 0xFF);
    for (size_t i = 0; i < palette.size(); ++i) {
        pixels[i * bytes + 0] = palette[i].Blue;
        pixels[i * bytes + 1] = palette[i].Green;
        pixels[i * bytes + 2] = palette[i].Red;
    }
    ConvertRow(pixels.data(), pixels.data(), static_cast<int>(palette.size()));
    for (size_t i = 0; i < palette.size(); ++i) {
        palette[i].Blue = pixels[i * bytes + 0];
        palette[i].Green = pixels[i * bytes + 1];
        palette[i].Red = pixels[i * bytes + 2];
    }
}

void TColorTransform::SetDisplayProfile(std::vector<uint8_t> icc)
{
    TGlobal& g = Global();
    const std::lock_guard lock(g.Mutex);
    ResetDisplay(g);
    g.Source = nullptr;
    g.DisplayIcc = std::move(icc);
}

void TColorTransform::SetDisplayProfileSource(std::function<std::vector<uint8_t>()> source)
{
    TGlobal& g = Global();
    const std::lock_guard lock(g.Mutex);
    ResetDisplay(g);
    g.DisplayIcc.clear();
    g.Source = std::move(source);
}

std::string TColorTransform::DisplayProfileName()
{
    TGlobal& g = Global();
    const std::lock_guard lock(g.Mutex);
    LoadDisplay(g);
    return g.DisplayName;
}

void TColorTransform::SetEnabled(bool enabled) { gEnabled.store(enabled); }

bool TColorTransform::Enabled() { return gEnabled.load(); }

uint64_t TColorTransform::TransformsMade() { return gMade.load(); }

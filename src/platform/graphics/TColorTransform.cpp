#include "graphics/TColorTransform.h"

#include <lcms2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#if defined(__SSE2__) && defined(__x86_64__)
#define IMGVIEW_SHAPE_SSE2 1
#include <emmintrin.h>
#endif

namespace {

// Blocks of at least this many pixels are converted on two threads, in
// stripes of about kStripePixels that either takes as it comes free.
constexpr int64_t kParallelPixels = int64_t{1} << 19;
constexpr int64_t kStripePixels = int64_t{1} << 16;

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

// The display's curves inverted: a level for each light in 1/kSteps, the
// nearest to the light's place on the curve. One table serves all three
// channels when the display's curves are one (as sRGB's are).
struct TColorTransform::TEncode {
    std::vector<uint8_t> Table;
    size_t Offset[3] = {0, 0, 0};
};

namespace {

// Light in steps of 1/16384 (TMatrixShaper::kSteps).
constexpr int kSteps = 16384;

// The table of a curve that rises (or stays level) from 0 to 1, from the
// lights where each level gives way to the next: 255 points on the curve
// instead of one inversion per step. False for a curve that falls anywhere.
bool SweepEncode(cmsToneCurve* curve, uint8_t* table)
{
    // edge[l]: the light from which level l + 1 is nearer than level l, in steps.
    double edge[255];
    for (int l = 0; l < 255; ++l) {
        edge[l] = Unit(cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>((l + 0.5) / 255.0))) * kSteps;
        if (l > 0 && edge[l] < edge[l - 1])
            return false;
    }
    int level = 0;
    for (int i = 0; i <= kSteps; ++i) {
        while (level < 255 && edge[level] <= i)
            ++level;
        table[i] = static_cast<uint8_t>(level);
    }
    return true;
}

// Any other curve: lcms2's own inversion, asked at every step.
bool InvertEncode(cmsToneCurve* curve, uint8_t* table)
{
    cmsToneCurve* reverse = cmsReverseToneCurveEx(4096, curve);
    if (!reverse)
        return false;
    for (int i = 0; i <= kSteps; ++i) {
        const double level = cmsEvalToneCurveFloat(reverse, static_cast<cmsFloat32Number>(double(i) / kSteps));
        table[i] = static_cast<uint8_t>(Unit(level) * 255.0 + 0.5);
    }
    cmsFreeToneCurve(reverse);
    return true;
}

} // namespace

struct TColorTransform::TState {
    static_assert(TMatrixShaper::kSteps == kSteps);

    // The display's tables, made on the first transform that needs them
    // (with the cache's lock held) and dropped with the display's profile.
    static inline std::shared_ptr<const TEncode> Encode;
    static inline bool EncodeKnown = false;

    // The display's profile, its tables and the transforms to it
    // forgotten (with the cache's lock held).
    static void ResetDisplay()
    {
        TGlobal& g = Global();
        g.Cache.clear();
        if (g.Display)
            cmsCloseProfile(g.Display);
        g.Display = nullptr;
        g.DisplayKnown = false;
        Encode.reset();
        EncodeKnown = false;
    }

    // The display's curves inverted; null when the display's profile is
    // not a matrix/curve one.
    static std::shared_ptr<const TEncode> DisplayEncode(cmsHPROFILE display)
    {
        if (EncodeKnown)
            return Encode;
        EncodeKnown = true;
        double colorants[3][3];
        cmsToneCurve* curves[3];
        if (!ReadMatrixShaper(display, colorants, curves))
            return nullptr;
        const size_t size = kSteps + 1;
        auto encode = std::make_shared<TEncode>();
        encode->Table.resize(3 * size);
        for (int c = 0; c < 3; ++c) {
            uint8_t* table = encode->Table.data() + c * size;
            if (!SweepEncode(curves[c], table) && !InvertEncode(curves[c], table))
                return nullptr;
        }
        const uint8_t* t = encode->Table.data();
        if (std::equal(t, t + size, t + size) && std::equal(t, t + size, t + 2 * size))
            encode->Table.resize(size); // the three at Offset 0
        else
            for (int c = 0; c < 3; ++c)
                encode->Offset[c] = c * size;
        Encode = std::move(encode);
        return Encode;
    }

    // The shares and tables between two matrix/curve RGB profiles; null
    // when either is another kind, and lcms2 converts instead.
    static std::unique_ptr<TMatrixShaper> MatrixShaper(cmsHPROFILE source, cmsHPROFILE display)
    {
        double src[3][3], dst[3][3], dstInverse[3][3];
        cmsToneCurve* srcCurves[3];
        cmsToneCurve* dstCurves[3];
        if (!ReadMatrixShaper(source, src, srcCurves) || !ReadMatrixShaper(display, dst, dstCurves) ||
            !Invert(dst, dstInverse))
            return nullptr;
        int32_t matrix[3][3];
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
                matrix[r][c] = static_cast<int32_t>(std::lround(sum * kSteps));
            }
        auto shaper = std::make_unique<TMatrixShaper>();
        shaper->Encode = DisplayEncode(display);
        if (!shaper->Encode)
            return nullptr;
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 256; ++i) {
                const auto light = static_cast<int32_t>(std::lround(
                    Unit(cmsEvalToneCurveFloat(srcCurves[c], static_cast<cmsFloat32Number>(i / 255.0))) * kSteps));
                for (int r = 0; r < 3; ++r)
                    shaper->Share[c][i][r] = matrix[r][c] * light + (c == 0 ? 1 << 13 : 0);
                shaper->Share[c][i][3] = 0;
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

namespace {

// One pixel's light shifted to steps and held to 0..kSteps: lanes red,
// green, blue in the low 48 bits.
inline uint64_t Steps(const int32_t* red, const int32_t* green, const int32_t* blue)
{
    uint64_t packed = 0;
    for (int k = 0; k < 3; ++k) {
        const int32_t v = (red[k] + green[k] + blue[k]) >> 14;
        packed |= uint64_t(std::min(std::max(v, int32_t{0}), int32_t{kSteps})) << (16 * k);
    }
    return packed;
}

template <int OutBytes>
inline void Put(uint8_t* out, uint64_t steps, const uint8_t* encR, const uint8_t* encG, const uint8_t* encB,
                uint8_t alpha)
{
    const uint32_t red = encR[steps & 0xFFFF];
    const uint32_t green = encG[(steps >> 16) & 0xFFFF];
    const uint32_t blue = encB[(steps >> 32) & 0xFFFF];
    if constexpr (OutBytes == 4) {
        const uint32_t word = blue | green << 8 | red << 16 | uint32_t{alpha} << 24;
        std::memcpy(out, &word, 4);
    } else {
        out[0] = static_cast<uint8_t>(blue);
        out[1] = static_cast<uint8_t>(green);
        out[2] = static_cast<uint8_t>(red);
    }
}

} // namespace

template <int InBytes, int OutBytes>
void TColorTransform::ShapeRow(const uint8_t* in, uint8_t* out, int width) const
{
    const TMatrixShaper& s = *FShaper;
    const TEncode& e = *s.Encode;
    const uint8_t* const encR = e.Table.data() + e.Offset[0];
    const uint8_t* const encG = e.Table.data() + e.Offset[1];
    const uint8_t* const encB = e.Table.data() + e.Offset[2];
    const auto alphaOf = [](const uint8_t* p) -> uint8_t {
        if constexpr (InBytes == 4)
            return p[3];
        else
            return 0xFF;
    };
    int x = 0;
#if defined(IMGVIEW_SHAPE_SSE2)
    // Two pixels at a time: each one's three shares added in one register,
    // shifted, and both packed to 16 bits and held to 0..kSteps together.
    const __m128i low = _mm_setzero_si128();
    const __m128i high = _mm_set1_epi16(kSteps);
    const auto light = [&](const uint8_t* p) {
        const __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(s.Share[0][p[2]]));
        const __m128i g = _mm_load_si128(reinterpret_cast<const __m128i*>(s.Share[1][p[1]]));
        const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(s.Share[2][p[0]]));
        return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(r, g), b), 14);
    };
    for (; x + 2 <= width; x += 2, in += 2 * InBytes, out += 2 * OutBytes) {
        __m128i both = _mm_packs_epi32(light(in), light(in + InBytes));
        both = _mm_min_epi16(_mm_max_epi16(both, low), high);
        const auto first = static_cast<uint64_t>(_mm_cvtsi128_si64(both));
        const auto second = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(both, both)));
        const uint8_t alpha0 = alphaOf(in), alpha1 = alphaOf(in + InBytes);
        Put<OutBytes>(out, first, encR, encG, encB, alpha0);
        Put<OutBytes>(out + OutBytes, second, encR, encG, encB, alpha1);
    }
#endif
    for (; x < width; ++x, in += InBytes, out += OutBytes)
        Put<OutBytes>(out, Steps(s.Share[0][in[2]], s.Share[1][in[1]], s.Share[2][in[0]]), encR, encG, encB,
                      alphaOf(in));
}

void TColorTransform::ShapeRow(const uint8_t* in, uint8_t* out, int width) const
{
    // RGB pixels keep their layout (ToDisplay makes it so).
    if (BytesOf(FIn) == 4)
        ShapeRow<4, 4>(in, out, width);
    else
        ShapeRow<3, 3>(in, out, width);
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

void TColorTransform::ConvertBlock(uint8_t* pixels, ptrdiff_t stride, int width, int from, int to) const
{
    for (int y = from; y < to; ++y)
        ConvertRow(pixels + stride * y, pixels + stride * y, width);
}

namespace {

// The stripes of a block converted by the calling thread and a helper: each
// takes the next stripe until none is left. The caller waits only for the
// stripes the helper took, never for the helper to start: on a busy machine
// a thread may wait milliseconds for a core, and the caller converts
// everything meanwhile.
struct TStripes {
    std::atomic<int> Next{0};
    std::atomic<int> Done{0};
    int Count = 0;
    int Rows = 0;

    template <class Convert>
    void Take(const Convert& convert)
    {
        for (int k; (k = Next.fetch_add(1, std::memory_order_relaxed)) < Count;) {
            convert(k * Rows);
            if (Done.fetch_add(1, std::memory_order_acq_rel) + 1 == Count)
                Done.notify_all();
        }
    }

    void Wait()
    {
        for (int done; (done = Done.load(std::memory_order_acquire)) != Count;)
            Done.wait(done, std::memory_order_acquire);
    }
};

} // namespace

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
    // A large block is shared with a second thread: the whole of a photo
    // shown at actual size is megapixels, and the window waits for it.
    if (int64_t{width} * height < kParallelPixels || std::thread::hardware_concurrency() < 2) {
        ConvertBlock(pixels, stride, width, 0, height);
        return;
    }
    auto stripes = std::make_shared<TStripes>();
    stripes->Rows = static_cast<int>(std::max<int64_t>(1, kStripePixels / width));
    stripes->Count = static_cast<int>((int64_t{height} + stripes->Rows - 1) / stripes->Rows);
    const auto convert = [this, pixels, stride, width, height, rows = stripes->Rows](int from) {
        ConvertBlock(pixels, stride, width, from, std::min(from + rows, height));
    };
    try {
        // The helper holds the stripes' state; past the last stripe it
        // touches nothing else, so it may end after this call returns.
        std::thread([stripes, convert] { stripes->Take(convert); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: this one takes every stripe.
    }
    stripes->Take(convert);
    stripes->Wait();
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
    TState::ResetDisplay();
    g.Source = nullptr;
    g.DisplayIcc = std::move(icc);
}

void TColorTransform::SetDisplayProfileSource(std::function<std::vector<uint8_t>()> source)
{
    TGlobal& g = Global();
    const std::lock_guard lock(g.Mutex);
    TState::ResetDisplay();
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

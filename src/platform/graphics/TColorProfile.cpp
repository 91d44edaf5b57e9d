/*
 * Builds colour descriptions from ICC bytes, primaries or code points and finds out later whether
 * lcms2 accepts them. The factories fill in the key, the curve and the bytes before handing out a
 * shared const object, and these do not change afterwards. FDescription, FChecked and FIgnored
 * still can, so Note, Usable and Ignore take FMutex; the first two run Check, which opens an ICC
 * profile at most once. JPEG input is walked segment by segment and its joined parts go through
 * FromIcc. The lcms2 handlers are installed for the whole process before Check opens a profile.
 */
#include "graphics/TColorProfile.h"

#include <lcms2.h>
#include <lcms2_plugin.h>

#include <cstdlib>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// FNV-1a over the bytes, with a tag that keeps kinds of profile apart.
uint64_t Hash(const void* data, size_t size, uint64_t tag)
{
    // The tag alters the starting value, so the same bytes hash differently as ICC data (1), as
    // primaries with a curve (2) or as an ignore reason (3).
    uint64_t h = 1469598103934665603ull ^ tag;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h ^ (uint64_t{size} << 1);
}

const TChromaticities kBt709{0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290};

// lcms2's complaints, kept for the reason a profile is ignored instead of
// being printed. Each thread keeps its own last message.
thread_local std::string tLastLcmsError;

// The text stays in the calling thread's slot until replaced, so the slot has to be emptied before
// a call whose own message is wanted.
void QuietLcmsErrors(cmsContext, cmsUInt32Number, const char* text)
{
    tLastLcmsError = text ? text : "";
}

// lcms2 sizes some tables by what a profile declares (a colour table's grid,
// a curve's entries) before reading them; a profile of a few kilobytes could
// ask for hundreds of megabytes. No block it takes may pass this.
constexpr cmsUInt32Number kMaxLcmsBlock = 64u << 20;

// lcms2 sees a refused size as a failed allocation. A block of exactly 64 MiB, 67,108,864 bytes,
// still passes the limit.
void* LcmsMalloc(cmsContext, cmsUInt32Number size)
{
    return size == 0 || size > kMaxLcmsBlock ? nullptr : std::malloc(size);
}

void LcmsFree(cmsContext, void* p) { std::free(p); }

// When the size is refused the old block stays allocated and remains the caller's, as after a
// failed realloc.
void* LcmsRealloc(cmsContext, void* p, cmsUInt32Number size)
{
    return size > kMaxLcmsBlock ? nullptr : std::realloc(p, size);
}

// However many threads arrive, one installs the handlers and the others wait until they are in
// place. Both calls act on lcms2's global context, the one cmsOpenProfileFromMem uses in Check.
void InstallErrorHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        static cmsPluginMemHandler memory{};
        memory.base.Magic = cmsPluginMagicNumber;
        memory.base.ExpectedVersion = 2000;
        memory.base.Type = cmsPluginMemHandlerSig;
        memory.base.Next = nullptr;
        // lcms2 requires these three; the handler's other pointers stay null.
        memory.MallocPtr = LcmsMalloc;
        memory.FreePtr = LcmsFree;
        memory.ReallocPtr = LcmsRealloc;
        cmsPlugin(&memory);
        cmsSetLogErrorHandler(QuietLcmsErrors);
    });
}

// p must hold four bytes: 00 00 02 0C gives 2 * 256 + 12 = 524.
uint32_t BigEndian32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The APP2 segments of a JPEG, walked through a reader of the bytes.
template <class Read>
std::shared_ptr<const TColorProfile> JpegProfile(int64_t size, Read&& read)
{
    // The closing 0 belongs to the tag, so kTagSize is 12.
    static constexpr uint8_t kTag[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    static constexpr size_t kTagSize = sizeof kTag;
    uint8_t head[4];
    if (size < 4 || read(0, head, 2) != 2 || head[0] != 0xFF || head[1] != 0xD8)
        return nullptr;
    // Sequence numbers are one byte and start at 1, so 256 slots take any of them and slot 0 stays
    // unused.
    std::array<std::vector<uint8_t>, 256> parts;
    std::array<bool, 256> seen{};
    int declaredCount = -1;
    size_t total = 0;
    bool tooLarge = false;
    std::string contradiction;
    int64_t pos = 2;
    // A short read or a malformed marker ends the walk without an error of its own; the parts
    // gathered so far are still judged after the loop.
    while (pos + 4 <= size) {
        if (read(pos, head, 4) != 4)
            break;
        if (head[0] != 0xFF)
            break; // not a marker where one must be: the rest is not read
        const uint8_t marker = head[1];
        if (marker == 0xFF) { // a fill byte
            // One byte only, because the second 0xFF may itself be the lead byte of the real
            // marker.
            ++pos;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9)
            break; // the first scan, or the end: no profile comes after
        // These markers have no length field, so only their own two bytes are skipped.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            pos += 2;
            continue;
        }
        // The length counts its own two bytes but not the marker: at pos 2 with length 16, the
        // next marker is at 2 + 2 + 16 = 20.
        const uint32_t length = uint32_t{head[2]} << 8 | head[3];
        if (length < 2 || pos + 2 + length > size)
            break;
        // The length field, the tag and the two numbering bytes need 2 + 12 + 2 = 16; a shorter
        // APP2 segment is passed over.
        if (marker == 0xE2 && length >= 2 + kTagSize + 2) {
            const size_t body = length - 2;
            std::vector<uint8_t> segment(body);
            if (read(pos + 4, segment.data(), body) != body)
                break;
            if (std::memcmp(segment.data(), kTag, kTagSize) == 0) {
                const int sequence = segment[kTagSize];
                const int count = segment[kTagSize + 1];
                // The first ICC segment fixes the count, and the later ones must repeat it. A
                // further contradiction replaces the text of an earlier one, and once there is one
                // no more data is stored.
                if (declaredCount < 0)
                    declaredCount = count;
                if (sequence == 0 || count == 0 || sequence > count || count != declaredCount)
                    contradiction = "its parts are numbered " + std::to_string(sequence) + " of " +
                                    std::to_string(count) + " after " + std::to_string(declaredCount) + " parts";
                else if (seen[static_cast<size_t>(sequence)])
                    contradiction = "its part " + std::to_string(sequence) + " comes twice";
                else if (contradiction.empty() && !tooLarge) {
                    // Only profile data is counted: 64 full segments of 65,519 bytes make
                    // 4,193,216 and fit, while a 65th passes the limit of 4,194,304.
                    total += body - kTagSize - 2;
                    if (total > TColorProfile::kMaxIccBytes) {
                        tooLarge = true;
                        // Swapping with an empty vector gives the memory back, which clear() need
                        // not do. The walk goes on, since a contradiction found later is reported
                        // in preference to the size.
                        for (auto& part : parts)
                            std::vector<uint8_t>().swap(part);
                    } else {
                        seen[static_cast<size_t>(sequence)] = true;
                        parts[static_cast<size_t>(sequence)].assign(segment.begin() + kTagSize + 2, segment.end());
                    }
                }
            }
        }
        pos += 2 + length;
    }
    // Without any ICC segment there is no profile, hence null. From here on the file did embed
    // something, so a failure comes back as ignored, with its reason.
    if (declaredCount < 0)
        return nullptr;
    if (!contradiction.empty())
        return TColorProfile::Ignored("the ICC profile's JPEG segments contradict each other: " + contradiction);
    if (tooLarge)
        return TColorProfile::Ignored("the ICC profile is larger than " +
                                      std::to_string(TColorProfile::kMaxIccBytes / (1024 * 1024)) + " MB");
    std::vector<uint8_t> icc;
    icc.reserve(total);
    // The order in the file does not matter: parts stored as 2, 1, 3 are joined as 1, 2, 3.
    for (int i = 1; i <= declaredCount; ++i) {
        if (!seen[static_cast<size_t>(i)])
            return TColorProfile::Ignored("the ICC profile's part " + std::to_string(i) + " of " +
                                          std::to_string(declaredCount) + " is missing");
        icc.insert(icc.end(), parts[static_cast<size_t>(i)].begin(), parts[static_cast<size_t>(i)].end());
    }
    return TColorProfile::FromIcc(std::move(icc));
}

} // namespace

TColorProfile::~TColorProfile() = default;

std::string TColorProfile::LibraryError(bool clear)
{
    InstallErrorHandler();
    if (clear)
        tLastLcmsError.clear();
    return tLastLcmsError;
}

std::shared_ptr<const TColorProfile> TColorProfile::FromIcc(std::vector<uint8_t> bytes)
{
    if (bytes.empty())
        return Ignored("the ICC profile is empty");
    // The cap also lets Check pass the size to lcms2 as a 32-bit number without loss.
    if (bytes.size() > kMaxIccBytes)
        return Ignored("the ICC profile is larger than " + std::to_string(kMaxIccBytes / (1024 * 1024)) + " MB");
    // The header's own size must be what the file holds: a profile cut short
    // or padded with something else is not read.
    if (bytes.size() < 132)
        return Ignored("the ICC profile is cut short (" + std::to_string(bytes.size()) + " bytes)");
    const uint32_t declared = BigEndian32(bytes.data());
    if (declared > bytes.size())
        return Ignored("the ICC profile declares " + std::to_string(declared) + " bytes and the file holds " +
                       std::to_string(bytes.size()));
    auto profile = std::shared_ptr<TColorProfile>(new TColorProfile());
    // Hashed before the move, which takes the contents of bytes away. FChecked stays false, so
    // lcms2 first sees the profile when Note or Usable is called.
    profile->FKey = Hash(bytes.data(), bytes.size(), 1);
    profile->FIcc = std::move(bytes);
    return profile;
}

std::shared_ptr<const TColorProfile> TColorProfile::FromPrimaries(const TChromaticities& primaries,
                                                                  TTransferCurve curve, double gamma,
                                                                  std::string description)
{
    const double values[] = {primaries.RedX,   primaries.RedY,  primaries.GreenX, primaries.GreenY,
                             primaries.BlueX,  primaries.BlueY, primaries.WhiteX, primaries.WhiteY};
    // 0 and 1 themselves are refused, as are NaN and the infinities; one bad value is enough.
    for (double v : values)
        if (!std::isfinite(v) || v <= 0.0 || v >= 1.0)
            return Ignored("the primaries are out of range");
    if (curve == TTransferCurve::Gamma && (!std::isfinite(gamma) || gamma < 0.1 || gamma > 10.0))
        return Ignored("the gamma is out of range");
    auto profile = std::shared_ptr<TColorProfile>(new TColorProfile());
    profile->FPrimaries = primaries;
    profile->FDescribedCurve = curve;
    // The argument is dropped for the other curves, so two calls that differ only in an unused
    // gamma get equal keys.
    profile->FGamma = curve == TTransferCurve::Gamma ? gamma : 1.0;
    profile->FDescription = std::move(description);
    // Leaves room for rounding: a white x of 0.3130 is 0.0003 from 0.3127 and matches, 0.3135 is
    // 0.0008 away and does not.
    const auto close = [](double a, double b) { return std::fabs(a - b) < 0.0005; };
    profile->FSrgb = curve == TTransferCurve::Srgb && close(primaries.RedX, kBt709.RedX) &&
                     close(primaries.RedY, kBt709.RedY) && close(primaries.GreenX, kBt709.GreenX) &&
                     close(primaries.GreenY, kBt709.GreenY) && close(primaries.BlueX, kBt709.BlueX) &&
                     close(primaries.BlueY, kBt709.BlueY) && close(primaries.WhiteX, kBt709.WhiteX) &&
                     close(primaries.WhiteY, kBt709.WhiteY);
    // The description is left out of the key, so profiles that differ in wording alone count as
    // equal.
    double key[10];
    std::copy(std::begin(values), std::end(values), key);
    key[8] = static_cast<double>(curve);
    key[9] = profile->FGamma;
    profile->FKey = Hash(key, sizeof key, 2);
    // There are no ICC bytes here, so Check must not try to open FIcc.
    profile->FChecked = true;
    return profile;
}

std::shared_ptr<const TColorProfile> TColorProfile::FromCodePoints(int primaries, int transfer)
{
    // One such code is enough, even beside a known one: 9 with 2 gives null.
    if (primaries == 2 || transfer == 2)
        return nullptr; // unspecified: the pixels are taken as they are
    TChromaticities c;
    std::string primariesName;
    // Primaries are settled first, so when neither code can be converted the reason names the
    // primaries.
    switch (primaries) {
    case 1: c = kBt709; primariesName = "BT.709"; break;
    case 4: c = {0.67, 0.33, 0.21, 0.71, 0.14, 0.08, 0.310, 0.316}; primariesName = "BT.470 M"; break;
    case 5: c = {0.64, 0.33, 0.29, 0.60, 0.15, 0.06, 0.3127, 0.3290}; primariesName = "BT.601 625"; break;
    case 6:
    case 7: c = {0.630, 0.340, 0.310, 0.595, 0.155, 0.070, 0.3127, 0.3290}; primariesName = "BT.601 525"; break;
    case 9: c = {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290}; primariesName = "BT.2020"; break;
    // 11 and 12 share their primaries and differ in the white point alone.
    case 11: c = {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351}; primariesName = "DCI-P3"; break;
    case 12: c = {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290}; primariesName = "Display P3"; break;
    default: return Ignored("colour primaries " + std::to_string(primaries) + " are not converted");
    }
    TTransferCurve curve = TTransferCurve::Srgb;
    double gamma = 1.0;
    std::string curveName;
    switch (transfer) {
    case 13: curve = TTransferCurve::Srgb; curveName = "sRGB"; break;
    // These four codes share one curve, so primaries 9 with 14 or with 15 give the same key and
    // the same description.
    case 1:
    case 6:
    case 14:
    case 15: curve = TTransferCurve::Bt709; curveName = "BT.709"; break;
    case 4: curve = TTransferCurve::Gamma; gamma = 2.2; curveName = "gamma 2.2"; break;
    case 5: curve = TTransferCurve::Gamma; gamma = 2.8; curveName = "gamma 2.8"; break;
    case 8: curve = TTransferCurve::Linear; curveName = "linear"; break;
    case 16: return Ignored("the PQ transfer (HDR) is shown as stored");
    case 18: return Ignored("the HLG transfer (HDR) is shown as stored");
    default: return Ignored("transfer characteristics " + std::to_string(transfer) + " are not converted");
    }
    // This pair gets the one shared object. 12 with 13 has the same curve, but its red x of 0.680
    // is 0.04 from 0.64, so IsSrgb stays false.
    if (primaries == 1 && transfer == 13)
        return Srgb();
    return FromPrimaries(c, curve, gamma, primariesName + ", " + curveName + " transfer");
}

std::shared_ptr<const TColorProfile> TColorProfile::Srgb()
{
    // Built on first use; threads that arrive together wait for that one construction.
    static const std::shared_ptr<const TColorProfile> srgb =
        FromPrimaries(kBt709, TTransferCurve::Srgb, 1.0, "sRGB");
    return srgb;
}

std::shared_ptr<const TColorProfile> TColorProfile::Ignored(std::string reason)
{
    auto profile = std::shared_ptr<TColorProfile>(new TColorProfile());
    profile->FChecked = true;
    // An empty FIgnored means usable, so an empty reason has to be replaced.
    profile->FIgnored = reason.empty() ? std::string("unreadable") : std::move(reason);
    // Keyed by the reason: profiles created as ignored for the same reason have equal keys.
    profile->FKey = Hash(profile->FIgnored.data(), profile->FIgnored.size(), 3);
    return profile;
}

std::shared_ptr<const TColorProfile> TColorProfile::FromJpeg(const TStoredBytes& data)
{
    // Bytes already in memory are walked directly; otherwise each small read goes through
    // data.Read.
    if (const uint8_t* memory = data.Memory())
        return FromJpeg(memory, static_cast<size_t>(data.Size()));
    return JpegProfile(data.Size(), [&](int64_t offset, uint8_t* buffer, size_t count) {
        return data.Read(offset, buffer, count);
    });
}

std::shared_ptr<const TColorProfile> TColorProfile::FromJpeg(const uint8_t* data, size_t size)
{
    return JpegProfile(static_cast<int64_t>(size), [&](int64_t offset, uint8_t* buffer, size_t count) -> size_t {
        // A read at or past the end yields 0 and one that crosses it yields what is left;
        // JpegProfile takes either as a short read.
        if (offset < 0 || static_cast<uint64_t>(offset) >= size)
            return 0;
        const size_t n = std::min(count, size - static_cast<size_t>(offset));
        std::memcpy(buffer, data + offset, n);
        return n;
    });
}

void TColorProfile::Check() const
{
    // Called with FMutex held.
    if (FChecked)
        return;
    // Set before anything can fail, so a refused profile is not opened again by later calls.
    FChecked = true;
    InstallErrorHandler();
    // Otherwise a refusal without a message would be explained by one left over from an earlier
    // call on this thread.
    tLastLcmsError.clear();
    cmsHPROFILE h = cmsOpenProfileFromMem(FIcc.data(), static_cast<cmsUInt32Number>(FIcc.size()));
    if (!h) {
        FIgnored = "lcms2 refuses the profile" + (tLastLcmsError.empty() ? std::string() : ": " + tLastLcmsError);
        return;
    }
    // As plain numbers: a file may hold values no enumerator names.
    const uint32_t space = static_cast<uint32_t>(cmsGetColorSpace(h));
    const uint32_t cls = static_cast<uint32_t>(cmsGetDeviceClass(h));
    // The first reason that applies is the one kept. Whichever branch is taken, h is closed at the
    // end.
    if (cls == cmsSigLinkClass || cls == cmsSigAbstractClass || cls == cmsSigNamedColorClass)
        FIgnored = "a device link, abstract or named-colour profile describes no picture";
    else if (space != cmsSigRgbData && space != cmsSigGrayData && space != cmsSigCmykData)
        FIgnored = "profiles of this colour space are not converted";
    else if (!cmsIsIntentSupported(h, INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_INPUT))
        FIgnored = "the profile cannot be read as the colours of a picture";
    else {
        // Zeroed so that a call that writes nothing leaves an empty string, which leads to the
        // fallback description below.
        char text[256] = {};
        cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", text, sizeof text);
        std::string description(text, strnlen(text, sizeof text));
        // Control characters from a hostile file stay out of the dialog.
        std::replace_if(description.begin(), description.end(),
                        [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }, ' ');
        FDescription = description.empty() ? std::string("ICC profile without a description") : description;
    }
    cmsCloseProfile(h);
}

std::string TColorProfile::Note() const
{
    // Held through the return, because the string is copied while another thread may be waiting to
    // write FIgnored.
    const std::lock_guard lock(FMutex);
    Check();
    if (!FIgnored.empty())
        return "ignored: " + FIgnored;
    return FDescription;
}

bool TColorProfile::Usable() const
{
    // A true answer is not final: a later Ignore can turn it into false.
    const std::lock_guard lock(FMutex);
    Check();
    return FIgnored.empty();
}

void TColorProfile::Ignore(std::string reason) const
{
    const std::lock_guard lock(FMutex);
    // Set even if Check has not run yet, since it would otherwise run later and could overwrite
    // this reason with its own. FKey stays as it was.
    FChecked = true;
    if (FIgnored.empty())
        FIgnored = reason.empty() ? std::string("unreadable") : std::move(reason);
}

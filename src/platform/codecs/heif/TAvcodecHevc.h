// A libheif decoder plugin for HEVC over libavcodec, which decodes a picture
// faster than libheif's own libde265 plugin (less work a picture, and the
// rows of a picture coded with wavefronts on every core; bench_heif's
// BM_HevcDecoders compares the two). It is registered with a higher
// priority, so that libheif hands it every HEVC picture (a grid's tiles, an
// alpha plane) when libavcodec can be had.
//
// libavcodec pulls in dozens of shared libraries, so it is not linked: it is
// opened (dlopen) the first time libheif asks for an HEVC decoder, which is
// the first HEIC file read, and pictures of every other format never pay for
// it. When it cannot be opened (not installed, another major version),
// the plugin declines HEVC and libde265 decodes as before.
//
// The plugin hands libheif the planes as coded (Y, Cb, Cr or one grey
// plane, 8 to 12 bits, cropped to the conformance window) with the
// bitstream's colour description, as libde265's plugin does: HEVC decoding
// is exact, and libheif's conversion after it sees the same input.
//
// Limits: a picture's size is checked by libavcodec against what the coded
// bytes could describe (core/DeclaredSize.h's rule, at THEIFImage's pixels a
// byte) before it takes memory for the picture; a decoder error becomes
// libheif's decoder error, which the reader reports as a refusal.
#pragma once

#include <cstdint>

class TAvcodecHevc {
public:
    // Registers the plugin with libheif, once; cheap (libavcodec is opened
    // later, when libheif first asks for HEVC). Safe on any thread.
    static void Register();

    // Whether libavcodec was opened and the plugin takes HEVC; opens it if
    // that was not tried yet.
    static bool Available();

    // Whether the plugin offers itself for HEVC (true by default). Turned off,
    // libheif goes to libde265: for comparing the two decoders.
    static void SetPreferred(bool preferred);

    // Pictures the plugin has decoded since the program started.
    static int64_t PicturesDecoded();

    // The priority libheif compares with other plugins' (libde265's is 100).
    static constexpr int kPriority = 200;
};

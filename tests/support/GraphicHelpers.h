// Helpers for tests of the platform's graphics: loading bytes into a
// graphic, drawing it into an image, and comparing drawn colours.
#pragma once

#include "core/Exception.h"
#include "core/TStream.h"
#include "graphics/TGraphic.h"

#include <QImage>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Loads bytes into graphic; the error message, or empty when it loaded.
template <class G>
std::string LoadError(const std::vector<uint8_t>& bytes, G& graphic)
{
    try {
        TMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
        graphic.LoadFromStream(stream);
        return {};
    } catch (const EInvalidGraphic& e) {
        return e.Message().empty() ? "(empty message)" : e.Message();
    }
}

// Loads bytes into a graphic read whole and returns the sizes its header
// told (OnHeader), each checked to come before its decode started.
std::vector<std::pair<int, int>> SizesToldBeforeDecoding(TGraphic& graphic, const std::vector<uint8_t>& bytes);

// Draws the graphic into a w x h image filled with background (0xRRGGBB).
QImage DrawOn(TGraphic& graphic, int w, int h, QRgb background);

// Every channel of a within tolerance of b's.
bool Near(QRgb a, QRgb b, int tolerance);

} // namespace testsupport

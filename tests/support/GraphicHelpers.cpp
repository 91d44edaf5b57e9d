/*
 * Drives a graphic through its public loading and drawing calls and records what comes out, as
 * announced sizes or as pixels that Near can compare.
 */
#include "GraphicHelpers.h"

#include "graphics/TCanvas.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {

std::vector<std::pair<int, int>> SizesToldBeforeDecoding(TGraphic& graphic, const std::vector<uint8_t>& bytes)
{
    std::vector<std::pair<int, int>> told;
    bool decoding = false;
    graphic.OnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&, const std::string&) {
        // Latches, so a size told at a later stage still counts as late.
        decoding = decoding || stage == psStarting;
    };
    graphic.OnHeader = [&](int width, int height) {
        EXPECT_FALSE(decoding) << "the size is told after the decode started";
        told.emplace_back(width, height);
    };
    TMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    graphic.LoadFromStream(stream);
    // Both handlers refer to locals of this function and must not outlive it.
    graphic.OnProgress = nullptr;
    graphic.OnHeader = nullptr;
    return told;
}

QImage DrawOn(TGraphic& graphic, int w, int h, QRgb background)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(background);
    QPainter painter(&image);
    TCanvas canvas(painter);
    graphic.Draw(canvas, {0, 0, w, h});
    // Painting has to end before the image is handed out.
    painter.end();
    return image;
}

// Alpha is not compared.
bool Near(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

} // namespace testsupport

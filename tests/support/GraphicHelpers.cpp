#include "GraphicHelpers.h"

#include "graphics/TCanvas.h"

#include <QPainter>

#include <cstdlib>

namespace testsupport {

QImage DrawOn(TGraphic& graphic, int w, int h, QRgb background)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(background);
    QPainter painter(&image);
    TCanvas canvas(painter);
    graphic.Draw(canvas, {0, 0, w, h});
    painter.end();
    return image;
}

bool Near(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

} // namespace testsupport

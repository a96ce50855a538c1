/*
 * Paints the icon at a requested pixel size, taking its measures as fractions of that size so that
 * the picture scales. appIcon() runs appIconImage() for each entry of kSizes and gathers the
 * results in one QIcon; appIconImage() leaves both fans to drawFan().
 */
#include "AppIcon.h"

#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int kSizes[] = {16, 32, 48, 64, 72, 96, 128};

void drawFan(QPainter& p, QPointF centre, qreal radius)
{
    p.setPen(QPen(QColor(255, 255, 255), radius * 0.18));
    p.setBrush(QColor(0, 70, 160));
    p.drawEllipse(centre, radius, radius);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255));
    for (int blade = 0; blade < 3; ++blade) {
        p.save();
        // The origin moves to the hub before the turn, so the blade drawn above it lands at 0, 120
        // or 240 degrees; restore() keeps the turns from adding up.
        p.translate(centre);
        p.rotate(blade * 120.0);
        p.drawEllipse(QPointF(0, -radius * 0.45), radius * 0.22, radius * 0.42);
        p.restore();
    }
}

} // namespace

QImage appIconImage(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;

    QLinearGradient face(0, 0, 0, s);
    face.setColorAt(0, QColor(40, 120, 220));
    face.setColorAt(1, QColor(10, 60, 150));
    p.setPen(Qt::NoPen);
    p.setBrush(face);
    p.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * 0.18, s * 0.18);

    drawFan(p, QPointF(s * 0.25, s * 0.70), s * 0.17);
    drawFan(p, QPointF(s * 0.75, s * 0.70), s * 0.17);

    // Thermometer: a stem and a red bulb.
    const qreal stemWidth = std::max(2.0, s * 0.12);
    // drawFan() has left the pen at NoPen, so the thermometer gets no outline. At size 16 the stem
    // would be 1.92 wide and is held at 2.
    p.setBrush(QColor(255, 255, 255));
    p.drawRoundedRect(QRectF(s * 0.5 - stemWidth / 2, s * 0.10, stemWidth, s * 0.55), stemWidth / 2,
                      stemWidth / 2);
    p.setBrush(QColor(220, 30, 30));
    p.drawRect(QRectF(s * 0.5 - stemWidth / 4, s * 0.30, stemWidth / 2, s * 0.38));
    p.drawEllipse(QPointF(s * 0.5, s * 0.72), s * 0.11, s * 0.11);
    return image;
}

QIcon appIcon()
{
    QIcon icon;
    for (const int size : kSizes)
        icon.addPixmap(QPixmap::fromImage(appIconImage(size)));
    return icon;
}

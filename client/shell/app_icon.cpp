/*
 * Paints the application icon into a transparent square, every length a fraction of `size`, so one
 * drawing serves all sizes.
 */
#include "client/shell/app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace pomu::client {

QImage draw_app_icon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;

  QLinearGradient gradient(0, 0, s, s);
  gradient.setColorAt(0, QColor(0x3B, 0x7A, 0xF1));
  gradient.setColorAt(1, QColor(0x22, 0x5B, 0xD9));
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  // Corner radius is 22% of the side: 14.08 px at 64.
  painter.drawRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);

  // The logo: two forward chevrons, the mark of a faster road.
  QPen pen(Qt::white, s * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  // Each chevron runs from (0.26, 0.28) to (0.48, 0.50) and back to (0.26, 0.72) of the side; the
  // second sits 0.22 further right.
  for (qreal shift : {0.0, 0.22}) {
    QPainterPath chevron;
    chevron.moveTo(s * (0.26 + shift), s * 0.28);
    chevron.lineTo(s * (0.48 + shift), s * 0.50);
    chevron.lineTo(s * (0.26 + shift), s * 0.72);
    painter.drawPath(chevron);
  }
  painter.end();
  return image;
}

}  // namespace pomu::client

/*
 * Converts between the tray's RgbaImage and QImage, and puts the tray view on Qt by posting each
 * change to the thread of the target Qt object with a queued invokeMethod. Every setter first
 * checks the shutdown flag, because once the event loop has ended a queued call would never run.
 * has_icon is the only member that checks nothing.
 */
#include "client/shell/tray_view.h"

#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <cstdio>

#include "client/shell/shell_state.h"

namespace pomu::client {

QImage to_qimage(const RgbaImage& image) {
  QImage out(static_cast<int>(image.width), static_cast<int>(image.height),
             QImage::Format_RGBA8888);
  // Copies one row at a time through scanLine, so the QImage's own row layout is respected; source
  // rows are packed at width*4 bytes.
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(out.scanLine(static_cast<int>(y)), image.pixels.data() + y * image.width * 4,
                image.width * 4);
  }
  return out;
}

RgbaImage from_qimage(const QImage& source) {
  // Converting first means any source format yields bytes in R, G, B, A order; a 16x16 icon
  // becomes 1024 bytes.
  QImage image = source.convertToFormat(QImage::Format_RGBA8888);
  RgbaImage out{
      static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height()), {}};
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  for (int y = 0; y < image.height(); ++y) {
    std::memcpy(out.pixels.data() + std::size_t(y) * out.width * 4, image.constScanLine(y),
                out.width * 4);
  }
  return out;
}

QtTrayView::QtTrayView(QSystemTrayIcon* icon, QAction* status_item, QAction* stop_item)
    : icon_(icon), status_item_(status_item), stop_item_(stop_item) {}

void QtTrayView::set_status_text(const std::string& text) {
  if (shutting_down()) return;
  trace("tray", "status " + text);
  // The text becomes a QString here and is captured by value, so the lambda that runs later on the
  // action's thread has its own copy.
  QMetaObject::invokeMethod(
      status_item_,
      [item = status_item_, text = QString::fromStdString(text)] { item->setText(text); },
      Qt::QueuedConnection);
}

void QtTrayView::set_stop_enabled(bool enabled) {
  if (shutting_down()) return;
  trace("tray", enabled ? "stop enabled" : "stop disabled");
  QMetaObject::invokeMethod(
      stop_item_, [item = stop_item_, enabled] { item->setEnabled(enabled); },
      Qt::QueuedConnection);
}

bool QtTrayView::has_icon() { return icon_ != nullptr; }

void QtTrayView::set_tooltip(const std::string& text) {
  if (shutting_down()) return;
  trace("tray", "tooltip " + text);
  QMetaObject::invokeMethod(
      icon_, [icon = icon_, text = QString::fromStdString(text)] { icon->setToolTip(text); },
      Qt::QueuedConnection);
}

void QtTrayView::set_icon(const RgbaImage& image) {
  if (shutting_down()) return;
  // The QImage is built on the calling thread. Only the QPixmap, which Qt allows only on the GUI
  // thread, is made inside the queued lambda.
  QImage picture = to_qimage(image);
  QMetaObject::invokeMethod(
      icon_, [icon = icon_, picture] { icon->setIcon(QIcon(QPixmap::fromImage(picture))); },
      Qt::QueuedConnection);
}

}  // namespace pomu::client

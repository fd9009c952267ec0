#pragma once

// The tray as Qt shows it: changes from the monitor thread are carried to the UI thread.

#include <QAction>
#include <QSystemTrayIcon>

#include "client/tray.h"

namespace pomu::client {

QImage to_qimage(const RgbaImage& image);
RgbaImage from_qimage(const QImage& image);

class QtTrayView : public TrayView {
 public:
  QtTrayView(QSystemTrayIcon* icon, QAction* status_item, QAction* stop_item);

  void set_status_text(const std::string& text) override;
  void set_stop_enabled(bool enabled) override;
  bool has_icon() override;
  void set_tooltip(const std::string& text) override;
  void set_icon(const RgbaImage& image) override;

 private:
  QSystemTrayIcon* icon_;
  QAction* status_item_;
  QAction* stop_item_;
};

}  // namespace pomu::client

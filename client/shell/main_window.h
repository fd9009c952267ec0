#pragma once

// The window "main": frameless, the page fills it, and a close request becomes the page's
// "close-requested" event while the window stays.

#include <QWebEnginePage>
#include <QWidget>
#include <functional>

class QWebEngineView;
class QWebEngineProfile;

namespace pomu::client {

// The page: stays on our own origin and opens no other windows.
class Page : public QWebEnginePage {
  Q_OBJECT
 public:
  explicit Page(QWebEngineProfile* profile, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;
};

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  MainWindow(Page* page, std::function<void()> on_close_request);

  // Called whenever the window has moved or changed its size.
  void on_geometry_change(std::function<void()> callback) {
    on_geometry_change_ = std::move(callback);
  }

  Page* page() const { return page_; }
  QWebEngineView* view() const { return view_; }

 protected:
  // `handle_window_event`: a close request is prevented and handed to the page.
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // The page is laid out for its window and has no zoom: Ctrl with the wheel and pinching
  // never reach the web engine. Without a system frame, the window's outer edge resizes it.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Page* page_;
  QWebEngineView* view_;
  std::function<void()> on_close_request_;
  std::function<void()> on_geometry_change_;
  Qt::Edges edges_at(const QPoint& global) const;  // none inside, maximised or full screen
  void show_edge_cursor(Qt::Edges edges);
  bool edge_cursor_ = false;  // an override cursor shows a resizing edge
};

}  // namespace pomu::client

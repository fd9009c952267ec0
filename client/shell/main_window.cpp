/*
 * Provides the frameless main window and a page held to the asset origin. MainWindow installs
 * itself as an application-wide event filter: for widgets inside it, hovering near the outer
 * border swaps in a resizing cursor and a left press there starts a system resize, while
 * Ctrl-wheel and pinch gestures aimed at this window are swallowed. Close requests are ignored and
 * passed to the callback given at construction; move and resize events call the callback set later
 * through on_geometry_change.
 */
#include "client/shell/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWheelEvent>
#include <QWindow>
#include <cstdio>

#include "client/app_context.h"
#include "client/shell/shell_state.h"

namespace pomu::client {

Page::Page(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

// Applies to every navigation, main frame or not: anything whose scheme or host differs from the
// asset constants is refused.
bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  // The bridge is injected into every page of this view, so no other origin may load here.
  return url.scheme() == QLatin1String(kAssetScheme.data(), kAssetScheme.size()) &&
         url.host() == QLatin1String(kAssetHost.data(), kAssetHost.size());
}

// Returning null refuses every popup and new-window request.
QWebEnginePage* Page::createWindow(WebWindowType) { return nullptr; }

void Page::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                    const QString&) {
  // Console output goes to the trace log under "console"; the level, line and source are dropped.
  trace("console", message.toStdString());
}

MainWindow::MainWindow(Page* page, std::function<void()> on_close_request)
    : page_(page), view_(new QWebEngineView(this)), on_close_request_(std::move(on_close_request)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  view_->setPage(page_);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  // The engine's own input widget receives the wheel: watch everything, keep only ours.
  qApp->installEventFilter(this);
}

namespace {

constexpr int kResizeBorder = 4;  // logical pixels along the window's outer edge

// Corners get diagonal cursors; a single side picks the horizontal cursor for left or right and
// the vertical one for top or bottom.
Qt::CursorShape edge_cursor(Qt::Edges edges) {
  if (edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge)) {
    return Qt::SizeFDiagCursor;
  }
  if (edges == (Qt::TopEdge | Qt::RightEdge) || edges == (Qt::BottomEdge | Qt::LeftEdge)) {
    return Qt::SizeBDiagCursor;
  }
  return edges & (Qt::LeftEdge | Qt::RightEdge) ? Qt::SizeHorCursor : Qt::SizeVerCursor;
}

}  // namespace

Qt::Edges MainWindow::edges_at(const QPoint& global) const {
  Qt::Edges edges;
  // No edges while maximised or full screen, which turns border resizing off in those states.
  if (isMaximized() || isFullScreen()) return edges;
  const QPoint at = mapFromGlobal(global);
  // Outside the window gives none; inside, a point within 4 pixels of a side sets that side, so on
  // an 800-wide window x=797 sets RightEdge and x=3 sets LeftEdge.
  if (!rect().contains(at)) return edges;
  if (at.x() < kResizeBorder) edges |= Qt::LeftEdge;
  if (at.x() >= width() - kResizeBorder) edges |= Qt::RightEdge;
  if (at.y() < kResizeBorder) edges |= Qt::TopEdge;
  if (at.y() >= height() - kResizeBorder) edges |= Qt::BottomEdge;
  return edges;
}

// Keeps exactly one override cursor on Qt's stack: pushed when edges first appear, changed while
// one is up, popped once when edges vanish.
void MainWindow::show_edge_cursor(Qt::Edges edges) {
  if (edges && !edge_cursor_) {
    QGuiApplication::setOverrideCursor(edge_cursor(edges));
  } else if (edges) {
    QGuiApplication::changeOverrideCursor(edge_cursor(edges));
  } else if (edge_cursor_) {
    QGuiApplication::restoreOverrideCursor();
  }
  edge_cursor_ = bool(edges);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  auto* widget = qobject_cast<QWidget*>(watched);
  // Edge handling looks only at child widgets of this window, not at the window widget itself.
  if (widget && widget->window() == this && widget != this) {
    if (event->type() == QEvent::MouseMove || event->type() == QEvent::MouseButtonPress) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // Any held button besides the left one clears the edges.
      const Qt::Edges edges = mouse->buttons() & ~Qt::LeftButton
                                  ? Qt::Edges()
                                  : edges_at(mouse->globalPosition().toPoint());
      // The cursor follows only hovering moves with no button down.
      if (event->type() == QEvent::MouseMove && mouse->buttons() == Qt::NoButton) {
        show_edge_cursor(edges);
      } else if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton &&
                 edges && windowHandle() && windowHandle()->startSystemResize(edges)) {
        show_edge_cursor({});
        return true;
      }
    } else if (event->type() == QEvent::Leave && edge_cursor_) {
      show_edge_cursor({});
    }
  }
  // Zoom input is checked both on widgets and on native QWindows, since either may receive it; all
  // other events pass through unchanged.
  const bool zooming =
      (event->type() == QEvent::Wheel &&
       (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier)) ||
      (event->type() == QEvent::NativeGesture &&
       static_cast<QNativeGestureEvent*>(event)->gestureType() == Qt::ZoomNativeGesture);
  if (!zooming) return false;
  // Returning true swallows the zoom only for this window's widgets; other windows keep theirs.
  if (widget) return widget->window() == this;
  if (auto* window = qobject_cast<QWindow*>(watched)) return window == windowHandle();
  return false;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Ignored so the system never closes the window; the callback decides what a close means.
  event->ignore();
  if (on_close_request_) on_close_request_();
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  // Fires on every move, including each step of a drag; the receiver is expected to debounce.
  if (on_geometry_change_) on_geometry_change_();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (on_geometry_change_) on_geometry_change_();
}

}  // namespace pomu::client

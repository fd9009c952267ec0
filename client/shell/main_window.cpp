#include "client/shell/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QNativeGestureEvent>
#include <QWheelEvent>
#include <QWindow>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <cstdio>

#include "client/app_context.h"
#include "client/shell/shell.h"

namespace pomu::client {

Page::Page(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  // The bridge is injected into every page of this view, so no other origin may load here.
  return url.scheme() == QLatin1String(kAssetScheme.data(), kAssetScheme.size()) &&
         url.host() == QLatin1String(kAssetHost.data(), kAssetHost.size());
}

QWebEnginePage* Page::createWindow(WebWindowType) { return nullptr; }

void Page::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                    const QString&) {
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

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  const bool zooming =
      (event->type() == QEvent::Wheel &&
       (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier)) ||
      (event->type() == QEvent::NativeGesture &&
       static_cast<QNativeGestureEvent*>(event)->gestureType() == Qt::ZoomNativeGesture);
  if (!zooming) return false;
  if (auto* widget = qobject_cast<QWidget*>(watched)) return widget->window() == this;
  if (auto* window = qobject_cast<QWindow*>(watched)) return window == windowHandle();
  return false;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (on_close_request_) on_close_request_();
}

}  // namespace pomu::client

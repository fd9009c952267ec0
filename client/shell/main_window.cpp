#include "client/shell/main_window.h"

#include <QCloseEvent>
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
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (on_close_request_) on_close_request_();
}

}  // namespace pomu::client

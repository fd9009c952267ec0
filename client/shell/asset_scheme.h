#pragma once

// Serves the compiled-in page on our own scheme with its fixed host.

#include <QWebEngineUrlSchemeHandler>
#include <string>

namespace pomu::client {

// Registers the scheme with the web engine; call before the application object exists.
void register_asset_scheme();

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AssetSchemeHandler(std::string policy, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  std::string policy_;
};

}  // namespace pomu::client

/*
 * Serves the page's files through a custom URL scheme: register_asset_scheme declares it to the
 * web engine, and AssetSchemeHandler answers each request from the built-in asset table.
 */
#include "client/shell/asset_scheme.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "client/app_context.h"
#include "client/ui_assets.h"

namespace pomu::client {

void register_asset_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(kAssetScheme.data(), kAssetScheme.size()));
  // Host syntax gives URLs a host part, which requestStarted compares with kAssetHost.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure so the page has the powers of an https page; CORS so its module scripts load.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

AssetSchemeHandler::AssetSchemeHandler(std::string policy, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), policy_(std::move(policy)) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  // Anything but a GET to the asset host is denied; a path serve_asset does not find gives
  // UrlNotFound.
  if (job->requestMethod() != "GET" ||
      url.host() != QLatin1String(kAssetHost.data(), kAssetHost.size())) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  auto asset = serve_asset(ui_asset_table(), url.path().toStdString(), policy_);
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // As the job's child, the buffer is freed with the job.
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray::fromStdString(asset->body));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(asset->mime), buffer);
}

}  // namespace pomu::client

/*
 * Downloads the driver package and accepts it only when its SHA-256 matches
 * settings.driver_sha256. download_once makes one HTTPS fetch with the body capped and redirects
 * followed. download_driver_installer tries every source in order, for up to three rounds with
 * configured pauses between them, logs each failure and keeps the most recent error to return.
 */
#include "service/driver_download.h"

#include <fmt/format.h>
#include <sodium.h>

#include <thread>

#include "base/log.h"
#include "service/http.h"

namespace pomu::service {

namespace {

constexpr int kRounds = 3;
// Packages are a few hundred kilobytes; anything far larger is not ours.
constexpr std::size_t kMaxPackageBytes = 256 * 1024 * 1024;

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  // Each byte becomes two lowercase hex digits, so the expected digest must be 64 lowercase
  // characters to match.
  for (unsigned char byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

Result<std::vector<std::uint8_t>> download_once(const std::string& source,
                                                const Settings& settings) {
  HttpRequest request;
  request.url = source;
  request.headers = {"Accept: application/octet-stream"};
  request.deadline = settings.download_deadline;
  request.max_body = kMaxPackageBytes;
  request.follow_redirects = true;  // release hosts answer with a redirect to the file
  request.ca_file = settings.ca_file;
  auto reply = http_exchange(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status >= 400) return fail(http_status_error(request, reply->status));
  if (sha256_hex(reply->body) != settings.driver_sha256) {
    return fail("내려받은 파일이 올바르지 않아요.");
  }
  return std::vector<std::uint8_t>(reply->body.begin(), reply->body.end());
}

}  // namespace

Result<std::vector<std::uint8_t>> download_driver_installer(const Settings& settings) {
  Error last("no download source");
  for (int round = 0; round < kRounds; ++round) {
    // download_pauses[0] comes before round 1 and [1] before round 2; a missing entry means no
    // pause.
    if (round > 0 && static_cast<std::size_t>(round - 1) < settings.download_pauses.size()) {
      std::this_thread::sleep_for(settings.download_pauses[round - 1]);
    }
    for (const auto& source : settings.driver_sources) {
      auto package = download_once(source, settings);
      if (package) return package;
      log::get("pomu_service::core")
          ->warn("driver download from {} failed: {:#}", source, package.error());
      last = std::move(package.error());
    }
  }
  // With no sources at all, the loops do nothing and "no download source" is returned; otherwise
  // the error is the last source's.
  return std::unexpected(std::move(last).context("인터넷 연결을 확인하고 다시 시도해 주세요."));
}

}  // namespace pomu::service

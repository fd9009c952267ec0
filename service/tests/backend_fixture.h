#pragma once

// The test backend (testbed/backend/backend.py) on loopback for one test: its address, its
// CA, settings that point the service at it, its control interface and its request record.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "records/json.h"
#include "service/http.h"
#include "service/settings.h"

namespace pomu::service::testing {

// Names of the backend's domain in tests; the system never resolves them.
inline constexpr const char* kTestDomain = "pomu.test";
// How long a test waits for the backend to come up: a bound for a busy machine.
inline constexpr auto kBackendPatience = std::chrono::seconds(30);

class TestBackend {
 public:
  // Starts a backend with extra command-line arguments; fails the test when it cannot.
  static std::unique_ptr<TestBackend> start(std::vector<std::string> args = {}) {
    auto backend = std::unique_ptr<TestBackend>(new TestBackend());
    char pattern[] = "/tmp/pomu-backend-test.XXXXXX";
    if (!mkdtemp(pattern)) return nullptr;
    backend->dir_ = pattern;
    std::vector<std::string> argv = {"/usr/bin/python3", "testbed/backend/backend.py",
                                     "--state-dir", backend->dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = platform::ChildProcess::spawn(argv);
    if (!child) {
      ADD_FAILURE() << fmt::format("{:#}", child.error());
      return nullptr;
    }
    backend->child_.emplace(std::move(*child));
    const auto ready = backend->dir_ / "ready.json";
    const auto until = std::chrono::steady_clock::now() + kBackendPatience;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream file(ready);
    std::stringstream text;
    text << file.rdbuf();
    auto info = records::parse_json(text.str());
    if (!info || !info->find("base")) {
      ADD_FAILURE() << "the test backend did not start";
      return nullptr;
    }
    backend->base_ = info->find("base")->as_string();
    backend->port_ = static_cast<std::uint16_t>(info->find("port")->as_unsigned());
    backend->ca_ = info->find("ca")->as_string();
    return backend;
  }

  ~TestBackend() {
    child_.reset();  // kills and reaps
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::string& base() const { return base_; }
  std::uint16_t port() const { return port_; }
  const std::string& ca() const { return ca_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Everything at this backend. The deadlines bound exchanges that should succeed, so they
  // are generous for a busy machine; tests of a deadline set their own.
  Settings settings() const {
    Settings s = default_settings();
    s.api = base_;
    s.backend_domain = kTestDomain;
    s.doh_endpoints = {base_ + "/dns-query"};
    s.update_manifest = base_ + "/version.json";
    s.update_origin = base_ + "/";
    s.driver_sources = {base_ + "/driver/a.deb", base_ + "/driver/b.deb"};
    s.ca_file = ca_;
    s.request_deadline = kBackendPatience;
    s.download_deadline = kBackendPatience;
    s.doh_deadline = kBackendPatience;
    s.download_pauses = {std::chrono::milliseconds(10), std::chrono::milliseconds(20)};
    return s;
  }

  // A control call ("/control/config" and the like) with a JSON body; its reply.
  records::JsonValue control(const std::string& path, const std::string& body = "{}") const {
    HttpRequest request;
    request.method = "POST";
    request.url = base_ + path;
    request.body = body;
    request.ca_file = ca_;
    request.max_body = 64 << 20;
    auto reply = http_exchange(request);
    EXPECT_TRUE(reply) << fmt::format("{:#}", reply.error());
    if (!reply) return {};
    EXPECT_LT(reply->status, 400) << path << " " << reply->body;
    auto value = records::parse_json(reply->body);
    EXPECT_TRUE(value) << reply->body;
    return value ? *value : records::JsonValue();
  }

  // The requests received so far (control calls excluded), oldest first.
  std::vector<records::JsonValue> requests() const {
    auto all = control("/control/requests");
    if (all.type() != records::JsonValue::Type::Array) return {};
    return all.as_array();
  }

  // The requests to one path.
  std::vector<records::JsonValue> requests_to(const std::string& path) const {
    std::vector<records::JsonValue> out;
    for (auto& r : requests()) {
      if (r.find("path")->as_string() == path) out.push_back(r);
    }
    return out;
  }

 private:
  TestBackend() = default;
  std::filesystem::path dir_;
  std::string base_;
  std::string ca_;
  std::uint16_t port_ = 0;
  std::optional<platform::ChildProcess> child_;
};

// A port on loopback where nothing listens.
inline std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A header's value in a recorded request ("" when absent); names compared without case.
inline std::string recorded_header(const records::JsonValue& request, std::string_view name) {
  for (const auto& member : request.find("headers")->as_object()) {
    if (member.key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      same = same && std::tolower(static_cast<unsigned char>(member.key[i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return member.value.as_string();
  }
  return {};
}

}  // namespace pomu::service::testing

// engine-run: runs one engine from a JSON configuration and prints its status once a second.
//
//   engine-run --config FILE [--seconds N]
//
// Standard output: one compact JSON SessionStatus per second, then "end: <reason>".
// Standard error: "engine-run: started" once Engine::start has returned, then the engine's
// log. SIGINT or SIGTERM (or N seconds) stop the run.
// A diagnostic tool: when the machine has no driver registration it registers the device
// for its own run only (a temporary file through POMU_FILTER_REGISTRATION).

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "engine/engine.h"
#include "platform/ndisrd/registration.h"
#include "records/json.h"
#include "records/pipe_messages.h"
#include "wireguard/keys.h"

namespace {

using namespace pomu;

// The game's process names and file paths; read_config hands them to GameMatcher with the paths
// first.
struct MatchJson {
  std::vector<std::string> processes;
  std::vector<std::string> paths;
};

// The tunnel as text from the JSON; tunnel_config decodes the keys and parses the address,
// endpoint ("a.b.c.d:port") and dns, while mtu and keepalive pass through unchecked.
struct TunnelJson {
  std::string private_key;
  std::string server_public_key;
  std::optional<std::string> preshared_key;
  std::string address;
  std::uint16_t mtu = 0;
  std::string endpoint;
  std::optional<std::string> dns;
  std::optional<std::uint16_t> keepalive;
};

// The whole run file; without a "tunnel" object, read_config leaves EngineConfig's tunnel
// untouched.
struct RunJson {
  std::string game_id;
  MatchJson match;
  std::vector<std::string> primary;
  std::optional<TunnelJson> tunnel;
  bool observe_only = false;
  bool log_flows = false;
  bool link_assist = false;
  std::optional<std::uint64_t> started_ms;
};

}  // namespace

namespace pomu::records {
// Maps each JSON key to its member, marked required or optional; the optional keys land in
// std::optional members.
template <>
struct JsonRecord<MatchJson> {
  static constexpr auto fields = std::tuple{
      required("processes", &MatchJson::processes),
      required("paths", &MatchJson::paths),
  };
};
template <>
struct JsonRecord<TunnelJson> {
  static constexpr auto fields = std::tuple{
      required("privateKey", &TunnelJson::private_key),
      required("serverPublicKey", &TunnelJson::server_public_key),
      optional("presharedKey", &TunnelJson::preshared_key),
      required("address", &TunnelJson::address),
      required("mtu", &TunnelJson::mtu),
      required("endpoint", &TunnelJson::endpoint),
      optional("dns", &TunnelJson::dns),
      optional("keepalive", &TunnelJson::keepalive),
  };
};
template <>
struct JsonRecord<RunJson> {
  static constexpr auto fields = std::tuple{
      required("gameId", &RunJson::game_id),           required("match", &RunJson::match),
      required("primary", &RunJson::primary),          optional("tunnel", &RunJson::tunnel),
      required("observeOnly", &RunJson::observe_only), required("logFlows", &RunJson::log_flows),
      required("linkAssist", &RunJson::link_assist),   optional("startedMs", &RunJson::started_ms),
  };
};
}  // namespace pomu::records

namespace {

// Wraps pomu::parse_ipv4 in a Result whose error quotes the rejected text.
Result<Ipv4Address> parse_ipv4_text(std::string_view text) {
  if (auto address = pomu::parse_ipv4(text)) return *address;
  return fail(fmt::format("invalid IPv4 address: {:?}", std::string(text)));
}

Result<engine::SocketAddressV4> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return fail(fmt::format("invalid endpoint: {:?}", std::string(text)));
  auto address = parse_ipv4_text(text.substr(0, colon));
  if (!address) return fail(address.error());
  const auto port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  auto [next, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || next != port_text.data() + port_text.size() || port == 0) {
    return fail(fmt::format("invalid endpoint: {:?}", std::string(text)));
  }
  return engine::SocketAddressV4{*address, port};
}

// Decodes fields in order and returns at the first failure; key errors carry the JSON key name as
// context, while address, endpoint and dns errors carry only the parser's message.
Result<engine::TunnelConfig> tunnel_config(const TunnelJson& j) {
  engine::TunnelConfig t;
  auto private_key = wg::decode_secret_key(j.private_key);
  if (!private_key) return fail(std::move(private_key.error()).context("privateKey"));
  t.private_key = *private_key;
  auto public_key = wg::decode_public_key(j.server_public_key);
  if (!public_key) return fail(std::move(public_key.error()).context("serverPublicKey"));
  t.server_public_key = *public_key;
  if (j.preshared_key) {
    auto psk = wg::decode_secret_key(*j.preshared_key);
    if (!psk) return fail(std::move(psk.error()).context("presharedKey"));
    t.preshared_key = *psk;
  }
  auto address = parse_ipv4_text(j.address);
  if (!address) return fail(address.error());
  t.address = *address;
  t.mtu = j.mtu;
  auto endpoint = parse_endpoint(j.endpoint);
  if (!endpoint) return fail(endpoint.error());
  t.endpoint = *endpoint;
  if (j.dns) {
    auto dns = parse_ipv4_text(*j.dns);
    if (!dns) return fail(dns.error());
    t.dns = *dns;
  }
  t.keepalive = j.keepalive;
  return t;
}

// Reads the whole file, decodes it into RunJson and copies it into EngineConfig; every failure
// after opening is wrapped as "cannot read PATH".
Result<engine::EngineConfig> read_config(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error(fmt::format("cannot read {}", path), {"cannot open the file"}));
  std::ostringstream text;
  text << in.rdbuf();
  auto run = records::decode_json<RunJson>(text.str());
  if (!run) return fail(run.error().to_error().context(fmt::format("cannot read {}", path)));
  engine::EngineConfig config;
  config.started_ms = run->started_ms;
  config.matcher = engine::GameMatcher(run->match.paths, run->match.processes);
  config.primary = run->primary;
  config.game_id = run->game_id;
  if (run->tunnel) {
    auto t = tunnel_config(*run->tunnel);
    if (!t) return fail(std::move(t.error()).context(fmt::format("cannot read {}", path)));
    config.tunnel = std::move(*t);
  }
  config.observe_only = run->observe_only;
  config.log_flows = run->log_flows;
  config.link_assist = run->link_assist;
  return config;
}

// Waits until `deadline` for one of `signals` (blocked in every thread); true when one came.
bool wait_for_stop_signal(const sigset_t& signals, std::chrono::steady_clock::time_point deadline) {
  // The remaining time is recomputed on each pass, so a wait cut short by EINTR does not push the
  // deadline back.
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                        .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
    // sigtimedwait returns the signal number on success; on a time-out it fails with EAGAIN, and
    // the loop's next check then returns false.
    if (::sigtimedwait(&signals, nullptr, &wait) > 0) return true;
    if (errno != EINTR && errno != EAGAIN) return false;
  }
}

// Exit code 2 marks bad arguments, apart from the 1 used for runtime errors.
int usage() {
  std::cerr << "usage: engine-run --config FILE [--seconds N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  std::optional<unsigned long> seconds;
  // A repeated flag overwrites the earlier value; an unknown argument, or a flag with no value
  // after it, ends in usage.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      unsigned long n = 0;
      // "--seconds 0" is accepted: the loop then breaks before its first wait, printing no status
      // line, only the end line.
      auto [next, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || next != v.data() + v.size()) return usage();
      seconds = n;
    } else {
      return usage();
    }
  }
  if (config_path.empty()) return usage();
  pomu::log::to_stderr();

  // The temporary registration lives in main's scope, so it stays in place until after the engine
  // has stopped and main returns.
  std::optional<platform::ndisrd::TemporaryRegistration> registration;
  if (!platform::ndisrd::registered_version()) {
    auto own = platform::ndisrd::TemporaryRegistration::create();
    if (!own) {
      std::cerr << fmt::format("Error: {:#}\n", own.error());
      return 1;
    }
    registration.emplace(std::move(*own));
  }

  auto config = read_config(config_path);
  if (!config) {
    std::cerr << fmt::format("Error: {:#}\n", config.error());
    return 1;
  }
  // SIGINT and SIGTERM are taken by the main thread's wait below: blocked before the
  // engine's threads start, so that they inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocking here, before Engine::start, lets the engine's threads inherit the mask, so a stop
  // signal is left pending for sigtimedwait rather than delivered to some other thread.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto engine = engine::Engine::start(std::move(*config));
  if (!engine) {
    std::cerr << fmt::format("Error: {:#}\n", engine.error());
    return 1;
  }

  // Tests time what the engine does right after start returns from this line.
  std::cerr << "engine-run: started" << std::endl;
  const auto started = std::chrono::steady_clock::now();
  // Deadlines advance by whole seconds from the start, so time spent printing does not make the
  // ticks drift.
  auto next = started;
  bool stop = false;
  while (!stop && engine->is_running()) {
    // With N = 3 the waits end at about 1, 2 and 3 s, each followed by a status line, and the
    // check at about 3 s breaks: three lines.
    if (seconds && std::chrono::steady_clock::now() - started >= std::chrono::seconds(*seconds)) {
      break;
    }
    next += std::chrono::seconds(1);
    // One wake-up a second: an idle session's cost is the engine's own. A run that ends by
    // itself is noticed at the next line.
    stop = wait_for_stop_signal(stop_signals, next);
    // A status line is printed even for the wait that a signal ended, so a stopped run still
    // reports its last state once.
    std::cout << records::encode_json(engine->status()) << std::endl;
  }
  // Reached on a signal, on the time limit, or when the engine stopped running by itself; stop
  // consumes the engine and returns the reason printed next.
  const auto end = std::move(*engine).stop();
  std::cout << fmt::format("end: {}", end) << std::endl;
  return 0;
}

// The `state` and `history` requests over the service's socket while a session runs: the
// session carries 900 seconds of history (the most a session keeps) and 12 game flows, the
// state's limit. The session's engine runs on the simulated driver with a silent relay on
// loopback; the flows are real ones, made by game packets pushed through the device.
// Reports the median and 99th percentile of single round trips.
//
// Goals on this machine class: state p99 below 2 ms, a 900-sample history below 5 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "engine/codec.h"
#include "ipc/pipe_request.h"
#include "ipc/pipe_server.h"
#include "platform/ndisrd/sim.h"
#include "platform/udp_socket.h"
#include "service/core.h"
#include "wireguard/keys.h"

namespace {

using namespace std::chrono_literals;
namespace service = pomu::service;
namespace engine = pomu::engine;
namespace records = pomu::records;
namespace sim = pomu::platform::ndisrd::sim;

// The simulated adapter is named after this GUID and best_interface_guid answers with it, so the
// engine picks that adapter for the session.
constexpr const char* kGuid = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
// Handle of the simulated adapter, used both when installing the sim and when the pusher feeds it
// frames.
constexpr std::uint64_t kAdapter = 7;
constexpr std::uint32_t kGamePid = 100;
// Flow i uses source port 50000 + i in both GameTables and game_frame, so all 12 frames resolve to
// the game's process.
constexpr int kFlows = 12;
// The resume state starts 900 seconds before now with one sample a second.
constexpr int kSamples = 900;

// Every UDP port of the game belongs to the game's process.
class GameTables final : public pomu::platform::OwnerTableSource {
 public:
  // Only the IPv4 UDP table gets rows; the other tables read as empty but still succeed.
  bool read(pomu::platform::OwnerTable table,
            std::vector<pomu::platform::OwnerRow>& rows) override {
    rows.clear();
    if (table != pomu::platform::OwnerTable::kUdp4) return true;
    for (int i = 0; i < kFlows; ++i) {
      rows.push_back({static_cast<std::uint16_t>(50000 + i), 0, kGamePid});
    }
    return true;
  }
  // The owner value is the pid itself, so every row resolves to kGamePid.
  std::uint32_t owner_pid(std::uint64_t owner) override {
    return static_cast<std::uint32_t>(owner);
  }
};

// Builds an 82-byte Ethernet frame: 14 bytes of header, 20 of IPv4, 8 of UDP and 40 zero bytes of
// payload. For flow 3 the source port 50003 is written as 0xC3, 0x53 and the destination port is
// 7003.
std::vector<std::uint8_t> game_frame(int flow) {
  std::vector<std::uint8_t> f(14 + 20 + 8 + 40, 0);
  // With byte 13 left zero, the EtherType is 0x0800.
  f[12] = 0x08;
  std::uint8_t* p = f.data() + 14;
  // Version 4 and a 5-word (20-byte) header; byte 3 is the low byte of total length 20 + 8 + 40 =
  // 68, and byte 8 is the TTL.
  p[0] = 0x45;
  p[3] = 68;
  p[8] = 64;
  p[9] = engine::kProtocolUdp;
  const std::uint8_t src[] = {192, 168, 1, 10}, dst[] = {198, 51, 100, 10};
  std::copy(std::begin(src), std::end(src), p + 12);
  std::copy(std::begin(dst), std::end(dst), p + 16);
  const int sport = 50000 + flow, dport = 7000 + flow;
  p[20] = static_cast<std::uint8_t>(sport >> 8);
  p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8);
  p[23] = static_cast<std::uint8_t>(dport);
  // UDP length 8 + 40 = 48, low byte only.
  p[25] = 48;
  // Checksums are computed over the 68-byte IP packet, after every header field is set.
  engine::fix_checksums(std::span<std::uint8_t>(p, 68));
  return f;
}

// Each request is timed on its own. On failure the loop stops, so no time is recorded for a failed
// round trip.
std::vector<double> round_trips(benchmark::State& state, const records::Request& request,
                                const std::filesystem::path& socket) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = pomu::ipc::pipe_request(request, socket);
    const auto end = std::chrono::steady_clock::now();
    if (!reply) {
      state.SkipWithError(reply.error().chain().c_str());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  return micros;
}

// The median takes the upper middle for even counts (1000 samples give index 500). The p99 index
// is size*99/100, capped at the last sample: 1000 samples give 990, 50 give 49.
void report(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// One service with a running session for the whole program.
struct World {
  std::filesystem::path dir;
  std::shared_ptr<sim::Sim> sim;
  // Bound in the constructor to a kernel-chosen loopback port. That port is both the device
  // endpoint and the resolve answer, so the session's tunnel traffic stays on this machine.
  pomu::platform::UdpSocket relay = std::move(*pomu::platform::UdpSocket::create_ipv4());
  std::shared_ptr<service::Core> core;
  pomu::ipc::PipeServerOptions options;
  std::jthread server, pusher;
  // Set when setup stops early; each benchmark then skips with it.
  std::string error;

  World() {
    char pattern[] = "/tmp/pomu-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error = "no temporary folder";
      return;
    }
    dir = pattern;
    sim = sim::Sim::install({{.name = fmt::format("\\DEVICE\\{}", kGuid), .handle = kAdapter}});
    (void)relay.bind({{127, 0, 0, 1}, 0});
    const auto port = relay.local_endpoint()->port;

    // The owner lookup reports this file as the process path, and paths.json maps the game id used
    // by start_session to it.
    const auto program = dir / "games" / "MapleStory.exe";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "MZ";
    const auto data = dir / "Pomu";
    std::filesystem::create_directories(data);
    // Each call makes a new key, so the private and preshared keys differ.
    auto key = [] { return pomu::wg::encode_key(pomu::wg::generate_private_key().bytes()); };
    service::Device device{.name = "desk",
                           .device_id = "d",
                           .token = "t",
                           .private_key = key(),
                           .preshared_key = key(),
                           .server_public_key = pomu::wg::encode_key(
                               pomu::wg::public_key(pomu::wg::generate_private_key())),
                           .address = "10.8.3.17",
                           .dns = "10.8.3.1",
                           .mtu = 1420,
                           .keepalive = 25,
                           .endpoint = fmt::format("127.0.0.1:{}", port),
                           .api = "https://127.0.0.1:9",
                           .email = "a@b.c"};
    // Both files are in the data folder before Core::load opens it.
    std::ofstream(data / "device.json") << records::encode_json(device);
    std::ofstream(data / "paths.json")
        << records::encode_json(service::GamePaths{{"maplestory-classic-world", program.string()}});

    auto settings = service::default_settings();
    auto system = service::CoreSystem::real(settings);
    system.driver_version = [] { return std::optional<std::string>("3.6.2"); };
    system.engine_system = [program] {
      engine::EngineSystem s;
      // Whatever the destination, routing goes to the simulated adapter.
      s.best_interface_guid = [](pomu::Ipv4Address) -> pomu::Result<std::string> {
        return std::string(kGuid);
      };
      // Owners come from GameTables, and every pid maps to the game program's path.
      s.make_owners = [program] {
        return engine::ProcessOwners(
            std::make_unique<GameTables>(),
            [program](std::uint32_t) { return std::optional<std::string>(program.string()); },
            [] { return std::chrono::steady_clock::now(); });
      };
      return s;
    };
    // Nothing leaves the machine: every backend call fails at once.
    system.backend.resolve = [port](std::string_view) {
      return pomu::Result<std::vector<pomu::SocketAddress>>(
          std::vector<pomu::SocketAddress>{{pomu::Ipv4Address{{127, 0, 0, 1}}, port}});
    };
    system.backend.heartbeat = [](auto&&...) -> pomu::Result<service::HeartbeatResponse> {
      return pomu::fail("offline");
    };
    system.backend.update_manifest = [] -> pomu::Result<records::UpdateInfo> {
      return pomu::fail("offline");
    };
    core = service::Core::load(service::DataDir::open(data), false, settings, std::move(system));

    // Sample i is at started_ms + i*1000, so the last one is one second before now. game_ping is
    // missing for every fifth sample (180 of 900), and loss cycles 0, 1, 2.
    service::ResumeState resume{.started_ms = engine::unix_millis_now() - kSamples * 1000};
    for (int i = 0; i < kSamples; ++i) {
      resume.samples.push_back(
          records::Sample{.t_ms = *resume.started_ms + static_cast<std::uint64_t>(i) * 1000,
                          .node_ping = 31.25f + static_cast<float>(i % 7),
                          .game_ping = i % 5 ? std::optional<float>(48.5f) : std::nullopt,
                          .loss = static_cast<float>(i % 3),
                          .jitter = 1.75f,
                          .rx_bps = 182'334.0 + i,
                          .tx_bps = 40'960.0 + i});
    }
    // A failed start returns before any thread exists, so neither the pusher nor the server runs.
    if (auto started = core->start_session("maplestory-classic-world", std::move(resume));
        !started) {
      error = started.error().chain();
      return;
    }
    // The thread holds its own copy of the sim pointer and pushes one frame per flow every 100 ms,
    // which keeps the flows alive.
    pusher = std::jthread([s = sim](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (int i = 0; i < kFlows; ++i) s->push(kAdapter, game_frame(i));
        std::this_thread::sleep_for(100ms);
      }
    });
    // Waits at most about 10 seconds for all 12 flows. If they don't appear it goes on anyway, and
    // the flows counter shows the shortfall.
    for (int i = 0; i < 100; ++i) {
      auto reply = core->handle(records::request::State{}, {});
      const auto& st = std::get<records::response::State>(reply).state;
      if (st.session && st.session->flows.size() == kFlows) break;
      std::this_thread::sleep_for(100ms);
    }
    options.path = dir / "run" / "pomu-service";
    // The handler keeps its own shared pointer to the core.
    server = std::jthread([this](std::stop_token stop) {
      (void)pomu::ipc::pipe_server(
          [core = core](const records::Request& request,
                        const pomu::platform::PeerCredentials& asker) {
            return core->handle(request, asker);
          },
          options, stop);
    });
    // Waits up to 1000 × 2 ms for the socket file to appear.
    for (int i = 0; i < 1000 && !std::filesystem::exists(options.path); ++i) {
      std::this_thread::sleep_for(2ms);
    }
  }
};

World& world() {
  static World* const w = new World;  // threads of the service outlive main's statics
  return *w;
}

void BM_StateDuringSession(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  // A direct call outside the timed loop supplies the flows and reply-size counters; only the
  // socket round trips are timed.
  auto reply = w.core->handle(records::request::State{}, {});
  const auto& st = std::get<records::response::State>(reply).state;
  state.counters["flows"] = st.session ? static_cast<double>(st.session->flows.size()) : 0;
  state.counters["bytes"] = static_cast<double>(records::encode_response(reply).size());
  report(state, round_trips(state, records::request::State{}, w.options.path));
}
BENCHMARK(BM_StateDuringSession)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_HistoryDuringSession(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  // Given a session resumed with 900 samples, the samples counter shows how many the history reply
  // carries.
  auto reply = w.core->handle(records::request::History{}, {});
  state.counters["samples"] =
      static_cast<double>(std::get<records::response::History>(reply).samples.size());
  state.counters["bytes"] = static_cast<double>(records::encode_response(reply).size());
  report(state, round_trips(state, records::request::History{}, w.options.path));
}
BENCHMARK(BM_HistoryDuringSession)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Unknown flags end the program with status 1 before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("goals: state p99 below 2000 us, history of 900 samples below 5000 us\n");
  std::error_code ignored;
  // If no benchmark ran, world() builds the World here first, starting the session just so the
  // folder can be removed.
  if (!world().dir.empty()) std::filesystem::remove_all(world().dir, ignored);
  // The session's engine and the pipe server still run: end without static teardown.
  std::fflush(nullptr);
  std::_Exit(0);
}

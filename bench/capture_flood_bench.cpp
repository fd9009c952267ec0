// A flood of new flows through the capture thread's decision, on this machine's real
// socket tables (1,000 loopback TCP connections and 1,000 UDP sockets opened here). The
// flood is what a port scan of this PC makes the kernel send: a reset to the scanner from
// every probed port, each one a new flow that no process owns.
//
//   NewFlow/tables        one new flow decided by reading the owner tables (a socket-diag
//                         dump of every table; the only way before single-socket questions)
//   NewFlow/socket        one new flow decided by asking for its one socket
//   Batch/tables          a batch of 255 flood packets then one packet of the game's known
//                         flow, without a budget: the time the game's packet waits
//   Batch/socket          the same with single-socket questions and the batch budget, as
//                         the capture thread runs it
//
// Lower is better; the batch figures are the stall a flood adds to the game's packets.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/capture.h"
#include "engine/shared.h"
#include "platform/ndisrd/sim.h"
#include "platform/owner_tables.h"
#include "platform/tests/loopback.h"

namespace {

using namespace pomu;
using namespace pomu::engine;

constexpr std::uint64_t kAdapter = 7;
const Ipv4Address kPc{{192, 168, 1, 10}};
const Ipv4Address kScanner{{203, 0, 113, 66}};
const Ipv4Address kGameServer{{198, 51, 100, 10}};

// Sockets kept open for the whole run, so the tables hold what a busy desktop's do.
class Sockets {
 public:
  Sockets() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4096) {
      limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto any = platform::testing::loopback_v4(0);
    ::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    ::listen(listener, 1024);
    socklen_t length = sizeof(any);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length);
    fds_.push_back(listener);
    for (int i = 0; i < 500; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
        throw std::runtime_error("cannot connect");
      }
      fds_.push_back(client);
      fds_.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    for (int i = 0; i < 1000; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const auto a = platform::testing::loopback_v4(0);
      ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
      fds_.push_back(fd);
    }
  }
  ~Sockets() {
    const linger reset{1, 0};
    for (int fd : fds_) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      ::close(fd);
    }
  }

 private:
  std::vector<int> fds_;
};

// The system's tables without single-socket questions: every new flow reads the tables.
class TablesOnly final : public platform::OwnerTableSource {
 public:
  bool read(platform::OwnerTable table, std::vector<platform::OwnerRow>& rows) override {
    return system_->read(table, rows);
  }
  std::uint32_t owner_pid(std::uint64_t owner) override { return system_->owner_pid(owner); }

 private:
  std::unique_ptr<platform::OwnerTableSource> system_ = platform::system_owner_tables();
};

std::vector<std::uint8_t> frame(Ipv4Address dst, std::uint16_t sport, std::uint16_t dport,
                                std::uint8_t protocol, std::uint8_t flags) {
  const std::size_t l4 = protocol == kProtocolTcp ? 20 : 8;
  std::vector<std::uint8_t> f(14 + 20 + l4, 0);
  f[12] = 0x08;
  auto ip = std::span(f).subspan(14);
  ip[0] = 0x45;
  ip[3] = static_cast<std::uint8_t>(20 + l4);
  ip[8] = 64;
  ip[9] = protocol;
  std::copy(kPc.octets.begin(), kPc.octets.end(), ip.begin() + 12);
  std::copy(dst.octets.begin(), dst.octets.end(), ip.begin() + 16);
  ip[20] = static_cast<std::uint8_t>(sport >> 8);
  ip[21] = static_cast<std::uint8_t>(sport);
  ip[22] = static_cast<std::uint8_t>(dport >> 8);
  ip[23] = static_cast<std::uint8_t>(dport);
  if (protocol == kProtocolTcp) {
    ip[32] = 0x50;
    ip[33] = flags;
  } else {
    ip[25] = 8;
  }
  fix_checksums(ip);
  return f;
}

struct Engine {
  std::shared_ptr<platform::ndisrd::sim::Sim> sim = platform::ndisrd::sim::Sim::install(
      {{.name = R"(\DEVICE\{6B29FC40-CA47-1067-B31D-00DD010662DA})", .handle = kAdapter}});
  std::unique_ptr<EngineShared> shared;
  std::optional<ProcessOwners> owners;
  std::uint32_t next_port = 1;

  explicit Engine(bool single_socket) {
    auto driver = FilterDriver::open("NDISRD");
    if (!driver) throw std::runtime_error("no simulated driver");
    shared = std::make_unique<EngineShared>(std::move(*driver));
    shared->adapter = kAdapter;
    shared->matcher = GameMatcher({}, {"MapleStory.exe"});
    if (single_socket) {
      owners.emplace();
    } else {
      owners.emplace(std::make_unique<TablesOnly>(), &process_image_path,
                     [] { return Clock::now(); });
    }
    // The game's flow, tunnelled before the flood began.
    const FlowKey game{kProtocolUdp, kPc, 50000, kGameServer, 7000};
    NatInfo nat;
    nat.protocol = kProtocolUdp;
    shared->flows.with([&](FlowTable& t) {
      t.insert_tunnel_flow(game, nat, std::make_shared<const std::string>("MapleStory.exe"),
                           Clock::now());
    });
  }

  // A reset to the scanner from the next probed port: a new flow every time.
  std::vector<std::uint8_t> flood_packet() {
    const std::uint32_t n = next_port++;
    const Ipv4Address scanner{{kScanner.octets[0], kScanner.octets[1], kScanner.octets[2],
                               static_cast<std::uint8_t>(n >> 16)}};
    return frame(scanner, static_cast<std::uint16_t>(n), 40000, kProtocolTcp, 0x14);
  }
};

Sockets& sockets() {
  static Sockets open;
  return open;
}

void BM_NewFlow(benchmark::State& state) {
  sockets();
  Engine e(state.range(0) == 1);
  std::vector<std::uint8_t> f;
  for (auto _ : state) {
    state.PauseTiming();
    f = e.flood_packet();
    state.ResumeTiming();
    benchmark::DoNotOptimize(handle_outbound(*e.shared, *e.owners, f));
  }
}

void BM_Batch(benchmark::State& state) {
  sockets();
  const bool single_socket = state.range(0) == 1;
  Engine e(single_socket);
  std::vector<std::vector<std::uint8_t>> batch(kCaptureBatch);
  std::uint64_t deferred = 0;
  std::uint64_t batches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i + 1 < batch.size(); ++i) batch[i] = e.flood_packet();
    batch.back() = frame(kGameServer, 50000, 7000, kProtocolUdp, 0);
    const auto before = e.shared->counters.deferred.load();
    state.ResumeTiming();
    std::optional<NewFlowBudget> budget;
    if (single_socket) budget = NewFlowBudget{Clock::now() + kNewFlowBudget};
    for (auto& f : batch)
      benchmark::DoNotOptimize(handle_outbound(*e.shared, *e.owners, f, budget));
    state.PauseTiming();
    deferred += e.shared->counters.deferred.load() - before;
    ++batches;
    state.ResumeTiming();
  }
  state.counters["held_per_batch"] = batches ? static_cast<double>(deferred) / batches : 0;
}

BENCHMARK(BM_NewFlow)->ArgName("single_socket")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Batch)
    ->ArgName("single_socket")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();

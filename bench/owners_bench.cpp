// Owner tables on a machine with N open sockets (half UDP, half the two ends of loopback
// TCP connections, all opened here): a refresh as the engine does it (socket-diag netlink
// dumps of the four tables into the port maps) against reading the same four tables as
// /proc/net text, printed as a ratio; and the cost of finding the process of a socket
// (the inode → process search through /proc/<pid>/fd) for a socket seen before, a new
// socket on a new descriptor, a new socket on a reused descriptor, and a first search
// with nothing known.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/owners.h"
#include "platform/owner_tables_linux.h"
#include "platform/tests/loopback.h"

namespace {

using namespace pomu;

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

std::uint64_t inode_of(int fd) {
  struct stat info {};
  ::fstat(fd, &info);
  return info.st_ino;
}

int udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto a = platform::testing::loopback_v4(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    throw std::runtime_error("cannot open a UDP socket");
  }
  return fd;
}

// N sockets kept open on loopback while the benchmarks of that size run.
class World {
 public:
  explicit World(std::size_t count) : count_(count) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = count + 1024;
    if (limit.rlim_cur < wanted) {
      limit.rlim_cur = wanted;
      if (limit.rlim_max < wanted) limit.rlim_max = wanted;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("descriptor limit");
    }
    for (std::size_t i = 0; i < count / 2; ++i) fds_.push_back(udp_socket());
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto any = platform::testing::loopback_v4(0);
    ::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    ::listen(listener, 1024);
    const auto server = platform::testing::loopback_v4(port_of(listener));
    fds_.push_back(listener);
    for (std::size_t i = 0; i < count / 4; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
        throw std::runtime_error("cannot connect");
      }
      fds_.push_back(client);
      fds_.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
  }
  ~World() {
    // Reset rather than close the connections: no time-wait sockets left behind to
    // swell the next run's tables.
    const linger reset{1, 0};
    for (int fd : fds_) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      ::close(fd);
    }
  }
  std::size_t count() const { return count_; }
  int first_udp() const { return fds_.front(); }

 private:
  std::size_t count_;
  std::vector<int> fds_;
};

World& world(std::size_t count) {
  static std::unique_ptr<World> current;
  if (!current || current->count() != count) {
    current.reset();
    current = std::make_unique<World>(count);
  }
  return *current;
}

void BM_RefreshOwnerTables(benchmark::State& state) {
  world(static_cast<std::size_t>(state.range(0)));
  engine::ProcessOwners owners;
  for (auto _ : state) owners.refresh_owner_tables();
}

void BM_ProcNetText(benchmark::State& state) {
  world(static_cast<std::size_t>(state.range(0)));
  std::vector<platform::OwnerRow> rows;
  std::string text;
  std::size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (auto table : {platform::OwnerTable::kTcp4, platform::OwnerTable::kTcp6,
                       platform::OwnerTable::kUdp4, platform::OwnerTable::kUdp6}) {
      (void)platform::read_proc_net_table(table, rows, text);
      total += rows.size();
    }
  }
  state.counters["rows"] = static_cast<double>(total);
}

void BM_OwnerOfKnownSocket(benchmark::State& state) {
  auto& w = world(static_cast<std::size_t>(state.range(0)));
  platform::SocketOwnerIndex index;
  const auto inode = inode_of(w.first_udp());
  index.pid_of(inode);
  for (auto _ : state) benchmark::DoNotOptimize(index.pid_of(inode));
}

// The engine's whole question for the first packet of a flow from a new socket: fresh
// tables, then the process of the row.
void BM_LookupNewSocketNewDescriptor(benchmark::State& state) {
  world(static_cast<std::size_t>(state.range(0)));
  engine::ProcessOwners owners;
  owners.owner_lookup(17, port_of(udp_socket()), 0);  // learn this process
  std::vector<int> opened;
  for (auto _ : state) {
    state.PauseTiming();
    opened.push_back(udp_socket());
    const auto port = port_of(opened.back());
    state.ResumeTiming();
    if (owners.owner_lookup(17, port, 0) != static_cast<std::uint32_t>(::getpid())) {
      state.SkipWithError("owner not found");
    }
  }
  for (int fd : opened) ::close(fd);
}

void BM_LookupNewSocketReusedDescriptor(benchmark::State& state) {
  world(static_cast<std::size_t>(state.range(0)));
  engine::ProcessOwners owners;
  int fd = udp_socket();
  owners.owner_lookup(17, port_of(fd), 0);
  for (auto _ : state) {
    state.PauseTiming();
    ::close(fd);
    fd = udp_socket();  // the lowest free descriptor: the one just closed
    const auto port = port_of(fd);
    state.ResumeTiming();
    if (owners.owner_lookup(17, port, 0) != static_cast<std::uint32_t>(::getpid())) {
      state.SkipWithError("owner not found");
    }
  }
  ::close(fd);
}

// Nothing known yet: every process newer than this one is searched first.
void BM_FirstSearch(benchmark::State& state) {
  auto& w = world(static_cast<std::size_t>(state.range(0)));
  const auto inode = inode_of(w.first_udp());
  std::uint64_t links = 0;
  for (auto _ : state) {
    platform::SocketOwnerIndex index;
    benchmark::DoNotOptimize(index.pid_of(inode));
    links = index.stats().links;
  }
  state.counters["links"] = static_cast<double>(links);
}

BENCHMARK(BM_RefreshOwnerTables)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcNetText)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnerOfKnownSocket)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupNewSocketNewDescriptor)
    ->Arg(100)
    ->Arg(10'000)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupNewSocketReusedDescriptor)
    ->Arg(100)
    ->Arg(10'000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstSearch)->Arg(100)->Arg(10'000)->Iterations(20)->Unit(benchmark::kMicrosecond);

// Prints the benchmarks as usual, then the /proc/net text time over the netlink refresh
// time for each socket count.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      times_[name.substr(0, slash)][name.substr(slash + 1)] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [count, netlink] : times_["BM_RefreshOwnerTables"]) {
      const auto text = times_["BM_ProcNetText"].find(count);
      if (text == times_["BM_ProcNetText"].end() || netlink <= 0) continue;
      std::printf("%s sockets: refresh over netlink %.1f us, /proc/net text %.1f us, ratio %.2f\n",
                  count.c_str(), netlink, text->second, text->second / netlink);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

// How long the nfqueue packet-filter device takes to switch diverting on and off on a busy
// machine: one busy loop per CPU this program may run on, an interface in a network
// namespace made here.
//
//   on   SET_ADAPTER_MODE 1 on a freshly opened device, as after the service starts or
//        resumes: its TUN, the sink's routes and rules, and the diverting chains;
//   off  SET_ADAPTER_MODE 0.
//
// Beside each, in the same run and alternating with it, the same switch made the way the
// device made it before, one iptables or ip process per rule (bench/process_rules.cpp).
// Prints p50 and p99 of each and the ratios. The goal is 20 ms p99 for each way.
//
// Run as root: build/bench/switch_bench [switches per way, default 100]

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_rules.h"
#include "platform/child_process.h"
#include "platform/control_device.h"
#include "platform/ndisrd/ndisrd_abi.h"
#include "platform/ndisrd/nfqueue_tun_linux.h"
#include "platform/ndisrd/registration.h"
#include "platform/routes.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace abi = pomu::platform::ndisrd;
using pomu::platform::DeviceHandle;

constexpr const char* kInterface = "sw0";
// The queue and routing table of the process-per-rule switch: nobody binds it.
constexpr std::uint16_t kOldQueue = 39999;
constexpr std::uint32_t kOldBypassToken = 0x12340000;
constexpr std::uint32_t kOldSeenToken = 0x56780000;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "switch_bench: %s\n", why.c_str());
  std::exit(1);
}

void run(const std::string& command) {
  auto done = pomu::platform::run_program({"/bin/sh", "-c", command});
  if (!done || done->code != 0) die(command + ": " + (done ? done->err : "cannot run"));
}

// A namespace with one interface that has an address and a default route, removed at exit.
struct World {
  std::string ns = "pomu-sw" + std::to_string(::getpid());
  World() {
    run("ip netns add " + ns);
    run("ip -n " + ns + " link add " + kInterface + " type veth peer sw1");
    run("ip -n " + ns + " link set sw1 up");
    run("ip -n " + ns + " addr add 10.77.0.2/24 dev " + kInterface);
    run("ip -n " + ns + " link set " + kInterface + " up && ip -n " + ns + " link set lo up");
    run("ip -n " + ns + " route add default via 10.77.0.1");
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) die("cannot enter " + ns);
    ::close(fd);
  }
  ~World() { (void)pomu::platform::run_program({"/bin/sh", "-c", "ip netns del " + ns}); }
};

// One spinning thread per CPU of this process's affinity mask.
class BusyLoops {
 public:
  BusyLoops() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &cpus)) continue;
      threads_.emplace_back([this, cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  std::size_t count() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

template <class T>
std::span<const std::uint8_t> bytes(const T& value) {
  return {reinterpret_cast<const std::uint8_t*>(&value), sizeof value};
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Today's switch: through the device, opened afresh for each pair of switches.
std::pair<double, double> device_switch() {
  auto device = DeviceHandle::open(abi::kDevicePath);
  if (!device) die("open: " + device.error().message());
  auto list = std::make_unique<abi::AdapterList>();
  if (!device->control(abi::kGetTcpipInterfaces, {},
                       {reinterpret_cast<std::uint8_t*>(list.get()), sizeof *list})) {
    die("adapter list");
  }
  std::uint64_t adapter = 0;
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(list->adapter_count, 32); ++i) {
    const std::string name(reinterpret_cast<const char*>(list->name[i]));
    if (name.ends_with(std::string("(") + kInterface + ")")) adapter = list->handle[i];
  }
  if (adapter == 0) die("no adapter for " + std::string(kInterface));
  abi::AdapterMode mode{.adapter_handle = adapter, .flags = abi::kModeDivertSent};
  auto start = Clock::now();
  if (!device->control(abi::kSetAdapterMode, bytes(mode), {})) die("cannot divert");
  const double on = milliseconds_since(start);
  mode.flags = abi::kModeNone;
  start = Clock::now();
  if (!device->control(abi::kSetAdapterMode, bytes(mode), {})) die("cannot stop diverting");
  return {on, milliseconds_since(start)};
}

// The same switch one process per rule: the sink of each family, then the chains of each.
std::pair<double, double> process_switch() {
  namespace nfq = pomu::platform::ndisrd::nfq;
  const std::string tun = std::string(nfq::kTunPrefix) + std::to_string(kOldQueue);
  auto fd = nfq::create_tun(tun);
  if (!fd) die("tun: " + fd.error().message());
  const bool ipv6 = ::access("/proc/thread-self/net/if_inet6", F_OK) == 0;
  auto start = Clock::now();
  if (!process_rules::install_sink("-4", tun, kOldQueue) ||
      (ipv6 && !process_rules::install_sink("-6", tun, kOldQueue)) ||
      !process_rules::install_rules("iptables", kOldQueue, kInterface, kOldBypassToken,
                                    kOldSeenToken) ||
      (ipv6 && !process_rules::install_rules("ip6tables", kOldQueue, kInterface, kOldBypassToken,
                                             kOldSeenToken))) {
    die("the process-per-rule switch failed");
  }
  const double on = milliseconds_since(start);
  start = Clock::now();
  const std::string chain = process_rules::chain_name(kOldQueue);
  process_rules::remove_chain("iptables", chain);
  if (ipv6) process_rules::remove_chain("ip6tables", chain);
  const double off = milliseconds_since(start);
  process_rules::remove_sink("-4", kOldQueue);
  if (ipv6) process_rules::remove_sink("-6", kOldQueue);
  return {on, off};
}

struct Spread {
  double p50 = 0;
  double p99 = 0;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
  };
  return {at(0.50), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "switch_bench: needs root (network namespaces, netfilter)\n");
    return 77;
  }
  const int switches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  ::setenv("POMU_FILTER_BACKEND", "nfqueue", 1);
  auto registration = abi::TemporaryRegistration::create();
  if (!registration) die(registration.error().chain());
  for (const char* tool : {"iptables", "ip6tables", "ip"}) {
    if (!process_rules::find_tool(tool)) die(std::string(tool) + " is not installed");
  }
  World world;
  std::vector<double> on, off, old_on, old_off;
  {
    BusyLoops busy;
    std::printf("switch_bench: %d switches each way, %zu busy loops\n", switches, busy.count());
    for (int i = 0; i < switches; ++i) {
      const auto [new_on, new_off] = device_switch();
      on.push_back(new_on);
      off.push_back(new_off);
      const auto [was_on, was_off] = process_switch();
      old_on.push_back(was_on);
      old_off.push_back(was_off);
    }
  }
  const auto line = [](const char* name, const std::vector<double>& today,
                       const std::vector<double>& before) {
    const Spread now = spread(today);
    const Spread then = spread(before);
    std::printf(
        "switch %-3s p50 %7.2f ms  p99 %7.2f ms   process per rule p50 %7.2f ms  p99 %7.2f ms   "
        "ratio p50 %.3f  p99 %.3f%s\n",
        name, now.p50, now.p99, then.p50, then.p99, now.p50 / then.p50, now.p99 / then.p99,
        now.p99 <= 20.0 ? "" : "   (over the 20 ms goal)");
  };
  line("on", on, old_on);
  line("off", off, old_off);
  return 0;
}

// What the nfqueue packet-filter device costs, side by side with the same traffic undiverted,
// between two network namespaces made here ("pc" runs the device, "peer" answers):
//
//   throughput  UDP packets per second through the device, read in batches of up to 256 and
//               sent back unchanged in one batch (as the engine's capture loop does for
//               direct flows), against the packets per second the peer receives with no
//               diversion; then the same read with every packet consumed (none given back, as
//               a tunnelled game's packets are), and with every other packet given back;
//   round trip  a UDP ping from pc to an echo in peer, median and 99th percentile, diverted
//               and not.
//
// Run as root: build/bench/ndisrd_bench [seconds per throughput run, default 2]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/udp.h"
#include "platform/child_process.h"
#include "platform/control_device.h"
#include "platform/event.h"
#include "platform/ndisrd/ndisrd_abi.h"
#include "platform/ndisrd/registration.h"
#include "platform/routes.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace abi = pomu::platform::ndisrd;
using pomu::platform::DeviceHandle;
using pomu::platform::Event;
using pomu::testing::ipv4;

// Prints the reason and ends the process with status 1. Every setup step calls it on failure, so
// no partial table is printed.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "ndisrd_bench: %s\n", why.c_str());
  std::exit(1);
}

// Commands go through /bin/sh so one call can chain steps with &&. A program that cannot start, or
// exits nonzero, ends the benchmark with its captured error text.
void run(const std::string& command) {
  auto done = pomu::platform::run_program({"/bin/sh", "-c", command});
  if (!done || done->code != 0) die(command + ": " + (done ? done->err : "cannot run"));
}

// setns moves only the calling thread into the namespace file that "ip netns add" created. Sockets
// opened afterwards belong to that namespace, wherever they are used later.
void enter(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) die("cannot enter " + ns);
  ::close(fd);
}

int udp_socket(const char* address, std::uint16_t port) {
  const int fd = pomu::testing::bound_udp_socket(address, port);
  if (fd < 0) die(std::string("bind: ") + std::strerror(errno));
  // SO_RCVBUFFORCE can raise the buffer to 8 MiB beyond the normal system limit, which needs root.
  // Its result is not checked, so if it fails the socket keeps its default size.
  const int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  return fd;
}

// Two namespaces and a veth between them, removed at exit.
struct World {
  std::string pc, peer;
  // The process id goes into the names so runs side by side do not collide. The veth names use pid
  // % 100000 to stay short, for example "nb12345a".
  World() {
    const std::string id = "pomu-nb" + std::to_string(::getpid());
    pc = id + "-pc";
    peer = id + "-peer";
    const std::string a = "nb" + std::to_string(::getpid() % 100000) + "a";
    const std::string b = "nb" + std::to_string(::getpid() % 100000) + "b";
    run("ip netns add " + pc + " && ip netns add " + peer);
    run("ip link add " + a + " address 02:00:00:78:00:02 netns " + pc + " type veth peer " + b +
        " address 02:00:00:78:00:01 netns " + peer);
    run("ip -n " + pc + " addr add 10.78.0.2/24 dev " + a + " && ip -n " + peer +
        " addr add 10.78.0.1/24 dev " + b);
    run("ip -n " + pc + " link set " + a + " up && ip -n " + peer + " link set " + b +
        " up && ip -n " + pc + " link set lo up && ip -n " + peer + " link set lo up");
    // Permanent neighbour entries on both sides mean no address resolution is needed during a
    // measurement.
    run("ip -n " + pc + " neigh replace 10.78.0.1 lladdr 02:00:00:78:00:01 nud permanent dev " + a);
    run("ip -n " + peer + " neigh replace 10.78.0.2 lladdr 02:00:00:78:00:02 nud permanent dev " +
        b);
  }
  // Deleting a namespace also removes the veth end inside it. Failures are ignored because nothing
  // more can be done at exit.
  ~World() {
    (void)pomu::platform::run_program({"/bin/sh", "-c", "ip netns del " + pc});
    (void)pomu::platform::run_program({"/bin/sh", "-c", "ip netns del " + peer});
  }
};

// What the pump gives back of each batch it reads.
enum class GiveBack { kAll, kNone, kEveryOther };

// The device diverting the veth, and a thread that reads every packet and gives back some.
class Pump {
 public:
  // The setup runs in this order: open the device, find the adapter, bind the wake-up event,
  // switch the adapter to diverting sent packets, and only then start the reading thread. That way
  // loop() sees device_, event_ and adapter_ already set.
  explicit Pump(GiveBack give_back) : give_back_(give_back) {
    auto device = DeviceHandle::open(abi::kDevicePath);
    if (!device) die("open: " + device.error().message());
    device_.emplace(std::move(*device));
    // This looks up the interface of the route to the peer address. It runs in the pc namespace,
    // which is the one main has entered by the time any Pump is built.
    auto guid = pomu::platform::best_interface_guid({10, 78, 0, 1});
    if (!guid) die(guid.error().message());
    auto list = std::make_unique<abi::AdapterList>();
    if (!device_->control(abi::kGetTcpipInterfaces, {},
                          {reinterpret_cast<std::uint8_t*>(list.get()), sizeof *list})) {
      die("adapter list");
    }
    // At most 32 entries are read, whatever adapter_count says. If several names contain the GUID,
    // the last one wins. If none does, adapter_ stays 0 and the constructor dies.
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(list->adapter_count, 32); ++i) {
      if (std::string(reinterpret_cast<const char*>(list->name[i])).find(*guid) !=
          std::string::npos) {
        adapter_ = list->handle[i];
      }
    }
    if (adapter_ == 0) die("no adapter for " + *guid);
    auto event = Event::create();
    if (!event) die("event");
    event_.emplace(std::move(*event));
    abi::AdapterEvent bind{.adapter_handle = adapter_, .event_handle = event_->native_handle()};
    abi::AdapterMode mode{.adapter_handle = adapter_, .flags = abi::kModeDivertSent};
    if (!device_->control(abi::kSetEvent, bytes(bind), {}) ||
        !device_->control(abi::kSetAdapterMode, bytes(mode), {})) {
      die("cannot divert");
    }
    thread_ = std::thread([this] { loop(); });
  }

  // Once stop_ is set, the thread notices within one 50 ms wait. The mode is reset only after the
  // join, so no read overlaps with switching diversion off.
  ~Pump() {
    stop_ = true;
    thread_.join();
    abi::AdapterMode mode{.adapter_handle = adapter_, .flags = abi::kModeNone};
    (void)device_->control(abi::kSetAdapterMode, bytes(mode), {});
  }

  // This counts every packet read, whether it was given back or consumed.
  std::uint64_t handled() const { return handled_; }

 private:
  template <class T>
  static std::span<const std::uint8_t> bytes(const T& value) {
    return {reinterpret_cast<const std::uint8_t*>(&value), sizeof value};
  }

  // Each wake-up, or each 50 ms timeout, resets the event and then drains the device. It keeps
  // reading until a read fails or returns no packets, so packets that arrive during the drain are
  // not left waiting for the next signal.
  void loop() {
    std::vector<abi::PacketBuffer> buffers(abi::kMultiRequestPackets);
    auto read = std::make_unique<abi::MultiPacketRequest>();
    auto send = std::make_unique<abi::MultiPacketRequest>();
    while (!stop_) {
      (void)event_->wait(50ms);
      (void)event_->reset();
      for (;;) {
        *read = {.adapter_handle = adapter_, .packet_count = abi::kMultiRequestPackets};
        for (std::size_t i = 0; i < buffers.size(); ++i) {
          read->buffers[i] = reinterpret_cast<std::uintptr_t>(&buffers[i]);
        }
        auto io = std::span(reinterpret_cast<std::uint8_t*>(read.get()), sizeof *read);
        if (!device_->control(abi::kReadPackets, io, io) || read->success_count == 0) break;
        *send = *read;
        send->packet_count = 0;
        for (std::uint32_t i = 0; i < read->success_count; ++i) {
          if (give_back_ == GiveBack::kAll || (give_back_ == GiveBack::kEveryOther && i % 2 == 0)) {
            send->buffers[send->packet_count++] = read->buffers[i];
          }
        }
        if (send->packet_count > 0) {
          (void)device_->control(abi::kSendPacketsToAdapter, bytes(*send), {});
        }
        // This is atomic because main reads it through handled() while the loop is still running.
        handled_ += read->success_count;
      }
    }
  }

  std::optional<DeviceHandle> device_;
  std::optional<Event> event_;
  std::uint64_t adapter_ = 0;
  GiveBack give_back_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> handled_ = 0;
  std::thread thread_;
};

struct Blast {
  double sent_pps = 0;
  double received_pps = 0;
};

// One sender floods small datagrams for `duration`; the peer counts what arrives.
Blast blast(const World& world, std::chrono::seconds duration, std::uint16_t port) {
  // The receiving socket is opened inside the peer namespace. The thread then returns to pc for
  // the sender, and it stays in pc when blast returns, ready for the next run.
  enter(world.peer);
  const int receiver = udp_socket("10.78.0.1", port);
  enter(world.pc);
  const int sender = udp_socket("10.78.0.2", static_cast<std::uint16_t>(port + 1));
  const auto to = ipv4("10.78.0.1", port);
  // Connecting fixes the destination, so the mmsghdr entries below need no address of their own.
  if (::connect(sender, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) die("connect");

  std::atomic<bool> sending = true;
  std::atomic<std::uint64_t> received = 0;
  std::thread counter([&] {
    std::array<char, 2048> buffer{};
    for (;;) {
      pollfd entry{.fd = receiver, .events = POLLIN, .revents = 0};
      // The counter stops only when a 200 ms poll finds nothing after sending has ended. Datagrams
      // still in flight at the end are therefore counted.
      if (::poll(&entry, 1, 200) <= 0) {
        if (!sending) return;
        continue;
      }
      while (::recv(receiver, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) ++received;
    }
  });

  // All 64 messages point at the same zeroed 64-byte payload, so each sendmmsg call offers 64
  // identical datagrams.
  std::array<char, 64> payload{};
  std::array<mmsghdr, 64> messages{};
  std::array<iovec, 64> vectors{};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    vectors[i] = {.iov_base = payload.data(), .iov_len = payload.size()};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  const auto end = start + duration;
  while (Clock::now() < end) {
    const int n = ::sendmmsg(sender, messages.data(), messages.size(), 0);
    if (n > 0) sent += static_cast<std::uint64_t>(n);
  }
  // Both rates divide by the measured elapsed time, not the requested duration.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sending = false;
  counter.join();
  ::close(sender);
  ::close(receiver);
  return {.sent_pps = static_cast<double>(sent) / seconds,
          .received_pps = static_cast<double>(received) / seconds};
}

struct RoundTrip {
  double median_us = 0;
  double p99_us = 0;
};

// Only one ping is ever in flight: each send waits up to 1 s for its echo before the next. Of
// count + 100 pings, the first 100 are not recorded.
RoundTrip ping(const World& world, int count, std::uint16_t port) {
  enter(world.peer);
  const int echo = udp_socket("10.78.0.1", port);
  enter(world.pc);
  const int client = udp_socket("10.78.0.2", static_cast<std::uint16_t>(port + 1));
  const auto to = ipv4("10.78.0.1", port);
  if (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) die("connect");
  std::atomic<bool> running = true;
  std::thread server([&] {
    std::array<char, 256> buffer{};
    sockaddr_in from{};
    while (running) {
      pollfd entry{.fd = echo, .events = POLLIN, .revents = 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      socklen_t size = sizeof from;
      const ssize_t n = ::recvfrom(echo, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &size);
      if (n > 0) {
        ::sendto(echo, buffer.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<const sockaddr*>(&from), size);
      }
    }
  });
  std::vector<double> samples;
  std::array<char, 32> buffer{};
  for (int i = 0; i < count + 100; ++i) {
    const auto start = Clock::now();
    if (::send(client, buffer.data(), buffer.size(), 0) < 0) die("send");
    pollfd entry{.fd = client, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 1000) <= 0) die("a ping got no answer within 1 s");
    (void)::recv(client, buffer.data(), buffer.size(), 0);
    if (i >= 100) {  // the first ones warm caches up
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  running = false;
  server.join();
  ::close(client);
  ::close(echo);
  std::sort(samples.begin(), samples.end());
  // After sorting, the indices pick the percentiles. For example, with 2000 samples the median is
  // samples[1000] and the 99th percentile is samples[1980].
  return {.median_us = samples[samples.size() / 2], .p99_us = samples[samples.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "ndisrd_bench: needs root (network namespaces, netfilter queue)\n");
    return 77;
  }
  // A missing argument gives 2 s. A zero, negative or non-numeric argument is raised to 1 s.
  const std::chrono::seconds duration(argc > 1 ? std::max(1, std::atoi(argv[1])) : 2);
  ::setenv("POMU_FILTER_BACKEND", "nfqueue", 1);
  // The registration is created after the backend variable is set, and it is kept alive until main
  // returns.
  auto registration = pomu::platform::ndisrd::TemporaryRegistration::create();
  if (!registration) {
    std::fprintf(stderr, "ndisrd_bench: %s\n", registration.error().chain().c_str());
    return 1;
  }
  World world;
  enter(world.pc);

  // The undiverted baselines run before any Pump exists. Each run uses its own port and the port
  // above it.
  const Blast plain = blast(world, duration, 9000);
  const RoundTrip plain_rtt = ping(world, 2000, 9100);
  Blast diverted;
  RoundTrip diverted_rtt;
  // Packets per second read by the device, by what the pump gives back.
  const auto device_rate = [&](GiveBack give_back, std::uint16_t port, Blast* blasted) {
    Pump pump(give_back);
    const auto start = Clock::now();
    const Blast result = blast(world, duration, port);
    if (blasted) *blasted = result;
    const double pps = static_cast<double>(pump.handled()) /
                       std::chrono::duration<double>(Clock::now() - start).count();
    if (give_back == GiveBack::kAll) diverted_rtt = ping(world, 2000, 9300);
    return pps;
  };
  const double device_pps = device_rate(GiveBack::kAll, 9200, &diverted);
  const double consumed_pps = device_rate(GiveBack::kNone, 9400, nullptr);
  const double alternate_pps = device_rate(GiveBack::kEveryOther, 9500, nullptr);

  std::printf("nfqueue device, veth between two namespaces, 64-byte UDP payloads\n");
  std::printf("%-34s %14s %14s %8s\n", "", "undiverted", "device", "ratio");
  // Each ratio is the device's rate over the undiverted rate at the peer. A value of 1.00 means
  // the device kept pace with plain delivery.
  std::printf("%-34s %14.0f %14.0f %8.2f\n", "packets/s (peer / read+send back)",
              plain.received_pps, device_pps, device_pps / plain.received_pps);
  std::printf("%-34s %14.0f %14.0f %8.2f\n", "packets/s (read, none given back)",
              plain.received_pps, consumed_pps, consumed_pps / plain.received_pps);
  std::printf("%-34s %14.0f %14.0f %8.2f\n", "packets/s (read, every other back)",
              plain.received_pps, alternate_pps, alternate_pps / plain.received_pps);
  std::printf("%-34s %14.1f %14.1f %8.2f\n", "UDP ping median (us)", plain_rtt.median_us,
              diverted_rtt.median_us, diverted_rtt.median_us / plain_rtt.median_us);
  std::printf("%-34s %14.1f %14.1f %8.2f\n", "UDP ping p99 (us)", plain_rtt.p99_us,
              diverted_rtt.p99_us, diverted_rtt.p99_us / plain_rtt.p99_us);
  // This is the extra time per round trip that diversion adds, taken as the difference of the two
  // medians.
  std::printf("added round trip (median): %.1f us\n", diverted_rtt.median_us - plain_rtt.median_us);
  // The offered rates show whether a slower sender, rather than the device, limited a throughput
  // figure.
  std::printf(
      "(the sender offered %.0f packets/s undiverted and %.0f diverted; the peer received "
      "%.0f/s diverted)\n",
      plain.sent_pps, diverted.sent_pps, diverted.received_pps);
  return 0;
}

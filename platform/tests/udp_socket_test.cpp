#include "platform/udp_socket.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pomu::platform {
namespace {

using namespace std::chrono_literals;

// How long a test waits for a datagram or report it expects: a bound for a busy machine,
// never the time it should take.
constexpr std::chrono::milliseconds kPatience = 20s;

// The destination-unreachable reports this network namespace has received so far.
std::uint64_t unreachable_reports() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (!names.starts_with("Icmp:")) continue;
    std::istringstream name_words(names), value_words(values);
    std::string name, value;
    while (name_words >> name && value_words >> value) {
      if (name == "InDestUnreachs") return std::stoull(value);
    }
  }
  return 0;
}

std::size_t read_limit(const std::string& path) {
  std::ifstream file(path);
  std::size_t value = 0;
  file >> value;
  return value;
}

struct BufferCase {
  const char* name;
  const char* limit_path;
  Result<std::size_t> (UdpSocket::*set)(std::size_t);
};

const BufferCase kBufferCases[] = {
    {"receive", "/proc/sys/net/core/rmem_max", &UdpSocket::set_receive_buffer},
    {"send", "/proc/sys/net/core/wmem_max", &UdpSocket::set_send_buffer},
};

// A size above the system's limit: privilege lifts the limit, and without it the caller
// learns how much it really got instead of believing it got what it asked for.
TEST(UdpSocketBuffers, PrivilegeLiftsTheSystemLimitAndTheGrantedSizeIsReported) {
  for (const auto& c : kBufferCases) {
    SCOPED_TRACE(c.name);
    const std::size_t limit = read_limit(c.limit_path);
    ASSERT_GT(limit, 0u);
    const std::size_t wanted = limit + (1 << 20);

    if (::geteuid() == 0) {
      auto socket = UdpSocket::create_ipv4();
      ASSERT_TRUE(socket);
      auto granted = ((*socket).*c.set)(wanted);
      ASSERT_TRUE(granted) << granted.error().message();
      EXPECT_EQ(*granted, wanted);
    }

    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::size_t granted = 0;
      if (::geteuid() != 0 ||
          (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0)) {
        auto socket = UdpSocket::create_ipv4();
        if (socket) {
          auto got = ((*socket).*c.set)(wanted);
          if (got) granted = *got;
        }
      }
      [[maybe_unused]] auto n = ::write(result[1], &granted, sizeof granted);
      ::_exit(0);
    }
    ::close(result[1]);
    std::size_t granted = 0;
    EXPECT_EQ(::read(result[0], &granted, sizeof granted), static_cast<ssize_t>(sizeof granted));
    ::close(result[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(granted, limit) << "an unprivileged socket gets the limit, and says so";
  }
}

// Datagram i: its index in the first two bytes, then its size's worth of the index's byte.
std::vector<std::uint8_t> numbered(std::size_t index, std::size_t size) {
  std::vector<std::uint8_t> d(size, static_cast<std::uint8_t>(index));
  if (size >= 2) {
    d[0] = static_cast<std::uint8_t>(index >> 8);
    d[1] = static_cast<std::uint8_t>(index);
  }
  return d;
}

std::vector<std::size_t> sizes_of(std::initializer_list<std::pair<std::size_t, std::size_t>> runs) {
  std::vector<std::size_t> sizes;
  for (const auto& [count, size] : runs) sizes.insert(sizes.end(), count, size);
  return sizes;
}

struct SendManyCase {
  const char* name;
  std::vector<std::size_t> sizes;
  bool refuse_segments;  // the socket sends without checksums, which the system won't segment
  std::vector<std::size_t> refused;  // datagrams the system refuses one by one
};

// Larger than any UDP datagram over IPv4: refused on its own.
constexpr std::size_t kTooLong = 65'508;

// Sizes that make the batching go wrong where it can: runs with a shorter datagram after
// them (which may end a segmented send) and a longer one (which may not), a run past 64 KiB
// and one past the segment limit, an empty datagram, runs across the 64-datagram chunk.
const std::vector<std::size_t> kMixed = sizes_of({{3, 96},
                                                  {1, 64},
                                                  {2, 200},
                                                  {1, 1},
                                                  {1, 1456},
                                                  {50, 1456},
                                                  {2, 90},
                                                  {1, 0},
                                                  {1, 90},
                                                  {70, 32},
                                                  {1, 33},
                                                  {1, 31},
                                                  {5, 1200}});

// What a batch of datagrams should be on the wire: each one whole, in order, whatever runs
// the sender made of them, and whether or not the system segments them.
TEST(UdpSocketSendMany, EveryDatagramArrivesWholeAndInOrder) {
  std::vector<std::size_t> with_a_refusal = sizes_of({{4, 1000}});
  with_a_refusal.insert(with_a_refusal.begin() + 2, kTooLong);
  const SendManyCase cases[] = {
      {"mixed sizes", kMixed, false, {}},
      {"mixed sizes, segmentation refused", kMixed, true, {}},
      {"one datagram", {120}, false, {}},
      {"a refused datagram in a run", with_a_refusal, false, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto receiver = UdpSocket::create_ipv4();
    auto sender = UdpSocket::create_ipv4();
    ASSERT_TRUE(receiver && sender);
    ASSERT_TRUE(receiver->bind({{127, 0, 0, 1}, 0}));
    (void)receiver->set_receive_buffer(4 << 20);
    ASSERT_TRUE(receiver->set_receive_timeout(kPatience));
    ASSERT_TRUE(sender->connect(*receiver->local_endpoint()));
    if (c.refuse_segments) {
      ASSERT_TRUE(sender->send_without_checksums_for_testing());
    }

    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) sent.push_back(numbered(i, c.sizes[i]));
    std::vector<std::span<const std::uint8_t>> spans(sent.begin(), sent.end());

    std::vector<std::vector<std::uint8_t>> received;
    // Waits generously for every datagram that should come, then briefly for any more.
    const std::size_t coming = c.sizes.size() - c.refused.size();
    std::thread reader([&] {
      std::vector<std::uint8_t> buffer(70'000);
      for (;;) {
        if (received.size() == coming) (void)receiver->set_receive_timeout(500ms);
        const auto n = receiver->receive(buffer);
        if (!n) return;  // nothing more within the time-out
        received.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    });
    const std::size_t taken = sender->send_many(spans);
    reader.join();

    std::vector<std::vector<std::uint8_t>> expected;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (std::find(c.refused.begin(), c.refused.end(), i) == c.refused.end()) {
        expected.push_back(sent[i]);
      }
    }
    EXPECT_EQ(taken, expected.size());
    ASSERT_EQ(received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(received[i], expected[i]) << "datagram " << i << " of " << expected.size();
    }
    // A refusal is remembered: later batches do not ask again.
    EXPECT_EQ(sender->segments_sends(), !c.refuse_segments);
  }
}

// A connected socket learns of an earlier datagram's "port unreachable" at its next send,
// which the system then fails without sending: that report must not cost the datagrams of
// the batch that happens to come next.
TEST(UdpSocketSendMany, AnEarlierDatagramsRefusalCostsNoLaterDatagram) {
  for (const std::size_t count : {1u, 3u}) {
    SCOPED_TRACE(fmt::format("{} datagrams", count));
    UdpEndpoint closed;
    {
      auto probe = UdpSocket::create_ipv4();
      ASSERT_TRUE(probe && probe->bind({{127, 0, 0, 1}, 0}));
      closed = *probe->local_endpoint();
    }
    auto sender = UdpSocket::create_ipv4();
    ASSERT_TRUE(sender && sender->connect(closed));
    const std::uint64_t reports = unreachable_reports();
    ASSERT_TRUE(sender->send(numbered(0, 40)));  // to no one: the report comes back
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (unreachable_reports() == reports && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    auto receiver = UdpSocket::create_ipv4();
    ASSERT_TRUE(receiver && receiver->bind(closed));
    ASSERT_TRUE(receiver->set_receive_timeout(std::chrono::milliseconds(500)));

    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 1; i <= count; ++i) sent.push_back(numbered(i, 100));
    std::vector<std::span<const std::uint8_t>> spans(sent.begin(), sent.end());
    EXPECT_EQ(sender->send_many(spans), count);
    std::vector<std::uint8_t> buffer(2048);
    for (const auto& expected : sent) {
      const auto n = receiver->receive(buffer);
      ASSERT_TRUE(n) << "a datagram was lost";
      EXPECT_EQ(std::vector(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)),
                expected);
    }
  }
}

// What the receiving side makes of the same batches: every datagram whole and in order,
// whether the system coalesced runs of them into one message or not (on loopback, a
// segmented send reaches a coalescing socket as one message).
TEST(UdpSocketReceiveMany, EveryDatagramComesOutWholeAndInOrder) {
  for (const bool coalesced : {true, false}) {
    SCOPED_TRACE(coalesced ? "coalescing receiver" : "plain receiver");
    auto receiver = UdpSocket::create_ipv4();
    auto sender = UdpSocket::create_ipv4();
    ASSERT_TRUE(receiver && sender);
    ASSERT_TRUE(receiver->bind({{127, 0, 0, 1}, 0}));
    (void)receiver->set_receive_buffer(4 << 20);
    ASSERT_TRUE(receiver->set_receive_timeout(std::chrono::milliseconds(300)));
    if (coalesced) {
      ASSERT_TRUE(receiver->receive_coalesced());
    }
    ASSERT_TRUE(sender->connect(*receiver->local_endpoint()));

    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < kMixed.size(); ++i) sent.push_back(numbered(i, kMixed[i]));
    const std::vector<std::span<const std::uint8_t>> spans(sent.begin(), sent.end());
    ASSERT_EQ(sender->send_many(spans), sent.size());

    std::vector<std::vector<std::uint8_t>> slots(UdpSocket::kReceiveBatch,
                                                 std::vector<std::uint8_t>(65'536));
    const std::vector<std::span<std::uint8_t>> buffers(slots.begin(), slots.end());
    std::vector<std::span<std::uint8_t>> datagrams;
    std::vector<std::vector<std::uint8_t>> received;
    std::size_t calls = 0;
    while (received.size() < sent.size()) {
      const auto n = receiver->receive_many(buffers, datagrams);
      if (!n) break;  // nothing more within the time-out
      ++calls;
      EXPECT_EQ(*n, datagrams.size());
      for (const auto d : datagrams) received.emplace_back(d.begin(), d.end());
    }
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(received[i], sent[i]) << "datagram " << i;
    }
    if (coalesced) {
      EXPECT_EQ(calls, 1u) << "runs came up as one message each";
    }
  }
}

// The tunnel's receive thread waits on its socket; the end of the run wakes it at once
// instead of it looking at a flag every so often. The socket still sends.
TEST(UdpSocketReceiveMany, StopReceivingWakesAWaitingReceiverAndSendingGoesOn) {
  auto receiver = UdpSocket::create_ipv4();
  auto peer = UdpSocket::create_ipv4();
  ASSERT_TRUE(receiver && peer);
  ASSERT_TRUE(receiver->bind({{127, 0, 0, 1}, 0}));
  ASSERT_TRUE(peer->bind({{127, 0, 0, 1}, 0}));
  ASSERT_TRUE(receiver->connect(*peer->local_endpoint()));
  ASSERT_TRUE(peer->set_receive_timeout(std::chrono::seconds(30)));
  // Far longer than the wait below allows: only the wake-up can end the receive in time.
  ASSERT_TRUE(receiver->set_receive_timeout(std::chrono::seconds(120)));

  std::vector<std::uint8_t> slot(2048);
  const std::vector<std::span<std::uint8_t>> buffers{std::span(slot)};
  std::vector<std::span<std::uint8_t>> datagrams;
  std::optional<std::expected<std::size_t, ReceiveError>> got;
  const auto start = std::chrono::steady_clock::now();
  std::thread waiting([&] { got = receiver->receive_many(buffers, datagrams); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // most likely waiting by now
  receiver->stop_receiving();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 0u);
  // Later calls do not wait either.
  auto again = receiver->receive_many(buffers, datagrams);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);

  const std::array<std::uint8_t, 3> hello{1, 2, 3};
  ASSERT_TRUE(receiver->send(hello));
  std::array<std::uint8_t, 16> in{};
  auto n = peer->receive(in);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, hello.size());
}

}  // namespace
}  // namespace pomu::platform

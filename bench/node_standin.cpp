// A fast stand-in for the relay's node in the download runs of bench/data_path.sh: it takes
// over a client's session with the node's key and sends the client transport data as fast
// as it can (or at a given rate), so what the client receives is the client's own rate, not
// what a relay manages to encrypt.
//
//   node_standin LOCAL_IP PORT NODE_KEY CLIENT_PUB CLIENT_IP SERVER_IP SERVER_PORT TUNNEL_IP
//                SIZE SECONDS [RATE]
//
// It runs in the relay's namespace beside the relay's own WireGuard program and speaks as
// LOCAL_IP:PORT through raw sockets (the relay's program keeps its socket): it reads copies
// of what CLIENT_IP sends to that port, learns the client's port from its next datagram,
// starts a handshake with the client (NODE_KEY and CLIENT_PUB are key files as wg(8) writes
// them), confirms it with a keepalive, and waits for a datagram of the game program inside
// the tunnel (the fetcher's hello, from TUNNEL_IP to SERVER_IP:SERVER_PORT). Then, for
// SECONDS, it sends SIZE-byte UDP payloads from SERVER_IP:SERVER_PORT to the hello's sender
// inside transport data messages: one thread encrypts batches ahead (increasing counters,
// in order), three threads send them with sendmmsg. RATE 0 (default) = as fast as it
// goes, else datagrams/s. Prints one JSON line: sent, seconds, rate (its own send rate).
// The client's session with the real relay is gone afterwards (it now holds the
// stand-in's keys) until the client's own timers start a new handshake.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wireguard/keys.h"
#include "wireguard/tunnel.h"

namespace {

using pomu::wg::TunnelResult;

constexpr int kBatch = 64;
constexpr int kRing = 32;  // batches encrypted ahead of the senders
constexpr int kSenders = 3;
constexpr int kHeaders = 28;  // outer IPv4 + UDP header in front of each datagram

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "node_standin: %s%s%s\n", what.c_str(), errno ? ": " : "",
               errno ? std::strerror(errno) : "");
  std::exit(1);
}

std::string read_key(const char* path) {
  std::ifstream in(path);
  std::string key;
  if (!(in >> key)) die(std::string("cannot read key file ") + path);
  return key;
}

std::uint32_t ip(const char* text) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) {
    errno = 0;
    die(std::string("bad address ") + text);
  }
  return a.s_addr;  // network order
}

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2)
    sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 + UDP header (UDP checksum 0, allowed over IPv4) in front of `payload` bytes.
void write_headers(std::uint8_t* h, std::uint32_t src, std::uint32_t dst, std::uint16_t sport,
                   std::uint16_t dport, std::size_t payload) {
  const std::size_t total = kHeaders + payload;
  std::memset(h, 0, kHeaders);
  h[0] = 0x45;
  h[2] = static_cast<std::uint8_t>(total >> 8);
  h[3] = static_cast<std::uint8_t>(total);
  h[6] = 0x40;  // don't fragment
  h[8] = 64;
  h[9] = IPPROTO_UDP;
  std::memcpy(h + 12, &src, 4);
  std::memcpy(h + 16, &dst, 4);
  const std::uint16_t sum = checksum(h, 20);
  h[10] = static_cast<std::uint8_t>(sum >> 8);
  h[11] = static_cast<std::uint8_t>(sum);
  h[20] = static_cast<std::uint8_t>(sport >> 8);
  h[21] = static_cast<std::uint8_t>(sport);
  h[22] = static_cast<std::uint8_t>(dport >> 8);
  h[23] = static_cast<std::uint8_t>(dport);
  h[24] = static_cast<std::uint8_t>((payload + 8) >> 8);
  h[25] = static_cast<std::uint8_t>(payload + 8);
}

struct Endpoints {
  std::uint32_t local = 0, client = 0;
  std::uint16_t port = 0, client_port = 0;  // host order
};

// Raw sockets: one receives copies of every UDP datagram to the local address, one sends
// whole IPv4 packets as the local address's port.
struct Wire {
  int rx = -1, tx = -1;
  Endpoints ep;

  void open() {
    rx = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    tx = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (rx < 0 || tx < 0) die("raw socket (needs root)");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ep.local;
    if (bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
    timeval tv{0, 100'000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int size = 8 << 20;
    if (setsockopt(tx, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
      setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }

  // The payload of the client's next datagram to our port (learning its port if unknown),
  // or empty after 100 ms.
  std::span<const std::uint8_t> receive(std::vector<std::uint8_t>& buf) {
    const ssize_t n = recv(rx, buf.data(), buf.size(), 0);
    if (n < 28) return {};
    const std::size_t ihl = (buf[0] & 0x0f) * 4u;
    std::uint32_t src;
    std::memcpy(&src, buf.data() + 12, 4);
    if (src != ep.client || static_cast<std::size_t>(n) < ihl + 8) return {};
    const std::uint8_t* u = buf.data() + ihl;
    const auto sport = static_cast<std::uint16_t>(u[0] << 8 | u[1]);
    const auto dport = static_cast<std::uint16_t>(u[2] << 8 | u[3]);
    if (dport != ep.port || (ep.client_port != 0 && sport != ep.client_port)) return {};
    ep.client_port = sport;
    return {u + 8, static_cast<std::size_t>(n) - ihl - 8};
  }

  void send(std::span<const std::uint8_t> datagram) {
    std::vector<std::uint8_t> packet(kHeaders + datagram.size());
    write_headers(packet.data(), ep.local, ep.client, ep.port, ep.client_port, datagram.size());
    std::memcpy(packet.data() + kHeaders, datagram.data(), datagram.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ep.client;
    if (sendto(tx, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
        0)
      die("sendto");
  }
};

// Encrypted datagrams, each with its outer headers, a batch at a time. Batch k goes into
// slot k % kRing once `sent` says batch k - kRing left it; `filled` = k hands it to its
// sender.
struct Slot {
  std::vector<std::uint8_t> data;
  std::vector<iovec> iov = std::vector<iovec>(kBatch);
  std::vector<mmsghdr> msgs = std::vector<mmsghdr>(kBatch);
  std::atomic<std::int64_t> filled{-1};
  std::atomic<std::int64_t> sent{-1};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 11) {
    std::fprintf(stderr,
                 "usage: node_standin LOCAL_IP PORT NODE_KEY CLIENT_PUB CLIENT_IP SERVER_IP "
                 "SERVER_PORT TUNNEL_IP "
                 "SIZE SECONDS [RATE]\n");
    return 2;
  }
  Wire wire;
  wire.ep.local = ip(argv[1]);
  wire.ep.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  wire.ep.client = ip(argv[5]);
  const std::uint32_t server = ip(argv[6]);
  const auto server_port = static_cast<std::uint16_t>(std::atoi(argv[7]));
  const std::uint32_t tunnel_address = ip(argv[8]);
  const int size = std::atoi(argv[9]);
  const double seconds = std::atof(argv[10]);
  const double rate = argc > 11 ? std::atof(argv[11]) : 0.0;
  if (size < 1 || size > 1392 || seconds <= 0) {
    errno = 0;
    die("SIZE must be 1..1392 and SECONDS above 0");
  }

  pomu::wg::PeerConfig config;
  auto key = pomu::wg::decode_secret_key(read_key(argv[3]));
  auto peer = pomu::wg::decode_public_key(read_key(argv[4]));
  errno = 0;
  if (!key || !peer) die("bad key file");
  config.private_key = std::move(*key);
  config.peer_public = *peer;
  config.index = 0x5a5a;
  auto created = pomu::wg::Tunnel::create(std::move(config));
  if (!created) die("session");
  auto session = std::move(*created);
  wire.open();

  std::vector<std::uint8_t> buf(65'536), out(65'536);
  const std::int64_t give_up = now_ns() + 20'000'000'000;
  auto timed_out = [&] {
    if (now_ns() < give_up) return false;
    std::printf("{\"sent\":0,\"seconds\":0,\"rate\":0}\n");
    std::fprintf(stderr, "node_standin: no session with the client within 20 s\n");
    return true;
  };
  // The client's port: from whatever it sends us next (its fetcher says hello every 100 ms).
  while (wire.receive(buf).empty()) {
    if (timed_out()) return 1;
  }
  // Our handshake, again every second until the client answers; then a keepalive, which
  // lets the client use the new keys.
  std::int64_t next_initiation = 0;
  bool established = false;
  std::uint16_t hello_port = 0;
  while (hello_port == 0) {
    if (timed_out()) return 1;
    if (!established && now_ns() >= next_initiation) {
      auto r = session->format_handshake_initiation(out, true);
      if (r.kind == TunnelResult::Kind::kWriteToNetwork) wire.send(r.bytes);
      next_initiation = now_ns() + 1'000'000'000;
    }
    auto datagram = wire.receive(buf);
    if (datagram.empty()) continue;
    auto r = session->decapsulate(datagram, out);
    if (!established && datagram[0] == 2 && r.kind != TunnelResult::Kind::kError) {
      established = true;
      while (r.kind == TunnelResult::Kind::kWriteToNetwork) {  // anything queued
        wire.send(r.bytes);
        r = session->decapsulate({}, out);
      }
      auto keepalive = session->encapsulate({}, out);
      if (keepalive.kind == TunnelResult::Kind::kWriteToNetwork) wire.send(keepalive.bytes);
      continue;
    }
    if (r.kind != TunnelResult::Kind::kWriteToTunnelV4 || r.bytes.size() < 28) continue;
    const std::uint8_t* p = r.bytes.data();
    const std::size_t ihl = (p[0] & 0x0f) * 4u;
    std::uint32_t src, dst;
    std::memcpy(&src, p + 12, 4);
    std::memcpy(&dst, p + 16, 4);
    if (p[9] != IPPROTO_UDP || src != tunnel_address || dst != server || r.bytes.size() < ihl + 8)
      continue;
    if ((p[ihl + 2] << 8 | p[ihl + 3]) != server_port) continue;
    hello_port = static_cast<std::uint16_t>(p[ihl] << 8 | p[ihl + 1]);
  }

  // The game server's datagram to the fetcher, as the client's tunnel will put it out.
  std::vector<std::uint8_t> inner(kHeaders + static_cast<std::size_t>(size), 0x5a);
  write_headers(inner.data(), server, tunnel_address, server_port, hello_port,
                static_cast<std::size_t>(size));
  const std::size_t stride = kHeaders + 32 + ((inner.size() + 15) / 16) * 16;

  std::vector<Slot> ring(kRing);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = wire.ep.client;
  for (int k = 0; k < kRing; ++k) {
    Slot& slot = ring[static_cast<std::size_t>(k)];
    slot.sent = k - kRing;
    slot.data.resize(stride * kBatch);
    for (int i = 0; i < kBatch; ++i) {
      slot.msgs[i].msg_hdr = {};
      slot.msgs[i].msg_hdr.msg_name = &to;
      slot.msgs[i].msg_hdr.msg_namelen = sizeof to;
      slot.msgs[i].msg_hdr.msg_iov = &slot.iov[i];
      slot.msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::thread encrypter([&] {
    for (std::int64_t k = 0; !stop.load(std::memory_order_relaxed); ++k) {
      Slot& slot = ring[static_cast<std::size_t>(k % kRing)];
      while (slot.sent.load(std::memory_order_acquire) != k - kRing) {
        if (stop.load(std::memory_order_relaxed)) return;
      }
      for (int i = 0; i < kBatch; ++i) {
        std::uint8_t* d = slot.data.data() + static_cast<std::size_t>(i) * stride;
        auto r = session->encapsulate(inner, std::span(d + kHeaders, stride - kHeaders));
        if (r.kind != TunnelResult::Kind::kWriteToNetwork) {
          failed = true;
          return;
        }
        write_headers(d, wire.ep.local, wire.ep.client, wire.ep.port, wire.ep.client_port,
                      r.bytes.size());
        slot.iov[i] = {d, kHeaders + r.bytes.size()};
      }
      slot.filled.store(k, std::memory_order_release);
    }
  });

  // Several senders take the batches in turn (sender t every kSenders-th from t): the
  // kernel's cost of a datagram, the receiving side's softirq included, is the most of
  // the stand-in's, and spread over CPUs it stays well above any client's rate. Counters
  // arrive out of order by less than the ring, far inside a receiver's replay window.
  std::atomic<std::uint64_t> sent{0};
  const std::int64_t start = now_ns();
  const auto end = start + static_cast<std::int64_t>(seconds * 1e9);
  std::atomic<std::int64_t> last{start};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (std::int64_t k = t;; k += kSenders) {
        Slot& slot = ring[static_cast<std::size_t>(k % kRing)];
        std::int64_t now = now_ns();
        while (slot.filled.load(std::memory_order_acquire) != k && now < end && !failed)
          now = now_ns();
        if (now >= end || failed) return;
        if (rate > 0) {
          const auto due =
              start + static_cast<std::int64_t>(static_cast<double>(k * kBatch) / rate * 1e9);
          while (now_ns() < due) {
          }
        }
        int done = 0;
        while (done < kBatch) {
          const int n =
              sendmmsg(wire.tx, slot.msgs.data() + done, static_cast<unsigned>(kBatch - done), 0);
          if (n < 0) {
            if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) continue;
            die("sendmmsg");
          }
          done += n;
        }
        sent += kBatch;
        slot.sent.store(k, std::memory_order_release);
        now = now_ns();
        for (auto seen = last.load(); now > seen && !last.compare_exchange_weak(seen, now);) {
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  stop = true;
  encrypter.join();
  if (failed) {
    errno = 0;
    die("encrypting failed");
  }
  const std::int64_t t = last.load();
  const double span = static_cast<double>(t - start) / 1e9;
  std::printf("{\"sent\":%llu,\"seconds\":%.3f,\"rate\":%.0f}\n",
              static_cast<unsigned long long>(sent.load()), span,
              span > 0 ? static_cast<double>(sent.load()) / span : 0.0);
  return 0;
}

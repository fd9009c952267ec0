// UDP load and timing tool for bench/data_path.sh: a blaster and a sink with sendmmsg and
// recvmmsg, an echo server, and pingers that take several paths in turn. Every mode prints
// one JSON line. The data-path benchmark runs it under the game's file name for traffic the
// engine tunnels and under its own name for traffic it must pass through.
//
//   udp_load echo PORT                            echoes every datagram back, until killed
//   udp_load sink PORT SECONDS                    counts datagrams by source for SECONDS after
//                                                 the first one
//   udp_load blast HOST PORT SIZE SECONDS [RATE [THREADS [SOURCE]]]
//                                                 sends SIZE-byte datagrams; RATE 0 = as fast
//                                                 as the sender goes, else packets/s in total
//   udp_load serve PORT SIZE SECONDS [RATE]       waits for a hello, then blasts to its sender
//   udp_load fetch HOST PORT SECONDS [SOURCE]     says hello (again every 100 ms) and counts
//                                                 what comes back
//   udp_load ping HOST PORT COUNT GAP_MIN_MS GAP_MAX_MS NAME=SOURCE...
//                                                 interleaved round trips, each path pinged
//                                                 every GAP_MIN..GAP_MAX ms
//   udp_load burst HOST PORT COUNT DATAGRAMS SIZE NAME=SOURCE...
//                                                 bursts in turn: time until all echoes are back
//   udp_load first HOST PORT COUNT NAME=SOURCE... a fresh socket each time: its first round trip
//
// ping, burst and first also write every round's figures to the file UDP_LOAD_SAMPLES names, when
// set: a line of the path names, then a line per round with each path's microseconds ("-"
// for a lost one), so a quantile's spread can be judged from the samples themselves. They print
// each path's count, losses, p50/p99/p99.9, max and the count of round trips over 10 ms.
// POMU_PING_TRACE=FILE makes ping and first keep every round trip with its monotonic send time.
//
// SOURCE "-" leaves the source address to the routing table. A path's SOURCE may end in
// @NETNS: its socket is opened in that named network namespace (/run/netns/NETNS), so one
// pinger takes paths of several namespaces in turn.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBatch = 64;
constexpr int kMaxDatagram = 65'536;

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until_ns(std::int64_t deadline) {
  timespec ts{static_cast<time_t>(deadline / 1'000'000'000),
              static_cast<long>(deadline % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "udp_load: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in address(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (host != "-" && inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "udp_load: bad address %s\n", host.c_str());
    std::exit(2);
  }
  return a;
}

// A UDP socket bound to SOURCE:PORT ("-" = any), with large buffers so the tool is never the
// narrowest point, and a receive timeout.
int open_socket(const std::string& source, int port, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("socket");
  int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Bound even without a source: the port is taken now, not in the first send a pinger
  // times (every path's socket then has its port before its first round trip starts).
  sockaddr_in a = address(source == "-" ? "0.0.0.0" : source, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  return fd;
}

// open_socket in the namespace SOURCE names after an '@', if any.
int open_path_socket(const std::string& source, int timeout_ms) {
  auto at = source.find('@');
  if (at == std::string::npos) return open_socket(source, 0, timeout_ms);
  int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int there = open(("/run/netns/" + source.substr(at + 1)).c_str(), O_RDONLY | O_CLOEXEC);
  if (home < 0 || there < 0) die("network namespace");
  if (setns(there, CLONE_NEWNET) != 0) die("setns");
  int fd = open_socket(source.substr(0, at), 0, timeout_ms);
  if (setns(home, CLONE_NEWNET) != 0) die("setns back");
  close(there);
  close(home);
  return fd;
}

struct Batch {
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<iovec> iov;
  std::vector<mmsghdr> msgs;
  std::vector<sockaddr_in> peers;

  Batch(int count, int size)
      : buffers(count, std::vector<std::uint8_t>(size)), iov(count), msgs(count), peers(count) {
    for (int i = 0; i < count; ++i) {
      iov[i] = {buffers[i].data(), buffers[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &peers[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
  }
  void reset_for_receive() {
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      iov[i].iov_len = buffers[i].size();
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
  }
};

int echo(int port) {
  int fd = open_socket("-", port, 0);
  Batch b(kBatch, kMaxDatagram);
  for (;;) {
    b.reset_for_receive();
    int n = recvmmsg(fd, b.msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) b.iov[i].iov_len = b.msgs[i].msg_len;
    for (int sent = 0; sent < n;) {
      int k = sendmmsg(fd, b.msgs.data() + sent, n - sent, 0);
      if (k <= 0) break;
      sent += k;
    }
  }
}

int sink(int port, double seconds) {
  int fd = open_socket("-", port, 200);
  Batch b(kBatch, kMaxDatagram);
  std::map<std::string, std::uint64_t> by_source;
  std::uint64_t total = 0;
  std::int64_t first = 0, last = 0, deadline = 0;
  // Nothing at all for this long: the sender never came (a path that is down).
  const std::int64_t give_up = now_ns() + static_cast<std::int64_t>((seconds + 15) * 1e9);
  for (;;) {
    b.reset_for_receive();
    int n = recvmmsg(fd, b.msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    std::int64_t t = now_ns();
    if (n > 0) {
      if (total == 0) {
        first = t;
        deadline = t + static_cast<std::int64_t>(seconds * 1e9);
      }
      last = t;
      total += static_cast<std::uint64_t>(n);
      for (int i = 0; i < n; ++i) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &b.peers[i].sin_addr, text, sizeof text);
        ++by_source[text];
      }
    }
    if (total > 0 && t >= deadline) break;
    if (total > 0 && n <= 0 && t - last > 1'000'000'000) break;
    if (total == 0 && t >= give_up) break;
  }
  double span = static_cast<double>(last - first) / 1e9;
  std::printf("{\"received\":%llu,\"seconds\":%.3f,\"rate\":%.0f,\"by_source\":{",
              static_cast<unsigned long long>(total), span,
              span > 0 ? static_cast<double>(total) / span : 0.0);
  bool comma = false;
  for (const auto& [source, count] : by_source) {
    std::printf("%s\"%s\":%llu", comma ? "," : "", source.c_str(),
                static_cast<unsigned long long>(count));
    comma = true;
  }
  std::printf("}}\n");
  return 0;
}

// Sends SIZE-byte datagrams on FD to TO for SECONDS at RATE packets/s (0 = unpaced) in
// batches; returns how many the kernel took.
std::uint64_t send_for(int fd, const sockaddr_in& to, int size, double seconds, double rate) {
  const int batch = rate > 0 && rate < 20'000 ? 1 : 32;
  Batch b(batch, size);
  for (int i = 0; i < batch; ++i) {
    b.peers[i] = to;
    std::memset(b.buffers[i].data(), 'x', b.buffers[i].size());
  }
  std::uint64_t sent = 0;
  const std::int64_t start = now_ns();
  const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
  const double step_ns = rate > 0 ? batch * 1e9 / rate : 0;
  double next = static_cast<double>(start);
  for (;;) {
    std::int64_t t = now_ns();
    if (t >= end) break;
    if (rate > 0) {
      if (static_cast<double>(t) < next) {
        if (next - static_cast<double>(t) > 60'000)
          sleep_until_ns(static_cast<std::int64_t>(next) - 50'000);
        continue;
      }
      next += step_ns;
      // A sender that fell far behind does not try to catch up with one long burst.
      if (static_cast<double>(t) - next > 10e6) next = static_cast<double>(t);
    }
    int k = sendmmsg(fd, b.msgs.data(), batch, 0);
    if (k > 0) sent += static_cast<std::uint64_t>(k);
  }
  return sent;
}

int blast(const std::string& host, int port, int size, double seconds, double rate, int threads,
          const std::string& source) {
  sockaddr_in to = address(host, port);
  std::atomic<std::uint64_t> sent{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      int fd = open_socket(source, 0, 0);
      sent += send_for(fd, to, size, seconds, rate / threads);
      close(fd);
    });
  }
  for (auto& w : workers) w.join();
  std::printf("{\"sent\":%llu,\"rate\":%.0f}\n", static_cast<unsigned long long>(sent.load()),
              static_cast<double>(sent.load()) / seconds);
  return 0;
}

int serve(int port, int size, double seconds, double rate) {
  // A client that never says hello (its path is down) ends the wait after 20 s.
  int fd = open_socket("-", port, 20'000);
  std::uint8_t hello[64];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  if (recvfrom(fd, hello, sizeof hello, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) {
    std::printf("{\"sent\":0,\"rate\":0}\n");
    return 1;
  }
  std::uint64_t sent = send_for(fd, from, size, seconds, rate);
  std::printf("{\"sent\":%llu,\"rate\":%.0f}\n", static_cast<unsigned long long>(sent),
              static_cast<double>(sent) / seconds);
  return 0;
}

int fetch(const std::string& host, int port, double seconds, const std::string& source) {
  int fd = open_socket(source, 0, 100);
  sockaddr_in to = address(host, port);
  Batch b(kBatch, kMaxDatagram);
  std::uint64_t total = 0;
  std::int64_t first = 0, last = 0, next_hello = 0;
  const std::int64_t give_up = now_ns() + static_cast<std::int64_t>((seconds + 10) * 1e9);
  for (;;) {
    std::int64_t t = now_ns();
    if (t >= next_hello) {
      sendto(fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      next_hello = t + 100'000'000;
    }
    b.reset_for_receive();
    int n = recvmmsg(fd, b.msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    t = now_ns();
    if (n > 0) {
      if (total == 0) first = t;
      last = t;
      total += static_cast<std::uint64_t>(n);
    }
    if (total > 0 &&
        (t - first > static_cast<std::int64_t>(seconds * 1e9) || t - last > 1'000'000'000))
      break;
    if (t >= give_up) break;
  }
  double span = static_cast<double>(last - first) / 1e9;
  std::printf("{\"received\":%llu,\"seconds\":%.3f,\"rate\":%.0f}\n",
              static_cast<unsigned long long>(total), span,
              span > 0 ? static_cast<double>(total) / span : 0.0);
  return 0;
}

struct Path {
  std::string name;
  std::string source;
  std::vector<double> samples_us;
  int lost = 0;
  std::vector<double> rounds_us;  // in round order, a lost one as -1
};

void record(Path& path, bool ok, std::int64_t elapsed_ns) {
  const double us = static_cast<double>(elapsed_ns) / 1e3;
  if (ok) {
    path.samples_us.push_back(us);
  } else {
    ++path.lost;
  }
  path.rounds_us.push_back(ok ? us : -1);
}

// The rounds as UDP_LOAD_SAMPLES asks (see the header).
void write_rounds(const std::vector<Path>& paths) {
  const char* file = std::getenv("UDP_LOAD_SAMPLES");
  if (file == nullptr || *file == '\0') return;
  FILE* out = std::fopen(file, "w");
  if (out == nullptr) die("UDP_LOAD_SAMPLES");
  for (std::size_t p = 0; p < paths.size(); ++p)
    std::fprintf(out, "%s%s", p ? " " : "", paths[p].name.c_str());
  std::fprintf(out, "\n");
  const std::size_t rounds = paths.empty() ? 0 : paths[0].rounds_us.size();
  for (std::size_t r = 0; r < rounds; ++r) {
    for (std::size_t p = 0; p < paths.size(); ++p) {
      const double us = r < paths[p].rounds_us.size() ? paths[p].rounds_us[r] : -1;
      if (us < 0) {
        std::fprintf(out, "%s-", p ? " " : "");
      } else {
        std::fprintf(out, "%s%.1f", p ? " " : "", us);
      }
    }
    std::fprintf(out, "\n");
  }
  std::fclose(out);
}

std::vector<Path> parse_paths(int argc, char** argv, int from) {
  std::vector<Path> paths;
  for (int i = from; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "udp_load: path must be NAME=SOURCE: %s\n", argv[i]);
      std::exit(2);
    }
    paths.push_back({arg.substr(0, eq), arg.substr(eq + 1), {}, 0});
  }
  return paths;
}

double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1,
                         static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

void print_paths(std::vector<Path>& paths) {
  write_rounds(paths);
  std::printf("{");
  for (std::size_t p = 0; p < paths.size(); ++p) {
    auto& s = paths[p].samples_us;
    std::sort(s.begin(), s.end());
    // The round trips a player feels as a lag spike, counted apart: quantiles hide them.
    const auto over_10ms = s.end() - std::upper_bound(s.begin(), s.end(), 10'000.0);
    std::printf(
        "%s\"%s\":{\"n\":%zu,\"lost\":%d,\"p50_us\":%.1f,\"p99_us\":%.1f,\"p999_us\":%.1f,\"max_"
        "us\":%.1f,"
        "\"over_10ms\":%td}",
        p ? "," : "", paths[p].name.c_str(), s.size(), paths[p].lost, quantile(s, 0.5),
        quantile(s, 0.99), quantile(s, 0.999), s.empty() ? 0.0 : s.back(), over_10ms);
  }
  std::printf("}\n");
}

// Waits for the echo of PAYLOAD (a late echo of an earlier ping is skipped); returns false
// after the socket's timeout.
bool await(int fd, const char* payload, std::size_t len) {
  char buf[2048];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) == len && std::memcmp(buf, payload, len) == 0) return true;
  }
}

// POMU_PING_TRACE=FILE keeps every ping: its monotonic send time (ns), path and round trip
// (us, -1 if lost), to match slow ones with a trace of the machine (perf -k mono).
FILE* open_ping_trace() {
  const char* file = std::getenv("POMU_PING_TRACE");
  if (file == nullptr || *file == '\0') return nullptr;
  FILE* trace = std::fopen(file, "w");
  if (!trace) die("POMU_PING_TRACE");
  std::fprintf(trace, "# pinger %d\n", static_cast<int>(getpid()));
  return trace;
}

void trace_ping(FILE* trace, std::int64_t start, const Path& path, bool ok, std::int64_t elapsed) {
  if (!trace) return;
  std::fprintf(trace, "%lld %s %.1f\n", static_cast<long long>(start), path.name.c_str(),
               ok ? static_cast<double>(elapsed) / 1e3 : -1.0);
}

int ping(const std::string& host, int port, int count, double gap_min_ms, double gap_max_ms,
         std::vector<Path> paths) {
  sockaddr_in to = address(host, port);
  std::vector<int> fds;
  for (auto& p : paths) fds.push_back(open_path_socket(p.source, 1000));
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> gap(gap_min_ms * 1e6 / paths.size(),
                                             gap_max_ms * 1e6 / paths.size());
  FILE* trace = open_ping_trace();
  std::int64_t next = now_ns();
  for (int i = 0; i < count; ++i) {
    for (std::size_t k = 0; k < paths.size(); ++k) {
      std::size_t p = (k + static_cast<std::size_t>(i)) % paths.size();
      sleep_until_ns(next);
      char payload[64];
      int len = std::snprintf(payload, sizeof payload, "ping %zu %d", p, i);
      std::int64_t start = now_ns();
      sendto(fds[p], payload, static_cast<std::size_t>(len), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
      const bool ok = await(fds[p], payload, static_cast<std::size_t>(len));
      const std::int64_t elapsed = now_ns() - start;
      record(paths[p], ok, elapsed);
      trace_ping(trace, start, paths[p], ok, elapsed);
      next = std::max(next + static_cast<std::int64_t>(gap(rng)), now_ns());
    }
  }
  if (trace) std::fclose(trace);
  print_paths(paths);
  return 0;
}

int burst(const std::string& host, int port, int count, int datagrams, int size,
          std::vector<Path> paths) {
  if (size < 48) {
    std::fprintf(stderr,
                 "udp_load: burst datagrams carry a 48-byte tag: size must be at least 48\n");
    return 2;
  }
  sockaddr_in to = address(host, port);
  std::vector<int> fds;
  for (auto& p : paths) fds.push_back(open_path_socket(p.source, 1000));
  Batch out(datagrams, size);
  std::vector<std::uint8_t> in(kMaxDatagram);
  for (int i = 0; i < count; ++i) {
    for (std::size_t k = 0; k < paths.size(); ++k) {
      std::size_t p = (k + static_cast<std::size_t>(i)) % paths.size();
      for (int d = 0; d < datagrams; ++d) {
        out.peers[d] = to;
        std::memset(out.buffers[d].data(), 'b', out.buffers[d].size());
        std::snprintf(reinterpret_cast<char*>(out.buffers[d].data()), 48, "burst %zu %d ", p, i);
      }
      char tag[48];
      int tag_len = std::snprintf(tag, sizeof tag, "burst %zu %d ", p, i);
      std::int64_t start = now_ns();
      for (int sent = 0; sent < datagrams;) {
        int n = sendmmsg(fds[p], out.msgs.data() + sent, datagrams - sent, 0);
        if (n <= 0) break;
        sent += n;
      }
      int back = 0;
      while (back < datagrams) {
        ssize_t n = recv(fds[p], in.data(), in.size(), 0);
        if (n < 0) break;
        if (n >= tag_len && std::memcmp(in.data(), tag, static_cast<std::size_t>(tag_len)) == 0)
          ++back;
      }
      record(paths[p], back == datagrams, now_ns() - start);
      sleep_until_ns(now_ns() + 10'000'000);
    }
  }
  print_paths(paths);
  return 0;
}

int first(const std::string& host, int port, int count, std::vector<Path> paths) {
  sockaddr_in to = address(host, port);
  FILE* trace = open_ping_trace();
  for (int i = 0; i < count; ++i) {
    for (std::size_t k = 0; k < paths.size(); ++k) {
      std::size_t p = (k + static_cast<std::size_t>(i)) % paths.size();
      int fd = open_path_socket(paths[p].source, 1000);
      char payload[64];
      int len = std::snprintf(payload, sizeof payload, "first %zu %d", p, i);
      std::int64_t start = now_ns();
      sendto(fd, payload, static_cast<std::size_t>(len), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
      const bool ok = await(fd, payload, static_cast<std::size_t>(len));
      const std::int64_t elapsed = now_ns() - start;
      record(paths[p], ok, elapsed);
      trace_ping(trace, start, paths[p], ok, elapsed);
      close(fd);
      sleep_until_ns(now_ns() + 10'000'000);
    }
  }
  if (trace) std::fclose(trace);
  print_paths(paths);
  return 0;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: udp_load echo PORT | sink PORT SECONDS | blast HOST PORT SIZE SECONDS [RATE "
               "[THREADS [SOURCE]]]\n"
               "     | serve PORT SIZE SECONDS [RATE] | fetch HOST PORT SECONDS [SOURCE]\n"
               "     | ping HOST PORT COUNT GAP_MIN_MS GAP_MAX_MS NAME=SOURCE...\n"
               "     | burst HOST PORT COUNT DATAGRAMS SIZE NAME=SOURCE... | first HOST PORT COUNT "
               "NAME=SOURCE...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  std::string mode = argv[1];
  auto arg = [&](int i) -> std::string {
    if (i >= argc) usage();
    return argv[i];
  };
  auto opt = [&](int i, const char* fallback) -> std::string {
    return i < argc ? argv[i] : fallback;
  };
  if (mode == "echo") return echo(std::stoi(arg(2)));
  if (mode == "sink") return sink(std::stoi(arg(2)), std::stod(arg(3)));
  if (mode == "blast")
    return blast(arg(2), std::stoi(arg(3)), std::stoi(arg(4)), std::stod(arg(5)),
                 std::stod(opt(6, "0")), std::max(1, std::stoi(opt(7, "1"))), opt(8, "-"));
  if (mode == "serve")
    return serve(std::stoi(arg(2)), std::stoi(arg(3)), std::stod(arg(4)), std::stod(opt(5, "0")));
  if (mode == "fetch") return fetch(arg(2), std::stoi(arg(3)), std::stod(arg(4)), opt(5, "-"));
  if (mode == "ping")
    return ping(arg(2), std::stoi(arg(3)), std::stoi(arg(4)), std::stod(arg(5)), std::stod(arg(6)),
                parse_paths(argc, argv, 7));
  if (mode == "burst")
    return burst(arg(2), std::stoi(arg(3)), std::stoi(arg(4)), std::stoi(arg(5)), std::stoi(arg(6)),
                 parse_paths(argc, argv, 7));
  if (mode == "first")
    return first(arg(2), std::stoi(arg(3)), std::stoi(arg(4)), parse_paths(argc, argv, 5));
  usage();
}

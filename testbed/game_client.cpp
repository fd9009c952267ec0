// game-client: a small stand-in for an online game's network traffic. The testbed installs it
// into a game folder under the catalog's program name (MapleStory.exe), because the engine
// picks a game's traffic by the program that sends it.
//
//   game-client --server HOST:PORT [--seconds N] [--rate HZ] [--tcp-interval MS]
//
// Traffic, against the testbed's echo server (every reply is "echo " + the request):
// - UDP: small datagrams (40 to 90 bytes) at HZ per second (default 50), each carrying its
//   sequence number and send time; a reply not back within 1 s counts as lost;
// - TCP: one connection with a 16-byte message every MS milliseconds (default 200), one
//   message in flight; a reply not back within 2 s, or a closed connection, means reconnect.
//
// Standard output: one JSON line per second with that second's figures, and a last line
// with "summary":true for the whole run. Exit code 0 when both protocols got replies, 1
// otherwise, 2 for bad arguments. SIGINT or SIGTERM end the run early (summary printed).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every reply starts with this prefix; both receivers check it, then read the request's own bytes
// after it.
constexpr std::string_view kEcho = "echo ";
// A TCP reply is therefore exactly 5 + 16 = 21 bytes, the length tcp_ready waits for.
constexpr std::size_t kTcpMessage = 16;
constexpr auto kUdpExpiry = std::chrono::seconds(1);
constexpr auto kTcpExpiry = std::chrono::seconds(2);
constexpr auto kReconnectPause = std::chrono::milliseconds(500);

// Set only by on_signal; the loop tests it each pass, and a signal during poll makes poll return
// early, so the run ends without waiting out the timeout.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Steady-clock nanoseconds, written into each UDP datagram and read back from its echo; the epoch
// is arbitrary, so the value only means something within this process.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Options {
  sockaddr_in server{};
  std::string server_text;
  double seconds = 0;  // 0: until a signal
  double rate_hz = 50;
  int tcp_interval_ms = 200;
};

bool parse_server(const std::string& text, sockaddr_in& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon);
  char* end = nullptr;
  const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return false;
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

// Every option takes a value, so an option in last place or an unknown one gives nullopt and exit
// 2. atof and atoi yield 0 for non-numbers: "--rate x" then fails the rate check, but "--seconds
// x" means run until a signal.
std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  bool have_server = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--server") {
      if (!parse_server(value, o.server)) return std::nullopt;
      o.server_text = value;
      have_server = true;
    } else if (arg == "--seconds") {
      o.seconds = std::atof(value.c_str());
    } else if (arg == "--rate") {
      o.rate_hz = std::atof(value.c_str());
    } else if (arg == "--tcp-interval") {
      o.tcp_interval_ms = std::atoi(value.c_str());
    } else {
      return std::nullopt;
    }
  }
  if (!have_server || o.rate_hz <= 0 || o.rate_hz > 1000 || o.tcp_interval_ms <= 0 ||
      o.seconds < 0) {
    return std::nullopt;
  }
  return o;
}

// Little-endian regardless of the host, matching get_u64, so the fields come back from the echo
// unchanged.
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

// Round trips of one period (a second, or the whole run).
struct Figures {
  // Every sample is kept so the summary can take quantiles over all seconds merged by add().
  std::vector<double> udp_rtt_ms, tcp_rtt_ms;
  std::uint64_t udp_sent = 0, udp_replies = 0, udp_lost = 0, tcp_sent = 0, tcp_replies = 0,
                tcp_connects = 0, tcp_failures = 0;

  void add(const Figures& o) {
    udp_rtt_ms.insert(udp_rtt_ms.end(), o.udp_rtt_ms.begin(), o.udp_rtt_ms.end());
    tcp_rtt_ms.insert(tcp_rtt_ms.end(), o.tcp_rtt_ms.begin(), o.tcp_rtt_ms.end());
    udp_sent += o.udp_sent;
    udp_replies += o.udp_replies;
    udp_lost += o.udp_lost;
    tcp_sent += o.tcp_sent;
    tcp_replies += o.tcp_replies;
    tcp_connects += o.tcp_connects;
    tcp_failures += o.tcp_failures;
  }
};

// Takes the vector by value because it sorts it. The index is q*(n-1) rounded: for 10 samples and
// q = 0.9, 8.1 + 0.5 truncates to 8, the ninth smallest. An empty vector prints as JSON null.
std::string quantile(std::vector<double> v, double q) {
  if (v.empty()) return "null";
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v[at]);
  return buf;
}

void print(const Figures& f, double t, bool summary) {
  // Only datagrams whose fate is settled count, so ones still pending at report time are neither
  // replies nor losses; 45 replies and 5 expired give 10.0.
  const double answered = static_cast<double>(f.udp_replies + f.udp_lost);
  const double loss = answered > 0 ? 100.0 * static_cast<double>(f.udp_lost) / answered : 0.0;
  std::printf(
      "{\"t\":%.1f,\"summary\":%s,\"udpSent\":%llu,\"udpReplies\":%llu,\"udpLost\":%llu,"
      "\"udpLossPct\":%.1f,\"udpRttMs\":%s,\"udpRttP90Ms\":%s,\"tcpSent\":%llu,"
      "\"tcpReplies\":%llu,\"tcpRttMs\":%s,\"tcpConnects\":%llu,\"tcpFailures\":%llu}\n",
      t, summary ? "true" : "false", static_cast<unsigned long long>(f.udp_sent),
      static_cast<unsigned long long>(f.udp_replies), static_cast<unsigned long long>(f.udp_lost),
      loss, quantile(f.udp_rtt_ms, 0.5).c_str(), quantile(f.udp_rtt_ms, 0.9).c_str(),
      static_cast<unsigned long long>(f.tcp_sent), static_cast<unsigned long long>(f.tcp_replies),
      quantile(f.tcp_rtt_ms, 0.5).c_str(), static_cast<unsigned long long>(f.tcp_connects),
      static_cast<unsigned long long>(f.tcp_failures));
  std::fflush(stdout);
}

class Game {
 public:
  explicit Game(const Options& o) : o_(o) {}

  // One thread does everything: each pass maybe sends a datagram, advances the TCP state machine,
  // expires old datagrams and reports, then sleeps in poll until the earliest deadline or incoming
  // data.
  int run() {
    // Connecting the UDP socket lets send and recv omit the address and keeps datagrams from other
    // sources out.
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (udp_ < 0 ||
        connect(udp_, reinterpret_cast<const sockaddr*>(&o_.server), sizeof o_.server) != 0) {
      std::perror("udp socket");
      return 1;
    }
    const auto start = Clock::now();
    const auto udp_period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / o_.rate_hz));
    auto next_udp = start, next_report = start + std::chrono::seconds(1);
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(o_.seconds));
    Figures total;
    while (!g_stop && (o_.seconds == 0 || Clock::now() < end)) {
      const auto now = Clock::now();
      if (now >= next_udp) {
        send_udp();
        next_udp += udp_period;
        // With a 20 ms period and a 100 ms stall, one added period still lies in the past, so the
        // schedule restarts from now and one datagram goes out instead of five.
        if (next_udp < now) next_udp = now + udp_period;  // after a stall, no burst
      }
      tcp_step(now);
      expire_udp(now);
      if (now >= next_report) {
        print(second_, std::chrono::duration<double>(now - start).count(), false);
        total.add(second_);
        second_ = Figures{};
        // Stepping by exactly one second keeps reports aligned to the start; after a long stall
        // several come due and print on successive passes with a zero poll timeout.
        next_report += std::chrono::seconds(1);
      }
      // Each tcp_step state leaves tcp_wake_ at its next deadline (reconnect, connect or reply
      // timeout, or next send), so this one minimum covers all work.
      auto wake = std::min({next_udp, next_report, tcp_wake_});
      if (o_.seconds > 0) wake = std::min(wake, end);
      wait_until(wake);
    }
    // The final partial second is merged but never printed on its own, so the summary covers the
    // whole run.
    total.add(second_);
    print(total, std::chrono::duration<double>(Clock::now() - start).count(), true);
    if (tcp_ >= 0) close(tcp_);
    close(udp_);
    return total.udp_replies > 0 && total.tcp_replies > 0 ? 0 : 1;
  }

 private:
  void send_udp() {
    const std::uint32_t seq = udp_seq_++;
    // Sizes wander between 40 and 90 bytes, as position and action updates do.
    const std::size_t size = 40 + (seq * 37u) % 51u;
    // An 18-byte header: "PG", the sequence at 2..9 and the send time at 10..17; the rest stays
    // zero.
    std::uint8_t buf[96] = {'P', 'G'};
    put_u64(buf + 2, seq);
    put_u64(buf + 10, static_cast<std::uint64_t>(now_ns()));
    if (send(udp_, buf, size, 0) == static_cast<ssize_t>(size)) {
      // Only a datagram sent whole is tracked, so a failed send counts as neither sent nor lost.
      udp_pending_[seq] = Clock::now();
      ++second_.udp_sent;
    }
  }

  void receive_udp() {
    std::uint8_t buf[256];
    for (;;) {
      const ssize_t n = recv(udp_, buf, sizeof buf, 0);
      if (n < 0) return;  // EAGAIN, or an ICMP error reported on the connected socket
      // A reply must hold the prefix plus the 18-byte header; shorter or foreign datagrams are
      // skipped.
      if (n < static_cast<ssize_t>(kEcho.size() + 18) ||
          std::memcmp(buf, kEcho.data(), kEcho.size()) != 0) {
        continue;
      }
      const std::uint8_t* p = buf + kEcho.size();
      if (p[0] != 'P' || p[1] != 'G') continue;
      const auto seq = static_cast<std::uint32_t>(get_u64(p + 2));
      const auto sent = static_cast<std::int64_t>(get_u64(p + 10));
      // Late replies (after the 1 s expiry) and duplicates are not counted twice.
      if (udp_pending_.erase(seq) == 0) continue;
      ++second_.udp_replies;
      // The round trip uses the time carried in the datagram, not the time stored in udp_pending_.
      second_.udp_rtt_ms.push_back(static_cast<double>(now_ns() - sent) / 1e6);
    }
  }

  void expire_udp(Clock::time_point now) {
    // The first entry is the oldest, so the loop stops at the first datagram younger than 1 s.
    while (!udp_pending_.empty() && now - udp_pending_.begin()->second >= kUdpExpiry) {
      udp_pending_.erase(udp_pending_.begin());
      ++second_.udp_lost;
    }
  }

  // Clears all per-connection state so the next connect starts clean, and schedules it
  // kReconnectPause later through tcp_wake_.
  void tcp_close(bool failure) {
    if (tcp_ >= 0) close(tcp_);
    tcp_ = -1;
    tcp_connected_ = false;
    tcp_in_flight_.reset();
    tcp_buffer_.clear();
    if (failure) ++second_.tcp_failures;
    tcp_wake_ = Clock::now() + kReconnectPause;
  }

  // No socket: wait out the pause, then connect. Connecting or awaiting a reply: close after 2 s.
  // Idle: send once tcp_wake_ is reached.
  void tcp_step(Clock::time_point now) {
    if (tcp_ < 0) {
      if (now < tcp_wake_) return;
      tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int one = 1;
      // Without Nagle's delay each 16-byte message leaves at once, so the round trip includes no
      // sender-side hold-back.
      setsockopt(tcp_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // A non-blocking connect normally reports EINPROGRESS; completion arrives as POLLOUT in
      // wait_until and is checked in tcp_ready.
      if (connect(tcp_, reinterpret_cast<const sockaddr*>(&o_.server), sizeof o_.server) != 0 &&
          errno != EINPROGRESS) {
        tcp_close(true);
        return;
      }
      tcp_connect_started_ = now;
      tcp_wake_ = now + kTcpExpiry;
      return;
    }
    if (!tcp_connected_) {
      if (now - tcp_connect_started_ >= kTcpExpiry) tcp_close(true);
      return;  // completion is seen by poll
    }
    if (tcp_in_flight_) {
      if (now - *tcp_in_flight_ >= kTcpExpiry) tcp_close(true);
      return;
    }
    if (now < tcp_wake_) return;
    std::uint8_t msg[kTcpMessage] = {'P', 'T'};
    put_u64(msg + 2, tcp_seq_++);
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE ending the
    // process; a short send also counts as failure.
    if (send(tcp_, msg, sizeof msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof msg)) {
      tcp_close(true);
      return;
    }
    ++second_.tcp_sent;
    tcp_in_flight_ = now;
    tcp_wake_ = now + kTcpExpiry;
  }

  // While connecting, readiness means the connect finished and SO_ERROR holds its result.
  void tcp_ready(short revents) {
    if (!tcp_connected_) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(tcp_, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (revents & (POLLERR | POLLHUP))) {
        tcp_close(true);
        return;
      }
      tcp_connected_ = true;
      ++second_.tcp_connects;
      // The first message goes out on the next pass instead of after one interval.
      tcp_wake_ = Clock::now();
      return;
    }
    std::uint8_t buf[256];
    const ssize_t n = recv(tcp_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      tcp_close(true);
      return;
    }
    if (n < 0) return;
    tcp_buffer_.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    // A reply may arrive in pieces; bytes accumulate until all 21 are in.
    if (tcp_buffer_.size() < kEcho.size() + kTcpMessage) return;
    const auto now = Clock::now();
    // Extra bytes, a reply with nothing outstanding, or a wrong prefix all end the session.
    if (tcp_buffer_.size() != kEcho.size() + kTcpMessage || !tcp_in_flight_ ||
        tcp_buffer_.compare(0, kEcho.size(), kEcho) != 0) {
      tcp_close(true);  // out of step with the server: start a new session
      return;
    }
    ++second_.tcp_replies;
    second_.tcp_rtt_ms.push_back(
        std::chrono::duration<double, std::milli>(now - *tcp_in_flight_).count());
    tcp_buffer_.clear();
    tcp_in_flight_.reset();
    // The interval counts from the reply: with 200 ms and a 30 ms round trip, messages go one per
    // 230 ms.
    tcp_wake_ = now + std::chrono::milliseconds(o_.tcp_interval_ms);
  }

  void wait_until(Clock::time_point wake) {
    // While tcp_ is -1, count stays 1 and the second entry is not passed to poll.
    pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, 0, 0}};
    nfds_t count = 1;
    if (tcp_ >= 0) {
      fds[1].events = tcp_connected_ ? POLLIN : POLLOUT;
      count = 2;
    }
    // Rounding up keeps poll from waking just short of the deadline and spinning: 0.3 ms left
    // becomes 1 ms, a passed deadline 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    const int timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    // A timeout, or EINTR from a stop signal, returns to the loop, which rechecks g_stop and the
    // deadlines.
    if (poll(fds, count, timeout) <= 0) return;
    if (fds[0].revents) receive_udp();
    if (count == 2 && fds[1].revents) tcp_ready(fds[1].revents);
  }

  // Held by reference; main keeps the Options alive while run() lasts.
  const Options& o_;
  int udp_ = -1, tcp_ = -1;
  std::uint32_t udp_seq_ = 0;
  std::uint64_t tcp_seq_ = 0;
  std::map<std::uint32_t, Clock::time_point> udp_pending_;  // ordered by sequence = send time
  bool tcp_connected_ = false;
  // tcp_wake_ starts at the clock's epoch, already past, so the first pass connects without a
  // pause.
  Clock::time_point tcp_connect_started_{}, tcp_wake_{};
  std::optional<Clock::time_point> tcp_in_flight_;
  std::string tcp_buffer_;
  Figures second_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_args(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s --server HOST:PORT [--seconds N] [--rate HZ] [--tcp-interval MS]\n",
                 argv[0]);
    return 2;
  }
  // Both signals only set g_stop, so run() leaves its loop, prints the summary and closes the
  // sockets.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  Game game(*options);
  return game.run();
}

// link-impair: delay, jitter and loss for the packets of one netfilter queue, in user space.
// The testbed's kernel has no netem qdisc, so a link of the world is made slow and lossy by
// queueing its packets here (iptables ... -j NFQUEUE --queue-num N --queue-bypass) and
// giving each its verdict late, or dropping it.
//
//   link-impair --queue N --settings FILE
//
// FILE holds "DELAY_MS JITTER_MS LOSS_PCT" (numbers; a missing one is 0). It is read at start
// and again on SIGHUP. Each packet is dropped with probability LOSS_PCT/100, otherwise
// accepted after DELAY_MS plus a uniform offset in [-JITTER_MS, +JITTER_MS] (never below 0),
// so a large jitter reorders packets, as a real path can. Prints "ready" once the queue is
// bound. SIGINT or SIGTERM end it; packets still held are then accepted, and from then on
// the rule's bypass lets traffic flow unimpaired.

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_reload = 0;
void on_stop(int) { g_stop = 1; }
void on_hup(int) { g_reload = 1; }

struct Impairment {
  double delay_ms = 0, jitter_ms = 0, loss_pct = 0;
};

Impairment read_settings(const std::string& path) {
  Impairment s;
  std::ifstream file(path);
  file >> s.delay_ms >> s.jitter_ms >> s.loss_pct;
  s.delay_ms = std::max(0.0, s.delay_ms);
  s.jitter_ms = std::max(0.0, s.jitter_ms);
  s.loss_pct = std::clamp(s.loss_pct, 0.0, 100.0);
  return s;
}

struct Held {
  Clock::time_point release;
  std::uint32_t id;
  bool operator>(const Held& o) const { return release > o.release; }
};

class Queue {
 public:
  ~Queue() {
    if (socket_) mnl_socket_close(socket_);
  }

  bool open(std::uint16_t number) {
    number_ = number;
    socket_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!socket_ || mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) return false;
    port_ = mnl_socket_get_portid(socket_);
    const int on = 1;
    setsockopt(fd(), SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    return configure(
               [](nlmsghdr* m) { nfq_nlmsg_cfg_put_cmd(m, AF_UNSPEC, NFQNL_CFG_CMD_BIND); }) &&
           configure([](nlmsghdr* m) {
             nfq_nlmsg_cfg_put_params(m, NFQNL_COPY_META, 0);
             nfq_nlmsg_cfg_put_qmaxlen(m, 8192);
             mnl_attr_put_u32(m, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_FAIL_OPEN));
             mnl_attr_put_u32(m, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN));
           });
  }

  int fd() const { return mnl_socket_get_fd(socket_); }

  void verdict(std::uint32_t id, int verdict) {
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* m = nfq_nlmsg_put(buffer, NFQNL_MSG_VERDICT, number_);
    nfq_nlmsg_verdict_put(m, static_cast<int>(id), verdict);
    mnl_socket_sendto(socket_, m, m->nlmsg_len);
  }

  // Reads what is waiting; calls `on_packet(id)` for each queued packet.
  template <class F>
  void receive(F on_packet) {
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    for (;;) {
      const ssize_t n = recv(fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return;
      auto size = static_cast<int>(n);
      for (auto* m = reinterpret_cast<const nlmsghdr*>(buffer); mnl_nlmsg_ok(m, size);
           m = mnl_nlmsg_next(m, &size)) {
        if (m->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) continue;
        nlattr* attributes[NFQA_MAX + 1] = {};
        if (nfq_nlmsg_parse(m, attributes) < 0 || !attributes[NFQA_PACKET_HDR]) continue;
        const auto* header = static_cast<const nfqnl_msg_packet_hdr*>(
            mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
        on_packet(ntohl(header->packet_id));
      }
    }
  }

 private:
  template <class Fill>
  bool configure(Fill fill) {
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* m = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, number_);
    m->nlmsg_flags |= NLM_F_ACK;
    m->nlmsg_seq = ++sequence_;
    fill(m);
    if (mnl_socket_sendto(socket_, m, m->nlmsg_len) < 0) return false;
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(socket_, buffer, sizeof buffer);
      if (n < 0) return false;
      const int r =
          mnl_cb_run(buffer, static_cast<std::size_t>(n), sequence_, port_, nullptr, nullptr);
      if (r == MNL_CB_ERROR) return false;
      if (r == MNL_CB_STOP) return true;
    }
  }

  mnl_socket* socket_ = nullptr;
  std::uint32_t port_ = 0, sequence_ = 0;
  std::uint16_t number_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int queue_number = -1;
  std::string settings_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--queue") == 0) queue_number = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--settings") == 0) settings_path = argv[i + 1];
  }
  if (queue_number < 0 || queue_number > 65535 || settings_path.empty()) {
    std::fprintf(stderr, "usage: %s --queue N --settings FILE\n", argv[0]);
    return 2;
  }
  struct sigaction stop {};
  stop.sa_handler = on_stop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  struct sigaction hup {};
  hup.sa_handler = on_hup;
  sigaction(SIGHUP, &hup, nullptr);

  Queue queue;
  if (!queue.open(static_cast<std::uint16_t>(queue_number))) {
    std::perror("netfilter queue");
    return 1;
  }
  Impairment settings = read_settings(settings_path);
  std::printf("ready\n");
  std::fflush(stdout);

  std::mt19937_64 random(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
  while (!g_stop) {
    if (g_reload) {
      g_reload = 0;
      settings = read_settings(settings_path);
      std::printf("settings: delay %.1f ms, jitter %.1f ms, loss %.1f%%\n", settings.delay_ms,
                  settings.jitter_ms, settings.loss_pct);
      std::fflush(stdout);
    }
    auto now = Clock::now();
    while (!held.empty() && held.top().release <= now) {
      queue.verdict(held.top().id, NF_ACCEPT);
      held.pop();
    }
    int timeout = 100;
    if (!held.empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(held.top().release - now).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 100));
    }
    pollfd pfd{queue.fd(), POLLIN, 0};
    if (poll(&pfd, 1, timeout) <= 0) continue;
    now = Clock::now();
    queue.receive([&](std::uint32_t id) {
      if (settings.loss_pct > 0 && unit(random) * 100.0 < settings.loss_pct) {
        queue.verdict(id, NF_DROP);
        return;
      }
      const double offset = settings.jitter_ms * (2.0 * unit(random) - 1.0);
      const double delay = std::max(0.0, settings.delay_ms + offset);
      if (delay <= 0) {
        queue.verdict(id, NF_ACCEPT);
        return;
      }
      held.push({now + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double, std::milli>(delay)),
                 id});
    });
  }
  while (!held.empty()) {
    queue.verdict(held.top().id, NF_ACCEPT);
    held.pop();
  }
  return 0;
}

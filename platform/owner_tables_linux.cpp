#include "platform/owner_tables_linux.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace pomu::platform {
namespace {

// Netlink dumps come in batches of at most 32 KiB; a buffer of that size takes one
// batch per receive.
constexpr std::size_t kDumpBuffer = 32 * 1024;
constexpr std::size_t kIndexLimit = 1 << 16;
constexpr std::size_t kRecentOwners = 8;
// Descriptor numbers tried above the highest one known in a recent owner.
constexpr std::int32_t kProbeAhead = 8;

bool is_tcp(OwnerTable table) { return table == OwnerTable::kTcp4 || table == OwnerTable::kTcp6; }
bool is_v4(OwnerTable table) { return table == OwnerTable::kTcp4 || table == OwnerTable::kUdp4; }

// Reads a symbolic link relative to `dir` into `out`; false when it cannot be read.
bool read_link_at(int dir, const char* name, std::array<char, 64>& out, std::string_view& link) {
  const ssize_t n = ::readlinkat(dir, name, out.data(), out.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return false;
  link = std::string_view(out.data(), static_cast<std::size_t>(n));
  return true;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

class LinuxOwnerTables final : public OwnerTableSource {
 public:
  LinuxOwnerTables() {
    if (auto diag = SockDiag::open()) {
      diag_.emplace(std::move(*diag));
      // A kernel without the protocol's diag module answers every single-socket question
      // with "no such socket"; whether it has the module shows in a dump, tried once here
      // rather than in the middle of the first busy batch.
      tcp_exact_ = diag_->can_dump(true);
      udp_exact_ = diag_->can_dump(false);
    }
  }

  bool read(OwnerTable table, std::vector<OwnerRow>& rows) override {
    // The IPv4 TCP table brings the IPv6 one along; it is handed out when asked for next,
    // as a refresh does, so both come from the same moment.
    const bool tcp6_ready = std::exchange(tcp6_ready_, false);
    if (table == OwnerTable::kTcp6 && tcp6_ready) {
      rows.swap(tcp6_);
      return true;
    }
    if (table == OwnerTable::kTcp4 && diag_ && diag_->dump_tcp(rows, tcp6_)) {
      tcp6_ready_ = true;
      return true;
    }
    // A kernel without the diag module of one protocol refuses its dump; the /proc/net
    // text has the same rows, only slower to read.
    if (diag_ && diag_->dump(table, rows)) return true;
    return read_proc_net_table(table, rows, text_).has_value();
  }

  std::uint32_t owner_pid(std::uint64_t owner) override { return index_.pid_of(owner); }

  SocketAnswer find_socket(const SocketQuery& query) override {
    if (!diag_ || !(query.tcp ? tcp_exact_ : udp_exact_)) return {};
    const auto found = diag_->find(query);
    if (!found) return {};
    if (!*found) return {SocketAnswer::Kind::kNone, 0};
    return {SocketAnswer::Kind::kFound, **found};
  }

 private:
  bool tcp_exact_ = false;
  bool udp_exact_ = false;
  std::optional<SockDiag> diag_;
  std::vector<OwnerRow> tcp6_;
  bool tcp6_ready_ = false;
  std::string text_;
  SocketOwnerIndex index_;
};

}  // namespace

std::unique_ptr<OwnerTableSource> system_owner_tables() {
  return std::make_unique<LinuxOwnerTables>();
}

// --- socket-diag netlink ---------------------------------------------------------------

namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// A request for the sockets of one protocol and family, in every state (listeners and
// time-wait included).
DiagRequest diag_request(std::uint16_t flags, std::uint32_t sequence, bool tcp, bool ipv6) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = ipv6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
  message.request.idiag_states = ~0u;
  return message;
}

}  // namespace

SockDiag::SockDiag(UniqueFd fd) : fd_(std::move(fd)), buffer_(kDumpBuffer) {}
SockDiag::SockDiag(SockDiag&& other) noexcept = default;
SockDiag& SockDiag::operator=(SockDiag&& other) noexcept = default;
SockDiag::~SockDiag() = default;

Result<SockDiag> SockDiag::open() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return fail(os_error(errno).context("cannot open a socket-diag netlink socket"));
  return SockDiag(std::move(fd));
}

Result<void> SockDiag::send(const void* request, std::size_t length) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_.get(), request, length, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return fail(os_error(errno).context("socket-diag request failed"));
  }
  return {};
}

template <class OnMessage>
Result<void> SockDiag::receive(OnMessage on_message) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno).context("socket-diag receive failed"));
    }
    auto remaining = static_cast<int>(n);
    // libmnl's walk instead of NLMSG_OK/NLMSG_NEXT, whose mixed-sign comparisons clang rejects.
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer_.data());
         mnl_nlmsg_ok(header, remaining); header = mnl_nlmsg_next(header, &remaining)) {
      if (header->nlmsg_seq != sequence_) continue;  // a late answer to an earlier request
      if (auto done = on_message(*header)) return *done;
    }
  }
}

template <class OnSocket>
Result<void> SockDiag::run(const void* request, std::size_t length, OnSocket on_socket) {
  if (auto sent = send(request, length); !sent) return sent;
  return receive([&](const nlmsghdr& header) -> std::optional<Result<void>> {
    if (header.nlmsg_type == NLMSG_DONE) return Result<void>{};
    if (header.nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(&header));
      return fail(
          os_error(error->error < 0 ? -error->error : EPROTO).context("socket-diag dump refused"));
    }
    if (header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      on_socket(*static_cast<const inet_diag_msg*>(NLMSG_DATA(&header)));
    }
    return std::nullopt;
  });
}

Result<void> SockDiag::dump(OwnerTable table, std::vector<OwnerRow>& rows) {
  rows.clear();
  const auto message =
      diag_request(NLM_F_REQUEST | NLM_F_DUMP, ++sequence_, is_tcp(table), !is_v4(table));
  const bool tcp = is_tcp(table);
  auto done = run(&message, sizeof(message), [&](const inet_diag_msg& socket) {
    rows.push_back(OwnerRow{ntohs(socket.id.idiag_sport),
                            tcp ? ntohs(socket.id.idiag_dport) : std::uint16_t{0},
                            socket.idiag_inode});
  });
  if (!done) rows.clear();
  return done;
}

Result<void> SockDiag::dump_tcp(std::vector<OwnerRow>& v4, std::vector<OwnerRow>& v6) {
  v4.clear();
  v6.clear();
  struct {
    nlmsghdr header;
    inet_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = TCPDIAG_GETSOCK;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = ++sequence_;
  message.request.idiag_states = ~0u;
  auto done = run(&message, sizeof(message), [&](const inet_diag_msg& socket) {
    const OwnerRow row{ntohs(socket.id.idiag_sport), ntohs(socket.id.idiag_dport),
                       socket.idiag_inode};
    if (socket.idiag_family == AF_INET) {
      v4.push_back(row);
    } else if (socket.idiag_family == AF_INET6) {
      v6.push_back(row);
    }
  });
  if (!done) {
    v4.clear();
    v6.clear();
  }
  return done;
}

Result<std::optional<std::uint64_t>> SockDiag::find(const SocketQuery& query) {
  auto message = diag_request(NLM_F_REQUEST, ++sequence_, query.tcp, query.ipv6);
  auto& r = message.request;
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const std::size_t address_size = query.ipv6 ? 16 : 4;
  // The kernel looks a TCP socket up with the request's source as the local side, and a
  // UDP socket as the receiver of a datagram from the request's source: for UDP the
  // remote side goes first.
  const bool local_first = query.tcp;
  std::memcpy(r.id.idiag_src, local_first ? query.local.data() : query.remote.data(), address_size);
  std::memcpy(r.id.idiag_dst, local_first ? query.remote.data() : query.local.data(), address_size);
  r.id.idiag_sport = htons(local_first ? query.local_port : query.remote_port);
  r.id.idiag_dport = htons(local_first ? query.remote_port : query.local_port);
  if (auto sent = send(&message, sizeof(message)); !sent) return fail(sent.error());

  // One answer: the socket, or an error (ENOENT: no such socket).
  std::optional<std::uint64_t> inode;
  auto done = receive([&](const nlmsghdr& header) -> std::optional<Result<void>> {
    if (header.nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(&header));
      if (error->error == -ENOENT) return Result<void>{};
      return fail(os_error(error->error < 0 ? -error->error : EPROTO)
                      .context("socket-diag request refused"));
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return std::nullopt;
    }
    const auto& socket = *static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
    // The kernel's lookup falls back to a listener on the local port; a listener carries
    // no connection.
    if (!query.tcp || socket.idiag_state != TCP_LISTEN) inode = socket.idiag_inode;
    return Result<void>{};
  });
  if (!done) return fail(done.error());
  return inode;
}

bool SockDiag::can_dump(bool tcp) {
  std::vector<OwnerRow> rows;
  return dump(tcp ? OwnerTable::kTcp4 : OwnerTable::kUdp4, rows).has_value();
}

// --- /proc/net text ----------------------------------------------------------------------

Result<void> read_proc_net_table(OwnerTable table, std::vector<OwnerRow>& rows, std::string& text) {
  rows.clear();
  static constexpr const char* kFiles[] = {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp",
                                           "/proc/net/udp6"};
  const char* file = kFiles[static_cast<int>(table)];
  UniqueFd fd(::open(file, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno).context(std::string("cannot open ") + file));
  text.clear();
  if (text.capacity() < 65536) text.reserve(65536);
  for (;;) {
    const std::size_t used = text.size();
    if (text.capacity() - used < 16384) text.reserve(text.capacity() * 2);
    text.resize(text.capacity());
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      text.resize(used);
      if (errno == EINTR) continue;
      return fail(os_error(errno).context(std::string("cannot read ") + file));
    }
    text.resize(used + static_cast<std::size_t>(n));
    if (n == 0) break;
  }

  // Each line after the header: "sl local_address rem_address st tx:rx tr:when retrnsmt
  // uid timeout inode ...", addresses as hexadecimal "ADDR:PORT".
  const bool tcp = is_tcp(table);
  std::string_view rest(text);
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // header
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    std::array<std::string_view, 10> fields{};
    std::size_t count = 0;
    while (count < fields.size()) {
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t end = std::min(line.find(' '), line.size());
      fields[count++] = line.substr(0, end);
      line.remove_prefix(end);
    }
    if (count < fields.size()) continue;
    const auto port_of = [](std::string_view address) -> std::optional<std::uint16_t> {
      const std::size_t colon = address.rfind(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::uint16_t port = 0;
      const auto digits = address.substr(colon + 1);
      const auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), port, 16);
      if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      return port;
    };
    const auto local = port_of(fields[1]);
    const auto remote = port_of(fields[2]);
    const auto inode = parse_decimal<std::uint64_t>(fields[9]);
    if (!local || !remote || !inode) continue;
    rows.push_back(OwnerRow{*local, tcp ? *remote : std::uint16_t{0}, *inode});
  }
  return {};
}

// --- inode → process -----------------------------------------------------------------------

std::optional<std::uint64_t> parse_socket_link(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  return parse_decimal<std::uint64_t>(
      link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1));
}

std::uint32_t SocketOwnerIndex::pid_of(std::uint64_t inode) {
  if (inode == 0) return 0;
  if (auto it = by_inode_.find(inode); it != by_inode_.end()) {
    const Location where = it->second;
    if (confirm(inode, where)) {
      remember_owner(where.pid, false);
      return where.pid;
    }
    by_inode_.erase(it);
  }

  ++stats_.scans;
  if (by_descriptor_.size() > kIndexLimit) {
    by_descriptor_.clear();
    by_inode_.clear();
    processes_.clear();
  }
  // Programs that opened sockets a moment ago are the likeliest owners of the next one.
  std::array<std::uint32_t, kRecentOwners> recent{};
  const std::size_t recent_count = recent_owners_.size();
  for (std::size_t i = 0; i < recent_count; ++i) recent[i] = recent_owners_[i].pid;
  for (const RecentOwner& owner : recent_owners_) {
    if (probe_new_descriptors(owner, inode)) {
      const std::uint32_t pid = owner.pid;
      remember_owner(pid, false);
      return pid;
    }
  }
  for (std::size_t i = 0; i < recent_count; ++i) {
    if (scan_process(recent[i], inode)) {
      remember_owner(recent[i], true);
      return recent[i];
    }
  }

  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return 0;
  DIR* dir = ::fdopendir(::dup(proc.get()));
  if (dir == nullptr) return 0;
  pids_.clear();
  while (const dirent* entry = ::readdir(dir)) {
    if (auto pid = parse_decimal<std::uint32_t>(entry->d_name)) pids_.push_back(*pid);
  }
  ::closedir(dir);
  // Newest processes first: a program that has just started is likelier to open a new
  // connection than a long-running daemon.
  std::sort(pids_.begin(), pids_.end(), std::greater<>());
  const auto recent_end = recent.begin() + static_cast<std::ptrdiff_t>(recent_count);
  for (std::uint32_t pid : pids_) {
    if (std::find(recent.begin(), recent_end, pid) != recent_end) continue;
    if (scan_process(pid, inode)) {
      remember_owner(pid, true);
      return pid;
    }
  }
  return 0;
}

bool SocketOwnerIndex::confirm(std::uint64_t inode, Location where) {
  std::array<char, 64> buffer;
  std::string_view link;
  ++stats_.links;
  // A recent owner's held table: a held table of an ended process finds nothing, which only
  // sends the question on to a search.
  for (const RecentOwner& owner : recent_owners_) {
    if (owner.pid != where.pid || !owner.descriptors) continue;
    char name[16];
    std::snprintf(name, sizeof(name), "%d", where.fd);
    return read_link_at(owner.descriptors.get(), name, buffer, link) &&
           parse_socket_link(link) == inode;
  }
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%u/fd/%d", where.pid, where.fd);
  return read_link_at(AT_FDCWD, path, buffer, link) && parse_socket_link(link) == inode;
}

bool SocketOwnerIndex::probe_new_descriptors(const RecentOwner& owner, std::uint64_t target) {
  const std::uint32_t pid = owner.pid;
  auto known = processes_.find(pid);
  if (known == processes_.end() || !owner.descriptors) return false;
  const ProcessView view = known->second;  // record() below may change the original
  const int fd_dir = owner.descriptors.get();
  std::array<char, 64> buffer;
  std::string_view link;
  bool found = false;
  const auto probe = [&](std::int32_t fd) {
    char name[16];
    std::snprintf(name, sizeof(name), "%d", fd);
    ++stats_.links;
    if (!read_link_at(fd_dir, name, buffer, link)) return;
    const auto inode = parse_socket_link(link);
    if (!inode) return;  // left for the listing, which also notes non-sockets
    record(pid, fd, *inode);
    found = *inode == target;
  };
  // The number just above the highest is where a growing table puts its next socket; the
  // lowest free number is taken again when a short-lived socket was just closed, likeliest
  // that of the newest one. Both are tried before the numbers further up, each miss of
  // which costs a failed lookup in the kernel.
  const std::int32_t first = view.highest_fd + 1;
  probe(first);
  auto newest = view.newest;  // newest first (an insertion sort: at most 8)
  for (std::size_t i = 1; i < view.newest_count; ++i) {
    for (std::size_t j = i; j > 0 && newest[j - 1].first < newest[j].first; --j) {
      std::swap(newest[j - 1], newest[j]);
    }
  }
  for (std::size_t i = 0; !found && i < view.newest_count; ++i) probe(newest[i].second);
  for (std::int32_t fd = first + 1; !found && fd < first + kProbeAhead; ++fd) probe(fd);
  return found;
}

bool SocketOwnerIndex::scan_process(std::uint32_t pid, std::uint64_t target) {
  char path[32];
  std::snprintf(path, sizeof(path), "/proc/%u/fd", pid);
  const int fd_dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) return false;
  DIR* dir = ::fdopendir(fd_dir);
  if (dir == nullptr) {
    ::close(fd_dir);
    return false;
  }
  ++stats_.processes;
  const std::uint64_t base = std::uint64_t{pid} << 32;
  std::array<char, 64> buffer;
  std::string_view link;
  bool found = false;
  known_fds_.clear();
  // Descriptors not seen before first: a new socket usually has one.
  while (const dirent* entry = ::readdir(dir)) {
    const auto fd = parse_decimal<std::int32_t>(entry->d_name);
    if (!fd) continue;
    if (auto known = by_descriptor_.find(base | static_cast<std::uint32_t>(*fd));
        known != by_descriptor_.end()) {
      known_fds_.push_back({known->second, *fd});
      continue;
    }
    ++stats_.links;
    if (!read_link_at(fd_dir, entry->d_name, buffer, link)) continue;
    const auto inode = parse_socket_link(link);
    if (!inode) {
      record(pid, *fd, 0);  // not a socket (yet)
      continue;
    }
    record(pid, *fd, *inode);
    if (*inode == target) {
      found = true;
      break;
    }
  }
  // A descriptor number can be closed and reused for a new socket. Short-lived sockets
  // are the ones most often closed, and socket inodes grow with time, so the descriptors
  // of the newest known sockets are read first.
  if (!found) {
    std::sort(known_fds_.begin(), known_fds_.end(), std::greater<>());
  }
  for (std::size_t i = 0; !found && i < known_fds_.size(); ++i) {
    const std::int32_t fd = known_fds_[i].second;
    char name[16];
    std::snprintf(name, sizeof(name), "%d", fd);
    ++stats_.links;
    if (!read_link_at(fd_dir, name, buffer, link)) continue;
    const auto inode = parse_socket_link(link);
    if (!inode) {
      record(pid, fd, 0);
      continue;
    }
    record(pid, fd, *inode);
    found = *inode == target;
  }
  ::closedir(dir);
  return found;
}

void SocketOwnerIndex::record(std::uint32_t pid, std::int32_t fd, std::uint64_t inode) {
  auto [view, added] = processes_.try_emplace(pid);
  if (added || view->second.highest_fd < fd) view->second.highest_fd = fd;
  if (inode != 0) {
    // Keep the newest sockets (largest inodes), without duplicates of one descriptor.
    auto& v = view->second;
    auto* end = v.newest.begin() + v.newest_count;
    auto* same = std::find_if(v.newest.begin(), end, [&](const auto& e) { return e.second == fd; });
    if (same != end) {
      *same = {inode, fd};
    } else if (v.newest_count < v.newest.size()) {
      v.newest[v.newest_count++] = {inode, fd};
    } else {
      auto* oldest = std::min_element(v.newest.begin(), end);
      if (oldest->first < inode) *oldest = {inode, fd};
    }
  }
  by_descriptor_[(std::uint64_t{pid} << 32) | static_cast<std::uint32_t>(fd)] = inode;
  if (inode != 0) by_inode_[inode] = Location{pid, fd};
}

void SocketOwnerIndex::remember_owner(std::uint32_t pid, bool reopen) {
  auto it = std::find_if(recent_owners_.begin(), recent_owners_.end(),
                         [&](const RecentOwner& owner) { return owner.pid == pid; });
  RecentOwner owner{pid, {}};
  if (it != recent_owners_.end()) {
    owner = std::move(*it);
    recent_owners_.erase(it);
  }
  if (!owner.descriptors || reopen) {
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/%u/fd", pid);
    owner.descriptors = UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  recent_owners_.insert(recent_owners_.begin(), std::move(owner));
  if (recent_owners_.size() > kRecentOwners) recent_owners_.pop_back();
}

}  // namespace pomu::platform

/*
 * Checks that the system's socket owner tables map a flow's ports to the right socket and process.
 * Each test opens loopback sockets, some in this process and some in forked children that the
 * Child class keeps alive through a pipe. It then queries system_owner_tables(), the SockDiag
 * netlink dump and read_proc_net_table and compares what they report. Comparisons are limited to
 * this test's own sockets, matched by port pair or by inode, because other processes' sockets come
 * and go between reads. The last two tests cover SocketOwnerIndex's pid lookup by inode and
 * parse_socket_link.
 */
#include "platform/owner_tables.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/owner_tables_linux.h"
#include "platform/processes.h"
#include "platform/tests/loopback.h"

namespace pomu::platform {
namespace {

// Owns one descriptor, closes it on destruction and is move-only. The (family, type) constructor
// records a failed socket() as a test failure.
class Socket {
 public:
  Socket(int family, int type) : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
  }
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in6 loopback6(std::uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  return a;
}

template <class Address>
void bind_to(const Socket& s, const Address& a) {
  ASSERT_EQ(::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0)
      << std::strerror(errno);
}

// Picks the port field by the family getsockname reports, so a single helper serves both IPv4 and
// IPv6 sockets.
std::uint16_t local_port(int fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof(a);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// The socket's inode: the value the tests compare with an OwnerRow's owner and pass to
// SocketOwnerIndex.
std::uint64_t inode_of(int fd) {
  struct stat info {};
  EXPECT_EQ(::fstat(fd, &info), 0);
  return info.st_ino;
}

// The owner of a port as the engine finds it: the row of the table, then its process.
std::optional<std::uint32_t> owner_of(OwnerTableSource& source, OwnerTable table,
                                      std::uint16_t local, std::uint16_t remote) {
  // Returns the pid for the first row matching both ports. It yields nullopt both when the table
  // can't be read and when no row matches.
  std::vector<OwnerRow> rows;
  if (!source.read(table, rows)) return std::nullopt;
  for (const auto& row : rows) {
    if (row.local_port == local && row.remote_port == remote) return source.owner_pid(row.owner);
  }
  return std::nullopt;
}

// A child process that keeps what it opened until the test ends: it reports one port
// through a pipe and waits for the pipe's other end to close.
class Child {
 public:
  // `open` runs in the child and returns the port to report.
  template <class Open>
  explicit Child(Open open) {
    // to_parent carries the port to the parent. The parent keeps the write end of to_child, and
    // the child blocks reading it until that end is closed.
    int to_parent[2];
    int to_child[2];
    EXPECT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      // `open` must leave its socket open; the child keeps it until it exits after the parent
      // releases it.
      const std::uint16_t port = open();
      (void)!::write(to_parent[1], &port, sizeof(port));
      char byte;
      (void)!::read(to_child[0], &byte, 1);
      ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    release_ = to_child[1];
    // Blocks until the child has opened its socket and reported the port, so the socket exists
    // before any table is read.
    EXPECT_EQ(::read(to_parent[0], &port_, sizeof(port_)), static_cast<ssize_t>(sizeof(port_)));
    ::close(to_parent[0]);
  }
  // Closing release_ first lets the child's read return end-of-file and exit; waiting before
  // closing would block forever.
  ~Child() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  std::uint16_t port_ = 0;
};

// A listener on loopback and one connection to it, both ends held here.
struct LoopbackConnection {
  Socket listener{AF_INET, SOCK_STREAM};
  Socket client{AF_INET, SOCK_STREAM};
  std::optional<Socket> accepted;
  sockaddr_in server{};
  std::uint16_t server_port = 0;
  std::uint16_t client_port = 0;

  // connect on loopback completes against the listen backlog before accept4 runs, so a single
  // thread can set up both ends.
  LoopbackConnection() {
    bind_to(listener, testing::loopback_v4(0));
    EXPECT_EQ(::listen(listener.fd(), 8), 0);
    server_port = local_port(listener.fd());
    server = testing::loopback_v4(server_port);
    EXPECT_EQ(::connect(client.fd(), reinterpret_cast<const sockaddr*>(&server), sizeof(server)),
              0);
    accepted.emplace(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    client_port = local_port(client.fd());
  }
};

TEST(SystemOwnerTables, FindsOwnersOfTcpConnectionsOfThisProcessAndOfAChild) {
  const LoopbackConnection tcp;

  // The forked child inherits every descriptor, so it closes these to leave this process as the
  // only holder of the first connection.
  Child child([&] {
    ::close(tcp.listener.fd());  // the child holds only its own connection
    ::close(tcp.client.fd());
    ::close(tcp.accepted->fd());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&tcp.server), sizeof(tcp.server));
    return local_port(fd);
  });
  // The child's connection is accepted here, so its server end belongs to this process while its
  // client end belongs to the child.
  Socket accepted_child(::accept4(tcp.listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));

  auto source = system_owner_tables();
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(owner_of(*source, OwnerTable::kTcp4, tcp.client_port, tcp.server_port), self);
  EXPECT_EQ(owner_of(*source, OwnerTable::kTcp4, tcp.server_port, tcp.client_port), self);
  EXPECT_EQ(owner_of(*source, OwnerTable::kTcp4, tcp.server_port, 0), self);  // the listener
  EXPECT_EQ(owner_of(*source, OwnerTable::kTcp4, child.port(), tcp.server_port), child.pid());
  EXPECT_EQ(owner_of(*source, OwnerTable::kTcp4, tcp.server_port, child.port()), self);
  // Every socket here is IPv4, so the IPv6 table has no row for these ports.
  EXPECT_EQ(owner_of(*source, OwnerTable::kTcp6, tcp.client_port, tcp.server_port), std::nullopt);
}

TEST(SystemOwnerTables, FindsOwnersOfUdpSocketsOnOnePortInBothFamilies) {
  // The child takes an IPv6 port first; this process then binds IPv4 to the same number.
  Child child([] {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    const auto a = loopback6(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    return local_port(fd);
  });
  Socket v4(AF_INET, SOCK_DGRAM);
  bind_to(v4, testing::loopback_v4(child.port()));

  auto source = system_owner_tables();
  EXPECT_EQ(owner_of(*source, OwnerTable::kUdp4, child.port(), 0),
            static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(owner_of(*source, OwnerTable::kUdp6, child.port(), 0), child.pid());
}

TEST(SystemOwnerTables, NetlinkAndProcNetShowTheSameSockets) {
  std::vector<Socket> sockets;
  std::set<std::uint64_t> ours;
  // Bit 0 of i picks IPv6 and bit 1 picks TCP, so each of the four tables gets 4 of the 16
  // sockets, which the expectation of 4 below relies on.
  for (int i = 0; i < 16; ++i) {
    const bool v6 = i % 2 == 1;
    const bool tcp = i % 4 >= 2;
    Socket s(v6 ? AF_INET6 : AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM);
    if (v6) {
      bind_to(s, loopback6(0));
    } else {
      bind_to(s, testing::loopback_v4(0));
    }
    if (tcp) {
      ASSERT_EQ(::listen(s.fd(), 1), 0);
    }
    ours.insert(inode_of(s.fd()));
    sockets.push_back(std::move(s));
  }
  // Keeps only rows whose owner is one of this test's inodes, as (local port, remote port, inode)
  // triples, so the three sources can be compared as sets.
  const auto mine = [&](const std::vector<OwnerRow>& rows) {
    std::set<std::tuple<std::uint16_t, std::uint16_t, std::uint64_t>> out;
    for (const auto& r : rows) {
      if (ours.contains(r.owner)) out.emplace(r.local_port, r.remote_port, r.owner);
    }
    return out;
  };
  auto diag = SockDiag::open();
  ASSERT_TRUE(diag.has_value()) << fmt::format("{:#}", diag.error());
  auto source = system_owner_tables();  // reads both TCP tables in one dump
  for (OwnerTable table :
       {OwnerTable::kTcp4, OwnerTable::kTcp6, OwnerTable::kUdp4, OwnerTable::kUdp6}) {
    std::vector<OwnerRow> from_source;
    std::vector<OwnerRow> from_dump;
    std::vector<OwnerRow> from_text;
    std::string buffer;
    ASSERT_TRUE(source->read(table, from_source));
    ASSERT_TRUE(diag->dump(table, from_dump).has_value());
    ASSERT_TRUE(read_proc_net_table(table, from_text, buffer).has_value());
    const int index = static_cast<int>(table);
    EXPECT_EQ(mine(from_dump).size(), 4u) << "table " << index;
    EXPECT_EQ(mine(from_source), mine(from_dump)) << "table " << index;
    EXPECT_EQ(mine(from_text), mine(from_dump)) << "table " << index;
  }
}

// Builds a query with loopback on both ends of the chosen family and protocol.
SocketQuery query(bool tcp, bool v6, std::uint16_t local_port, std::uint16_t remote_port) {
  SocketQuery q;
  q.tcp = tcp;
  q.ipv6 = v6;
  if (v6) {
    q.local[15] = 1;  // ::1
    q.remote[15] = 1;
  } else {
    q.local = {127, 0, 0, 1};
    q.remote = {127, 0, 0, 1};
  }
  q.local_port = local_port;
  q.remote_port = remote_port;
  return q;
}

TEST(SystemOwnerTables, FindsTheOneSocketOfAFlow) {
  // A TCP connection (both ends), a listener, IPv4 and IPv6 UDP sockets on one port
  // number, and a connected UDP socket next to an unconnected one on the same port.
  const LoopbackConnection tcp;

  Socket udp4(AF_INET, SOCK_DGRAM);
  bind_to(udp4, testing::loopback_v4(0));
  const std::uint16_t udp_port = local_port(udp4.fd());
  Socket udp6(AF_INET6, SOCK_DGRAM);
  const int on = 1;
  ASSERT_EQ(::setsockopt(udp6.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)), 0);
  bind_to(udp6, loopback6(udp_port));
  Socket connected(AF_INET, SOCK_DGRAM);
  // SO_REUSEADDR on both udp4 and connected lets them bind the same IPv4 port. The connected
  // socket should then win only for traffic from its peer, port 4242.
  ASSERT_EQ(::setsockopt(connected.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
  ASSERT_EQ(::setsockopt(udp4.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
  bind_to(connected, testing::loopback_v4(udp_port));
  const auto peer = testing::loopback_v4(4242);
  ASSERT_EQ(::connect(connected.fd(), reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), 0);

  struct Case {
    const char* name;
    SocketQuery query;
    std::optional<std::uint64_t> inode;  // none: no socket
  };
  const Case cases[] = {
      {"client end", query(true, false, tcp.client_port, tcp.server_port),
       inode_of(tcp.client.fd())},
      {"accepted end", query(true, false, tcp.server_port, tcp.client_port),
       inode_of(tcp.accepted->fd())},
      {"no such connection (a listener on the port is not it)",
       query(true, false, tcp.server_port, 1), std::nullopt},
      {"no socket at all", query(true, false, tcp.client_port, 1), std::nullopt},
      {"wrong family", query(true, true, tcp.client_port, tcp.server_port), std::nullopt},
      {"UDP, any peer", query(false, false, udp_port, 9), inode_of(udp4.fd())},
      {"UDP, the connected peer", query(false, false, udp_port, 4242), inode_of(connected.fd())},
      {"UDP over IPv6", query(false, true, udp_port, 9), inode_of(udp6.fd())},
      {"UDP, no socket", query(false, false, tcp.client_port, 9), std::nullopt},
  };
  auto diag = SockDiag::open();
  ASSERT_TRUE(diag.has_value()) << fmt::format("{:#}", diag.error());
  auto source = system_owner_tables();
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Each case goes to SockDiag::find, which yields an inode, and to find_socket, which yields an
  // answer whose owner must resolve to this process.
  for (const auto& c : cases) {
    const auto found = diag->find(c.query);
    ASSERT_TRUE(found.has_value()) << c.name << ": " << fmt::format("{:#}", found.error());
    EXPECT_EQ(*found, c.inode) << c.name;
    const auto answer = source->find_socket(c.query);
    if (c.inode) {
      ASSERT_EQ(answer.kind, SocketAnswer::Kind::kFound) << c.name;
      EXPECT_EQ(source->owner_pid(answer.owner), self) << c.name;
    } else {
      EXPECT_EQ(answer.kind, SocketAnswer::Kind::kNone) << c.name;
    }
  }
}

TEST(SocketOwnerIndex, ConfirmsKnownSocketsAndNoticesReusedDescriptors) {
  SocketOwnerIndex index;
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Held in an optional so the socket can be closed with reset() partway through the test.
  auto first = std::make_optional<Socket>(AF_INET, SOCK_DGRAM);
  const std::uint64_t first_inode = inode_of(first->fd());
  const int first_fd = first->fd();
  EXPECT_EQ(index.pid_of(first_inode), self);
  const auto scans = index.stats().scans;
  EXPECT_EQ(index.pid_of(first_inode), self);
  // The second lookup of the same inode must not add a scan.
  EXPECT_EQ(index.stats().scans, scans);  // one readlink, no search

  first.reset();
  // Reusing the number checks that a lookup isn't fooled by a descriptor that now points at a
  // different inode.
  Socket second(AF_INET, SOCK_DGRAM);  // takes the lowest free descriptor: the same number
  ASSERT_EQ(second.fd(), first_fd);
  EXPECT_EQ(index.pid_of(inode_of(second.fd())), self);
  EXPECT_EQ(index.pid_of(first_inode), 0u);  // closed: nobody holds it
  // Inode 0 yields pid 0.
  EXPECT_EQ(index.pid_of(0), 0u);
}

// Only "socket:[" followed by at least one digit and "]" parses; an empty, non-numeric or
// non-socket target gives nullopt.
TEST(ParseSocketLink, AcceptsOnlySocketLinks) {
  EXPECT_EQ(parse_socket_link("socket:[12345]"), 12345u);
  EXPECT_EQ(parse_socket_link("socket:[]"), std::nullopt);
  EXPECT_EQ(parse_socket_link("pipe:[12345]"), std::nullopt);
  EXPECT_EQ(parse_socket_link("/dev/null"), std::nullopt);
  EXPECT_EQ(parse_socket_link("socket:[1x]"), std::nullopt);
}

}  // namespace
}  // namespace pomu::platform

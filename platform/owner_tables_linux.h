#pragma once

// Linux pieces of the owner tables, apart for tests and benchmarks: the socket-diag
// netlink dump, the /proc/net text tables (fallback when a dump is refused), and the
// index from socket inode to process id.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/owner_tables.h"
#include "platform/unique_fd_linux.h"

namespace pomu::platform {

// A NETLINK_SOCK_DIAG socket that dumps one inet_diag table at a time. Row owners are
// socket inodes.
class SockDiag {
 public:
  static Result<SockDiag> open();
  SockDiag(SockDiag&& other) noexcept;
  SockDiag& operator=(SockDiag&& other) noexcept;
  SockDiag(const SockDiag&) = delete;
  SockDiag& operator=(const SockDiag&) = delete;
  ~SockDiag();

  Result<void> dump(OwnerTable table, std::vector<OwnerRow>& rows);

  // Both TCP tables from one walk of the kernel's connection tables (the older TCP diag
  // request, which takes both families), half the cost of two dumps.
  Result<void> dump_tcp(std::vector<OwnerRow>& v4, std::vector<OwnerRow>& v6);

  // The one socket of a flow, by the kernel's own lookup (no walk of its tables): its
  // inode, none when the kernel has no such socket (or only a listener), or the error.
  // A kernel without the protocol's diag module also answers "no such socket": ask
  // `can_dump` first.
  Result<std::optional<std::uint64_t>> find(const SocketQuery& query);

  // Whether the kernel answers socket-diag requests for this protocol at all.
  bool can_dump(bool tcp);

 private:
  explicit SockDiag(UniqueFd fd);
  // Sends one dump request and passes every socket message of the answer to `on_socket`.
  template <class OnSocket>
  Result<void> run(const void* request, std::size_t length, OnSocket on_socket);
  Result<void> send(const void* request, std::size_t length);
  // Passes every message answering the request sent last to `on_message` until it returns
  // a result, which ends the receiving.
  template <class OnMessage>
  Result<void> receive(OnMessage on_message);
  UniqueFd fd_;
  std::uint32_t sequence_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// Reads /proc/net/{tcp,tcp6,udp,udp6} text into rows (owners are inodes); `text` is a
// reusable read buffer.
Result<void> read_proc_net_table(OwnerTable table, std::vector<OwnerRow>& rows, std::string& text);

// Socket inode → process id, by reading /proc/<pid>/fd. What a scan sees is kept and
// checked with one readlink before it is trusted again, so a repeated question costs one
// system call. A new socket is searched first among the processes that owned the last
// sockets asked about, at the descriptor numbers just above the highest one seen there
// (where a program's next socket usually lands) and at those of its newest sockets
// (whose numbers are the likeliest to be reused once closed), then in every process, newest first,
// reading descriptors not seen before ahead of the known ones (which may have been
// closed and reused; those of the newest sockets first). Listing a descriptor table costs the
// kernel about a microsecond per descriptor, so the probe spares the listing in the common case.
// The descriptor tables of the recent owners stay open: a new flow's question then costs no
// path walk through /proc, and a held table belongs to the process it was opened for (after
// that process ends, nothing is found in it, even once its id is reused).
class SocketOwnerIndex {
 public:
  // 0 when no process holds the socket (inode 0 included).
  std::uint32_t pid_of(std::uint64_t inode);

  struct Stats {
    std::uint64_t scans = 0;      // questions that needed a search
    std::uint64_t processes = 0;  // process descriptor tables read
    std::uint64_t links = 0;      // descriptor links read (or tried)
  };
  const Stats& stats() const { return stats_; }

 private:
  struct Location {
    std::uint32_t pid;
    std::int32_t fd;
  };
  struct RecentOwner {
    std::uint32_t pid;
    UniqueFd descriptors;  // /proc/<pid>/fd, or none where it could not be opened
  };
  bool confirm(std::uint64_t inode, Location where);
  bool probe_new_descriptors(const RecentOwner& owner, std::uint64_t target);
  bool scan_process(std::uint32_t pid, std::uint64_t target);
  void record(std::uint32_t pid, std::int32_t fd, std::uint64_t inode);
  // Moves `pid` to the front of the recent owners; `reopen` opens its table afresh (the one
  // held may be that of an earlier process with the same id).
  void remember_owner(std::uint32_t pid, bool reopen);

  std::unordered_map<std::uint64_t, Location> by_inode_;
  std::unordered_map<std::uint64_t, std::uint64_t> by_descriptor_;  // (pid << 32 | fd) → inode
  struct ProcessView {
    std::int32_t highest_fd = -1;
    std::array<std::pair<std::uint64_t, std::int32_t>, 8> newest{};  // inode, fd
    std::size_t newest_count = 0;
  };
  std::unordered_map<std::uint32_t, ProcessView> processes_;
  std::vector<RecentOwner> recent_owners_;                         // most recent first
  std::vector<std::uint32_t> pids_;                                // scratch
  std::vector<std::pair<std::uint64_t, std::int32_t>> known_fds_;  // scratch: inode, fd
  Stats stats_;
};

// "socket:[12345]" → 12345.
std::optional<std::uint64_t> parse_socket_link(std::string_view link);

}  // namespace pomu::platform

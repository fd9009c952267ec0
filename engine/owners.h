#pragma once

// Which process owns a local port, and which program file it runs. The capture thread
// owns one ProcessOwners and asks it about the first packet of every new flow.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/codec.h"
#include "platform/owner_tables.h"

namespace pomu::engine {

namespace detail {

// Port key → owner reference, open addressing with linear probing. Emptying it is O(1)
// (a new generation), so a refresh reuses the slots of the previous one instead of
// allocating a node per socket.
class PortOwnerMap {
 public:
  void clear();
  // Inserts `owner` under `key`; an existing entry is replaced only when `replace`.
  void put(std::uint32_t key, std::uint64_t owner, bool replace);
  std::optional<std::uint64_t> find(std::uint32_t key) const;
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint32_t key = 0;
    std::uint32_t generation = 0;  // live when equal to the map's generation
    std::uint64_t owner = 0;
  };
  std::size_t index_of(std::uint32_t key) const;
  void grow();

  std::vector<Slot> slots_;
  std::uint32_t generation_ = 1;
  std::size_t size_ = 0;
};

}  // namespace detail

// The image path of a process, or none (see process_image_path).
using ImagePathSource = std::function<std::optional<std::string>(std::uint32_t pid)>;
// What names one process, or none (see platform::process_identity).
using ProcessIdentitySource = std::function<std::optional<std::uint64_t>(std::uint32_t pid)>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Full image path of a process; none for process id 0 (without asking the system) and
// for processes that cannot be inspected. Keeps no state; any thread may call it.
std::optional<std::string> process_image_path(std::uint32_t pid);

// Not thread-safe: one owner (the capture thread) uses it alone.
class ProcessOwners {
 public:
  // The running system's tables and processes, the steady clock.
  ProcessOwners();
  // Without `identities`, a process id is taken to name one process for good (a world
  // that never reuses one).
  ProcessOwners(std::unique_ptr<platform::OwnerTableSource> tables, ImagePathSource image_paths,
                MonotonicClock clock, ProcessIdentitySource identities = {});

  ProcessOwners(ProcessOwners&&) noexcept = default;
  ProcessOwners& operator=(ProcessOwners&&) noexcept = default;

  // The process that owns `local_port` (and, for TCP, protocol 6, the connection to
  // `remote_port`); other protocols look up UDP by the local port alone. Tables less
  // than 2 ms old are reused when they hold the key; otherwise they are read afresh.
  std::optional<std::uint32_t> owner_lookup(std::uint8_t protocol, std::uint16_t local_port,
                                            std::uint16_t remote_port);

  // The owner of one flow's socket (the local side sends). Asks the system for that one
  // socket where the source can: one short question instead of reading every table, so
  // a flood of new flows costs little each. Where it cannot, owner_lookup by the ports.
  std::optional<std::uint32_t> owner_of_flow(std::uint8_t protocol, const IpAddress& local,
                                             std::uint16_t local_port, const IpAddress& remote,
                                             std::uint16_t remote_port);

  // Reads the four tables again: TCP then UDP, IPv4 before IPv6 each; IPv4 rows replace
  // earlier rows of the same key, IPv6 rows only fill keys not present yet.
  void refresh_owner_tables();

  // process_image_path through a cache: an answer (none included) is reused for 10 s while
  // the process id still names the process it was read for (the same identity: an id
  // reused by a new process is read afresh); the cache is emptied whole once it holds more
  // than 4096 processes.
  std::optional<std::string> cached_image_path(std::uint32_t pid);

  std::size_t cached_image_count() const { return image_cache_.size(); }

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct CachedImage {
    std::optional<std::string> path;
    Instant queried;
    std::optional<std::uint64_t> identity;  // the process's, read before the path
  };

  std::optional<std::uint32_t> find(std::uint8_t protocol, std::uint16_t local_port,
                                    std::uint16_t remote_port);
  void read_table(platform::OwnerTable table);

  std::unique_ptr<platform::OwnerTableSource> tables_;
  ImagePathSource image_paths_;
  MonotonicClock clock_;
  ProcessIdentitySource identities_;

  // Rows of the table being read; its capacity survives refreshes, so the common
  // refresh allocates nothing for it.
  std::vector<platform::OwnerRow> rows_;
  std::optional<Instant> last_refresh_;
  // Values are the tables' owner references; owner_pid resolves the one asked for.
  detail::PortOwnerMap tcp_owners_;  // key (local port << 16) | remote port
  detail::PortOwnerMap udp_owners_;  // key local port
  std::unordered_map<std::uint32_t, CachedImage> image_cache_;
};

}  // namespace pomu::engine

/*
 * Finds the process behind a flow and the program file it runs. owner_of_flow asks the system
 * about the one socket where it can, otherwise owner_lookup answers from two PortOwnerMaps that
 * refresh_owner_tables fills from the four owner tables. Map values are owner references that the
 * table source turns into process ids. cached_image_path keeps image paths per process id, checked
 * against the process identity.
 */
#include "engine/owners.h"

#include <algorithm>

#include "platform/processes.h"

namespace pomu::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kTableReuse = 2ms;
constexpr auto kImageCacheAge = 10s;
constexpr std::size_t kImageCacheLimit = 4096;
// 262,144 bytes of 8-byte rows, as the table buffer of the owner-tagged system tables.
constexpr std::size_t kInitialRows = 262'144 / sizeof(platform::OwnerRow);
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

std::uint32_t tcp_key(std::uint16_t local_port, std::uint16_t remote_port) {
  // Local port in the high half, remote in the low: local 0x1234 and remote 0x0050 give
  // 0x12340050.
  return (std::uint32_t{local_port} << 16) | remote_port;
}

// A clock that steps back counts as no time passed.
std::chrono::nanoseconds age(std::chrono::steady_clock::time_point now,
                             std::chrono::steady_clock::time_point then) {
  return std::max(std::chrono::nanoseconds(now - then), std::chrono::nanoseconds::zero());
}

}  // namespace

namespace detail {

void PortOwnerMap::clear() {
  size_ = 0;
  // A new generation makes every slot dead at once without touching them.
  if (++generation_ == 0) {
    // Wrapped after 2^32 refreshes: old slots could look live again.
    std::fill(slots_.begin(), slots_.end(), Slot{});
    generation_ = 1;
  }
}

std::size_t PortOwnerMap::index_of(std::uint32_t key) const {
  // Fibonacci hashing spreads neighbouring ports over the table.
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
}

void PortOwnerMap::put(std::uint32_t key, std::uint64_t owner, bool replace) {
  // At most half the slots are live, so a probe always reaches a dead slot and ends. E.g. 512 live
  // in 1024: (512 + 1) * 2 = 1026 > 1024, so it grows to 2048; an empty map grows to 1024 on its
  // first put.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  for (std::size_t i = index_of(key);; i = (i + 1) & (slots_.size() - 1)) {
    Slot& slot = slots_[i];
    if (slot.generation != generation_) {
      slot = Slot{key, generation_, owner};
      ++size_;
      return;
    }
    if (slot.key == key) {
      if (replace) slot.owner = owner;
      return;
    }
  }
}

std::optional<std::uint64_t> PortOwnerMap::find(std::uint32_t key) const {
  if (slots_.empty()) return std::nullopt;
  for (std::size_t i = index_of(key);; i = (i + 1) & (slots_.size() - 1)) {
    const Slot& slot = slots_[i];
    // Slots are freed only all at once, so the first dead slot ends the chain and the key is
    // absent.
    if (slot.generation != generation_) return std::nullopt;
    if (slot.key == key) return slot.owner;
  }
}

void PortOwnerMap::grow() {
  std::vector<Slot> old = std::move(slots_);
  // Fresh slots carry generation 0 and so are dead under generation 1; reinserted live slots fill
  // at most a quarter of the new table, so put cannot grow again here.
  slots_.assign(std::max<std::size_t>(old.size() * 2, 1024), Slot{});
  const std::uint32_t live = generation_;
  generation_ = 1;
  size_ = 0;
  for (const Slot& slot : old) {
    if (slot.generation == live) put(slot.key, slot.owner, true);
  }
}

}  // namespace detail

std::optional<std::string> process_image_path(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return platform::process_image_path(pid);
}

ProcessOwners::ProcessOwners()
    : ProcessOwners(
          platform::system_owner_tables(), &process_image_path,
          [] { return std::chrono::steady_clock::now(); },
          [identities = std::make_shared<platform::ProcessIdentities>()](std::uint32_t pid) {
            return identities->of(pid);
          }) {}

ProcessOwners::ProcessOwners(std::unique_ptr<platform::OwnerTableSource> tables,
                             ImagePathSource image_paths, MonotonicClock clock,
                             ProcessIdentitySource identities)
    : tables_(std::move(tables)),
      image_paths_(std::move(image_paths)),
      clock_(std::move(clock)),
      identities_(std::move(identities)) {
  rows_.reserve(kInitialRows);
}

std::optional<std::uint32_t> ProcessOwners::owner_lookup(std::uint8_t protocol,
                                                         std::uint16_t local_port,
                                                         std::uint16_t remote_port) {
  // A fresh table answers only on a hit; a miss, tables 2 ms old or more, or no read yet each lead
  // to one refresh and a second lookup.
  if (last_refresh_ && age(clock_(), *last_refresh_) < kTableReuse) {
    if (auto pid = find(protocol, local_port, remote_port)) return pid;
  }
  refresh_owner_tables();
  return find(protocol, local_port, remote_port);
}

std::optional<std::uint32_t> ProcessOwners::owner_of_flow(std::uint8_t protocol,
                                                          const IpAddress& local,
                                                          std::uint16_t local_port,
                                                          const IpAddress& remote,
                                                          std::uint16_t remote_port) {
  platform::SocketQuery query;
  query.tcp = protocol == kTcp;
  query.local_port = local_port;
  query.remote_port = remote_port;
  const auto put = [&](const IpAddress& address, std::array<std::uint8_t, 16>& out) {
    // IPv4 fills the first four bytes of the 16-byte field; an IPv6 address on either side marks
    // the whole query IPv6.
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) {
      std::copy(v4->octets.begin(), v4->octets.end(), out.begin());
    } else {
      const auto& v6 = std::get<Ipv6Address>(address).octets;
      std::copy(v6.begin(), v6.end(), out.begin());
      query.ipv6 = true;
    }
  };
  put(local, query.local);
  put(remote, query.remote);
  // Only TCP and UDP have sockets to ask for; the tables answer the rest as UDP.
  if (protocol == kTcp || protocol == kUdp) {
    const auto answer = tables_->find_socket(query);
    // kNone is a definite answer and skips the tables; only kCannotAsk falls back to them.
    switch (answer.kind) {
      case platform::SocketAnswer::Kind::kFound:
        return tables_->owner_pid(answer.owner);
      case platform::SocketAnswer::Kind::kNone:
        return std::nullopt;
      case platform::SocketAnswer::Kind::kCannotAsk:
        break;
    }
  }
  return owner_lookup(protocol, local_port, remote_port);
}

std::optional<std::uint32_t> ProcessOwners::find(std::uint8_t protocol, std::uint16_t local_port,
                                                 std::uint16_t remote_port) {
  const auto owner = protocol == kTcp ? tcp_owners_.find(tcp_key(local_port, remote_port))
                                      : udp_owners_.find(local_port);
  if (!owner) return std::nullopt;
  return tables_->owner_pid(*owner);
}

void ProcessOwners::refresh_owner_tables() {
  tcp_owners_.clear();
  udp_owners_.clear();
  using platform::OwnerTable;
  for (OwnerTable table :
       {OwnerTable::kTcp4, OwnerTable::kTcp6, OwnerTable::kUdp4, OwnerTable::kUdp6}) {
    read_table(table);
  }
  // Stamped even when reads failed, so for the next 2 ms hits come from whatever was read.
  last_refresh_ = clock_();
}

void ProcessOwners::read_table(platform::OwnerTable table) {
  using platform::OwnerTable;
  // A failed read adds nothing, leaving that table's sockets unknown until the next refresh.
  if (!tables_->read(table, rows_)) return;
  // Only IPv4 rows replace: within an IPv4 table a later row of a key wins, and IPv6 rows never
  // displace IPv4 ones read before them.
  const bool replace = table == OwnerTable::kTcp4 || table == OwnerTable::kUdp4;
  const bool tcp = table == OwnerTable::kTcp4 || table == OwnerTable::kTcp6;
  for (const auto& row : rows_) {
    if (tcp) {
      tcp_owners_.put(tcp_key(row.local_port, row.remote_port), row.owner, replace);
    } else {
      udp_owners_.put(row.local_port, row.owner, replace);
    }
  }
}

std::optional<std::string> ProcessOwners::cached_image_path(std::uint32_t pid) {
  const auto now = clock_();
  // Read before the path: should the id pass to a new process in between, the entry keeps
  // the old identity and is read afresh next time.
  std::optional<std::uint64_t> identity;
  if (identities_) identity = identities_(pid);
  if (auto it = image_cache_.find(pid); it != image_cache_.end()) {
    // Equal identities include both being none, as when no identity source is set.
    if (age(now, it->second.queried) < kImageCacheAge && it->second.identity == identity) {
      return it->second.path;
    }
  }
  std::optional<std::string> path = image_paths_(pid);
  // Cleared before inserting, so the cache can reach 4097 entries; the next miss then empties it
  // and leaves one.
  if (image_cache_.size() > kImageCacheLimit) image_cache_.clear();
  image_cache_.insert_or_assign(pid, CachedImage{path, now, identity});
  return path;
}

}  // namespace pomu::engine

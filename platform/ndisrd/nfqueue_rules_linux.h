#pragma once

// The rules of the nfqueue device, set over netlink without any helper program: the
// nftables chain that diverts an interface's outbound packets into a queue, and the sink
// that takes consumed packets into the device's TUN, where they die after their connection
// was confirmed. Each switch is one nftables transaction for both address families.
// Leftovers of a killed process are removed by the next device. platform/ndisrd/README.md
// has the rule set as `nft list` shows it.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace pomu::platform::ndisrd::nfq {

// The mark of packets the device consumed, which sends them into the sink.
inline constexpr std::uint32_t kConsumedMark = 0x504D5532;  // "PMU2"

// What a TUN of the device injects is marked `kInjectedMarks | (its ifindex & 0xFFFF)` from
// prerouting until it is routed: the device's routing rule for that mark leads to the table
// whose default route is that TUN, so the kernel's reverse-path check, which looks the source
// up with the mark (the TUN's src_valid_mark), finds its way back through the TUN. Nothing of
// the host's own reverse-path settings changes.
inline constexpr std::uint32_t kInjectedMarks = 0x504E0000;  // "PN"
inline constexpr std::uint32_t kInjectedMask = 0xFFFF0000;
constexpr std::uint32_t injected_mark(std::uint32_t tun_index) {
  return kInjectedMarks | (tun_index & ~kInjectedMask);
}

// The part of the connection mark that holds a device's bypass token: a connection carrying
// the token of the device that diverts its interface leaves without the queue (but for a
// TCP SYN without ACK). Each device draws its token afresh, so connections marked by an
// earlier device or by another one are queued (and decided) again.
inline constexpr std::uint32_t kBypassMask = 0xFFFF0000;

// The device's nftables tables, "ip pomu-<n>" and "ip6 pomu-<n>" with <n> its first queue
// number: their output chain runs just before the filter table's, and jumps to one chain per
// diverting adapter. They are owned by the device's netlink socket (the kernel's owner flag):
// no other program can change or delete them, a flush of the whole rule set (a firewall's
// reload) leaves them, and they go when the socket closes, also when the process is killed.
inline constexpr const char* kTablePrefix = "pomu-";

class Netlink;

// The netlink sockets the rules are set through, in the namespace of the thread that opened
// them, and the name of the tables they own. A device keeps them open: its tables live as
// long as the socket, and closing a netlink socket takes milliseconds, as long as a whole
// switch.
struct RuleSockets {
  // For the device whose first queue number is `id`.
  static Result<RuleSockets> open(std::uint16_t id);
  RuleSockets();
  RuleSockets(RuleSockets&&) noexcept;
  RuleSockets& operator=(RuleSockets&&) noexcept;
  ~RuleSockets();

  // The port of the routing socket: the kernel's announcements of the changes made through
  // it carry it.
  std::uint32_t route_portid() const;

  std::string table;
  std::unique_ptr<Netlink> netfilter;
  std::unique_ptr<Netlink> route;
};

// The diverting chain of a queue, "pomu-q<queue>".
std::string chain_name(std::uint16_t queue);

// What a chain installed by install_rules holds beyond the queue itself.
struct ChainRules {
  // Connections that carry the bypass token leave without the queue (see install_rules).
  bool bypass = false;
  // A consumed packet given back with NF_REPEAT and kConsumedMark is dropped in the chain
  // when its connection is confirmed already, and accepted (into the sink) when it is not.
  bool consumed = false;
};

// In one transaction for IPv4 and (with `ipv6`) IPv6: removes any earlier chain of `queue`
// and puts the chain of `queue` for packets leaving through interface `ifindex` into the
// device's output chain. With a `bypass_token` (inside kBypassMask, not 0) the chain also
// lets the connections that carry the token leave without the queue, and a packet given
// back with NF_REPEAT and the token in its mark (all else of its mark unchanged) puts the
// token on its connection and goes on unqueued, its mark as before. A packet given back with
// NF_REPEAT and `seen_token` (inside kBypassMask, not 0, not the bypass token) in its mark
// leaves the chain at once, its mark as before, and goes on to the host's own rules. The
// chain's first rules take a packet given back with NF_REPEAT and kConsumedMark: dropped
// when connection tracking has confirmed its connection, accepted otherwise (and routed into
// the sink, which confirms it). Returns which of the optional rules are in place (the kernel
// may lack connection tracking; the queue works without it).
Result<ChainRules> install_rules(RuleSockets& sockets, std::uint16_t queue, std::uint32_t ifindex,
                                 bool ipv6, std::uint32_t bypass_token, std::uint32_t seen_token);
// The device's tables with the rules every device puts into its own (see install_rules), for
// a device that injects without diverting.
Result<void> install_tables(RuleSockets& sockets, bool ipv6);
// Removes the chain of `queue` in one transaction.
void remove_rules(RuleSockets& sockets, std::uint16_t queue, bool ipv6);

// The route of routing table `table` (`family` AF_INET or AF_INET6) into the TUN
// `tun_index`, replacing whatever route the table had. The guard that drops consumed packets
// anywhere else, and the marking of injected ones, are part of the tables (install_rules,
// install_tables).
Result<void> put_sink_route(RuleSockets& sockets, int family, std::uint32_t tun_index,
                            std::uint16_t table);

// Where the device's routing rules stand after place_sink_rules.
struct RulesPlaced {
  std::uint32_t priority = 0;
  // A rule was missing, or another program's came first: they were put (back) in place.
  bool changed = false;
  // Another program's rule at priority 1 comes first, and nothing can go before it.
  bool overtaken = false;
};

// Puts the device's two routing rules for `family` in place, ahead of every other program's
// rule: consumed packets (kConsumedMark) and what the TUN `tun_index` injects (its
// injected_mark) look up `table`. `priority` is where they stood (0: where they start, 4000);
// when a rule of another program comes first (a VPN's, added later without a priority of its
// own, lands just before the first rule after the kernel's own), they move before it. Removes
// every other rule of `table` (an earlier TUN's) and the rules of devices whose queue nobody
// has bound any more (a killed process's).
Result<RulesPlaced> place_sink_rules(RuleSockets& sockets, int family, std::uint16_t table,
                                     std::uint32_t tun_index, std::uint32_t priority);
// Removes every routing rule of `table`.
void remove_sink(RuleSockets& sockets, int family, std::uint16_t table);

}  // namespace pomu::platform::ndisrd::nfq

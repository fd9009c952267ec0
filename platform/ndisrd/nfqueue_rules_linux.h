#pragma once

// The nftables rules of the nfqueue device, set over netlink without any helper program: the
// chain that diverts an interface's outbound packets into a queue, the guard of the sink that
// takes consumed packets into the device's TUN (nfqueue_path_linux.h has the routes and
// routing rules), and the marks of what the TUN injects. Each switch is one nftables
// transaction for both address families. platform/ndisrd/README.md has the rule set as
// `nft list` shows it.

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

  std::string table;
  std::string tun;  // the name of the device's TUN
  std::unique_ptr<Netlink> netfilter;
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

// How many packets from the device's TUN `table`'s tables have counted in the input hook
// after every other program's chain (the tables' "input-last"): what the TUN injected that
// the host delivers, past every firewall. `netlink`: any nftables socket of the namespace.
// The count starts anew when the tables are made anew.
Result<std::uint64_t> delivered_packets(Netlink& netlink, const std::string& table, bool ipv6);

}  // namespace pomu::platform::ndisrd::nfq

#include "platform/ndisrd/nfqueue_path_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "base/log.h"
#include "platform/ndisrd/nfqueue_netlink_linux.h"
#include "platform/ndisrd/nfqueue_queue_linux.h"
#include "platform/ndisrd/nfqueue_rules_linux.h"
#include "platform/ndisrd/nfqueue_tun_linux.h"
#include "platform/threads.h"

namespace pomu::platform::ndisrd::nfq {
namespace {

using Clock = DevicePath::Clock;

// Where the routing rules stand unless another program's rule that takes the device's packets
// elsewhere comes before them.
constexpr std::uint32_t kHomePriority = 4000;
// Never further forward: a rule added without a priority gets the second rule's priority less
// one, so with the device's rules at 1 every such rule would get 0 and land after those at 0
// already there, reversing the order of a pair such as wg-quick's.
constexpr std::uint32_t kLowestPriority = 2;
// A look that could not hold the path is tried again (LookSchedule's kRetry), kTries times in
// all: the path is given up about half a second after it was lost.
constexpr int kTries = 3;
// More repairs than this within the window: a program takes the path again as fast as it is
// put back. The same for looks that had to move the rules ahead, none back between them: a
// program that puts its rule first again whenever the device's come before it.
constexpr std::size_t kMaxRepairs = 10;
constexpr auto kRepairWindow = std::chrono::seconds(10);
// The flows the kernel is asked about: the last few the device consumed packets of. A path
// that misses one of those seen this recently is lost; one of an older flow only has the
// rules moved.
constexpr std::size_t kSamples = 4;
constexpr auto kSampleFresh = std::chrono::seconds(10);
// One look moves the rules ahead of at most this many rules of other programs, one by one
// until the kernel routes the device's packets to it.
constexpr int kMostSteps = 8;
// Room for a burst of the kernel's announcements: about 20,000 (a program that adds or
// flushes as many routes; the kernel counts some 800 bytes each and doubles what is asked).
// One that overflows it only has the whole path looked at.
constexpr int kWatchBuffer = 8 << 20;
// The keeper takes at most this many reads of announcements before it looks again at what is
// due: a flood of them never holds a look back.
constexpr std::size_t kWatchReads = 64;
// While the device injects, whether its packets arrive is sampled this often.
constexpr auto kDeliveryEvery = std::chrono::milliseconds(200);

spdlog::logger& path_log() {
  static const auto logger = log::get("pomu_platform::ndisrd");
  return *logger;
}

std::unexpected<Error> os_fail(int code) { return std::unexpected(os_error(code)); }

const char* family_name(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }
std::size_t address_size(int family) { return family == AF_INET6 ? 16 : 4; }

std::string address_text(int family, const std::uint8_t* address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, address, text, sizeof text);
  return text;
}

// One rtnetlink request that asks for an answer; returns 0 or the kernel's error.
int route_request(Netlink& netlink, nlmsghdr* request) {
  request->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  request->nlmsg_seq = netlink.next_sequence();
  return netlink.request(request, request->nlmsg_len, request->nlmsg_seq, request->nlmsg_seq);
}

// ---- links -------------------------------------------------------------------------------

struct Link {
  std::uint32_t index = 0;
  bool up = false;
  std::uint32_t mtu = 0;
  std::string name;
};

// The link named `name` or with `index`; absent when there is none.
Result<std::optional<Link>> find_link(Netlink& netlink, const std::string& name,
                                      std::uint32_t index = 0) {
  std::array<char, 256> buffer{};
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = RTM_GETLINK;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;  // the answer, then the acknowledgement
  request->nlmsg_seq = netlink.next_sequence();
  auto* header = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
  header->ifi_family = AF_UNSPEC;
  header->ifi_index = static_cast<int>(index);
  if (index == 0) mnl_attr_put_strz(request, IFLA_IFNAME, name.c_str());
  mnl_attr_put_u32(request, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  std::optional<Link> found;
  const int error = netlink.dump(request, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWLINK) return;
    const auto* link = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
    Link& out = found.emplace();
    out.index = static_cast<std::uint32_t>(link->ifi_index);
    out.up = (link->ifi_flags & IFF_UP) != 0;
    for_each_attribute(message, sizeof(ifinfomsg), [&](const nlattr* a) {
      if (mnl_attr_get_type(a) == IFLA_MTU) out.mtu = mnl_attr_get_u32(a);
      if (mnl_attr_get_type(a) == IFLA_IFNAME) out.name = mnl_attr_get_str(a);
    });
  });
  if (error == ENODEV) return std::optional<Link>();
  if (error != 0) return os_fail(error);
  return found;
}

std::string interface_text(Netlink& netlink, std::uint32_t index) {
  auto link = find_link(netlink, {}, index);
  if (link && *link) return (*link)->name;
  return "interface " + std::to_string(index);
}

// ---- routes ------------------------------------------------------------------------------

// A message of `type` about routes of `family` in `buffer`, with its header.
std::pair<nlmsghdr*, rtmsg*> route_message(char* buffer, std::uint16_t type, std::uint16_t flags,
                                           int family) {
  nlmsghdr* message = mnl_nlmsg_put_header(buffer);
  message->nlmsg_type = type;
  message->nlmsg_flags = flags;
  auto* header = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
  header->rtm_family = static_cast<std::uint8_t>(family);
  return {message, header};
}

// The route of routing table `table` into the TUN `tun_index`, replacing whatever route the
// table had.
Result<void> put_table_route(Netlink& netlink, int family, std::uint32_t tun_index,
                             std::uint16_t table) {
  std::array<char, 256> buffer{};
  auto [route, header] =
      route_message(buffer.data(), RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, family);
  header->rtm_table = RT_TABLE_UNSPEC;  // the table's number is an attribute
  header->rtm_protocol = RTPROT_BOOT;
  header->rtm_scope = RT_SCOPE_LINK;
  header->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(route, RTA_TABLE, table);
  mnl_attr_put_u32(route, RTA_OIF, tun_index);
  if (const int error = route_request(netlink, route); error != 0) {
    return fail(os_error(error).context("cannot route consumed packets into the TUN"));
  }
  return {};
}

// Whether routing table `table` holds its default route into the TUN `tun_index`.
Result<bool> has_table_route(Netlink& netlink, int family, std::uint32_t tun_index,
                             std::uint16_t table) {
  std::array<char, 256> buffer{};
  auto [request, header] =
      route_message(buffer.data(), RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, family);
  request->nlmsg_seq = netlink.next_sequence();
  // The socket's strict checking makes the kernel list this table's routes alone.
  mnl_attr_put_u32(request, RTA_TABLE, table);
  mnl_attr_put_u32(request, RTA_OIF, tun_index);
  bool found = false;
  const auto each = [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWROUTE) return;
    const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
    std::uint32_t oif = 0;
    std::uint32_t in_table = route->rtm_table;
    for_each_attribute(message, sizeof(rtmsg), [&](const nlattr* a) {
      if (mnl_attr_get_type(a) == RTA_OIF) oif = mnl_attr_get_u32(a);
      if (mnl_attr_get_type(a) == RTA_TABLE) in_table = mnl_attr_get_u32(a);
    });
    if (route->rtm_dst_len == 0 && route->rtm_type == RTN_UNICAST && oif == tun_index &&
        in_table == table) {
      found = true;
    }
  };
  const int error = netlink.dump(request, each, [&] { found = false; });
  if (error == ENOENT) return false;
  if (error != 0) return os_fail(error);
  return found;
}

// ---- routing rules -----------------------------------------------------------------------

// A routing rule as the kernel lists it (the fields a device's rules use).
struct ListedRule {
  std::uint32_t priority = 0;
  std::uint32_t mark = 0;
  std::uint32_t mask = 0;
  std::uint32_t table = 0;
  std::uint8_t action = 0;
  bool operator==(const ListedRule&) const = default;
};

// The routing rule of a device: packets with `mark` look up the device's `table`. Also the
// exact form of one to delete.
nlmsghdr* device_rule(char* buffer, std::uint16_t type, int family, const ListedRule& rule) {
  nlmsghdr* message = mnl_nlmsg_put_header(buffer);
  message->nlmsg_type = type;
  if (type == RTM_NEWRULE) message->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  auto* header =
      static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(message, sizeof(fib_rule_hdr)));
  header->family = static_cast<std::uint8_t>(family);
  header->action = FR_ACT_TO_TBL;
  mnl_attr_put_u32(message, FRA_PRIORITY, rule.priority);
  mnl_attr_put_u32(message, FRA_FWMARK, rule.mark);
  mnl_attr_put_u32(message, FRA_FWMASK, rule.mask);
  mnl_attr_put_u32(message, FRA_TABLE, rule.table);
  return message;
}

int put_rule(Netlink& netlink, std::uint16_t type, int family, const ListedRule& rule) {
  std::array<char, 256> buffer{};
  return route_request(netlink, device_rule(buffer.data(), type, family, rule));
}

// The routing rules of `family` in the order the kernel tries them.
Result<std::vector<ListedRule>> list_rules(Netlink& netlink, int family) {
  std::vector<ListedRule> rules;
  std::array<char, 256> buffer{};
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = RTM_GETRULE;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request->nlmsg_seq = netlink.next_sequence();
  auto* header =
      static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(request, sizeof(fib_rule_hdr)));
  header->family = static_cast<std::uint8_t>(family);
  const auto each = [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWRULE) return;
    const auto* listed = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(message));
    ListedRule rule{.table = listed->table, .action = listed->action};
    for_each_attribute(message, sizeof(fib_rule_hdr), [&](const nlattr* a) {
      const auto type = mnl_attr_get_type(a);
      if (type == FRA_PRIORITY) rule.priority = mnl_attr_get_u32(a);
      if (type == FRA_FWMARK) rule.mark = mnl_attr_get_u32(a);
      if (type == FRA_FWMASK) rule.mask = mnl_attr_get_u32(a);
      if (type == FRA_TABLE) rule.table = mnl_attr_get_u32(a);
    });
    rules.push_back(rule);
  };
  const int error = netlink.dump(request, each, [&] { rules.clear(); });
  if (error != 0) return fail(os_error(error).context("cannot list the routing rules"));
  return rules;
}

// A rule of some device (this one's, another live one's, or a dead one's): only the device's
// own marks, exactly, lead to a table of a queue number.
bool is_device_rule(const ListedRule& rule) {
  const bool device_mark =
      rule.mark == kConsumedMark || (rule.mark & kInjectedMask) == kInjectedMarks;
  return rule.action == FR_ACT_TO_TBL && device_mark && rule.mask == 0xFFFFFFFF &&
         rule.table <= 0xFFFF;
}

// The device's two rules of `family` at `priority`.
std::array<ListedRule, 2> wanted_rules(std::uint16_t table, std::uint32_t tun_index,
                                       std::uint32_t priority) {
  const auto rule = [&](std::uint32_t mark) {
    return ListedRule{.priority = priority,
                      .mark = mark,
                      .mask = 0xFFFFFFFF,
                      .table = table,
                      .action = FR_ACT_TO_TBL};
  };
  return {rule(kConsumedMark), rule(injected_mark(tun_index))};
}

}  // namespace

// Where the device's rules stand among the others, as the kernel lists them.
struct Placement {
  std::array<bool, 2> present{};    // the two wanted rules
  std::vector<ListedRule> stale;    // rules of the device's table it does not want
  std::vector<ListedRule> devices;  // rules of other devices' tables
  std::set<std::uint32_t> sinks;    // the tables of every device's rule for consumed packets
  // The rules of other programs that the kernel tries before the device's, in its order (but
  // the kernel's own rule of local addresses), and the priority of the first one after them.
  std::vector<ListedRule> ahead;
  std::optional<std::uint32_t> first_after;
};

namespace {

Placement place(const std::vector<ListedRule>& rules, std::uint16_t table,
                const std::array<ListedRule, 2>& wanted) {
  Placement placement;
  bool mine_seen = false;
  for (const ListedRule& rule : rules) {
    if (is_device_rule(rule)) {
      if (rule.mark == kConsumedMark) placement.sinks.insert(rule.table);
      if (rule.table != table) {
        placement.devices.push_back(rule);
      } else if (rule == wanted[0] || rule == wanted[1]) {
        placement.present[rule == wanted[1]] = true;
        mine_seen = true;
      } else {
        // An earlier TUN's or priority's, or a killed process's of the same queue number.
        placement.stale.push_back(rule);
      }
      continue;
    }
    if (rule.priority == 0 && rule.table == RT_TABLE_LOCAL) continue;  // the kernel's own
    // Missing rules, put back at their priority, land after those already there.
    if (!mine_seen && rule.priority <= wanted[0].priority) {
      placement.ahead.push_back(rule);
    } else if (!placement.first_after) {
      placement.first_after = rule.priority;
    }
  }
  return placement;
}

}  // namespace

// ---- the kernel's answers -----------------------------------------------------------------

RouteAnswer ask_route(Netlink& route, int family, const std::uint8_t* source,
                      const std::uint8_t* destination, std::uint32_t mark, std::uint32_t iif,
                      std::uint8_t protocol, std::uint16_t source_port,
                      std::uint16_t destination_port) {
  std::array<char, 256> buffer{};
  auto [request, header] =
      route_message(buffer.data(), RTM_GETROUTE, NLM_F_REQUEST | NLM_F_ACK, family);
  request->nlmsg_seq = route.next_sequence();
  const auto bits = static_cast<std::uint8_t>(address_size(family) * 8);
  header->rtm_dst_len = bits;
  header->rtm_src_len = bits;
  // IPv4 names the table the route came from only when asked (IPv6 always does, and refuses
  // the flag).
  if (family == AF_INET) header->rtm_flags = RTM_F_LOOKUP_TABLE;
  mnl_attr_put(request, RTA_DST, address_size(family), destination);
  mnl_attr_put(request, RTA_SRC, address_size(family), source);
  mnl_attr_put_u32(request, RTA_MARK, mark);
  if (iif != 0) mnl_attr_put_u32(request, RTA_IIF, iif);
  if (protocol != 0) {
    mnl_attr_put_u8(request, RTA_IP_PROTO, protocol);
    mnl_attr_put_u16(request, RTA_SPORT, htons(source_port));
    mnl_attr_put_u16(request, RTA_DPORT, htons(destination_port));
  }
  RouteAnswer answer;
  answer.error = route.dump(request, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWROUTE) return;
    const auto* found = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
    answer.table = found->rtm_table;
    for_each_attribute(message, sizeof(rtmsg), [&](const nlattr* a) {
      if (mnl_attr_get_type(a) == RTA_OIF) answer.oif = mnl_attr_get_u32(a);
      if (mnl_attr_get_type(a) == RTA_TABLE) answer.table = mnl_attr_get_u32(a);
    });
  });
  return answer;
}

namespace {

// Whether `address` (of `family`) is an address of this host's interfaces; true where the
// kernel does not say (the device then goes on asking about its flows).
bool is_local(Netlink& netlink, int family, const std::uint8_t* address) {
  std::array<char, 256> buffer{};
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = RTM_GETADDR;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request->nlmsg_seq = netlink.next_sequence();
  auto* header = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
  header->ifa_family = static_cast<std::uint8_t>(family);
  bool found = false;
  const auto each = [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWADDR) return;
    for_each_attribute(message, sizeof(ifaddrmsg), [&](const nlattr* a) {
      const auto type = mnl_attr_get_type(a);
      if ((type == IFA_LOCAL || type == IFA_ADDRESS) &&
          mnl_attr_get_payload_len(a) == address_size(family) &&
          std::memcmp(mnl_attr_get_payload(a), address, address_size(family)) == 0) {
        found = true;
      }
    });
  };
  const int error = netlink.dump(request, each, [&] { found = false; });
  return error != 0 || found;
}

// Whether IPv6 is on for the interface `name`: off where it was switched off (on the
// interface, or for all of them) or where the namespace has none.
bool ipv6_on(const std::string& name) {
  UniqueFd file(
      ::open(("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6").c_str(), O_RDONLY | O_CLOEXEC));
  char value = 0;
  return file && ::read(file.get(), &value, 1) == 1 && value == '0';
}

// Whether a rule of another program that comes first may be the one that gave the kernel's
// `answer` for a packet of the device's: one that leads to the table the route came from (or
// on to other rules), or, where the answer names no table (an error: no route, a rule that
// refuses), any rule that does something.
bool may_take(const ListedRule& rule, const RouteAnswer& answer) {
  if (answer.error != 0 || answer.table == 0) return rule.action != FR_ACT_NOP;
  if (rule.action == FR_ACT_GOTO) return true;
  return rule.action == FR_ACT_TO_TBL && rule.table == answer.table;
}

}  // namespace

bool concerns_path(const nlmsghdr* message, std::uint32_t own_port) {
  if (message->nlmsg_pid == own_port && own_port != 0) return false;  // a change of the path's
  switch (message->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
    case RTM_NEWRULE:
    case RTM_DELRULE:
    case RTM_NEWNETCONF:
      return true;
    default:
      return false;
  }
}

// ---- the path ------------------------------------------------------------------------------

// What one look did: what it put back (a repair), how it moved the rules, and why the kernel
// still takes a packet of a flow the device consumes elsewhere.
struct DevicePath::Held {
  std::vector<std::string> repaired;
  std::vector<std::string> moved;
  bool advanced = false;  // the rules moved ahead of another program's rule
  bool returned = false;  // the rules moved back toward home
  bool changed = false;   // something else changed where the kernel sends the device's packets
  bool remade = false;    // the TUN was made anew: its route and rules came with it
  std::optional<std::string> wrong;
};

// A question about a flow's packets that the kernel answered otherwise than the path wants.
struct DevicePath::Miss {
  std::string what;
  RouteAnswer answer;
};

DevicePath::DevicePath(std::uint16_t id, TunSlot& tun, Listener listener)
    : id_(id),
      tun_(tun),
      listener_(std::move(listener)),
      repairs_(kMaxRepairs, kRepairWindow),
      advances_(kMaxRepairs, kRepairWindow) {}

Result<std::unique_ptr<DevicePath>> DevicePath::open(std::uint16_t id, TunSlot& tun,
                                                     Listener listener) {
  std::unique_ptr<DevicePath> path(new DevicePath(id, tun, std::move(listener)));
  path->route_ = std::make_unique<Netlink>(NETLINK_ROUTE);
  if (!path->route_->ok()) return fail(os_error(errno).context("cannot open netlink"));
  path->netfilter_ = std::make_unique<Netlink>(NETLINK_NETFILTER);
  if (!path->netfilter_->ok()) return fail(os_error(errno).context("cannot open netlink"));
  auto watch = netlink::RouteWatch::open(
      {RTNLGRP_LINK, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, RTNLGRP_NEIGH, RTNLGRP_IPV4_RULE,
       RTNLGRP_IPV6_RULE, RTNLGRP_IPV4_NETCONF},
      kWatchBuffer);
  if (!watch) return std::unexpected(std::move(watch.error()));
  path->watch_.emplace(std::move(*watch));
  path->wake_fd_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  path->lost_fd_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!path->wake_fd_ || !path->lost_fd_) return os_fail(errno);
  // A thread starts in the network namespace of the thread that starts it: the caller's.
  path->keeper_ = std::thread([keeper = path.get()] { keeper->keep(); });
  return path;
}

DevicePath::~DevicePath() { stop(); }

void DevicePath::stop() {
  if (!keeper_.joinable()) return;
  stopping_.store(true);
  wake();
  keeper_.join();
}

void DevicePath::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

std::string DevicePath::tun_name() const { return kTunPrefix + std::to_string(id_); }

Result<void> DevicePath::make(bool ipv6) {
  std::lock_guard lock(keeping_);
  if (made4_.load()) return {};
  {
    std::lock_guard tun_lock(tun_.mutex);
    if (!tun_.fd) {
      auto created = create_tun(tun_name());
      if (!created) return std::unexpected(std::move(created.error()));
      tun_.fd = std::move(*created);
    }
  }
  auto link = find_link(*route_, tun_name());
  if (!link) return std::unexpected(std::move(link.error()));
  if (!*link) return os_fail(ENODEV);
  tun_index_ = (*link)->index;
  priority_ = {kHomePriority, kHomePriority};
  want6_ = ipv6;
  Held held;  // nothing of it was there to put back
  if (auto done = make_family(AF_INET, held); !done) return done;
  made4_.store(true, std::memory_order_release);
  // Without it (IPv6 off) consumed IPv6 packets are simply dropped, until it is on again.
  made6_.store(ipv6 && ipv6_on(tun_name()) && make_family(AF_INET6, held).has_value(),
               std::memory_order_release);
  // Where the counts of what the TUN injects stand: what it writes from now on must arrive.
  const auto now = Clock::now();
  for (const bool v6 : {false, true}) {
    if (v6 && !want6_) continue;
    auto delivered = delivered_packets(*netfilter_, kTablePrefix + std::to_string(id_), v6);
    if (delivered) delivery_[v6].sample(written_[v6].load(), *delivered, now);
  }
  wake();
  return {};
}

Result<void> DevicePath::make_family(int family, Held& held) {
  const std::uint32_t tun = tun_index_;
  if (auto done = put_table_route(*route_, family, tun, id_); !done) return done;
  auto kept = keep_rules(family, held);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

void DevicePath::remove() {
  stop();
  std::lock_guard lock(keeping_);
  for (const int family : {AF_INET, AF_INET6}) {
    // IPv6's rules stay while it is off.
    if (!(family == AF_INET6 ? want6_ && made4_.load() : made4_.load())) continue;
    auto rules = list_rules(*route_, family);
    if (!rules) continue;
    for (const ListedRule& rule : *rules) {
      if (is_device_rule(rule) && rule.table == id_) {
        (void)put_rule(*route_, RTM_DELRULE, family, rule);
      }
    }
  }
}

void DevicePath::sampled(const FlowKey& flow, Clock::time_point now) {
  bool first = false;
  {
    std::lock_guard lock(inbox_mutex_);
    for (Sample& sample : inbox_) {
      if (sample.flow == flow) {
        sample.seen = now;
        return;
      }
    }
    first = inbox_.empty();
    // A keeper that takes them this late has a burst of new flows to ask about anyway.
    if (inbox_.size() < kSamples * 4) inbox_.push_back({.flow = flow, .seen = now});
  }
  if (first) wake();
}

// The keeper: looks at the path when it is due, takes the kernel's announcements (a bounded
// number of reads at a time) and, while the device injects, samples whether its packets
// arrive. It runs at a lower priority than the threads that carry packets: on a busy
// processor they come first.
void DevicePath::keep() {
  name_this_thread("pomu-path");
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  std::array<pollfd, 2> waits = {pollfd{.fd = wake_fd_.get(), .events = POLLIN, .revents = 0},
                                 pollfd{.fd = watch_->fd(), .events = POLLIN, .revents = 0}};
  while (!stopping_.load()) {
    int timeout = -1;
    if (const auto at = next_wake()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
    }
    if (::poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR) break;
    if (stopping_.load()) break;
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_.get(), &count, sizeof count);
    const auto now = Clock::now();
    take_samples(now);
    if (lost()) {
      waits[1].fd = -1;  // nothing to keep: the announcements are not even read any more
      continue;
    }
    take_announcements(now);
    std::lock_guard lock(keeping_);
    if (!made4_.load()) continue;
    if (schedule_.due(now)) look(now);
    if (!lost()) watch_delivery(now);
  }
}

std::optional<DevicePath::Clock::time_point> DevicePath::next_wake() const {
  if (!made4_.load() || lost()) return std::nullopt;
  std::optional<Clock::time_point> at = schedule_.next();
  if (delivery_due_ && (!at || *delivery_due_ < *at)) at = delivery_due_;
  return at;
}

void DevicePath::take_samples(Clock::time_point now) {
  std::vector<Sample> taken;
  {
    std::lock_guard lock(inbox_mutex_);
    taken.swap(inbox_);
  }
  for (const Sample& sample : taken) {
    auto known = std::ranges::find(samples_, sample.flow, &Sample::flow);
    const bool new_flow = known == samples_.end();
    if (!new_flow) {
      known->seen = sample.seen;
    } else if (samples_.size() < kSamples) {
      samples_.push_back(sample);
    } else {
      *std::ranges::min_element(samples_, {}, &Sample::seen) = sample;
    }
    schedule_.consumed(new_flow, std::min(sample.seen, now));
  }
}

void DevicePath::take_announcements(Clock::time_point now) {
  const std::uint32_t own = route_->portid();
  bool news = false;
  const bool complete = watch_->take(
      [&](const nlmsghdr* message) {
        if (listener_) listener_(message);
        news = news || concerns_path(message, own);
      },
      kWatchReads);
  if (!complete) {
    if (listener_) listener_(nullptr);
    news = true;
  }
  if (news) schedule_.announced(now);
}

void DevicePath::look(Clock::time_point now) {
  const std::uint64_t unanswered = route_->unanswered();
  Held held;
  auto checked = check(now, held);
  // A fight over the rules is told once: its first move, and how it ends.
  const bool fighting = held.advanced && advances_.count() > 0;
  for (const std::string& move : held.moved) {
    (fighting ? path_log().debug("{}", move) : path_log().info("{}", move));
  }
  for (const std::string& repair : held.repaired) path_log().warn("{}", repair);
  if (!held.repaired.empty() || !held.moved.empty() || held.changed) {
    // Consumed packets checked before met the path as it was.
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  const auto give_up = [&](const char* what, const Tally& tally) {
    lose(
        Error(fmt::format("{} {} times within {} s", what, tally.count(),
                          std::chrono::duration_cast<std::chrono::seconds>(tally.window()).count()))
            .context("the device lost its routes and rules to another program"));
  };
  if (!held.repaired.empty() && repairs_.add(now)) {
    give_up("its path had to be put back", repairs_);
    return;
  }
  if (held.advanced) {
    if (advances_.add(now)) {
      give_up("another program put its routing rule before the device's again: its rules moved",
              advances_);
      return;
    }
  } else if (held.returned) {
    advances_.clear();
  }
  if (checked && !held.wrong) {
    failures_ = 0;
    schedule_.looked(true, now);
    return;
  }
  Error why = checked ? Error(*held.wrong) : std::move(checked.error());
  if (!checked && route_->unanswered() != unanswered) {
    // The kernel did not answer in time (another program holds its lock of network
    // configuration, say): nothing was learnt of the path.
    path_log().warn("the device's path: the kernel did not answer ({:#}): looked at again shortly",
                    why);
    schedule_.looked(false, now);
    return;
  }
  if (++failures_ >= kTries) {
    lose(std::move(why).context("the device lost its routes and rules to another program"));
    return;
  }
  path_log().warn("the device's path: {:#}: looked at again shortly", why);
  schedule_.looked(false, now);
}

void DevicePath::lose(Error why) {
  lost_ = std::move(why);
  lost_set_.store(true, std::memory_order_release);
  path_log().error("{:#}", *lost_);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(lost_fd_.get(), &one, sizeof one);
}

// Samples, while the device writes into its TUN, whether what it writes reaches the host's
// input past every firewall. Nothing arriving while it goes on writing is the path lost: a
// firewall rule of the host's (an anti-spoofing rule, a VPN's, a reverse-path rule that
// ignores the mark) drops every reply, and no routing question shows it.
void DevicePath::watch_delivery(Clock::time_point now) {
  if (delivery_due_ ? now < *delivery_due_ : injecting_quiet_.load()) return;
  const std::string table = kTablePrefix + std::to_string(id_);
  bool writing = false;
  for (const bool v6 : {false, true}) {
    DeliveryWatch& watch = delivery_[v6];
    if (v6 && !made6_.load()) {
      watch.forget();  // what is injected now cannot arrive, and need not
      continue;
    }
    const std::uint64_t written = written_[v6].load(std::memory_order_relaxed);
    auto delivered = delivered_packets(*netfilter_, table, v6);
    if (!delivered) continue;
    watch.sample(written, *delivered, now);
    writing = writing || watch.writing();
    if (watch.failing()) {
      const double seconds = std::chrono::duration<double>(watch.undelivered_for()).count();
      lose(Error(fmt::format("none of the {} {} packets written into its TUN {} in {:.1f} s "
                             "reached the host's input: a firewall rule, the host's or another "
                             "program's, drops them on their way in",
                             watch.undelivered(), v6 ? "IPv6" : "IPv4", tun_name(), seconds))
               .context("the replies the device injects do not arrive"));
      return;
    }
  }
  if (writing) {
    delivery_due_ = now + kDeliveryEvery;
    return;
  }
  // Quiet until the next write wakes the keeper; one that came meanwhile is sampled soon.
  delivery_due_.reset();
  injecting_quiet_.store(true);
  for (const bool v6 : {false, true}) {
    if ((!v6 || made6_.load()) && written_[v6].load() != delivery_[v6].written()) {
      injecting_quiet_.store(false);
      delivery_due_ = now + kDeliveryEvery;
    }
  }
}

Result<void> DevicePath::check(Clock::time_point now, Held& held) {
  if (auto kept = keep_tun(held); !kept) return kept;
  for (const int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6) {
      auto present = keep_ipv6(held);
      if (!present) return std::unexpected(std::move(present.error()));
      if (!*present) continue;
    }
    if (auto kept = keep_route(family, held); !kept) return kept;
    auto placement = keep_rules(family, held);
    if (!placement) return std::unexpected(std::move(placement.error()));
    if (auto asked = ask(family, *placement, now, held); !asked) return asked;
  }
  return {};
}

// The TUN is there, up, with the MTU and settings it was made with. A TUN that went (deleted,
// or renamed: its descriptor still holds it) is made anew, and so is one whose MTU changed:
// below 1280 its IPv6 went with it, and the kernel's answers for consumed packets that may not
// be fragmented name its MTU.
Result<void> DevicePath::keep_tun(Held& held) {
  const std::string name = tun_name();
  auto link = find_link(*route_, name);
  if (!link) return std::unexpected(std::move(link.error()));
  const char* remade = nullptr;
  std::string why;
  if (!*link || (*link)->index != tun_index_) {
    remade = "it was removed or renamed";
  } else if ((*link)->mtu != kTunMtu) {
    why = fmt::format("its MTU was set to {}", (*link)->mtu);
    remade = why.c_str();
  }
  if (remade) {
    if (auto done = remake_tun(); !done) return done;
    held.remade = true;
    held.repaired.push_back(fmt::format("the device's TUN {}: {}: made anew", name, remade));
    return {};
  }
  if (!(*link)->up) {
    auto set_up = bring_up(name);
    if (!set_up) return std::unexpected(std::move(set_up.error()));
    held.repaired.push_back(
        fmt::format("the device's TUN {}: it was set down: set up again", name));
  }
  auto kept = keep_src_valid_mark(name);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (*kept) {
    held.repaired.push_back(
        fmt::format("the device's TUN {}: its src_valid_mark was changed: set to 1 again", name));
  }
  return {};
}

Result<void> DevicePath::remake_tun() {
  const std::string name = tun_name();
  {
    // Closing the descriptor removes the old TUN, under whatever name it now stands.
    std::lock_guard lock(tun_.mutex);
    tun_.fd.reset();
  }
  auto created = create_tun(name);
  if (!created) return std::unexpected(std::move(created.error()));
  {
    std::lock_guard lock(tun_.mutex);
    tun_.fd = std::move(*created);
  }
  auto link = find_link(*route_, name);
  if (!link) return std::unexpected(std::move(link.error()));
  if (!*link) return os_fail(ENODEV);
  tun_index_ = (*link)->index;
  return {};
}

// Whether the IPv6 path is there. IPv6 switched off (for every interface, or for the TUN:
// VPN clients' leak protection does it) takes the TUN's IPv6 routes, and no route can be put
// back until it is on again: while it is off, the path is simply absent (consumed IPv6
// packets are dropped, as where the namespace has no IPv6), and it is made again when IPv6
// comes back. Neither is a repair.
Result<bool> DevicePath::keep_ipv6(Held& held) {
  if (!want6_) return false;
  const bool on = ipv6_on(tun_name());
  if (!on) {
    if (made6_.exchange(false)) {
      path_log().info(
          "IPv6 is off on the device's TUN {}: consumed IPv6 packets are dropped until it is on "
          "again",
          tun_name());
    }
    return false;
  }
  if (made6_.load()) return true;
  if (auto done = make_family(AF_INET6, held); !done) return std::unexpected(done.error());
  made6_.store(true, std::memory_order_release);
  held.changed = true;
  path_log().info("IPv6 is on again on the device's TUN {}: its IPv6 path is back", tun_name());
  return true;
}

// The route of the device's table into its TUN. A TUN set down loses its routes, IPv4's
// without an announcement; one made anew has none yet.
Result<void> DevicePath::keep_route(int family, Held& held) {
  auto present = has_table_route(*route_, family, tun_index_, id_);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  if (auto done = put_table_route(*route_, family, tun_index_, id_); !done) return done;
  if (!held.remade) {
    held.repaired.push_back(fmt::format(
        "the route of the device's table {} was removed ({}): put back", id_, family_name(family)));
  }
  return {};
}

// The two rules of `family` in place at their priority, and back toward their home priority
// when the rules that came before them are gone. Removes every other rule of the device's
// table (an earlier TUN's or priority's) and the rules of devices whose queue nobody has bound
// any more (a killed process's). Where the rules stand among the others, which these changes
// leave as it was: none of them passes another program's rule.
Result<Placement> DevicePath::keep_rules(int family, Held& held) {
  std::uint32_t& priority = priority_[family == AF_INET6];
  auto rules = list_rules(*route_, family);
  if (!rules) return std::unexpected(std::move(rules.error()));
  const auto wanted = wanted_rules(id_, tun_index_, priority);
  const Placement placement = place(*rules, id_, wanted);
  bool put = false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (placement.present[i]) continue;
    const int error = put_rule(*route_, RTM_NEWRULE, family, wanted[i]);
    // EEXIST: it came back meanwhile (the listing was older than the rule): nothing put back.
    if (error != 0 && error != EEXIST) {
      return fail(os_error(error).context("cannot add the device's routing rules"));
    }
    put = put || error == 0;
  }
  if (put && !held.remade) {
    held.repaired.push_back(
        fmt::format("the device's routing rules were removed ({}): put back", family_name(family)));
  }
  std::vector<ListedRule> stale = placement.stale;
  if (!placement.devices.empty()) {
    // Read after the listing: a device binds its queue before it puts its rules in place, so
    // every live device whose rules were listed is bound by now.
    const auto bound = bound_queues();
    for (const ListedRule& rule : placement.devices) {
      if (!bound.contains(static_cast<std::uint16_t>(rule.table))) stale.push_back(rule);
    }
  }
  for (const ListedRule& rule : stale) (void)put_rule(*route_, RTM_DELRULE, family, rule);

  // Back toward home, as far as no other program's rule is passed: the kernel then tries the
  // same rules before the device's as now.
  if (priority < kHomePriority) {
    const std::uint32_t to =
        placement.first_after ? std::min(kHomePriority, *placement.first_after - 1) : kHomePriority;
    if (to > priority) {
      if (auto moved = move_rules(family, to); !moved) return std::unexpected(moved.error());
      held.returned = true;
      held.moved.push_back(fmt::format(
          "the routing rules that came before the device's are gone ({}): its rules stand at "
          "priority {} again",
          family_name(family), to));
    }
  }
  return placement;
}

// Puts the rules of `family` at priority `to` and then takes them away from where they stood,
// so that there is no moment without them.
Result<void> DevicePath::move_rules(int family, std::uint32_t to) {
  std::uint32_t& priority = priority_[family == AF_INET6];
  for (const ListedRule& rule : wanted_rules(id_, tun_index_, to)) {
    const int error = put_rule(*route_, RTM_NEWRULE, family, rule);
    if (error != 0 && error != EEXIST) {
      return fail(os_error(error).context("cannot add the device's routing rules"));
    }
  }
  for (const ListedRule& rule : wanted_rules(id_, tun_index_, priority)) {
    (void)put_rule(*route_, RTM_DELRULE, family, rule);
  }
  priority = to;
  return {};
}

// Asks the kernel where the packets of a flow the device consumed go, for each flow it
// remembers (but those of a source no longer local: forgotten): a consumed packet into a TUN
// of a device (where it dies once connection tracking has confirmed it), the reverse path of a
// reply the TUN injects back through the TUN, and (IPv4) whether the reverse-path check of the
// TUN's own settings lets such a reply in. The first question answered otherwise, if any.
std::optional<DevicePath::Miss> DevicePath::first_miss(int family,
                                                       const std::set<std::uint32_t>& sinks,
                                                       Clock::time_point now, bool fresh_only) {
  const bool v6 = family == AF_INET6;
  const auto elsewhere = [&](const RouteAnswer& answer) {
    if (answer.error != 0) return std::string(": ") + std::strerror(answer.error);
    return fmt::format(" through {} (table {})", interface_text(*route_, answer.oif), answer.table);
  };
  for (auto sample = samples_.begin(); sample != samples_.end();) {
    const FlowKey& flow = sample->flow;
    if (flow.ipv6 != v6 || (fresh_only && now - sample->seen >= kSampleFresh)) {
      ++sample;
      continue;
    }
    const std::uint8_t* local = flow.addresses.data();
    const std::uint8_t* remote = flow.addresses.data() + 16;
    const std::string server = address_text(family, remote);
    const RouteAnswer sink = ask_route(*route_, family, local, remote, kConsumedMark, 0,
                                       flow.protocol, flow.source_port, flow.destination_port);
    if (sink.error != 0 && !is_local(*route_, family, local)) {
      // The kernel answers nothing about a source that went (a new lease, another network):
      // no packet of the flow is sent any more, and it says nothing of where others go.
      path_log().info(
          "the device no longer asks about the flow from {} to {}: the address is "
          "no longer local",
          address_text(family, local), server);
      sample = samples_.erase(sample);
      continue;
    }
    if (sink.error != 0 || (sink.oif != tun_index_ && !sinks.contains(sink.table))) {
      return Miss{fmt::format("the kernel routes consumed packets to {}{}, not into the TUN",
                              server, elsewhere(sink)),
                  sink};
    }
    const std::uint32_t mark = injected_mark(tun_index_);
    const RouteAnswer back = ask_route(*route_, family, local, remote, mark, 0, flow.protocol,
                                       flow.source_port, flow.destination_port);
    if (back.error != 0 || back.oif != tun_index_) {
      return Miss{fmt::format("the reverse path of replies from {} leads{}, not through the TUN",
                              server, elsewhere(back)),
                  back};
    }
    if (!v6) {
      const RouteAnswer in = ask_route(*route_, family, remote, local, mark, tun_index_,
                                       flow.protocol, flow.destination_port, flow.source_port);
      if (in.error != 0) {
        return Miss{fmt::format("the reverse-path check refuses replies from {} arriving on the "
                                "TUN: {}",
                                server, std::strerror(in.error)),
                    in};
      }
    }
    ++sample;
  }
  return std::nullopt;
}

// Where the kernel takes the packets of a flow the device consumed elsewhere, a rule of
// another program comes first: the rules move just before the closest such rule that may be
// the one (see may_take), and again before the next where the kernel still takes them
// elsewhere, never before priority kLowestPriority. What still goes elsewhere for a flow of the
// last seconds is the path lost.
Result<void> DevicePath::ask(int family, const Placement& placement, Clock::time_point now,
                             Held& held) {
  const bool v6 = family == AF_INET6;
  if (std::ranges::none_of(samples_, [&](const Sample& s) { return s.flow.ipv6 == v6; })) return {};
  auto miss = first_miss(family, placement.sinks, now, false);
  if (!miss) return {};
  std::vector<ListedRule> ahead = placement.ahead;
  std::optional<std::uint32_t> blocking;
  for (int step = 0; miss && step < kMostSteps && !ahead.empty(); ++step) {
    auto suspect = std::find_if(ahead.rbegin(), ahead.rend(), [&](const ListedRule& rule) {
      return may_take(rule, miss->answer);
    });
    // None that says so: the closest (a rule of a kind the device does not know).
    if (suspect == ahead.rend()) suspect = ahead.rbegin();
    const std::uint32_t before = suspect->priority;
    if (before <= kLowestPriority) {
      blocking = before;
      break;
    }
    if (auto moved = move_rules(family, before - 1); !moved) return moved;
    held.advanced = true;
    held.moved.push_back(fmt::format(
        "another program's routing rule at priority {} took the device's packets elsewhere ({}): "
        "its rules now stand at priority {}, before it",
        before, family_name(family), before - 1));
    std::erase_if(ahead, [&](const ListedRule& rule) { return rule.priority >= before; });
    miss = first_miss(family, placement.sinks, now, false);
  }
  if (!miss) return {};
  auto wrong = first_miss(family, placement.sinks, now, true);
  if (!wrong) return {};
  if (blocking) {
    wrong->what += fmt::format(
        " (another program's routing rule at priority {} comes before the device's, and nothing "
        "may go before it)",
        *blocking);
  }
  held.wrong = std::move(wrong->what);
  return {};
}

}  // namespace pomu::platform::ndisrd::nfq

#include "platform/ndisrd/nfqueue_path_linux.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/timerfd.h>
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
// Announcements come in bursts (`ip rule flush`, `ip -batch`, a network manager setting a link
// up): the path is looked at once they have settled.
constexpr auto kSettle = std::chrono::milliseconds(20);
// A look that could not hold the path is tried again this soon, kTries times in all: the path
// is given up about half a second after it was lost.
constexpr auto kRetry = std::chrono::milliseconds(300);
constexpr int kTries = 3;
// More repairs than this within the window: a program takes the path again as fast as it is
// put back.
constexpr std::size_t kMaxRepairs = 10;
constexpr auto kRepairWindow = std::chrono::seconds(10);
// While the device consumes packets, the path is looked at this often whatever the kernel
// announced: not everything is announced (a link set down takes its IPv4 routes away
// silently; interface settings such as src_valid_mark never are).
constexpr auto kCheckEvery = std::chrono::seconds(1);
// The flows the kernel is asked about: the last few the device consumed packets of. A path
// that misses one of those seen this recently is lost; one of an older flow only has the
// rules moved.
constexpr std::size_t kSamples = 4;
constexpr auto kSampleFresh = std::chrono::seconds(10);
// A new flow has the path looked at, but not more often than this.
constexpr auto kNewFlowSpacing = std::chrono::milliseconds(100);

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
  const int error = netlink.dump(request, [&](const nlmsghdr* message) {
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
  });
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
  const int error = netlink.dump(request, [&](const nlmsghdr* message) {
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
  });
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
  // The first rule of another program that the kernel tries before the device's (priority 1 or
  // more: one at 0 cannot be passed), and the first one after them.
  std::optional<std::uint32_t> first_before;
  std::optional<std::uint32_t> first_after;
  // A rule of another program at a priority nothing can go before (0, beside the kernel's own
  // rule of local addresses, or 1).
  std::optional<std::uint32_t> unpassable;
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
    const bool kernels_own = rule.priority == 0 && rule.table == RT_TABLE_LOCAL;
    if (rule.priority < kLowestPriority && !kernels_own && !placement.unpassable) {
      placement.unpassable = rule.priority;
    }
    if (rule.priority == 0) continue;
    // Missing rules, put back at their priority, land after those already there.
    if (!mine_seen && rule.priority <= wanted[0].priority) {
      if (!placement.first_before) placement.first_before = rule.priority;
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

// ---- the path ------------------------------------------------------------------------------

// What one look did: what it put back (a repair), how it moved the rules (none), and why the
// kernel still takes a packet of a flow the device consumes elsewhere.
struct DevicePath::Held {
  std::vector<std::string> repaired;
  std::vector<std::string> moved;
  bool remade = false;  // the TUN was made anew: its route and rules came with it
  std::optional<std::string> wrong;
};

Result<std::unique_ptr<DevicePath>> DevicePath::open(Netlink& route, std::uint16_t id,
                                                     TunSlot& tun) {
  UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer) return os_fail(errno);
  return std::unique_ptr<DevicePath>(new DevicePath(route, id, tun, std::move(timer)));
}

DevicePath::~DevicePath() = default;

std::string DevicePath::tun_name() const { return kTunPrefix + std::to_string(id_); }

Result<void> DevicePath::make(bool ipv6) {
  if (made4_) return {};
  {
    std::lock_guard lock(tun_.mutex);
    if (!tun_.fd) {
      auto created = create_tun(tun_name());
      if (!created) return std::unexpected(std::move(created.error()));
      tun_.fd = std::move(*created);
    }
  }
  auto link = find_link(route_, tun_name());
  if (!link) return std::unexpected(std::move(link.error()));
  if (!*link) return os_fail(ENODEV);
  tun_index_ = (*link)->index;
  Held held;  // nothing of it was there to put back
  const auto make_family = [&](int family) -> Result<void> {
    priority_[family == AF_INET6] = kHomePriority;
    if (auto done = put_table_route(route_, family, tun_index_, id_); !done) return done;
    auto kept = keep_rules(family, held);
    if (!kept) return std::unexpected(std::move(kept.error()));
    return {};
  };
  if (auto done = make_family(AF_INET); !done) return done;
  made4_ = true;
  // Without it (IPv6 off) consumed IPv6 packets are simply dropped.
  made6_ = ipv6 && make_family(AF_INET6).has_value();
  return {};
}

void DevicePath::remove() {
  for (const int family : {AF_INET, AF_INET6}) {
    if (!(family == AF_INET6 ? made6_ : made4_)) continue;
    auto rules = list_rules(route_, family);
    if (!rules) continue;
    for (const ListedRule& rule : *rules) {
      if (is_device_rule(rule) && rule.table == id_) {
        (void)put_rule(route_, RTM_DELRULE, family, rule);
      }
    }
  }
}

void DevicePath::note(const nlmsghdr* message, std::uint32_t own_port) {
  if (message->nlmsg_pid == own_port && own_port != 0) return;  // a change of the device's
  switch (message->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
    case RTM_NEWRULE:
    case RTM_DELRULE:
    case RTM_NEWNETCONF:
      news_ = true;
      return;
    default:
      return;
  }
}

void DevicePath::sampled(const FlowKey& flow, Clock::time_point now) {
  for (Sample& sample : samples_) {
    if (sample.flow == flow) {
      sample.seen = now;
      return;
    }
  }
  if (samples_.size() < kSamples) {
    samples_.push_back({.flow = flow, .seen = now});
  } else {
    *std::ranges::min_element(samples_, {}, &Sample::seen) = {.flow = flow, .seen = now};
  }
  // A new flow's packets are asked about at once: its first reply should find the path.
  schedule(std::max(now, looked_ + kNewFlowSpacing), now);
}

void DevicePath::schedule(Clock::time_point at, Clock::time_point now) {
  if (due_ && *due_ <= at) return;
  due_ = at;
  if (at <= now || (timer_at_ && *timer_at_ <= at)) return;
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(at - now);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
  if (::timerfd_settime(timer_.get(), 0, &spec, nullptr) == 0) timer_at_ = at;
}

void DevicePath::look(Clock::time_point now) {
  if (!made4_ || lost_) return;
  if (timer_at_ && now >= *timer_at_) {
    std::uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t n = ::read(timer_.get(), &expirations, sizeof expirations);
    timer_at_.reset();
  }
  if (news_) {
    news_ = false;
    schedule(now + kSettle, now);
  }
  const bool consuming = std::ranges::any_of(
      samples_, [&](const Sample& sample) { return now - sample.seen < kSampleFresh; });
  if (!(due_ && now >= *due_) && !(consuming && now - looked_ >= kCheckEvery)) return;
  due_.reset();
  looked_ = now;

  Held held;
  auto checked = check(now, held);
  for (const std::string& move : held.moved) path_log().info("{}", move);
  for (const std::string& repair : held.repaired) path_log().warn("{}", repair);
  if (!held.repaired.empty()) {
    repairs_.push_back(now);
    while (now - repairs_.front() > kRepairWindow) repairs_.pop_front();
    if (repairs_.size() > kMaxRepairs) {
      lose(Error(fmt::format("its path had to be put back {} times within {} s", repairs_.size(),
                             std::chrono::seconds(kRepairWindow).count())));
      return;
    }
  }
  if (checked && !held.wrong) {
    failures_ = 0;
    return;
  }
  Error why = checked ? Error(*held.wrong) : std::move(checked.error());
  if (++failures_ >= kTries) {
    lose(std::move(why));
    return;
  }
  path_log().warn("the device's path: {:#}: looked at again shortly", why);
  schedule(now + kRetry, now);
}

void DevicePath::lose(Error why) {
  lost_ = std::move(why).context("the device lost its routes and rules to another program");
  path_log().error("{:#}", *lost_);
  // Nothing is looked at any more: the timer must not keep the caller's event signalled.
  const itimerspec off{};
  ::timerfd_settime(timer_.get(), 0, &off, nullptr);
  std::uint64_t expirations = 0;
  [[maybe_unused]] const ssize_t n = ::read(timer_.get(), &expirations, sizeof expirations);
  timer_at_.reset();
  due_.reset();
}

Result<void> DevicePath::check(Clock::time_point now, Held& held) {
  if (auto kept = keep_tun(held); !kept) return kept;
  for (const int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && !made6_) continue;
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
  auto link = find_link(route_, name);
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
  auto link = find_link(route_, name);
  if (!link) return std::unexpected(std::move(link.error()));
  if (!*link) return os_fail(ENODEV);
  tun_index_ = (*link)->index;
  return {};
}

// The route of the device's table into its TUN. A TUN set down loses its routes, IPv4's
// without an announcement; one made anew has none yet.
Result<void> DevicePath::keep_route(int family, Held& held) {
  auto present = has_table_route(route_, family, tun_index_, id_);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  if (auto done = put_table_route(route_, family, tun_index_, id_); !done) return done;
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
  auto rules = list_rules(route_, family);
  if (!rules) return std::unexpected(std::move(rules.error()));
  const auto wanted = wanted_rules(id_, tun_index_, priority);
  const Placement placement = place(*rules, id_, wanted);
  bool put = false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (placement.present[i]) continue;
    const int error = put_rule(route_, RTM_NEWRULE, family, wanted[i]);
    if (error != 0 && error != EEXIST) {
      return fail(os_error(error).context("cannot add the device's routing rules"));
    }
    put = true;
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
  for (const ListedRule& rule : stale) (void)put_rule(route_, RTM_DELRULE, family, rule);

  // Back toward home, as far as no other program's rule is passed: the kernel then tries the
  // same rules before the device's as now.
  if (priority < kHomePriority) {
    const std::uint32_t to =
        placement.first_after ? std::min(kHomePriority, *placement.first_after - 1) : kHomePriority;
    if (to > priority) {
      if (auto moved = move_rules(family, to); !moved) return std::unexpected(moved.error());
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
    const int error = put_rule(route_, RTM_NEWRULE, family, rule);
    if (error != 0 && error != EEXIST) {
      return fail(os_error(error).context("cannot add the device's routing rules"));
    }
  }
  for (const ListedRule& rule : wanted_rules(id_, tun_index_, priority)) {
    (void)put_rule(route_, RTM_DELRULE, family, rule);
  }
  priority = to;
  return {};
}

// Asks the kernel where the packets of the flows the device consumed go: a consumed packet into
// a TUN of a device (where it dies once connection tracking has confirmed it), the reverse path
// of a reply the TUN injects back through the TUN, and (IPv4) whether the reverse-path check of
// the TUN's own settings lets such a reply in. When another program's rule that comes first
// takes them elsewhere, the rules move before it. What still goes elsewhere for a flow of the
// last seconds is the path lost.
Result<void> DevicePath::ask(int family, const Placement& placement, Clock::time_point now,
                             Held& held) {
  const bool v6 = family == AF_INET6;
  if (std::ranges::none_of(samples_, [&](const Sample& s) { return s.flow.ipv6 == v6; })) return {};
  const auto misses = [&](const std::set<std::uint32_t>& sinks,
                          bool fresh_only) -> std::optional<std::string> {
    for (const Sample& sample : samples_) {
      if (sample.flow.ipv6 != v6) continue;
      if (fresh_only && now - sample.seen >= kSampleFresh) continue;
      const FlowKey& flow = sample.flow;
      const std::uint8_t* local = flow.addresses.data();
      const std::uint8_t* remote = flow.addresses.data() + 16;
      const std::string server = address_text(family, remote);
      const auto elsewhere = [&](const RouteAnswer& answer) {
        if (answer.error != 0) return std::string(": ") + std::strerror(answer.error);
        return fmt::format(" through {} (table {})", interface_text(route_, answer.oif),
                           answer.table);
      };
      const RouteAnswer sink = ask_route(route_, family, local, remote, kConsumedMark, 0,
                                         flow.protocol, flow.source_port, flow.destination_port);
      if (sink.error != 0 || (sink.oif != tun_index_ && !sinks.contains(sink.table))) {
        return fmt::format("the kernel routes consumed packets to {}{}, not into the TUN", server,
                           elsewhere(sink));
      }
      const std::uint32_t mark = injected_mark(tun_index_);
      const RouteAnswer back = ask_route(route_, family, local, remote, mark, 0, flow.protocol,
                                         flow.source_port, flow.destination_port);
      if (back.error != 0 || back.oif != tun_index_) {
        return fmt::format("the reverse path of replies from {} leads{}, not through the TUN",
                           server, elsewhere(back));
      }
      if (v6) continue;
      const RouteAnswer in = ask_route(route_, family, remote, local, mark, tun_index_,
                                       flow.protocol, flow.destination_port, flow.source_port);
      if (in.error != 0) {
        return fmt::format("the reverse-path check refuses replies from {} arriving on the TUN: {}",
                           server, std::strerror(in.error));
      }
    }
    return std::nullopt;
  };

  if (!misses(placement.sinks, false)) return {};
  // Another program's rule comes first and takes the packets elsewhere: before it, unless it is
  // where nothing can go before it.
  if (placement.first_before && *placement.first_before > kLowestPriority) {
    const std::uint32_t to = *placement.first_before - 1;
    if (auto moved = move_rules(family, to); !moved) return moved;
    held.moved.push_back(fmt::format(
        "another program's routing rule took the device's packets elsewhere ({}): its rules now "
        "stand at priority {}, before it",
        family_name(family), to));
  }
  auto wrong = misses(placement.sinks, true);
  if (!wrong) return {};
  std::optional<std::uint32_t> blocking = placement.unpassable;
  if (!blocking && placement.first_before && *placement.first_before <= kLowestPriority) {
    blocking = placement.first_before;
  }
  if (blocking) {
    *wrong += fmt::format(
        " (another program's routing rule at priority {} comes before the device's, and nothing "
        "may go before it)",
        *blocking);
  }
  held.wrong = std::move(*wrong);
  return {};
}

}  // namespace pomu::platform::ndisrd::nfq

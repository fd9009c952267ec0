#include "platform/ndisrd/nfqueue_rules_linux.h"

#include <arpa/inet.h>
#include <endian.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nf_tables_compat.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/x_tables.h>
#include <linux/netfilter/xt_NFQUEUE.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/ndisrd/nfqueue_netlink_linux.h"
#include "platform/ndisrd/nfqueue_tun_linux.h"
#include "platform/udp_socket.h"

namespace pomu::platform::ndisrd::nfq {
namespace {

constexpr const char* kChainPrefix = "pomu-q";
// The chain a packet given back for bypass goes to: "pomu-q<queue>-pass".
constexpr const char* kPassSuffix = "-pass";
// The chain a packet given back to go on goes to: "pomu-q<queue>-seen".
constexpr const char* kSeenSuffix = "-seen";
constexpr const char* kOutputChain = "output";
constexpr const char* kPostroutingChain = "postrouting";
constexpr const char* kPreroutingChain = "prerouting";
constexpr const char* kPreroutingLastChain = "prerouting-last";
constexpr const char* kInputChain = "input";
constexpr const char* kInputLastChain = "input-last";
// The counter of what the TUN injected that reached the host's input past every other chain.
constexpr const char* kDeliveredCounter = "delivered";
// Just before the filter table (iptables' or nftables'), after connection tracking, NAT and
// mangle, as the first rule of the filter table's OUTPUT was.
constexpr int kOutputPriority = -1;
constexpr int kPostroutingPriority = -150;  // mangle
// Before every other hook but defragmentation: iptables' raw table (-300), where its reverse-
// path match lives, and firewalld's nftables reverse-path rule see an injected packet marked.
constexpr int kInjectedPriority = -301;
// After every other program's prerouting chain (the last writer of a packet's mark wins): the
// kernel's reverse-path check comes after the hook. In the input hook: after every firewall's
// chain, where a packet has been delivered unless the socket's own filters refuse it.
constexpr int kLastPriority = std::numeric_limits<int>::max();

}  // namespace

RuleSockets::RuleSockets() = default;
RuleSockets::RuleSockets(RuleSockets&&) noexcept = default;
RuleSockets& RuleSockets::operator=(RuleSockets&&) noexcept = default;
RuleSockets::~RuleSockets() = default;

Result<RuleSockets> RuleSockets::open(std::uint16_t id) {
  RuleSockets sockets;
  sockets.table = kTablePrefix + std::to_string(id);
  sockets.tun = kTunPrefix + std::to_string(id);
  sockets.netfilter = std::make_unique<Netlink>(NETLINK_NETFILTER);
  if (!sockets.netfilter->ok()) return fail(os_error(errno).context("cannot open netlink"));
  return sockets;
}

namespace {

// ---- nftables ------------------------------------------------------------------------

// The values a rule compares in registers are in host order (marks, interface indexes,
// connection state bits); the numbers of the message itself are in network order.
std::vector<std::uint8_t> host_u32(std::uint32_t value) {
  std::vector<std::uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// One nftables transaction: messages between a batch's begin and end, all or none applied.
class Transaction {
 public:
  Transaction(Netlink& netlink, const std::string& table)
      : netlink_(netlink), table_(table), buffer_(kSize) {
    batch_ = mnl_nlmsg_batch_start(buffer_.data(), kSize);
    put_batch_marker(NFNL_MSG_BATCH_BEGIN);
  }
  ~Transaction() { mnl_nlmsg_batch_stop(batch_); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // A message of the transaction.
  nlmsghdr* message(std::uint16_t type, std::uint8_t family, std::uint16_t flags) {
    close_message();
    nlmsghdr* header = mnl_nlmsg_put_header(mnl_nlmsg_batch_current(batch_));
    header->nlmsg_type = static_cast<std::uint16_t>(NFNL_SUBSYS_NFTABLES << 8 | type);
    header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    header->nlmsg_seq = netlink_.next_sequence();
    if (!first_) first_ = header->nlmsg_seq;
    auto* generic = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    generic->nfgen_family = family;
    generic->version = NFNETLINK_V0;
    generic->res_id = 0;
    pending_ = header;
    return header;
  }

  // Runs the transaction; returns 0 or the first error.
  int commit() {
    if (!pending_) return 0;  // nothing to change
    // Only the last message is answered when all went well: one answer to wait for.
    pending_->nlmsg_flags |= NLM_F_ACK;
    const std::uint32_t last = pending_->nlmsg_seq;
    put_batch_marker(NFNL_MSG_BATCH_END);
    return netlink_.request(mnl_nlmsg_batch_head(batch_), mnl_nlmsg_batch_size(batch_), *first_,
                            last);
  }

  // The table, owned by this socket: nobody else may change or delete it, a flush of the
  // whole rule set leaves it, and it goes when the socket closes. A table of the name that
  // this socket does not own fails the transaction (see clear_foreign_tables).
  void table(std::uint8_t family) {
    nlmsghdr* m = message(NFT_MSG_NEWTABLE, family, NLM_F_CREATE);
    mnl_attr_put_strz(m, NFTA_TABLE_NAME, table_.c_str());
    mnl_attr_put_u32(m, NFTA_TABLE_FLAGS, htonl(NFT_TABLE_F_OWNER));
  }
  void delete_table(std::uint8_t family) {
    nlmsghdr* m = message(NFT_MSG_DELTABLE, family, 0);
    mnl_attr_put_strz(m, NFTA_TABLE_NAME, table_.c_str());
  }

  void base_chain(std::uint8_t family, const char* name, std::uint32_t hook, int priority) {
    nlmsghdr* m = message(NFT_MSG_NEWCHAIN, family, NLM_F_CREATE);
    mnl_attr_put_strz(m, NFTA_CHAIN_TABLE, table_.c_str());
    mnl_attr_put_strz(m, NFTA_CHAIN_NAME, name);
    nlattr* hook_spec = mnl_attr_nest_start(m, NFTA_CHAIN_HOOK);
    mnl_attr_put_u32(m, NFTA_HOOK_HOOKNUM, htonl(hook));
    mnl_attr_put_u32(m, NFTA_HOOK_PRIORITY, htonl(static_cast<std::uint32_t>(priority)));
    mnl_attr_nest_end(m, hook_spec);
    mnl_attr_put_u32(m, NFTA_CHAIN_POLICY, htonl(NF_ACCEPT));
    mnl_attr_put_strz(m, NFTA_CHAIN_TYPE, "filter");
  }

  void chain(std::uint8_t family, const std::string& name) {
    nlmsghdr* m = message(NFT_MSG_NEWCHAIN, family, NLM_F_CREATE | NLM_F_EXCL);
    mnl_attr_put_strz(m, NFTA_CHAIN_TABLE, table_.c_str());
    mnl_attr_put_strz(m, NFTA_CHAIN_NAME, name.c_str());
  }

  // Deletes a chain with its rules (nothing may jump to it any more).
  void delete_chain(std::uint8_t family, const std::string& name) {
    nlmsghdr* m = message(NFT_MSG_DELCHAIN, family, 0);
    mnl_attr_put_strz(m, NFTA_CHAIN_TABLE, table_.c_str());
    mnl_attr_put_strz(m, NFTA_CHAIN_NAME, name.c_str());
  }

  // A counter object of the table, kept as it stands where it exists already (the kernel
  // leaves an existing counter alone unless told to replace it).
  void counter(std::uint8_t family, const char* name) {
    nlmsghdr* m = message(NFT_MSG_NEWOBJ, family, NLM_F_CREATE);
    mnl_attr_put_strz(m, NFTA_OBJ_TABLE, table_.c_str());
    mnl_attr_put_strz(m, NFTA_OBJ_NAME, name);
    mnl_attr_put_u32(m, NFTA_OBJ_TYPE, htonl(NFT_OBJECT_COUNTER));
    mnl_attr_nest_end(m, mnl_attr_nest_start(m, NFTA_OBJ_DATA));
  }

  // Removes every rule of a chain.
  void flush_chain(std::uint8_t family, const char* name) {
    nlmsghdr* m = message(NFT_MSG_DELRULE, family, 0);
    mnl_attr_put_strz(m, NFTA_RULE_TABLE, table_.c_str());
    mnl_attr_put_strz(m, NFTA_RULE_CHAIN, name);
  }

  void delete_rule(std::uint8_t family, const char* chain, std::uint64_t handle) {
    nlmsghdr* m = message(NFT_MSG_DELRULE, family, 0);
    mnl_attr_put_strz(m, NFTA_RULE_TABLE, table_.c_str());
    mnl_attr_put_strz(m, NFTA_RULE_CHAIN, chain);
    mnl_attr_put_u64(m, NFTA_RULE_HANDLE, htobe64(handle));
  }

  // Starts a rule appended to `chain`; its expressions follow, and then end_rule.
  void rule(std::uint8_t family, const std::string& chain) {
    nlmsghdr* m = message(NFT_MSG_NEWRULE, family, NLM_F_CREATE | NLM_F_APPEND);
    mnl_attr_put_strz(m, NFTA_RULE_TABLE, table_.c_str());
    mnl_attr_put_strz(m, NFTA_RULE_CHAIN, chain.c_str());
    expressions_ = mnl_attr_nest_start(m, NFTA_RULE_EXPRESSIONS);
  }
  // Ends a rule, with `comment` as `nft` shows it (the chains use it to find their jumps).
  void end_rule(const std::string& comment = {}) {
    mnl_attr_nest_end(pending_, expressions_);
    expressions_ = nullptr;
    if (!comment.empty()) {
      // nft's own form: a comment record (type 0), its length, the text with its 0.
      std::vector<std::uint8_t> record{0, static_cast<std::uint8_t>(comment.size() + 1)};
      record.insert(record.end(), comment.begin(), comment.end());
      record.push_back(0);
      mnl_attr_put(pending_, NFTA_RULE_USERDATA, record.size(), record.data());
    }
  }

  // The expressions of a rule, each working on register 1.
  void load_meta(std::uint32_t key) {
    expression("meta", [&] {
      put_u32(NFTA_META_KEY, key);
      put_u32(NFTA_META_DREG, NFT_REG_1);
    });
  }
  void store_meta(std::uint32_t key) {
    expression("meta", [&] {
      put_u32(NFTA_META_KEY, key);
      put_u32(NFTA_META_SREG, NFT_REG_1);
    });
  }
  void load_ct(std::uint32_t key) {
    expression("ct", [&] {
      put_u32(NFTA_CT_KEY, key);
      put_u32(NFTA_CT_DREG, NFT_REG_1);
    });
  }
  void store_ct(std::uint32_t key) {
    expression("ct", [&] {
      put_u32(NFTA_CT_KEY, key);
      put_u32(NFTA_CT_SREG, NFT_REG_1);
    });
  }
  void load_transport_byte(std::uint32_t offset) {
    expression("payload", [&] {
      put_u32(NFTA_PAYLOAD_DREG, NFT_REG_1);
      put_u32(NFTA_PAYLOAD_BASE, NFT_PAYLOAD_TRANSPORT_HEADER);
      put_u32(NFTA_PAYLOAD_OFFSET, offset);
      put_u32(NFTA_PAYLOAD_LEN, 1);
    });
  }
  // register 1 = (register 1 & mask) ^ flip
  void mask(const std::vector<std::uint8_t>& mask, const std::vector<std::uint8_t>& flip) {
    expression("bitwise", [&] {
      put_u32(NFTA_BITWISE_SREG, NFT_REG_1);
      put_u32(NFTA_BITWISE_DREG, NFT_REG_1);
      put_u32(NFTA_BITWISE_LEN, static_cast<std::uint32_t>(mask.size()));
      put_value(NFTA_BITWISE_MASK, mask);
      put_value(NFTA_BITWISE_XOR, flip);
    });
  }
  void compare(std::uint32_t op, const std::vector<std::uint8_t>& value) {
    expression("cmp", [&] {
      put_u32(NFTA_CMP_SREG, NFT_REG_1);
      put_u32(NFTA_CMP_OP, op);
      put_value(NFTA_CMP_DATA, value);
    });
  }
  void verdict(int code, const std::string& chain = {}) {
    expression("immediate", [&] {
      put_u32(NFTA_IMMEDIATE_DREG, NFT_REG_VERDICT);
      nlattr* data = mnl_attr_nest_start(pending_, NFTA_IMMEDIATE_DATA);
      nlattr* verdict = mnl_attr_nest_start(pending_, NFTA_DATA_VERDICT);
      put_u32(NFTA_VERDICT_CODE, static_cast<std::uint32_t>(code));
      if (!chain.empty()) mnl_attr_put_strz(pending_, NFTA_VERDICT_CHAIN, chain.c_str());
      mnl_attr_nest_end(pending_, verdict);
      mnl_attr_nest_end(pending_, data);
    });
  }
  // Counts the packet in the table's counter object `name`.
  void count(const char* name) {
    expression("objref", [&] {
      put_u32(NFTA_OBJREF_IMM_TYPE, NFT_OBJECT_COUNTER);
      mnl_attr_put_strz(pending_, NFTA_OBJREF_IMM_NAME, name);
    });
  }
  // The xtables NFQUEUE target: kernels without nftables' own queue statement have it.
  void queue(std::uint16_t number) {
    expression("target", [&] {
      mnl_attr_put_strz(pending_, NFTA_TARGET_NAME, "NFQUEUE");
      put_u32(NFTA_TARGET_REV, 3);
      // The kernel takes the target's data padded to 8 bytes.
      std::array<std::uint8_t, XT_ALIGN(sizeof(xt_NFQ_info_v3))> info{};
      const xt_NFQ_info_v3 fields{.queuenum = number, .queues_total = 1, .flags = NFQ_FLAG_BYPASS};
      std::memcpy(info.data(), &fields, sizeof fields);
      mnl_attr_put(pending_, NFTA_TARGET_INFO, info.size(), info.data());
    });
  }

 private:
  static constexpr std::size_t kSize = 64 * 1024;

  void put_batch_marker(std::uint16_t type) {
    close_message();
    nlmsghdr* header = mnl_nlmsg_put_header(mnl_nlmsg_batch_current(batch_));
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST;
    header->nlmsg_seq = netlink_.next_sequence();
    auto* generic = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    generic->nfgen_family = AF_UNSPEC;
    generic->version = NFNETLINK_V0;
    generic->res_id = htons(NFNL_SUBSYS_NFTABLES);
    mnl_nlmsg_batch_next(batch_);
  }
  void close_message() {
    if (pending_) mnl_nlmsg_batch_next(batch_);
    pending_ = nullptr;
  }
  void put_u32(std::uint16_t type, std::uint32_t value) {
    mnl_attr_put_u32(pending_, type, htonl(value));
  }
  void put_value(std::uint16_t type, const std::vector<std::uint8_t>& value) {
    nlattr* data = mnl_attr_nest_start(pending_, type);
    mnl_attr_put(pending_, NFTA_DATA_VALUE, value.size(), value.data());
    mnl_attr_nest_end(pending_, data);
  }
  template <class Body>
  void expression(const char* name, Body body) {
    nlattr* element = mnl_attr_nest_start(pending_, NFTA_LIST_ELEM);
    mnl_attr_put_strz(pending_, NFTA_EXPR_NAME, name);
    nlattr* data = mnl_attr_nest_start(pending_, NFTA_EXPR_DATA);
    body();
    mnl_attr_nest_end(pending_, data);
    mnl_attr_nest_end(pending_, element);
  }

  Netlink& netlink_;
  const std::string& table_;
  std::vector<char> buffer_;
  mnl_nlmsg_batch* batch_ = nullptr;
  nlmsghdr* pending_ = nullptr;
  nlattr* expressions_ = nullptr;
  std::optional<std::uint32_t> first_;  // the number of the first message
};

// The jumps from the output chain to the chains of queues: rule handle and queue.
struct Jump {
  std::uint64_t handle = 0;
  std::uint16_t queue = 0;
};

// A request in `buffer` to list the nftables objects that `type` (NFT_MSG_GET...) asks for,
// of `family`.
nlmsghdr* nftables_listing(char* buffer, Netlink& netlink, std::uint16_t type,
                           std::uint8_t family) {
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = static_cast<std::uint16_t>(NFNL_SUBSYS_NFTABLES << 8 | type);
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request->nlmsg_seq = netlink.next_sequence();
  auto* generic = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(nfgenmsg)));
  generic->nfgen_family = family;
  generic->version = NFNETLINK_V0;
  return request;
}

// The jumps in the output chain of `family` of `table`; none when the table is not there yet.
std::vector<Jump> jumps(Netlink& netlink, const std::string& table, std::uint8_t family) {
  std::vector<Jump> found;
  std::array<char, 512> buffer{};
  nlmsghdr* request = nftables_listing(buffer.data(), netlink, NFT_MSG_GETRULE, family);
  mnl_attr_put_strz(request, NFTA_RULE_TABLE, table.c_str());
  mnl_attr_put_strz(request, NFTA_RULE_CHAIN, kOutputChain);
  const std::size_t prefix = std::strlen(kChainPrefix);
  const auto each = [&](const nlmsghdr* message) {
    std::optional<std::uint64_t> handle;
    std::string comment;
    std::string chain;
    for_each_attribute(message, sizeof(nfgenmsg), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case NFTA_RULE_CHAIN:
          chain = mnl_attr_get_str(a);
          break;
        case NFTA_RULE_HANDLE:
          handle = be64toh(mnl_attr_get_u64(a));
          break;
        case NFTA_RULE_USERDATA: {
          const auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(a));
          const std::size_t size = mnl_attr_get_payload_len(a);
          if (size >= 3 && bytes[0] == 0 && bytes[1] + 2u <= size) {
            comment.assign(reinterpret_cast<const char*>(bytes + 2), bytes[1] - 1u);
          }
          break;
        }
        default:
          break;
      }
    });
    if (!handle || chain != kOutputChain || !comment.starts_with(kChainPrefix)) return;
    char* end = nullptr;
    const auto number = std::strtoul(comment.c_str() + prefix, &end, 10);
    if (*end != '\0' || end == comment.c_str() + prefix || number > 0xFFFF) return;
    found.push_back({.handle = *handle, .queue = static_cast<std::uint16_t>(number)});
  };
  (void)netlink.dump(request, each, [&] { found.clear(); });
  return found;
}

// Puts the removal of the chains of `queue` into `change`.
void remove_chains(RuleSockets& sockets, Transaction& change, std::uint8_t family,
                   std::uint16_t queue) {
  std::set<std::uint16_t> removed;
  for (const Jump& jump : jumps(*sockets.netfilter, sockets.table, family)) {
    if (jump.queue != queue) continue;
    change.delete_rule(family, kOutputChain, jump.handle);
    removed.insert(jump.queue);
  }
  for (const std::uint16_t queue : removed) {
    // The queue's chain goes first: it holds the jumps to the other two.
    change.delete_chain(family, chain_name(queue));
    for (const char* suffix : {kPassSuffix, kSeenSuffix}) {
      change.delete_chain(family, chain_name(queue) + suffix);
    }
  }
}

// Register 1 compared with "one of our TUNs" (the interface name's prefix).
void is_our_tun(Transaction& change, std::uint32_t name_key, std::uint32_t op) {
  change.load_meta(name_key);
  change.compare(op, std::vector<std::uint8_t>(kTunPrefix, kTunPrefix + std::strlen(kTunPrefix)));
}

// The table with its base chains and the rules every device puts into its own (anew each
// time):
// - the guard that drops a consumed packet about to leave through anything but one of our
//   TUNs, should its route ever be missing;
// - what a TUN injects is marked before routing with the TUN's own injected_mark, so that its
//   reverse path, looked up with that mark (the TUN's src_valid_mark; firewalld's
//   `fib saddr . mark . iif`), leads back through the TUN: without it the kernel's reverse-path
//   check (rp_filter 1 or 2) refuses every packet arriving on an interface without an address.
//   It is marked twice: first, for the reverse-path rules of firewalls (iptables' raw table,
//   nftables' fib) that run early in the hook, and last, for the kernel's own check, which
//   runs after the whole hook, so that another program's mark (wg-quick's restored connection
//   mark, CONNMARK --restore-mark) does not take the packet's reverse path away;
// - and the mark is taken off again once the packet is routed, so the socket, and anything
//   the kernel answers for it, never carries it;
// - what the device's own TUN `tun` injected is counted in the input hook after every other
//   program's chain: what the host delivers past every firewall (delivered_packets).
void put_table(Transaction& change, std::uint8_t family, const std::string& tun) {
  change.table(family);
  change.base_chain(family, kOutputChain, NF_INET_LOCAL_OUT, kOutputPriority);
  change.base_chain(family, kPostroutingChain, NF_INET_POST_ROUTING, kPostroutingPriority);
  change.base_chain(family, kPreroutingChain, NF_INET_PRE_ROUTING, kInjectedPriority);
  change.base_chain(family, kPreroutingLastChain, NF_INET_PRE_ROUTING, kLastPriority);
  change.base_chain(family, kInputChain, NF_INET_LOCAL_IN, kInjectedPriority);
  change.base_chain(family, kInputLastChain, NF_INET_LOCAL_IN, kLastPriority);
  change.counter(family, kDeliveredCounter);
  for (const char* chain :
       {kPostroutingChain, kPreroutingChain, kPreroutingLastChain, kInputChain, kInputLastChain}) {
    change.flush_chain(family, chain);
  }
  change.rule(family, kPostroutingChain);
  change.load_meta(NFT_META_MARK);
  change.compare(NFT_CMP_EQ, host_u32(kConsumedMark));
  is_our_tun(change, NFT_META_OIFNAME, NFT_CMP_NEQ);
  change.verdict(NF_DROP);
  change.end_rule();

  for (const char* chain : {kPreroutingChain, kPreroutingLastChain}) {
    change.rule(family, chain);
    is_our_tun(change, NFT_META_IIFNAME, NFT_CMP_EQ);
    change.load_meta(NFT_META_IIF);
    change.mask(host_u32(~kInjectedMask), host_u32(kInjectedMarks));  // injected_mark(iif)
    change.store_meta(NFT_META_MARK);
    change.end_rule();
  }

  change.rule(family, kInputChain);
  is_our_tun(change, NFT_META_IIFNAME, NFT_CMP_EQ);
  change.load_meta(NFT_META_MARK);
  change.mask(host_u32(kInjectedMask), host_u32(0));
  change.compare(NFT_CMP_EQ, host_u32(kInjectedMarks));
  change.mask(host_u32(0), host_u32(0));
  change.store_meta(NFT_META_MARK);
  change.end_rule();

  change.rule(family, kInputLastChain);
  change.load_meta(NFT_META_IIFNAME);
  std::vector<std::uint8_t> name(tun.begin(), tun.end());
  name.push_back(0);  // the whole name, not a prefix
  change.compare(NFT_CMP_EQ, name);
  change.count(kDeliveredCounter);
  change.end_rule();
}

void put_chains(Transaction& change, std::uint8_t family, std::uint16_t queue,
                std::uint32_t ifindex, std::uint32_t bypass_token, std::uint32_t seen_token,
                const ChainRules& with) {
  const std::string chain = chain_name(queue);
  const std::string pass = chain + kPassSuffix;
  const std::string seen = chain + kSeenSuffix;
  const auto keep_low = host_u32(~kBypassMask);
  const auto token_bits = host_u32(kBypassMask);
  const auto this_interface = [&] {
    change.load_meta(NFT_META_OIF);
    change.compare(NFT_CMP_EQ, host_u32(ifindex));
  };
  // Register 1 = the token bits of the packet's mark (NFT_META_MARK) or of its
  // connection's (NFT_CT_MARK), compared with `token`.
  const auto token_is = [&](bool connection, std::uint32_t token) {
    if (connection) {
      change.load_ct(NFT_CT_MARK);
    } else {
      change.load_meta(NFT_META_MARK);
    }
    change.mask(token_bits, host_u32(0));
    change.compare(NFT_CMP_EQ, host_u32(token));
  };

  // The three chains exist whatever they hold, so that removing them never fails.
  change.chain(family, seen);
  change.chain(family, chain);
  change.chain(family, pass);

  // A packet given back to go on has its mark put back as it was and leaves the table:
  // the host's own rules, in the tables after it, judge it as if it had never been queued.
  change.rule(family, seen);
  change.load_meta(NFT_META_MARK);
  change.mask(keep_low, host_u32(0));
  change.store_meta(NFT_META_MARK);
  change.end_rule();

  if (with.consumed) {
    // A consumed packet given back: dropped once its connection is confirmed (tracking has
    // seen it already), into the sink otherwise, which confirms it.
    change.rule(family, chain);
    change.load_meta(NFT_META_MARK);
    change.compare(NFT_CMP_EQ, host_u32(kConsumedMark));
    change.load_ct(NFT_CT_STATUS);
    change.mask(host_u32(IPS_CONFIRMED), host_u32(0));
    change.compare(NFT_CMP_NEQ, host_u32(0));
    change.verdict(NF_DROP);
    change.end_rule();
    change.rule(family, chain);
    change.load_meta(NFT_META_MARK);
    change.compare(NFT_CMP_EQ, host_u32(kConsumedMark));
    change.verdict(NF_ACCEPT);
    change.end_rule();
  }
  // Only for its own interface: another adapter's chain before this one must not put the
  // mark back before this chain has seen it, or the packet would be queued again.
  change.rule(family, chain);
  this_interface();
  token_is(false, seen_token);
  change.verdict(NFT_GOTO, seen);
  change.end_rule();
  // Our own sockets' packets (the tunnel's) skip a pointless trip through the queue.
  change.rule(family, chain);
  change.load_meta(NFT_META_MARK);
  change.compare(NFT_CMP_EQ, host_u32(kOwnTrafficMark));
  change.verdict(NFT_RETURN);
  change.end_rule();

  if (with.bypass) {
    // A packet given back with the token: the connection takes the token, the packet's
    // mark is as it was, and it goes on to the host's rules.
    change.rule(family, pass);
    change.load_ct(NFT_CT_MARK);
    change.mask(keep_low, host_u32(bypass_token));
    change.store_ct(NFT_CT_MARK);
    change.end_rule();
    change.rule(family, pass);
    change.load_meta(NFT_META_MARK);
    change.mask(keep_low, host_u32(0));
    change.store_meta(NFT_META_MARK);
    change.end_rule();
    change.rule(family, chain);
    this_interface();
    token_is(false, bypass_token);
    change.verdict(NFT_GOTO, pass);
    change.end_rule();
    // The settled connection's later packets, but a TCP SYN without ACK: a new connection
    // on the same ports, which the engine decides afresh.
    change.rule(family, chain);
    this_interface();
    change.load_meta(NFT_META_L4PROTO);
    change.compare(NFT_CMP_EQ, {IPPROTO_TCP});
    change.load_transport_byte(13);  // the TCP flags
    change.mask({0x12}, {0});        // SYN, ACK
    change.compare(NFT_CMP_NEQ, {0x02});
    token_is(true, bypass_token);
    change.verdict(NFT_RETURN);
    change.end_rule();
    change.rule(family, chain);
    this_interface();
    change.load_meta(NFT_META_L4PROTO);
    change.compare(NFT_CMP_NEQ, {IPPROTO_TCP});
    token_is(true, bypass_token);
    change.verdict(NFT_RETURN);
    change.end_rule();
    // Such a SYN goes to the queue with the token taken off its connection: whatever the
    // engine now decides holds for the new connection's packets.
    change.rule(family, chain);
    this_interface();
    token_is(true, bypass_token);
    change.load_ct(NFT_CT_MARK);
    change.mask(keep_low, host_u32(0));
    change.store_ct(NFT_CT_MARK);
    change.end_rule();
  }
  // Bypass lets traffic flow normally when nobody reads the queue (the process died).
  change.rule(family, chain);
  this_interface();
  change.queue(queue);
  change.end_rule();
  // Nothing enters the chain before this jump is in place; the transaction makes it all
  // appear at once anyway.
  change.rule(family, kOutputChain);
  change.verdict(NFT_JUMP, chain);
  change.end_rule(chain);
}

std::vector<std::uint8_t> families(bool ipv6) {
  if (ipv6) return {NFPROTO_IPV4, NFPROTO_IPV6};
  return {NFPROTO_IPV4};
}

// Deletes the tables of the device's name that its socket does not own, each in a
// transaction of its own: the device's own cannot be made while one stands (a table another
// program made, or left dormant so that its chains hook nothing). One that another socket
// owns stays (the kernel refuses), and the transaction that follows fails with the error.
void clear_foreign_tables(RuleSockets& sockets, bool ipv6) {
  Netlink& netlink = *sockets.netfilter;
  for (const std::uint8_t family : families(ipv6)) {
    std::array<char, 256> buffer{};
    const nlmsghdr* request = nftables_listing(buffer.data(), netlink, NFT_MSG_GETTABLE, family);
    bool foreign = false;
    (void)netlink.dump(
        request,
        [&](const nlmsghdr* message) {
          std::string name;
          std::optional<std::uint32_t> owner;
          for_each_attribute(message, sizeof(nfgenmsg), [&](const nlattr* a) {
            if (mnl_attr_get_type(a) == NFTA_TABLE_NAME) name = mnl_attr_get_str(a);
            if (mnl_attr_get_type(a) == NFTA_TABLE_OWNER) owner = ntohl(mnl_attr_get_u32(a));
          });
          if (name == sockets.table && owner != netlink.portid()) foreign = true;
        },
        [&] { foreign = false; });
    if (!foreign) continue;
    Transaction change(netlink, sockets.table);
    change.delete_table(family);
    (void)change.commit();
  }
}

}  // namespace

std::string chain_name(std::uint16_t queue) { return kChainPrefix + std::to_string(queue); }

Result<ChainRules> install_rules(RuleSockets& sockets, std::uint16_t queue, std::uint32_t ifindex,
                                 bool ipv6, std::uint32_t bypass_token, std::uint32_t seen_token) {
  const bool bypassing = bypass_token != 0 && (bypass_token & ~kBypassMask) == 0;
  const ChainRules full{.bypass = bypassing, .consumed = true};
  // The full rules, again once tables of the device's name that are not its own are gone,
  // and without the rules that need connection tracking, which the kernel may lack: the
  // chain then queues every packet (as it always may) and every consumed packet goes into
  // the sink.
  int first_error = 0;
  for (const ChainRules with : {full, full, ChainRules{.bypass = false, .consumed = false}}) {
    if (first_error != 0) clear_foreign_tables(sockets, ipv6);
    Transaction change(*sockets.netfilter, sockets.table);
    for (const std::uint8_t family : families(ipv6)) {
      put_table(change, family, sockets.tun);
      remove_chains(sockets, change, family, queue);
      put_chains(change, family, queue, ifindex, bypass_token, seen_token, with);
    }
    const int error = change.commit();
    if (error == 0) return with;
    if (first_error == 0) first_error = error;
  }
  return fail(os_error(first_error).context("cannot put the diverting rules in place"));
}

Result<void> install_tables(RuleSockets& sockets, bool ipv6) {
  int error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) clear_foreign_tables(sockets, ipv6);
    Transaction change(*sockets.netfilter, sockets.table);
    for (const std::uint8_t family : families(ipv6)) put_table(change, family, sockets.tun);
    error = change.commit();
    if (error == 0) return {};
  }
  return fail(os_error(error).context("cannot put the device's tables in place"));
}

void remove_rules(RuleSockets& sockets, std::uint16_t queue, bool ipv6) {
  Transaction change(*sockets.netfilter, sockets.table);
  for (const std::uint8_t family : families(ipv6)) remove_chains(sockets, change, family, queue);
  (void)change.commit();
}

Result<std::uint64_t> delivered_packets(Netlink& netlink, const std::string& table, bool ipv6) {
  std::array<char, 512> buffer{};
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = static_cast<std::uint16_t>(NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_GETOBJ);
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request->nlmsg_seq = netlink.next_sequence();
  auto* generic = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(nfgenmsg)));
  generic->nfgen_family = ipv6 ? NFPROTO_IPV6 : NFPROTO_IPV4;
  generic->version = NFNETLINK_V0;
  mnl_attr_put_strz(request, NFTA_OBJ_TABLE, table.c_str());
  mnl_attr_put_strz(request, NFTA_OBJ_NAME, kDeliveredCounter);
  mnl_attr_put_u32(request, NFTA_OBJ_TYPE, htonl(NFT_OBJECT_COUNTER));
  std::optional<std::uint64_t> packets;
  const int error = netlink.dump(request, [&](const nlmsghdr* message) {
    for_each_attribute(message, sizeof(nfgenmsg), [&](const nlattr* a) {
      if (mnl_attr_get_type(a) != NFTA_OBJ_DATA) return;
      const auto* field = static_cast<const nlattr*>(mnl_attr_get_payload(a));
      const auto* end =
          static_cast<const char*>(mnl_attr_get_payload(a)) + mnl_attr_get_payload_len(a);
      while (mnl_attr_ok(field, static_cast<int>(end - reinterpret_cast<const char*>(field)))) {
        if (mnl_attr_get_type(field) == NFTA_COUNTER_PACKETS) {
          packets = be64toh(mnl_attr_get_u64(field));
        }
        field = mnl_attr_next(field);
      }
    });
  });
  if (error != 0)
    return fail(os_error(error).context("cannot read the count of delivered packets"));
  if (!packets) return fail("the count of delivered packets is missing from the kernel's answer");
  return *packets;
}

}  // namespace pomu::platform::ndisrd::nfq

// The nfqueue backend: the packet-filter device made of the Linux kernel's own parts (a
// netfilter queue per diverting adapter, nftables rules set over netlink, a TUN to inject
// into the local stack). platform/ndisrd/README.md has its design: the rule set, settled
// connections, packets given back meeting the host's rules, long packets, the sink that lets
// connection tracking confirm consumed packets, and injection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_packet.h>
#include <linux/neighbour.h>
#include <linux/netfilter.h>
#include <linux/rtnetlink.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/bytes.h"
#include "base/log.h"
#include "platform/ndisrd/device.h"
#include "platform/ndisrd/nfqueue.h"
#include "platform/ndisrd/nfqueue_path_linux.h"
#include "platform/ndisrd/nfqueue_queue_linux.h"
#include "platform/ndisrd/nfqueue_rules_linux.h"
#include "platform/ndisrd/nfqueue_tun_linux.h"
#include "platform/ndisrd/tun_coalesce.h"
#include "platform/netlink_linux.h"
#include "platform/routes.h"
#include "platform/udp_socket.h"
#include "platform/unique_fd_linux.h"

namespace pomu::platform::ndisrd {

namespace {

// The parts: the queue (nfqueue_queue_linux.h), the rules (nfqueue_rules_linux.h) and the
// TUN (nfqueue_tun_linux.h).
using namespace nfq;

constexpr std::uint64_t kHandleTag = 0x504F4D5500000000;  // "POMU", then the ifindex
constexpr std::size_t kFramePacket = kMaxFrameSize - kEthernetHeaderSize;  // 1500
// An IPv4 datagram cut into frames: a fragment's data is a multiple of 8 bytes.
constexpr std::size_t kFragmentData = (kFramePacket - 20) / 8 * 8;
// One queued packet message with headers; every slot starts aligned as a netlink message
// must be.
constexpr std::size_t kSlotSize = NLMSG_ALIGN(kCopyRange + 1024);
constexpr auto kGatewayRefresh = std::chrono::seconds(1);
constexpr auto kGatewayStale = std::chrono::seconds(10);
// A consumed packet whose flow met the chain's check less than this ago is dropped at once:
// the check left its connection confirmed, and connection tracking keeps an entry tens of
// seconds after its last packet. Only an entry removed by hand (`conntrack -F`) or pushed
// out of a full table in between goes unconfirmed, for at most this long.
constexpr auto kCheckedFresh = kConsumedCheckEvery;
constexpr std::size_t kCheckedSlots = 256;

spdlog::logger& device_log() {
  static const auto logger = log::get("pomu_platform::ndisrd");
  return *logger;
}

std::unexpected<Error> os_fail(int code) { return std::unexpected(os_error(code)); }

bool ipv6_present() { return ::access("/proc/thread-self/net/if_inet6", F_OK) == 0; }

// What becomes of a queued packet. Its verdict goes to the kernel once it is decided.
enum class Fate : std::uint8_t {
  kOpen,     // handed out, not (wholly) given back yet
  kPass,     // accepted as it is
  kBypass,   // accepted as it is, its connection settled (kPacketMayBypass)
  kChanged,  // accepted with new bytes
  kConsume,  // consumed by the caller: into the sink while its connection is unconfirmed
  kSink,     // consumed unseen: into the sink (or dropped where there is none)
  kSettled,  // its verdict has gone to the kernel
};

// The flow of an IP packet's first fragment or whole datagram, for a UDP packet or a TCP
// segment without SYN, FIN or RST (those change what connection tracking holds, so they
// always meet the kernel's check); protocol 0 for anything else.
FlowKey flow_of(std::span<const std::uint8_t> bytes) {
  FlowKey key;
  if (bytes.empty()) return key;
  std::size_t header = 0;
  std::uint8_t protocol = 0;
  if (bytes[0] >> 4 == 4 && bytes.size() >= 20) {
    header = std::size_t{bytes[0] & 0x0Fu} * 4;
    // Any fragment but the first has no ports; a first one is left alone too (rare).
    if ((bytes[6] & 0x3F) != 0 || bytes[7] != 0) return key;
    protocol = bytes[9];
    std::memcpy(key.addresses.data(), bytes.data() + 12, 4);
    std::memcpy(key.addresses.data() + 16, bytes.data() + 16, 4);
  } else if (bytes[0] >> 4 == 6 && bytes.size() >= 40) {
    header = 40;
    protocol = bytes[6];  // extension headers are not followed: never remembered
    std::memcpy(key.addresses.data(), bytes.data() + 8, 32);
    key.ipv6 = true;
  } else {
    return key;
  }
  if (protocol == 6) {
    if (bytes.size() < header + 14 || (bytes[header + 13] & 0x07) != 0) return key;
  } else if (protocol != 17 || bytes.size() < header + 8) {
    return key;
  }
  key.source_port = static_cast<std::uint16_t>(bytes[header] << 8 | bytes[header + 1]);
  key.destination_port = static_cast<std::uint16_t>(bytes[header + 2] << 8 | bytes[header + 3]);
  key.protocol = protocol;
  return key;
}

// A packet read from the queue, in queue order. It is handed out as one frame, or, longer
// than a frame, as several (IPv4 fragments): it then leaves whole (the kernel fragments it for
// the wire) only when every frame came back unchanged, and is consumed otherwise.
struct Queued {
  std::uint32_t id = 0;
  Fate fate = Fate::kOpen;
  bool ipv4 = true;
  std::uint16_t parts = 1;
  std::uint16_t passed = 0;               // frames given back unchanged
  bool all_may_bypass = true;             // ... each with kPacketMayBypass
  std::uint32_t mark = 0;                 // the packet's mark as queued
  std::span<const std::uint8_t> changed;  // the new bytes of kChanged, while given back
  FlowKey flow;                           // its flow, for a consumed packet's verdict
};

// A frame handed out.
struct Held {
  std::uint32_t id = 0;
  std::span<const std::uint8_t> payload;  // into the adapter's slots or fragment copies
  std::uint32_t queued = 0;               // its packet: index into `queued`
  bool decided = false;
  bool passed = false;  // given back unchanged
};

struct Adapter {
  InterfaceInfo info;
  std::uint32_t mode = kModeNone;
  std::unique_ptr<QueueSocket> queue;
  Verdicts verdicts;  // for `queue` alone: a verdict the kernel refused waits here
  bool rules4 = false;
  bool rules6 = false;
  // The chains let connections that carry the device's bypass token leave unqueued.
  bool bypass4 = false;
  bool bypass6 = false;
  // The chains drop consumed packets of confirmed connections (see verdict_of).
  bool consumed4 = false;
  bool consumed6 = false;
  // kMultiRequestPackets messages of kSlotSize; left uninitialised, so the memory of the
  // long slots is only touched by long packets.
  std::unique_ptr<std::uint8_t[]> slots;
  std::vector<std::uint8_t> fragments;  // kMultiRequestPackets fragment copies of kFramePacket
  std::vector<Queued> queued;
  std::size_t settled = 0;  // `queued` before this index have had their verdicts
  EventSignal event;
  std::vector<Held> held;
  MacAddress gateway4{};
  MacAddress gateway6{};
  std::chrono::steady_clock::time_point gateway_checked{};  // last looked up
  std::chrono::steady_clock::time_point gateway_asked{};    // last refresh_gateway
};

// What the kernel's announcements, which the path's keeper takes on its own thread, say of
// the diverting adapters' gateways: whether a change may have moved one since it was looked
// up (by the reading thread, which fills in what it found).
class GatewayNews {
 public:
  // The adapter of interface `index` diverts: its gateway is to be looked up.
  void watch(std::uint32_t index) {
    std::lock_guard lock(mutex_);
    auto entry = std::ranges::find(entries_, index, &Entry::index);
    if (entry == entries_.end()) {
      entries_.push_back({.index = index});
    } else {
      entry->outdated = true;
    }
  }
  // Whether the gateway of interface `index` is to be looked up again (and no longer so).
  bool outdated(std::uint32_t index) {
    std::lock_guard lock(mutex_);
    auto entry = std::ranges::find(entries_, index, &Entry::index);
    return entry != entries_.end() && std::exchange(entry->outdated, false);
  }
  void looked_up(std::uint32_t index, const MacAddress& v4, const MacAddress& v6) {
    std::lock_guard lock(mutex_);
    auto entry = std::ranges::find(entries_, index, &Entry::index);
    if (entry == entries_.end()) return;
    entry->gateway4 = v4;
    entry->gateway6 = v6;
  }
  // An announcement of the kernel's; nullptr: some were lost, anything may have changed.
  void note(const nlmsghdr* message) {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
      if (!message || may_move_gateway(entry, message)) entry.outdated = true;
    }
  }

 private:
  struct Entry {
    std::uint32_t index = 0;
    MacAddress gateway4{};
    MacAddress gateway6{};
    bool outdated = true;  // routes or neighbours changed since the gateway was looked up
  };

  // Whether an announced change may change the gateway MAC: a default route's, or a neighbour
  // entry's on the adapter's interface unless it only confirms a gateway MAC known (an entry's
  // state moves between reachable and stale all the time).
  static bool may_move_gateway(const Entry& target, const nlmsghdr* m) {
    if (m->nlmsg_type == RTM_NEWROUTE || m->nlmsg_type == RTM_DELROUTE) {
      if (m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return true;
      return static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m))->rtm_dst_len == 0;
    }
    if (m->nlmsg_type != RTM_NEWNEIGH && m->nlmsg_type != RTM_DELNEIGH) return false;
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return true;
    const auto* entry = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(m));
    if (static_cast<std::uint32_t>(entry->ndm_ifindex) != target.index) return false;
    if (m->nlmsg_type == RTM_DELNEIGH ||
        (entry->ndm_state & (NUD_FAILED | NUD_INCOMPLETE | NUD_NOARP))) {
      return true;
    }
    std::optional<MacAddress> hardware;
    mnl_attr_parse(
        m, sizeof(ndmsg),
        [](const nlattr* attribute, void* data) -> int {
          if (mnl_attr_get_type(attribute) == NDA_LLADDR &&
              mnl_attr_get_payload_len(attribute) == sizeof(MacAddress)) {
            auto& out = *static_cast<std::optional<MacAddress>*>(data);
            std::memcpy(out.emplace().data(), mnl_attr_get_payload(attribute), sizeof(MacAddress));
          }
          return MNL_CB_OK;
        },
        &hardware);
    return !hardware || (*hardware != target.gateway4 && *hardware != target.gateway6);
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

class NfqueueDevice final : public Device {
 public:
  static Result<std::unique_ptr<Device>> open() {
    std::unique_ptr<NfqueueDevice> device(new NfqueueDevice());
    // Binding a queue is what needs the privilege and the kernel support; fail here, early.
    auto spare = QueueSocket::bind_free();
    if (!spare) return std::unexpected(std::move(spare.error()));
    device->id_ = (*spare)->number();
    device->spare_ = std::move(*spare);

    auto sockets = RuleSockets::open(static_cast<std::uint16_t>(device->id_));
    if (!sockets) return std::unexpected(std::move(sockets.error()));
    device->rule_sockets_ = std::move(*sockets);
    // The path's keeper takes the kernel's announcements; what they say of the adapters'
    // gateways is the device's.
    auto path = DevicePath::open(
        static_cast<std::uint16_t>(device->id_), device->tun_,
        [news = &device->gateway_news_](const nlmsghdr* message) { news->note(message); });
    if (!path) return std::unexpected(std::move(path.error()));
    device->path_ = std::move(*path);
    device->packet_socket_ = UniqueFd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (!device->packet_socket_) return os_fail(errno);
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return os_fail(errno);
    if (::getrandom(&device->token_, sizeof device->token_, 0) != sizeof device->token_) {
      return os_fail(errno);
    }
    device->token_ |= 1;  // never 0, which is what a fresh buffer holds
    // The bypass and "seen" tokens: never 0, nor the upper half of our own packet marks,
    // nor each other.
    std::uint16_t bypass = 0;
    std::uint16_t seen = 0;
    const auto taken = [&](std::uint16_t token) {
      return token == 0 || token == kConsumedMark >> 16 || token == kOwnTrafficMark >> 16;
    };
    while (taken(bypass)) {
      if (::getrandom(&bypass, sizeof bypass, 0) != sizeof bypass) return os_fail(errno);
    }
    while (taken(seen) || seen == bypass) {
      if (::getrandom(&seen, sizeof seen, 0) != sizeof seen) return os_fail(errno);
    }
    device->bypass_token_ = std::uint32_t{bypass} << 16;
    device->seen_token_ = std::uint32_t{seen} << 16;
    return std::unique_ptr<Device>(std::move(device));
  }

  ~NfqueueDevice() override {
    std::lock_guard lock(mutex_);
    for (auto& [handle, adapter] : adapters_) {
      remove_rules(adapter);
      if (adapter.queue) {
        drop_held(adapter);
        adapter.verdicts.flush(*adapter.queue);
      }
    }
    // Closing the queue sockets drops what is still queued; closing the TUN removes it.
    if (path_) path_->remove();
    path_.reset();
    tun_.fd.reset();
  }

  std::uint32_t version() const override { return kVersionWord; }

  Result<std::vector<AdapterEntry>> adapters() override {
    auto interfaces = list_interfaces();
    if (!interfaces) return std::unexpected(std::move(interfaces.error()));
    std::vector<AdapterEntry> entries;
    for (const auto& info : *interfaces) {
      if (info.loopback || info.name.starts_with(kTunPrefix)) continue;
      AdapterEntry entry{
          .name = fmt::format("\\DEVICE\\{} ({})", info.guid, info.name),
          .handle = kHandleTag | info.index,
          .medium = 0,
          .mac = {},
          .mtu = static_cast<std::uint16_t>(std::min<std::uint32_t>(info.mtu, 65535))};
      if (info.hardware.size() == kMacSize) {
        std::memcpy(entry.mac.data(), info.hardware.data(), kMacSize);
      }
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  Result<void> set_mode(std::uint64_t handle, std::uint32_t flags) override {
    std::lock_guard lock(mutex_);
    auto found = adapter(handle);
    if (!found) return std::unexpected(std::move(found.error()));
    Adapter& target = **found;
    const bool divert = (flags & kModeDivertSent) != 0;
    if (divert && path_->lost()) return std::unexpected(*path_->lost());
    if (divert && !target.rules4) {
      if (auto started = start_diverting(target); !started) {
        remove_rules(target);
        return started;
      }
    } else if (!divert) {
      target.event.detach(path_->lost_fd());
      remove_rules(target);
      if (target.queue) {
        drop_held(target);
        target.verdicts.flush(*target.queue);
      }
    }
    target.mode = flags;
    return {};
  }

  Result<void> set_event(std::uint64_t handle, EventSignal event) override {
    std::lock_guard lock(mutex_);
    auto found = adapter(handle);
    if (!found) return std::unexpected(std::move(found.error()));
    Adapter& target = **found;
    if (target.queue) {
      target.event.detach(target.queue->fd());
      if (const int error = event.attach(target.queue->fd()); error != 0) return os_fail(error);
    }
    if (target.rules4) {
      target.event.detach(path_->lost_fd());
      if (const int error = event.attach(path_->lost_fd()); error != 0) return os_fail(error);
    }
    target.event = std::move(event);
    return {};
  }

  Result<std::uint32_t> read(std::uint64_t handle,
                             std::span<PacketBuffer* const> buffers) override {
    std::lock_guard lock(mutex_);
    auto found = adapter(handle);
    if (!found) return std::unexpected(std::move(found.error()));
    Adapter& source = **found;
    if (!source.queue) return 0u;
    drop_held(source);
    if (path_->lost()) {
      source.verdicts.flush(*source.queue);  // the held packets' drops
      return std::unexpected(*path_->lost());
    }
    // Under a load that never lets the queue run empty the gateway is still looked up now
    // and then, in the read.
    const auto now = std::chrono::steady_clock::now();
    if (now - source.gateway_asked >= kGatewayStale) refresh_gateway(source);

    QueueSocket& queue = *source.queue;
    const std::size_t wanted = std::min(buffers.size(), kMultiRequestPackets);
    std::uint32_t count = 0;
    std::size_t slot = 0;
    std::array<mmsghdr, kMultiRequestPackets> messages{};
    std::array<iovec, kMultiRequestPackets> vectors{};
    while (count < wanted && slot < kMultiRequestPackets) {
      const std::size_t batch = std::min(wanted - count, kMultiRequestPackets - slot);
      for (std::size_t i = 0; i < batch; ++i) {
        vectors[i] = {.iov_base = source.slots.get() + (slot + i) * kSlotSize,
                      .iov_len = kSlotSize};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int received = ::recvmmsg(queue.fd(), messages.data(), static_cast<unsigned>(batch),
                                      MSG_DONTWAIT, nullptr);
      if (received <= 0) break;
      for (int i = 0; i < received; ++i) {
        const auto* data = source.slots.get() + (slot + static_cast<std::size_t>(i)) * kSlotSize;
        auto size = static_cast<int>(messages[i].msg_len);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(data); mnl_nlmsg_ok(message, size);
             message = mnl_nlmsg_next(message, &size)) {
          QueuedPacket packet;
          if (!parse_packet(message, packet)) continue;
          const auto used = deliver(source, packet, buffers.subspan(count, wanted - count));
          if (!used) {
            // No room left in this read: the kernel queues it again.
            source.verdicts.put(queue, packet.id, NF_REPEAT);
            continue;
          }
          count += *used;
        }
      }
      slot += static_cast<std::size_t>(received);
      if (static_cast<std::size_t>(received) < batch) break;
    }
    settle(source);  // packets consumed unseen
    source.verdicts.flush(queue);
    // The neighbour table is read when the queue has run empty, after the packets that woke
    // the caller have been handed out: read first, a netlink dump would hold back a packet.
    if (count == 0) refresh_gateway(source);
    return count;
  }

  Result<void> send_to_adapter(std::uint64_t handle,
                               std::span<const PacketBuffer* const> packets) override {
    std::lock_guard lock(mutex_);
    auto found = adapter(handle);
    if (!found) return std::unexpected(std::move(found.error()));
    Adapter& target = **found;
    int first_error = 0;
    for (const PacketBuffer* packet : packets) {
      const auto frame = std::span(packet->frame, packet->length);
      if (Held* held = held_packet(target, *packet)) {
        held->decided = true;
        const auto payload = frame.size() > kEthernetHeaderSize ? frame.subspan(kEthernetHeaderSize)
                                                                : std::span<const std::uint8_t>();
        const bool changed = !std::ranges::equal(payload, held->payload);
        Queued& queued = target.queued[held->queued];
        if (queued.parts == 1) {
          queued.fate = changed                               ? Fate::kChanged
                        : may_bypass(target, *packet, queued) ? Fate::kBypass
                                                              : Fate::kPass;
          if (changed) queued.changed = payload;
          continue;
        }
        if (queued.fate == Fate::kOpen && !changed) {
          held->passed = true;
          queued.all_may_bypass = queued.all_may_bypass && may_bypass(target, *packet, queued);
          if (++queued.passed == queued.parts) {
            queued.fate = queued.all_may_bypass ? Fate::kBypass : Fate::kPass;
          }
          continue;
        }
        // A changed frame of a longer packet goes out as it is, and from now on so do the
        // packet's other frames (those given back before included): it no longer leaves whole.
        if (queued.fate == Fate::kOpen) {
          if (const int error = spoil(target, held->queued); error != 0 && first_error == 0) {
            first_error = error;
          }
        }
      }
      if (const int error = transmit(target, frame); error != 0 && first_error == 0) {
        first_error = error;
      }
    }
    if (target.queue) {
      settle(target);
      if (const int error = target.verdicts.flush(*target.queue); error != 0 && first_error == 0) {
        first_error = error;
      }
    }
    if (first_error != 0) return os_fail(first_error);
    return {};
  }

  // A frame of a packet longer than a frame is left for the next read, which decides the
  // packet with its other frames.
  Result<void> drop(std::uint64_t handle, std::span<const PacketBuffer* const> packets) override {
    std::lock_guard lock(mutex_);
    auto found = adapter(handle);
    if (!found) return std::unexpected(std::move(found.error()));
    Adapter& target = **found;
    if (!target.queue) return {};
    for (const PacketBuffer* packet : packets) {
      Held* held = held_packet(target, *packet);
      if (!held) continue;
      Queued& queued = target.queued[held->queued];
      if (queued.parts != 1) continue;
      held->decided = true;
      queued.fate = Fate::kConsume;
    }
    settle(target);
    if (const int error = target.verdicts.flush(*target.queue); error != 0) return os_fail(error);
    return {};
  }

  Result<void> send_to_stack(std::uint64_t handle,
                             std::span<const PacketBuffer* const> packets) override {
    // The tunnel's receive thread injects every reply: once a handle is known it stays off
    // the adapters' lock, which the capture thread holds across its reads and verdicts.
    std::unique_lock lock(tun_.mutex);
    if (!injectable_.contains(handle)) {
      lock.unlock();  // the adapters' lock comes first where both are taken
      {
        std::lock_guard adapters_lock(mutex_);
        auto found = adapter(handle);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!path_->made()) {
          // Injecting without diverting: the shared rules that mark what the TUN injects
          // (diverting puts them in with its own rules).
          if (auto done = install_tables(rule_sockets_, ipv6_present()); !done) return done;
          if (auto made = path_->make(ipv6_present()); !made) return made;
        }
      }
      lock.lock();
      injectable_.insert(handle);  // adapters are never forgotten while the device is open
    }
    int first_error = 0;
    inject_packets_.clear();
    for (const PacketBuffer* packet : packets) {
      if (packet->length <= kEthernetHeaderSize) {
        if (first_error == 0) first_error = EINVAL;
        continue;
      }
      inject_packets_.emplace_back(packet->frame + kEthernetHeaderSize,
                                   packet->length - kEthernetHeaderSize);
    }
    plan_tun_writes(inject_packets_, inject_writes_, !udp_runs_refused_);
    std::array<std::uint64_t, 2> written{};  // IPv4, IPv6
    for (const TunWrite& write : inject_writes_) {
      const int error = write_to_tun(write);
      if (error != 0 && first_error == 0) first_error = error;
      if (error == 0) {
        // A run is of one flow, so of one family.
        const bool v6 = inject_packets_[write.first][0] >> 4 == 6;
        written[v6] += write.members.empty() ? 1 : write.members.size();
      }
    }
    // What was written must arrive: the path's keeper checks.
    for (const bool v6 : {false, true}) {
      if (written[v6] != 0) path_->injected(v6, written[v6]);
    }
    if (first_error != 0) return os_fail(first_error);
    return {};
  }

  Result<void> flush(std::uint64_t handle) override {
    std::lock_guard lock(mutex_);
    auto found = adapter(handle);
    if (!found) return std::unexpected(std::move(found.error()));
    Adapter& target = **found;
    if (!target.queue) return {};
    drop_held(target);
    // Everything waiting in the socket is queued in the kernel with a higher id: read the
    // ids and drop them all in one batch.
    std::optional<std::uint32_t> last;
    for (;;) {
      const ssize_t n = ::recv(target.queue->fd(), target.slots.get(), kSlotSize, MSG_DONTWAIT);
      if (n <= 0) break;
      int size = static_cast<int>(n);
      for (auto* message = reinterpret_cast<const nlmsghdr*>(target.slots.get());
           mnl_nlmsg_ok(message, size); message = mnl_nlmsg_next(message, &size)) {
        QueuedPacket packet;
        if (parse_packet(message, packet)) last = packet.id;
      }
    }
    if (last) target.verdicts.put_batch(*target.queue, *last, NF_DROP);
    if (const int error = target.verdicts.flush(*target.queue); error != 0) return os_fail(error);
    return {};
  }

 private:
  NfqueueDevice() = default;

  // One planned write into the TUN (under tun_.mutex); returns 0 or the system's error.
  int write_to_tun(const TunWrite& write) {
    if (write.members.empty()) return write_packet({}, inject_packets_[write.first]);
    if (!inject_run_) inject_run_.reset(new std::uint8_t[kMaxCoalesced]);
    VnetHeader header;
    const std::size_t size = build_coalesced(inject_packets_, write.members, header,
                                             std::span(inject_run_.get(), kMaxCoalesced));
    if (size != 0) {
      const int error = write_packet(header, {inject_run_.get(), size});
      if (error != EINVAL) return error;
      // A kernel without UDP segmentation offload on receive: no more UDP runs.
      if (header.gso_type == kVnetGsoUdpL4) udp_runs_refused_ = true;
    }
    int first_error = 0;  // not coalesced after all: the segments one by one
    for (const std::size_t member : write.members) {
      const int error = write_packet({}, inject_packets_[member]);
      if (error != 0 && first_error == 0) first_error = error;
    }
    return first_error;
  }

  int write_packet(const VnetHeader& header, std::span<const std::uint8_t> bytes) {
    const iovec pieces[2] = {{const_cast<VnetHeader*>(&header), sizeof header},
                             {const_cast<std::uint8_t*>(bytes.data()), bytes.size()}};
    return ::writev(tun_.fd.get(), pieces, 2) < 0 ? errno : 0;
  }

  // The adapter of a handle; unknown handles are "No such device".
  Result<Adapter*> adapter(std::uint64_t handle) {
    if ((handle & 0xFFFFFFFF00000000ull) != kHandleTag) return os_fail(ENODEV);
    if (auto known = adapters_.find(handle); known != adapters_.end()) return &known->second;
    auto info = interface_by_index(static_cast<std::uint32_t>(handle));
    if (!info || info->loopback || info->name.starts_with(kTunPrefix)) return os_fail(ENODEV);
    return &adapters_.emplace(handle, Adapter{.info = std::move(*info)}).first->second;
  }

  Result<void> start_diverting(Adapter& target) {
    if (!target.queue) {
      if (spare_) {
        target.queue = std::move(spare_);
      } else {
        auto queue = QueueSocket::bind_free();
        if (!queue) return std::unexpected(std::move(queue.error()));
        target.queue = std::move(*queue);
      }
      target.slots.reset(new std::uint8_t[kMultiRequestPackets * kSlotSize]);
      target.fragments.assign(kMultiRequestPackets * kFramePacket, 0);
      target.held.reserve(kMultiRequestPackets * 2);
      target.queued.reserve(kMultiRequestPackets);
      // The kernel wakes the event's waiter itself while packets are queued.
      if (const int error = target.event.attach(target.queue->fd()); error != 0) {
        return os_fail(error);
      }
    }
    // The rules first: from now on the adapter's packets wait in the queue, and none is read
    // before this request is done. What follows needs the kernel's lock of network
    // configuration, which others may hold for a long while (namespaces being removed).
    const bool ipv6 = ipv6_present();
    auto rules = install_rules(rule_sockets_, target.queue->number(), target.info.index, ipv6,
                               bypass_token_, seen_token_);
    if (!rules) return std::unexpected(std::move(rules.error()));
    target.rules4 = true;
    target.rules6 = ipv6;
    target.bypass4 = target.bypass6 = rules->bypass;
    target.consumed4 = target.consumed6 = rules->consumed;
    device_log().info(
        "{} diverted into queue {}: the rules are in tables {} of this process's "
        "own, which a firewall's reload leaves in place",
        target.info.name, target.queue->number(), rule_sockets_.table);
    // Injection must work as soon as diversion does.
    if (auto made = path_->make(ipv6); !made) return made;
    // A path lost wakes the caller, whose read then fails with why.
    if (const int error = target.event.attach(path_->lost_fd()); error != 0) {
      return os_fail(error);
    }
    gateway_news_.watch(target.info.index);
    target.gateway_checked = {};
    refresh_gateway(target);
    return {};
  }

  void remove_rules(Adapter& target) {
    if (!target.queue || !target.rules4) return;
    nfq::remove_rules(rule_sockets_, target.queue->number(), target.rules6);
    target.rules4 = target.rules6 = target.bypass4 = target.bypass6 = false;
    target.consumed4 = target.consumed6 = false;
  }

  // A packet given back with kPacketMayBypass whose connection can take the token: the
  // chain's bypass rules are in place, and the packet's own mark leaves the token's bits
  // free (they are put back to what they were, so another user's bits there would be lost).
  static bool may_bypass(const Adapter& target, const PacketBuffer& packet, const Queued& queued) {
    if ((packet.device_flags & kPacketMayBypass) == 0 || (queued.mark & kBypassMask) != 0) {
      return false;
    }
    return queued.ipv4 ? target.bypass4 : target.bypass6;
  }

  // Packets read earlier and not given back are consumed.
  void drop_held(Adapter& target) {
    for (Queued& queued : target.queued) {
      if (queued.fate == Fate::kOpen) queued.fate = Fate::kConsume;
    }
    settle(target);
    target.held.clear();
    target.queued.clear();
    target.settled = 0;
  }

  // Puts the verdicts of the packets decided since the last time into the verdict buffer, in
  // queue order. The kernel's batch verdict covers every packet it still holds up to an id,
  // so a run of equal verdicts goes as one message only while nothing before it is still
  // open; past an open packet each goes alone, and so does every packet with new bytes. A
  // verdict the kernel refused earlier is no hole: it waits in the buffer, ahead of these.
  void settle(Adapter& target) {
    QueueSocket& queue = *target.queue;
    Verdicts& verdicts = target.verdicts;
    const auto now = std::chrono::steady_clock::now();
    struct Run {
      std::uint32_t last = 0;
      std::size_t count = 0;
      int verdict = NF_ACCEPT;
      std::optional<std::uint32_t> mark;
    } run;
    const auto close = [&] {
      if (run.count == 1) verdicts.put(queue, run.last, run.verdict, {}, run.mark);
      if (run.count > 1) verdicts.put_batch(queue, run.last, run.verdict, run.mark);
      run.count = 0;
    };
    bool first_in_queue = true;
    for (std::size_t i = target.settled; i < target.queued.size(); ++i) {
      Queued& queued = target.queued[i];
      if (queued.fate == Fate::kSettled) continue;
      if (queued.fate == Fate::kOpen) {
        close();
        first_in_queue = false;
        continue;
      }
      if (queued.fate == Fate::kChanged) {
        close();
        const auto [verdict, mark] = go_on(queued);
        verdicts.put(queue, queued.id, verdict, queued.changed, mark);
      } else {
        const auto [verdict, mark] = verdict_of(target, queued, now);
        if (!first_in_queue) {
          verdicts.put(queue, queued.id, verdict, {}, mark);
        } else {
          if (run.count > 0 && (run.verdict != verdict || run.mark != mark)) close();
          run = {.last = queued.id, .count = run.count + 1, .verdict = verdict, .mark = mark};
        }
      }
      queued.fate = Fate::kSettled;
      queued.changed = {};
    }
    close();
    while (target.settled < target.queued.size() &&
           target.queued[target.settled].fate == Fate::kSettled) {
      ++target.settled;
    }
  }

  // A consumed IPv4 packet goes to the sink (its connection confirmed), and so does an IPv6
  // one where the sink takes IPv6; the rest are dropped. One the caller consumed goes once
  // more through the chain, which drops it when its connection is confirmed already and
  // sends it on into the sink otherwise, unless its flow went there less than
  // kCheckedFresh ago: then it is dropped at once. One consumed unseen always goes into the
  // sink, for the answer to its size.
  std::pair<int, std::optional<std::uint32_t>> verdict_of(
      const Adapter& target, const Queued& queued, std::chrono::steady_clock::time_point now) {
    if (queued.fate == Fate::kPass) return go_on(queued);
    // Once more through the chain, the token in its mark: see install_rules.
    if (queued.fate == Fate::kBypass) return {NF_REPEAT, queued.mark | bypass_token_};
    if (!(queued.ipv4 ? path_->made() : path_->made6())) return {NF_DROP, std::nullopt};
    if (queued.fate != Fate::kConsume) return {NF_ACCEPT, kConsumedMark};
    if (queued.flow.protocol != 0) {
      Checked& checked = checked_[flow_slot(queued.flow)];
      // A check made before the path last changed may have met it taking the packet elsewhere
      // (a rule ahead added while the game was silent, say): the connection may be
      // unconfirmed, and is checked again.
      const std::uint64_t generation = path_->generation();
      if (checked.flow == queued.flow && now - checked.at < kCheckedFresh &&
          checked.generation == generation) {
        return {NF_DROP, std::nullopt};
      }
      checked = {.flow = queued.flow, .at = now, .generation = generation};
      // The kernel is asked where this flow's packets go (the path's samples).
      path_->sampled(queued.flow, now);
    }
    if (queued.ipv4 ? target.consumed4 : target.consumed6) return {NF_REPEAT, kConsumedMark};
    return {NF_ACCEPT, kConsumedMark};
  }

  static std::size_t flow_slot(const FlowKey& flow) {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    const auto mix = [&](std::uint8_t byte) { hash = (hash ^ byte) * 0x100000001b3ull; };
    for (const std::uint8_t byte : flow.addresses) mix(byte);
    for (const std::uint16_t port : {flow.source_port, flow.destination_port}) {
      mix(static_cast<std::uint8_t>(port >> 8));
      mix(static_cast<std::uint8_t>(port));
    }
    mix(flow.protocol);
    return static_cast<std::size_t>(hash % kCheckedSlots);
  }

  // A packet given back to go on (as it was, or changed) goes once more through OUTPUT with
  // the "seen" token in its mark: our chain puts the mark back and returns, and the host's
  // own rules after it judge the packet as if it had never been queued (an NF_ACCEPT would
  // skip them). Only a packet whose own mark uses the token's bits is accepted here.
  std::pair<int, std::optional<std::uint32_t>> go_on(const Queued& queued) const {
    if ((queued.mark & kBypassMask) != 0) return {NF_ACCEPT, std::nullopt};
    return {NF_REPEAT, queued.mark | seen_token_};
  }

  // The packet of `queued` no longer leaves whole: its frames given back unchanged so far go
  // out as they are. Returns 0 or the first error.
  int spoil(Adapter& target, std::uint32_t queued) {
    target.queued[queued].fate = Fate::kConsume;
    int first_error = 0;
    std::array<std::uint8_t, kMaxFrameSize> frame{};
    for (const Held& held : target.held) {
      if (held.queued != queued || !held.passed) continue;
      const unsigned version = held.payload[0] >> 4;
      write_frame_header(target, version, frame.data());
      std::memcpy(frame.data() + kEthernetHeaderSize, held.payload.data(), held.payload.size());
      const int error =
          transmit(target, std::span(frame).first(kEthernetHeaderSize + held.payload.size()));
      if (error != 0 && first_error == 0) first_error = error;
    }
    return first_error;
  }

  // Looks the gateway's MAC up again when routes or neighbours changed since the last
  // lookup (GatewayNews), at most once a second. An idle session reads an empty queue five
  // times a second: without the news each of those would dump the tables anew.
  void refresh_gateway(Adapter& target) {
    const auto now = std::chrono::steady_clock::now();
    target.gateway_asked = now;
    if (now - target.gateway_checked < kGatewayRefresh) return;
    if (!gateway_news_.outdated(target.info.index)) return;
    target.gateway_checked = now;
    auto v4 = gateway_mac(target.info.index, false);
    target.gateway4 = v4 && *v4 ? **v4 : MacAddress{};
    auto v6 = gateway_mac(target.info.index, true);
    target.gateway6 = v6 && *v6 ? **v6 : MacAddress{};
    gateway_news_.looked_up(target.info.index, target.gateway4, target.gateway6);
  }

  // Hands a queued packet out as a frame in the first of `buffers`, or, when it is longer than
  // a frame, as IPv4 fragments in as many buffers as it takes, and holds it. Returns the
  // number of buffers filled, 0 for a packet consumed unseen; absent when there are not
  // enough buffers left in this read.
  std::optional<std::uint32_t> deliver(Adapter& source, const QueuedPacket& packet,
                                       std::span<PacketBuffer* const> buffers) {
    const auto bytes = packet.payload;
    const unsigned version = bytes.empty() ? 0 : bytes[0] >> 4;
    const auto consume_unseen = [&] {
      source.queued.push_back({.id = packet.id, .fate = Fate::kSink, .ipv4 = version == 4});
      return 0u;
    };
    // Nothing the queue delivers (whole IP packets): never let it out unseen.
    if (!packet.whole || (version != 4 && version != 6)) return consume_unseen();
    if (bytes.size() <= kFramePacket) {
      if (buffers.empty()) return std::nullopt;
      source.queued.push_back(
          {.id = packet.id, .ipv4 = version == 4, .mark = packet.mark, .flow = flow_of(bytes)});
      hand_out(source, packet.id, version, bytes, *buffers[0]);
      return 1u;
    }
    // Longer than a frame. An IPv4 datagram that may be fragmented is handed out as the
    // fragments the stack would have put on a 1500-byte link. Anything else is consumed
    // without being seen: an IPv4 packet with "don't fragment" then meets the TUN's
    // 1500-byte MTU on its way to the sink, and the kernel answers the sender with
    // "fragmentation needed", as a router on the path would.
    const std::size_t header = std::size_t{bytes[0] & 0x0Fu} * 4;
    const bool dont_fragment = version == 4 && (bytes[6] & 0x40) != 0;
    if (version != 4 || dont_fragment || header < 20 || header + kFragmentData > kFramePacket ||
        header >= bytes.size()) {
      return consume_unseen();
    }
    const std::size_t data = bytes.size() - header;
    const std::size_t parts = (data + kFragmentData - 1) / kFragmentData;
    if (parts > buffers.size()) return std::nullopt;
    source.queued.push_back({.id = packet.id,
                             .parts = static_cast<std::uint16_t>(parts),
                             .mark = packet.mark,
                             .flow = flow_of(bytes)});
    for (std::size_t i = 0; i < parts; ++i) {
      const std::size_t slot = source.held.size() % kMultiRequestPackets;
      const std::span<std::uint8_t> copy(source.fragments.data() + slot * kFramePacket,
                                         kFramePacket);
      const std::size_t size = write_fragment(bytes, header, i * kFragmentData, copy);
      hand_out(source, packet.id, version, copy.first(size), *buffers[i]);
    }
    return static_cast<std::uint32_t>(parts);
  }

  // Fragment `offset` (bytes of data after the header) of an IPv4 datagram into `out`;
  // returns its length. Later fragments carry the 20-byte header without options.
  static std::size_t write_fragment(std::span<const std::uint8_t> datagram, std::size_t header,
                                    std::size_t offset, std::span<std::uint8_t> out) {
    const std::size_t data = std::min(kFragmentData, datagram.size() - header - offset);
    const std::size_t own_header = offset == 0 ? header : 20;
    std::memcpy(out.data(), datagram.data(), own_header);
    out[0] = static_cast<std::uint8_t>(0x40 | own_header / 4);
    std::memcpy(out.data() + own_header, datagram.data() + header + offset, data);
    const std::size_t total = own_header + data;
    bytes::store_be16(out.data() + 2, static_cast<std::uint16_t>(total));
    // The datagram may itself be a fragment: offsets add up, and only its own last piece
    // keeps its "more fragments" flag.
    const unsigned field = bytes::load_be16(datagram.data() + 6);
    const bool last = header + offset + data == datagram.size();
    const unsigned more = last ? (field & 0x2000u) : 0x2000u;
    const unsigned units = (field & 0x1FFFu) + static_cast<unsigned>(offset / 8);
    bytes::store_be16(out.data() + 6, static_cast<std::uint16_t>(more | units));
    out[10] = out[11] = 0;
    bytes::store_be16(out.data() + 10, bytes::checksum(out.data(), own_header));
    return total;
  }

  // Writes one IP packet of the last queued packet into `buffer` as a frame and holds it.
  void hand_out(Adapter& source, std::uint32_t id, unsigned version,
                std::span<const std::uint8_t> bytes, PacketBuffer& out) {
    PacketBuffer* buffer = &out;
    std::memset(buffer, 0, offsetof(PacketBuffer, frame));
    buffer->device_flags = kPacketFromStack;
    buffer->length = static_cast<std::uint32_t>(kEthernetHeaderSize + bytes.size());
    buffer->reserved[0] = token_;
    buffer->reserved[1] = id;
    buffer->reserved[2] = static_cast<std::uint32_t>(source.held.size());
    write_frame_header(source, version, buffer->frame);
    std::memcpy(buffer->frame + kEthernetHeaderSize, bytes.data(), bytes.size());
    source.held.push_back({.id = id,
                           .payload = bytes,
                           .queued = static_cast<std::uint32_t>(source.queued.size() - 1)});
  }

  // The Ethernet header of a frame the adapter sends to the gateway.
  static void write_frame_header(const Adapter& source, unsigned version, std::uint8_t* frame) {
    std::memcpy(frame, (version == 4 ? source.gateway4 : source.gateway6).data(), kMacSize);
    if (source.info.hardware.size() == kMacSize) {
      std::memcpy(frame + kMacSize, source.info.hardware.data(), kMacSize);
    } else {
      std::memset(frame + kMacSize, 0, kMacSize);
    }
    frame[12] = version == 4 ? 0x08 : 0x86;
    frame[13] = version == 4 ? 0x00 : 0xDD;
  }

  Held* held_packet(Adapter& target, const PacketBuffer& packet) {
    if (!target.queue || packet.reserved[0] != token_) return nullptr;
    const std::uint32_t index = packet.reserved[2];
    if (index >= target.held.size()) return nullptr;
    Held& held = target.held[index];
    if (held.id != packet.reserved[1] || held.decided) return nullptr;
    return &held;
  }

  // Puts a frame on the wire of the adapter; returns 0 or the system's error number.
  int transmit(const Adapter& target, std::span<const std::uint8_t> frame) {
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_ifindex = static_cast<int>(target.info.index);
    std::span<const std::uint8_t> bytes = frame;
    if (target.info.hardware.size() == kMacSize) {
      if (frame.size() < kEthernetHeaderSize) return EINVAL;
      address.sll_halen = kMacSize;
      std::memcpy(address.sll_addr, frame.data(), kMacSize);
    } else {
      // No link-layer header on this interface: the frame's IP packet goes out alone.
      if (frame.size() <= kEthernetHeaderSize) return EINVAL;
      bytes = frame.subspan(kEthernetHeaderSize);
      address.sll_protocol = htons(static_cast<std::uint16_t>((frame[12] << 8) | frame[13]));
    }
    const ssize_t sent = ::sendto(packet_socket_.get(), bytes.data(), bytes.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return sent < 0 ? errno : 0;
  }

  std::uint32_t id_ = 0;  // the first queue number: names the TUN, its tables and routing table
  GatewayNews gateway_news_;
  std::uint32_t token_ = 0;
  std::uint32_t bypass_token_ = 0;  // in kBypassMask: see install_rules
  std::uint32_t seen_token_ = 0;    // the same
  UniqueFd packet_socket_;
  RuleSockets rule_sockets_;  // under mutex_

  std::mutex mutex_;  // adapters (with their queues, verdicts and events)
  std::unique_ptr<QueueSocket> spare_;
  std::map<std::uint64_t, Adapter> adapters_;
  // The flows whose consumed packets last met the chain's check (or went into the sink),
  // one per slot: a flow that lost its slot to another is simply checked again.
  struct Checked {
    FlowKey flow;
    std::chrono::steady_clock::time_point at;
    std::uint64_t generation = 0;  // the path's, at the check
  };
  std::array<Checked, kCheckedSlots> checked_{};

  // The TUN; its mutex also guards the handles already checked for injection and the buffers
  // below.
  TunSlot tun_;
  std::set<std::uint64_t> injectable_;
  // The packets of one injection request, their writes, and a coalesced run's bytes.
  std::vector<std::span<const std::uint8_t>> inject_packets_;
  std::vector<TunWrite> inject_writes_;
  std::unique_ptr<std::uint8_t[]> inject_run_;
  bool udp_runs_refused_ = false;

  // The TUN's routes and routing rules, kept by a thread of the path's own; it uses the TUN
  // and the gateway news, and goes before them.
  std::unique_ptr<DevicePath> path_;
};

}  // namespace

Result<std::unique_ptr<Device>> open_nfqueue() { return NfqueueDevice::open(); }

}  // namespace pomu::platform::ndisrd

#pragma once

// The engine's side of the packet-filter driver NDISRD: opening the device, the adapters
// bound to it, the version probe, injecting a packet into the local stack, and the requests
// of the capture thread (adapter mode, packet event, batched reads and sends, flush).
//
// Every request is one synchronous device-control call with the driver's packed buffers
// (platform/ndisrd/ndisrd_abi.h); requests on one FilterDriver are independent and may be
// issued from several threads at once. A failing request yields the system's error as it is.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/control_device.h"
#include "platform/event.h"
#include "platform/ndisrd/ndisrd_abi.h"

namespace pomu::engine {

namespace ndisrd = platform::ndisrd;

// One adapter bound to the driver, in the driver's order.
struct AdapterInfo {
  // The adapter's name bytes up to the first NUL (at most 256), invalid UTF-8 replaced by
  // U+FFFD. The internet adapter's name holds its interface GUID in braces.
  std::string name;
  std::uint64_t handle = 0;  // the driver's handle, used in every per-adapter request
  std::uint32_t medium = 0;
  std::array<std::uint8_t, ndisrd::kMacSize> mac{};
  std::uint16_t mtu = 0;

  friend bool operator==(const AdapterInfo&, const AdapterInfo&) = default;
};

// The capture thread's packet buffers: 256 driver packet buffers allocated and zeroed once,
// with the read and send requests that point at them. Reading fills the first size()
// buffers; each read packet is passed back to the adapter by the next send unless the
// caller consumed it, and a consumed one is let go by the next drop (or the next read). Owned by
// one thread; moving it keeps the buffers where they are.
class PacketBatch {
 public:
  static constexpr std::size_t kCapacity = ndisrd::kMultiRequestPackets;

  PacketBatch();
  PacketBatch(PacketBatch&&) noexcept = default;
  PacketBatch& operator=(PacketBatch&&) noexcept = default;

  // Packets delivered by the last read (0 after a failed one).
  std::size_t size() const { return count_; }

  // The Ethernet frame of packet i: its length field, capped at 1514 bytes. Rewriting it in
  // place rewrites what a later send passes on.
  std::span<std::uint8_t> frame(std::size_t i);

  // Packet i is not passed back to the adapter (dropped, or sent into the tunnel).
  void consume(std::size_t i) { pass_[i] = false; }
  bool passes(std::size_t i) const { return pass_[i]; }

  // Packet i is passed back, and its connection's later packets may leave without the
  // engine (ndisrd::kPacketMayBypass): its flow is settled as direct.
  void let_bypass(std::size_t i) { buffers_[i].device_flags |= ndisrd::kPacketMayBypass; }

  // Packet i is left out of sends until released: its caller decides it once the rest of
  // the batch has gone. Each packet is passed back at most once per read.
  void hold(std::size_t i) { held_[i] = true; }
  void release(std::size_t i) { held_[i] = false; }

 private:
  friend class FilterDriver;

  std::unique_ptr<ndisrd::PacketBuffer[]> buffers_;
  std::unique_ptr<ndisrd::MultiPacketRequest> read_request_;
  std::unique_ptr<ndisrd::MultiPacketRequest> send_request_;
  std::array<bool, kCapacity> pass_{};
  std::array<bool, kCapacity> held_{};
  std::array<bool, kCapacity> done_{};  // given back or dropped: its fate reached the driver
  std::size_t count_ = 0;
};

class FilterDriver;

// Packets for the local stack gathered by one thread and handed to the driver together,
// in one SEND_PACKETS_TO_MSTCP request: the tunnel's receive thread injects a received
// batch of replies with one request instead of one per packet. Buffers are allocated once;
// owned by one thread.
class InjectBatch {
 public:
  static constexpr std::size_t kCapacity = ndisrd::kMultiRequestPackets;

  InjectBatch(const FilterDriver& driver, std::uint64_t adapter);

  // Queues one IP packet behind `ethernet_header`, as inject_to_stack would inject it (an IP
  // packet longer than 1500 bytes is dropped silently); a full batch is sent first.
  void add(std::span<const std::uint8_t, ndisrd::kEthernetHeaderSize> ethernet_header,
           std::span<const std::uint8_t> ip_packet);
  // Sends the queued packets in order, in one request (none when empty). A failing request
  // is logged (warn "inject failed: {}") and its packets are lost.
  void flush();
  std::size_t size() const { return count_; }

 private:
  const FilterDriver* driver_;
  std::uint64_t adapter_;
  std::unique_ptr<ndisrd::PacketBuffer[]> buffers_;
  std::size_t count_ = 0;
};

class FilterDriver {
 public:
  // Opens "\\.\" followed by `device_name` (the engine uses "NDISRD"). Failure: the system's
  // error of the open.
  static Result<FilterDriver> open(std::string_view device_name);

  // GET_TCPIP_INTERFACES: at most 32 adapters.
  Result<std::vector<AdapterInfo>> bound_adapters() const;

  // GET_VERSION: the driver's version word.
  Result<std::uint32_t> version_word() const;

  // SET_ADAPTER_MODE with ndisrd::kModeDivertSent or ndisrd::kModeNone.
  Result<void> set_adapter_mode(std::uint64_t adapter, std::uint32_t flags) const;

  // SET_EVENT: the driver signals `event` when packets are queued for the adapter.
  Result<void> set_event(std::uint64_t adapter, const platform::Event& event) const;

  // READ_PACKETS into all of the batch's buffers; returns the number of packets read (also
  // batch.size()) and marks each of them to be passed on.
  Result<std::size_t> read_packets(std::uint64_t adapter, PacketBatch& batch) const;

  // SEND_PACKETS_TO_ADAPTER of the batch's packets that were neither consumed, held nor
  // sent by an earlier call since the read, in batch order. Returns how many were sent; with
  // none to send, no request is made.
  Result<std::size_t> send_packets_to_adapter(std::uint64_t adapter, PacketBatch& batch) const;
  // Lets the driver drop the batch's consumed packets now (DROP_PACKETS), each once, held
  // ones aside; returns how many (no request when none). Only a driver that takes the
  // request (DeviceHandle::takes, asked once at the open) is sent it: any other's read
  // packets are the caller's from the read on (the Windows driver), there is nothing to
  // drop, and the answer is 0. A driver that fails it as unknown (is_unknown_request) is one.
  Result<std::size_t> drop_consumed(std::uint64_t adapter, PacketBatch& batch) const;

  // FLUSH_ADAPTER_QUEUE: drops what the driver holds queued for the adapter.
  Result<void> flush_adapter_queue(std::uint64_t adapter) const;

  // SEND_PACKET_TO_MSTCP: indicates one packet buffer up to the local stack.
  Result<void> send_packet_to_stack(std::uint64_t adapter,
                                    const ndisrd::PacketBuffer& packet) const;

  // SEND_PACKETS_TO_MSTCP: indicates up to 256 packet buffers up to the local stack, in
  // order, with one request (none when `packets` is empty).
  Result<void> send_packets_to_stack(std::uint64_t adapter,
                                     std::span<const ndisrd::PacketBuffer> packets) const;

  // "SYSTEM\CurrentControlSet\Services\<device name>\Parameters", the driver's registry
  // parameters. Kept with the handle as the driver's client does; the engine never reads it.
  const std::string& registry_path() const { return registry_path_; }

 private:
  FilterDriver(platform::DeviceHandle device, std::string registry_path)
      : device_(std::move(device)),
        registry_path_(std::move(registry_path)),
        takes_drops_(device_.takes(ndisrd::kDropPackets)) {}

  Result<std::uint32_t> control(std::uint32_t code, std::span<const std::uint8_t> in,
                                std::span<std::uint8_t> out) const;
  Result<std::size_t> send_fates(std::uint32_t code, std::uint64_t adapter, PacketBatch& batch,
                                 bool passing) const;

  // Requests are independent synchronous calls that the device serves concurrently, so
  // const operations may issue them from several threads.
  mutable platform::DeviceHandle device_;
  std::string registry_path_;
  bool takes_drops_;
};

// The error of an engine start whose driver open failed, embedding the system's error.
Error driver_open_error(const Error& system_error);

// The driver's version text "major.minor.build", or absent when the driver cannot be opened
// or asked. Opens and closes a handle of its own.
std::optional<std::string> driver_version();

// Hands one IP packet, behind the given Ethernet header, to the local stack as if the
// adapter had received it. An IP packet longer than 1500 bytes is dropped silently; a
// failing request is logged (warn "inject failed: {}") and the packet is lost.
void inject_to_stack(const FilterDriver& driver, std::uint64_t adapter,
                     std::span<const std::uint8_t, ndisrd::kEthernetHeaderSize> ethernet_header,
                     std::span<const std::uint8_t> ip_packet);

// ---- Building blocks, public for tests.

// "{}.{}.{}" of (v >> 12) & 0xF, v >> 24 and (v >> 16) & 0xFF.
std::string version_text(std::uint32_t word);

// The adapters of a GET_TCPIP_INTERFACES reply (8836 bytes; a shorter one yields none).
std::vector<AdapterInfo> decode_adapter_list(std::span<const std::uint8_t> reply);

}  // namespace pomu::engine

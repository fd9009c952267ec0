/*
 * Wraps the driver's device-control requests: each FilterDriver method fills one packed request
 * structure, issues it through control, and passes a failing call's error back unchanged.
 * PacketBatch and InjectBatch own heap buffers whose addresses go into the multi-packet requests,
 * so the driver reads and writes them in place. read_packets resets each packet's pass, held and
 * done flags, and send_fates then hands each packet's fate to the driver at most once per read.
 * InjectBatch gathers stack-bound packets through fill_to_stack until flush, while inject_to_stack
 * builds one buffer for a single request; decode_adapter_list and version_text turn driver replies
 * into plain values.
 */
#include "engine/filter_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/log.h"
#include "base/utf8.h"

namespace pomu::engine {
namespace {

// The longest IP packet that add and inject_to_stack will put behind an Ethernet header; a longer
// one is dropped before any request is made.
constexpr std::size_t kMaxInjectedPacket = 1500;

using bytes::bytes_of;
using bytes::writable_bytes_of;

// The driver takes each buffer by its user-space address as a 64-bit integer, so a buffer must
// stay where it is while a request names it; the batches' heap arrays keep that true when a batch
// is moved.
std::uint64_t address_of(const ndisrd::PacketBuffer& buffer) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&buffer));
}

}  // namespace

// ---- PacketBatch

PacketBatch::PacketBatch()
    : buffers_(new ndisrd::PacketBuffer[kCapacity]()),
      read_request_(new ndisrd::MultiPacketRequest()),
      send_request_(new ndisrd::MultiPacketRequest()) {}

// The length field is written by the driver, so it is capped to keep a faulty length from reaching
// past the frame.
std::span<std::uint8_t> PacketBatch::frame(std::size_t i) {
  ndisrd::PacketBuffer& buffer = buffers_[i];
  const std::size_t length = std::min<std::size_t>(buffer.length, ndisrd::kMaxFrameSize);
  return {buffer.frame, length};
}

// ---- FilterDriver

Result<FilterDriver> FilterDriver::open(std::string_view device_name) {
  // For the engine's "NDISRD" this opens "\\.\NDISRD"; the registry path below is built from the
  // same name.
  auto device = platform::DeviceHandle::open(fmt::format(R"(\\.\{})", device_name));
  if (!device) return fail(std::move(device.error()));
  return FilterDriver(
      std::move(*device),
      fmt::format(R"(SYSTEM\CurrentControlSet\Services\{}\Parameters)", device_name));
}

// Every request passes through here; the count returned is the number of bytes the driver wrote
// into `out`, which version_word checks.
Result<std::uint32_t> FilterDriver::control(std::uint32_t code, std::span<const std::uint8_t> in,
                                            std::span<std::uint8_t> out) const {
  return device_.control(code, in, out);
}

Result<std::vector<AdapterInfo>> FilterDriver::bound_adapters() const {
  // Its size is why it lives on the heap; decode_adapter_list checks the reply's length and copies
  // the structure out again before reading it.
  auto list = std::make_unique<ndisrd::AdapterList>();  // 8.8 KB, zeroed
  if (auto done = control(ndisrd::kGetTcpipInterfaces, {}, writable_bytes_of(*list)); !done) {
    return fail(std::move(done.error()));
  }
  return decode_adapter_list(bytes_of(*list));
}

Result<std::uint32_t> FilterDriver::version_word() const {
  std::uint32_t word = ndisrd::kVersionQuery;
  // The same four bytes are the request and the reply.
  auto written = control(ndisrd::kGetVersion, bytes_of(word), writable_bytes_of(word));
  if (!written) return fail(std::move(written.error()));
  // A reply without the whole word would report the query's own bits as a version.
  if (*written < sizeof word) return fail("the driver returned no version");
  return word;
}

Result<void> FilterDriver::set_adapter_mode(std::uint64_t adapter, std::uint32_t flags) const {
  const ndisrd::AdapterMode mode{.adapter_handle = adapter, .flags = flags};
  if (auto done = control(ndisrd::kSetAdapterMode, bytes_of(mode), {}); !done) {
    return fail(std::move(done.error()));
  }
  return {};
}

Result<void> FilterDriver::set_event(std::uint64_t adapter, const platform::Event& event) const {
  const ndisrd::AdapterEvent request{.adapter_handle = adapter,
                                     .event_handle = event.native_handle()};
  if (auto done = control(ndisrd::kSetEvent, bytes_of(request), {}); !done) {
    return fail(std::move(done.error()));
  }
  return {};
}

Result<std::size_t> FilterDriver::read_packets(std::uint64_t adapter, PacketBatch& batch) const {
  // Cleared first, so a failed read leaves size() at 0 and the following send finds nothing to
  // pass on.
  batch.count_ = 0;
  ndisrd::MultiPacketRequest& request = *batch.read_request_;
  request.adapter_handle = adapter;
  request.packet_count = PacketBatch::kCapacity;
  request.success_count = 0;
  // Every slot is offered on each read and points at the batch's own buffer of the same index, so
  // reply packet i is buffers_[i].
  for (std::size_t i = 0; i < PacketBatch::kCapacity; ++i) {
    request.buffers[i] = address_of(batch.buffers_[i]);
  }
  if (auto done = control(ndisrd::kReadPackets, bytes_of(request), writable_bytes_of(request));
      !done) {
    return fail(std::move(done.error()));
  }
  // The driver never fills more buffers than offered; the cap keeps a faulty count from
  // sending the caller past the batch.
  batch.count_ = std::min<std::size_t>(request.success_count, PacketBatch::kCapacity);
  // Each read gives its packets fresh fates: all pass, none held, none done. Flags past count_
  // keep old values, but every loop stops at count_.
  std::fill_n(batch.pass_.begin(), batch.count_, true);
  std::fill_n(batch.held_.begin(), batch.count_, false);
  std::fill_n(batch.done_.begin(), batch.count_, false);
  return batch.count_;
}

Result<std::size_t> FilterDriver::send_packets_to_adapter(std::uint64_t adapter,
                                                          PacketBatch& batch) const {
  // `passing` true picks the packets that were not consumed.
  return send_fates(ndisrd::kSendPacketsToAdapter, adapter, batch, true);
}

Result<std::size_t> FilterDriver::drop_consumed(std::uint64_t adapter, PacketBatch& batch) const {
  // Without the request, consumed packets already belong to the caller, so 0 reports that nothing
  // was dropped.
  if (!takes_drops_) return 0;
  return send_fates(ndisrd::kDropPackets, adapter, batch, false);
}

// The batch's packets that pass (or are consumed) and are neither held nor done, in one
// request with `code`; each is done from then on.
Result<std::size_t> FilterDriver::send_fates(std::uint32_t code, std::uint64_t adapter,
                                             PacketBatch& batch, bool passing) const {
  // Example: after five packets are read, with packet 1 consumed and packet 3 held, a send carries
  // buffers 0, 2 and 4 and returns 3; a drop then carries buffer 1; packet 3 waits for release and
  // a later send.
  ndisrd::MultiPacketRequest& request = *batch.send_request_;
  std::size_t count = 0;
  for (std::size_t i = 0; i < batch.count_; ++i) {
    if (batch.pass_[i] != passing || batch.held_[i] || batch.done_[i]) continue;
    request.buffers[count++] = address_of(batch.buffers_[i]);
    batch.done_[i] = true;
  }
  if (count == 0) return 0;
  // Unused slots are zero.
  std::fill(std::begin(request.buffers) + count, std::end(request.buffers), 0);
  request.adapter_handle = adapter;
  request.packet_count = static_cast<std::uint32_t>(count);
  request.success_count = 0;
  if (auto done = control(code, bytes_of(request), {}); !done) {
    return fail(std::move(done.error()));
  }
  return count;
}

Result<void> FilterDriver::flush_adapter_queue(std::uint64_t adapter) const {
  // The request body is the bare adapter handle.
  const ndisrd::AdapterHandle handle = adapter;
  if (auto done = control(ndisrd::kFlushAdapterQueue, bytes_of(handle), {}); !done) {
    return fail(std::move(done.error()));
  }
  return {};
}

Result<void> FilterDriver::send_packet_to_stack(std::uint64_t adapter,
                                                const ndisrd::PacketBuffer& packet) const {
  // One packet, named by the address of the caller's buffer; the call is synchronous, so a buffer
  // on the caller's stack is enough.
  const ndisrd::PacketRequest request{.adapter_handle = adapter, .buffer = address_of(packet)};
  if (auto done = control(ndisrd::kSendPacketToMstcp, bytes_of(request), {}); !done) {
    return fail(std::move(done.error()));
  }
  return {};
}

Result<void> FilterDriver::send_packets_to_stack(
    std::uint64_t adapter, std::span<const ndisrd::PacketBuffer> packets) const {
  if (packets.empty()) return {};
  // A request holds at most kMultiRequestPackets buffers, so a longer span is refused with EINVAL
  // before any call.
  if (packets.size() > ndisrd::kMultiRequestPackets) return fail(os_error(EINVAL));
  ndisrd::MultiPacketRequest request{};  // unused slots are zero
  request.adapter_handle = adapter;
  request.packet_count = static_cast<std::uint32_t>(packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) request.buffers[i] = address_of(packets[i]);
  if (auto done = control(ndisrd::kSendPacketsToMstcp, bytes_of(request), {}); !done) {
    return fail(std::move(done.error()));
  }
  return {};
}

// ---- InjectBatch

InjectBatch::InjectBatch(const FilterDriver& driver, std::uint64_t adapter)
    : driver_(&driver), adapter_(adapter), buffers_(new ndisrd::PacketBuffer[kCapacity]()) {}

namespace {

// A packet buffer that indicates `ip_packet` behind `ethernet_header` up to the stack; the
// header fields the driver reads are set, the frame's tail is left as it was.
void fill_to_stack(ndisrd::PacketBuffer& packet,
                   std::span<const std::uint8_t, ndisrd::kEthernetHeaderSize> ethernet_header,
                   std::span<const std::uint8_t> ip_packet) {
  // The length counts the header and the IP packet together, matching the two copies below.
  packet.device_flags = ndisrd::kPacketToStack;
  packet.length = static_cast<std::uint32_t>(ethernet_header.size() + ip_packet.size());
  std::memcpy(packet.frame, ethernet_header.data(), ethernet_header.size());
  std::memcpy(packet.frame + ethernet_header.size(), ip_packet.data(), ip_packet.size());
}

}  // namespace

void InjectBatch::add(std::span<const std::uint8_t, ndisrd::kEthernetHeaderSize> ethernet_header,
                      std::span<const std::uint8_t> ip_packet) {
  // Checked before anything else, so a dropped packet neither takes a slot nor triggers a flush.
  if (ip_packet.size() > kMaxInjectedPacket) return;
  // Sending a full batch first keeps count_ within kCapacity, the most one send_packets_to_stack
  // request takes.
  if (count_ == kCapacity) flush();
  // Slots are reused without zeroing; fill_to_stack rewrites the flags, length and the frame's
  // leading bytes only.
  fill_to_stack(buffers_[count_++], ethernet_header, ip_packet);
}

void InjectBatch::flush() {
  if (count_ == 0) return;
  const auto done = driver_->send_packets_to_stack(adapter_, std::span(buffers_.get(), count_));
  // Reset whether or not the request succeeded, so a failed batch is not sent again.
  count_ = 0;
  if (!done) log::get("pomu_engine::engine")->warn("inject failed: {}", done.error());
}

// ---- Free functions

Error driver_open_error(const Error& system_error) {
  return Error(
      fmt::format("cannot open the WinpkFilter driver (is it installed, and are we elevated?): {}",
                  system_error));
}

std::string version_text(std::uint32_t word) {
  // Example: word 0x0312A000 gives (0x312A & 0xF) = 10, 0x03 = 3 and (0x0312 & 0xFF) = 18, so
  // "10.3.18".
  return fmt::format("{}.{}.{}", (word >> 12) & 0xF, word >> 24, (word >> 16) & 0xFF);
}

std::optional<std::string> driver_version() {
  // Uses its own handle, closed when `driver` leaves scope; a failed open or a failed query both
  // yield absent.
  auto driver = FilterDriver::open(ndisrd::kDeviceName);
  if (!driver) return std::nullopt;
  auto word = driver->version_word();
  if (!word) return std::nullopt;
  return version_text(*word);
}

std::vector<AdapterInfo> decode_adapter_list(std::span<const std::uint8_t> reply) {
  // A short reply yields an empty list rather than an error.
  if (reply.size() < sizeof(ndisrd::AdapterList)) return {};
  // Copied out: the reply buffer need not be aligned for the struct.
  auto list = std::make_unique<ndisrd::AdapterList>();
  std::memcpy(list.get(), reply.data(), sizeof *list);
  // The driver's count is capped so that a faulty one cannot index past the fixed arrays.
  const std::size_t count = std::min<std::size_t>(list->adapter_count, ndisrd::kMaxAdapters);
  std::vector<AdapterInfo> adapters;
  adapters.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Up to the first NUL; a name of all 256 bytes has none.
    const auto* name = reinterpret_cast<const char*>(list->name[i]);
    const auto* end = std::find(name, name + ndisrd::kAdapterNameSize, '\0');
    AdapterInfo info{.name = to_valid_utf8({name, end}),
                     .handle = list->handle[i],
                     .medium = list->medium[i],
                     .mtu = list->mtu[i]};
    // The MAC is copied as raw bytes from the packed reply.
    std::memcpy(info.mac.data(), list->mac[i], ndisrd::kMacSize);
    adapters.push_back(std::move(info));
  }
  return adapters;
}

void inject_to_stack(const FilterDriver& driver, std::uint64_t adapter,
                     std::span<const std::uint8_t, ndisrd::kEthernetHeaderSize> ethernet_header,
                     std::span<const std::uint8_t> ip_packet) {
  // The same limit as InjectBatch::add, checked before the buffer is built.
  if (ip_packet.size() > kMaxInjectedPacket) return;
  // On the stack, zeroed: the tunnel receive thread and the capture thread inject at once.
  ndisrd::PacketBuffer packet{};
  fill_to_stack(packet, ethernet_header, ip_packet);
  // Failure is only logged; the caller is not told that the packet was lost.
  if (auto done = driver.send_packet_to_stack(adapter, packet); !done) {
    log::get("pomu_engine::engine")->warn("inject failed: {}", done.error());
  }
}

}  // namespace pomu::engine

#pragma once

// Inside the NDISRD stand-in: the typed operations a backend implements, and the decoding of
// control requests (codes, sizes, layouts of ndisrd_abi.h) that sits in front of every
// backend, so both backends answer malformed requests the same way.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/ndisrd/ndisrd_abi.h"
#include "platform/unique_fd_linux.h"

namespace pomu::platform::ndisrd {

// The event that SET_EVENT bound (platform::Event's handle: an eventfd and an epoll set),
// with the device's own duplicates of both descriptors, so closing the Event early never
// makes the device touch an unrelated descriptor.
class EventSignal {
 public:
  // Accepts only an Event's handle; anything else is "Bad file descriptor".
  static Result<EventSignal> from_handle(std::uint64_t handle);

  EventSignal() = default;
  EventSignal(EventSignal&& other) noexcept;
  EventSignal& operator=(EventSignal&& other) noexcept;
  EventSignal(const EventSignal&) = delete;
  EventSignal& operator=(const EventSignal&) = delete;
  ~EventSignal();

  explicit operator bool() const { return static_cast<bool>(counter_); }
  // Sets the event.
  void signal() const;
  // Makes the event count as signalled while `fd` is readable (and stops it again). Returns
  // 0 or the system's error number.
  int attach(int fd) const;
  void detach(int fd) const;

 private:
  UniqueFd counter_;
  UniqueFd set_;
};

struct AdapterEntry {
  std::string name;
  std::uint64_t handle = 0;
  std::uint32_t medium = 0;
  std::array<std::uint8_t, kMacSize> mac{};
  std::uint16_t mtu = 0;
};

// One open instance of the device. Requests may come from several threads at once.
class Device {
 public:
  virtual ~Device() = default;

  // Asked before every request; a failure answers the request without running it.
  virtual Result<void> admit(std::uint32_t /*code*/) { return {}; }
  // Whether the device takes requests with `code` (the rest are answered as unknown): by
  // default every code that dispatch decodes.
  virtual bool takes(std::uint32_t code) const;

  virtual std::uint32_t version() const = 0;
  virtual Result<std::vector<AdapterEntry>> adapters() = 0;
  virtual Result<void> set_mode(std::uint64_t adapter, std::uint32_t flags) = 0;
  // An empty signal unbinds.
  virtual Result<void> set_event(std::uint64_t adapter, EventSignal event) = 0;
  // Fills the first buffers with queued packets; returns how many.
  virtual Result<std::uint32_t> read(std::uint64_t adapter,
                                     std::span<PacketBuffer* const> buffers) = 0;
  // Frame lengths are already checked (at most kMaxFrameSize).
  virtual Result<void> send_to_adapter(std::uint64_t adapter,
                                       std::span<const PacketBuffer* const> packets) = 0;
  // Lets go of read packets the caller consumed (DROP_PACKETS): what the device would do
  // with them at the next read. Packets it does not hold are ignored.
  virtual Result<void> drop(std::uint64_t adapter,
                            std::span<const PacketBuffer* const> packets) = 0;
  // Indicates the packets up to the local stack, in order (SEND_PACKET_TO_MSTCP gives one,
  // SEND_PACKETS_TO_MSTCP up to 256). Every packet is tried; a failure reports the first
  // error. Frame lengths are already checked.
  virtual Result<void> send_to_stack(std::uint64_t adapter,
                                     std::span<const PacketBuffer* const> packets) = 0;
  virtual Result<void> flush(std::uint64_t adapter) = 0;
};

// Decodes one control request and runs it on `device`; returns the bytes written to `out`.
Result<std::uint32_t> dispatch(Device& device, std::uint32_t code, std::span<const std::uint8_t> in,
                               std::span<std::uint8_t> out);

// Opens the device with the backend that POMU_FILTER_BACKEND names ("nfqueue", the default,
// or "sim"); a simulated driver installed by a test (sim.h) takes precedence. The nfqueue
// device exists only while the driver is registered (registration.h).
Result<std::unique_ptr<Device>> open_device();

// Whether the device can be opened on this machine (the driver "is installed").
bool available();

}  // namespace pomu::platform::ndisrd

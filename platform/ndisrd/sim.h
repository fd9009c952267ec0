#pragma once

// The simulated packet-filter driver for tests that do not run as root. A test installs one
// with its adapters; while it is installed, opening "\\.\NDISRD" in this process reaches it
// (whatever POMU_FILTER_BACKEND says), and several handles may be open on it at once, as
// with the real driver. The test plays the network stack: it queues frames that the stack
// "sent" and reads back what the device's users sent to the adapter or indicated to the
// stack. Every member is thread-safe: a capture thread may read while the test pushes.
//
//   auto sim = ndisrd::sim::Sim::install({{.name = R"(\DEVICE\{...})", .handle = 7}});
//   sim->push(7, frame);                 // READ_PACKETS will return it
//   sim->wait_sent(7, 1, 2s);            // SEND_PACKETS_TO_ADAPTER sent it on

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/ndisrd/ndisrd_abi.h"

namespace pomu::platform::ndisrd {
class Device;
}

namespace pomu::platform::ndisrd::sim {

struct Adapter {
  std::string name;  // up to 256 bytes reach the adapter list
  std::uint64_t handle = 0;
  std::array<std::uint8_t, kMacSize> mac{};
  std::uint16_t mtu = 1500;
  std::uint32_t medium = 0;
};

// A frame that left through the device, with the packet buffer's device flags.
struct Frame {
  std::uint32_t device_flags = 0;
  std::vector<std::uint8_t> bytes;
};

class State;

class Sim {
 public:
  // Makes these adapters the driver of this process until the Sim goes (handles still open
  // then keep working; new opens fail as with no driver installed).
  static std::shared_ptr<Sim> install(std::vector<Adapter> adapters);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  void set_version(std::uint32_t word);
  // Queues a frame that the local stack sent on the adapter (whatever its mode) and signals
  // the adapter's event. Frames longer than 1514 bytes are cut, as the driver would not
  // hand them out whole either.
  void push(std::uint64_t adapter, std::span<const std::uint8_t> frame);
  // Requests with `code` wait in the device, before they run, until resumed (a test then
  // sees what a thread under test did before the request, and what it does not do until
  // the request is done). A test that pauses resumes before it joins its threads.
  void pause(std::uint32_t code);
  void resume(std::uint32_t code);
  // Whether a request with `code` came to wait within `timeout`.
  bool wait_paused(std::uint32_t code, std::chrono::milliseconds timeout);
  // Makes the next `times` requests with `code` fail with the system error `error`.
  void fail_next(std::uint32_t code, int error, int times = 1);
  // Makes the device one that does not define `code`, as the Windows driver does not define
  // this stand-in's own requests: from now on it says it does not take it
  // (DeviceHandle::takes; the engine's FilterDriver asks when it opens), and answers such a
  // request as unknown (ENOTTY) once pause() lets it through.
  void undefine(std::uint32_t code);

  // What the device's users sent to the adapter / dropped (DROP_PACKETS) / indicated to the
  // stack, oldest first. take_* removes what it returns.
  std::vector<Frame> take_sent(std::uint64_t adapter);
  std::vector<Frame> take_dropped(std::uint64_t adapter);
  std::vector<Frame> take_indicated(std::uint64_t adapter);

  std::uint32_t mode(std::uint64_t adapter) const;
  bool event_bound(std::uint64_t adapter) const;
  std::size_t queued(std::uint64_t adapter) const;
  std::size_t open_handles() const;
  // How many requests with `code` came, answered or failed.
  std::size_t requests(std::uint32_t code) const;

  // Bounded waits for a thread under test to get somewhere; true when it did in time.
  bool wait_mode(std::uint64_t adapter, std::uint32_t mode, std::chrono::milliseconds timeout);
  bool wait_sent(std::uint64_t adapter, std::size_t count, std::chrono::milliseconds timeout);
  bool wait_indicated(std::uint64_t adapter, std::size_t count, std::chrono::milliseconds timeout);

 private:
  explicit Sim(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A device instance on the installed Sim, or null when none is installed.
std::unique_ptr<Device> open_installed();

}  // namespace pomu::platform::ndisrd::sim

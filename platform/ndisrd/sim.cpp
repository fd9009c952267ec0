/*
 * Simulates the packet-filter device in memory for tests. A Sim installs a shared State, and
 * open_installed hands out SimDevice objects backed by that State. Devices answer requests from
 * the State, while the Sim pushes frames into adapter queues, pauses or fails request codes, and
 * reads back what devices sent, dropped or indicated. Every access takes State::mutex, and every
 * change notifies `changed`, so the Sim's wait_* calls and paused requests wake and test their
 * conditions again.
 */
#include "platform/ndisrd/sim.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/ndisrd/device.h"

namespace pomu::platform::ndisrd::sim {

namespace {

std::unexpected<Error> os_fail(int code) { return std::unexpected(os_error(code)); }

}  // namespace

// State outlives the Sim and every device through shared_ptr, so devices opened before the Sim
// goes away keep working.
class State {
 public:
  struct AdapterState {
    Adapter info;
    // Mode and event each remember their owning device instance, so closing that device resets
    // only what it set.
    std::uint32_t mode = kModeNone;
    std::uint64_t mode_owner = 0;  // the device instance that set the mode
    EventSignal event;
    std::uint64_t event_owner = 0;
    std::deque<std::vector<std::uint8_t>> queue;
    std::vector<Frame> sent;
    std::vector<Frame> dropped;
    std::vector<Frame> indicated;
  };

  explicit State(std::vector<Adapter> list) {
    for (auto& adapter : list) adapters.push_back(AdapterState{.info = std::move(adapter)});
  }

  AdapterState* find(std::uint64_t handle) {
    for (auto& adapter : adapters) {
      if (adapter.info.handle == handle) return &adapter;
    }
    return nullptr;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::uint32_t version = kVersionWord;
  std::vector<AdapterState> adapters;
  // Each entry fails that many further admits of the code with the given errno, then disappears.
  std::map<std::uint32_t, std::pair<int, int>> failures;  // code -> (error, times left)
  std::set<std::uint32_t> paused;                         // codes whose requests wait
  std::set<std::uint32_t> undefined;                      // codes the device does not take
  std::map<std::uint32_t, int> waiting;                   // code -> requests waiting
  std::map<std::uint32_t, std::size_t> requests;          // code -> requests that came
  std::size_t open_handles = 0;
  // Instance ids start at 1 because an owner of 0 means no owner.
  std::uint64_t next_instance = 1;
};

namespace {

// The State that open_installed hands to new devices; only the latest Sim::install is used.
std::mutex installed_mutex;
std::shared_ptr<State> installed;

class SimDevice final : public Device {
 public:
  explicit SimDevice(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    id_ = state_->next_instance++;
    ++state_->open_handles;
  }

  // Closing a device resets the mode it set, clears the queued frames of those adapters, and
  // unbinds its event, as closing a driver handle would.
  ~SimDevice() override {
    std::lock_guard lock(state_->mutex);
    for (auto& adapter : state_->adapters) {
      if (adapter.mode_owner == id_) {
        adapter.mode = kModeNone;
        adapter.mode_owner = 0;
        adapter.queue.clear();
      }
      if (adapter.event_owner == id_) {
        adapter.event = EventSignal();
        adapter.event_owner = 0;
      }
    }
    --state_->open_handles;
    state_->changed.notify_all();
  }

  Result<void> admit(std::uint32_t code) override {
    std::unique_lock lock(state_->mutex);
    ++state_->requests[code];
    // A paused request counts itself in waiting and notifies, so wait_paused can see it. It then
    // blocks until resume erases the code, then goes on to any injected failure.
    if (state_->paused.contains(code)) {
      ++state_->waiting[code];
      state_->changed.notify_all();
      state_->changed.wait(lock, [&] { return !state_->paused.contains(code); });
      --state_->waiting[code];
    }
    auto found = state_->failures.find(code);
    if (found == state_->failures.end()) return {};
    const int error = found->second.first;
    // Example: fail_next(code, EIO, 2) fails the next two admits and then erases the entry. A
    // count of 0 or less still fails once.
    if (--found->second.second <= 0) state_->failures.erase(found);
    return os_fail(error);
  }

  bool takes(std::uint32_t code) const override {
    std::lock_guard lock(state_->mutex);
    // A code marked by undefine is refused even when the base Device takes it.
    return !state_->undefined.contains(code) && Device::takes(code);
  }

  std::uint32_t version() const override {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  Result<std::vector<AdapterEntry>> adapters() override {
    std::lock_guard lock(state_->mutex);
    std::vector<AdapterEntry> entries;
    for (const auto& adapter : state_->adapters) {
      entries.push_back({.name = adapter.info.name,
                         .handle = adapter.info.handle,
                         .medium = adapter.info.medium,
                         .mac = adapter.info.mac,
                         .mtu = adapter.info.mtu});
    }
    return entries;
  }

  Result<void> set_mode(std::uint64_t handle, std::uint32_t flags) override {
    std::lock_guard lock(state_->mutex);
    auto* adapter = state_->find(handle);
    if (!adapter) return os_fail(ENODEV);
    adapter->mode = flags;
    // Setting kModeNone also drops ownership, so a later close by this device changes nothing.
    adapter->mode_owner = flags == kModeNone ? 0 : id_;
    state_->changed.notify_all();
    return {};
  }

  Result<void> set_event(std::uint64_t handle, EventSignal event) override {
    std::lock_guard lock(state_->mutex);
    auto* adapter = state_->find(handle);
    if (!adapter) return os_fail(ENODEV);
    adapter->event = std::move(event);
    adapter->event_owner = adapter->event ? id_ : 0;
    // Signalling at once when frames are already queued keeps a reader that binds its event late
    // from waiting on frames that arrived earlier.
    if (!adapter->queue.empty()) adapter->event.signal();
    state_->changed.notify_all();
    return {};
  }

  Result<std::uint32_t> read(std::uint64_t handle,
                             std::span<PacketBuffer* const> buffers) override {
    std::lock_guard lock(state_->mutex);
    auto* adapter = state_->find(handle);
    if (!adapter) return os_fail(ENODEV);
    std::uint32_t count = 0;
    // Fills at most one frame per buffer and stops when the queue empties, so the returned count
    // may be less than the number of buffers.
    for (PacketBuffer* buffer : buffers) {
      if (adapter->queue.empty()) break;
      const auto& frame = adapter->queue.front();
      // Zeroes the header fields before the frame bytes, then marks every simulated frame as
      // coming from the stack.
      std::memset(buffer, 0, offsetof(PacketBuffer, frame));
      buffer->device_flags = kPacketFromStack;
      buffer->length = static_cast<std::uint32_t>(frame.size());
      std::memcpy(buffer->frame, frame.data(), frame.size());
      adapter->queue.pop_front();
      ++count;
    }
    // Notifies even when nothing was read, so a waiter on queued() or other state rechecks.
    state_->changed.notify_all();
    return count;
  }

  Result<void> send_to_adapter(std::uint64_t handle,
                               std::span<const PacketBuffer* const> packets) override {
    std::lock_guard lock(state_->mutex);
    auto* adapter = state_->find(handle);
    if (!adapter) return os_fail(ENODEV);
    for (const PacketBuffer* packet : packets) {
      adapter->sent.push_back(
          {.device_flags = packet->device_flags,
           .bytes = std::vector<std::uint8_t>(packet->frame, packet->frame + packet->length)});
    }
    state_->changed.notify_all();
    return {};
  }

  // A read frame is the caller's already, as with the Windows driver; the drop is only
  // written down, for tests that look at what the caller consumed.
  Result<void> drop(std::uint64_t handle, std::span<const PacketBuffer* const> packets) override {
    std::lock_guard lock(state_->mutex);
    auto* adapter = state_->find(handle);
    if (!adapter) return os_fail(ENODEV);
    for (const PacketBuffer* packet : packets) {
      adapter->dropped.push_back(
          {.device_flags = packet->device_flags,
           .bytes = std::vector<std::uint8_t>(packet->frame, packet->frame + packet->length)});
    }
    state_->changed.notify_all();
    return {};
  }

  Result<void> send_to_stack(std::uint64_t handle,
                             std::span<const PacketBuffer* const> packets) override {
    std::lock_guard lock(state_->mutex);
    auto* adapter = state_->find(handle);
    if (!adapter) return os_fail(ENODEV);
    for (const PacketBuffer* packet : packets) {
      adapter->indicated.push_back(
          {.device_flags = packet->device_flags,
           .bytes = std::vector<std::uint8_t>(packet->frame, packet->frame + packet->length)});
    }
    state_->changed.notify_all();
    return {};
  }

  Result<void> flush(std::uint64_t handle) override {
    std::lock_guard lock(state_->mutex);
    auto* adapter = state_->find(handle);
    if (!adapter) return os_fail(ENODEV);
    adapter->queue.clear();
    state_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

template <class Pred>
bool wait_for(State& state, std::chrono::milliseconds timeout, Pred done) {
  std::unique_lock lock(state.mutex);
  // The predicate runs under State::mutex. False means the timeout passed with the condition still
  // unmet.
  return state.changed.wait_for(lock, timeout, [&] { return done(); });
}

}  // namespace

std::shared_ptr<Sim> Sim::install(std::vector<Adapter> adapters) {
  auto state = std::make_shared<State>(std::move(adapters));
  {
    std::lock_guard lock(installed_mutex);
    // A second install replaces the first for devices opened from then on. Devices already open
    // keep their own State.
    installed = state;
  }
  return std::shared_ptr<Sim>(new Sim(std::move(state)));
}

Sim::~Sim() {
  std::lock_guard lock(installed_mutex);
  // Only clears the installed State when it is still this Sim's, so destroying an older Sim leaves
  // a newer install in place.
  if (installed == state_) installed.reset();
}

void Sim::set_version(std::uint32_t word) {
  std::lock_guard lock(state_->mutex);
  state_->version = word;
}

void Sim::push(std::uint64_t adapter, std::span<const std::uint8_t> frame) {
  std::lock_guard lock(state_->mutex);
  auto* found = state_->find(adapter);
  // Frames for an unknown adapter are dropped silently.
  if (!found) return;
  // Frames longer than kMaxFrameSize are cut to that length, so no queued frame exceeds it when
  // read copies it out.
  const auto kept = frame.first(std::min(frame.size(), kMaxFrameSize));
  found->queue.emplace_back(kept.begin(), kept.end());
  found->event.signal();
  state_->changed.notify_all();
}

void Sim::pause(std::uint32_t code) {
  std::lock_guard lock(state_->mutex);
  state_->paused.insert(code);
}

void Sim::resume(std::uint32_t code) {
  std::lock_guard lock(state_->mutex);
  state_->paused.erase(code);
  state_->changed.notify_all();
}

bool Sim::wait_paused(std::uint32_t code, std::chrono::milliseconds timeout) {
  // operator[] may add a zero entry for the code. That is harmless because the map is only read
  // through this count.
  return wait_for(*state_, timeout, [&] { return state_->waiting[code] > 0; });
}

void Sim::fail_next(std::uint32_t code, int error, int times) {
  std::lock_guard lock(state_->mutex);
  state_->failures[code] = {error, times};
}

void Sim::undefine(std::uint32_t code) {
  std::lock_guard lock(state_->mutex);
  state_->undefined.insert(code);
}

std::vector<Frame> Sim::take_sent(std::uint64_t adapter) {
  std::lock_guard lock(state_->mutex);
  auto* found = state_->find(adapter);
  // std::exchange hands back the collected frames and empties the list, so each call returns only
  // the frames since the previous one.
  return found ? std::exchange(found->sent, {}) : std::vector<Frame>{};
}

std::vector<Frame> Sim::take_dropped(std::uint64_t adapter) {
  std::lock_guard lock(state_->mutex);
  auto* found = state_->find(adapter);
  return found ? std::exchange(found->dropped, {}) : std::vector<Frame>{};
}

std::vector<Frame> Sim::take_indicated(std::uint64_t adapter) {
  std::lock_guard lock(state_->mutex);
  auto* found = state_->find(adapter);
  return found ? std::exchange(found->indicated, {}) : std::vector<Frame>{};
}

std::uint32_t Sim::mode(std::uint64_t adapter) const {
  std::lock_guard lock(state_->mutex);
  auto* found = state_->find(adapter);
  return found ? found->mode : kModeNone;
}

bool Sim::event_bound(std::uint64_t adapter) const {
  std::lock_guard lock(state_->mutex);
  auto* found = state_->find(adapter);
  return found && static_cast<bool>(found->event);
}

std::size_t Sim::queued(std::uint64_t adapter) const {
  std::lock_guard lock(state_->mutex);
  auto* found = state_->find(adapter);
  return found ? found->queue.size() : 0;
}

std::size_t Sim::open_handles() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_handles;
}

std::size_t Sim::requests(std::uint32_t code) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->requests.find(code);
  return found == state_->requests.end() ? 0 : found->second;
}

bool Sim::wait_mode(std::uint64_t adapter, std::uint32_t mode, std::chrono::milliseconds timeout) {
  return wait_for(*state_, timeout, [&] {
    auto* found = state_->find(adapter);
    return found && found->mode == mode;
  });
}

bool Sim::wait_sent(std::uint64_t adapter, std::size_t count, std::chrono::milliseconds timeout) {
  return wait_for(*state_, timeout, [&] {
    auto* found = state_->find(adapter);
    return found && found->sent.size() >= count;
  });
}

bool Sim::wait_indicated(std::uint64_t adapter, std::size_t count,
                         std::chrono::milliseconds timeout) {
  return wait_for(*state_, timeout, [&] {
    auto* found = state_->find(adapter);
    return found && found->indicated.size() >= count;
  });
}

std::unique_ptr<Device> open_installed() {
  std::shared_ptr<State> state;
  {
    std::lock_guard lock(installed_mutex);
    state = installed;
  }
  // With no Sim installed there is no device to open, and callers get null.
  if (!state) return nullptr;
  return std::make_unique<SimDevice>(std::move(state));
}

}  // namespace pomu::platform::ndisrd::sim

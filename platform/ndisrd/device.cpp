/*
 * Turns raw control requests into calls on a Device and keeps bound events as owned descriptors.
 * dispatch asks the device to admit the code, then whether it takes it, and only then decodes.
 * Decoding copies the packed ABI structs out of the input bytes, checks sizes, packet counts and
 * frame lengths, and turns the 64-bit buffer addresses into PacketBuffer pointers in this process.
 * It then calls the matching Device method and copies any reply into the output bytes. EventSignal
 * duplicates the eventfd and epoll set that SET_EVENT names. open_device chooses a backend and
 * wraps an nfqueue device so that it reports the registered version word.
 */
#include "platform/ndisrd/device.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/ndisrd/nfqueue.h"
#include "platform/ndisrd/registration.h"
#include "platform/ndisrd/sim.h"

namespace pomu::platform::ndisrd {

namespace {

// Wraps a system error number, such as EINVAL or ENOTTY, as the failed Result that dispatch
// returns.
std::unexpected<Error> os_fail(int code) { return std::unexpected(os_error(code)); }

// Copies sizeof(T) bytes without a bounds check, so callers must test fits first. memcpy works
// whatever the alignment of the packed request bytes.
template <class T>
T read_struct(std::span<const std::uint8_t> bytes) {
  T value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

template <class T>
void write_struct(std::span<std::uint8_t> bytes, const T& value) {
  std::memcpy(bytes.data(), &value, sizeof value);
}

// Buffers of requests are checked like the driver's buffered method does: too short is an
// invalid parameter, longer is fine.
bool fits(std::span<const std::uint8_t> bytes, std::size_t size) { return bytes.size() >= size; }

// Reads a request's 64-bit field as the address of a PacketBuffer in this process's memory. The
// only check made on it is the caller's rejection of 0.
PacketBuffer* buffer_at(std::uint64_t address) {
  return reinterpret_cast<PacketBuffer*>(static_cast<std::uintptr_t>(address));
}

}  // namespace

namespace {

// Compares the target of /proc/self/fd/<fd> with kind exactly. A descriptor that is closed or
// unreadable gives false. A target longer than 63 bytes is cut short and so never matches.
bool is_anon_inode(int fd, std::string_view kind) {
  char link[64] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
  return n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == kind;
}

}  // namespace

// A handle of 0x0000000700000009 gives eventfd 7 and epoll set 9. Values above INT32_MAX cannot be
// descriptors, so they fail before the cast to int.
Result<EventSignal> EventSignal::from_handle(std::uint64_t handle) {
  const auto counter = static_cast<std::uint32_t>(handle >> 32);
  const auto set = static_cast<std::uint32_t>(handle);
  // Writing 8 bytes into anything but an eventfd would corrupt whatever it is.
  if (counter > INT32_MAX || set > INT32_MAX ||
      !is_anon_inode(static_cast<int>(counter), "anon_inode:[eventfd]") ||
      !is_anon_inode(static_cast<int>(set), "anon_inode:[eventpoll]")) {
    return os_fail(EBADF);
  }
  EventSignal signal;
  // Each duplicate takes the lowest free number of 3 or above and is closed on exec. This keeps
  // the device independent of the caller's own descriptors.
  signal.counter_.reset(::fcntl(static_cast<int>(counter), F_DUPFD_CLOEXEC, 3));
  if (!signal.counter_) return os_fail(errno);
  signal.set_.reset(::fcntl(static_cast<int>(set), F_DUPFD_CLOEXEC, 3));
  if (!signal.set_) return os_fail(errno);
  return signal;
}

EventSignal::EventSignal(EventSignal&& other) noexcept = default;
EventSignal& EventSignal::operator=(EventSignal&& other) noexcept = default;
EventSignal::~EventSignal() = default;

// Adds 1 to the eventfd counter. An unbound signal does nothing.
void EventSignal::signal() const {
  if (!counter_) return;
  const std::uint64_t one = 1;
  // Fails only when the counter would overflow, i.e. the event is signalled already.
  [[maybe_unused]] const ssize_t n = ::write(counter_.get(), &one, sizeof one);
}

// EEXIST counts as success, so attaching the same fd twice is harmless. An unbound signal returns
// 0 without acting.
int EventSignal::attach(int fd) const {
  if (!set_) return 0;
  epoll_event entry{.events = EPOLLIN, .data = {.fd = fd}};
  if (::epoll_ctl(set_.get(), EPOLL_CTL_ADD, fd, &entry) == 0 || errno == EEXIST) return 0;
  return errno;
}

// Removal errors are ignored, for example when fd was never attached.
void EventSignal::detach(int fd) const {
  if (set_) ::epoll_ctl(set_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

// A linear search over the ten codes that dispatch has a case for.
bool Device::takes(std::uint32_t code) const {
  constexpr std::uint32_t kDecoded[] = {
      kGetVersion,         kGetTcpipInterfaces, kSendPacketToMstcp, kSetAdapterMode,
      kFlushAdapterQueue,  kSetEvent,           kReadPackets,       kSendPacketsToAdapter,
      kSendPacketsToMstcp, kDropPackets,
  };
  return std::ranges::find(kDecoded, code) != std::end(kDecoded);
}

// admit runs before takes, so an admission failure answers even a code that is unknown.
Result<std::uint32_t> dispatch(Device& device, std::uint32_t code, std::span<const std::uint8_t> in,
                               std::span<std::uint8_t> out) {
  if (auto admitted = device.admit(code); !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  // What ioctl answers for a request the device does not know.
  if (!device.takes(code)) return os_fail(ENOTTY);
  switch (code) {
    case kGetVersion: {
      // Ignores the input buffer. Only the output size is checked.
      if (!fits(out, sizeof(std::uint32_t))) return os_fail(EINVAL);
      write_struct(out, device.version());
      return sizeof(std::uint32_t);
    }
    case kGetTcpipInterfaces: {
      if (!fits(out, sizeof(AdapterList))) return os_fail(EINVAL);
      auto adapters = device.adapters();
      if (!adapters) return std::unexpected(std::move(adapters.error()));
      // Allocated on the heap because the list is 8836 bytes. Zeroing it leaves unused entries at
      // 0 and ends names shorter than 256 bytes with a NUL. A name of 256 bytes or more is cut
      // short with no NUL.
      auto list = std::make_unique<AdapterList>();
      std::memset(list.get(), 0, sizeof *list);
      const std::size_t count = std::min(adapters->size(), kMaxAdapters);
      list->adapter_count = static_cast<std::uint32_t>(count);
      for (std::size_t i = 0; i < count; ++i) {
        const AdapterEntry& entry = (*adapters)[i];
        std::memcpy(list->name[i], entry.name.data(),
                    std::min(entry.name.size(), kAdapterNameSize));
        list->handle[i] = entry.handle;
        list->medium[i] = entry.medium;
        std::memcpy(list->mac[i], entry.mac.data(), kMacSize);
        list->mtu[i] = entry.mtu;
      }
      write_struct(out, *list);
      return sizeof(AdapterList);
    }
    case kSetAdapterMode: {
      if (!fits(in, sizeof(AdapterMode))) return os_fail(EINVAL);
      const auto mode = read_struct<AdapterMode>(in);
      if (auto done = device.set_mode(mode.adapter_handle, mode.flags); !done) {
        return std::unexpected(std::move(done.error()));
      }
      return 0;
    }
    case kSetEvent: {
      if (!fits(in, sizeof(AdapterEvent))) return os_fail(EINVAL);
      const auto request = read_struct<AdapterEvent>(in);
      EventSignal signal;
      // A handle of 0 keeps the empty signal, which tells set_event to unbind.
      if (request.event_handle != 0) {
        auto bound = EventSignal::from_handle(request.event_handle);
        if (!bound) return std::unexpected(std::move(bound.error()));
        signal = std::move(*bound);
      }
      if (auto done = device.set_event(request.adapter_handle, std::move(signal)); !done) {
        return std::unexpected(std::move(done.error()));
      }
      return 0;
    }
    case kFlushAdapterQueue: {
      if (!fits(in, sizeof(AdapterHandle))) return os_fail(EINVAL);
      if (auto done = device.flush(read_struct<AdapterHandle>(in)); !done) {
        return std::unexpected(std::move(done.error()));
      }
      return 0;
    }
    // The reply echoes the whole request with success_count filled in, so both buffers must hold
    // 2064 bytes.
    case kReadPackets: {
      if (!fits(in, sizeof(MultiPacketRequest)) || !fits(out, sizeof(MultiPacketRequest))) {
        return os_fail(EINVAL);
      }
      auto request = read_struct<MultiPacketRequest>(in);
      // A packet_count of 257 fails here before any buffer address is touched.
      if (request.packet_count > kMultiRequestPackets) return os_fail(EINVAL);
      std::array<PacketBuffer*, kMultiRequestPackets> buffers{};
      for (std::uint32_t i = 0; i < request.packet_count; ++i) {
        // A zero address within the first packet_count slots rejects the whole request. Slots
        // after the count are never read.
        if (request.buffers[i] == 0) return os_fail(EINVAL);
        buffers[i] = buffer_at(request.buffers[i]);
      }
      auto count =
          device.read(request.adapter_handle, std::span(buffers.data(), request.packet_count));
      if (!count) return std::unexpected(std::move(count.error()));
      request.success_count = *count;
      write_struct(out, request);
      return sizeof(MultiPacketRequest);
    }
    case kSendPacketsToAdapter:
    case kSendPacketsToMstcp:
    case kDropPackets: {
      if (!fits(in, sizeof(MultiPacketRequest))) return os_fail(EINVAL);
      const auto request = read_struct<MultiPacketRequest>(in);
      if (request.packet_count > kMultiRequestPackets) return os_fail(EINVAL);
      std::array<const PacketBuffer*, kMultiRequestPackets> packets{};
      for (std::uint32_t i = 0; i < request.packet_count; ++i) {
        if (request.buffers[i] == 0) return os_fail(EINVAL);
        packets[i] = buffer_at(request.buffers[i]);
        // Lengths are checked here so that backends receive only frames of at most kMaxFrameSize,
        // as Device's contract states.
        if (packets[i]->length > kMaxFrameSize) return os_fail(EINVAL);
      }
      const auto given = std::span(packets.data(), request.packet_count);
      // The three codes share one input layout and checks. Only the Device method they call
      // differs.
      auto done = code == kSendPacketsToAdapter
                      ? device.send_to_adapter(request.adapter_handle, given)
                  : code == kDropPackets ? device.drop(request.adapter_handle, given)
                                         : device.send_to_stack(request.adapter_handle, given);
      if (!done) return std::unexpected(std::move(done.error()));
      return 0;
    }
    case kSendPacketToMstcp: {
      if (!fits(in, sizeof(PacketRequest))) return os_fail(EINVAL);
      const auto request = read_struct<PacketRequest>(in);
      if (request.buffer == 0) return os_fail(EINVAL);
      const PacketBuffer* packet = buffer_at(request.buffer);
      if (packet->length > kMaxFrameSize) return os_fail(EINVAL);
      if (auto done = device.send_to_stack(request.adapter_handle, std::span(&packet, 1)); !done) {
        return std::unexpected(std::move(done.error()));
      }
      return 0;
    }
    default:
      // Reached only when a device's takes accepts a code that has no case here.
      return os_fail(ENOTTY);
  }
}

namespace {

// Every request goes to the registered device; only its version comes from the registration.
class RegisteredDevice final : public Device {
 public:
  // Every request is forwarded to inner_. Only version is answered from word_, the value read from
  // the registration.
  RegisteredDevice(std::unique_ptr<Device> inner, std::uint32_t word)
      : inner_(std::move(inner)), word_(word) {}

  Result<void> admit(std::uint32_t code) override { return inner_->admit(code); }
  bool takes(std::uint32_t code) const override { return inner_->takes(code); }
  std::uint32_t version() const override { return word_; }
  Result<std::vector<AdapterEntry>> adapters() override { return inner_->adapters(); }
  Result<void> set_mode(std::uint64_t adapter, std::uint32_t flags) override {
    return inner_->set_mode(adapter, flags);
  }
  Result<void> set_event(std::uint64_t adapter, EventSignal event) override {
    return inner_->set_event(adapter, std::move(event));
  }
  Result<std::uint32_t> read(std::uint64_t adapter,
                             std::span<PacketBuffer* const> buffers) override {
    return inner_->read(adapter, buffers);
  }
  Result<void> send_to_adapter(std::uint64_t adapter,
                               std::span<const PacketBuffer* const> packets) override {
    return inner_->send_to_adapter(adapter, packets);
  }
  Result<void> drop(std::uint64_t adapter, std::span<const PacketBuffer* const> packets) override {
    return inner_->drop(adapter, packets);
  }
  Result<void> send_to_stack(std::uint64_t adapter,
                             std::span<const PacketBuffer* const> packets) override {
    return inner_->send_to_stack(adapter, packets);
  }
  Result<void> flush(std::uint64_t adapter) override { return inner_->flush(adapter); }

 private:
  std::unique_ptr<Device> inner_;
  std::uint32_t word_;
};

}  // namespace

// An installed simulated driver wins over the environment. An unset or empty POMU_FILTER_BACKEND
// means nfqueue.
Result<std::unique_ptr<Device>> open_device() {
  if (auto sim = sim::open_installed()) return sim;
  const char* chosen = std::getenv("POMU_FILTER_BACKEND");
  const std::string_view backend = chosen && *chosen ? chosen : "nfqueue";
  // When sim is asked for but none is installed, the answer is ENOENT, as for a device that does
  // not exist.
  if (backend == "sim") return os_fail(ENOENT);  // no simulated driver is installed
  if (backend == "nfqueue") {
    // The real device exists only once the driver package has registered it.
    auto word = registered_version();
    if (!word) return std::unexpected(std::move(word.error()));
    // Opened only after the registration is read, so an unregistered driver fails before any
    // nfqueue work.
    auto device = open_nfqueue();
    if (!device) return device;
    return std::make_unique<RegisteredDevice>(std::move(*device), *word);
  }
  // Any other backend name is reported as an error.
  return fail(fmt::format("unknown POMU_FILTER_BACKEND \"{}\" (nfqueue or sim)", backend));
}

// Opens a full device and discards it at once. The answer is whether that open succeeded.
bool available() { return open_device().has_value(); }

}  // namespace pomu::platform::ndisrd

#pragma once

// A control device opened by path, as CreateFile + DeviceIoControl reach one on Windows.
//
// The one device there is: "\\.\NDISRD" (case-insensitive), the packet-filter device of
// platform/ndisrd, which lives in this process. Any other path fails with the system's
// "No such file or directory". Requests are synchronous and independent: several threads
// may issue them on one handle at once.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace pomu::platform {

namespace ndisrd {
class Device;
}

class DeviceHandle {
 public:
  // Opens a device by its path. Failures are the system's error (pomu::os_error).
  static Result<DeviceHandle> open(std::string_view path);

  DeviceHandle(DeviceHandle&&) noexcept;
  DeviceHandle& operator=(DeviceHandle&&) noexcept;
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  // Closing releases what this handle set up in the device (adapter modes back to 0,
  // diversion rules removed, queued packets let go, events unbound).
  ~DeviceHandle();

  // One control request: returns the number of bytes written into `out`. `in` and `out`
  // may be the same memory. Failures are the system's error (pomu::os_error).
  Result<std::uint32_t> control(std::uint32_t code, std::span<const std::uint8_t> in,
                                std::span<std::uint8_t> out);

  // Whether the device this handle reaches is known to take requests with `code`, answered
  // without sending anything. A driver may run a code it was not meant to get as a request
  // of its own, so the in-process device's own requests (ndisrd_abi.h) go only where this
  // says so. Every handle here reaches the in-process device, which takes every code it
  // answers; on Windows it would be the driver's own codes only.
  bool takes(std::uint32_t code) const;

 private:
  explicit DeviceHandle(std::unique_ptr<ndisrd::Device> device);

  std::unique_ptr<ndisrd::Device> device_;
};

// Whether a failed request's error says that the device does not know the request at all
// (ioctl's ENOTTY; DeviceIoControl's ERROR_INVALID_FUNCTION), as opposed to a request it
// knows that failed this time.
bool is_unknown_request(const Error& error);

}  // namespace pomu::platform

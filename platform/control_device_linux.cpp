/*
 * Opens the in-process packet-filter device by name, compared without regard to case, and sends
 * control requests straight to its dispatcher.
 */
#include <cctype>
#include <cerrno>

#include "platform/control_device.h"
#include "platform/ndisrd/device.h"

namespace pomu::platform {

namespace {

// Compares byte by byte after lowering each byte; paths of different length never match.
bool same_path(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<DeviceHandle> DeviceHandle::open(std::string_view path) {
  // Device names are case-insensitive, as in the Windows object namespace.
  if (!same_path(path, ndisrd::kDevicePath)) return fail(os_error(ENOENT));
  auto device = ndisrd::open_device();
  // Errors from opening the device pass through unchanged.
  if (!device) return std::unexpected(std::move(device.error()));
  return DeviceHandle(std::move(*device));
}

DeviceHandle::DeviceHandle(std::unique_ptr<ndisrd::Device> device) : device_(std::move(device)) {}
DeviceHandle::DeviceHandle(DeviceHandle&&) noexcept = default;
DeviceHandle& DeviceHandle::operator=(DeviceHandle&&) noexcept = default;
DeviceHandle::~DeviceHandle() = default;

Result<std::uint32_t> DeviceHandle::control(std::uint32_t code, std::span<const std::uint8_t> in,
                                            std::span<std::uint8_t> out) {
  // A moved-from handle fails the way a closed descriptor would.
  if (!device_) return fail(os_error(EBADF));  // moved from
  return ndisrd::dispatch(*device_, code, in, out);
}

// Also false on a moved-from handle.
bool DeviceHandle::takes(std::uint32_t code) const { return device_ && device_->takes(code); }

bool is_unknown_request(const Error& error) {
  // Matched by message text, so any error with ENOTTY's message counts.
  return error.message() == os_error(ENOTTY).message();
}

}  // namespace pomu::platform

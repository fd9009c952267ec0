// Decodes arbitrary driver replies as adapter lists: never past the reply, never more than
// 32 adapters, and every name valid UTF-8 of at most 256 replaced bytes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "engine/filter_driver.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input fills a zeroed reply of full size from its start.
  constexpr std::size_t kReply = sizeof(pomu::platform::ndisrd::AdapterList);
  auto reply = std::make_unique<std::uint8_t[]>(kReply);
  std::memset(reply.get(), 0, kReply);
  if (size >= 4) std::memcpy(reply.get(), data, 4);
  if (size > 4) std::memcpy(reply.get() + 4, data + 4, std::min(size, kReply) - 4);
  const auto adapters = pomu::engine::decode_adapter_list(std::span(reply.get(), kReply));
  check(adapters.size() <= 32);
  for (const auto& adapter : adapters) {
    // Each input byte becomes at most one U+FFFD (3 bytes).
    check(adapter.name.size() <= 3 * 256);
    check(adapter.name.find('\0') == std::string::npos);
    // Valid UTF-8 decodes to itself.
    pomu::platform::ndisrd::AdapterList again{};
    if (adapter.name.size() <= 256) {
      again.adapter_count = 1;
      std::memcpy(again.name[0], adapter.name.data(), adapter.name.size());
      const auto redecoded = pomu::engine::decode_adapter_list(
          std::span(reinterpret_cast<const std::uint8_t*>(&again), sizeof again));
      check(redecoded.size() == 1 && redecoded[0].name == adapter.name);
    }
  }

  // The exact reply size is not assumed: a short one decodes to nothing.
  const auto truncated = pomu::engine::decode_adapter_list(std::span(data, size));
  check(size >= kReply || truncated.empty());
  return 0;
}

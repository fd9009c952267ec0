#pragma once

// Sliding window of received transport counters (RFC 6479 style): a ring of 64-bit blocks
// that remembers the last kWindowSize counters below the highest one seen.

#include <array>
#include <cstdint>

namespace pomu::wg {

class ReplayWindow {
 public:
  static constexpr std::size_t kBlocks = 128;
  static constexpr std::uint64_t kWindowSize = (kBlocks - 1) * 64;  // 8,128 counters

  // Whether `counter` could still be accepted (not seen, not too old, below `limit`).
  // Cheap; used before spending a decryption on the packet.
  bool may_accept(std::uint64_t counter, std::uint64_t limit) const;

  // Records `counter` after its packet authenticated; false when it was already seen or
  // fell out of the window (the packet must then be dropped).
  bool accept(std::uint64_t counter, std::uint64_t limit);

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, kBlocks> blocks_{};
};

}  // namespace pomu::wg

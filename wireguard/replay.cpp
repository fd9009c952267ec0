/*
 * Remembers received counters in a ring of 128 blocks of 64 bits: counter c is bit c & 63 of block
 * (c >> 6) % 128. may_accept only reads; accept checks again, records the counter, and zeroes
 * blocks that come back into use as the highest counter moves ahead.
 */
#include "wireguard/replay.h"

#include <algorithm>

namespace pomu::wg {

bool ReplayWindow::may_accept(std::uint64_t counter, std::uint64_t limit) const {
  if (counter >= limit) return false;
  if (counter > last_) return true;
  // With last_ at 10,000, counter 1,871 is 8,129 behind and refused, while 1,872 is exactly 8,128
  // behind and still checked.
  if (last_ - counter > kWindowSize) return false;
  const std::uint64_t block = blocks_[(counter >> 6) % kBlocks];
  return (block & (1ull << (counter & 63))) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter, std::uint64_t limit) {
  if (counter >= limit) return false;
  if (counter > last_) {
    const std::uint64_t current = last_ >> 6;
    // Capped at kBlocks, so a large jump zeroes each block once at most.
    const std::uint64_t advance = std::min<std::uint64_t>((counter >> 6) - current, kBlocks);
    for (std::uint64_t i = 1; i <= advance; ++i) blocks_[(current + i) % kBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  std::uint64_t& block = blocks_[(counter >> 6) % kBlocks];
  const std::uint64_t bit = 1ull << (counter & 63);
  if (block & bit) return false;
  block |= bit;
  return true;
}

}  // namespace pomu::wg

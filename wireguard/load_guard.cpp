/*
 * Keeps three separate pieces of flood-control state: an admission count per interval for admit, a
 * count per interval of mac1-valid messages that moves an under-load deadline, and a bounded table
 * of token buckets per source for allow. Both interval counters restart on their first call, once
 * kLoadInterval has passed, or when the clock goes backwards. A bucket's tokens are nanoseconds of
 * refill, so it regains one token per elapsed nanosecond up to kMaxTokens.
 */
#include "wireguard/load_guard.h"

#include <algorithm>
#include <cstring>

namespace pomu::wg {
namespace {

// At 20 messages a second one message costs 50,000,000 ns, and a burst of 5 gives kMaxTokens =
// 250,000,000 ns.
constexpr std::int64_t kTokenCost = 1'000'000'000 / kSourcePacketsPerSecond;  // ns per message
constexpr std::int64_t kMaxTokens = kTokenCost * kSourcePacketsBurstable;

}  // namespace

std::size_t LoadGuard::KeyHash::operator()(const Key& key) const noexcept {
  std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  // Hashes only the first size bytes; the bytes past size stay zero, so equal keys always hash
  // alike.
  for (std::size_t i = 0; i < key.size; ++i) h = (h ^ key.bytes[i]) * 0x100000001B3ull;
  return static_cast<std::size_t>(h);
}

bool LoadGuard::admit(Time now) {
  if (!admitting_ || now - admit_start_ >= kLoadInterval || now < admit_start_) {
    admit_start_ = now;
    admitted_ = 0;
    admitting_ = true;
  }
  if (admitted_ >= kMaxHandshakesPerInterval) return false;
  ++admitted_;
  return true;
}

bool LoadGuard::on_handshake_message(Time now) {
  if (!counted_ || now - interval_start_ >= kLoadInterval || now < interval_start_) {
    interval_start_ = now;
    in_interval_ = 0;
    counted_ = true;
  }
  // The 17th message in one interval (17 > 16) sets the deadline to now + 1 s, and every later
  // message in that interval pushes it on again.
  if (++in_interval_ > kLoadThreshold) under_load_until_ = now + kUnderLoadAfterTime;
  return under_load(now);
}

bool LoadGuard::under_load(Time now) const { return under_load_until_ && now < *under_load_until_; }

bool LoadGuard::allow(std::span<const std::uint8_t> source, Time now) {
  Key key;
  key.size = static_cast<std::uint8_t>(std::min(source.size(), key.bytes.size()));
  if (key.size > 0) std::memcpy(key.bytes.data(), source.data(), key.size);
  auto it = sources_.find(key);
  if (it == sources_.end()) {
    if (sources_.size() >= kMaxSources) {
      // A source idle for a second has a full bucket again: nothing is lost by forgetting it.
      std::erase_if(sources_, [&](const auto& entry) {
        return now - entry.second.last >= std::chrono::seconds(1);
      });
      if (sources_.size() >= kMaxSources) return false;
    }
    // A new source starts full, minus this message: 200,000,000 ns, or four more messages at once.
    sources_.emplace(key, Bucket{now, kMaxTokens - kTokenCost});
    return true;
  }
  Bucket& bucket = it->second;
  // A clock that went backwards refills nothing rather than draining the bucket.
  const std::int64_t elapsed = std::max<std::int64_t>(0, (now - bucket.last).count());
  bucket.tokens = std::min(kMaxTokens, bucket.tokens + elapsed);
  bucket.last = now;
  if (bucket.tokens < kTokenCost) return false;
  bucket.tokens -= kTokenCost;
  return true;
}

}  // namespace pomu::wg

/*
 * Keeps the relay-node probe records. start_probe numbers each probe and queues it as pending.
 * on_reply or expire turns a pending probe into a result: a round trip in milliseconds, or lost.
 * The statistics read the newest entries of a results window capped at kProbeWindow. The tracker
 * takes no lock of its own. build_probe_packet writes the echo request that carries a start_probe
 * sequence.
 */
#include "engine/probes.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "engine/codec.h"

namespace pomu::engine {
namespace {

// Writes in network order, high byte first.
void put_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

}  // namespace

float elapsed_ms(Instant from, Instant to) {
  if (to <= from) return 0.0f;
  const auto d = to - from;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  // Whole seconds and the nanosecond remainder are converted separately: 1.5 s gives 500000000 /
  // 1e9 + 1 = 1.5, times 1000 = 1500 ms.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<float>(nanos.count()) / 1e9f + static_cast<float>(secs.count())) * 1000.0f;
}

std::uint16_t ProbeTracker::start_probe(Instant now) {
  ++next_sequence_;
  pending_.push_back({next_sequence_, now});
  return next_sequence_;
}

void ProbeTracker::on_reply(std::uint16_t sequence, Instant at) {
  // Pending entries are appended in sending order, so the first match is the oldest; after a wrap,
  // two entries can share a sequence.
  const auto it = std::ranges::find(pending_, sequence, &Pending::sequence);
  if (it == pending_.end()) return;
  const Instant sent = it->sent;
  pending_.erase(it);
  push_result(elapsed_ms(sent, at));
}

void ProbeTracker::expire(Instant now) {
  // Entries are in sending order, so the loop stops at the first one younger than kProbeExpiry;
  // the now > sent test keeps a clock reading from before the send from expiring it.
  while (!pending_.empty() && now > pending_.front().sent &&
         now - pending_.front().sent >= kProbeExpiry) {
    pending_.pop_front();
    push_result(std::nullopt);
  }
}

void ProbeTracker::push_result(std::optional<float> rtt_ms) {
  results_.push_back(rtt_ms);
  // Only the newest kProbeWindow (60) results are kept.
  if (results_.size() > kProbeWindow) results_.pop_front();
}

float ProbeTracker::loss_percent() const {
  // With 40 results, only the last 30 are counted: 3 lost among them gives 10%.
  const std::size_t n = std::min<std::size_t>(30, results_.size());
  if (n == 0) return 0.0f;
  const auto lost = std::count_if(results_.end() - static_cast<std::ptrdiff_t>(n), results_.end(),
                                  [](const auto& r) { return !r; });
  return static_cast<float>(lost) * 100.0f / static_cast<float>(n);
}

std::optional<float> ProbeTracker::node_ping() const {
  const std::size_t n = std::min<std::size_t>(5, results_.size());
  // Walk back from the newest result: the most recent answered ones come first.
  float sum = 0.0f;
  int taken = 0;
  // With lost, 20, lost, 30, 40 (newest last), the walk takes 40, 30 and 20 and stops at three: 30
  // ms.
  for (std::size_t i = 0; i < n && taken < 3; ++i) {
    const auto& r = results_[results_.size() - 1 - i];
    if (r) {
      sum += *r;
      ++taken;
    }
  }
  if (taken == 0) return std::nullopt;
  return sum / static_cast<float>(taken);
}

float ProbeTracker::jitter() const {
  const std::size_t n = std::min<std::size_t>(30, results_.size());
  std::optional<float> previous;
  float sum = 0.0f;
  int diffs = 0;
  for (std::size_t i = results_.size() - n; i < results_.size(); ++i) {
    const auto& r = results_[i];
    // With 10, lost, 16, 13, the differences are 6 and 3, so the result is 4.5; fewer than two
    // answered results give 0.
    if (!r) continue;  // a lost probe does not break the sequence of answered ones
    if (previous) {
      sum += std::abs(*r - *previous);
      ++diffs;
    }
    previous = r;
  }
  return diffs == 0 ? 0.0f : sum / static_cast<float>(diffs);
}

bool ProbeTracker::last_five_lost() const {
  if (results_.size() < 5) return false;
  return std::all_of(results_.end() - 5, results_.end(), [](const auto& r) { return !r; });
}

std::size_t ProbeTracker::lost_in_window() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(results_, [](const auto& r) { return !r; }));
}

std::vector<std::uint8_t> build_probe_packet(std::array<std::uint8_t, 4> source,
                                             std::array<std::uint8_t, 4> node,
                                             std::uint16_t sequence) {
  // Zero-filled, so the fields left unset (identification, flags, offset, checksums until written,
  // payload) stay 0; 0x45 is IPv4 with a 20-byte header, 64 the TTL and 1 ICMP.
  std::vector<std::uint8_t> p(kProbeBytes, 0);
  p[0] = 0x45;
  put_u16(&p[2], static_cast<std::uint16_t>(kProbeBytes));
  p[8] = 64;
  p[9] = 1;
  std::ranges::copy(source, p.begin() + 12);
  std::ranges::copy(node, p.begin() + 16);
  p[20] = 8;  // echo request
  p[24] = kProbeIdentifier[0];
  p[25] = kProbeIdentifier[1];
  put_u16(&p[26], sequence);
  // The ICMP checksum covers the whole message; the codec leaves ICMP alone and fills in
  // only the IPv4 header checksum.
  put_u16(&p[22], internet_checksum(std::span(p).subspan(20)));
  fix_checksums(p);
  return p;
}

}  // namespace pomu::engine

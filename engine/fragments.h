#pragma once

// The fragments of the tunnelled flows' datagrams. Only a datagram's first fragment carries
// the ports that name its flow; the later ones follow the decision taken for it, found by
// the datagram's identity. A small fixed table: datagrams are fragmented rarely and their
// fragments come together, so the oldest entry makes room and entries are forgotten after a
// few seconds (a receiver gives up reassembling by then as well).

#include <array>
#include <chrono>
#include <cstddef>

#include "engine/codec.h"
#include "engine/flows.h"

namespace pomu::engine {

inline constexpr std::size_t kFragmentSlots = 64;
inline constexpr auto kFragmentLifetime = std::chrono::seconds(10);

template <class Value>
class FragmentTable {
 public:
  // Remembers `value` for the datagram, replacing what the table held for it, or else its
  // oldest entry.
  void remember(const FragmentId& id, const Value& value, Instant now) {
    Slot* slot = find_slot(id);
    if (!slot) {
      slot = &slots_[next_];
      next_ = (next_ + 1) % kFragmentSlots;
    }
    *slot = {id, value, now, true};
  }

  // The value of the datagram; absent when unknown or older than kFragmentLifetime.
  const Value* find(const FragmentId& id, Instant now) const {
    const Slot* slot = const_cast<FragmentTable*>(this)->find_slot(id);
    if (!slot || now - slot->at > kFragmentLifetime) return nullptr;
    return &slot->value;
  }

 private:
  struct Slot {
    FragmentId id;
    Value value{};
    Instant at{};
    bool used = false;
  };

  Slot* find_slot(const FragmentId& id) {
    for (Slot& slot : slots_) {
      if (slot.used && slot.id == id) return &slot;
    }
    return nullptr;
  }

  std::array<Slot, kFragmentSlots> slots_{};
  std::size_t next_ = 0;
};

// A game datagram leaving in fragments: its flow and whether it goes into the tunnel (else
// it is blocked).
struct OutboundFragments {
  FlowKey key;
  bool tunnel = false;
};

// A reply arriving in fragments: its flow's reverse key and translation.
struct InboundFragments {
  ReverseKey reverse;
  NatInfo nat;
};

}  // namespace pomu::engine

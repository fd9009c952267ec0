#pragma once

// Packets waiting for a handshake to finish: a fixed ring whose slots keep their storage,
// so that once warmed up, queueing allocates nothing.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "wireguard/types.h"

namespace pomu::wg {

class PacketQueue {
 public:
  PacketQueue() = default;
  ~PacketQueue() { clear(); }  // wipes what still waits
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Appends a copy; when full the oldest packet is dropped to make room.
  void push(std::span<const std::uint8_t> packet);
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> front() const { return slots_[head_]; }
  void pop();
  void clear();

 private:
  std::array<std::vector<std::uint8_t>, kMaxQueuedPackets> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace pomu::wg

#include "wireguard/queue.h"

#include "wireguard/crypto.h"

namespace pomu::wg {

void PacketQueue::push(std::span<const std::uint8_t> packet) {
  if (size_ == slots_.size()) pop();
  auto& slot = slots_[(head_ + size_) % slots_.size()];
  slot.assign(packet.begin(), packet.end());
  ++size_;
}

void PacketQueue::pop() {
  auto& slot = slots_[head_];
  // Plaintext of the user's traffic: do not leave it lying around in freed slots.
  wipe(slot);
  slot.clear();
  head_ = (head_ + 1) % slots_.size();
  --size_;
}

void PacketQueue::clear() {
  while (size_ > 0) pop();
}

}  // namespace pomu::wg

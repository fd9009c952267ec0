// Arbitrary datagrams into decapsulate, in every state a session goes through: fresh,
// waiting for a response, responder with unconfirmed keys, established, and after a rekey
// with a previous keypair. Half the inputs are laid over a valid message of the kind that
// state expects, so that mutations near the valid form are reached too.
//
// Input: byte 0 picks the session, byte 1 the mode (raw, or XOR onto a valid message), the
// rest is the datagram. Afterwards queued datagrams are drained and the timers run, as the
// engine does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "wireguard/tunnel.h"

namespace {

using namespace pomu::wg;
using Bytes = std::vector<std::uint8_t>;

struct World {
  ManualClock clock;
  SecretKey key_a = generate_private_key();
  SecretKey key_b = generate_private_key();
  Bytes out = Bytes(kMaxDatagramSize);

  std::unique_ptr<Tunnel> fresh;        // no handshake yet
  std::unique_ptr<Tunnel> waiting;      // initiation sent
  std::unique_ptr<Tunnel> unconfirmed;  // answered an initiation, keys not confirmed
  std::unique_ptr<Tunnel> established;  // handshake done, one keypair
  std::unique_ptr<Tunnel> rekeyed;      // second handshake done, previous keypair kept
  Bytes initiation_to_b;                // valid for `unconfirmed`/`fresh` (B side)
  Bytes response_to_a;                  // valid for `waiting`
  Bytes transport_to_a;                 // valid for `established`/`rekeyed`

  std::unique_ptr<Tunnel> make(const SecretKey& own, const SecretKey& peer, std::uint32_t index) {
    return Tunnel::create(PeerConfig{own, public_key(peer), std::nullopt, 25, index}, clock)
        .value();
  }
  Bytes copy(const TunnelResult& r) { return Bytes(r.bytes.begin(), r.bytes.end()); }

  World() {
    fresh = make(key_b, key_a, 1);
    waiting = make(key_a, key_b, 2);
    unconfirmed = make(key_b, key_a, 3);
    established = make(key_a, key_b, 4);
    rekeyed = make(key_a, key_b, 5);

    initiation_to_b = copy(waiting->format_handshake_initiation(out, true));
    unconfirmed->decapsulate(initiation_to_b, out);

    auto peer = make(key_b, key_a, 6);
    for (Tunnel* t : {established.get(), rekeyed.get()}) {
      clock.advance(std::chrono::seconds(1));
      const Bytes init = copy(t->format_handshake_initiation(out, true));
      const Bytes resp = copy(peer->decapsulate(init, out));
      const Bytes confirm = copy(t->decapsulate(resp, out));
      peer->decapsulate(confirm, out);
    }
    clock.advance(std::chrono::seconds(1));
    const Bytes init = copy(rekeyed->format_handshake_initiation(out, true));
    rekeyed->decapsulate(copy(peer->decapsulate(init, out)), out);
    const Bytes packet = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    transport_to_a = copy(peer->encapsulate(packet, out));

    auto responder = make(key_b, key_a, 7);
    clock.advance(std::chrono::seconds(1));
    response_to_a =
        copy(responder->decapsulate(copy(waiting->format_handshake_initiation(out, true)), out));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<World> world;
  static unsigned runs = 0;
  // States drift as inputs succeed (a valid response completes the handshake); start over
  // now and then so that every state stays reachable.
  if (!world || ++runs % 2000 == 0) world = std::make_unique<World>();
  if (size < 2) return 0;

  World& w = *world;
  Tunnel* tunnels[] = {w.fresh.get(), w.waiting.get(), w.unconfirmed.get(), w.established.get(),
                       w.rekeyed.get()};
  const Bytes* valid[] = {&w.initiation_to_b, &w.response_to_a, &w.transport_to_a,
                          &w.transport_to_a, &w.transport_to_a};
  const std::size_t which = data[0] % 5;
  Tunnel& tunnel = *tunnels[which];
  Bytes datagram(data + 2, data + size);
  if (data[1] & 1) {
    Bytes base = *valid[which];
    for (std::size_t i = 0; i < datagram.size() && i < base.size(); ++i) base[i] ^= datagram[i];
    if (data[1] & 2) base.resize(datagram.size());
    datagram = std::move(base);
  }

  auto r = tunnel.decapsulate(datagram, w.out);
  for (int i = 0; r.kind == TunnelResult::Kind::kWriteToNetwork && i < 200; ++i) {
    r = tunnel.decapsulate({}, w.out);
  }
  if (data[1] & 4) w.clock.advance(std::chrono::seconds(data[1] >> 3));
  tunnel.update_timers(w.out);
  return 0;
}

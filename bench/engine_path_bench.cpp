// Per-packet cost of the engine's data path beside the bare AEAD cost of the same size.
//
//   Outbound: parse, flow lookup (under the table's mutex), NAT to the tunnel address,
//             checksums, accounting, WireGuard encapsulation.
//   Inbound:  WireGuard decapsulation, parse, reverse lookup and accounting, NAT back,
//             checksums.
//   Aead:     ChaCha20-Poly1305 (IETF) sealing of the same number of bytes.
//
// bench/engine_path.sh runs it and prints each path's time as a ratio of the AEAD time.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/codec.h"
#include "engine/flows.h"
#include "wireguard/keys.h"
#include "wireguard/tunnel.h"

namespace {

using namespace pomu;
using pomu::Ipv4Address;

// The PC's own address, the server's, and the tunnel address the outbound path writes in place of
// the PC's.
const Ipv4Address kPc{{192, 168, 1, 10}};
const Ipv4Address kServer{{198, 51, 100, 10}};
const Ipv4Address kTunnel{{10, 8, 3, 17}};

// Builds a UDP packet filled with a constant byte. It has a 20-byte header, TTL 64, the given
// addresses, fixed ports and a UDP length of size minus 20. fix_checksums then fills in both
// checksums.
std::vector<std::uint8_t> udp_packet(std::size_t size, Ipv4Address src, Ipv4Address dst) {
  std::vector<std::uint8_t> p(size, 0x5A);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = engine::kProtocolUdp;
  std::memcpy(&p[12], src.octets.data(), 4);
  std::memcpy(&p[16], dst.octets.data(), 4);
  p[20] = 0xC3;  // source port 50000
  p[21] = 0x50;
  p[22] = 0x1B;  // destination port 7000
  p[23] = 0x58;
  p[24] = static_cast<std::uint8_t>((size - 20) >> 8);
  p[25] = static_cast<std::uint8_t>(size - 20);
  engine::fix_checksums(p);
  return p;
}

// Two sessions of our WireGuard library with a completed handshake, in memory.
struct SessionPair {
  // Output buffers that the device and the node write into, a and b respectively.
  std::unique_ptr<wg::Tunnel> device, node;
  std::vector<std::uint8_t> a = std::vector<std::uint8_t>(65536),
                            b = std::vector<std::uint8_t>(65536);

  SessionPair() {
    const auto device_key = wg::generate_private_key();
    const auto node_key = wg::generate_private_key();
    wg::PeerConfig d;
    d.private_key = device_key;
    d.peer_public = wg::public_key(node_key);
    d.index = 1;
    wg::PeerConfig n;
    n.private_key = node_key;
    n.peer_public = wg::public_key(device_key);
    n.index = 2;
    // Dereferencing the result takes both creations to succeed.
    device = std::move(*wg::Tunnel::create(std::move(d)));
    node = std::move(*wg::Tunnel::create(std::move(n)));
    // The device writes an initiation into a, the node reads it and writes its response into b,
    // and the device reads that response.
    auto init = device->format_handshake_initiation(a, true);
    auto resp = node->decapsulate(init.bytes, b);
    (void)device->decapsulate(resp.bytes, a);
    // The responder may use its keys once it has seen the initiator's first data packet.
    const auto first = udp_packet(100, kTunnel, kServer);
    auto data = device->encapsulate(first, a);
    (void)node->decapsulate(data.bytes, b);
  }
};

// One tunnelled flow under the key the benchmark packets carry, behind a mutex, so the timed path
// pays for the locking.
struct Table {
  std::mutex mutex;
  engine::FlowTable table;
  engine::FlowKey key{engine::kProtocolUdp, kPc, 50000, kServer, 7000};
  Table() {
    engine::NatInfo nat{kPc, kServer, kServer, 50000, 7000, {}, engine::kProtocolUdp};
    table.insert_tunnel_flow(key, nat, std::make_shared<const std::string>("MapleStory.exe"),
                             engine::Instant{});
  }
};

void Outbound(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  SessionPair sessions;
  Table flows;
  const auto original = udp_packet(size, kPc, kServer);
  std::vector<std::uint8_t> packet = original;
  // The clock is read once, outside the timed loop, so its cost is not counted.
  const auto now = engine::Clock::now();
  for (auto _ : state) {
    std::memcpy(packet.data(), original.data(), size);  // the buffer as captured
    const auto p = engine::parse_packet(packet);
    // The packet carries the same protocol, addresses and ports as the flow inserted in Table, so
    // get finds it and e is not null.
    const engine::FlowKey key{p->protocol, p->src, p->src_port, p->dst, p->dst_port};
    engine::FlowState s;
    {
      // The lock is taken twice, once to read the state and once to account, and the rewrite
      // between them runs unlocked.
      std::lock_guard lock(flows.mutex);
      auto* e = flows.table.get(key);
      e->last_seen = now;
      s = e->state;
    }
    benchmark::DoNotOptimize(s);
    std::memcpy(&packet[12], kTunnel.octets.data(), 4);
    engine::fix_checksums(packet);
    {
      std::lock_guard lock(flows.mutex);
      flows.table.on_outbound(key, p->total_len, std::nullopt, now);
    }
    // The sealed datagram is written into sessions.a.
    auto r = sessions.device->encapsulate(packet, sessions.a);
    benchmark::DoNotOptimize(r.bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void Inbound(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  SessionPair sessions;
  Table flows;
  const auto reply = udp_packet(size, kServer, kTunnel);
  // Datagrams are made ahead in chunks, outside the timing: each may be opened only once.
  constexpr std::size_t kChunk = 4096;
  std::vector<std::vector<std::uint8_t>> datagrams(kChunk);
  // next starts at kChunk so the first pass fills the chunk, and every 4096 passes a fresh chunk
  // is sealed while timing is paused.
  std::size_t next = kChunk;
  const auto now = engine::Clock::now();
  for (auto _ : state) {
    if (next == kChunk) {
      state.PauseTiming();
      for (auto& d : datagrams) {
        auto r = sessions.node->encapsulate(reply, sessions.b);
        d.assign(r.bytes.begin(), r.bytes.end());
      }
      next = 0;
      state.ResumeTiming();
    }
    // Each datagram is opened once, and its plaintext lands in sessions.a.
    auto r = sessions.device->decapsulate(datagrams[next++], sessions.a);
    const auto ip = r.bytes;
    const auto p = engine::parse_packet(ip);
    // The reverse key comes from the reply's source address, which std::get requires to be IPv4,
    // and from its ports. udp_packet gives the reply the same fixed ports as the outbound packet.
    const engine::ReverseKey rk{std::get<Ipv4Address>(p->src), p->src_port, p->dst_port,
                                p->protocol};
    std::optional<engine::NatInfo> nat;
    {
      std::lock_guard lock(flows.mutex);
      nat = flows.table.on_inbound(rk, now, false, p->total_len, std::nullopt);
    }
    // The reply's destination, the tunnel address, is replaced by the local address that NatInfo
    // holds, reversing the outbound rewrite.
    std::memcpy(&ip[16], nat->local_addr.octets.data(), 4);
    // Checksums cover only total_len bytes, so no bytes past the IP packet in the decapsulated
    // buffer enter them.
    engine::fix_checksums(ip.first(static_cast<std::size_t>(p->total_len)));
    benchmark::DoNotOptimize(ip.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void Aead(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> key(crypto_aead_chacha20poly1305_ietf_KEYBYTES, 7);
  std::vector<std::uint8_t> nonce(crypto_aead_chacha20poly1305_ietf_NPUBBYTES, 0);
  // sealed has 16 extra bytes for the Poly1305 tag.
  std::vector<std::uint8_t> plain(size, 0x5A), sealed(size + 16);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // The counter fills nonce bytes 4 to 11 and rises each pass, so no nonce repeats under the
    // key.
    std::memcpy(nonce.data() + 4, &counter, 8);
    ++counter;
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), size, nullptr, 0,
                                              nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Each path runs at 100 and 1400 bytes, a small and a large packet.
BENCHMARK(Outbound)->Arg(100)->Arg(1400);
BENCHMARK(Inbound)->Arg(100)->Arg(1400);
BENCHMARK(Aead)->Arg(100)->Arg(1400);

}  // namespace

int main(int argc, char** argv) {
  // libsodium must be initialised before the benchmarks' calls into it, and a negative result ends
  // the run with status 1.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Per-packet cost of the codec on the tunnelled path: parse, rewrite the source address,
// recompute both checksums. Arg 0 = IP packet length in bytes, arg 1 = protocol.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/codec.h"

namespace {

using namespace pomu::engine;

// Builds an IPv4 packet of the given length: filler bytes, then a header with version 4 and a
// 20-byte header length, big-endian total length at bytes 2 and 3, zero flags and fragment offset,
// and the protocol. For TCP, the data offset byte gives a 20-byte header. The checksums are left
// for fix_checksums to fill.
std::vector<std::uint8_t> make_packet(std::size_t length, std::uint8_t protocol) {
  std::vector<std::uint8_t> p(length);
  for (std::size_t i = 0; i < length; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(length >> 8);
  p[3] = static_cast<std::uint8_t>(length);
  p[6] = p[7] = 0;
  p[9] = protocol;
  if (protocol == kProtocolTcp) p[20 + 12] = 0x50;
  return p;
}

void BM_ParseAndFixChecksums(benchmark::State& state) {
  auto packet = make_packet(static_cast<std::size_t>(state.range(0)),
                            static_cast<std::uint8_t>(state.range(1)));
  // Wraps at 256, so each pass writes a different last source octet.
  std::uint8_t last_octet = 0;
  for (auto _ : state) {
    const auto parsed = parse_packet(packet);
    benchmark::DoNotOptimize(parsed);
    packet[15] = ++last_octet;  // the source rewrite the engine does before fixing
    fix_checksums(packet);
    // ClobberMemory makes the packet's writes count as observed, so the loop keeps them.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  // Byte throughput is the packet length times the number of passes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseAndFixChecksums)
    ->ArgNames({"bytes", "proto"})
    ->Args({100, kProtocolUdp})
    ->Args({1400, kProtocolUdp})
    ->Args({100, kProtocolTcp})
    ->Args({1400, kProtocolTcp});

void BM_ParseOnly(benchmark::State& state) {
  const auto packet = make_packet(static_cast<std::size_t>(state.range(0)), kProtocolTcp);
  for (auto _ : state) benchmark::DoNotOptimize(parse_packet(packet));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseOnly)->ArgName("bytes")->Arg(100)->Arg(1400);

// The packet does not change between passes, so this times the checksum work alone over the same
// bytes.
void BM_FixChecksumsOnly(benchmark::State& state) {
  auto packet = make_packet(static_cast<std::size_t>(state.range(0)), kProtocolTcp);
  for (auto _ : state) {
    fix_checksums(packet);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FixChecksumsOnly)->ArgName("bytes")->Arg(100)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();

// Flow table costs: the capture thread's per-packet work on a known flow (lookup with the
// last-seen/closing update, then the tunnel accounting with TCP timing) and the metrics
// thread's once-a-second snapshot. Arg 0 = number of tunnelled flows in the table.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/flows.h"

namespace {

using namespace pomu::engine;

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

// Each index maps to a distinct key: the source port cycles through 50000 values and the
// destination address moves up by one every 50000 indices. For example, i = 1 and i = 50001 share
// source port 10001 but not the destination. Every fourth key is UDP and the rest are TCP.
FlowKey key_of(std::size_t i) {
  return FlowKey{
      .proto = (i % 4 == 0) ? kUdp : kTcp,
      .src = Ipv4Address{{192, 168, 1, 10}},
      .sport = static_cast<std::uint16_t>(10000 + i % 50000),
      .dst = Ipv4Address::from_u32(0xCB007100u + static_cast<std::uint32_t>(i / 50000)),
      .dport = 443,
  };
}

// `n` tunnelled flows of 40 programs, each with traffic and a measured RTT.
std::vector<FlowKey> fill(FlowTable& table, std::size_t n, Instant now) {
  std::vector<std::shared_ptr<const std::string>> names;
  for (int p = 0; p < 40; ++p)
    names.push_back(std::make_shared<std::string>("program" + std::to_string(p) + ".exe"));
  std::vector<FlowKey> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const FlowKey key = key_of(i);
    NatInfo nat;
    nat.local_addr = std::get<Ipv4Address>(key.src);
    nat.remote_addr = nat.sent_to = std::get<Ipv4Address>(key.dst);
    nat.local_port = key.sport;
    nat.remote_port = key.dport;
    nat.protocol = key.proto;
    // Every flow gets one of the 40 shared name strings by i % 40. This is what makes
    // "program3.exe" own flows 3, 43, 83 and so on in the snapshot benchmark.
    table.insert_tunnel_flow(key, nat, names[i % names.size()], now);
    std::optional<TcpDetails> tcp;
    if (key.proto == kTcp)
      tcp = TcpDetails{.payload_len = 100, .seq = 1, .ack = 1, .syn = false, .ack_flag = true};
    table.on_outbound(key, 140, tcp, now);
    // The reply acknowledges 101, one past the 100 payload bytes sent from seq 1. It arrives 30 ms
    // after the outbound packet and is keyed by the reversed tuple, as a real answer would be.
    if (tcp) tcp->ack = 101;
    table.on_inbound(nat.reverse_key(), now + std::chrono::milliseconds(30), false, 60, tcp);
    keys.push_back(key);
  }
  return keys;
}

void BM_KnownFlowOutbound(benchmark::State& state) {
  FlowTable table;
  Instant now = Clock::now();
  const auto keys = fill(table, static_cast<std::size_t>(state.range(0)), now);
  // Packets of random flows, so the table is not all in the nearest cache.
  std::vector<std::size_t> order(4096);
  // A fixed seed gives every run the same visiting order. The 4096 indices are then reused in a
  // cycle.
  std::mt19937 random(7);
  for (auto& i : order) i = random() % keys.size();
  std::size_t next = 0;
  std::uint32_t seq = 1000;
  for (auto _ : state) {
    const FlowKey& key = keys[order[next++ % order.size()]];
    // Time moves forward 1 µs per packet, so each update sees a later last-seen time.
    now += std::chrono::microseconds(1);
    FlowEntry* entry = table.get(key);
    entry->last_seen = now;
    entry->closing |= false;
    benchmark::DoNotOptimize(entry->state);
    // The sequence number grows by the 1200-byte payload, so successive TCP segments are
    // contiguous.
    seq += 1200;
    const std::optional<TcpDetails> tcp =
        key.proto == kTcp
            ? std::optional(TcpDetails{
                  .payload_len = 1200, .seq = seq, .ack = 1, .syn = false, .ack_flag = true})
            : std::nullopt;
    table.on_outbound(key, 1240, tcp, now);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KnownFlowOutbound)->Arg(16)->Arg(10'000);

void BM_FlowSnapshot(benchmark::State& state) {
  FlowTable table;
  const Instant now = Clock::now();
  fill(table, static_cast<std::size_t>(state.range(0)), now);
  const std::vector<std::string> primary{"program3.exe", "program7.exe"};
  for (auto _ : state) {
    // The snapshot is taken one second after the fill time. The two primary names pick out every
    // flow whose index is 3 or 7 modulo 40.
    FlowSnapshot snapshot = flow_snapshot(table, primary, now + std::chrono::seconds(1));
    benchmark::DoNotOptimize(snapshot);
  }
  // Items are flows visited, so the reported rate is per flow rather than per snapshot.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FlowSnapshot)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_ExpireFlowsNoneIdle(benchmark::State& state) {
  FlowTable table;
  const Instant now = Clock::now();
  fill(table, static_cast<std::size_t>(state.range(0)), now);
  // Every iteration passes the same instant, 5 s after the fill. Nothing changes between calls, so
  // each one walks the whole table.
  for (auto _ : state) expire_flows(table, now + std::chrono::seconds(5));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExpireFlowsNoneIdle)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The tunnel socket's ways of sending a batch of equal-sized datagrams, per datagram, to a
// loopback receiver that never reads (what the system does past the sender's own work is
// the same for all three):
//
//   PerDatagram: one send() each, as the tunnel sent before batching;
//   SendMany:    UdpSocket::send_many, runs of equal sizes as one segmented (GSO) send;
//   Unsegmented: send_many on a socket whose segmented sends the system refuses, so one
//                sendmmsg with one message per datagram.
//
// Arguments: datagram bytes (96: a 64-byte packet's datagram; 1,264: 1,232 bytes'), and
// datagrams per batch (1 is a game's packet alone; 64 a full batch).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/udp_socket.h"

namespace {

using pomu::platform::UdpSocket;

enum class Way { kPerDatagram, kSendMany, kUnsegmented };

void run(benchmark::State& state, Way way) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto batch = static_cast<std::size_t>(state.range(1));
  auto receiver = UdpSocket::create_ipv4();
  auto sender = UdpSocket::create_ipv4();
  if (!receiver || !sender || !receiver->bind({{127, 0, 0, 1}, 0}) ||
      !sender->connect(*receiver->local_endpoint())) {
    state.SkipWithError("no loopback sockets");
    return;
  }
  if (way == Way::kUnsegmented) (void)sender->send_without_checksums_for_testing();
  std::vector<std::vector<std::uint8_t>> datagrams(batch, std::vector<std::uint8_t>(size, 0x5A));
  std::vector<std::span<const std::uint8_t>> spans(datagrams.begin(), datagrams.end());
  for (auto _ : state) {
    if (way == Way::kPerDatagram) {
      for (const auto& d : spans) benchmark::DoNotOptimize(sender->send(d));
    } else {
      benchmark::DoNotOptimize(sender->send_many(spans));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

void PerDatagram(benchmark::State& state) { run(state, Way::kPerDatagram); }
void SendMany(benchmark::State& state) { run(state, Way::kSendMany); }
void Unsegmented(benchmark::State& state) { run(state, Way::kUnsegmented); }

void Sizes(benchmark::internal::Benchmark* b) {
  for (const int size : {96, 1264}) {
    for (const int batch : {1, 8, 64}) b->Args({size, batch});
  }
}

BENCHMARK(PerDatagram)->Apply(Sizes);
BENCHMARK(SendMany)->Apply(Sizes);
BENCHMARK(Unsegmented)->Apply(Sizes);

}  // namespace
BENCHMARK_MAIN();

// The largest reply on the pipe: a `history` reply with 900 per-second samples (fifteen
// minutes), written by the service and read by the client once a second while the
// statistics view is open. Reports time per reply and bytes per second of JSON text.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "records/pipe_messages.h"

namespace {

using namespace pomu::records;

Response history_reply(std::size_t count) {
  response::History history;
  history.samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    double s = static_cast<double>(i);
    Sample sample;
    sample.t_ms = 1765700000000 + i * 1000;
    // Realistic fractional values: shortest text is as long as it gets in real replies.
    if (i % 97 != 40) sample.node_ping = static_cast<float>(130.5 + std::sin(s / 7) * 1.1);
    sample.game_ping = static_cast<float>(141.25 + std::sin(s / 2.3) * 2.7);
    sample.loss = i % 211 == 40 ? 3.3333333f : 0.0f;
    sample.jitter = static_cast<float>(0.8 + std::fabs(std::sin(s / 3)) * 0.9);
    sample.rx_bps = 184000.0 + std::sin(s / 5) * 23456.789;
    sample.tx_bps = 52000.0 + std::cos(s / 5) * 8765.4321;
    history.samples.push_back(sample);
  }
  return history;
}

void BM_EncodeHistory900(benchmark::State& state) {
  Response reply = history_reply(900);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = encode_response(reply);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_DecodeHistory900(benchmark::State& state) {
  std::string text = encode_response(history_reply(900));
  for (auto _ : state) {
    auto reply = decode_response(text);
    if (!reply) state.SkipWithError("history reply was refused");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_EncodeHistory900)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeHistory900)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

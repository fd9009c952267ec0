// Round trip of one `state` request over the service's socket: connect, send the line,
// the server reads and decodes it, a handler has the core answer, the reply is encoded,
// sent and decoded by the client. Reports the median and the 99th percentile of single
// round trips besides Google Benchmark's mean. The argument is the number of silent
// connections another user (nobody; needs root) holds open meanwhile.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "ipc/pipe_request.h"
#include "ipc/pipe_server.h"
#include "ipc/tests/other_user_clients.h"
#include "service/core.h"

namespace {

void BM_StateRoundTrip(benchmark::State& state) {
  char pattern[] = "/tmp/pomu-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path dir = pattern;
  pomu::ipc::PipeServerOptions options{.path = dir / "run" / "pomu-service"};
  auto core = pomu::service::Core::load(
      pomu::service::DataDir::open(dir / "data"), false, pomu::service::default_settings(),
      pomu::service::CoreSystem::real(pomu::service::default_settings()));
  std::jthread server([&](std::stop_token stop) {
    (void)pomu::ipc::pipe_server(
        [core](const pomu::records::Request& request,
               const pomu::platform::PeerCredentials& asker) {
          return core->handle(request, asker);
        },
        options, stop);
  });
  for (int i = 0; i < 1000 && !std::filesystem::exists(options.path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const int silent_count = static_cast<int>(state.range(0));
  if (silent_count > 0 && ::geteuid() != 0) {
    state.SkipWithError("needs root to act as another user");
    server.request_stop();
    server.join();
    std::filesystem::remove_all(dir);
    return;
  }
  ::chmod(dir.c_str(), 0711);
  std::optional<pomu::ipc::testing::OtherUserClients> silent;
  if (silent_count > 0) silent.emplace(options.path, silent_count);

  std::vector<double> micros;
  micros.reserve(100'000);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = pomu::ipc::pipe_request(pomu::records::request::State{}, options.path);
    const auto end = std::chrono::steady_clock::now();
    if (!reply) {
      state.SkipWithError(reply.error().chain().c_str());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  silent.reset();
  server.request_stop();
  server.join();
  std::filesystem::remove_all(dir);

  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_StateRoundTrip)
    ->Arg(0)
    ->Arg(2'000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

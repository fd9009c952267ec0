// Per-packet cost of our WireGuard data path against its floor, the bare libsodium
// ChaCha20-Poly1305 seal/open of the same size, and the cost of a whole handshake. After
// the usual Google Benchmark table it prints the ratios; the goal is encapsulate within
// 1.3x of the bare seal at 1,420 bytes.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "wireguard/tunnel.h"

namespace {

using namespace pomu::wg;
using Bytes = std::vector<std::uint8_t>;

// The three packet sizes every throughput benchmark runs with; print_ratios walks the same list,
// so a size added here also gets a row in the ratio table.
constexpr std::int64_t kSizes[] = {64, 512, 1420};

// A buffer of `size` bytes that starts like an IPv4 header: 0x45 is version 4 with a five-word
// header, and bytes 2 and 3 hold the total length big-endian, so 1420 gives 0x05 then 0x8C.
Bytes ipv4_packet(std::size_t size) {
  Bytes p(size, 0xAB);
  p[0] = 0x45;
  p[2] = std::uint8_t(size >> 8);
  p[3] = std::uint8_t(size);
  return p;
}

// Two tunnels that know each other's public keys, with one output buffer each, sized for the
// largest datagram and reused by every call.
struct Pair {
  SecretKey key_a = generate_private_key();
  SecretKey key_b = generate_private_key();
  std::unique_ptr<Tunnel> a =
      Tunnel::create(PeerConfig{key_a, public_key(key_b), std::nullopt, std::nullopt, 1}).value();
  std::unique_ptr<Tunnel> b =
      Tunnel::create(PeerConfig{key_b, public_key(key_a), std::nullopt, std::nullopt, 2}).value();
  Bytes out_a = Bytes(kMaxDatagramSize);
  Bytes out_b = Bytes(kMaxDatagramSize);

  // Returns false if any step did not give what the protocol expects.
  bool handshake() {
    // a starts; b answers the initiation and a answers that response. The handshake counts as
    // complete only when b takes a's answer with nothing more to send.
    auto init = a->format_handshake_initiation(out_a, true);
    auto resp = b->decapsulate(init.bytes, out_b);
    auto confirm = a->decapsulate(resp.bytes, out_a);
    auto done = b->decapsulate(confirm.bytes, out_b);
    return resp.kind == TunnelResult::Kind::kWriteToNetwork &&
           confirm.kind == TunnelResult::Kind::kWriteToNetwork &&
           done.kind == TunnelResult::Kind::kDone;
  }
};

void BareSeal(benchmark::State& state) {
  const auto size = std::size_t(state.range(0));
  // The tag goes in the 16 bytes after the data, and the data is sealed in place; the key is fixed
  // filler because only the cost is measured.
  Bytes key(32, 7), nonce(12, 0), buffer(size + 16, 1);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // The counter fills the nonce's last 8 bytes, so no two seals in a run share a nonce.
    std::memcpy(nonce.data() + 4, &counter, 8);
    ++counter;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buffer.data(), buffer.data() + size, nullptr,
                                                       buffer.data(), size, nullptr, 0, nullptr,
                                                       nonce.data(), key.data());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void BareOpen(benchmark::State& state) {
  const auto size = std::size_t(state.range(0));
  Bytes key(32, 7), nonce(12, 0), sealed(size + 16, 1), plain(size);
  // One seal up front gives a ciphertext and tag that verify, so every iteration opens that same
  // datagram successfully.
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), size, nullptr, 0,
                                            nullptr, nonce.data(), key.data());
  for (auto _ : state) {
    const int rc = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
        plain.data(), nullptr, sealed.data(), size, sealed.data() + size, nullptr, 0, nonce.data(),
        key.data());
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void Encapsulate(benchmark::State& state) {
  Pair pair;
  // Encapsulation needs the session the handshake sets up, so a failed handshake skips the run
  // rather than timing the failure.
  if (!pair.handshake()) {
    state.SkipWithError("handshake failed");
    return;
  }
  const Bytes packet = ipv4_packet(std::size_t(state.range(0)));
  for (auto _ : state) {
    auto r = pair.a->encapsulate(packet, pair.out_a);
    benchmark::DoNotOptimize(r.bytes.data());
  }
  // Throughput counts the inner packet's bytes, not the datagram's, which matches what the bare
  // seal counts.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void Decapsulate(benchmark::State& state) {
  Pair pair;
  if (!pair.handshake()) {
    state.SkipWithError("handshake failed");
    return;
  }
  const Bytes packet = ipv4_packet(std::size_t(state.range(0)));
  // Every datagram may be accepted once (replay window), so they are made in batches
  // outside the timed part.
  constexpr std::size_t kBatch = 4096;
  std::vector<Bytes> batch(kBatch);
  // Starting at kBatch makes the first iteration fill the batch; after that it refills every 4096
  // iterations.
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (auto& d : batch) {
        auto r = pair.a->encapsulate(packet, pair.out_a);
        // Copied out because the next encapsulate overwrites out_a.
        d.assign(r.bytes.begin(), r.bytes.end());
      }
      next = 0;
      state.ResumeTiming();
    }
    auto r = pair.b->decapsulate(batch[next++], pair.out_b);
    benchmark::DoNotOptimize(r.bytes.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void Handshake(benchmark::State& state) {
  Pair pair;
  for (auto _ : state) {
    // Keep the peer's initiation flood guard (one per 20 ms) out of the way: every
    // iteration uses a fresh responder, made outside the timed part.
    state.PauseTiming();
    // Only b is replaced; a keeps its state, and each timed part covers all four steps of
    // handshake().
    pair.b = Tunnel::create(
                 PeerConfig{pair.key_b, public_key(pair.key_a), std::nullopt, std::nullopt, 2})
                 .value();
    state.ResumeTiming();
    if (!pair.handshake()) state.SkipWithError("handshake failed");
  }
}

// Each size becomes its own run named like BareSeal/1420, which is the name RatioReporter::get
// looks up.
BENCHMARK(BareSeal)->ArgsProduct({{std::begin(kSizes), std::end(kSizes)}});
BENCHMARK(Encapsulate)->ArgsProduct({{std::begin(kSizes), std::end(kSizes)}});
BENCHMARK(BareOpen)->ArgsProduct({{std::begin(kSizes), std::end(kSizes)}});
BENCHMARK(Decapsulate)->ArgsProduct({{std::begin(kSizes), std::end(kSizes)}});
BENCHMARK(Handshake)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregate rows and runs that ended with an error are not kept, so such a size reads as 0
      // in the ratio table.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\n%-6s %10s %12s %7s %10s %12s %7s\n", "bytes", "seal ns", "encap ns", "ratio",
                "open ns", "decap ns", "ratio");
    for (auto size : kSizes) {
      const double seal = get("BareSeal", size), encap = get("Encapsulate", size);
      const double open = get("BareOpen", size), decap = get("Decapsulate", size);
      std::printf("%-6lld %10.1f %12.1f %6.2fx %10.1f %12.1f %6.2fx\n",
                  static_cast<long long>(size), seal, encap, encap / seal, open, decap,
                  decap / open);
    }
    const double ratio = get("Encapsulate", 1420) / get("BareSeal", 1420);
    std::printf("goal: encapsulate within 1.30x of the bare seal at 1420 bytes: %.2fx %s\n", ratio,
                ratio <= 1.3 ? "(met)" : "(NOT met)");
  }

 private:
  // Time per iteration in the run's own unit (nanoseconds for the sized benchmarks), or 0 when no
  // such run was kept.
  double get(const std::string& name, std::int64_t size) const {
    const auto it = ns_.find(name + "/" + std::to_string(size));
    return it == ns_.end() ? 0 : it->second;
  }
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // libsodium must be initialised before the bare seal and open run; if it fails, the program
  // returns 1 before any benchmark.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Runs after all benchmarks, so every time the table needs has been collected.
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

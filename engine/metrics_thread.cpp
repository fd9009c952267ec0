/*
 * Runs the engine's metrics thread: metrics_loop wakes every 100 ms to drive the tunnel's timers
 * and on every tenth wake calls metrics_second. That step reads the handshake age, sends a probe,
 * decides link assist, snapshots flows, derives rates and writes status and history, each under
 * its own lock. Every third second it checks whether the endpoint's route moved to another
 * interface, ending the run if so, and every fifth it logs a status line; MetricsRun carries the
 * step count and last totals between seconds.
 */
#include "engine/metrics_thread.h"

#include <thread>
#include <utility>

#include "base/log.h"
#include "engine/shared.h"

namespace pomu::engine {

namespace {

spdlog::logger& engine_log() {
  // Looked up once; the local static is initialised once even when several threads reach it.
  static const auto logger = log::get("pomu_engine::engine");
  return *logger;
}

std::string ms_or_dash(const std::optional<float>& v) {
  // Rounds to whole milliseconds, so 23.6 prints "24ms"; no value prints "-".
  return v ? fmt::format("{:.0f}ms", *v) : std::string("-");
}

void check_network(EngineShared& s) {
  const auto now_guid = s.system.best_interface_guid(s.endpoint->address);
  if (!now_guid || *now_guid == s.interface_guid) return;  // a failed lookup is no change
  engine_log().warn("network changed: {} -> {}", s.interface_guid, *now_guid);
  // The end reason is stored before stop_run is called.
  s.end.with([](SessionEnd& e) { e.reason = SessionEnd::NetworkChanged{}; });
  stop_run(s);
}

void log_status_line(EngineShared& s) {
  // A fresh instant: the second's own reading is older by the work done since.
  const Instant now = s.system.now();
  s.flows.with([&](FlowTable& t) { expire_flows(t, now); });
  const auto [tunnelled, tracked] = s.flows.with([](FlowTable& t) {
    return std::pair{t.tunnelled_flows(), t.tracked_flows()};
  });
  const auto st = s.status.with([](records::SessionStatus& v) { return v; });
  // Flow expiry above runs whether or not info is logged; only the formatting is skipped.
  if (!engine_log().should_log(spdlog::level::info)) return;
  const auto& c = s.counters;
  engine_log().info(
      "{} node={} game={} loss={:.0f}% jitter={:.1f} | flows tunnel={} tracked={} | pkts "
      "out={} in={} direct={} | miss={} unmatched={} frag={} reset={}",
      state_name(st.state), ms_or_dash(st.node_ping), ms_or_dash(st.game_ping), st.loss, st.jitter,
      tunnelled, tracked, c.out.load(), c.in.load(), c.direct.load(), c.miss.load(),
      c.unmatched.load(), c.frag.load(), c.reset.load());
}

}  // namespace

void metrics_second(EngineShared& s, MetricsRun& run, Instant now, std::uint64_t t_ms) {
  // Pre-increment makes the first step second 1, so the network check first runs at second 3 and
  // the status line at second 5.
  const std::uint64_t second = ++run.seconds;
  std::optional<std::uint64_t> handshake_age_s;
  if (s.tunnel) {
    if (const auto since = s.tunnel->stats()) {
      handshake_age_s = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(*since).count());
    }
  }

  struct ProbeFigures {
    std::optional<float> node_ping;
    float loss, jitter;
    bool last_five_lost;
    std::size_t lost;
  };
  // The probe goes out under the tracker lock, so its reply can never be matched before
  // the probe is recorded as pending.
  const ProbeFigures probe = s.probes.with([&](ProbeTracker& t) {
    t.expire(now);
    // Without a handshake age (no tunnel, or no stats yet) no probe goes out, but figures from
    // earlier probes are still read.
    if (handshake_age_s) {
      const auto sequence = t.start_probe(now);
      s.tunnel->send(build_probe_packet(s.tunnel_address.octets, s.node_address.octets, sequence));
    }
    return ProbeFigures{t.node_ping(), t.loss_percent(), t.jitter(), t.last_five_lost(),
                        t.lost_in_window()};
  });

  const bool wanted =
      s.assist.with([&](LinkAssistState& a) { return decide_link_assist(a, probe.lost, now); });
  // Active needs both the decision and the link_assist setting; exchange returns the previous
  // value, so the line is logged only on a change.
  const bool active = wanted && s.link_assist.load();
  if (s.link_assist_active.exchange(active) != active &&
      engine_log().should_log(spdlog::level::info)) {
    engine_log().info("link assist {} ({}/{} probes lost)", active ? "on" : "off", probe.lost,
                      kProbeWindow);
  }

  auto snapshot = s.flows.with([&](FlowTable& t) { return flow_snapshot(t, s.primary, now); });
  // Byte totals become bits per second over the one-second step: last 1,000 and now 2,250 give
  // 10,000. A total below the last gives 0 instead of an unsigned wrap.
  const double rx_bps = snapshot.total_rx >= run.last_rx
                            ? static_cast<double>(snapshot.total_rx - run.last_rx) * 8
                            : 0;
  const double tx_bps = snapshot.total_tx >= run.last_tx
                            ? static_cast<double>(snapshot.total_tx - run.last_tx) * 8
                            : 0;

  s.status.with([&](records::SessionStatus& st) {
    st.state = next_session_state(st.state, handshake_age_s, probe.last_five_lost);
    st.node_ping = probe.node_ping;
    st.game_ping = snapshot.game_ping;
    st.loss = probe.loss;
    st.jitter = probe.jitter;
    st.rx_bps = rx_bps;
    st.tx_bps = tx_bps;
    st.rx_total = snapshot.total_rx;
    st.tx_total = snapshot.total_tx;
    st.since_handshake_s = handshake_age_s;
    st.assist_active = active;
    st.processes = std::move(snapshot.processes);
    st.flows = std::move(snapshot.flows);
    st.unidentified = s.counters.miss.load();
  });
  s.history.with([&](HistoryRing<records::Sample>& h) {
    h.push(records::Sample{t_ms, probe.node_ping, snapshot.game_ping, probe.loss, probe.jitter,
                           rx_bps, tx_bps});
  });

  if (second % 3 == 0 && s.endpoint) check_network(s);
  if (second % 5 == 0) log_status_line(s);
  // Saved last, so the next second's rates are taken against this second's totals.
  run.last_tx = snapshot.total_tx;
  run.last_rx = snapshot.total_rx;
}

void metrics_loop(EngineShared& s) {
  // A run already stopped returns before any step.
  if (!s.running->load()) return;
  MetricsRun run;
  for (std::uint64_t step = 1;; ++step) {
    // Sleeping first makes ten steps about one second plus the work done; the running flag is read
    // after each wake, so a stop ends the loop within one more wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (s.tunnel) s.tunnel->tick_timers();
    if (step % 10 == 0) metrics_second(s, run, s.system.now(), unix_millis_now());
    if (!s.running->load()) return;
  }
}

}  // namespace pomu::engine

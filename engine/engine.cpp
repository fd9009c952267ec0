#include "engine/engine.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "base/debug_text.h"
#include "base/log.h"
#include "engine/capture.h"
#include "engine/metrics_thread.h"
#include "engine/shared.h"
#include "platform/threads.h"

namespace pomu::engine {
namespace {

constexpr const char* kDriverName = "NDISRD";
// Where the route to the internet is looked up when there is no node to route to.
constexpr Ipv4Address kRouteProbeWithoutTunnel{{1, 1, 1, 1}};
constexpr std::uint16_t kMssWithoutTunnel = 1380;

spdlog::logger& engine_log() {
  static const auto logger = log::get("pomu_engine::engine");
  return *logger;
}

records::SessionStatus initial_status(const EngineConfig& config, std::uint64_t started_ms,
                                      const std::string& guid) {
  records::SessionStatus st;
  st.game_id = config.game_id;
  st.state = records::SessionState::Connecting;
  st.started_ms = started_ms;
  st.adapter_name = guid;
  return st;
}

// The capture and receive threads sleep between a game's packets and must handle each at
// once: on a busy PC a woken thread could otherwise wait milliseconds for a processor.
void favour_packet_thread(const char* name) {
  platform::name_this_thread(fmt::format("pomu-{}", name).c_str());
  if (auto r = platform::favour_wake_up_latency(); !r) {
    engine_log().debug("{} thread keeps the usual scheduling: {}", name, r.error());
  }
}

void run_capture(const std::shared_ptr<EngineShared>& s) {
  favour_packet_thread("capture");
  if (auto r = capture_loop(*s); !r) {
    engine_log().error("capture failed: {:#}", r.error());
    s->end.with([&](SessionEnd& e) { e.reason = SessionEnd::Failed{r.error().chain()}; });
  }
  s->capture_began.raise();  // also when it never began
  // The other threads wind down with the capture.
  stop_run(*s);
}

}  // namespace

void stop_run(EngineShared& s) {
  s.running->store(false);
  s.capture_wake.with([](platform::Event*& e) {
    if (e) (void)e->set();
  });
  if (s.tunnel) s.tunnel->wake_threads();
}

Ipv4Address node_address_of(Ipv4Address tunnel_address) {
  tunnel_address.octets[3] = 1;
  return tunnel_address;
}

Result<Engine> Engine::start(EngineConfig config, EngineSystem system) {
  auto driver = FilterDriver::open(kDriverName);
  if (!driver) {
    return fail(driver_open_error(driver.error()));
  }
  const Ipv4Address route_probe =
      config.tunnel ? config.tunnel->endpoint.address : kRouteProbeWithoutTunnel;
  auto guid = system.best_interface_guid(route_probe);
  if (!guid) return fail(std::move(guid.error()));
  auto adapters = driver->bound_adapters();
  if (!adapters) return fail(std::move(adapters.error()));
  const AdapterInfo* chosen = nullptr;
  for (const auto& a : *adapters) {
    if (a.name.find(*guid) != std::string::npos) {
      chosen = &a;
      break;
    }
  }
  if (!chosen) return fail(fmt::format("internet adapter {} is not bound to the driver", *guid));
  engine_log().info("adapter: {}", chosen->name);
  const std::uint64_t adapter = chosen->handle;

  std::unique_ptr<WgTunnel> tunnel;
  if (config.tunnel) {
    auto t = WgTunnel::create(*config.tunnel);
    if (!t) return fail(std::move(t.error()));
    tunnel = std::move(*t);
  }
  const std::uint64_t started_ms = config.started_ms.value_or(unix_millis_now());

  auto s = std::make_shared<EngineShared>(std::move(*driver));
  s->tunnel = std::move(tunnel);
  s->adapter = adapter;
  s->interface_guid = *guid;
  if (config.tunnel) {
    s->endpoint = config.tunnel->endpoint;
    s->tunnel_address = config.tunnel->address;
    s->node_address = node_address_of(config.tunnel->address);
    s->mss = static_cast<std::uint16_t>(config.tunnel->mtu > 40 ? config.tunnel->mtu - 40 : 0);
    s->dns = config.tunnel->dns;
  } else {
    s->mss = kMssWithoutTunnel;
  }
  s->matcher = std::move(config.matcher);
  s->primary = std::move(config.primary);
  s->observe_only = config.observe_only;
  s->log_flows = config.log_flows;
  s->system = std::move(system);
  s->link_assist.store(config.link_assist);
  s->status.with(
      [&](records::SessionStatus& st) { st = initial_status(config, started_ms, *guid); });

  Engine engine;
  engine.shared_ = s;
  try {
    if (s->tunnel) {
      engine.threads_.emplace_back([s] {
        favour_packet_thread("receive");
        // Each received batch of replies goes into the stack with one driver request.
        InjectBatch batch(s->driver, s->adapter);
        tunnel_receive_loop(
            *s->tunnel, *s->running,
            [&](std::span<std::uint8_t> packet) { handle_inbound(*s, packet, &batch); },
            [&] { batch.flush(); });
      });
      engine.threads_.emplace_back([s] { delayed_send_loop(*s->tunnel, *s->running); });
    }
    engine.threads_.emplace_back([s] { metrics_loop(*s); });
    engine.capture_ = std::thread([s] { run_capture(s); });
  } catch (const std::system_error& e) {
    // The run cannot work without all of its threads.
    engine.join_all();
    return fail(Error("cannot start an engine thread", {e.what()}));
  }
  // Diverting begins when start returns: the caller (the session, then the game) must not
  // race a capture thread that a busy machine has not run yet. The bound only keeps a
  // stalled machine from holding the session forever.
  if (!s->capture_began.wait_for(kCaptureStartWait)) {
    engine_log().warn("the capture has not begun within {} s", kCaptureStartWait.count() / 1000);
  }
  return engine;
}

void Engine::join_all() {
  if (!shared_) return;
  stop_run(*shared_);
  if (capture_.joinable()) capture_.join();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

Engine::~Engine() { join_all(); }

Engine& Engine::operator=(Engine&& other) noexcept {
  if (this != &other) {
    // Moving over a joinable thread would terminate the process.
    join_all();
    threads_ = std::move(other.threads_);
    capture_ = std::move(other.capture_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

SessionEnd Engine::stop() && {
  join_all();
  SessionEnd end = shared_->end.with([](SessionEnd& e) { return e; });
  shared_.reset();
  return end;
}

records::SessionStatus Engine::status() const {
  return shared_->status.with([](records::SessionStatus& st) { return st; });
}

std::vector<records::Sample> Engine::history() const {
  return shared_->history.with([](HistoryRing<records::Sample>& h) { return h.copy(); });
}

void Engine::set_link_assist(bool on) { shared_->link_assist.store(on); }
bool Engine::is_running() const { return shared_->running->load(); }
bool Engine::link_assist_active() const { return shared_->link_assist_active.load(); }

}  // namespace pomu::engine

auto fmt::formatter<pomu::engine::SessionEnd>::format(const pomu::engine::SessionEnd& end,
                                                      fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  using pomu::engine::SessionEnd;
  if (end.is_stopped()) return fmt::format_to(ctx.out(), "Stopped");
  if (end.is_network_changed()) return fmt::format_to(ctx.out(), "NetworkChanged");
  return fmt::format_to(ctx.out(), "Failed({})", pomu::debug_quoted(end.failed()->text));
}

#pragma once

// One engine run: `Engine::start` opens the packet-filter driver, chooses the adapter that
// carries the route to the relay node, creates the tunnel and starts the threads;
// `Engine::stop` ends them and reports why the run ended.
//
// Threads (started in this order): tunnel receive and delayed send (with a tunnel only),
// metrics, capture. They share one `EngineShared` (engine/shared.h), where each lock guards
// one structure; none is held while another is taken, except that the metrics thread sends
// each probe through the tunnel (peer lock) while it holds the probe-tracker lock.

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"
#include "engine/config.h"
#include "engine/system.h"
#include "records/status.h"

namespace pomu::engine {

struct EngineShared;  // engine/shared.h

class Engine {
 public:
  static Result<Engine> start(EngineConfig config, EngineSystem system = EngineSystem::real());

  Engine(Engine&&) noexcept = default;
  // Ends the run this handle held (as its destructor would) before taking the other one.
  Engine& operator=(Engine&& other) noexcept;
  ~Engine();

  // Ends the run and waits for every thread; returns the recorded end reason.
  SessionEnd stop() &&;

  records::SessionStatus status() const;
  std::vector<records::Sample> history() const;
  void set_link_assist(bool on);
  bool is_running() const;
  bool link_assist_active() const;

 private:
  Engine() = default;
  void join_all();

  std::vector<std::thread> threads_;  // tunnel receive, delayed send, metrics
  std::thread capture_;
  std::shared_ptr<EngineShared> shared_;
};

// The node address of a tunnel address: the same first three octets, last octet 1.
Ipv4Address node_address_of(Ipv4Address tunnel_address);

}  // namespace pomu::engine

/*
 * Dispatches the service executable's verbs and runs the process-level life around the core. run
 * and console both go through start_service, which starts the core with its supervisor thread and
 * then a pipe server thread that forwards each request to Core::handle. run waits for the service
 * manager's stop and console sleeps for a given time; both then shut the core down and stop the
 * pipe server. The other verbs act on the installed service or talk to a running one over the
 * pipe, and main_entry turns any failed verb into an error report on standard error with exit code
 * 1.
 */
#include "service/cli.h"

#include <charconv>
#include <cstdio>
#include <thread>

#include "base/log.h"
#include "ipc/pipe_request.h"
#include "ipc/pipe_server.h"
#include "platform/service_manager.h"
#include "service/cli_install_driver.h"
#include "service/core.h"
#include "service/logging.h"
#include "service/service_control.h"
#include "service/settings.h"

namespace pomu::service {
namespace {

using namespace std::chrono_literals;

// Writes the text and a newline to standard output and flushes at once, so the output appears even
// when standard output is piped.
void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The core and its threads: the supervisor first, then the pipe server, which has the core
// answer each request.
std::shared_ptr<Core> start_service(bool console_mode, Settings settings) {
  auto core = start_core(console_mode, std::move(settings));
  // The server lambda holds its own shared_ptr to the core, keeping the core alive for as long as
  // that thread runs.
  start_service_thread(*core, "pipe server", [core] {
    ipc::run_pipe_server(
        [core](const records::Request& request, const platform::PeerCredentials& asker) {
          return core->handle(request, asker);
        });
  });
  return core;
}

// The service's life under the service manager: running, stop requested, stopped.
// A failing report ends it at once (logged); the process then ends normally.
void service_main(platform::StopSignal& stop, Settings settings) {
  const auto logger = log::get("pomu_service");
  // Readiness is reported before the core starts; if that report fails, no core is started at all.
  if (auto ready = platform::notify_service_manager("READY=1"); !ready) {
    logger->error("service failed: {:#}", ready.error());
    return;
  }
  auto core = start_service(false, std::move(settings));
  // Blocks until the service manager asks the service to stop.
  stop.wait();
  // EXTEND_TIMEOUT_USEC is in microseconds, so 5000000 asks for five more seconds to finish the
  // shutdown.
  if (auto stopping = platform::notify_service_manager("STOPPING=1\nEXTEND_TIMEOUT_USEC=5000000");
      !stopping) {
    logger->error("service failed: {:#}", stopping.error());
    return;
  }
  core->shutdown();
}

Result<void> run_verb() {
  init_logging(true);
  if (!platform::started_by_service_manager()) {
    return fail(
        "run this through the Windows service manager, or use `console`: not started by the "
        "service manager");
  }
  auto settings = load_settings();
  if (!settings) return fail(settings.error());
  // The stop control must be set up before the core starts any thread.
  auto stop = platform::StopSignal::install();
  if (!stop) {
    log::get("pomu_service")->error("service failed: {:#}", stop.error());
    // A stop-control failure is only logged and returns success, so the process exits with 0 and
    // prints no error report.
    return {};
  }
  service_main(*stop, std::move(*settings));
  // Runs once service_main returns, whether it shut the core down or gave up after a failed
  // report.
  ipc::stop_pipe_server();
  return {};
}

// Sleeps for the given seconds, or for ever when none are given. Example: 100000 seconds is one
// sleep of 86400 and then one of 13600, and zero does not sleep at all. With no value, left starts
// at UINT64_MAX and is never reduced, so the loop never ends.
void sleep_seconds(std::optional<std::uint64_t> seconds) {
  // sleep_for cannot take "for ever" (it would overflow), so wait in days.
  constexpr std::uint64_t kDay = 86'400;
  for (std::uint64_t left = seconds.value_or(UINT64_MAX); left > 0;) {
    const std::uint64_t step = left < kDay ? left : kDay;
    std::this_thread::sleep_for(std::chrono::seconds(step));
    if (seconds) left -= step;
  }
}

Result<void> console_verb(std::span<const std::string> args) {
  init_logging(false);
  auto settings = load_settings();
  if (!settings) return fail(settings.error());
  auto core = start_service(true, std::move(*settings));
  // An absent or unreadable duration keeps the console running until the process is killed.
  sleep_seconds(console_seconds(args));
  core->shutdown();
  ipc::stop_pipe_server();
  return {};
}

Result<void> ctl_verb(std::span<const std::string> args) {
  // args[0] is the program and args[1] is "ctl", so the JSON request must be in args[2].
  if (args.size() < 3) return fail("usage: ctl <json>");
  auto request = records::decode_request(std::string_view(args[2]));
  if (!request) return fail(request.error().to_error());
  auto response = ipc::pipe_request(*request);
  if (!response) return fail(response.error());
  print_line(records::encode_response(*response, records::JsonForm::Pretty));
  return {};
}

// Binds the driver wait to the real pipe, the steady clock and the thread sleep.
Result<void> install_driver_verb() {
  DriverWait wait{
      .request = [](const records::Request& r) { return ipc::pipe_request(r); },
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
  auto version = install_driver(wait);
  if (!version) return fail(version.error());
  print_line(fmt::format("driver ready: {}", debug_text(*version)));
  return {};
}

}  // namespace

// Accepts "30" and "+30". The first-digit check rejects "-5", " 5" and an empty text before
// from_chars runs, and trailing text such as "5s" rejects the whole value.
std::optional<std::uint64_t> console_seconds(std::span<const std::string> args) {
  if (args.size() < 3) return std::nullopt;
  std::string_view text = args[2];
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The longest wait is the largest signed 64-bit number of seconds.
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return value;
}

Result<void> service_entry(std::span<const std::string> args) {
  // No verb at all means run, which is how the service manager starts the process.
  const std::string verb = args.size() > 1 ? args[1] : "run";
  if (verb == "run") return run_verb();
  if (verb == "console") return console_verb(args);
  if (verb == "install") {
    // Install and uninstall errors are returned unchanged for main_entry to report.
    if (auto installed = install_service(); !installed) return installed;
    print_line(fmt::format("installed and started {}", kServiceName));
    return {};
  }
  if (verb == "uninstall") {
    auto removed =
        uninstall_service([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    if (!removed) return removed;
    print_line(fmt::format("removed {}", kServiceName));
    return {};
  }
  if (verb == "install-driver") return install_driver_verb();
  if (verb == "ctl") return ctl_verb(args);
  return fail(
      fmt::format("unknown command: {} (run, console, install, install-driver, uninstall)", verb));
}

// Example: an error "x" with causes "a" and "b" gives "Error: x\na\nb\n".
std::string error_report(const Error& error) {
  std::string text = "Error: " + error.message() + "\n";
  for (const auto& cause : error.causes()) text += cause + "\n";
  return text;
}

int main_entry(std::span<const std::string> args) {
  auto result = service_entry(args);
  if (result) return 0;
  const std::string report = error_report(result.error());
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace pomu::service

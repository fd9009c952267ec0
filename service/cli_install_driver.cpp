/*
 * Drives the install-driver verb in two phases through the DriverWait callbacks. First it sends
 * InstallDriver until the service answers. Then it polls State once a second until the driver
 * shows as installed, the install ends in failure, or two minutes pass.
 */
#include "service/cli_install_driver.h"

#include "base/debug_text.h"

namespace pomu::service {

using namespace std::chrono_literals;

Result<std::optional<std::string>> install_driver(const DriverWait& wait) {
  // Up to 30 tries with a 500 ms sleep after each failed one, about 15 seconds in all.
  constexpr int kAttempts = 30;
  bool accepted = false;
  for (int attempt = 0; attempt < kAttempts && !accepted; ++attempt) {
    // Any reply, an error reply too, means the service has the request.
    if (wait.request(records::request::InstallDriver{})) {
      accepted = true;
    } else {
      wait.sleep(500ms);
    }
  }
  if (!accepted) return fail("the service is not answering");

  const auto start = wait.now();
  for (;;) {
    if (wait.now() - start >= 120s) {
      return fail(fmt::format("still installing after {}s; the service will finish it", 120));
    }
    auto reply = wait.request(records::request::State{});
    // Failed exchanges and replies other than State are ignored, and polling simply continues.
    if (reply) {
      if (const auto* state = std::get_if<records::response::State>(&*reply)) {
        const records::AppState& app = state->state;
        if (app.driver.installed) return app.driver.version;
        // During the first three seconds, a state that is neither installed nor installing is not
        // yet taken as a failure.
        if (!app.driver_installing && wait.now() - start > 3s) {
          return fail(fmt::format("driver install failed: {}", debug_text(app.last_error)));
        }
      }
    }
    wait.sleep(1s);
  }
}

std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return fmt::format("Some({})", debug_quoted(*text));
}

}  // namespace pomu::service

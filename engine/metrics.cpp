#include "engine/metrics.h"

namespace pomu::engine {

bool decide_link_assist(LinkAssistState& state, std::size_t lost, Instant now) {
  if (lost >= 2) {
    state.wanted = true;
    state.quiet_since.reset();
  } else if (lost == 1) {
    // One loss in the window restarts the quiet stretch without switching anything.
    state.quiet_since.reset();
  } else if (state.wanted) {
    if (!state.quiet_since) state.quiet_since = now;
    if (now > *state.quiet_since && now - *state.quiet_since >= kLinkAssistQuiet) {
      state.wanted = false;
      state.quiet_since.reset();
    }
  }
  return state.wanted;
}

}  // namespace pomu::engine

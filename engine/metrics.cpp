/*
 * Makes the metrics thread's per-second decisions: link assist with a 120 s loss-free hold, the
 * next session state from handshake age and recent probe losses, and the printable state name.
 */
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
    // The quiet stretch starts at the first loss-free second; begun at 10 s, assist is dropped at
    // the first second at or after 130 s.
    if (now > *state.quiet_since && now - *state.quiet_since >= kLinkAssistQuiet) {
      state.wanted = false;
      state.quiet_since.reset();
    }
  }
  return state.wanted;
}

records::SessionState next_session_state(records::SessionState previous,
                                         std::optional<std::uint64_t> handshake_age_s,
                                         bool last_five_lost) {
  using records::SessionState;
  if (handshake_age_s && *handshake_age_s < kHandshakeFreshS && !last_five_lost) {
    return SessionState::Connected;
  }
  return previous == SessionState::Connecting ? SessionState::Connecting
                                              : SessionState::Reconnecting;
}

const char* state_name(records::SessionState state) {
  switch (state) {
    case records::SessionState::Connecting:
      return "Connecting";
    case records::SessionState::Connected:
      return "Connected";
    case records::SessionState::Reconnecting:
      return "Reconnecting";
  }
  // Reached only for a value outside the three named states.
  return "Connecting";
}

}  // namespace pomu::engine

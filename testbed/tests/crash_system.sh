#!/usr/bin/env bash
# A service killed during a session (SIGKILL, as a crash) resumes the same game when it runs
# again, and the game's traffic goes through the tunnel again; ten more crashes, each resume
# watched as a player would, with the game started at the first "connected".
source "${POMU_SOURCE:-$(dirname "$0")/../..}/testbed/lib.sh"
source "${POMU_SOURCE:-$(dirname "$0")/../..}/testbed/world.sh"
tb_init
world_ready_to_play
world_play
world_check_tunnelled 3 "$W_RELAY_EXIT"
# samples_since MS: the history's samples newer than MS (a Unix time in milliseconds).
samples_since() {
  world_ctl '{"cmd":"history"}' |
    $W_PY -c 'import json, sys; print(sum(s["tMs"] > int(sys.argv[1]) for s in json.load(sys.stdin)["samples"]))' "$1"
}
has_samples_since() { (($(samples_since "$1") >= $2)); }
tb_wait has_samples_since 0 1 || tb_fail "no history before the crash"
before=$(world_ctl '{"cmd":"history"}')

captures=$(world_capture_starts)
world_service_crash
crashed_ms=$(($(date +%s%3N)))
world_service_start
world_wait_state 30 state.session.state '"connected"' ||
  { world_service_log | tail -n 30 >&2; tb_fail "session not resumed: $(world_ctl '{"cmd":"state"}')"; }
world_wait_capturing "$captures"
[[ $(world_state state.session.gameId) == "\"$W_GAME_ID\"" ]] || tb_fail "another game resumed"
world_check_tunnelled 3 "$W_RELAY_EXIT"
tb_wait has_samples_since "$crashed_ms" 2 || tb_fail "the new run added $(samples_since "$crashed_ms") samples"

# The history goes on from the new run: samples newer than the crash, in time order after
# whatever the service kept from before it.
after=$(world_ctl '{"cmd":"history"}')
$W_PY - "$before" "$after" "$crashed_ms" <<'PY' || tb_fail "history after the crash: $after"
import json, sys
before = json.loads(sys.argv[1])["samples"]
after = json.loads(sys.argv[2])["samples"]
crashed = int(sys.argv[3])
assert before, "no history before the crash"
new = [s for s in after if s["tMs"] > crashed]
assert len(new) >= 2, after
times = [s["tMs"] for s in after]
assert times == sorted(times), times
PY

# The player polls the state every 0.1 s and starts the game at the first "connected":
# diverting is on by then, so none of the game's requests reaches the server from the PC's
# own address, and its TCP login connection, opened after the resume, is never reset.
resets() { world_service_log | grep -c 'reset existing connection' || true; }
for resume in $(seq 10); do
  world_service_crash
  world_service_start
  for ((poll = 0; poll < 300; poll++)); do
    [[ $(world_state state.session.state 2>/dev/null) == '"connected"' ]] && break
    sleep 0.1
  done
  ((poll < 300)) || tb_fail "resume $resume: not connected: $(world_ctl '{"cmd":"state"}')"
  mark=$(world_log_lines)
  resets_before=$(resets)
  out=$(world_game --seconds 2) || tb_fail "resume $resume: the game got no replies: $(tail -n1 <<<"$out")"
  sources=$(world_sources "$mark")
  [[ $(awk '{print $2}' <<<"$sources") == "$W_RELAY_EXIT" ]] ||
    tb_fail "resume $resume: the game server saw $(tr '\n' ' ' <<<"$sources") (expected only $W_RELAY_EXIT)"
  summary=$(tail -n1 <<<"$out")
  [[ $(world_field tcpConnects <<<"$summary") == 1 && $(world_field tcpFailures <<<"$summary") == 0 ]] ||
    tb_fail "resume $resume: the game's TCP connection did not last: $summary"
  [[ $(resets) == "$resets_before" ]] || tb_fail "resume $resume: a connection of the game was reset"
  tb_log "resume $resume: every request through the tunnel, no reset"
done

world_expect ok '{"cmd":"stop"}' >/dev/null
[[ ! -e $W_SVC/data/Pomu/session.json ]] || tb_fail "session.json left after stop"
! tb_in "$W_PC" nft list ruleset 2>/dev/null | grep -q pomu-q || tb_fail "diversion rule left after stop"
tb_log "PASS"

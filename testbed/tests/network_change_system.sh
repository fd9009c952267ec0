#!/usr/bin/env bash
# The route to the relay moves to another interface: the run ends with NetworkChanged and the
# supervisor starts the next run within a few seconds; the session keeps its start time and
# history, and the game's traffic goes through the tunnel on the new interface.
source "${POMU_SOURCE:-$(dirname "$0")/../..}/testbed/lib.sh"
source "${POMU_SOURCE:-$(dirname "$0")/../..}/testbed/world.sh"
tb_init
world_ready_to_play
world_play
sleep 3
started=$(world_state state.session.startedMs)
adapter=$(world_state state.session.adapterName)
samples_before=$(world_ctl '{"cmd":"history"}' | $W_PY -c 'import json, sys; print(len(json.load(sys.stdin)["samples"]))')

captures=$(world_capture_starts)
world_move_route
moved=$(date +%s)
tb_wait grep -q 'session ended: NetworkChanged' "$W_SVC/data/Pomu/service.log" ||
  { world_service_log | tail -n 30 >&2; tb_fail "no NetworkChanged end"; }
world_wait_state "$TB_PATIENCE" state.session.state '"connected"' || tb_fail "not reconnected: $(world_ctl '{"cmd":"state"}')"
world_wait_capturing "$captures"
new_adapter=$(world_state state.session.adapterName)
((($(date +%s) - moved) <= TB_PATIENCE)) || tb_fail "the restart took longer than $TB_PATIENCE s"
[[ $new_adapter != "$adapter" ]] || tb_fail "still on adapter $adapter"
[[ $(world_state state.session.startedMs) == "$started" ]] || tb_fail "the session's start time changed"
[[ $(world_state state.lastError) == null ]] || tb_fail "lastError set: $(world_state state.lastError)"
samples_after=$(world_ctl '{"cmd":"history"}' | $W_PY -c 'import json, sys; print(len(json.load(sys.stdin)["samples"]))')
((samples_after > samples_before)) || tb_fail "history did not continue ($samples_before → $samples_after)"
world_check_tunnelled 3 "$W_RELAY_EXIT"
tb_log "PASS"

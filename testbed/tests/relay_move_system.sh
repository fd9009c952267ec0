#!/usr/bin/env bash
# The backend's heartbeat moves the device to the second relay: the running session stays
# where it is, and the next session start goes to the new relay.
source "${POMU_SOURCE:-$(dirname "$0")/../..}/testbed/lib.sh"
source "${POMU_SOURCE:-$(dirname "$0")/../..}/testbed/world.sh"
tb_init
world_ready_to_play
world_play
world_check_tunnelled 2 "$W_RELAY_EXIT"

world_backend_control config "{\"heartbeat\":{\"endpoint\":\"$W_RELAY2_NAME:$W_WG_PORT\"}}" >/dev/null
# Heartbeats come once a minute.
world_wait_state 75 state.device.node "\"$W_RELAY2_NAME:$W_WG_PORT\"" ||
  tb_fail "the heartbeat did not move the endpoint: $(world_state state.device)"
world_check_tunnelled 2 "$W_RELAY_EXIT"
# The heartbeat that did it carried the device's token and named the game being played.
$W_PY - "$W_REQUESTS" "$W_GAME_ID" <<'PY' || tb_fail "heartbeats: $(grep heartbeat "$W_REQUESTS")"
import json, sys
beats = [json.loads(l) for l in open(sys.argv[1]) if '"/api/heartbeat"' in l]
assert beats and all(b["headers"].get("Authorization") == "Bearer <token>" for b in beats)
assert json.loads(beats[-1]["body"]) == {"version": "0.1.0", "game": sys.argv[2]}, beats[-1]["body"]
PY

world_expect ok '{"cmd":"stop"}' >/dev/null
world_play
world_check_tunnelled 3 "$W_RELAY2_EXIT"
grep -q "$W_RELAY2_NAME resolved over HTTPS" "$W_SVC/data/Pomu/service.log" ||
  tb_fail "the new relay's name was not resolved over HTTPS"
tb_log "PASS"

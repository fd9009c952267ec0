#!/usr/bin/env bash
# The world itself, with the engine alone (engine-run) carrying the game program's traffic:
# the game server sees the relay's exit address for the game and the PC's own address for
# other programs; the link impairment shows in the round trips and the engine's loss; a
# world whose script was killed is taken down completely by the next run.
source "${POMU_SOURCE:-$(dirname "$0")/../..}/testbed/lib.sh"
source "${POMU_SOURCE:-$(dirname "$0")/../..}/testbed/world.sh"
tb_init
ENGINE=$W_BUILD/bin/engine-run
[[ -x $ENGINE ]] || tb_skip "engine-run is not built ($ENGINE)"
world_up

tb_keypair device
world_add_peer 1 "$(cat "$TB_DIR/device.pub")" 10.8.3.17
cat >"$TB_DIR/engine.json" <<JSON
{"gameId":"maplestory-classic-world","match":{"processes":["MapleStory.exe"],"paths":[]},
 "primary":["MapleStory.exe"],
 "tunnel":{"privateKey":"$(cat "$TB_DIR/device.key")","serverPublicKey":"$W_NODE_PUB",
   "presharedKey":null,"address":"10.8.3.17","mtu":1420,"endpoint":"$W_RELAY_ADDR:$W_WG_PORT",
   "dns":"$W_GAME_DNS","keepalive":25},
 "observeOnly":false,"logFlows":false,"linkAssist":true,"startedMs":null}
JSON
STATUS=$TB_DIR/status.jsonl
tb_bg "$W_PC" "$TB_DIR/engine.log" sh -c "POMU_FILTER_BACKEND=nfqueue exec '$ENGINE' --config '$TB_DIR/engine.json' --seconds 300 >'$STATUS'"
tb_wait grep -q '"state":"connected"' "$STATUS" || { cat "$TB_DIR/engine.log" >&2; tb_fail "engine did not connect"; }
# Connected is the handshake; the game's packets are diverted once the capture has begun.
tb_wait grep -q 'capturing outbound traffic' "$TB_DIR/engine.log" ||
  { cat "$TB_DIR/engine.log" >&2; tb_fail "engine did not begin capturing"; }

# 1. The game program through the tunnel with 40 ms added on the game link; its round trips
#    carry that delay, and every request reached the game server from the relay's exit.
world_impair game 40 0 0
mark=$(world_log_lines)
out=$(world_game --seconds 4) || tb_fail "game program failed: $out"
summary=$(tail -n1 <<<"$out")
tb_log "through the tunnel: $summary"
$W_PY - "$summary" <<'PY' || tb_fail "game program's figures: $summary"
import json, sys
s = json.loads(sys.argv[1])
assert s["summary"] and s["udpReplies"] >= 100 and s["tcpReplies"] >= 5, s
assert 40 <= s["udpRttMs"] < 200 and 40 <= s["tcpRttMs"] < 200, s
PY
sources=$(world_sources "$mark")
[[ $(awk '{print $2}' <<<"$sources") == "$W_RELAY_EXIT" ]] || tb_fail "game server saw: $sources"

# 2. The same program under another name goes direct: the PC's own address.
world_impair game 0 0 0
mark=$(world_log_lines)
out=$(world_direct --seconds 2) || tb_fail "direct program failed: $out"
sources=$(world_sources "$mark")
[[ $(awk '{print $2}' <<<"$sources") == "$W_PC_ADDR" ]] || tb_fail "direct program: game server saw: $sources"
tb_log "paths ok: tunnel via $W_RELAY_EXIT, direct from $W_PC_ADDR"

# 3. Loss on the node link: the engine's probes are lost and link assist switches on.
world_impair node 0 0 50
tb_wait sh -c "tail -n1 '$STATUS' | grep -q '\"assistActive\":true'" ||
  tb_fail "no link assist under 50% loss: $(tail -n1 "$STATUS")"
$W_PY - "$(tail -n1 "$STATUS")" <<'PY' || tb_fail "engine loss: $(tail -n1 "$STATUS")"
import json, sys
assert json.loads(sys.argv[1])["loss"] > 0
PY
world_impair node 0 0 0
tb_log "impairment ok: loss and link assist seen by the engine"

# 4. A world whose script is killed leaves namespaces and processes behind; the next run's
#    start (here: `world.sh down`) ends those processes and removes everything of it.
child_id=x$(printf '%04x' $((RANDOM % 65536)))
TB_ID=$child_id bash -c "source '$W_SRC/testbed/lib.sh'; source '$W_SRC/testbed/world.sh'; tb_init; world_up; echo up; exec sleep 600" \
  >"$TB_DIR/child.out" 2>&1 &
child=$!
tb_wait grep -q '^up$' "$TB_DIR/child.out" || { kill -9 "$child"; cat "$TB_DIR/child.out" >&2; tb_fail "second world did not come up"; }
kill -9 "$child"
wait "$child" 2>/dev/null || true
left_pids=$(awk '{print $1}' "$TB_STATE_ROOT/$child_id/pids")
left_dir=$(cat "$TB_STATE_ROOT/$child_id/dir")
[[ -d $left_dir ]] || tb_fail "the killed world's folder is not there"
[[ -n $left_pids ]] || tb_fail "no processes recorded for the killed world"
ip netns list | grep -q "^$child_id-pc" || tb_fail "killed world's namespaces already gone?"
bash "$W_SRC/testbed/world.sh" down
for pid in $left_pids; do
  tb_wait tb_gone "$pid" || tb_fail "process $pid of the killed world still runs"
done
! ip netns list | grep -q "^$child_id-" || tb_fail "namespaces of the killed world remain"
! ls /var/run/wireguard/"$child_id"* 2>/dev/null || tb_fail "wireguard-go sockets remain"
[[ ! -e $TB_STATE_ROOT/$child_id ]] || tb_fail "record of the killed world remains"
[[ ! -e $left_dir ]] || tb_fail "folder of the killed world remains"
# This run's own world is untouched by that.
tb_in "$W_PC" ping -c1 -W "$TB_PATIENCE" $W_RELAY_ADDR >/dev/null || tb_fail "own world damaged by the take-down"
tb_log "PASS"

#!/usr/bin/env bash
# A whole service carries a game session on the wire (the engine's namespace world): the
# service in "pc" with an enrolled device whose node is the wireguard-go relay. `ctl` picks
# the game folder and starts the session; the state shows it connected with the game's flows
# and the history grows; the service is killed and, started again, resumes the same game by
# itself; a stop leaves no packet-filter rule and no session.json behind.
source "${POMU_SOURCE:-.}/engine/tests/netns_world.sh"
SVC=${POMU_BUILD:-build}/bin/pomu_service
[[ -x $SVC ]] || tb_skip "pomu_service is not built ($SVC)"
SVC=$(realpath "$SVC")

DATA=$TB_DIR/data
mkdir -p "$DATA/Pomu" "$TB_DIR/run"
printf 'device=NDISRD\nversion=3.6.2\n' >"$TB_DIR/filter-driver.conf"
# The test backend on the PC's loopback: heartbeats and link-assist reports reach it.
backend=$TB_DIR/backend
tb_bg "$pc" "$TB_DIR/backend.log" $PY "$SRC/testbed/backend/backend.py" --state-dir "$backend" \
  --relay-endpoint 10.99.0.1:51820
tb_wait test -f "$backend/ready.json" || tb_fail "the test backend did not start"
base=$($PY -c 'import json,sys; print(json.load(open(sys.argv[1]))["base"])' "$backend/ready.json")
cat >"$TB_DIR/settings.json" <<JSON
{"api":"$base","backendDomain":"pomu.test","dohEndpoints":["$base/dns-query"],
 "updateManifest":"$base/version.json","updateOrigin":"$base/",
 "driverSources":["$base/driver/a.deb"],"caFile":"$backend/ca.pem"}
JSON
# The relay has no preshared key, which WireGuard treats as the all-zero key.
cat >"$DATA/Pomu/device.json" <<JSON
{"name":"desk","deviceId":"dev-1","token":"tok-1",
 "privateKey":"$(cat "$TB_DIR/device.key")",
 "presharedKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
 "serverPublicKey":"$(cat "$TB_DIR/node.pub")",
 "address":"10.8.3.17","dns":"198.51.100.53","mtu":1420,"keepalive":25,
 "endpoint":"10.99.0.1:51820","api":"$base","email":"player@pomu.test"}
JSON
GAME_DIR=$TB_DIR/game-folder
mkdir -p "$GAME_DIR/bin"
mv "$GAME" "$GAME_DIR/bin/MapleStory.exe"
GAME=$GAME_DIR/bin/MapleStory.exe
client() { tb_in "$pc" "$GAME" "$SRC/testbed/echo_client.py" "$@"; }

svc_env=(env POMU_SETTINGS="$TB_DIR/settings.json" POMU_RUN_DIR="$TB_DIR/run"
  ProgramData="$DATA" POMU_FILTER_BACKEND=nfqueue
  POMU_FILTER_REGISTRATION="$TB_DIR/filter-driver.conf" POMU_LOG=info)
start_service() {
  tb_bg "$pc" "$TB_DIR/service-$1.log" "${svc_env[@]}" "$SVC" console 900
  service_pid=$TB_LAST_PID
  tb_wait ctl '{"cmd":"state"}' || tb_fail "the service did not answer"
}
ctl() { tb_in "$pc" env POMU_RUN_DIR="$TB_DIR/run" "$SVC" ctl "$1"; }
expect() {  # expect TEXT OUTPUT...
  local want=$1; shift
  [[ "$*" == *"$want"* ]] || tb_fail "expected '$want' in: $*"
}
# field PYTHON-EXPRESSION: evaluates the expression on the state reply (`s`).
state_field() {
  ctl '{"cmd":"state"}' | $PY -c "import json,sys; s=json.load(sys.stdin)['state']; print($1)"
}
history_length() {
  ctl '{"cmd":"history"}' | $PY -c "import json,sys; print(len(json.load(sys.stdin)['samples']))"
}
connected() { [[ $(state_field "(s['session'] or {}).get('state')") == connected ]]; }

start_service 1
# The folder is chosen through a link, as games kept on a second disk are: the program is
# known by its real path, and the folder's other programs belong to the game.
ln -s "$GAME_DIR" "$TB_DIR/games-link"
out=$(ctl "{\"cmd\":\"setGamePath\",\"game\":\"maplestory-classic-world\",\"path\":\"$TB_DIR/games-link\"}")
expect '"kind": "ok"' "$out"
[[ $(state_field "s['games'][0]['exePath']") == "$GAME" ]] || tb_fail "exePath: $(state_field "s['games'][0]")"
out=$(ctl '{"cmd":"start","game":"maplestory-classic-world"}')
expect '"kind": "ok"' "$out"
tb_wait connected || tb_fail "no connected session: $(ctl '{"cmd":"state"}')"
tb_log "session connected"

# The game's traffic goes through the tunnel and shows as its flows.
: >"$SERVER_LOG"
client tcp 198.51.100.10 7000 40 >/dev/null &
client_pid=$!
flows() { [[ $(state_field "[f['process'] for f in s['session']['flows']]") == *MapleStory.exe* ]]; }
tb_wait flows || tb_fail "no game flow in the state: $(ctl '{"cmd":"state"}')"
wait "$client_pid" || tb_fail "the game's TCP client failed"
grep -q '^tcp 10.8.3.17 ' "$SERVER_LOG" || tb_fail "the game's TCP did not arrive from the tunnel address"
first=$(history_length)
history_longer_than() { (($(history_length) > $1)); }
tb_wait history_longer_than "$first" ||
  tb_fail "the history did not grow past $first samples"
tb_log "flows and history ok"

# A program of the game's folder that the catalog does not name is the game's too.
cp "$(readlink -f $PY)" "$GAME_DIR/bin/patcher.exe"
out=$(tb_in "$pc" "$GAME_DIR/bin/patcher.exe" "$SRC/testbed/echo_client.py" udp 198.51.100.10 7000 3)
grep -q 'ok 198.51.100.10' <<<"$out" || tb_fail "the folder's other program got no reply: $out"
patcher_flow() { [[ $(state_field "[f['process'] for f in s['session']['flows']]") == *patcher.exe* ]]; }
tb_wait patcher_flow || tb_fail "the folder's other program went direct: $(ctl '{"cmd":"state"}')"
tb_log "the chosen folder's programs are the game's"

# The game runs from the chosen folder and a conflicting program runs beside it: the state
# (from the system's process list) shows both.
cp "$(readlink -f $PY)" "$TB_DIR/fczf.exe"
tb_bg "$pc" "$TB_DIR/game.out" "$GAME" -c 'import time; time.sleep(600)'
tb_bg "$pc" "$TB_DIR/conflict.out" "$TB_DIR/fczf.exe" -c 'import time; time.sleep(600)'
running() { [[ $(state_field "s['games'][0]['running'], s['warnings']") == "True ['FC 온라인']" ]]; }
tb_wait running || tb_fail "running game and warning: $(state_field "s['games'][0]['running'], s['warnings']")"
tb_log "running game and conflict warning ok"

# Lost probes switch link assist on; the supervisor reports it to the backend.
tb_in "$relay" iptables -I INPUT -i "$WG_IF" -p icmp --icmp-type echo-request -j DROP
assisting() { [[ $(state_field "s['session']['assistActive']") == True ]]; }
tb_wait assisting || tb_fail "link assist did not switch on: $(ctl '{"cmd":"state"}')"
reported() { grep '"/api/assist"' "$backend/requests.jsonl" | grep -q '"duplicate\\": *true'; }
tb_wait reported || tb_fail "no link-assist report: $(grep assist "$backend/requests.jsonl")"
tb_in "$relay" iptables -D INPUT -i "$WG_IF" -p icmp --icmp-type echo-request -j DROP
tb_log "link assist reported"

# A killed service leaves its wanted game behind and resumes it at the next start.
kill -KILL "$service_pid"
wait "$service_pid" 2>/dev/null || true
[[ $(cat "$DATA/Pomu/session.json") == '"maplestory-classic-world"' ]] ||
  tb_fail "session.json after the kill: $(cat "$DATA/Pomu/session.json" 2>&1)"
start_service 2
tb_wait connected || tb_fail "the session was not resumed: $(ctl '{"cmd":"state"}')"
[[ $(state_field "s['session']['gameId']") == maplestory-classic-world ]] || tb_fail "another game"
out=$(client udp 198.51.100.10 7000 3) && grep -q 'ok 198.51.100.10' <<<"$out" ||
  tb_fail "the game's UDP got no reply after the resume: $out"
tb_log "session resumed after the kill"

out=$(ctl '{"cmd":"stop"}')
expect '"kind": "ok"' "$out"
[[ $(state_field "s['session']") == None ]] || tb_fail "a session after stop"
[[ -e $DATA/Pomu/session.json ]] && tb_fail "session.json left after stop"
if tb_in "$pc" nft list ruleset 2>/dev/null | grep -q pomu-q; then
  tb_fail "packet-filter rule left behind: $(tb_in "$pc" nft list ruleset)"
fi
grep -q 'session stopped: Stopped' "$TB_DIR/service-2.log" || tb_fail "no stop line in the log"
# Heartbeats went out with the wanted game, as the device's bearer.
$PY - "$backend/requests.jsonl" <<'PYEOF' || tb_fail "heartbeats: see above"
import json, sys
beats = [json.loads(r["body"]) for r in map(json.loads, open(sys.argv[1])) if r["path"] == "/api/heartbeat"]
assert beats, "no heartbeat"
assert {"version": "0.1.0", "game": "maplestory-classic-world"} in beats, beats
PYEOF
tb_log "PASS"

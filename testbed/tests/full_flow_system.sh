#!/usr/bin/env bash
# The whole system as a player meets it: the service, driven over its socket as the desktop
# client does, signs up, logs in (pending, then approved), installs the driver package from
# the backend, takes the game folder and carries a game session through the relay. Checked
# in the state replies, at the backend's request record and at the game server.
source "${POMU_SOURCE:-$(dirname "$0")/../..}/testbed/lib.sh"
source "${POMU_SOURCE:-$(dirname "$0")/../..}/testbed/world.sh"
tb_init
world_ready_to_play
world_play
world_check_tunnelled 5 "$W_RELAY_EXIT"

# A program that is not the game's goes direct, beside the session.
mark=$(world_log_lines)
world_direct --seconds 3 >/dev/null || tb_fail "the direct program got no replies"
[[ $(world_sources "$mark" | awk '{print $2}') == "$W_PC_ADDR" ]] || tb_fail "the direct program was tunnelled"

# The state as the client sees it, while the game plays (until the state shows it all; the
# game program ends on SIGINT with its verdict).
ip netns exec "$W_PC" "$W_GAME_DIR/MapleStory.exe" --server $W_GAME_ADDR:$W_GAME_PORT --seconds 600 >/dev/null &
game=$!
TB_PIDS+=("$game")
address=$(world_backend_control devices | $W_PY -c 'import json, sys; print(json.load(sys.stdin)[0]["address"].split("/")[0])')
state_shows_the_game() {
  state=$(world_ctl '{"cmd":"state"}')
  $W_PY - "$state" "$W_GAME_ID" "$W_GAME_DIR/MapleStory.exe" "$address" "$W_RELAY_NAME:$W_WG_PORT" <<'PY'
import json, sys
reply, game, exe, address, node = json.loads(sys.argv[1]), *sys.argv[2:]
assert reply["kind"] == "state"
st = reply["state"]
assert st["device"]["address"] == address and st["device"]["node"] == node, st["device"]
assert st["driver"]["installed"] and st["driver"]["version"], st["driver"]
g = next(g for g in st["games"] if g["id"] == game)
assert g["installed"] and g["exePath"] == exe and g["running"], g
s = st["session"]
assert s["gameId"] == game and s["state"] == "connected", s
assert s["nodePing"] is not None and s["gamePing"] is not None, s
assert s["txTotal"] > 0 and s["rxTotal"] > 0
assert any(f["process"] == "MapleStory.exe" and f["remote"] == "198.51.100.10:7000"
           for f in s["flows"]), s["flows"]
assert s["processes"][0]["name"] == "MapleStory.exe", s["processes"]
assert st["lastError"] is None, st["lastError"]
PY
}
tb_wait state_shows_the_game || tb_fail "state: $state"
kill -INT "$game"
wait "$game" || tb_fail "the game program got no replies"
history=$(world_ctl '{"cmd":"history"}')
[[ $($W_PY -c 'import json, sys; print(len(json.loads(sys.argv[1])["samples"]))' "$history") -ge 5 ]] ||
  tb_fail "history: $history"

# The backend's record: sign-up once, login twice (pending, then enrolled) with the device's
# public key, the catalog with the device's token, the driver package once, from the first
# source, and the relay's name asked over DNS-over-HTTPS.
$W_PY - "$W_REQUESTS" <<'PY' || tb_fail "backend record: $(cut -c1-300 "$W_REQUESTS")"
import json, sys
reqs = [json.loads(l) for l in open(sys.argv[1])]
by = lambda p: [r for r in reqs if r["path"] == p]
assert len(by("/api/signup")) == 1
logins = [json.loads(r["body"]) for r in by("/api/login")]
assert len(logins) == 2 and all(len(l["publicKey"]) == 44 and l["name"] == "world-pc" for l in logins), logins
assert all(r["headers"].get("Authorization") == "Bearer <token>" for r in by("/api/catalog")) and by("/api/catalog")
driver = [r for r in reqs if r["path"].startswith("/driver/")]
assert len(driver) == 1 and driver[0]["headers"]["Host"].startswith("download."), driver
assert [r for r in by("/dns-query") if "name=relay.pomu.test" in r["query"]], by("/dns-query")
PY
# The package was installed by dpkg (into the scratch root) and registered the device.
dpkg-query --admindir="$W_DRIVER_ROOT/var/lib/dpkg" -W -f='${Status}' pomu-filter-driver | grep -q 'install ok installed' ||
  tb_fail "pomu-filter-driver is not installed in $W_DRIVER_ROOT"

world_expect ok '{"cmd":"stop"}' >/dev/null
[[ $(world_state state.session) == null ]] || tb_fail "session still there after stop"
! tb_in "$W_PC" nft list ruleset 2>/dev/null | grep -q pomu-q || tb_fail "diversion rule left after stop"
world_service_stop
grep -q '^STOPPING=1' "$W_SVC/notify.log" || tb_fail "no STOPPING=1 on the notify socket"
tb_log "PASS"

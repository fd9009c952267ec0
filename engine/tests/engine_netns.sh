#!/usr/bin/env bash
# The engine on the wire (the world of netns_world.sh): the game's UDP, TCP and DNS through
# the tunnel, other traffic direct, a connection older than the engine reset, link assist,
# the status, and the end of the run when the route to the node moves.
source "$(dirname "$0")/netns_world.sh"

# A game connection opened before the engine starts.
GO=$TB_DIR/go
tb_bg "$pc" "$TB_DIR/held.out" "$GAME" "$SRC/testbed/echo_client.py" tcp-held 198.51.100.10 7000 "$GO"
held_pid=$TB_LAST_PID
tb_wait grep -q connected "$TB_DIR/held.out" || tb_fail "held connection did not open"

world_start_engine

# The held connection is reset on its next packet; its reconnect is tunnelled.
touch "$GO"
tb_wait grep -q '^ok' "$TB_DIR/held.out" || { cat "$TB_DIR/held.out" >&2; tb_fail "held connection: no reset and reconnect"; }
grep -q '^reset' "$TB_DIR/held.out" || tb_fail "held connection was not reset"
grep -q 'reset existing connection' "$ENGINE_LOG" || tb_fail "no reset log line"

# Game UDP and TCP through the tunnel; another program's traffic direct.
: >"$SERVER_LOG"
# (Outputs are taken whole before matching: grep -q would close the pipe on the client.)
out=$(client udp 198.51.100.10 7000 5) && grep -q 'ok 198.51.100.10' <<<"$out" || tb_fail "game UDP got no reply: $out"
out=$(client tcp 198.51.100.10 7000 5) && grep -q '^ok' <<<"$out" || tb_fail "game TCP got no reply: $out"
out=$(other udp 198.51.100.10 7000 2) && grep -q '^ok' <<<"$out" || tb_fail "other program got no reply: $out"
grep -q '^udp 10.8.3.17 ' "$SERVER_LOG" || tb_fail "game UDP did not arrive from the tunnel address"
grep -q '^tcp 10.8.3.17 ' "$SERVER_LOG" || tb_fail "game TCP did not arrive from the tunnel address"
grep -q '^udp 10.99.0.2 ' "$SERVER_LOG" || tb_fail "other program's UDP did not go direct"
[[ $(grep -c '^udp 10.99.0.2 ' "$SERVER_LOG") -eq 2 ]] || tb_fail "game packets went direct"
tb_log "tunnel and direct paths ok"

# DNS goes to the configured server; the reply seems to come from the address asked.
out=$(client udp 203.0.113.53 53 1) && grep -q 'ok 203.0.113.53' <<<"$out" || tb_fail "DNS reply not restored: $out"
tail -n1 "$SERVER_LOG" | grep -q '^udp 10.8.3.17 ' || tb_fail "DNS did not reach the configured server"
tb_log "DNS redirection ok"

# Link assist: probes lost for a few seconds switch it on; then every small game packet is
# sent twice.
tb_in "$relay" iptables -I INPUT -i "$WG_IF" -p icmp --icmp-type echo-request -j DROP
tb_wait sh -c "tail -n1 '$STATUS' | grep -q '\"assistActive\":true'" || tb_fail "link assist did not switch on"
tb_in "$relay" iptables -D INPUT -i "$WG_IF" -p icmp --icmp-type echo-request -j DROP
grep -q 'link assist on' "$ENGINE_LOG" || tb_fail "no link assist log line"
tb_in "$relay" iptables -I INPUT -p udp --dport 51820 -j ACCEPT
client udp 198.51.100.10 7000 10 >/dev/null || tb_fail "game UDP failed under link assist"
# A copy leaves a few milliseconds after its original, so the last may follow the reply.
# The wait stays short: the node's probes, a datagram a second, are counted too.
tunnel_datagrams() { tb_in "$relay" iptables -L INPUT -v -x -n | awk '/udp dpt:51820/ {print $1; exit}'; }
duplicated() { (($(tunnel_datagrams) >= 20)); }
TB_PATIENCE=5 tb_wait duplicated || tb_fail "expected duplicates: $(tunnel_datagrams) datagrams for 10 requests"
datagrams=$(tunnel_datagrams)
tb_in "$relay" iptables -D INPUT -p udp --dport 51820 -j ACCEPT
tb_log "link assist ok ($datagrams datagrams for 10 requests)"

# Status: connected with node ping, game ping (a primary TCP flow), rates and flows.
# The client runs for about 5 s; the check is repeated until a second with its traffic was
# published, so a slow start on a loaded machine does not fail it.
client tcp 198.51.100.10 7000 100 >/dev/null &
tcp_pid=$!
status_complete() {
  $PY - "$STATUS" <<'PYEOF'
import json, sys
s = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
assert s["state"] == "connected", s["state"]
assert s["nodePing"] is not None and s["gamePing"] is not None, (s["nodePing"], s["gamePing"])
assert s["txBps"] > 0 and s["rxBps"] > 0 and s["txTotal"] > 0 and s["rxTotal"] > 0
assert any(f["process"] == "MapleStory.exe" for f in s["flows"]), s["flows"]
assert s["adapterName"].startswith("{") and len(s["adapterName"]) == 38
PYEOF
}
tb_wait status_complete || tb_fail "status incomplete: $(tail -n1 "$STATUS")"
wait "$tcp_pid" || true
tb_log "status ok: $(tail -n1 "$STATUS" | cut -c1-160)"

# Moving the route to the node to another interface ends the run within about 3 s.
tb_in "$pc" ip route add 10.99.0.1/32 via 10.98.0.1 dev "$pc_if2"
tb_wait tb_gone "$engine_pid" || tb_fail "engine still running $TB_PATIENCE s after the route moved"
wait "$engine_pid" || tb_fail "engine-run exited with $?"
grep -q '^end: NetworkChanged$' "$STATUS" || tb_fail "end reason: $(grep '^end:' "$STATUS")"
grep -q 'network changed' "$ENGINE_LOG" || tb_fail "no network-changed log line"
if tb_in "$pc" nft list ruleset | grep -q pomu-q; then tb_fail "diverting rule left behind"; fi
kill "$held_pid" 2>/dev/null || true
tb_log "PASS"

#!/usr/bin/env bash
# Added round-trip time of a game's UDP ping through our engine, beside the same ping
# through a plain wireguard-go client to the same relay, and the direct ping (the floor).
# Needs root (network namespaces). Prints median and p99 of each and the ratio of the
# time each tunnel adds over the direct path (goal: ours adds no more than wireguard-go).
#
#   bench/engine_rtt.sh [build folder] [pings, default 2000]
#
#   pc (10.99.0.2) ──veth── relay (10.99.0.1, wireguard-go 10.8.3.1/24) ──veth── game (198.51.100.10)
set -euo pipefail
export POMU_SOURCE=${POMU_SOURCE:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=$(cd "${1:-build}" && pwd)
COUNT=${2:-2000}
source "$POMU_SOURCE/testbed/lib.sh"
TB_WG_LOG_LEVEL=error
tb_init
BIN=$BUILD/bin/engine-run
[[ -x $BIN ]] || tb_skip "engine-run is not built ($BIN)"
PY=/usr/bin/python3
SRC=$POMU_SOURCE

pc=$(tb_ns pc); relay=$(tb_ns relay); game=$(tb_ns game)
tb_link "$pc" 10.99.0.2/24 "$relay" 10.99.0.1/24 >/dev/null
tb_link "$relay" 198.51.100.1/24 "$game" 198.51.100.10/24 >/dev/null
tb_in "$pc" ip route add default via 10.99.0.1
tb_in "$game" ip route add default via 198.51.100.1
tb_forward "$relay"
tb_keypair node; tb_keypair device; tb_keypair plain
WG_IF="${TB_ID}wg"
tb_wg_relay "$relay" "$WG_IF" node 51820 10.8.3.1/24 "$(cat "$TB_DIR/device.pub")" 10.8.3.17/32
tb_in "$relay" wg set "$WG_IF" peer "$(cat "$TB_DIR/plain.pub")" allowed-ips 10.8.5.2/32
tb_in "$relay" ip route add 10.8.5.2/32 dev "$WG_IF"
tb_bg "$game" "$TB_DIR/server.out" $PY "$SRC/testbed/echo_server.py" /dev/null 198.51.100.10 7000
tb_wait 5 tb_in "$game" sh -c 'ss -lun | grep -q ":7000"' || tb_fail "echo server did not start"
tb_in "$pc" ping -c1 -W2 10.99.0.1 >/dev/null

GAME=$TB_DIR/MapleStory.exe
cp "$(readlink -f $PY)" "$GAME"
ping_with() { tb_in "$pc" "$1" "$SRC/testbed/udp_ping.py" 198.51.100.10 7000 "$COUNT"; }

tb_log "direct: $COUNT pings"
direct=$(ping_with $PY)

cat >"$TB_DIR/engine.json" <<JSON
{"gameId":"maple","match":{"processes":["MapleStory.exe"],"paths":[]},"primary":["MapleStory.exe"],
 "tunnel":{"privateKey":"$(cat "$TB_DIR/device.key")","serverPublicKey":"$(cat "$TB_DIR/node.pub")",
   "presharedKey":null,"address":"10.8.3.17","mtu":1420,"endpoint":"10.99.0.1:51820","dns":null,
   "keepalive":null},"observeOnly":false,"logFlows":false,"linkAssist":false,"startedMs":null}
JSON
ip netns exec "$pc" env POMU_FILTER_BACKEND=nfqueue POMU_LOG=warn "$BIN" --config "$TB_DIR/engine.json" \
  >"$TB_DIR/status.jsonl" 2>"$TB_DIR/engine.log" &
engine_pid=$!
TB_PIDS+=("$engine_pid")
tb_wait 15 grep -q '"state":"connected"' "$TB_DIR/status.jsonl" || tb_fail "engine did not connect"
tb_log "engine: $COUNT pings"
ours=$(ping_with "$GAME")
kill -INT "$engine_pid"; wait "$engine_pid" || true

# A plain wireguard-go client in pc to the same relay; the server's route goes through it.
CL_IF="${TB_ID}wc"
WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error tb_bg "$pc" "$TB_DIR/client-wg.log" wireguard-go -f "$CL_IF"
tb_wait 5 test -S "/var/run/wireguard/$CL_IF.sock" || tb_fail "wireguard-go client did not start"
tb_in "$pc" wg set "$CL_IF" private-key "$TB_DIR/plain.key" peer "$(cat "$TB_DIR/node.pub")" \
  endpoint 10.99.0.1:51820 allowed-ips 198.51.100.10/32
tb_in "$pc" ip addr add 10.8.5.2/32 dev "$CL_IF"
tb_in "$pc" ip link set "$CL_IF" mtu 1420 up
tb_in "$pc" ip route add 198.51.100.10/32 dev "$CL_IF" src 10.8.5.2
tb_log "wireguard-go: $COUNT pings"
wggo=$(ping_with $PY)

$PY - "$direct" "$ours" "$wggo" <<'PYEOF'
import json, sys
d, o, w = (json.loads(a) for a in sys.argv[1:4])
for name, r in (("direct", d), ("engine", o), ("wireguard-go", w)):
    print(f"{name:13} n={r['n']:5} lost={r['lost']:3} median={r['median_us']:8.1f} us  p99={r['p99_us']:8.1f} us")
for q in ("median_us", "p99_us"):
    ours, theirs = o[q] - d[q], w[q] - d[q]
    ratio = ours / theirs if theirs > 0 else float("inf")
    print(f"added {q[:-3]:6}: engine {ours:7.1f} us, wireguard-go {theirs:7.1f} us, ratio {ratio:5.2f}")
PYEOF

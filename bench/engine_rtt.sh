#!/usr/bin/env bash
# Added round-trip time of a game's UDP ping through our engine, beside the same ping
# through a plain wireguard-go client to the same relay, and the direct ping (the floor).
# Needs root (network namespaces). The three paths run side by side and the pinger takes
# them in turn, one ping each, so all three share the same moments of a noisy machine.
# Prints median and p99 of each, the median of the per-round medians, and the ratio of
# the time each tunnel adds over the direct path (goal: ours adds no more than wireguard-go).
#
#   bench/engine_rtt.sh [build folder] [pings per path, default 2000] [rounds, default 10]
#
#   pc ──veth 10.99.0.2── relay (10.99.0.1, wireguard-go 10.8.3.1/24) ──veth── game (198.51.100.10)
#      ──veth 10.98.0.2── relay (10.98.0.1)
# The engine diverts the first link (its route to the relay); the direct ping (source
# 10.98.0.2) and wireguard-go's datagrams use the second, which nothing diverts.
set -euo pipefail
export POMU_SOURCE=${POMU_SOURCE:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=$(cd "${1:-build}" && pwd)
COUNT=${2:-2000}
ROUNDS=${3:-10}
source "$POMU_SOURCE/testbed/lib.sh"
TB_WG_LOG_LEVEL=error
tb_init
BIN=$BUILD/bin/engine-run
[[ -x $BIN ]] || tb_skip "engine-run is not built ($BIN)"
PY=/usr/bin/python3
SRC=$POMU_SOURCE

pc=$(tb_ns pc); relay=$(tb_ns relay); game=$(tb_ns game)
tb_in "$pc" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
tb_link "$pc" 10.99.0.2/24 "$relay" 10.99.0.1/24 >/dev/null
tb_link "$pc" 10.98.0.2/24 "$relay" 10.98.0.1/24 >/dev/null
tb_link "$relay" 198.51.100.1/24 "$game" 198.51.100.10/24 >/dev/null
tb_in "$pc" ip route add default via 10.99.0.1
tb_in "$pc" ip rule add from 10.98.0.2 table 100
tb_in "$pc" ip route add default via 10.98.0.1 table 100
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
tb_in "$pc" ping -c1 -W2 -I 10.98.0.2 198.51.100.10 >/dev/null

GAME=$TB_DIR/MapleStory.exe
cp "$(readlink -f $PY)" "$GAME"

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
# A plain wireguard-go client in pc to the same relay; the server's route goes through it.
CL_IF="${TB_ID}wc"
WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error tb_bg "$pc" "$TB_DIR/client-wg.log" wireguard-go -f "$CL_IF"
tb_wait 5 test -S "/var/run/wireguard/$CL_IF.sock" || tb_fail "wireguard-go client did not start"
tb_in "$pc" wg set "$CL_IF" private-key "$TB_DIR/plain.key" peer "$(cat "$TB_DIR/node.pub")" \
  endpoint 10.98.0.1:51820 allowed-ips 198.51.100.10/32
tb_in "$pc" ip addr add 10.8.5.2/32 dev "$CL_IF"
tb_in "$pc" ip link set "$CL_IF" mtu 1420 up
tb_in "$pc" ip rule add from 10.8.5.2 table 101
tb_in "$pc" ip route add 198.51.100.10/32 dev "$CL_IF" table 101
tb_in "$pc" ping -c1 -W2 -I 10.8.5.2 198.51.100.10 >/dev/null || tb_fail "wireguard-go path is down"

tb_log "$COUNT pings per path, interleaved, $ROUNDS rounds"
result=$(tb_in "$pc" "$GAME" "$SRC/bench/rtt_interleaved.py" 198.51.100.10 7000 "$COUNT" "$ROUNDS" \
  direct=10.98.0.2 engine=- wireguard-go=10.8.5.2)
kill -INT "$engine_pid"; wait "$engine_pid" || true

$PY - "$result" <<'PYEOF'
import json, sys
r = json.loads(sys.argv[1])
d, o, w = r["direct"], r["engine"], r["wireguard-go"]
for name in ("direct", "engine", "wireguard-go"):
    x = r[name]
    print(f"{name:13} n={x['n']:5} lost={x['lost']:3} median={x['median_us']:8.1f} us  "
          f"p99={x['p99_us']:8.1f} us  median of rounds={x['median_of_rounds_us']:8.1f} us")
    print(f"{'':13} round medians: {' '.join(f'{m:.0f}' for m in x['round_medians_us'])}")
for q in ("median_us", "p99_us", "median_of_rounds_us"):
    ours, theirs = o[q] - d[q], w[q] - d[q]
    ratio = ours / theirs if theirs > 0 else float("inf")
    print(f"added {q[:-3]:16}: engine {ours:7.1f} us, wireguard-go {theirs:7.1f} us, ratio {ratio:5.2f}")
# Round by round: each round's three paths ran at the same time.
pairs = [(eo - ed, ew - ed) for ed, eo, ew in
         zip(d["round_medians_us"], o["round_medians_us"], w["round_medians_us"])]
ratios = sorted(a / b for a, b in pairs if b > 0)
if ratios:
    print(f"per-round added-median ratio: median {ratios[len(ratios) // 2]:5.2f}, "
          f"range {ratios[0]:5.2f} .. {ratios[-1]:5.2f}")
PYEOF

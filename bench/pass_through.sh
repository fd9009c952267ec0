#!/usr/bin/env bash
# The engine's tax on the player's other programs: a bulk TCP upload and download (iperf3)
# and a UDP request-response of a program no game rule matches, all through the interface
# the engine diverts, with the engine running and without it. Needs root (namespaces).
# Phases alternate in one run (off, on, on, off, off, on ...), so both sides share the same
# moments of a noisy machine. Prints each phase's figures, the medians per side and the
# ratios with the goals beside them: throughput with the engine >= 0.9x without, added
# median round trip < 50 us.
#
#   bench/pass_through.sh [build folder] [rounds, default 4] [seconds per transfer, default 4]
#
#   pc (10.99.0.2) ──veth── relay (10.99.0.1, wireguard-go 10.8.3.1/24) ──veth── net (198.51.100.10)
# The engine diverts pc's only link; iperf3 and the echo server listen in "net", so every
# transfer goes through the diverted interface and is decided Direct (not the game's).
set -euo pipefail
export POMU_SOURCE=${POMU_SOURCE:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-4}
SECONDS_PER=${3:-4}
source "$POMU_SOURCE/testbed/lib.sh"
TB_WG_LOG_LEVEL=error
tb_init
BIN=$BUILD/bin/engine-run
[[ -x $BIN ]] || tb_skip "engine-run is not built ($BIN)"
command -v iperf3 >/dev/null || tb_skip "iperf3 is not installed"
PY=/usr/bin/python3
SRC=$POMU_SOURCE

pc=$(tb_ns pc); relay=$(tb_ns relay); net=$(tb_ns net)
tb_link "$pc" 10.99.0.2/24 "$relay" 10.99.0.1/24 >/dev/null
tb_link "$relay" 198.51.100.1/24 "$net" 198.51.100.10/24 >/dev/null
tb_in "$pc" ip route add default via 10.99.0.1
tb_in "$net" ip route add default via 198.51.100.1
tb_forward "$relay"
tb_keypair node; tb_keypair device
WG_IF="${TB_ID}wg"
tb_wg_relay "$relay" "$WG_IF" node 51820 10.8.3.1/24 "$(cat "$TB_DIR/device.pub")" 10.8.3.17/32
tb_bg "$net" "$TB_DIR/iperf3-server.log" iperf3 -s -B 198.51.100.10 -p 5201
tb_bg "$net" "$TB_DIR/echo.out" $PY "$SRC/testbed/echo_server.py" /dev/null 198.51.100.10 7000
tb_wait 5 tb_in "$net" sh -c 'ss -ltn | grep -q ":5201" && ss -lun | grep -q ":7000"' ||
  tb_fail "servers did not start"
tb_in "$pc" ping -c1 -W2 198.51.100.10 >/dev/null

cat >"$TB_DIR/engine.json" <<JSON
{"gameId":"maple","match":{"processes":["MapleStory.exe"],"paths":[]},"primary":["MapleStory.exe"],
 "tunnel":{"privateKey":"$(cat "$TB_DIR/device.key")","serverPublicKey":"$(cat "$TB_DIR/node.pub")",
   "presharedKey":null,"address":"10.8.3.17","mtu":1420,"endpoint":"10.99.0.1:51820","dns":null,
   "keepalive":null},"observeOnly":false,"logFlows":false,"linkAssist":false,"startedMs":null}
JSON

engine_pid=
engine_start() {
  ip netns exec "$pc" env POMU_FILTER_BACKEND=nfqueue POMU_LOG=info "$BIN" \
    --config "$TB_DIR/engine.json" >"$TB_DIR/status.jsonl" 2>>"$TB_DIR/engine.log" &
  engine_pid=$!
  TB_PIDS+=("$engine_pid")
  tb_wait 15 grep -q '"state":"connected"' "$TB_DIR/status.jsonl" || tb_fail "engine did not connect"
}
engine_stop() {
  kill -INT "$engine_pid"
  wait "$engine_pid" || true
  engine_pid=
}

# phase SIDE: one upload, one download and the round trips; one JSON line.
phase() {
  local side=$1 up down rtt
  up=$(tb_in "$pc" iperf3 -c 198.51.100.10 -p 5201 -t "$SECONDS_PER" -O 1 -J)
  down=$(tb_in "$pc" iperf3 -c 198.51.100.10 -p 5201 -t "$SECONDS_PER" -O 1 -R -J)
  rtt=$(tb_in "$pc" $PY "$SRC/bench/rtt_interleaved.py" 198.51.100.10 7000 1000 1 other=-)
  $PY - "$side" "$up" "$down" "$rtt" <<'PYEOF'
import json, sys
side, up, down, rtt = sys.argv[1], *(json.loads(a) for a in sys.argv[2:])
def rate(r): return r["end"]["sum_received"]["bits_per_second"] / 1e9
print(json.dumps({"side": side, "up_gbps": rate(up), "down_gbps": rate(down),
                  "up_retransmits": up["end"]["sum_sent"].get("retransmits"),
                  "rtt_median_us": rtt["other"]["median_us"], "rtt_p99_us": rtt["other"]["p99_us"],
                  "lost": rtt["other"]["lost"]}))
PYEOF
}

RESULTS=$TB_DIR/phases.jsonl
: >"$RESULTS"
tb_log "$ROUNDS rounds of ${SECONDS_PER} s upload + download + 1000 round trips, engine off and on"
for ((r = 0; r < ROUNDS; r++)); do
  if ((r % 2 == 0)); then order="off on"; else order="on off"; fi
  for side in $order; do
    [[ $side == on ]] && engine_start
    phase "$side" | tee -a "$RESULTS" >&2
    [[ $side == on ]] && engine_stop
  done
done
grep -h 'pkts out=' "$TB_DIR/engine.log" | tail -n 2 >&2 || true

$PY - "$RESULTS" <<'PYEOF'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
def med(side, key): return statistics.median(r[key] for r in rows if r["side"] == side)
for key, unit in (("up_gbps", "Gb/s"), ("down_gbps", "Gb/s"), ("rtt_median_us", "us")):
    print(f"{key:14} off: " + " ".join(f"{r[key]:8.2f}" for r in rows if r["side"] == "off"))
    print(f"{key:14} on:  " + " ".join(f"{r[key]:8.2f}" for r in rows if r["side"] == "on"))
for key, name in (("up_gbps", "TCP upload"), ("down_gbps", "TCP download")):
    off, on = med("off", key), med("on", key)
    print(f"{name:13}: without engine {off:6.2f} Gb/s, with {on:6.2f} Gb/s, "
          f"ratio {on / off:5.2f} (goal >= 0.90)")
added = med("on", "rtt_median_us") - med("off", "rtt_median_us")
print(f"added median round trip of a direct UDP flow: {added:6.1f} us (goal < 50 us)")
PYEOF

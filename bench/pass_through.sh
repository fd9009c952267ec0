#!/usr/bin/env bash
# The engine's tax on the player's other programs: a bulk TCP upload and download (iperf3)
# and UDP round trips of a program no game rule matches, all through the interface the
# engine diverts, with the engine running and without it. Needs root (namespaces).
# Phases alternate in one run (off, on, on, off, off, on ...), so both sides share the same
# moments of a noisy machine. Prints each phase's figures, the medians per side and the
# ratios with the goals beside them: throughput with the engine >= 0.9x without, added
# median round trip < 50 us.
#
#   bench/pass_through.sh [build folder] [rounds, default 4] [seconds per transfer, default 4]
#   POMU_PASS_PINGS=2000          round trips per phase and path
#   POMU_BASELINE_BUILD=DIR       also an older build's engine-run, in phases of its own ("base")
#
#   pc (10.99.0.2) ──veth── relay (10.99.0.1, wireguard-go 10.8.3.1/24) ──veth── net (198.51.100.10)
#      (10.98.0.2) ──veth──       (10.98.0.1)
# The engine diverts the first link (pc's default route); iperf3 and the echo server listen
# in "net", so every transfer through it is decided Direct (not the game's). The round
# trips alternate ping by ping with the same over the second link, which nothing diverts:
# the added time of a phase is the difference of their medians, so a busy moment of the
# machine weighs on both.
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
LOAD=$BUILD/bench/udp_load
[[ -x $LOAD ]] || tb_skip "udp_load is not built ($LOAD)"
PY=/usr/bin/python3
SRC=$POMU_SOURCE

pc=$(tb_ns pc); relay=$(tb_ns relay); net=$(tb_ns net)
tb_link "$pc" 10.99.0.2/24 "$relay" 10.99.0.1/24 >/dev/null
tb_link "$pc" 10.98.0.2/24 "$relay" 10.98.0.1/24 >/dev/null
tb_link "$relay" 198.51.100.1/24 "$net" 198.51.100.10/24 >/dev/null
tb_in "$pc" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
tb_in "$pc" ip route add default via 10.99.0.1
tb_in "$pc" ip rule add from 10.98.0.2 table 100
tb_in "$pc" ip route add default via 10.98.0.1 table 100
tb_in "$net" ip route add default via 198.51.100.1
tb_forward "$relay"
tb_keypair node; tb_keypair device
WG_IF="${TB_ID}wg"
tb_wg_relay "$relay" "$WG_IF" node 51820 10.8.3.1/24 "$(cat "$TB_DIR/device.pub")" 10.8.3.17/32
tb_bg "$net" "$TB_DIR/iperf3-server.log" iperf3 -s -B 198.51.100.10 -p 5201
tb_bg "$net" "$TB_DIR/echo.out" "$LOAD" echo 7000
tb_wait tb_in "$net" sh -c 'ss -ltn | grep -q ":5201" && ss -lun | grep -q ":7000"' ||
  tb_fail "servers did not start"
tb_in "$pc" ping -c1 -W2 198.51.100.10 >/dev/null

cat >"$TB_DIR/engine.json" <<JSON
{"gameId":"maple","match":{"processes":["MapleStory.exe"],"paths":[]},"primary":["MapleStory.exe"],
 "tunnel":{"privateKey":"$(cat "$TB_DIR/device.key")","serverPublicKey":"$(cat "$TB_DIR/node.pub")",
   "presharedKey":null,"address":"10.8.3.17","mtu":1420,"endpoint":"10.99.0.1:51820","dns":null,
   "keepalive":null},"observeOnly":false,"logFlows":false,"linkAssist":false,"startedMs":null}
JSON

BASE_BIN=
if [[ -n ${POMU_BASELINE_BUILD:-} ]]; then
  BASE_BIN=$(cd "$POMU_BASELINE_BUILD" && pwd)/bin/engine-run
  [[ -x $BASE_BIN ]] || tb_fail "no engine-run in $POMU_BASELINE_BUILD"
fi

engine_pid=
engine_start() { # engine-run
  ip netns exec "$pc" env POMU_FILTER_BACKEND=nfqueue POMU_LOG=info "$1" \
    --config "$TB_DIR/engine.json" >"$TB_DIR/status.jsonl" 2>>"$TB_DIR/engine.log" &
  engine_pid=$!
  TB_PIDS+=("$engine_pid")
  tb_wait grep -q '"state":"connected"' "$TB_DIR/status.jsonl" || tb_fail "engine did not connect"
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
  rtt=$(tb_in "$pc" "$LOAD" ping 198.51.100.10 7000 "$PINGS" 1 2 diverted=10.99.0.2 reference=10.98.0.2)
  $PY - "$side" "$up" "$down" "$rtt" <<'PYEOF'
import json, sys
side, up, down, rtt = sys.argv[1], *(json.loads(a) for a in sys.argv[2:])
def rate(r): return r["end"]["sum_received"]["bits_per_second"] / 1e9
d, r = rtt["diverted"], rtt["reference"]
print(json.dumps({"side": side, "up_gbps": rate(up), "down_gbps": rate(down),
                  "up_retransmits": up["end"]["sum_sent"].get("retransmits"),
                  "rtt_p50_us": d["p50_us"], "reference_p50_us": r["p50_us"],
                  "added_us": d["p50_us"] - r["p50_us"], "lost": d["lost"]}))
PYEOF
}

RESULTS=$TB_DIR/phases.jsonl
: >"$RESULTS"
PINGS=${POMU_PASS_PINGS:-2000}
sides=(off on)
[[ -n $BASE_BIN ]] && sides+=(base)
tb_log "$ROUNDS rounds of ${SECONDS_PER} s upload + download + $PINGS round trips: ${sides[*]}"
for ((r = 0; r < ROUNDS; r++)); do
  # Each round starts with the next side: every side comes early and late alike.
  for ((k = 0; k < ${#sides[@]}; k++)); do
    side=${sides[(k + r) % ${#sides[@]}]}
    case $side in on) engine_start "$BIN" ;; base) engine_start "$BASE_BIN" ;; esac
    phase "$side" | tee -a "$RESULTS" >&2
    [[ $side != off ]] && engine_stop
  done
done
grep -h 'pkts out=' "$TB_DIR/engine.log" | tail -n 2 >&2 || true

$PY - "$RESULTS" <<'PYEOF'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
sides = [s for s in ("off", "on", "base") if any(r["side"] == s for r in rows)]
names = {"on": "engine", "base": "baseline engine"}
def med(side, key): return statistics.median(r[key] for r in rows if r["side"] == side)
for key in ("up_gbps", "down_gbps", "rtt_p50_us", "reference_p50_us", "added_us"):
    for side in sides:
        print(f"{key:16} {side:4}: " + " ".join(f"{r[key]:8.2f}" for r in rows if r["side"] == side))
for side in sides[1:]:
    for key, name in (("up_gbps", "TCP upload"), ("down_gbps", "TCP download")):
        off, on = med("off", key), med(side, key)
        print(f"{names[side]:15} {name:12}: without {off:6.2f} Gb/s, with {on:6.2f} Gb/s, "
              f"ratio {on / off:5.2f} (goal >= 0.90)")
    added = med(side, "added_us") - med("off", "added_us")
    print(f"{names[side]:15} added median round trip of a direct UDP flow: {added:6.1f} us "
          f"(goal < 50 us)")
PYEOF

#!/usr/bin/env bash
# The download side of the tunnel, measured side by side: UDP packets per second delivered
# to a game program (64 and 1,200 bytes, the server sending as fast as it can) and TCP
# download throughput, through our engine (and, given a second build, through that build's
# engine too: before/after a change) and through a plain wireguard-go client to the same
# relay. Needs root (network namespaces). The paths take turns, round by round, so they
# share the same moments of a noisy machine; prints the median of the rounds and ratios,
# and for UDP the busiest engine thread's CPU time per delivered packet (on a download, the
# tunnel's receive thread: the cost that bounds its rate when the relay does not).
#
#   bench/receive_path.sh [build folder] [other build folder or -] [rounds, default 3]
#       [seconds per test, default 4]
#
# The testbed is bench/tunnel_testbed.sh's. RECEIVE_TESTS="udp64 udp1200 tcp" picks tests;
# RECEIVE_NSTAT=1 prints the namespaces' drop and error counters after each engine test.
# RECEIVE_GRO=1 turns receive offload (GRO) on for pc's links, as a real network card has
# it (veth has it off, and coalesces a local sender's datagrams only with UDP forwarding
# GRO on too): runs of the relay's datagrams then reach a socket that asks for it (ours,
# wireguard-go's) as one message.
set -euo pipefail
export POMU_SOURCE=${POMU_SOURCE:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=$(cd "${1:-build}" && pwd)
OTHER=${2:--}
[[ $OTHER != - ]] && OTHER=$(cd "$OTHER" && pwd)
ROUNDS=${3:-3}
SECONDS_EACH=${4:-4}
source "$POMU_SOURCE/testbed/lib.sh"
TB_WG_LOG_LEVEL=error
tb_init
command -v iperf3 >/dev/null || tb_skip "iperf3 is not installed"
for b in "$BUILD" ${OTHER/#-/}; do
  [[ -x $b/bin/engine-run ]] || tb_skip "engine-run is not built ($b/bin/engine-run)"
done
PY=/usr/bin/python3

source "$POMU_SOURCE/bench/tunnel_testbed.sh"
tt_world
tb_bg "$game" "$TB_DIR/iperf.out" iperf3 -s -B 198.51.100.10 -p 5201
tb_wait tb_in "$game" sh -c 'ss -ltn | grep -q ":5201"' || tb_fail "iperf3 server did not start"
# The game program is iperf3 under the game's name: its flows are the ones tunnelled.
GAME=$TB_DIR/MapleStory.exe
cp "$(command -v iperf3)" "$GAME"
tt_wg_client
if [[ -n ${RECEIVE_GRO:-} ]]; then
  command -v ethtool >/dev/null || tb_skip "ethtool is not installed"
  for link in $(tb_in "$pc" ip -o link show type veth | awk -F'[ :@]+' '{print $2}'); do
    tb_in "$pc" ethtool -K "$link" gro on rx-udp-gro-forwarding on
  done
fi

engine_pid=
start_engine() {  # build folder
  tt_engine "$pc" "$1/bin/engine-run" engine 10.8.3.17 10.99.0.1:51820 device
  engine_pid=$ENGINE_PID
  tb_wait tb_in "$pc" sh -c 'ls /sys/class/net | grep -q pomu-inj' || tb_fail "no injection TUN"
}
stop_engine() { kill -INT "$engine_pid"; wait "$engine_pid" || true; }

# One test through one path; prints packets/s (UDP) or bits/s (TCP) delivered to the program.
measure() {  # bind-address(- for the engine) test
  local bind=() out
  [[ $1 != - ]] && bind=(-B "$1")
  case $2 in
    udp64) out=$(tb_in "$pc" "$GAME" -c 198.51.100.10 "${bind[@]}" -R -u -b 0 -l 64 \
             -t "$SECONDS_EACH" --json) ;;
    udp1200) out=$(tb_in "$pc" "$GAME" -c 198.51.100.10 "${bind[@]}" -R -u -b 0 -l 1200 \
             -t "$SECONDS_EACH" --json) ;;
    tcp) out=$(tb_in "$pc" "$GAME" -c 198.51.100.10 "${bind[@]}" -R -t "$SECONDS_EACH" --json) ;;
  esac
  $PY -c '
import json, sys
r = json.loads(sys.stdin.read())
e = r["end"]
if sys.argv[1] == "tcp":
    print(e["sum_received"]["bits_per_second"], e["sum_sent"].get("retransmits", 0))
else:
    s = e["sum"]  # what the program received, and what the server sent
    print((s["packets"] - s["lost_packets"]) / s["seconds"], s["packets"] / s["seconds"])
' "$2" <<<"$out"
}

# CPU time (clock ticks) of each engine thread, "tid ticks" a line.
thread_ticks() {
  for f in /proc/"$engine_pid"/task/*/stat; do
    awk '{print $1, $14 + $15}' "$f" 2>/dev/null || true
  done
}
# The busiest engine thread's CPU per delivered packet, in microseconds: on a download, the
# tunnel's receive thread.
busiest_us_per_packet() {  # before-file after-file packets/s
  $PY - "$@" "$SECONDS_EACH" "$(getconf CLK_TCK)" <<'PYEOF'
import sys
before = dict(l.split() for l in open(sys.argv[1]) if l.strip())
after = dict(l.split() for l in open(sys.argv[2]) if l.strip())
rate, seconds, hz = float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
busiest = max(int(after[t]) - int(before.get(t, 0)) for t in after)
print(f"{busiest / hz / (rate * seconds) * 1e6:.2f}")
PYEOF
}

TESTS=(${RECEIVE_TESTS:-udp64 udp1200 tcp})
PATHS=(engine)
[[ $OTHER != - ]] && PATHS+=(other)
PATHS+=(wireguard-go)
results=$TB_DIR/results.txt
: >"$results"
for round in $(seq "$ROUNDS"); do
  for path in "${PATHS[@]}"; do
    case $path in
      engine) start_engine "$BUILD" ;;
      other) start_engine "$OTHER" ;;
    esac
    for t in "${TESTS[@]}"; do
      if [[ $path == wireguard-go ]]; then
        v=$(measure 10.8.5.2 "$t")
      else
        thread_ticks >"$TB_DIR/ticks.before"
        [[ -n ${RECEIVE_NSTAT:-} ]] && { tb_in "$pc" nstat -n; tb_in "$relay" nstat -n; }
        v=$(measure - "$t")
        if [[ -n ${RECEIVE_NSTAT:-} ]]; then
          tb_in "$pc" nstat | grep -iE "drop|err|prune|collapse|ofo|Retrans" | sed 's/^/  pc: /' >&2 || true
          tb_in "$relay" nstat | grep -iE "drop|err" | sed 's/^/  relay: /' >&2 || true
        fi
        thread_ticks >"$TB_DIR/ticks.after"
        if [[ $t != tcp ]]; then
          cpu=$(busiest_us_per_packet "$TB_DIR/ticks.before" "$TB_DIR/ticks.after" "${v%% *}")
          echo "$path $t-us/pkt $cpu" >>"$results"
          v="$v (busiest thread $cpu us/packet)"
        fi
      fi
      echo "$path $t ${v%% *}" >>"$results"
      tb_log "round $round $path $t $v"
    done
    [[ $path != wireguard-go ]] && stop_engine
  done
done

$PY - "$results" <<'PYEOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
data = {}
for path, test, value in rows:
    data.setdefault(test, {}).setdefault(path, []).append(float(value))
for test, paths in data.items():
    med = {p: statistics.median(v) for p, v in paths.items()}
    unit, scale = ("Mb/s", 1e6) if test == "tcp" else ("us", 1) if "us/pkt" in test else ("kpkt/s", 1e3)
    line = "  ".join(f"{p} {m / scale:8.1f} {unit}" for p, m in med.items())
    ratios = []
    if "wireguard-go" in med and med["wireguard-go"] > 0:
        ratios.append(f"engine/wireguard-go {med['engine'] / med['wireguard-go']:.2f}")
    if "other" in med and med["other"] > 0:
        ratios.append(f"engine/other {med['engine'] / med['other']:.2f}")
    print(f"{test:13} {line}  |  {'  '.join(ratios)}")
PYEOF

#!/usr/bin/env bash
# Added round-trip time of a game's UDP ping through our engine, beside the same ping
# through a plain wireguard-go client to the same relay, and the direct ping (the floor).
# Needs root (network namespaces). The three paths run side by side and the pinger takes
# them in turn, one ping each, so all three share the same moments of a noisy machine.
# Prints median, p99, p99.9 and max of each, the median of the per-round medians, and the
# ratio of the time each tunnel adds over the direct path (goals: ours adds no more than
# wireguard-go at the median and p99.9, at most 0.9x at p99).
#
#   bench/engine_rtt.sh [build folder] [pings per path, default 2000] [rounds, default 10]
#
# RTT_MODE=ping (default), new-flow (every ping from a fresh socket: the first packet of a
# new flow) or burst (RTT_BURST=50:1200 datagrams back to back, timed to the last echo).
# RTT_GAP=MIN:MAX is the pause after each ping in ms (default 2:2; 3.3:6.7 spaces one path's
# pings 10-20 ms apart, a game's rate). RTT_TRACE=DIR writes each ping's monotonic send time
# and round trip to DIR/pings.txt and the engine's pid to DIR/engine.pid before the pings
# start, to match slow pings with a trace of the machine (perf record -k mono). With
# RTT_PERF=SECONDS as well, the scheduler is traced for the first SECONDS of the pings and
# bench/rtt_stages.py prints where the engine path's round trips spent their time.
#
# The testbed's own programs (the relay, the echo server and the pinger) run boosted, the
# engine and the wireguard-go client as they start (bench/tunnel_testbed.sh's tt_boost).
#
# The testbed is bench/tunnel_testbed.sh's: the engine diverts pc's first link; the direct
# ping (source 10.98.0.2) and wireguard-go's datagrams use the second, which nothing diverts.
set -euo pipefail
export POMU_SOURCE=${POMU_SOURCE:-$(cd "$(dirname "$0")/.." && pwd)}
source "$POMU_SOURCE/bench/tunnel_testbed.sh"
tt_own_session RTT_OWN_SESSION "$0" "$@"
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

tt_world
relay_pid=$TB_LAST_PID  # the relay's wireguard-go, tt_world's last background program
tb_bg "$game" "$TB_DIR/server.out" $PY "$SRC/testbed/echo_server.py" /dev/null 198.51.100.10 7000
echo_pid=$TB_LAST_PID
tb_wait tb_in "$game" sh -c 'ss -lun | grep -q ":7000"' || tb_fail "echo server did not start"
tt_boost "$relay_pid" "$echo_pid"

GAME=$TB_DIR/MapleStory.exe
cp "$(readlink -f $PY)" "$GAME"

tt_engine "$pc" "$BIN" engine 10.8.3.17 10.99.0.1:51820 device
engine_pid=$ENGINE_PID
# A plain wireguard-go client in pc to the same relay; the server's route goes through it.
tt_wg_client

MODE=${RTT_MODE:-ping}
extra=(--mode "$MODE" --gap "${RTT_GAP:-2:2}" --burst "${RTT_BURST:-50:1200}")
if [[ -n ${RTT_TRACE:-} ]]; then
  mkdir -p "$RTT_TRACE"
  extra+=(--trace "$RTT_TRACE/pings.txt")
  echo "$engine_pid" >"$RTT_TRACE/engine.pid"
  if [[ -n ${RTT_PERF:-} ]]; then
    tt_sched_record "$RTT_TRACE/sched.perf" sleep "$RTT_PERF"
    perf_pid=$TT_PERF_PID
  fi
fi
tb_log "$COUNT pings per path ($MODE, gap ${RTT_GAP:-2:2} ms), interleaved, $ROUNDS rounds"
result=$(tb_in "$pc" nice -n -10 "$GAME" "$SRC/bench/rtt_interleaved.py" "${extra[@]}" \
  198.51.100.10 7000 "$COUNT" "$ROUNDS" direct=10.98.0.2 engine=- wireguard-go=10.8.5.2)
kill -INT "$engine_pid"; wait "$engine_pid" || true
if [[ -n ${perf_pid:-} ]]; then
  wait "$perf_pid" || true
  tt_sched_text "$RTT_TRACE/sched.perf" "$RTT_TRACE/sched.txt"
  $PY "$SRC/bench/rtt_stages.py" "$RTT_TRACE/pings.txt" "$RTT_TRACE/sched.txt" "$engine_pid" || true
fi

$PY - "$result" <<'PYEOF'
import json, sys
r = json.loads(sys.argv[1])
d, o, w = r["direct"], r["engine"], r["wireguard-go"]
for name in ("direct", "engine", "wireguard-go"):
    x = r[name]
    print(f"{name:13} n={x['n']:5} lost={x['lost']:3} median={x['median_us']:8.1f} us  "
          f"p99={x['p99_us']:8.1f} us  p99.9={x['p999_us']:8.1f} us  max={x['max_us']:8.1f} us  "
          f"median of rounds={x['median_of_rounds_us']:8.1f} us")
    print(f"{'':13} round medians: {' '.join(f'{m:.0f}' for m in x['round_medians_us'])}")
for q in ("median_us", "p99_us", "p999_us", "median_of_rounds_us"):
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

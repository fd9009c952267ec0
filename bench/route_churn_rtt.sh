#!/usr/bin/env bash
# The game's UDP round trip through our engine while another program churns routes in the
# same network namespace, against the same without the churn. Needs root (network
# namespaces). The churn is what a VPN client or a container tool on a player's PC can do:
# `ip -batch` of 20,000 /32 routes through pc's gateway into a table nothing looks at
# (table 300), then `ip route flush table 300`, over and over. Every route added and removed
# is announced to the engine's route watch, and while the routes go in the kernel holds its
# network-configuration lock.
#
#   bench/route_churn_rtt.sh [build folder] [rounds, default 8]
#
# Each round is one phase without the churn and one with it, in turns (off on, on off, off
# on ...), so both sides come early and late alike; the pinger (bench/udp_load ping, under
# the game's file name) pings each path 10-20 ms apart, a game's rate. Prints every phase,
# then p50, p99, p99.9 and max of each side and the ratios churn / no churn of p50 and p99,
# each with a 90 % interval from resampling the rounds (a round's two phases and all its
# paths together). The direct path (pc's second link, which nothing diverts) is pinged in
# turn with the engine: what the churn does to the machine and the kernel without an engine.
#
# Cores: the churn runs on a processor of its own (taskset -c); the script, and so the
# engines, the relay, the echo server and the pinger, is pinned to every other processor it
# may use. The churn runs at nice 0 in a session of its own (another program); the testbed's
# own programs run boosted (bench/tunnel_testbed.sh's tt_boost), the engines as they start.
#
# Knobs (environment):
#   POMU_RC_PINGS=1000          pings per path in each phase (and 200 per path to warm up)
#   POMU_RC_ROUTES=20000        routes per batch of the churn
#   POMU_RC_CHURN_CPUS="7"      the churn's processor, one per churning namespace (default:
#                               the last one this script may use, the last two with a baseline)
#   POMU_RC_SETTLE=2            seconds after the churn stopped before the next phase
#   POMU_RC_RESULTS=DIR         keep every phase's pings (UDP_LOAD_SAMPLES format) and figures
#   POMU_BASELINE_BUILD=DIR     another build (an older commit): its engine-run runs in pc2,
#                               pinged in turn with ours in the same phases, and pc2 churns
#                               alike on a processor of its own while pc does; the builds are
#                               also set against each other, side by side. pc and pc2 are not
#                               quite alike (pc has the direct path's second link and rule;
#                               one build in both measured pc's p99 under the churn 0.70x
#                               pc2's, 90 % 0.55-1.06): run again with the builds swapped. The
#                               two churns share the kernel's lock, so each goes at about
#                               0.6x the rate of one alone (the rate is printed per phase)
#
# The testbed is bench/tunnel_testbed.sh's (the engine diverts pc's first link and tunnels as
# 10.8.3.17; the direct ping's source is 10.98.0.2), plus pc2 (10.97.0.2, tunnel 10.8.3.18)
# for the baseline's engine, as bench/data_path.sh builds it. A program is the game when its
# file is MapleStory.exe.
set -euo pipefail
export POMU_SOURCE=${POMU_SOURCE:-$(cd "$(dirname "$0")/.." && pwd)}
source "$POMU_SOURCE/bench/tunnel_testbed.sh"
tt_own_session RC_OWN_SESSION "$0" "$@"
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-8}
PINGS=${POMU_RC_PINGS:-1000}
ROUTES=${POMU_RC_ROUTES:-20000}
SETTLE=${POMU_RC_SETTLE:-2}
BASE_BUILD=${POMU_BASELINE_BUILD:-}
source "$POMU_SOURCE/testbed/lib.sh"
TB_WG_LOG_LEVEL=error
tb_init
BIN=$BUILD/bin/engine-run
LOAD=$BUILD/bench/udp_load
[[ -x $BIN ]] || tb_skip "engine-run is not built ($BIN)"
[[ -x $LOAD ]] || tb_skip "udp_load is not built ($LOAD)"
tt_baseline_bin
PY=/usr/bin/python3
SERVER=198.51.100.10
RES=$TB_DIR/results
mkdir -p "$RES"

# --- the processors: the churn's apart, everything else on the rest
read -ra usable < <($PY -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
churners=1
[[ -n $BASE_BUILD ]] && churners=2
if [[ -n ${POMU_RC_CHURN_CPUS:-} ]]; then
  read -ra churn_cpus <<<"$POMU_RC_CHURN_CPUS"
else
  churn_cpus=("${usable[@]: -churners}")
fi
((${#churn_cpus[@]} >= churners)) || tb_fail "POMU_RC_CHURN_CPUS names ${#churn_cpus[@]} processors, $churners needed"
rest=()
for c in "${usable[@]}"; do [[ " ${churn_cpus[*]} " == *" $c "* ]] || rest+=("$c"); done
((${#rest[@]} >= 1)) || tb_skip "no processor left for the engine beside the churn's (${usable[*]})"
rest_list=$(IFS=,; echo "${rest[*]}")
taskset -pc "$rest_list" $$ >/dev/null

tt_machine
echo "commit:  $(git -C "$POMU_SOURCE" log -1 --format='%h %s' 2>/dev/null || echo unknown)"
echo "engine:  $BIN"
[[ -n $BASE_BUILD ]] && echo "baseline: $BASE_BIN (in pc2)"
echo "cores:   churn on ${churn_cpus[*]:0:churners}; engines and testbed on $rest_list"

# --- the testbed
tt_world
relay_pid=$TB_LAST_PID  # the relay's wireguard-go, tt_world's last background program
BOOST=(nice -n -10)
tb_bg "$game" "$TB_DIR/echo.out" "${BOOST[@]}" "$LOAD" echo 7000
echo_pid=$TB_LAST_PID
tb_wait tb_in "$game" sh -c 'ss -lun | grep -q ":7000 "' || tb_fail "echo server did not start"
tt_boost "$relay_pid" "$echo_pid"
if [[ -n $BASE_BUILD ]]; then
  pc2=$(tb_ns pc2)
  tb_in "$pc2" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  tb_link "$pc2" 10.97.0.2/24 "$relay" 10.97.0.1/24 >/dev/null
  tb_in "$pc2" ip route add default via 10.97.0.1
  tb_keypair base
  tb_in "$relay" wg set "$WG_IF" peer "$(cat "$TB_DIR/base.pub")" allowed-ips 10.8.3.18/32
fi
GAME=$TB_DIR/MapleStory.exe
cp "$LOAD" "$GAME"

tt_engine "$pc" "$BIN" engine 10.8.3.17 10.99.0.1:51820 device
engine_pid=$ENGINE_PID
paths=(direct=10.98.0.2 engine=-)
if [[ -n $BASE_BUILD ]]; then
  tt_engine "$pc2" "$BASE_BIN" baseline 10.8.3.18 10.97.0.1:51820 base
  base_pid=$ENGINE_PID
  paths+=("baseline=-@$pc2")
fi
engines_alive() {
  kill -0 "$engine_pid" 2>/dev/null || tb_fail "the engine ended: $(tail -5 "$TB_DIR/engine.log")"
  [[ -z $BASE_BUILD ]] || kill -0 "$base_pid" 2>/dev/null ||
    tb_fail "the baseline engine ended: $(tail -5 "$TB_DIR/baseline.log")"
}

# --- the churn: per namespace "namespace gateway processor", and a batch of routes for each
churns=("$pc 10.99.0.1 ${churn_cpus[0]}")
[[ -n $BASE_BUILD ]] && churns+=("$pc2 10.97.0.1 ${churn_cpus[1]}")
for spec in "${churns[@]}"; do
  read -r ns gateway _ <<<"$spec"
  # /32 routes in 100.64.0.0/10 (nothing is ever sent to them: no rule leads to table 300).
  awk -v n="$ROUTES" -v gw="$gateway" 'BEGIN {
    for (i = 0; i < n; i++)
      printf "route add 100.%d.%d.%d/32 via %s table 300\n", 64 + int(i / 65536), int(i / 256) % 256, i % 256, gw
  }' >"$TB_DIR/routes-$ns.batch"
done
churn_pids=()
# churn_start: one loop per namespace, each on its processor, at nice 0 in a session of its
# own; each loop appends a line to its count file per batch added and flushed.
churn_start() {
  local spec ns cpu
  rm -f "$TB_DIR/churn.stop"
  for spec in "${churns[@]}"; do
    read -r ns _ cpu <<<"$spec"
    : >"$TB_DIR/churn-$ns.count"
    setsid nice -n "$((0 - $(nice)))" taskset -c "$cpu" bash -c '
      while [[ ! -e $1 ]]; do
        ip -n "$2" -batch "$3" && ip -n "$2" route flush table 300 || exit 1
        echo >>"$4"
      done' churn "$TB_DIR/churn.stop" "$ns" "$TB_DIR/routes-$ns.batch" "$TB_DIR/churn-$ns.count" \
      >"$TB_DIR/churn-$ns.log" 2>&1 &
    churn_pids+=("$!")
    TB_PIDS+=("$!"); tb_track "$!"
  done
  churn_began=$($PY -c 'import time; print(time.monotonic())')
}
# churn_stop: each loop ends after the batch in hand; sets CHURN_RATES, the batches per
# second of each loop.
churn_stop() {
  local pid spec ns ended counts=()
  touch "$TB_DIR/churn.stop"
  for pid in "${churn_pids[@]}"; do wait "$pid" || tb_fail "the churn failed: $(tail -3 "$TB_DIR"/churn-*.log)"; done
  churn_pids=()
  ended=$($PY -c 'import time; print(time.monotonic())')
  for spec in "${churns[@]}"; do
    read -r ns _ <<<"$spec"
    tb_in "$ns" ip route flush table 300 2>/dev/null || true  # a table made and emptied may be gone
    counts+=("$(wc -l <"$TB_DIR/churn-$ns.count")")
  done
  CHURN_RATES=$($PY -c 'import sys; s = float(sys.argv[2]) - float(sys.argv[1]); print(*(f"{int(n) / s:.2f}" for n in sys.argv[3:]))' \
    "$churn_began" "$ended" "${counts[@]}")
}

# phase R SIDE: one phase of round R, SIDE off or on (the churn); its figures to RES.
phase() {
  local r=$1 side=$2 rates=-
  if [[ $side == on ]]; then
    churn_start
    sleep 0.5  # the first batch is going in
  fi
  tb_in "$pc" env UDP_LOAD_SAMPLES="$RES/r$r-$side.rounds" "${BOOST[@]}" "$GAME" ping "$SERVER" 7000 \
    "$PINGS" 10 20 "${paths[@]}" >"$RES/r$r-$side.json"
  if [[ $side == on ]]; then
    churn_stop
    rates=$CHURN_RATES
  fi
  echo "$rates" >"$RES/r$r-$side.churn"
  engines_alive
  $PY - "$RES/r$r-$side.json" "$r" "$side" "$rates" "$ROUTES" <<'PYEOF'
import json, sys
figures, r, side, rates, routes = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
line = f"  round {r} {'churn   ' if side == 'on' else 'no churn'}"
for name, f in figures.items():
    line += f" | {name} p50 {f['p50_us']:6.0f} p99 {f['p99_us']:6.0f} max {f['max_us']:6.0f} lost {f['lost']}"
if rates != "-":
    line += " | churn " + ", ".join(f"{float(x) * 2 * routes / 1000:.0f}k" for x in rates.split()) + " routes/s"
print(line, flush=True)
PYEOF
  sleep "$SETTLE"
}

tb_log "warming up: 200 pings per path"
tb_in "$pc" "${BOOST[@]}" "$GAME" ping "$SERVER" 7000 200 10 20 "${paths[@]}" >/dev/null
tb_log "$ROUNDS rounds of $PINGS pings per path without and with the churn ($ROUTES routes per batch)"
for ((r = 1; r <= ROUNDS; r++)); do
  if ((r % 2)); then phase "$r" off; phase "$r" on; else phase "$r" on; phase "$r" off; fi
done
kill -INT "$engine_pid"; wait "$engine_pid" || true
[[ -n $BASE_BUILD ]] && { kill -INT "$base_pid"; wait "$base_pid" || true; }
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
# What each engine said meanwhile (it logs warnings and errors only): a device that gave its
# path up under the churn makes the churn's figures those of another path.
for name in engine baseline; do
  [[ -f $TB_DIR/$name.log ]] || continue
  cp "$TB_DIR/$name.log" "$TB_DIR/$name.status.jsonl" "$RES/"
  echo "$name: states $(grep -o '"state":"[a-z_]*"' "$TB_DIR/$name.status.jsonl" | cut -d'"' -f4 | uniq | paste -sd' ' -)," \
    "$(grep -c . "$TB_DIR/$name.log" || true) lines logged${POMU_RC_RESULTS:+ (kept in $POMU_RC_RESULTS/$name.log)}"
done
if [[ -n ${POMU_RC_RESULTS:-} ]]; then mkdir -p "$POMU_RC_RESULTS" && cp -r "$RES"/. "$POMU_RC_RESULTS"/; fi

echo
$PY - "$RES" "$ROUNDS" "$ROUTES" <<'PYEOF'
import os, random, sys
res, rounds, routes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def phase(r, side):
    # A UDP_LOAD_SAMPLES file: the path names, then a line per ping cycle ("-" for a lost one).
    lines = open(os.path.join(res, f"r{r}-{side}.rounds")).read().split("\n")
    names = lines[0].split()
    rows = [l.split() for l in lines[1:] if l.strip()]
    return {n: [None if row[i] == "-" else float(row[i]) for row in rows] for i, n in enumerate(names)}

data = {r: {s: phase(r, s) for s in ("off", "on")} for r in range(1, rounds + 1)}
names = list(data[1]["off"])

def quantile(values, q):
    values = sorted(v for v in values if v is not None)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")

def figure(picked, side, name, q):
    return quantile([v for r in picked for v in data[r][side][name]], q)

def interval(ratio, draws=300):
    # 90 % interval of a ratio, resampling whole rounds: a round's two phases and all its
    # paths together, so what the machine did to a round weighs on both sides alike.
    rng = random.Random(7)
    keys = list(data)
    values = sorted(ratio([rng.choice(keys) for _ in keys]) for _ in range(draws))
    return values[int(0.05 * draws)], values[int(0.95 * draws) - 1]

everything = list(data)
churn = [float(x) for r in everything for x in open(os.path.join(res, f"r{r}-on.churn")).read().split()]
print(f"churn: {sum(churn) / len(churn):.2f} batches/s per namespace on average "
      f"({sum(churn) / len(churn) * 2 * routes / 1000:.0f}k routes added and removed per second), "
      f"{min(churn):.2f}-{max(churn):.2f} across phases")
print(f"{'us':10} {'side':9} {'n':>6} {'lost':>4} {'p50':>7} {'p99':>7} {'p99.9':>7} {'max':>7}")
for name in names:
    for side, label in (("off", "no churn"), ("on", "churn")):
        values = [v for r in everything for v in data[r][side][name]]
        kept = [v for v in values if v is not None]
        print(f"{name:10} {label:9} {len(kept):6} {len(values) - len(kept):4} "
              + " ".join(f"{quantile(kept, q):7.0f}" for q in (0.5, 0.99, 0.999)) + f" {max(kept):7.0f}")
print()
for name in names:
    line = f"{name:10} churn / no churn:"
    for q, label in ((0.5, "p50"), (0.99, "p99")):
        ratio = lambda picked, q=q: figure(picked, "on", name, q) / figure(picked, "off", name, q)
        lo, hi = interval(ratio)
        line += f"  {label} {ratio(everything):5.2f} (90% {lo:.2f}-{hi:.2f})"
    print(line)
if "baseline" in names:
    print()
    for side, label in (("off", "no churn"), ("on", "churn")):
        line = f"engine / baseline, {label:8}:"
        for q, qlabel in ((0.5, "p50"), (0.99, "p99")):
            ratio = lambda picked, q=q: figure(picked, side, "engine", q) / figure(picked, side, "baseline", q)
            lo, hi = interval(ratio)
            line += f"  {qlabel} {ratio(everything):5.2f} (90% {lo:.2f}-{hi:.2f})"
        print(line)
PYEOF

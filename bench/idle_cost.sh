#!/usr/bin/env bash
# What a session costs while the game is silent: an engine-run with its tunnel up to the relay
# and no game traffic at all, beside wireguard-go clients of the same testbed
# (bench/tunnel_testbed.sh), idle too: Debian's, and the current one where found
# (POMU_WG_CURRENT, as in bench/data_path.sh). For each: the CPU it uses per second (every thread's
# run time from /proc/PID/task/*/schedstat, exact to the nanosecond), its threads' wake-ups
# per second (context switches), and the sockets it opens per second (strace of socket(2)
# and its kin, over a second window of its own, as tracing slows a program down). The engine's
# timers still run (the WireGuard timers every 100 ms; a probe each second; the network check
# every 3 s, one routing question), and so do the relay's keepalives.
#
#   bench/idle_cost.sh [build folder]
#
# Goal: <= 1 ms of CPU per second, and no socket opened beyond the network check's (one every
# 3 s, 0.33/s). Knobs: POMU_IDLE_SECONDS=20 (each window), POMU_IDLE_SETTLE=3 (seconds after
# the engine connected before measuring). Needs root (network namespaces) and strace.
set -euo pipefail
export POMU_SOURCE=${POMU_SOURCE:-$(cd "$(dirname "$0")/.." && pwd)}
source "$POMU_SOURCE/bench/tunnel_testbed.sh"
BUILD=$(cd "${1:-build}" && pwd)
WINDOW=${POMU_IDLE_SECONDS:-20}
SETTLE=${POMU_IDLE_SETTLE:-3}
source "$POMU_SOURCE/testbed/lib.sh"
TB_WG_LOG_LEVEL=error
tb_init
BIN=$BUILD/bin/engine-run
[[ -x $BIN ]] || tb_skip "engine-run is not built ($BIN)"
command -v strace >/dev/null || tb_skip "strace is not installed (scripts/setup installs it)"
PY=/usr/bin/python3

tt_machine

tt_world
tt_engine "$pc" "$BIN" engine 10.8.3.17 10.99.0.1:51820 device
engine_pid=$ENGINE_PID
WG_CURRENT=${POMU_WG_CURRENT:-}
if [[ -z $WG_CURRENT ]]; then
  for f in "$POMU_SOURCE"/../shared/tools/wireguard-go/wireguard-go "$POMU_SOURCE"/../../shared/tools/wireguard-go/wireguard-go; do
    [[ -x $f ]] && { WG_CURRENT=$(cd "$(dirname "$f")" && pwd)/wireguard-go; break; }
  done
fi
tt_wg_client /usr/bin/wireguard-go
who_all=(engine client)
client_pid=$(pgrep -f "wireguard-go -f ${TB_ID}wc" | head -1)
[[ -n $client_pid ]] || tb_fail "no wireguard-go client process"
if [[ -n $WG_CURRENT ]]; then
  tt_current_wg_client "$WG_CURRENT"
  current_pid=$(pgrep -f "wireguard-go -f ${TB_ID}wn" | head -1)
  [[ -n $current_pid ]] || tb_fail "no current wireguard-go client process"
  who_all+=(current)
fi
sleep "$SETTLE"

# threads PID: "tid comm run-time-ns context-switches" of every thread.
threads() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm")" "$(cut -d' ' -f1 "$t/schedstat")" \
      "$(awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}' "$t/status")"
  done
}
pid_of() { case $1 in engine) echo "$engine_pid" ;; client) echo "$client_pid" ;; current) echo "$current_pid" ;; esac; }
for who in "${who_all[@]}"; do threads "$(pid_of "$who")" >"$TB_DIR/$who.before"; done
sleep "$WINDOW"
for who in "${who_all[@]}"; do threads "$(pid_of "$who")" >"$TB_DIR/$who.after"; done
kill -0 "$engine_pid" 2>/dev/null || tb_fail "the engine ended: $(tail -3 "$TB_DIR/engine.log")"

# Sockets opened: both programs traced at once over the second window.
tracers=()
for who in "${who_all[@]}"; do
  timeout -s INT "$WINDOW" strace -f -qq -e trace=socket,socketpair,accept,accept4 -o "$TB_DIR/$who.strace" \
    -p "$(pid_of "$who")" 2>/dev/null &
  tracers+=($!)
done
wait "${tracers[@]}" || true
for who in "${who_all[@]}"; do
  # strace writes one line per call (resumed calls twice): count the calls that began.
  grep -vc 'resumed>' "$TB_DIR/$who.strace" >"$TB_DIR/$who.sockets" || echo 0 >"$TB_DIR/$who.sockets"
  grep -v 'resumed>' "$TB_DIR/$who.strace" | sed -E 's/^[0-9]+ +//; s/\(([A-Z_0-9]+).*/(\1 .../' |
    sort | uniq -c | sort -rn | head -5 >"$TB_DIR/$who.socket-kinds" || true
done

$PY - "$TB_DIR" "$WINDOW" <<'PYEOF'
import os, sys
d, window = sys.argv[1], float(sys.argv[2])

def rows(name):
    out = {}
    for line in open(os.path.join(d, name)):
        tid, comm, ns, switches = line.split()
        out[tid] = (comm, int(ns), int(switches))
    return out

def figures(who):
    before, after = rows(who + ".before"), rows(who + ".after")
    per = []
    for tid, (comm, ns, sw) in after.items():
        ns0, sw0 = before.get(tid, (comm, 0, 0))[1:]
        per.append((comm, tid, (ns - ns0) / 1e6 / window, (sw - sw0) / window))
    sockets = int(open(os.path.join(d, who + ".sockets")).read().split()[0]) / window
    return sum(p[2] for p in per), sum(p[3] for p in per), sockets, per

# The network check asks once every 3 s on a socket of its own: a window holds at most
# floor(window / 3) + 1 of them.
goal_cpu, goal_sockets = 1.0, (int(window // 3) + 1) / window
eng = figures("engine")
ref = figures("client")
cur = figures("current") if os.path.exists(os.path.join(d, "current.after")) else None
also = lambda i, fmt: f"  wg-current {fmt.format(cur[i])}" if cur else ""
print(f"  engine threads: " + ", ".join(f"{c} {ms:.3f} ms/s {w:.1f} wake-ups/s" for c, _, ms, w in sorted(eng[3])))
kinds = open(os.path.join(d, "engine.socket-kinds")).read().strip()
if kinds:
    print("  engine's sockets in the window (calls):\n" + "\n".join("    " + l.strip() for l in kinds.splitlines()))
print(f"idle CPU ms/s          ours {eng[0]:7.3f}  wireguard-go {ref[0]:7.3f}{also(0, '{:7.3f}')}  goal <= {goal_cpu:.1f}   "
      f"{'MET' if eng[0] <= goal_cpu else 'NOT MET'}")
print(f"idle sockets opened/s  ours {eng[2]:7.2f}  wireguard-go {ref[2]:7.2f}{also(2, '{:7.2f}')}  goal <= {goal_sockets:.2f} (the network check's, 1 per 3 s)  "
      f"{'MET' if eng[2] <= goal_sockets + 1e-9 else 'NOT MET'}")
print(f"idle wake-ups/s        ours {eng[1]:7.1f}  wireguard-go {ref[1]:7.1f}{also(1, '{:7.1f}')}")
PYEOF

#!/usr/bin/python3
"""Moments when the machine itself stood still, from a scheduler trace, and the slow round
trips they explain.

    cpu_stalls.py SCHED [PINGS] [STEAL] [LIMIT_MS]

SCHED is the text of `perf record -a -k mono -e sched:sched_switch,sched:sched_waking,
sched:sched_wakeup,sched:sched_migrate_task` printed by
`perf script -F comm,pid,tid,cpu,time,event,trace`. A stall is a wake-up aimed at an idle
processor that did not switch to it for LIMIT_MS (default 5): an idle processor answers a
wake-up within microseconds unless the hypervisor is not running it. For each stall it prints
how many processors the trace heard from meanwhile and how many events they logged against
the second before (a machine-wide freeze leaves nearly none).

PINGS is udp_load's POMU_PING_TRACE file (or rtt_interleaved.py's --trace file): every round
trip over 10 ms is printed with the stall that overlaps it, if any. STEAL is the data path
benchmark's steal.txt (monotonic ns, then each processor's steal time in clock ticks, sampled
every 10 ms): the steal time the hypervisor reported around each stall is printed beside it
(often none: the wait of a processor that was halted when woken is not always counted).
"""
import bisect
import re
import sys

EVENT = re.compile(r"\s*(.+?)\s+(\d+)/(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(\S+):\s+(.*)")
WOKEN = re.compile(r"comm=(.+?) pid=(\d+) .*target_cpu=(\d+)")
SLOW_US = 10_000


def read_trace(path, limit_ms):
    idle = {}  # processor -> its last switch went to the idle task
    pending = {}  # processor -> (time, task) of the first wake-up aimed at it while idle
    waking = {}  # task -> time another processor began to wake it
    times = []
    stalls = []
    for line in open(path):
        m = EVENT.match(line)
        if not m:
            continue
        _, _, _, cpu, t, kind, text = m.groups()
        t, cpu, kind = float(t), int(cpu), kind.split(":")[-1]
        times.append((t, cpu))
        if kind == "sched_switch":
            # An idle processor with a task to run switches to it within microseconds.
            if cpu in pending:
                since, task = pending.pop(cpu)
                if (t - since) * 1e3 > limit_ms:
                    stalls.append((since, t, cpu, task))
            idle[cpu] = "next_comm=swapper" in text
            continue
        w = WOKEN.search(text)
        if not w:
            continue
        task, target = f"{w.group(1)}/{w.group(2)}", int(w.group(3))
        if w.group(1) == "perf":
            continue  # the tracer itself, starting and flushing its buffers
        if kind == "sched_waking":
            waking[task] = t
        elif kind == "sched_wakeup":
            # A wake-up handed to an idle processor is carried out there, when it answers
            # the interrupt: a late answer is a stall too.
            since = waking.pop(task, t)
            if target == cpu and (t - since) * 1e3 > limit_ms:
                stalls.append((since, t, cpu, task))
            elif idle.get(target) and target not in pending:
                pending[target] = (t, task)
    stalls.sort()
    return times, stalls


def read_steal(path):
    rows = []
    for line in open(path):
        fields = line.split()
        if len(fields) > 1:
            rows.append((int(fields[0]) / 1e9, [int(x) for x in fields[1:]]))
    return rows


def steal_between(rows, start, end):
    """Steal time (ms, at 100 ticks a second) each processor gained from before START to
    after END."""
    stamps = [r[0] for r in rows]
    a = max(0, bisect.bisect_right(stamps, start) - 1)
    b = min(len(rows) - 1, bisect.bisect_left(stamps, end))
    if a >= b:
        return None
    return [(y - x) * 10 for x, y in zip(rows[a][1], rows[b][1])]


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    sched = args[0]
    pings = args[1] if len(args) > 1 and args[1] != "-" else None
    steal = args[2] if len(args) > 2 and args[2] != "-" else None
    limit_ms = float(args[3]) if len(args) > 3 else 5.0

    times, stalls = read_trace(sched, limit_ms)
    if not times:
        sys.exit("cpu_stalls: the trace holds no scheduler events")
    stamps = [t for t, _ in times]
    steal_rows = read_steal(steal) if steal else []
    span = stamps[-1] - stamps[0]
    print(f"{len(stalls)} stalls over {limit_ms:g} ms in {span:.0f} s of trace "
          "(a wake-up aimed at an idle processor that did not switch to it)")
    for since, until, cpu, task in stalls:
        a, b = bisect.bisect_right(stamps, since), bisect.bisect_left(stamps, until)
        heard = {c for _, c in times[a:b]}
        before = bisect.bisect_left(stamps, since - 1.0)
        rate = (a - before) / max(since - stamps[before], 1e-9)  # events per second before
        line = (f"  {since:.6f}  cpu {cpu} silent {(until - since) * 1e3:6.1f} ms after waking {task}; "
                f"meanwhile {b - a} events from {len(heard)} processors "
                f"({rate * (until - since):.0f} expected at the second before's rate)")
        gained = steal_between(steal_rows, since, until) if steal_rows else None
        if gained is not None:
            line += f"; steal ms per processor {' '.join(str(g) for g in gained)}"
        print(line)

    if pings:
        slow = []
        for line in open(pings):
            if line.startswith("#"):
                continue
            sent, path, rtt = line.split()
            rtt = float(rtt)
            if rtt < 0 or rtt > SLOW_US:
                slow.append((int(sent) / 1e9, path, rtt))
        print(f"{len(slow)} round trips over {SLOW_US // 1000} ms or lost")
        for sent, path, rtt in slow:
            end = sent + (rtt if rtt >= 0 else 1e6) / 1e6
            inside = [s for s in stalls if s[0] < end and s[1] > sent]
            why = "; ".join(f"stall of cpu {s[2]} {(s[1] - s[0]) * 1e3:.1f} ms from {(s[0] - sent) * 1e3:+.1f} ms"
                            for s in inside) or "no stall in the trace"
            print(f"  {sent:.6f}  {path:13} {rtt / 1e3:8.1f} ms  {why}")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Where the engine path's round trips spent their time, from a scheduler trace.

    rtt_stages.py PINGS SCHED ENGINE_PID [SLOW_US]

PINGS is rtt_interleaved.py's --trace file; SCHED is the text of
`perf record -a -k mono -e sched:sched_switch,sched:sched_waking,sched:sched_wakeup,
sched:sched_migrate_task` taken at the same time, printed by
`perf script -F comm,pid,tid,cpu,time,event,trace`. Each engine ping inside the trace is cut
at the scheduler events of the pinger and of the pomu-capture and pomu-receive threads of the
engine ENGINE_PID:

  pinger -> capture woken   the pinger's send until it wakes the capture thread
  capture run-queue wait    woken until on a processor
  capture work              on a processor until it sleeps again (the tunnel send and the
                            verdict; preemptions included)
  relay + server            until the reply wakes the receive thread (not the engine's time)
  receive run-queue wait    woken until on a processor
  receive work              on a processor until the reply wakes the pinger (the TUN write
                            and the stack's delivery, which may run on another processor)

Prints each stage's median, p99, p99.9, max and how many pings it held up more than 1 ms,
and for every ping slower than SLOW_US (default 1500) the stage that took most of it.
"""
import bisect
import collections
import re
import sys

EVENT = re.compile(r"\s*(.+?)\s+(\d+)/(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(\S+):\s+(.*)")


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def main():
    pings_file, sched_file, engine = sys.argv[1], sys.argv[2], sys.argv[3]
    slow_us = float(sys.argv[4]) if len(sys.argv) > 4 else 1500
    pinger = None
    pings = []
    for line in open(pings_file):
        if line.startswith("# pinger "):
            pinger = line.split()[2]
            continue
        sent_ns, path, rtt = line.split()
        if path == "engine" and float(rtt) >= 0:
            pings.append((int(sent_ns) / 1e9, float(rtt)))

    events = []  # (time, tid, kind, text)
    names = {}
    for line in open(sched_file):
        m = EVENT.match(line)
        if not m:
            continue
        comm, pid, tid, _, t, kind, text = m.groups()
        kind = kind.split(":")[-1]
        if pid == engine:
            names.setdefault(comm, tid)
        events.append((float(t), tid, kind, text))
    capture, receive = names.get("pomu-capture"), names.get("pomu-receive")
    if not (pinger and capture and receive and events):
        sys.exit("rtt_stages: the trace holds no pinger, pomu-capture or pomu-receive thread")
    times = [e[0] for e in events]

    def woken(tid, text):
        return re.search(rf"\bpid={tid}\b", text) is not None

    rows = []
    for sent, rtt in pings:
        if not times[0] < sent < times[-1] - 0.1:
            continue
        first = bisect.bisect_left(times, sent)
        last = bisect.bisect_left(times, sent + rtt / 1e6 + 0.0001)
        at = {}
        for t, tid, kind, text in events[first:last]:
            us = (t - sent) * 1e6
            if kind == "sched_waking" and woken(capture, text):
                at.setdefault("capture woken", us)
            elif kind == "sched_switch" and f"next_pid={capture} " in text and "capture woken" in at:
                at.setdefault("capture runs", us)
            elif kind == "sched_switch" and f"prev_pid={capture} " in text and "capture runs" in at:
                at.setdefault("sent", us)
            elif kind == "sched_waking" and woken(receive, text) and "sent" in at:
                at.setdefault("receive woken", us)
            elif kind == "sched_switch" and f"next_pid={receive} " in text and "receive woken" in at:
                at.setdefault("receive runs", us)
            elif kind == "sched_waking" and woken(pinger, text) and "receive runs" in at:
                at.setdefault("done", us)
        if "done" in at:
            rows.append((rtt, at))
    if not rows:
        sys.exit("rtt_stages: no engine ping could be followed through the trace")

    stages = [
        ("pinger -> capture woken", lambda a: a["capture woken"]),
        ("capture run-queue wait", lambda a: a["capture runs"] - a["capture woken"]),
        ("capture work", lambda a: a["sent"] - a["capture runs"]),
        ("relay + server", lambda a: a["receive woken"] - a["sent"]),
        ("receive run-queue wait", lambda a: a["receive runs"] - a["receive woken"]),
        ("receive work", lambda a: a["done"] - a["receive runs"]),
    ]
    print(f"{len(rows)} engine pings followed through the scheduler trace (us)")
    for name, of in stages:
        v = [of(a) for _, a in rows]
        print(f"  {name:24} median {quantile(v, .5):7.0f}  p99 {quantile(v, .99):7.0f}  "
              f"p99.9 {quantile(v, .999):7.0f}  max {max(v):7.0f}  over 1 ms: {sum(x > 1000 for x in v)}")
    slow = [a for rtt, a in rows if rtt > slow_us]
    held = collections.Counter(max(stages, key=lambda s: s[1](a))[0] for a in slow)
    print(f"  {len(slow)} pings over {slow_us:.0f} us, by the stage that took most of each: "
          + (", ".join(f"{n} {c}" for n, c in held.most_common()) or "-"))


if __name__ == "__main__":
    main()

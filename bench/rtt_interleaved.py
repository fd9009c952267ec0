#!/usr/bin/python3
"""Interleaved UDP round trips over several paths to one echo server.

    rtt_interleaved.py [--gap MIN:MAX] [--mode ping|new-flow|burst] [--burst N:SIZE]
                       [--trace FILE] HOST PORT COUNT ROUNDS NAME=SOURCE [NAME=SOURCE ...]

Each path is a socket bound to SOURCE ("-" leaves it to the routing table). Pings go one
path after the other, the order rotating every cycle, so every path sees the same moments
of a noisy machine. After each ping the pinger sleeps a random time in --gap (milliseconds,
default 2:2); with three paths, --gap 3.3:6.7 spaces one path's pings 10-20 ms apart, as a
game sends them.

Modes: "ping" times one small datagram; "new-flow" sends each ping from a fresh socket, so
that every ping is the first packet of a new flow; "burst" sends N datagrams of SIZE bytes
back to back and times until the last echo is back (completion time).

Prints one JSON line: per path n, lost, median, p99, p99.9 and max over all pings, and the
median of each round's median (ROUNDS rounds of COUNT/ROUNDS pings per path). With --trace,
every ping's CLOCK_MONOTONIC send time (ns), path and round trip (us, -1 lost) go to FILE
after a first line "# pinger PID",
so slow ones can be matched with a trace of the machine taken at the same time.
A reply missing after 1 s counts as lost.
"""
import argparse
import json
import os
import random
import socket
import statistics
import time


def quantile(sorted_values, q):
    if not sorted_values:
        return None
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def open_socket(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if source != "-":
        s.bind((source, 0))
    s.settimeout(1)
    return s


def await_echoes(s, payloads):
    """Waits for the echo of every payload; True when all came back."""
    waiting = {b"echo " + p for p in payloads}
    while waiting:
        data, _ = s.recvfrom(4096)
        waiting.discard(data)
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gap", default="2:2")
    parser.add_argument("--mode", choices=("ping", "new-flow", "burst"), default="ping")
    parser.add_argument("--burst", default="50:1200")
    parser.add_argument("--trace")
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("count", type=int)
    parser.add_argument("rounds", type=int)
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args()
    gap_min, gap_max = (float(x) / 1000 for x in args.gap.split(":"))
    burst_n, burst_size = (int(x) for x in args.burst.split(":"))
    paths = [a.split("=", 1) for a in args.paths]
    target = (args.host, args.port)
    sockets = [open_socket(source) for _, source in paths]
    samples = [[[] for _ in range(args.rounds)] for _ in paths]
    lost = [0] * len(paths)
    trace = open(args.trace, "w") if args.trace else None
    if trace:
        trace.write(f"# pinger {os.getpid()}\n")
    per_round = max(1, args.count // args.rounds)
    for i in range(per_round * args.rounds):
        r = i // per_round
        for k in range(len(paths)):
            p = (k + i) % len(paths)
            if args.mode == "new-flow":
                sockets[p].close()
                sockets[p] = open_socket(paths[p][1])
            s = sockets[p]
            if args.mode == "burst":
                head = b"burst %d %d " % (p, i)
                payloads = [head + b"%02d " % j + b"x" * (burst_size - len(head) - 3)
                            for j in range(burst_n)]
            else:
                payloads = [b"ping %d %d" % (p, i)]
            start = time.perf_counter_ns()
            sent_at = time.monotonic_ns()
            try:
                for payload in payloads:
                    s.sendto(payload, target)
                await_echoes(s, payloads)
                rtt = (time.perf_counter_ns() - start) / 1000
                samples[p][r].append(rtt)
            except socket.timeout:
                lost[p] += 1
                rtt = -1
            if trace:
                trace.write(f"{sent_at} {paths[p][0]} {rtt:.1f}\n")
            gap = random.uniform(gap_min, gap_max)
            if gap > 0:
                time.sleep(gap)
    if trace:
        trace.close()
    out = {}
    for p, (name, _) in enumerate(paths):
        every = sorted(x for rnd in samples[p] for x in rnd)
        medians = [statistics.median(rnd) for rnd in samples[p] if rnd]
        out[name] = {"n": len(every), "lost": lost[p], "median_us": quantile(every, 0.5),
                     "p99_us": quantile(every, 0.99), "p999_us": quantile(every, 0.999),
                     "max_us": every[-1] if every else None,
                     "round_medians_us": [round(m, 1) for m in medians],
                     "median_of_rounds_us": statistics.median(medians) if medians else None}
    print(json.dumps(out))


if __name__ == "__main__":
    main()

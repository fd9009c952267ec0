#!/usr/bin/python3
"""Interleaved UDP round trips over several paths to one echo server.

    rtt_interleaved.py HOST PORT COUNT ROUNDS NAME=SOURCE [NAME=SOURCE ...]

Each path is a socket bound to SOURCE ("-" leaves it to the routing table). Pings go one
path after the other, the order rotating every cycle, so every path sees the same moments
of a noisy machine. Prints one JSON line: per path n, lost, median and p99 over all pings,
and the median of each round's median (ROUNDS rounds of COUNT/ROUNDS pings per path).
A reply missing after 1 s counts as lost.
"""
import json
import socket
import statistics
import sys
import time


def quantile(sorted_values, q):
    if not sorted_values:
        return None
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def main():
    host, port, count, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    paths = [a.split("=", 1) for a in sys.argv[5:]]
    sockets = []
    for _, source in paths:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if source != "-":
            s.bind((source, 0))
        s.settimeout(1)
        sockets.append(s)
    samples = [[[] for _ in range(rounds)] for _ in paths]
    lost = [0] * len(paths)
    per_round = max(1, count // rounds)
    for i in range(per_round * rounds):
        r = i // per_round
        for k in range(len(paths)):
            p = (k + i) % len(paths)
            s = sockets[p]
            payload = b"ping %d %d" % (p, i)
            start = time.perf_counter_ns()
            s.sendto(payload, (host, port))
            try:
                while True:
                    data, _ = s.recvfrom(2048)
                    if data == b"echo " + payload:
                        break
                samples[p][r].append((time.perf_counter_ns() - start) / 1000)
            except socket.timeout:
                lost[p] += 1
            time.sleep(0.002)
    out = {}
    for p, (name, _) in enumerate(paths):
        every = sorted(x for rnd in samples[p] for x in rnd)
        medians = [statistics.median(rnd) for rnd in samples[p] if rnd]
        out[name] = {"n": len(every), "lost": lost[p], "median_us": quantile(every, 0.5),
                     "p99_us": quantile(every, 0.99),
                     "round_medians_us": [round(m, 1) for m in medians],
                     "median_of_rounds_us": statistics.median(medians) if medians else None}
    print(json.dumps(out))


if __name__ == "__main__":
    main()

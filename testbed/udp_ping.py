#!/usr/bin/python3
"""UDP round trips to an echo server: prints {"n":..,"lost":..,"median_us":..,"p99_us":..}.

    udp_ping.py HOST PORT COUNT [INTERVAL_MS]
A reply missing after 1 s counts as lost.
"""
import json
import socket
import sys
import time


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    interval = (float(sys.argv[4]) if len(sys.argv) > 4 else 2.0) / 1000
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1)
    rtts, lost = [], 0
    for i in range(count):
        payload = b"ping %d" % i
        start = time.perf_counter_ns()
        s.sendto(payload, (host, port))
        try:
            while True:
                data, _ = s.recvfrom(2048)
                if data == b"echo " + payload:
                    break
            rtts.append((time.perf_counter_ns() - start) / 1000)
        except socket.timeout:
            lost += 1
        time.sleep(interval)
    rtts.sort()
    pick = lambda q: rtts[min(len(rtts) - 1, int(q * len(rtts)))] if rtts else None
    print(json.dumps({"n": len(rtts), "lost": lost, "median_us": pick(0.5), "p99_us": pick(0.99)}))


if __name__ == "__main__":
    main()

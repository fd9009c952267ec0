#!/usr/bin/python3
"""Sends UDP datagrams (SIZE bytes, 16 by default) to HOST, over PORTS ports from FIRST_PORT
on, as fast as it can for SECONDS; prints the number sent. Every port is a new flow for a
packet filter. It sends from 32 non-blocking sockets in turn: a queued datagram is charged to
its socket's send buffer, so one socket alone would soon wait for a packet filter that falls
behind, where many keep adding to its queue.

    udp_flood.py HOST FIRST_PORT PORTS SECONDS [SIZE]
"""
import socket
import sys
import time


def main():
    host, first, ports, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    payload = b"x" * (int(sys.argv[5]) if len(sys.argv) > 5 else 16)
    sockets = []
    for _ in range(32):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setblocking(False)
        sockets.append(s)
    sent = 0
    turn = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for _ in range(1000):
            turn += 1
            try:
                sockets[turn % 32].sendto(payload, (host, first + turn // 32 % ports))
                sent += 1
            except OSError:  # a full send buffer or an ICMP error reported back: go on
                pass
    print(sent, flush=True)


if __name__ == "__main__":
    main()

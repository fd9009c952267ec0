#!/usr/bin/python3
"""UDP and TCP echo server for the testbed's game namespace.

Each reply is b"echo " + the request. Every request is logged as one line
"udp|tcp <peer address> <peer port>" to the log file, so tests can see which source
address reached the server (tunnel address or the PC's own).

    echo_server.py LOG ADDRESS PORT [ADDRESS PORT ...]
"""
import selectors
import socket
import sys


def main():
    log = open(sys.argv[1], "a", buffering=1)
    sel = selectors.DefaultSelector()
    pairs = sys.argv[2:]
    for i in range(0, len(pairs), 2):
        address, port = pairs[i], int(pairs[i + 1])
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        udp.bind((address, port))
        sel.register(udp, selectors.EVENT_READ, "udp")
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        tcp.bind((address, port))
        tcp.listen(16)
        sel.register(tcp, selectors.EVENT_READ, "listen")
    while True:
        for key, _ in sel.select():
            sock, kind = key.fileobj, key.data
            if kind == "udp":
                data, peer = sock.recvfrom(65535)
                log.write(f"udp {peer[0]} {peer[1]}\n")
                sock.sendto(b"echo " + data, peer)
            elif kind == "listen":
                conn, peer = sock.accept()
                log.write(f"tcp {peer[0]} {peer[1]}\n")
                sel.register(conn, selectors.EVENT_READ, "tcp")
            else:
                try:
                    data = sock.recv(65535)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(sock)
                    sock.close()
                else:
                    sock.sendall(b"echo " + data)


if __name__ == "__main__":
    main()

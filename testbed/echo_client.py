#!/usr/bin/python3
"""Echo client for the testbed; run under a copy of the interpreter named like a game program.

    echo_client.py udp HOST PORT [COUNT]       COUNT requests; prints "ok <from-address>" per reply
    echo_client.py tcp HOST PORT [COUNT]       one connection, COUNT requests
    echo_client.py udp-size HOST PORT SIZE     one request of SIZE bytes; prints "ok <from-address>"
    echo_client.py tcp-size HOST PORT SIZE     one connection, one request of SIZE bytes
    echo_client.py udp-refused HOST PORT       one datagram to a closed port; prints "refused" when
                                               the port-unreachable error reaches the socket
    echo_client.py udp-df HOST PORT SIZE       one datagram of SIZE bytes with "don't fragment";
                                               prints "mtu <path MTU the socket learnt>"
    echo_client.py tcp-held HOST PORT GO_FILE  connects now, sends once GO_FILE exists; on a
                                               reset prints "reset" and reconnects once
    echo_client.py udp-held HOST PORT GO_FILE  one request now ("connected" on its reply), one
                                               more from the same socket once GO_FILE exists
    echo_client.py steady HOST PORT RATE       until ended: RATE datagrams a second from one
                                               socket and 20 requests a second on one TCP
                                               connection; prints "<time> udp" or "<time> tcp"
                                               per reply (the wall clock, seconds since the
                                               epoch), "<time> tcp-lost <why>" when the
                                               connection fails (made anew 0.2 s later);
                                               "<time> start" first, just before its first
                                               datagram
The other modes exit 1 when a reply does not come within ECHO_PATIENCE seconds (30 unless
set): a bound for a busy machine, never the time a reply should take. "steady" never waits
for a reply: one that does not come is only missing from its output, so that a test can
measure the gaps. Every mode sends from ECHO_SOURCE where that is set (a local address; the
port is the kernel's choice).
"""
import os
import selectors
import socket
import sys
import time

PATIENCE = float(os.environ.get("ECHO_PATIENCE", "30"))
SOURCE = os.environ.get("ECHO_SOURCE")


def new_socket(kind):
    """A socket of `kind` (SOCK_DGRAM, SOCK_STREAM), bound to ECHO_SOURCE where that is set."""
    s = socket.socket(socket.AF_INET, kind)
    if SOURCE:
        s.bind((SOURCE, 0))
    return s


def connect(host, port):
    return socket.create_connection((host, port), timeout=PATIENCE,
                                    source_address=(SOURCE, 0) if SOURCE else None)


def udp(host, port, count):
    s = new_socket(socket.SOCK_DGRAM)
    s.settimeout(PATIENCE)
    for i in range(count):
        s.sendto(b"ping %d" % i, (host, port))
        data, peer = s.recvfrom(65535)
        assert data == b"echo ping %d" % i, data
        print("ok", peer[0], flush=True)
        time.sleep(0.05)


def udp_size(host, port, size):
    s = new_socket(socket.SOCK_DGRAM)
    s.settimeout(PATIENCE)
    request = bytes(i % 251 for i in range(size))
    s.sendto(request, (host, port))
    data, peer = s.recvfrom(65535)
    assert data == b"echo " + request, len(data)
    print("ok", peer[0], flush=True)


def tcp_size(host, port, size):
    s = connect(host, port)
    request = bytes(i % 251 for i in range(size))
    s.sendall(request)
    # The server echoes each piece it reads on its own, each after its own "echo ".
    data = b""
    while len(data.replace(b"echo ", b"")) < size:
        chunk = s.recv(65535)
        if not chunk:
            break
        data += chunk
    assert data.startswith(b"echo ") and data.replace(b"echo ", b"") == request, len(data)
    print("ok", host, flush=True)


def udp_refused(host, port):
    s = new_socket(socket.SOCK_DGRAM)
    s.settimeout(PATIENCE)
    s.connect((host, port))
    s.send(b"anyone there?")
    try:
        s.recv(65535)
        print("answered", flush=True)
    except ConnectionRefusedError:
        print("refused", flush=True)


def udp_df(host, port, size):
    s = new_socket(socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, 10, 2)  # IP_MTU_DISCOVER: IP_PMTUDISC_DO
    s.connect((host, port))
    s.send(bytes(size))
    mtu = s.getsockopt(socket.IPPROTO_IP, 14)  # IP_MTU
    until = time.monotonic() + PATIENCE
    while mtu >= 1500 and time.monotonic() < until:
        time.sleep(0.1)
        mtu = s.getsockopt(socket.IPPROTO_IP, 14)
    print("mtu", mtu, flush=True)


def tcp(host, port, count):
    s = connect(host, port)
    for i in range(count):
        s.sendall(b"ping %d" % i)
        data = s.recv(65535)
        assert data == b"echo ping %d" % i, data
        print("ok", host, flush=True)
        time.sleep(0.05)


def wait_for(go_file):
    until = time.monotonic() + 2 * PATIENCE
    while not os.path.exists(go_file) and time.monotonic() < until:
        time.sleep(0.1)


def udp_held(host, port, go_file):
    s = new_socket(socket.SOCK_DGRAM)
    s.settimeout(PATIENCE)
    s.sendto(b"before", (host, port))
    assert s.recvfrom(65535)[0] == b"echo before"
    print("connected", flush=True)
    wait_for(go_file)
    s.sendto(b"after", (host, port))
    data, peer = s.recvfrom(65535)
    assert data == b"echo after", data
    print("ok", peer[0], flush=True)


def tcp_held(host, port, go_file):
    s = connect(host, port)
    s.sendall(b"before")
    assert s.recv(65535) == b"echo before"
    print("connected", flush=True)
    wait_for(go_file)
    try:
        s.sendall(b"after")
        data = s.recv(65535)
        if not data:
            raise ConnectionResetError
        print("no reset:", data, flush=True)
    except (ConnectionResetError, BrokenPipeError):
        print("reset", flush=True)
        tcp(host, port, 1)


def steady(host, port, rate):
    tcp_every = 0.05
    sel = selectors.DefaultSelector()
    udp_socket = new_socket(socket.SOCK_DGRAM)
    udp_socket.setblocking(False)
    sel.register(udp_socket, selectors.EVENT_READ, "udp")
    conn, connected, received, retry = None, False, b"", time.monotonic()

    def note(what):
        print("%.6f %s" % (time.time(), what), flush=True)

    def lost(why):
        nonlocal conn, connected, received, retry
        note("tcp-lost %s" % why)
        sel.unregister(conn)
        conn.close()
        conn, connected, received, retry = None, False, b"", time.monotonic() + 0.2

    note("start")
    next_udp = next_tcp = time.monotonic()
    sent = 0
    while True:
        now = time.monotonic()
        if conn is None and now >= retry:
            # Connected without blocking: the datagrams go on while the handshake waits.
            conn = new_socket(socket.SOCK_STREAM)
            conn.setblocking(False)
            conn.connect_ex((host, port))
            sel.register(conn, selectors.EVENT_WRITE, "connecting")
            retry = now + PATIENCE
        elif conn is not None and not connected and now >= retry:
            lost("connect timed out")
        for key, _ in sel.select(max(0.0, min(next_udp, next_tcp) - time.monotonic())):
            if key.data == "udp":
                try:
                    while True:
                        data = udp_socket.recv(65535)
                        if data.startswith(b"echo u"):
                            note("udp")
                except OSError:  # empty, or an ICMP error reported back: go on
                    pass
            elif key.data == "connecting":
                failure = conn.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if failure:
                    lost(os.strerror(failure))
                else:
                    connected = True
                    sel.modify(conn, selectors.EVENT_READ, "tcp")
            else:
                try:
                    data = conn.recv(65535)
                except OSError as e:
                    lost(e)
                    continue
                if not data:
                    lost("closed")
                    continue
                # The server answers each piece it reads with "echo " + the piece: requests
                # sent together may come back together.
                received += data
                for _ in range(received.count(b";")):
                    note("tcp")
                received = received[received.rfind(b";") + 1:]
        now = time.monotonic()
        if next_udp < now - 0.1:  # after a stall, on at the rate instead of a burst
            next_udp = now
        while next_udp <= now:
            sent += 1
            try:
                udp_socket.sendto(b"u %d" % sent, (host, port))
            except OSError:
                pass
            next_udp += 1 / rate
        if next_tcp <= now:
            next_tcp = max(next_tcp + tcp_every, now)
            if connected:
                try:
                    conn.send(b"t %d;" % sent)
                except BlockingIOError:
                    pass  # what is still unsent is answered first
                except OSError as e:
                    lost(e)


def main():
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    try:
        if mode == "udp":
            udp(host, port, int(sys.argv[4]) if len(sys.argv) > 4 else 1)
        elif mode == "udp-size":
            udp_size(host, port, int(sys.argv[4]))
        elif mode == "tcp-size":
            tcp_size(host, port, int(sys.argv[4]))
        elif mode == "udp-df":
            udp_df(host, port, int(sys.argv[4]))
        elif mode == "udp-refused":
            udp_refused(host, port)
        elif mode == "udp-held":
            udp_held(host, port, sys.argv[4])
        elif mode == "steady":
            steady(host, port, float(sys.argv[4]))
        elif mode == "tcp":
            tcp(host, port, int(sys.argv[4]) if len(sys.argv) > 4 else 1)
        else:
            tcp_held(host, port, sys.argv[4])
    except (OSError, AssertionError) as e:
        print("failed:", e, flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()

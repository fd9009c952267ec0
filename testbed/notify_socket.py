#!/usr/bin/python3
"""The service manager's side of the sd_notify protocol, for a service run by the testbed:
binds a datagram socket at PATH and prints every message it receives as one line
("READY=1", "STOPPING=1", ...).

    notify_socket.py PATH
"""
import os
import socket
import sys


def main():
    path = sys.argv[1]
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    print("listening", flush=True)
    while True:
        data = s.recv(4096)
        for line in data.decode("utf-8", "replace").splitlines():
            print(line, flush=True)


if __name__ == "__main__":
    main()

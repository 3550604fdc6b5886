#!/usr/bin/env python3
"""Slow clients of a local service on a Unix socket: each connection sends the start of a request
and then one more header byte per interval, never finishing. A connection the service closes is
opened again, so the pressure stays.

Usage: slow_clients.py SOCKET CONNECTIONS INTERVAL_SECONDS
Prints "ready" once every connection has been tried, then runs until its standard input closes,
and prints "closed N refused M" (connections the service ended, connects it refused).
"""

import socket
import sys
import threading
import time

path, count, interval = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
closed = 0
refused = 0
stop = threading.Event()


def open_one():
    global refused
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(path)
        s.send(b"GET /json/8.8.8.8 HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")
        return s
    except OSError:
        refused += 1
        s.close()
        return None


def run():
    global closed
    connections = [open_one() for _ in range(count)]
    print("ready", flush=True)
    while not stop.is_set():
        deadline = time.monotonic() + interval
        for i, s in enumerate(connections):
            if s is None:
                connections[i] = open_one()
                continue
            try:
                s.send(b"a")
                ended = s.recv(4096, socket.MSG_DONTWAIT) is not None  # an answer, or end of file
            except BlockingIOError:
                ended = False
            except OSError:
                ended = True
            if ended:
                closed += 1
                s.close()
                connections[i] = open_one()
        stop.wait(max(0.0, deadline - time.monotonic()))
    for s in connections:
        if s is not None:
            s.close()


worker = threading.Thread(target=run)
worker.start()
sys.stdin.read()
stop.set()
worker.join()
print(f"closed {closed} refused {refused}", flush=True)

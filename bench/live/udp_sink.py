#!/usr/bin/env python3
"""The collector of the IPFIX runs: a UDP socket on 127.0.0.1 (in the capture namespace) that reads
every datagram and counts them and their bytes, answering nothing.

Prints the port it listens on as its first line; when its standard input closes (or on SIGTERM)
it reads what is still queued, prints "datagrams=N bytes=M" and ends.
"""

import os
import select
import signal
import socket
import sys


def main():
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Room for a burst while this reader waits for a core; root may go past the system's limit.
    SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
    try:
        sink.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 32 << 20)
    except OSError:
        sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
    sink.bind(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0))
    sink.setblocking(False)
    print(sink.getsockname()[1], flush=True)

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    datagrams = size = 0
    watched = [sink, sys.stdin]
    while not stop:
        try:
            ready, _, _ = select.select(watched, [], [], 0.5)
        except InterruptedError:
            continue
        if sys.stdin in ready and not os.read(sys.stdin.fileno(), 4096):
            break
        if sink in ready:
            while True:
                try:
                    data = sink.recv(65536)
                except BlockingIOError:
                    break
                datagrams += 1
                size += len(data)
    # What was sent before the end is queued already.
    while True:
        try:
            data = sink.recv(65536)
        except BlockingIOError:
            break
        datagrams += 1
        size += len(data)
    print(f"datagrams={datagrams} bytes={size}", flush=True)


if __name__ == "__main__":
    main()

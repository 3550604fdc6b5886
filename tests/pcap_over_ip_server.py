#!/usr/bin/env python3
"""A PCAP-over-IP sensor for the tests: serves the bytes of a capture file to every client, one
after the other, then closes the connection. Prints its port first; ends when its standard input
closes.

Usage: pcap_over_ip_server.py FILE [--hold BYTES] [--cut BYTES]
  --hold N  send the first N bytes, then the rest once a line arrives on standard input
  --cut N   send only the first N bytes, then close (a sensor that goes away mid-packet)
"""

import argparse
import socket
import sys
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--hold", type=int)
    parser.add_argument("--cut", type=int)
    options = parser.parse_args()
    with open(options.file, "rb") as f:
        data = f.read()
    if options.cut is not None:
        data = data[:options.cut]

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    print(server.getsockname()[1], flush=True)

    release = threading.Event()

    def read_input():
        # A line releases a held stream; the end of input ends the server.
        for _ in sys.stdin:
            release.set()
        release.set()
        server.close()

    threading.Thread(target=read_input, daemon=True).start()
    while True:
        try:
            client, _ = server.accept()
        except OSError:
            return
        with client:
            try:
                if options.hold is not None:
                    client.sendall(data[:options.hold])
                    release.wait()
                    client.sendall(data[options.hold:])
                else:
                    client.sendall(data)
            except OSError:
                pass


if __name__ == "__main__":
    main()

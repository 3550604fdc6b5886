#!/usr/bin/env python3
"""Local stand-in for the geolocation service, misbehaving on purpose.

GET /json/{address} answers according to BEHAVIOURS (unknown addresses get a plain "ZZ"); some
answers carry an "as" member beside the country, as the service does.
GET /counts answers {"requests": {address: n}, "connections": n}, where "connections" counts
the connections that carried at least one /json request.
GET /hang makes every later /json request wait without an answer (the connection stays open), as a
hung service would; GET /answer ends that, and the waiting requests are answered.

Prints the port it listens on (127.0.0.1, chosen by the system) as its first line, then stays
silent. Exits when its standard input closes, so a crashed test leaves no server behind.
"""

import argparse
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def code_body(code: str, size: int = 0) -> bytes:
    body = json.dumps({"countryCode": code}).encode()
    # Padding with whitespace keeps the document valid whatever its length.
    return body + b" " * max(0, size - len(body))


def as_body(code: str, autonomous_system) -> bytes:
    """A country and an "as" member as the service writes them ("AS15169 Google LLC"): any JSON value."""
    return json.dumps({"countryCode": code, "as": autonomous_system}).encode()


BEHAVIOURS = {
    "198.51.100.1": {"body": code_body("DE")},
    "198.51.100.2": {"body": code_body("")},
    "198.51.100.3": {"body": b'{"status":"success","country":"Germany"}'},
    "198.51.100.4": {"body": b'{"countryCode":49}'},
    "198.51.100.5": {"body": b'{"countryCode":null}'},
    "198.51.100.6": {"body": b'{"countryCode":{"iso":"DE"}}'},
    "198.51.100.7": {"body": b"<html><body>countryCode DE</body></html>"},
    "198.51.100.8": {"body": b'[{"countryCode":"DE"}]'},
    "198.51.100.9": {"status": 500, "body": code_body("BR")},
    "198.51.100.10": {"status": 429, "body": b'{"status":"fail","message":"quota exceeded"}'},
    "198.51.100.11": {"status": 429, "body": b""},
    # Texts that are no country code: the table shows "??" for them.
    "198.51.100.12": {"body": code_body("de")},
    "198.51.100.13": {"body": code_body("LAN")},
    "198.51.100.14": {"body": code_body("<b>DE</b> \u202e")},
    "203.0.113.1": {"delay": 2.0, "body": code_body("DE")},
    "203.0.113.2": {"trickle": 0.1, "body": code_body("DE")},
    # A valid document followed by 10 MB of blanks: only a client that reads it all can decode it.
    "203.0.113.3": {"body": code_body("DE", 10 * 1024 * 1024)},
    "203.0.113.4": {"body": b'{"countryCode":"D\xff"}'},
    # The whole document is sent, but the announced length is longer and the connection drops.
    "203.0.113.5": {"short_by": 100, "body": code_body("DE")},
    "203.0.113.6": {"body": code_body("FR", 64 * 1024)},
    "203.0.113.7": {"body": code_body("FR", 64 * 1024 + 1)},
    "203.0.113.8": {"body": code_body("CA"), "headers": {"X-Rl": "0", "X-Ttl": "1"}},
    "203.0.113.9": {"body": code_body("MX"), "headers": {"X-Rl": "0", "X-Ttl": str(2**63 - 1)}},
    "203.0.113.10": {"body": code_body("PE"), "headers": {"X-Rl": "0", "X-Ttl": "3600"}},
    "203.0.113.11": {"body": code_body("CL"), "headers": {"X-Rl": "0"}},
    "203.0.113.12": {"body": code_body("AR"), "headers": {"X-Rl": "0", "X-Ttl": "-5"}},
    # Autonomous systems beside the country: valid ones are shown, anything else is no AS.
    "198.51.100.20": {"body": as_body("US", "AS15169 Google LLC")},
    "198.51.100.21": {"body": as_body("US", "AS64496")},
    "198.51.100.22": {"body": as_body("BR", "AS27699 TELEFÔNICA BRASIL S.A")},
    "198.51.100.23": {"body": as_body("US", 15169)},
    "198.51.100.24": {"body": as_body("US", None)},
    "198.51.100.25": {"body": as_body("US", "")},
    "198.51.100.26": {"body": as_body("US", "Google LLC")},
    "198.51.100.27": {"body": as_body("US", "AS15169 Google\nLLC")},
    "198.51.100.28": {"body": as_body("US", "AS15169 Google\u0007")},
    "198.51.100.29": {"body": as_body("US", "AS15169 \u202eCLL elgooG")},
    "198.51.100.30": {"body": as_body("US", "AS15169 " + "x" * 192)},
    "198.51.100.31": {"body": as_body("US", "AS15169 " + "x" * 193)},
    "198.51.100.32": {"body": as_body("US", "AS4294967296 Too Big")},
    "198.51.100.33": {"body": as_body("US", "AS15169 ")},
    "198.51.100.34": {"body": as_body("US", "AS 15169 Google LLC")},
    "198.51.100.35": {"body": as_body("de", "AS3320 Deutsche Telekom AG")},
    "198.51.100.36": {"body": as_body("US", {"asn": "AS15169"})},
    "198.51.100.37": {"body": as_body("US", "AS15169 Google\u2028LLC")},
    "2001:db8::20": {"body": as_body("US", "AS15169 Google LLC")},
    "100.64.0.1": {"body": code_body("US")},
    "169.254.1.1": {"body": code_body("NL")},
}
DEFAULT = {"body": code_body("ZZ")}

lock = threading.Lock()
answering = threading.Event()
answering.set()
request_counts: dict[str, int] = {}
json_connections = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Without this, keep-alive answers written in two pieces wait ~40 ms for a delayed ACK.
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        self.counted_connection = False

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        global json_connections
        if self.path == "/counts":
            with lock:
                document = {"requests": dict(request_counts), "connections": json_connections}
            self.answer(200, json.dumps(document).encode(), {})
            return
        if self.path in ("/hang", "/answer"):
            (answering.clear if self.path == "/hang" else answering.set)()
            self.answer(200, b"{}", {})
            return
        if not self.path.startswith("/json/"):
            self.answer(404, b"", {})
            return
        address = self.path[len("/json/"):]
        with lock:
            request_counts[address] = request_counts.get(address, 0) + 1
            if not self.counted_connection:
                self.counted_connection = True
                json_connections += 1
        behaviour = BEHAVIOURS.get(address, DEFAULT)
        answering.wait()
        try:
            self.serve(behaviour)
        except (ConnectionError, ssl.SSLError, OSError):
            self.close_connection = True

    def serve(self, behaviour):
        body = behaviour["body"]
        if "delay" in behaviour:
            time.sleep(behaviour["delay"])
        length = len(body) + behaviour.get("short_by", 0)
        self.send_response(behaviour.get("status", 200))
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(length))
        for name, value in behaviour.get("headers", {}).items():
            self.send_header(name, value)
        self.end_headers()
        if "trickle" in behaviour:
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                time.sleep(behaviour["trickle"])
        else:
            view = memoryview(body)
            for start in range(0, len(body), 64 * 1024):
                self.wfile.write(view[start:start + 64 * 1024])
        if "short_by" in behaviour:
            self.close_connection = True

    def answer(self, status, body, headers):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls_context = None

    def get_request(self):
        connection, address = self.socket.accept()
        if self.tls_context is not None:
            # The handshake happens in the connection's own thread, on its first read.
            connection = self.tls_context.wrap_socket(
                connection, server_side=True, do_handshake_on_connect=False)
        return connection, address

    def handle_error(self, request, client_address):
        # Clients that give up mid-answer or reject the certificate are part of the tests.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, OSError)):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", help="serve HTTPS with this PEM certificate")
    parser.add_argument("--key", help="private key of --cert")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: any free one)")
    options = parser.parse_args()

    server = Server(("127.0.0.1", options.port), Handler)
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        server.tls_context = context
    print(server.server_address[1], flush=True)

    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Vantrel as an IPFIX collector (--ipfix-listen), fed by exporters that others wrote and by
Vantrel itself, its rows held against what nfcapd and nfdump read of the same stream.

    ipfix_listen.py VANTREL GEOD CAPTURES [--pen N] [--only softflowd|pmacct|sensor|hostile|options]...

- softflowd: softflowd meters a veth pair between two network namespaces, where thousands of
  packets (TCP, UDP, ICMP, IPv4 and IPv6, from several addresses) cross; it exports to nfcapd
  and to collectors at once. Every flow nfdump shows is a row (time to the millisecond,
  addresses, protocol), no more; countries come from the local service; without --ipv6 the
  IPv6 flows are left out; -f keeps the records it matches.
- pmacct: pmacctd's nfprobe plugin on the same traffic, its datagrams copied to nfcapd and to a
  collector; the same checks.
- sensor: Vantrel reading captures with --ipfix-packets sends to a collector, whose rows are the
  sensor's own (time to the microsecond, addresses, protocol, TTL, OS guess, country, AS).
- hostile: broken and hostile datagrams over UDP, each followed by valid records that must
  all be rows, within little CPU time.
- options: -f on records (ports, ICMP type, TCP flags) against nfdump's records; what the
  collector refuses with status 2; --ipfix re-exports what it collects, read back by nfcapd.

The geolocation service (vantrel-geod) answers on a socket of the test's own. A part that cannot
run here (a tool missing, no root or no network namespaces) says SKIP with the reason; the exit
status is 77 when every part was skipped, 1 when any check failed. The collectors never end on
their own: each is stopped with SIGINT once what it should hold has arrived.
"""

import argparse
import collections
import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
import ipfix_collectors  # noqa: E402
from checks import BAD_ENDINGS, check, wait_for  # noqa: E402
from ipfix_collectors import ended_well, show, skip_part, verify  # noqa: E402
from ipfix_flows import row_time_us  # noqa: E402
from ipfix_tools import (GeoService, NfCapd, UdpCollector, Vantrel, cpu_seconds, free_udp_port,  # noqa: E402
                         read_text, run_vantrel, service_answer, stop_process, udp_bound, udp_queued)

SKIP = 77
PEN = 32473  # the build's enterprise number (VANTREL_IPFIX_PEN); --pen gives another
DAY = 86400
LABELS = {6: "TCP", 17: "UDP", 1: "ICMP", 58: "ICMP"}
# How long anything that should come may take: far more than it does.
PATIENCE = 60


def label_of(protocol):
    return LABELS.get(protocol, "IP")


class Setting:
    def __init__(self, vantrel, captures, work, geo):
        self.vantrel, self.captures, self.work, self.geo = vantrel, captures, work, geo
        self.runs = 0
        self._answers = {}

    def name(self, tag):
        self.runs += 1
        return f"{tag}-{self.runs}"

    def sensor(self, tag, capture, destination, extra=()):
        """A run reading `capture` that sends its records to `destination` (HOST:PORT)."""
        args = ["-r", os.path.join(self.captures, capture), "--geo-socket", self.geo.socket,
                "--ipfix", f"udp://{destination}", *extra]
        return run_vantrel(self.vantrel, self.work, self.name(tag), args)

    def answer(self, address):
        if address not in self._answers:
            self._answers[address] = service_answer(self.geo.socket, address)
        return self._answers[address]

    def wrong_places(self, rows):
        """Rows whose country (or AS) is not what the service says of their source: its country
        and AS when it places the address, "LAN" or "??" otherwise."""
        wrong = []
        for row in rows:
            said = self.answer(row["source"])
            if said.get("status") == "success":
                if (row["country"], row["as"]) != (said.get("countryCode"), said.get("as", "")):
                    wrong.append((row["source"], row["country"], row["as"], said.get("countryCode"), said.get("as")))
            elif row["country"] not in ("LAN", "??"):
                wrong.append((row["source"], row["country"], said.get("message")))
        return wrong


class Collector(Vantrel):
    """vantrel --ipfix-listen 127.0.0.1:PORT with its rows exported; `prefix` runs it in a
    network namespace."""

    def __init__(self, setting, tag, port, extra=(), prefix=()):
        self.port = port
        self.tag = tag
        super().__init__(setting.vantrel, setting.work, setting.name("collector"),
                         ["--ipfix-listen", f"127.0.0.1:{port}", "--geo-socket", setting.geo.socket, *extra], prefix)

    def listening(self):
        """Whether it has bound its socket (what comes from then on waits for it)."""
        ready = wait_for(lambda: self.process.poll() is not None or udp_bound(self.process.pid, self.port), PATIENCE)
        return ready and self.process.poll() is None

    def wait_rows(self, count, timeout=PATIENCE):
        """Its rows once it holds `count` (or more), or what it holds after `timeout` s."""
        wait_for(lambda: len(self.rows()) >= count or self.process.poll() is not None, timeout, step=0.1)
        return self.rows()

    def finish(self):
        """SIGINT, and its exit status (None if it did not end within a minute)."""
        self.interrupt()
        return self.wait(PATIENCE)

    def ended_cleanly(self, status, what):
        said = self.stderr()
        verify(status == 0 and not any(word in said for word in BAD_ENDINGS),
               f"{what}: the collector ends on SIGINT with status 0, cleanly", f"status {status}: {said[-600:]!r}")


def stop_nfcapd(nfcapd, what):
    """nfcapd's summary once it has read every datagram sent to it (it drops what is still
    queued when it ends)."""
    drained = wait_for(lambda: udp_queued(nfcapd.process.pid, nfcapd.port) in (0, None), PATIENCE, step=0.1)
    verify(drained, f"{what}: nfcapd reads all that was sent to it")
    return nfcapd.stop()


def send_paced(sender, datagrams, readers):
    """Each datagram to every reader (process id, port) on 127.0.0.1, once what the reader had
    waiting is under 64 KiB: a receive buffer of the default size (without the privilege to
    enlarge it) then drops nothing."""
    for data in datagrams:
        for pid, port in readers:
            wait_for(lambda: (udp_queued(pid, port) or 0) < 65536, PATIENCE, step=0.01)
            sender.sendto(data, ("127.0.0.1", port))


def start_collectors(makers):
    """Collectors started together, and whether each has bound its socket (those that did not
    are said)."""
    started = []
    for make in makers:
        started.append(make())
    for collector in started:
        ok = collector.listening()
        verify(ok, f"{collector.tag}: the collector listens on 127.0.0.1:{collector.port}", collector.stderr()[-600:])
        if not ok:
            return started, False
    return started, True


# --- flows read by nfdump, and rows ------------------------------------------------------------

def flow_key(flow):
    """What a row shows of an nfdump record: start (ms), source, destination, protocol."""
    return (int(flow["first"]), flow["src addr"], flow["dst addr"], label_of(int(flow["proto"])))


def row_key(row):
    return (row_time_us(row["time"]) // 1000, row["source"], row["destination"], row["protocol"])


def same_flows(what, rows, flows):
    """The rows are the flows, one each, by time, addresses and protocol."""
    expected = collections.Counter(flow_key(f) for f in flows)
    got = collections.Counter(row_key(r) for r in rows)
    missing, extra = expected - got, got - expected
    verify(len(rows) == len(flows) and not missing and not extra,
           f"{what}: {len(flows)} flows read by nfdump, {len(rows)} rows: each flow is one row with its start"
           f" (ms), addresses and protocol",
           f"(first ms, source, destination, protocol)\n    flows without their row: {show(sorted(missing.elements()))}"
           f"\n    rows of no flow: {show(sorted(extra.elements()))}")


def places_right(setting, what, rows, countries):
    wrong = setting.wrong_places(rows)
    verify(not wrong, f"{what}: each row's country and AS are the local service's for its source",
           f"(source, row's country, AS; the service's): {show(wrong)}")
    placed = {r["source"]: r["country"] for r in rows if r["source"] in countries}
    verify(placed == countries, f"{what}: the public sources have their countries {countries}", f"got {placed}")


# --- two network namespaces and their traffic -------------------------------------------------

CAP, PEER = "10.77.0.1", "10.77.0.2"
# The peer's further addresses, public ones among them (their countries from the service's
# database); packets to and from them never leave the two namespaces.
SOURCES = ["193.0.0.9", "80.58.61.9", "10.77.0.3"]
CAP6, PEER6 = "2001:4860:4860::1", "2001:4860:4860::8888"
# The last packet sent: once the meter has it, it has every packet before it.
MARK = "10.77.0.99"
EXPORT_PORTS = [4739, 4740, 4741]
NFCAPD_PORT = 9995

# In the capture namespace: TCP and UDP echo on port 7000 (IPv4 and IPv6).
SERVER = r'''
import socket, threading
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind(("0.0.0.0", 7000))
tcp.listen(64)
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("0.0.0.0", 7000))
udp6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
udp6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
udp6.bind(("::", 7000))
def echo_tcp(connection):
    with connection:
        while data := connection.recv(65536):
            connection.sendall(data)
def accept():
    while True:
        connection, _ = tcp.accept()
        threading.Thread(target=echo_tcp, args=(connection,), daemon=True).start()
def echo_udp(s):
    while True:
        data, peer = s.recvfrom(65536)
        s.sendto(data, peer)
threading.Thread(target=accept, daemon=True).start()
threading.Thread(target=echo_udp, args=(udp6,), daemon=True).start()
print("ready", flush=True)
echo_udp(udp)
'''

# In the peer namespace: from each source three TCP connections of 20 echoed messages and three
# UDP sockets of 100 echoed datagrams each; 100 IPv6 datagrams; each answer awaited, so that the
# flows are the same whatever the pace.
CLIENT = r'''
import json, socket, sys
cap, cap6, sources, peer6 = json.loads(sys.argv[1])
for source in sources:
    for _ in range(3):
        s = socket.create_connection((cap, 7000), timeout=10, source_address=(source, 0))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(20):
            s.sendall(b"v" * 100)
            got = 0
            while got < 100:
                got += len(s.recv(100 - got))
        s.close()
    for _ in range(3):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((source, 0))
        u.settimeout(10)
        for i in range(100):
            u.sendto(b"u" * (i % 50 + 1), (cap, 7000))
            u.recvfrom(100)
        u.close()
u = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
u.bind((peer6, 0))
u.settimeout(10)
for i in range(100):
    u.sendto(b"6", (cap6, 7000))
    u.recvfrom(100)
'''

# Frames no meter counts (a local experimental EtherType): they fill a capture buffer that
# holds packets until it is full.
FILLER = r'''
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
frame = b"\xff" * 6 + b"\x02\x00\x00\x00\x00\x99" + b"\x88\xb5" + b"\x00" * 46
for _ in range(int(sys.argv[2])):
    s.send(frame)
'''

# Copies each datagram that comes to 127.0.0.1:PORT to the other ports; on SIGTERM it copies
# what is still queued and says how many it copied.
TEE = r'''
import signal, socket, sys
listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for option in (getattr(socket, "SO_RCVBUFFORCE", None), socket.SO_RCVBUF):
    try:
        if option is not None:
            listen.setsockopt(socket.SOL_SOCKET, option, 8 << 20)
            break
    except OSError:
        pass
listen.bind(("127.0.0.1", int(sys.argv[1])))
out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
targets = [("127.0.0.1", int(port)) for port in sys.argv[2:]]
stopping = []
signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
print("ready", flush=True)
listen.settimeout(0.2)
copied = 0
while True:
    try:
        data = listen.recv(65535)
    except socket.timeout:
        if stopping:
            break
        continue
    for target in targets:
        out.sendto(data, target)
    copied += 1
print(copied, flush=True)
'''


class Lan:
    """Two namespaces joined by a veth pair (netns.Namespaces), with IPv6 addresses, an echo
    server on the capture side and the traffic sent from the peer side."""

    def __init__(self):
        from netns import Namespaces
        self.ns = Namespaces("ipfl", "f", CAP, PEER, SOURCES + [MARK])
        self.server = None

    def set_up(self):
        ns = self.ns
        ns.set_up()
        for space, device, address in ((ns.cap, ns.cap_if, CAP6), (ns.peer, ns.peer_if, PEER6)):
            checks.run("ip", "-n", space, "addr", "add", f"{address}/64", "dev", device, "nodad")
        self.server = subprocess.Popen(ns.in_cap(sys.executable, "-c", SERVER), stdout=subprocess.PIPE, text=True,
                                       stdin=subprocess.DEVNULL)
        if self.server.stdout.readline().strip() != "ready":
            raise RuntimeError("the echo server did not start")

    def in_cap(self, *args):
        return self.ns.in_cap(*args)

    def in_peer(self, *args):
        return ["ip", "netns", "exec", self.ns.peer, *args]

    def traffic(self):
        checks.run(*self.in_peer(sys.executable, "-c", CLIENT, json.dumps([CAP, CAP6, SOURCES + [PEER], PEER6])))
        for source in SOURCES[:2]:
            checks.run(*self.in_peer("ping", "-n", "-q", "-c", "100", "-i", "0.002", "-I", source, CAP))
        checks.run(*self.in_peer("ping", "-n", "-q", "-c", "20", "-i", "0.002", CAP6))

    def mark(self):
        code = (f"import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\ns.bind(('{MARK}', 0))\n"
                f"s.sendto(b'm', ('{CAP}', 9))\n")
        checks.run(*self.in_peer(sys.executable, "-c", code))

    def fill(self, count=256):
        checks.run(*self.in_peer(sys.executable, "-c", FILLER, self.ns.peer_if, str(count)))

    def close(self):
        stop_process(self.server)
        self.ns.close()


def namespaces_missing(tools):
    """Why the parts in network namespaces cannot run here, or None."""
    from netns import cannot_create_namespace
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    for tool in ["ip", "ping", "nfcapd", "nfdump", *tools]:
        if not shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin"):
            return f"{tool} is not installed"
    why = cannot_create_namespace()
    return f"cannot create a network namespace ({why})" if why else None


def collected_checks(setting, what, collectors, flows, expected_of):
    """Each collector, once it holds what nfdump read (as `expected_of` selects for it), is
    stopped; its rows are then those flows."""
    for collector in collectors:
        name = f"{what}, {collector.tag}"
        wanted = [f for f in flows if expected_of[collector.tag](f)]
        collector.wait_rows(len(wanted))
        status = collector.finish()
        collector.ended_cleanly(status, name)
        rows = collector.rows()
        same_flows(name, rows, wanted)
        # Neither softflowd nor the nfprobe plugin sends a TTL.
        verify(all(r["ttl"] is None and r["system"] == "??" for r in rows),
               f"{name}: records without a TTL: TTL null, OS \"??\"",
               show((r["source"], r["ttl"], r["system"]) for r in rows if r["ttl"] is not None or r["system"] != "??"))
        if rows and collector.tag == "all":
            public = {a: setting.answer(a).get("countryCode") for a in SOURCES + [PEER6]
                      if setting.answer(a).get("status") == "success"}
            places_right(setting, name, rows, public)


def is_ipv4(flow):
    return ":" not in flow["src addr"]


# Collectors beside the one with --ipv6 that takes everything: one without (IPv4 only), one
# with a filter on ports.
FLOW_COLLECTORS = [
    ("all", ["--ipv6"], lambda f: True),
    ("IPv4 only", [], is_ipv4),
    ("-f 'udp and src port 7000'", ["--ipv6", "-f", "udp and src port 7000"],
     lambda f: f["proto"] == "17" and f.get("src port") == "7000"),
]


def softflowd_case(setting):
    what = "softflowd"
    why = namespaces_missing(["softflowd", "softflowctl"])
    if why:
        return skip_part(what, why)
    lan = Lan()
    collectors, nfcapd, meter = [], None, None
    try:
        lan.set_up()
        nfcapd = NfCapd(setting.work, prefix=lan.in_cap(), port=NFCAPD_PORT)
        collectors, ok = start_collectors(
            [lambda t=tag, e=extra, p=port: Collector(setting, t, p, e, prefix=lan.in_cap())
             for (tag, extra, _), port in zip(FLOW_COLLECTORS, EXPORT_PORTS)])
        if not ok:
            return
        control = os.path.join(setting.work, "softflowd.ctl")
        destinations = ",".join(f"127.0.0.1:{port}" for port in EXPORT_PORTS[:len(collectors)] + [NFCAPD_PORT])
        # Flows end when softflowd does (every timer set to a day): they do not depend on the pace.
        timeouts = [a for name in ("general", "maxlife", "tcp", "tcp.rst", "tcp.fin", "udp", "icmp")
                    for a in ("-t", f"{name}={DAY}")]
        with open(os.path.join(setting.work, "softflowd.log"), "w") as log:
            meter = subprocess.Popen(lan.in_cap("softflowd", "-d", "-i", lan.ns.cap_if, "-v", "10", "-A", "milli",
                                                "-n", destinations, "-c", control,
                                                "-p", os.path.join(setting.work, "softflowd.pid"), *timeouts),
                                     stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        started = wait_for(lambda: os.path.exists(control) or meter.poll() is not None, PATIENCE) \
            and meter.poll() is None
        verify(started, f"{what}: softflowd runs", read_text(os.path.join(setting.work, "softflowd.log"))[-400:])
        if not started:
            return
        lan.traffic()
        lan.mark()

        # softflowd reads a packet once the kernel's block that holds it is full: frames that it
        # does not count fill it up, until the last packet sent is in a flow.
        def marked():
            lan.fill()
            return MARK in checks.run("softflowctl", "-c", control, "dump-flows").stdout
        verify(wait_for(marked, PATIENCE, step=0.1), f"{what}: softflowd meters every packet sent")
        stats = checks.run("softflowctl", "-c", control, "statistics").stdout
        # Its graceful end exports every flow it holds.
        checks.run("softflowctl", "-c", control, "shutdown")
        verify(meter.wait(PATIENCE) is not None, f"{what}: softflowd ends")
        summary = stop_nfcapd(nfcapd, what)
        flows = nfcapd.flows()
        packets = sum(int(f["in packets"]) for f in flows)
        verify(summary is not None and summary[0] == len(flows) and summary[4] == 0 and packets >= 3000
               and any(f["src addr"] == MARK for f in flows),
               f"{what}: nfcapd reads {len(flows)} flows of {packets} packets (thousands), the last one sent"
               f" among them",
               f"flows, packets, bytes, sequence errors, bad packets: {summary}; softflowd: {stats[-600:]}")
        protocols = collections.Counter(label_of(int(f["proto"])) for f in flows)
        verify(all(protocols[p] for p in ("TCP", "UDP", "ICMP")) and any(not is_ipv4(f) for f in flows),
               f"{what}: TCP, UDP, ICMP and IPv6 flows", f"{protocols}")
        collected_checks(setting, what, collectors, flows, {tag: keep for tag, _, keep in FLOW_COLLECTORS})
    finally:
        if meter:
            stop_process(meter)
        for collector in collectors:
            collector.close()
        if nfcapd:
            nfcapd.close()
        lan.close()


TEE_PORT = 2100


def pmacct_case(setting):
    part = "pmacct"
    why = namespaces_missing(["pmacctd"])
    if why:
        return skip_part(part, why)
    what = "pmacctd nfprobe"
    lan = Lan()
    collectors, nfcapd, meter, tee = [], None, None, None
    try:
        lan.set_up()
        nfcapd = NfCapd(setting.work, prefix=lan.in_cap(), port=NFCAPD_PORT)
        collectors, ok = start_collectors([lambda: Collector(setting, "all", EXPORT_PORTS[0], ["--ipv6"],
                                                             prefix=lan.in_cap())])
        if not ok:
            return
        # One stream for both: what pmacctd sends is copied to the collector and to nfcapd.
        tee = subprocess.Popen(lan.in_cap(sys.executable, "-c", TEE, str(TEE_PORT), str(EXPORT_PORTS[0]),
                                          str(NFCAPD_PORT)), stdout=subprocess.PIPE, text=True,
                               stdin=subprocess.DEVNULL)
        if tee.stdout.readline().strip() != "ready":
            return verify(False, f"{what}: the copier of datagrams starts")
        folder = os.path.join(setting.work, "pmacctd")
        os.makedirs(folder)
        seen, log, config = (os.path.join(folder, n) for n in ("seen.csv", "pmacctd.log", "pmacctd.conf"))
        timeouts = ":".join(f"{n}={DAY}" for n in ("tcp", "tcp.rst", "tcp.fin", "udp", "icmp", "general", "maxlife"))
        with open(config, "w") as out:
            # Beside the probe, a print plugin shows which hosts the daemon has seen.
            out.write(f"""daemonize: false
pcap_interface: {lan.ns.cap_if}
plugins: nfprobe[export], print[seen]
nfprobe_receiver[export]: 127.0.0.1:{TEE_PORT}
nfprobe_version[export]: 10
nfprobe_timeouts[export]: {timeouts}:expint=60
aggregate[seen]: src_host, dst_host
print_output[seen]: csv
print_output_file[seen]: {seen}
print_output_file_append[seen]: true
print_refresh_time[seen]: 1
""")
        with open(log, "w") as out:
            meter = subprocess.Popen(lan.in_cap("pmacctd", "-f", config), stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        ready = ("link type is", "Exporting flows to", "cache entries=")
        started = wait_for(lambda: all(w in read_text(log) for w in ready) or meter.poll() is not None, PATIENCE) \
            and meter.poll() is None
        verify(started, f"{what}: pmacctd runs", read_text(log)[-600:])
        if not started:
            return
        lan.traffic()
        lan.mark()
        verify(wait_for(lambda: MARK in read_text(seen), PATIENCE, step=0.2),
               f"{what}: pmacctd sees every packet sent", read_text(log)[-600:])
        # On SIGINT the probe exports every flow it holds.
        stop_process(meter, first=signal.SIGINT)
        verify(meter.returncode == 0, f"{what}: pmacctd ends with status 0", read_text(log)[-600:])
        tee.send_signal(signal.SIGTERM)
        copied = tee.communicate(timeout=PATIENCE)[0].strip()
        summary = stop_nfcapd(nfcapd, what)
        flows = nfcapd.flows()
        packets = sum(int(f["in packets"]) for f in flows)
        verify(summary is not None and summary[0] == len(flows) and summary[3] == 0 and summary[4] == 0
               and packets >= 3000 and any(f["src addr"] == MARK for f in flows),
               f"{what}: nfcapd reads {len(flows)} flows of {packets} packets (thousands) in {copied} datagrams,"
               f" the last one sent among them",
               f"flows, packets, bytes, sequence errors, bad packets: {summary}")
        protocols = collections.Counter(label_of(int(f["proto"])) for f in flows)
        verify(all(protocols[p] for p in ("TCP", "UDP", "ICMP")) and any(not is_ipv4(f) for f in flows),
               f"{what}: TCP, UDP, ICMP and IPv6 flows", f"{protocols}")
        collected_checks(setting, what, collectors, flows, {"all": lambda f: True})
    finally:
        if meter:
            stop_process(meter, first=signal.SIGINT)
        if tee:
            stop_process(tee)
        for collector in collectors:
            collector.close()
        if nfcapd:
            nfcapd.close()
        lan.close()


# --- a Vantrel sensor into a Vantrel collector -----------------------------------------------

# Captures read one after another (over two thousand packets: UDP, ICMP, TCP, GRE, PIM, VRRP,
# public and private addresses; the first twice, by two exporters in turn), then dual-stack ones
# with --ipv6.
ROUND_TRIP = ["afs.pcap", "mptcp-v0.pcap", "pim-packet-assortment.pcap", "vrrp.pcap", "of10_s4810.pcap",
              "erspan-type-ii-3.pcap", "various_gre.pcap", "bgp-4byte-asn.pcap", "forces2.pcap",
              "of10_p3295.pcap", "afs.pcap"]
ROUND_TRIP_IPV6 = ["dual-stack.pcap", "mixed-link-types.pcapng"]


def row_differences(expected, rows):
    """(index, expected, got) of the rows that differ, in order."""
    wrong = [(i, e, g) for i, (e, g) in enumerate(zip(expected, rows)) if e != g]
    if len(rows) != len(expected):
        wrong.append((min(len(rows), len(expected)), f"{len(expected)} rows", f"{len(rows)} rows"))
    return wrong


def sensor_case(setting):
    what = "sensor"
    collectors = []
    try:
        ports = [free_udp_port(), free_udp_port()]
        collectors, ok = start_collectors([lambda: Collector(setting, "--ipv6", ports[0], ["--ipv6"]),
                                           lambda: Collector(setting, "IPv4 only", ports[1])])
        if not ok:
            return
        everything, dual = [], []
        runs = [(c, [], ports[0]) for c in ROUND_TRIP] + [(c, ["--ipv6"], ports[0]) for c in ROUND_TRIP_IPV6] \
            + [(c, ["--ipv6"], ports[1]) for c in ROUND_TRIP_IPV6]
        # One run after the other (each a new exporter): the collector hears them in this order.
        for capture, extra, port in runs:
            destination = f"127.0.0.1:{port}"
            run, status = setting.sensor("sensor", capture, destination, ["--ipfix-packets", *extra])
            rows = run.rows()
            ended_well(run, status, f"udp://{destination}", len(rows), f"{what}: {capture} {' '.join(extra)}")
            (everything if port == ports[0] else dual).extend(rows)
        protocols = collections.Counter(r["protocol"] for r in everything)
        verify(len(everything) >= 2000 and all(protocols[p] for p in ("TCP", "UDP", "ICMP", "IP"))
               and any(":" in r["source"] for r in everything),
               f"{what}: {len(everything)} rows sent (thousands), TCP, UDP, ICMP, other IP, IPv6", f"{protocols}")
        wanted = {"--ipv6": everything, "IPv4 only": [r for r in dual if ":" not in r["source"]]}
        for collector in collectors:
            name = f"{what}, collector {collector.tag}"
            expected = wanted[collector.tag]
            collector.wait_rows(len(expected))
            status = collector.finish()
            collector.ended_cleanly(status, name)
            wrong = row_differences(expected, collector.rows())
            verify(not wrong, f"{name}: its {len(expected)} rows are the sensors' own, in order (time to the"
                              f" microsecond, addresses, protocol, TTL, OS guess, country, AS)",
                   f"(row, sensor's, collector's): {show(wrong, 3)}")
    finally:
        for collector in collectors:
            collector.close()


# --- hostile datagrams --------------------------------------------------------------------------

NTP_EPOCH = 2208988800  # seconds from 1900 to 1970
POISON = "203.0.113.{}"     # records in messages that must be dropped: never rows
UNSURE = "198.18.{}.{}"     # records whose fate is the collector's choice: left out of the comparison
TO, TO6 = "198.51.100.7", "2001:db8::7"
BASE_MS = 1_700_000_000_000


def ip_bytes(text):
    return socket.inet_pton(socket.AF_INET6 if ":" in text else socket.AF_INET, text)


def ipfix_message(sets, domain=0, length=None, version=10, sequence=0):
    body = b"".join(sets)
    return struct.pack("!HHIII", version, 16 + len(body) if length is None else length, int(time.time()), sequence,
                       domain) + body


def ipfix_set(set_id, body, length=None):
    return struct.pack("!HH", set_id, 4 + len(body) if length is None else length) + body


def template_record(template_id, fields):
    """Fields (element, length) or (enterprise, element, length)."""
    out = struct.pack("!HH", template_id, len(fields))
    for field in fields:
        out += struct.pack("!HH", *field) if len(field) == 2 else struct.pack("!HHI", 0x8000 | field[1], field[2],
                                                                                  field[0])
    return out


def varlen(data):
    return bytes([len(data)]) + data


def ntp_microseconds(us):
    """dateTimeMicroseconds: NTP seconds and a fraction whose low 11 bits are zero, the
    smallest that is not below `us` (whether a reader rounds or truncates, it reads `us`)."""
    seconds, rest = divmod(us, 10**6)
    return struct.pack("!II", seconds + NTP_EPOCH, -(-rest * 2**21 // 10**6) << 11)


# flowStartMilliseconds, addresses, protocol, ipTTL.
SIMPLE = [(152, 8), (8, 4), (12, 4), (4, 1), (192, 1)]


def simple_record(src, ms, dst=TO, protocol=17, ttl=64):
    return struct.pack("!Q", ms) + ip_bytes(src) + ip_bytes(dst) + struct.pack("!BB", protocol, ttl)


def simple_message(template_id, records, domain=0, template=True):
    sets = ([ipfix_set(2, template_record(template_id, SIMPLE))] if template else []) \
        + [ipfix_set(template_id, b"".join(records))]
    return ipfix_message(sets, domain)


def simple_row(src, ms, protocol=17, ttl=64):
    return (ms * 1000, src, TO, label_of(protocol), ttl, "Linux/Android")


def valid_message(step):
    """Four records, each under a template of its own, and the rows they must be: time from
    milliseconds, microseconds (NTP) or seconds; ipTTL, minimumTTL or no TTL; the exporter's own
    OS guess kept, its country ignored; IPv6."""
    ms = BASE_MS + step * 1000 + 1
    us = (BASE_MS + step * 1000 + 2) * 1000 + 7
    seconds = BASE_MS // 1000 + step
    a, b, c, d = f"193.0.0.{step + 1}", f"80.58.61.{step + 1}", f"10.77.{step}.1", f"2001:4860::{step + 1:x}"
    templates = ipfix_set(2, template_record(256, SIMPLE)
                          + template_record(257, [(324, 8), (8, 4), (12, 4), (4, 1), (52, 1), (PEN, 1, 65535),
                                                  (PEN, 2, 65535)])
                          + template_record(258, [(150, 4), (8, 4), (12, 4), (4, 1)])
                          + template_record(259, [(152, 8), (27, 16), (28, 16), (4, 1), (192, 1)]))
    data = [ipfix_set(256, simple_record(a, ms, protocol=6, ttl=128)),
            ipfix_set(257, ntp_microseconds(us) + ip_bytes(b) + ip_bytes(TO) + bytes([17, 64]) + varlen(b"KP")
                      + varlen(b"macOS/iOS")),
            ipfix_set(258, struct.pack("!I", seconds) + ip_bytes(c) + ip_bytes(TO) + bytes([1])),
            ipfix_set(259, struct.pack("!Q", ms) + ip_bytes(d) + ip_bytes(TO6) + bytes([58, 255]))]
    rows = [(ms * 1000, a, TO, "TCP", 128, "Windows"), (us, b, TO, "UDP", 64, "macOS/iOS"),
            (seconds * 10**6, c, TO, "ICMP", None, "??"), (ms * 1000, d, TO6, "ICMP", 255, "Net-Device")]
    return ipfix_message([templates] + data), rows


def poisoned(n, template_id=300):
    """A message of a template and a record from a poison address."""
    return simple_message(template_id, [simple_record(POISON.format(n), BASE_MS)])


def with_length(message, length):
    return message[:2] + struct.pack("!H", length) + message[4:]


def whole(message):
    """The message with its length made that of all it holds (what was appended included)."""
    return with_length(message, len(message))


def with_version(message, version):
    return struct.pack("!H", version) + message[2:]


def hostile_steps(rng):
    """(name, datagrams, rows they must add) in the order they are sent."""
    good = poisoned(1)
    steps = [
        ("empty and truncated datagrams", [b"", b"\x00\x0a", good[:15], good[:19], good[:-3]] * 20, []),
        ("a message length below the header's", [with_length(poisoned(2), n) for n in (0, 8, 15)] * 20, []),
        ("a message length beyond the datagram",
         [with_length(poisoned(3), n) for n in (len(good) + 1, 65535)] * 20, []),
        ("a message length short of the datagram: what follows is no part of it",
         [with_length(poisoned(4), 16 + 4 + len(template_record(300, SIMPLE)))] * 20, []),
        ("other versions (NetFlow 5 and 9 among them)", ([with_version(poisoned(5), v) for v in (0, 5, 9, 0xffff)]
         + [struct.pack("!HHIIII", 9, 1, 1000, int(time.time()), 0, 0) + ipfix_set(0, template_record(260, SIMPLE)),
            struct.pack("!HHIIIIBBH", 5, 1, 1000, int(time.time()), 0, 0, 0, 0, 0) + bytes(48)]) * 20, []),
        ("sets of length 0 to 3", [whole(poisoned(6) + struct.pack("!HH", 300, n) + bytes(8)) for n in range(4)] * 20,
         []),
        ("a set that runs past the message",
         [whole(poisoned(7) + struct.pack("!HH", 2, 400) + bytes(12))] * 20, []),
        ("64 KiB of empty sets", [ipfix_message([struct.pack("!HH", 2, 4)] * ((65507 - 16) // 4))] * 20, []),
        ("templates of no fields (withdrawals of unknown templates)",
         [ipfix_message([ipfix_set(2, b"".join(template_record(3000 + n, []) for n in range(100)))])] * 20, [])
    ]
    # A template withdrawn, then its data: dropped; withdrawn all at once (template 2), likewise.
    valid_a = simple_record("193.0.3.1", BASE_MS + 11)
    valid_b = simple_record("193.0.3.2", BASE_MS + 12)
    steps.append(("a withdrawn template's data", [
        simple_message(301, [valid_a]),
        ipfix_message([ipfix_set(2, template_record(301, [])),
                       ipfix_set(301, simple_record(POISON.format(10), BASE_MS))]),
        simple_message(301, [simple_record(POISON.format(11), BASE_MS)], template=False),
        simple_message(302, [valid_b]),
        ipfix_message([ipfix_set(2, struct.pack("!HH", 2, 0))]),
        simple_message(302, [simple_record(POISON.format(12), BASE_MS)], template=False)],
        [simple_row("193.0.3.1", BASE_MS + 11), simple_row("193.0.3.2", BASE_MS + 12)]))
    steps += [
        ("a template of 1000 fields",
         [ipfix_message([
             ipfix_set(2, template_record(303, [(8, 4), (12, 4), (4, 1)] + [(4242, n, 1) for n in range(1, 998)])),
             ipfix_set(303, ip_bytes(POISON.format(8)) + ip_bytes(TO) + bytes([17]) + bytes(997))])] * 20, []),
        ("1000 templates in one message", [ipfix_message(
            [ipfix_set(2, b"".join(template_record(1000 + n, SIMPLE) for n in range(1000))),
             ipfix_set(1000, simple_record(UNSURE.format(0, 1), BASE_MS)),
             ipfix_set(1999, simple_record(UNSURE.format(0, 2), BASE_MS))])] * 5, []),
        ("a template in each of 200 messages",
         [simple_message(2000 + n, [simple_record(UNSURE.format(1, n), BASE_MS)]) for n in range(200)], []),
        ("data of unknown templates", [ipfix_message([ipfix_set(4000 + n, rng.randbytes(40)) for n in range(10)])]
         * 50, []),
        ("sets of reserved numbers", [ipfix_message([ipfix_set(n, rng.randbytes(24)) for n in (0, 1, 4, 100, 255)])]
         * 50, []),
        ("a variable-length field that runs past its set", [ipfix_message([
            ipfix_set(2, template_record(305, [(8, 4), (12, 4), (4, 1), (PEN, 1, 65535)])),
            ipfix_set(305, ip_bytes(POISON.format(9)) + ip_bytes(TO) + bytes([17]) + b"\xff\xff\xff" + b"ab")])] * 20,
         []),
        ("fixed elements of wrong lengths", [ipfix_message([
            ipfix_set(2, template_record(306, [(8, 16), (12, 4), (4, 1)])
                      + template_record(307, [(8, 4), (12, 4), (4, 0)])
                      + template_record(308, [(152, 3), (8, 4), (12, 4)])),
            ipfix_set(306, ip_bytes(UNSURE.format(2, 1)) + bytes(12) + ip_bytes(TO) + bytes([17])),
            ipfix_set(307, ip_bytes(UNSURE.format(2, 2)) + ip_bytes(TO)),
            ipfix_set(308, bytes(3) + ip_bytes(UNSURE.format(2, 3)) + ip_bytes(TO))])] * 20, []),
        ("random bytes", [rng.randbytes(rng.randrange(0, 1500)) for _ in range(300)]
         + [(lambda body: ipfix_message([body]))(rng.randbytes(rng.randrange(0, 1400))) for _ in range(300)], []),
    ]
    # A template never seen before, after all those: exporters do not withdraw templates over
    # UDP, so the ones a session holds must not shut out a new one for good.
    steps.append(("a new template after 1200 others", [simple_message(310, [simple_record("193.0.3.3", BASE_MS + 13)])],
                  [simple_row("193.0.3.3", BASE_MS + 13)]))
    # More exporters' sessions than are kept: every message brings its template, each record a row.
    sources = [f"193.0.{1 + d // 250}.{d % 250 + 1}" for d in range(300)]
    steps.append(("300 observation domains", [simple_message(304, [simple_record(s, BASE_MS + 100 + d)], domain=d + 1)
                                              for d, s in enumerate(sources)],
                  [simple_row(s, BASE_MS + 100 + d) for d, s in enumerate(sources)]))
    return steps


def row_tuple(row):
    return (row_time_us(row["time"]), row["source"], row["destination"], row["protocol"], row["ttl"], row["system"])


def unsure(row):
    return row["source"].startswith("198.18.") or row["destination"].startswith("198.18.")


def hostile_case(setting):
    what = "hostile"
    collectors, recorder = [], None
    try:
        # What a sensor sends, replayed at the end.
        recorder = UdpCollector()
        destination = f"127.0.0.1:{recorder.port}"
        run, status = setting.sensor("hostile-sensor", "mptcp-v0.pcap", destination, ["--ipfix-packets"])
        recorded = [data for _, _, data in recorder.finish()]
        sensor_rows = run.rows()
        ended_well(run, status, f"udp://{destination}", len(sensor_rows), f"{what}: the sensor")
        collectors, ok = start_collectors([lambda: Collector(setting, "hostile", free_udp_port(), ["--ipv6"])])
        if not ok:
            return
        collector = collectors[0]
        pid = collector.process.pid
        expected = []
        spent = []
        rng = random.Random(7)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            def send(datagrams):
                send_paced(sender, datagrams, [(pid, collector.port)])

            def arrived(rows_wanted):
                sources = {r["source"] for r in collector.rows()}
                return [r for r in rows_wanted if r[1] in sources]

            start = cpu_seconds(pid)
            for number, (name, datagrams, rows) in enumerate(hostile_steps(rng)):
                before = cpu_seconds(pid)
                message, valid_rows = valid_message(number)
                send(datagrams)
                send([message])
                came = wait_for(lambda: len(arrived(valid_rows)) == len(valid_rows)
                                or collector.process.poll() is not None, PATIENCE, step=0.1) \
                    and collector.process.poll() is None
                spent.append((name, round(cpu_seconds(pid) - before, 2) if came else None))
                verify(came, f"{what}: after {name} ({len(datagrams)} datagrams), the valid records that follow are"
                             f" rows", collector.stderr()[-600:])
                if not came:
                    break
                # One socket, read in order: what was sent before them has been read.
                present = arrived(rows)
                if rows:
                    verify(present == rows, f"{what}: {name}: the {len(rows)} valid records among them are rows",
                           f"{len(present)} are: {show(sorted(set(rows) - set(present)))} are not")
                expected += present + valid_rows
            used = cpu_seconds(pid) - start if collector.process.poll() is None else None
            verify(used is not None and used < 5,
                   f"{what}: the collector spends little CPU on it all (under 5 s: {used and round(used, 2)} s)",
                   f"by step: {spent}")
            if not came:
                return  # stuck or gone: what follows would only wait for it
            # A sensor's datagrams from another exporter, after all that.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
                send_paced(other, recorded, [(pid, collector.port)])
        expected += [row_tuple(r) for r in sensor_rows]
        wait_for(lambda: len([r for r in collector.rows() if not unsure(r)]) >= len(expected), PATIENCE, step=0.1)
        status = collector.finish()
        collector.ended_cleanly(status, what)
        rows = collector.rows()
        poison = [r["source"] for r in rows if r["source"].startswith("203.0.113.")]
        verify(not poison, f"{what}: no record of a dropped message is a row", show(poison))
        got = [row_tuple(r) for r in rows if not unsure(r)]
        wrong = row_differences(expected, got)
        verify(not wrong, f"{what}: the {len(expected)} valid records are the rows, in order, each as it should be"
                          f" (time, addresses, protocol, TTL, OS guess)", f"(row, expected, got): {show(wrong, 4)}")
        places_right(setting, what, [r for r in rows if not unsure(r)],
                     {"80.58.61.1": setting.answer("80.58.61.1").get("countryCode"),
                      "193.0.0.1": setting.answer("193.0.0.1").get("countryCode")})
    finally:
        if recorder:
            recorder.close()
        for collector in collectors:
            collector.close()


# --- options --------------------------------------------------------------------------------------

# Refused at start with status 2: (name, arguments after --ipfix-listen's, words of the message).
REFUSED = [
    ("-w", lambda port, work: ["-w", os.path.join(work, "never.pcap")], "-w no se admite con --ipfix-listen"),
    ("-f on the link layer", lambda port, work: ["-f", "ether host 02:00:00:00:00:01"],
     "-f: el filtro no vale para los registros IPFIX"),
    ("--ipfix to its own port", lambda port, work: ["--ipfix", f"127.0.0.1:{port}"],
     "--ipfix enviaría los registros al propio colector"),
]

# Collectors of the flow records of a sensor, each with its filter and which of nfdump's records
# the filter keeps.
FILTERS = [
    ("-f 'udp and dst port 7000'", "udp and dst port 7000",
     lambda f: f["proto"] == "17" and f.get("dst port") == "7000"),
    ("-f 'icmp[icmptype] == icmp-unreach'", "icmp[icmptype] == icmp-unreach",
     lambda f: f["proto"] == "1" and f.get("ICMP", "").split(".")[0] == "3"),
    ("-f 'tcp[tcpflags] & tcp-syn != 0 and host 10.1.1.2'", "tcp[tcpflags] & tcp-syn != 0 and host 10.1.1.2",
     lambda f: f["proto"] == "6" and int(f.get("tcp flags", "0x0"), 16) & 2 and "10.1.1.2" in (f["src addr"],
                                                                                           f["dst addr"])),
]


def reexported(flow):
    """What a flow re-exported from its row keeps: start, protocol, addresses, ports or ICMP type
    and code, packets, octets, TCP flags, source AS."""
    return (int(flow["first"]), flow["proto"], flow["src addr"], flow["dst addr"], flow.get("src port", "0"),
            flow.get("dst port", "0"), flow.get("ICMP", "-"), flow["in packets"], flow["in bytes"],
            flow.get("tcp flags", "0x00"), flow.get("src as", "0"))


def options_case(setting):
    what = "options"
    for name, extra, words in REFUSED:
        port = free_udp_port()
        run, status = Vantrel(setting.vantrel, setting.work, setting.name("refused"),
                              ["--ipfix-listen", f"127.0.0.1:{port}", *extra(port, setting.work)]), None
        try:
            status = run.wait(PATIENCE)
        finally:
            run.close()
        verify(status == 2 and words in run.stderr(), f"{what}: {name} with --ipfix-listen: status 2, \"{words}\"",
               f"status {status}: {run.stderr()[-400:]!r}")
    verify(not os.path.exists(os.path.join(setting.work, "never.pcap")), f"{what}: -w refused writes no file")

    if not (shutil.which("nfcapd") and shutil.which("nfdump")):
        print("SKIP: options, -f and --ipfix: nfcapd and nfdump are not installed (Debian package nfdump)")
        return
    recorder = oracle = again = None
    collectors = []
    try:
        # A sensor's flow records (ports, ICMP type and code, TCP flags, counts), kept to be sent
        # to nfcapd and to each collector alike.
        recorder = UdpCollector()
        destination = f"127.0.0.1:{recorder.port}"
        flows_sent = 0
        for capture in ("afs.pcap", "mptcp-v0.pcap"):
            run, status = setting.sensor("flows", capture, destination, ["--ipfix-active", str(DAY), "--ipfix-idle",
                                                                         str(DAY)])
            line = run.end_line()
            verify(status == 0 and line is not None, f"{what}: the sensor reads {capture}", run.stderr()[-400:])
            flows_sent += int(line[0]) if line else 0
        recorded = [data for _, _, data in recorder.finish()]
        oracle, again = NfCapd(setting.work), NfCapd(setting.work)
        collectors, ok = start_collectors(
            [lambda t=tag, e=expression: Collector(setting, t, free_udp_port(), ["-f", e])
             for tag, expression, _ in FILTERS]
            + [lambda: Collector(setting, "--ipfix", free_udp_port(),
                                 ["--ipfix", f"127.0.0.1:{again.port}", "--ipfix-active", str(DAY),
                                  "--ipfix-idle", str(DAY)])])
        if not ok:
            return
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            send_paced(sender, recorded, [(r.process.pid, r.port) for r in [oracle] + collectors])
        summary = stop_nfcapd(oracle, what)
        flows = oracle.flows()
        # (Two runs, one after the other, each numbering its messages from 0: not a loss.)
        verify(summary is not None and len(flows) == flows_sent and summary[4] == 0,
               f"{what}: nfcapd reads the {flows_sent} flows the sensor sent", f"{len(flows)} flows; {summary}")
        keep = {tag: test for tag, _, test in FILTERS} | {"--ipfix": lambda f: True}
        for collector in collectors:
            name = f"{what}, {collector.tag}"
            wanted = [f for f in flows if keep[collector.tag](f)]
            if collector.tag != "--ipfix":
                verify(0 < len(wanted) < len(flows), f"{name}: the filter keeps some of the {len(flows)} flows"
                                                     f" ({len(wanted)})")
            collector.wait_rows(len(wanted))
            status = collector.finish()
            if collector.tag == "--ipfix":
                # Its end line counts what it re-exported.
                ended_well(collector, status, f"udp://127.0.0.1:{again.port}", len(flows), name)
            else:
                collector.ended_cleanly(status, name)
            same_flows(name, collector.rows(), wanted)
        summary = stop_nfcapd(again, what)
        back = again.flows()
        missing = collections.Counter(map(reexported, flows)) - collections.Counter(map(reexported, back))
        extra = collections.Counter(map(reexported, back)) - collections.Counter(map(reexported, flows))
        verify(len(back) == len(flows) and not missing and not extra,
               f"{what}: --ipfix: nfcapd reads the collected flows again ({len(back)} of {len(flows)}): start, "
               f"protocol, addresses, ports, ICMP, packets, octets, TCP flags, AS",
               f"not read again: {show(sorted(missing.elements()))}"
               f"\n    read, not sent: {show(sorted(extra.elements()))}")
    finally:
        if recorder:
            recorder.close()
        for collector in collectors:
            collector.close()
        for server in (oracle, again):
            if server:
                server.close()


# --- main ----------------------------------------------------------------------------------------

PARTS = {"softflowd": softflowd_case, "pmacct": pmacct_case, "sensor": sensor_case, "hostile": hostile_case,
         "options": options_case}


def main():
    global PEN
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("vantrel")
    parser.add_argument("geod")
    parser.add_argument("captures")
    parser.add_argument("--only", action="append", choices=list(PARTS))
    parser.add_argument("--pen", type=int, default=PEN)
    options = parser.parse_args()
    PEN = options.pen
    parts = options.only or list(PARTS)

    helped = subprocess.run([options.vantrel, "--help"], capture_output=True, text=True,
                            env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    if "--ipfix-listen" not in helped.stdout + helped.stderr:
        check(False, f"{options.vantrel} --help names --ipfix-listen")
        checks.finish()

    work = tempfile.mkdtemp(prefix="vantrel-listen-")
    geo = None
    # SIGTERM from CTest's timeout leaves through the finally blocks as well.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    try:
        geo = GeoService(options.geod, work)
        setting = Setting(os.path.abspath(options.vantrel), os.path.abspath(options.captures), work, geo)
        for part in parts:
            PARTS[part](setting)
    finally:
        if geo:
            geo.close()
        shutil.rmtree(work, ignore_errors=True)
    if checks.failures == 0 and len(ipfix_collectors.skipped) == len(parts):
        return SKIP
    checks.finish()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Vantrel's IPFIX export, read back by collectors that others wrote, against flows metered here
from what tshark reads in the same captures.

    ipfix_collectors.py VANTREL GEOD CAPTURES [--pen N] [--only nfdump|pmacct|tshark|live]...

- nfdump: nfcapd receives the flows of a table of captures; nfdump's records (times to the
  millisecond, protocol, addresses, ports or ICMP type and code, packets, octets, TCP flags,
  source AS, end reason) equal the flows metered from tshark's view of each capture.
- pmacct: nfacctd reads the TTL range and Vantrel's enterprise elements (country, OS guess) as
  custom primitives; its aggregates equal those of the export rows of the same run.
- tshark: with --ipfix-packets, the datagrams caught on a UDP socket and put in a pcap file are
  decoded by tshark's IPFIX dissector: the templates hold the elements they should, and each
  record is the export row of its packet (its time to the microsecond).
- live: Vantrel on one end of a veth pair in a network namespace, nfcapd on that namespace's
  loopback, a known number of packets sent from the other end; after SIGINT every flow has been
  exported with all its packets.

The geolocation service (vantrel-geod) is started on a socket of the test's own, so that rows
have countries and autonomous systems. A part whose tool is missing (or, for the live part,
without network namespaces) says SKIP with the reason; the exit status is 77 when every part
was skipped, 1 when any check failed.
"""

import argparse
import collections
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
from checks import BAD_ENDINGS, check, wait_for  # noqa: E402
from ipfix_flows import OracleError, align_rows, as_number, meter, row_time_us, tshark_packets  # noqa: E402
from ipfix_tools import (PROBE_SOURCE, GeoService, NfAcctd, NfCapd, UdpCollector, Vantrel,  # noqa: E402
                         run_vantrel, write_udp_pcap)

SKIP = 77
PEN = 32473  # the build's enterprise number (VANTREL_IPFIX_PEN); --pen gives another
DAY = 86400

# Captures of the repository put together (in time order, mergecap) into one file of some two
# thousand packets over several years and link layers: many flows in one run, and flows that
# end on the idle timeout by the time of later packets.
MERGED = ["afs.pcap", "mptcp-v0.pcap", "bgp-4byte-asn.pcap", "dhcp-rfc4388.pcap", "mpls-traceroute.pcap",
          "various_gre.pcap", "ipoib.pcap", "HDLC.pcap", "pim-packet-assortment.pcap", "vxlan.pcap", "e1000g.pcap",
          "forces2.pcap", "erspan-type-ii-3.pcap", "of10_s4810.pcap", "vrrp.pcap", "EIGRP_adjacency.pcap",
          "HSRP_coup.pcap", "HSRP_failover.pcap", "PIM-DM_pruning.pcap", "bfd-multihop.pcap", "edns-opts.pcap",
          "of10_p3295.pcap", "isakmp4500.pcap", "ikev2four.pcap", "dnssec.pcap", "ldp-common-session.pcap",
          "sflow_multiple_counter_30_pdus.pcap", "dual-stack.pcap"]
MERGED_NAME = "merged"

# name, capture, --ipv6, active timeout, idle timeout: what each adds.
FLOW_CASES = [
    ("UDP, ICMP and fragments", "afs.pcap", False, DAY, DAY),
    ("TCP flags", "mptcp-v0.pcap", False, DAY, DAY),
    ("public addresses and their AS", "bgp-4byte-asn.pcap", False, DAY, DAY),
    ("IPv6: extension headers, fragments, ICMPv6", "dual-stack.pcap", True, DAY, DAY),
    ("four link layers in one pcapng", "mixed-link-types.pcapng", True, DAY, DAY),
    ("thousands of packets over years", MERGED_NAME, False, DAY, DAY),
    # The timeouts run on the packets' own clock: a file gives the same flows however fast it is read.
    ("idle timeout of 1 s on packet time", "afs.pcap", False, DAY, 1),
    ("active timeout of 2 s on packet time", "mptcp-v0.pcap", False, 2, DAY),
]

PMACCT_CASES = [
    ("IPv6 and IPv4, four OS guesses, three countries", "dual-stack.pcap", True),
    ("thousands of packets over years", MERGED_NAME, False),
]

PACKET_CASES = [
    ("IPv4", "afs.pcap", False),
    ("IPv4 and IPv6", "dual-stack.pcap", True),
]

# The elements of the packet templates (enterprise number, element, length; 65535: variable).
PACKET_TEMPLATE = {
    258: [(0, 324, 8), (0, 8, 4), (0, 12, 4), (0, 16, 4), (0, 7, 2), (0, 11, 2), (0, 32, 2), (0, 4, 1), (0, 192, 1),
          (PEN, 1, 65535), (PEN, 2, 65535), (PEN, 3, 65535)],
    259: [(0, 324, 8), (0, 27, 16), (0, 28, 16), (0, 16, 4), (0, 7, 2), (0, 11, 2), (0, 139, 2), (0, 4, 1),
          (0, 192, 1), (PEN, 1, 65535), (PEN, 2, 65535), (PEN, 3, 65535)],
}



def set_enterprise(pen):
    """Vantrel's own elements go under the build's enterprise number."""
    global PEN
    PEN = pen
    for fields in PACKET_TEMPLATE.values():
        fields[:] = [(pen if p else 0, e, n) for p, e, n in fields]


skipped = []


def verify(ok, what, detail=""):
    """A check whose detail (what was read instead) is shown only when it fails."""
    check(ok, what + (f"\n    {detail}" if detail and not ok else ""))


def skip_part(part, reason):
    print(f"SKIP: {part}: {reason}")
    skipped.append(part)


def show(items, limit=6):
    items = list(items)
    text = "; ".join(str(i) for i in items[:limit])
    return text + (f"; ... ({len(items)} in all)" if len(items) > limit else "")


class Setting:
    def __init__(self, vantrel, captures, work, geo):
        self.vantrel, self.captures, self.work, self.geo = vantrel, captures, work, geo
        self._packets = {}
        self._merged = None
        self._runs = 0

    def capture(self, name):
        if name != MERGED_NAME:
            return os.path.join(self.captures, name)
        if self._merged is None:
            self._merged = os.path.join(self.work, "merged.pcapng")
            subprocess.run(["mergecap", "-F", "pcapng", "-w", self._merged]
                           + [os.path.join(self.captures, n) for n in MERGED], check=True, capture_output=True)
        return self._merged

    def packets(self, name, ipv6):
        if (name, ipv6) not in self._packets:
            self._packets[(name, ipv6)] = tshark_packets(self.capture(name), ipv6)
        return self._packets[(name, ipv6)]

    def run(self, tag, name, ipv6, extra):
        args = ["-r", self.capture(name), "--geo-socket", self.geo.socket] + (["--ipv6"] if ipv6 else []) + extra
        self._runs += 1
        return run_vantrel(self.vantrel, self.work, f"{tag}-{self._runs}", args)


def ended_well(run, status, destination, records, what):
    """The run's exit status and its last IPFIX line, which names the records it sent."""
    said = run.stderr()
    verify(status == 0 and not any(word in said for word in BAD_ENDINGS), f"{what}: vantrel exits 0, cleanly",
           f"status {status}: {said[-600:]!r}")
    line = run.end_line()
    verify(line is not None and int(line[0]) == records and line[3] == destination and not line[4],
           f"{what}: stderr counts \"IPFIX: {records} ... a {destination}\", nothing lost",
           f"got {line} in {run.stderr()[-600:]!r}")


def flow_rows(flows, pairs):
    """For each flow (by its first frame), the export rows of its packets."""
    row_of = {packet.number: row for packet, row in pairs}
    return {flow.numbers[0]: [row_of[n] for n in flow.numbers] for flow in flows}


def first_country(rows):
    """The flow's country: the first its rows name, "??" while the service named none."""
    return next((r["country"] for r in rows if r["country"] != "??"), "??")


# --- nfcapd and nfdump ---------------------------------------------------------------------------

def expected_nfdump(flow, rows):
    icmp = flow.protocol in (1, 58)
    type_code = flow.key[6]
    return (flow.start_ns // 10**6, flow.end_ns // 10**6, flow.protocol, flow.src, flow.dst,
            0 if icmp else flow.key[4], 0 if icmp else flow.key[5],
            f"{type_code >> 8}.{type_code & 0xff}" if icmp else "-",
            flow.packets, flow.octets, flow.tcp_flags & 0xff,
            next((as_number(r["as"]) for r in rows if as_number(r["as"])), 0), flow.reason)


def read_nfdump(record):
    icmp = "ICMP" in record
    return (int(record["first"]), int(record["last"]), int(record["proto"]), record["src addr"], record["dst addr"],
            int(record.get("src port", 0)), int(record.get("dst port", 0)), record["ICMP"] if icmp else "-",
            int(record["in packets"]), int(record["in bytes"]), int(record.get("tcp flags", "0x0"), 16),
            int(record.get("src as", 0)), int(record.get("end reason", "0x0"), 16))


NFDUMP_COLUMNS = "first ms, last ms, protocol, source, destination, ports, ICMP, packets, octets, flags, AS, reason"


def nfdump_case(setting, name, capture, ipv6, active, idle):
    what = f"nfdump, {name} ({capture}{', --ipv6' if ipv6 else ''}, active {active} s, idle {idle} s)"
    try:
        packets = setting.packets(capture, ipv6)
    except OracleError as why:
        check(False, f"{what}: the capture cannot be metered from tshark's view: {why}")
        return
    flows = meter(packets, active, idle)
    collector = NfCapd(setting.work)
    try:
        destination = f"udp://127.0.0.1:{collector.port}"
        run, status = setting.run("flows", capture, ipv6, ["--ipfix", f"127.0.0.1:{collector.port}",
                                                           "--ipfix-active", str(active), "--ipfix-idle", str(idle)])
        summary = collector.stop()
        got = [read_nfdump(r) for r in collector.flows()]
    finally:
        collector.close()
    pairs, why = align_rows(packets, run.rows())
    verify(pairs is not None, f"{what}: the export rows are tshark's IP headers, in order", why)
    rows = flow_rows(flows, pairs or [(p, {"as": "", "country": "??"}) for p in packets])
    expected = [expected_nfdump(f, rows[f.numbers[0]]) for f in flows]
    ended_well(run, status, destination, len(expected), what)
    verify(summary is not None and summary[3] == 0 and summary[4] == 0,
           f"{what}: nfcapd counts no sequence error and no bad packet",
           f"flows, packets, bytes, sequence errors, bad packets: {summary}")
    missing = collections.Counter(expected) - collections.Counter(got)
    extra = collections.Counter(got) - collections.Counter(expected)
    verify(not missing and not extra,
           f"{what}: nfdump reads the {len(expected)} flows metered from tshark's {len(packets)} packets",
           f"({NFDUMP_COLUMNS})\n    expected, not read: {show(sorted(missing.elements()))}"
           f"\n    read, not expected: {show(sorted(extra.elements()))}")


# --- nfacctd -------------------------------------------------------------------------------------

def pmacct_case(setting, name, capture, ipv6):
    what = f"nfacctd, {name} ({capture}{', --ipv6' if ipv6 else ''})"
    try:
        packets = setting.packets(capture, ipv6)
    except OracleError as why:
        check(False, f"{what}: the capture cannot be metered from tshark's view: {why}")
        return
    collector = NfAcctd(setting.work, PEN)
    try:
        destination = f"udp://127.0.0.1:{collector.port}"
        run, status = setting.run("pmacct", capture, ipv6, ["--ipfix", f"127.0.0.1:{collector.port}",
                                                            "--ipfix-active", str(DAY), "--ipfix-idle", str(DAY)])
        pairs, why = align_rows(packets, run.rows())
        verify(pairs is not None, f"{what}: the export rows are tshark's IP headers, in order", why)
        if pairs is None:
            return
        flows = meter(packets, DAY, DAY)
        rows = flow_rows(flows, pairs)
        expected = collections.Counter()
        octets = collections.Counter()
        for flow in flows:
            own = rows[flow.numbers[0]]
            # The TTL range from the rows, the country and the OS guess as the flow's rows name them.
            key = (flow.src, flow.dst, flow.protocol, min(int(r["ttl"]) for r in own), max(int(r["ttl"]) for r in own),
                   first_country(own), own[0]["system"])
            expected[key] += flow.packets
            octets[key] += flow.octets
        total = sum(expected.values())

        def read():
            got, got_octets = collections.Counter(), collections.Counter()
            for row in collector.rows():
                if row["SRC_IP"] == PROBE_SOURCE:
                    continue
                key = (row["SRC_IP"], row["DST_IP"], int(row["PROTOCOL"]), int(row["min_ttl"]), int(row["max_ttl"]),
                       row["country"], row["os_guess"])
                got[key] += int(row["PACKETS"])
                got_octets[key] += int(row["BYTES"])
            return got, got_octets

        # The plugin writes what it gathered every second: wait for all the packets, or a minute.
        wait_for(lambda: sum(read()[0].values()) >= total, 60, step=0.2)
        got, got_octets = read()
        ended_well(run, status, destination, len(flows), what)
        log = open(collector.log, errors="replace").read()
        check("missing data detected" not in log, f"{what}: nfacctd lost nothing between its processes")
        missing = [(k, v, got.get(k)) for k, v in sorted(expected.items()) if got.get(k) != v]
        extra = [(k, v) for k, v in sorted(got.items()) if k not in expected]
        verify(not missing and not extra,
               f"{what}: nfacctd's aggregates on hosts, protocol, TTL range, country and OS guess are the"
               f" export's ({len(expected)} aggregates, {total} packets)",
               f"(source, destination, protocol, min TTL, max TTL, country, OS): packets expected, read"
               f"\n    differ: {show(missing)}\n    not expected: {show(extra)}")
        wrong_octets = [(k, v, got_octets.get(k)) for k, v in sorted(octets.items()) if got_octets.get(k) != v]
        verify(not wrong_octets, f"{what}: and their octets", f"expected, read: {show(wrong_octets)}")
    finally:
        collector.close()


# --- tshark's IPFIX dissector ----------------------------------------------------------------------

def pairs_hook(pairs):
    """JSON objects as lists of pairs: tshark repeats keys within one object."""
    return pairs


def members(node, prefix=""):
    return [(key, value) for key, value in node if key.startswith(prefix)] if isinstance(node, list) else []


def value_of(node, key, default=None):
    return next((value for k, value in members(node) if k == key), default)


def tshark_time_us(text):
    """"Nov 14, 2023 22:13:20.123456000 UTC" (C locale, TZ=UTC) in microseconds since the epoch."""
    stamp, _, fraction = text.rsplit(" ", 1)[0].partition(".")
    moment = datetime.datetime.strptime(stamp, "%b %d, %Y %H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    seconds = (moment - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)) // datetime.timedelta(seconds=1)
    return seconds * 10**6 + int((fraction + "000000")[:6])


def dissect(pcap, port):
    """What tshark's dissector reads in each datagram: (length, sequence, domain, templates, records,
    malformed); templates: {id: [(pen, element, length)]}, records: [(set id, [(field, value)])]."""
    done = subprocess.run(["tshark", "-n", "-r", pcap, "-d", f"udp.port=={port},cflow", "-T", "json"],
                          capture_output=True, text=True, timeout=600, env=dict(os.environ, LC_ALL="C", TZ="UTC"))
    if done.returncode != 0:
        raise RuntimeError(f"tshark failed: {done.stderr.strip()[-300:]}")
    messages = []
    for frame in json.loads(done.stdout, object_pairs_hook=pairs_hook):
        layers = value_of(value_of(frame, "_source"), "layers")
        flow = value_of(layers, "cflow")
        malformed = value_of(layers, "_ws.malformed") is not None or flow is None
        templates, records = {}, []
        for set_name, content in members(flow, "Set "):
            set_id = int(value_of(content, "cflow.flowset_id"))
            if value_of(content, "cflow.no_template_found") is not None:
                malformed = True
            for key, template in members(content, "Template ("):
                fields = []
                for _, field in members(template, "Field ("):
                    if value_of(field, "cflow.template_ipfix_pen_provided") == "1":
                        fields.append((int(value_of(field, "cflow.template_ipfix_field_pen")),
                                       int(value_of(field, "cflow.template_ipfix_field_type_enterprise")),
                                       int(value_of(field, "cflow.template_field_length"))))
                    else:
                        fields.append((0, int(value_of(field, "cflow.template_ipfix_field_type")),
                                       int(value_of(field, "cflow.template_field_length"))))
                templates[int(value_of(template, "cflow.template_id"))] = fields
            for _, record in members(content, "Flow "):
                records.append((set_id, record))
        messages.append((int(value_of(flow, "cflow.len", 0)) if flow else 0,
                         int(value_of(flow, "cflow.sequence", -1)) if flow else -1,
                         int(value_of(flow, "cflow.od_id", -1)) if flow else -1, templates, records, malformed))
    return messages


def packet_record(set_id, record):
    """(time µs, source, destination, AS, protocol, TTL, country, OS, protocol label, ports, ICMP type
    and code) of one packet record."""
    texts = [bytes.fromhex(v.replace(":", "")).decode("utf-8", "replace") if v else ""
             for k, v in record if k == "cflow.enterprise_private_entry"]
    v6 = set_id == 259
    if v6:  # tshark shows ICMPv6's type and code apart
        icmp = int(value_of(record, "cflow.icmp_ipv6_type", "-1"), 0) * 256 + int(value_of(record, "cflow.icmp_ipv6_code", "0"), 0)
    else:
        icmp = int(value_of(record, "cflow.icmp_type_code_ipv4", "-1"), 0)
    return (tshark_time_us(value_of(record, "cflow.observation_time_microseconds")),
            value_of(record, "cflow.srcaddrv6" if v6 else "cflow.srcaddr"),
            value_of(record, "cflow.dstaddrv6" if v6 else "cflow.dstaddr"),
            int(value_of(record, "cflow.srcas", -1)), int(value_of(record, "cflow.protocol", -1)),
            int(value_of(record, "cflow.ip_ttl", -1)), *(texts + ["", "", ""])[:3],
            int(value_of(record, "cflow.srcport", -1)), int(value_of(record, "cflow.dstport", -1)), icmp)


def tshark_case(setting, name, capture, ipv6):
    what = f"tshark, --ipfix-packets, {name} ({capture})"
    try:
        packets = setting.packets(capture, ipv6)
    except OracleError as why:
        check(False, f"{what}: the capture cannot be read from tshark's view: {why}")
        return
    receiver = UdpCollector()
    try:
        destination = f"udp://127.0.0.1:{receiver.port}"
        run, status = setting.run("packets", capture, ipv6,
                                  ["--ipfix", f"127.0.0.1:{receiver.port}", "--ipfix-packets"])
        datagrams = receiver.finish()
    finally:
        receiver.close()
    pcap = os.path.join(setting.work, f"ipfix-packets-{receiver.port}.pcap")
    write_udp_pcap(pcap, datagrams, receiver.port)
    messages = dissect(pcap, receiver.port)
    rows = run.rows()
    pairs, why = align_rows(packets, rows)
    verify(pairs is not None, f"{what}: the export rows are tshark's IP headers, in order", why)
    ended_well(run, status, destination, len(rows), what)

    check(messages and not any(m[5] for m in messages),
          f"{what}: tshark decodes all {len(messages)} datagrams, each data set after its template")
    verify(all(m[0] <= 1400 and m[2] == 0 for m in messages),
           f"{what}: messages of at most 1400 bytes, observation domain 0",
           f"longest {sorted(set(m[0] for m in messages))[-3:]}, domains {sorted(set(m[2] for m in messages))}")
    # The sequence number counts the data records sent before the message.
    sent, wrong = 0, []
    for number, (_, sequence, _, _, records, _) in enumerate(messages):
        if sequence != sent:
            wrong.append((number, sequence, sent))
        sent += len(records)
    verify(not wrong, f"{what}: sequence numbers count the records before each message",
           f"datagram, got, expected: {show(wrong)}")
    templates = {}
    for message in messages:
        for template_id, fields in message[3].items():
            templates.setdefault(template_id, []).append(fields)
    wanted = [258, 259] if ipv6 else [258]
    for template_id in wanted:
        seen = templates.get(template_id, [])
        verify(seen and all(sorted(f) == sorted(PACKET_TEMPLATE[template_id]) for f in seen),
               f"{what}: template {template_id} holds (PEN, element, length) {PACKET_TEMPLATE[template_id]}",
               f"got {seen[:1]}")
    verify(set(templates) == set(wanted), f"{what}: templates {wanted} and no other", f"got {sorted(templates)}")

    got = [packet_record(set_id, record) for message in messages for set_id, record in message[4]]
    versions = [6 if set_id == 259 else 4 for message in messages for set_id, _ in message[4]]
    expected = [(row_time_us(row["time"]), row["source"], row["destination"], as_number(row["as"]), packet.protocol,
                 int(row["ttl"]), row["country"], row["system"], row["protocol"], packet.src_port, packet.dst_port,
                 packet.icmp_type_code) for packet, row in (pairs or [])]
    wrong = [(i, e, g) for i, (e, g) in enumerate(zip(expected, got)) if e != g]
    verify(len(got) == len(expected) and not wrong,
           f"{what}: {len(got)} records for {len(expected)} rows, each the row of its packet (time to the"
           f" microsecond, addresses, AS, protocol, TTL, country, OS, the row's protocol label, ports, ICMP type and"
           f" code)",
           f"row number, expected, decoded: {show(wrong)}")
    wrong_set = [i for i, (packet, _) in enumerate(pairs or []) if i < len(versions) and versions[i] != packet.version]
    verify(not wrong_set, f"{what}: IPv4 packets in template 258, IPv6 in 259", f"rows {show(wrong_set)}")


# --- live, in network namespaces ------------------------------------------------------------------

CAPTURE_ADDR, PEER_ADDR, PROBE_ADDR = "10.77.0.1", "10.77.0.2", "10.77.0.9"
COLLECTOR_PORT = 4739
# Flows sent across the veth pair and their packets: UDP datagrams of 7 bytes (35 IP octets)
# from two source ports, and pings of 56 bytes (84 IP octets), with their replies.
UDP_FLOWS = {41000: 5, 41001: 7}
PINGS = 4


def live_case(setting):
    from netns import Namespaces, cannot_create_namespace
    part = "live capture in network namespaces"
    if os.geteuid() != 0:
        return skip_part(part, "needs root for network namespaces")
    for tool in ("ip", "ping"):
        if not shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin"):
            return skip_part(part, f"{tool} is not installed")
    why = cannot_create_namespace()
    if why:
        return skip_part(part, f"cannot create a network namespace ({why})")
    what = "live"
    ns = Namespaces("ipfix", "x", CAPTURE_ADDR, PEER_ADDR, [PROBE_ADDR])
    collector = program = None
    try:
        ns.set_up()
        collector = NfCapd(setting.work, prefix=ns.in_cap(), port=COLLECTOR_PORT)
        destination = f"udp://127.0.0.1:{COLLECTOR_PORT}"
        program = Vantrel(setting.vantrel, setting.work, "live",
                          ["-i", ns.cap_if, "--ipfix", f"127.0.0.1:{COLLECTOR_PORT}",
                           "--ipfix-active", str(DAY), "--ipfix-idle", str(DAY)], prefix=ns.in_cap())

        def send_udp(source, source_port, count, port=40000):
            code = ("import socket\n"
                    "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                    f"s.bind(('{source}',{source_port}))\n"
                    f"for i in range({count}):\n"
                    f"    s.sendto(b'vantrel',('{CAPTURE_ADDR}',{port}))\n")
            checks.run("ip", "netns", "exec", ns.peer, sys.executable, "-c", code)

        def rows_from(source):
            return [r for r in program.rows() if r["source"] == source]

        # The capture runs once a probe from an address of its own shows in the rows.
        def probed():
            send_udp(PROBE_ADDR, 41999, 1, port=40001)
            return rows_from(PROBE_ADDR) or program.process.poll() is not None
        started = wait_for(probed, 60, step=0.2) and program.process.poll() is None
        verify(started, f"{what}: vantrel captures on {ns.cap_if}", repr(program.stderr()[-600:]))
        if not started:
            return
        for source_port, count in UDP_FLOWS.items():
            send_udp(PEER_ADDR, source_port, count)
        checks.run("ip", "netns", "exec", ns.peer, "ping", "-n", "-q", "-c", str(PINGS), "-i", "0.2", CAPTURE_ADDR)
        # A last ping from the probe's address: once it and its reply are rows, so is all before them.
        checks.run("ip", "netns", "exec", ns.peer, "ping", "-n", "-q", "-c", "1", "-I", PROBE_ADDR, CAPTURE_ADDR)

        def fenced():
            pings = [(r["source"], r["destination"]) for r in program.rows() if r["protocol"] == "ICMP"]
            return (PROBE_ADDR, CAPTURE_ADDR) in pings and (CAPTURE_ADDR, PROBE_ADDR) in pings
        verify(wait_for(fenced, 60), f"{what}: the last ping and its reply are rows", repr(program.stderr()[-600:]))
        program.interrupt()
        status = program.wait(60)
        summary = collector.stop()
        got = collector.flows()
        rows = program.rows()

        ended_well(program, status, destination, len(got), what)
        verify(summary is not None and summary[0] == len(got) and summary[3] == 0 and summary[4] == 0,
               f"{what}: nfcapd received {len(got)} flows, no sequence error, no bad packet",
               f"flows, packets, bytes, sequence errors, bad packets: {summary}")
        verify(got and all(r.get("end reason") == "0x04" for r in got),
               f"{what}: every flow ends when the capture does (forced end, 4)",
               show(r.get('end reason') for r in got))

        def flows_of(protocol, src, dst, **fields):
            return [r for r in got if int(r["proto"]) == protocol and r["src addr"] == src and r["dst addr"] == dst
                    and all(r.get(k) == v for k, v in fields.items())]
        known = [(f"UDP {PEER_ADDR}:{port} > {CAPTURE_ADDR}:40000", flows_of(17, PEER_ADDR, CAPTURE_ADDR,
                  **{"src port": str(port), "dst port": "40000"}), count, 35) for port, count in UDP_FLOWS.items()]
        known += [(f"ICMP echo {PEER_ADDR} > {CAPTURE_ADDR}", flows_of(1, PEER_ADDR, CAPTURE_ADDR, ICMP="8.0"),
                   PINGS, 84),
                  (f"ICMP echo reply {CAPTURE_ADDR} > {PEER_ADDR}", flows_of(1, CAPTURE_ADDR, PEER_ADDR, ICMP="0.0"),
                   PINGS, 84)]
        for name, records, count, size in known:
            verify(len(records) == 1 and int(records[0]["in packets"]) == count
                   and int(records[0]["in bytes"]) == count * size,
                   f"{what}: {name}: one flow of {count} packets, {count * size} octets",
                   f"packets, octets: {[(r['in packets'], r['in bytes']) for r in records]}")
        # Every flow, whatever else crossed the link: its packets are the rows of the same run.
        by_rows = collections.Counter((r["source"], r["destination"], r["protocol"]) for r in rows)
        names = {6: "TCP", 17: "UDP", 1: "ICMP"}
        by_flows = collections.Counter()
        for r in got:
            by_flows[(r["src addr"], r["dst addr"], names.get(int(r["proto"]), "IP"))] += int(r["in packets"])
        verify(by_rows == by_flows, f"{what}: the flows' packets are the export's rows, by hosts and protocol",
               f"rows {sorted(by_rows.items())}, flows {sorted(by_flows.items())}")
        # Their times are the rows' (to the millisecond).
        times = collections.defaultdict(list)
        for r in rows:
            times[(r["source"], r["destination"])].append(row_time_us(r["time"]) // 1000)
        wrong = []
        for pair, stamps in times.items():
            records = [r for r in got if (r["src addr"], r["dst addr"]) == pair]
            span = (min(int(r["first"]) for r in records), max(int(r["last"]) for r in records)) if records else None
            if span != (min(stamps), max(stamps)):
                wrong.append((pair, span, (min(stamps), max(stamps))))
        verify(not wrong, f"{what}: first and last times of the flows are those of their rows (ms)",
               f"hosts, flows' first and last, rows' first and last: {show(wrong)}")
    finally:
        if program:
            program.close()
        if collector:
            collector.close()
        ns.close()


# --- main ----------------------------------------------------------------------------------------

PARTS = ("nfdump", "pmacct", "tshark", "live")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("vantrel")
    parser.add_argument("geod")
    parser.add_argument("captures")
    parser.add_argument("--only", action="append", choices=PARTS)
    parser.add_argument("--pen", type=int, default=PEN)
    options = parser.parse_args()
    set_enterprise(options.pen)
    parts = options.only or list(PARTS)

    helped = subprocess.run([options.vantrel, "--help"], capture_output=True, text=True,
                            env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    if "--ipfix" not in helped.stdout + helped.stderr:
        check(False, f"{options.vantrel} --help names --ipfix")
        checks.finish()

    work = tempfile.mkdtemp(prefix="vantrel-ipfix-")
    geo = None
    # SIGTERM from CTest's timeout leaves through the finally blocks as well.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    try:
        geo = GeoService(options.geod, work)
        setting = Setting(os.path.abspath(options.vantrel), os.path.abspath(options.captures), work, geo)
        # tshark's reading of the captures is what the collectors' records are held against.
        no_tshark = None if shutil.which("tshark") and shutil.which("mergecap") else \
            "tshark and mergecap are not installed (Debian package tshark)"
        if "nfdump" in parts:
            if no_tshark:
                skip_part("nfdump", no_tshark)
            elif not (shutil.which("nfcapd") and shutil.which("nfdump")):
                skip_part("nfdump", "nfcapd and nfdump are not installed (Debian package nfdump)")
            else:
                for case in FLOW_CASES:
                    nfdump_case(setting, *case)
        if "pmacct" in parts:
            if no_tshark:
                skip_part("pmacct", no_tshark)
            elif not shutil.which("nfacctd"):
                skip_part("pmacct", "nfacctd is not installed (Debian package pmacct)")
            else:
                for case in PMACCT_CASES:
                    pmacct_case(setting, *case)
        if "tshark" in parts:
            if no_tshark:
                skip_part("tshark", no_tshark)
            else:
                for case in PACKET_CASES:
                    tshark_case(setting, *case)
        if "live" in parts:
            if not (shutil.which("nfcapd") and shutil.which("nfdump")):
                skip_part("live", "nfcapd and nfdump are not installed (Debian package nfdump)")
            else:
                live_case(setting)
    finally:
        if geo:
            geo.close()
        shutil.rmtree(work, ignore_errors=True)
    if checks.failures == 0 and len(skipped) == len(parts):
        return SKIP
    checks.finish()


if __name__ == "__main__":
    sys.exit(main())

"""Flows metered here, independently of Vantrel, from what tshark reads in a capture: the oracle
the IPFIX tests hold the collectors' records against.

Each frame gives its first IP header (the outer one: tunnels and the packet an ICMP error quotes
are other headers), its transport header when tshark decodes one right after it, and the IP
octets the header states. Reassembly is off, so that a first fragment shows its ports and a
later one shows none, as a flow meter sees them.
"""

import collections
import datetime
import os
import subprocess
from dataclasses import dataclass, field

# flowEndReason (RFC 7011 / RFC 5102).
IDLE, ACTIVE, FORCED = 1, 2, 4

# Layers tshark names for the IPv6 extension headers a meter follows, and the field that holds
# the header each one says comes next.
IPV6_EXTENSIONS = {"ipv6.hopopts": "ipv6.hopopts.nxt", "ipv6.routing": "ipv6.routing.nxt",
                   "ipv6.fraghdr": "ipv6.fraghdr.nxt", "ipv6.dstopts": "ipv6.dstopts.nxt", "ah": "ah.next_header"}

FIELDS = ["frame.number", "frame.time_epoch", "frame.protocols",
          "ip.src", "ip.dst", "ip.proto", "ip.ttl", "ip.len", "ip.hdr_len",
          "ipv6.src", "ipv6.dst", "ipv6.hlim", "ipv6.plen", "ipv6.nxt",
          "tcp.srcport", "tcp.dstport", "tcp.flags", "udp.srcport", "udp.dstport",
          "icmp.type", "icmp.code", "icmpv6.type", "icmpv6.code"] + list(IPV6_EXTENSIONS.values())


class OracleError(Exception):
    """The capture holds a packet whose flow this oracle cannot state on tshark's word alone."""


@dataclass
class Packet:
    number: int
    time_ns: int
    version: int
    src: str
    dst: str
    protocol: int
    ttl: int
    octets: int
    src_port: int = 0
    dst_port: int = 0
    icmp_type_code: int = 0
    tcp_flags: int = 0

    def key(self):
        """Unidirectional flow key: ICMP's type and code stand where the ports would."""
        return (self.version, self.protocol, self.src, self.dst, self.src_port, self.dst_port, self.icmp_type_code)


@dataclass
class Flow:
    key: tuple
    start_ns: int
    end_ns: int
    packets: int = 0
    octets: int = 0
    tcp_flags: int = 0
    min_ttl: int = 255
    max_ttl: int = 0
    reason: int = FORCED
    numbers: list = field(default_factory=list)  # the frames counted in it

    @property
    def protocol(self):
        return self.key[1]

    @property
    def src(self):
        return self.key[2]

    @property
    def dst(self):
        return self.key[3]


def epoch_ns(text):
    """tshark's frame.time_epoch ("1700000000.123456000") as integer nanoseconds, exactly."""
    seconds, _, fraction = text.partition(".")
    return int(seconds) * 10**9 + int((fraction + "000000000")[:9])


def tshark_packets(capture, ipv6, tshark="tshark"):
    """Every frame of `capture` with an IP header Vantrel shows (IPv4, and IPv6 when `ipv6`),
    in file order."""
    command = [tshark, "-n", "-r", capture, "-o", "ip.defragment:FALSE", "-o", "ipv6.defragment:FALSE",
               "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,", "-E", "separator=\t"]
    for name in FIELDS:
        command += ["-e", name]
    done = subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=600,
                          env=dict(os.environ, LC_ALL="C", TZ="UTC"))
    if done.returncode != 0:
        raise OracleError(f"tshark failed on {capture}: {done.stderr.strip()[-300:]}")
    packets = []
    for line in done.stdout.splitlines():
        cells = line.split("\t")
        if len(cells) < len(FIELDS):
            continue
        values = {name: [v for v in cell.split(",") if v != ""] for name, cell in zip(FIELDS, cells)}
        packet = packet_from(values, ipv6)
        if packet is not None:
            packets.append(packet)
    return packets


def packet_from(values, ipv6):
    first = lambda name: values[name][0] if values[name] else None  # noqa: E731
    layers = first("frame.protocols").split(":")
    at = next((i for i, layer in enumerate(layers) if layer in ("ip", "ipv6")), None)
    if at is None:
        return None
    number = int(first("frame.number"))
    time_ns = epoch_ns(first("frame.time_epoch"))
    after = layers[at + 1:]
    # The first IP header is the first occurrence of its fields, as no IP header of the same
    # version comes before it; the transport fields likewise when the transport follows it.
    counts = collections.Counter()
    if layers[at] == "ip":
        header_length = int(first("ip.hdr_len"))
        stated = int(first("ip.len"))
        if stated == 0 or stated < header_length:
            raise OracleError(f"frame {number}: IPv4 total length {stated}, the octets are the captured bytes")
        packet = Packet(number, time_ns, 4, first("ip.src"), first("ip.dst"), int(first("ip.proto")),
                        int(first("ip.ttl")), stated)
        transport = after[0] if after else None
        icmp_name = "icmp"
    else:
        if not ipv6:
            return None
        payload = int(first("ipv6.plen"))
        if payload == 0:
            raise OracleError(f"frame {number}: IPv6 payload length 0, the octets are the captured bytes")
        protocol = int(first("ipv6.nxt"))
        rest = list(after)
        while rest and rest[0] in IPV6_EXTENSIONS:
            name = IPV6_EXTENSIONS[rest[0]]
            protocol = int(values[name][counts[name]])
            counts[name] += 1
            rest.pop(0)
        packet = Packet(number, time_ns, 6, first("ipv6.src"), first("ipv6.dst"), protocol,
                        int(first("ipv6.hlim")), 40 + payload)
        transport = rest[0] if rest else None
        icmp_name = "icmpv6"
    if transport == "tcp" and packet.protocol == 6:
        packet.src_port, packet.dst_port = int(first("tcp.srcport")), int(first("tcp.dstport"))
        packet.tcp_flags = int(first("tcp.flags"), 16) & 0x1ff
    elif transport == "udp" and packet.protocol == 17:
        packet.src_port, packet.dst_port = int(first("udp.srcport")), int(first("udp.dstport"))
    elif transport == icmp_name and packet.protocol in (1, 58) and values[f"{icmp_name}.type"]:
        packet.icmp_type_code = int(first(f"{icmp_name}.type")) * 256 + int(first(f"{icmp_name}.code") or 0)
    return packet


def meter(packets, active_s, idle_s):
    """Unidirectional flows as a meter that looks at the clock of the packets themselves: before
    each packet, the flows idle for `idle_s` or begun `active_s` ago by its time are ended; at the
    end of the capture the rest are (forced end). Returned in no particular order."""
    active, idle = active_s * 10**9, idle_s * 10**9
    current = {}
    ended = []
    now = None
    for packet in packets:
        now = packet.time_ns if now is None else max(now, packet.time_ns)
        for key in [k for k, f in current.items() if f.end_ns + idle <= now or f.start_ns + active <= now]:
            flow = current.pop(key)
            flow.reason = IDLE if flow.end_ns + idle <= now else ACTIVE
            ended.append(flow)
        flow = current.get(packet.key())
        if flow is None:
            flow = current[packet.key()] = Flow(packet.key(), packet.time_ns, packet.time_ns)
        flow.start_ns = min(flow.start_ns, packet.time_ns)
        flow.end_ns = max(flow.end_ns, packet.time_ns)
        flow.packets += 1
        flow.octets += packet.octets
        flow.tcp_flags |= packet.tcp_flags
        flow.min_ttl = min(flow.min_ttl, packet.ttl)
        flow.max_ttl = max(flow.max_ttl, packet.ttl)
        flow.numbers.append(packet.number)
    ended.extend(current.values())
    return ended


def align_rows(packets, rows):
    """Vantrel's export rows of a file, one per packet in the same order: pairs (packet, row),
    or the reason they cannot be paired."""
    if len(rows) != len(packets):
        return None, f"{len(rows)} rows for {len(packets)} IP headers tshark reads"
    for packet, row in zip(packets, rows):
        if (row["source"], row["destination"], int(row["ttl"])) != (packet.src, packet.dst, packet.ttl):
            return None, (f"frame {packet.number}: tshark {packet.src} > {packet.dst} ttl {packet.ttl}, "
                          f"row {row['source']} > {row['destination']} ttl {row['ttl']}")
    return list(zip(packets, rows)), None


def as_number(text):
    """The number in the export's "as" column ("AS15169 Google LLC"); 0 when there is none."""
    word = (text or "").split(" ", 1)[0]
    return int(word[2:]) if word.startswith("AS") and word[2:].isdigit() else 0


def row_time_us(text):
    """The export's "time" column ("2026-12-15T20:44:28.325298Z") in microseconds since the epoch."""
    stamp = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    return (stamp - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)) // datetime.timedelta(microseconds=1)

"""The processes the IPFIX tests start, each ended by its own id whatever way the test leaves:
Vantrel, the local geolocation service, nfcapd (read back with nfdump), nfacctd, and a plain UDP
socket whose datagrams go into a pcap file for tshark."""

import csv
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

from checks import wait_for

# "vantrel: IPFIX: 12 flujos en 3 mensajes a udp://127.0.0.1:4739" (and "1 flujo en 1 mensaje",
# "N registros ..." with --ipfix-packets), possibly followed by what was lost (then after a ❌).
END_LINE = re.compile(r"^vantrel: (?:❌ )?IPFIX: (\d+) (flujos?|registros?) en (\d+) mensajes? a (\S+?)(;.*)?$")


def free_udp_port():
    """A port no one listens on at this moment (the collector binds it right after)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def stop_process(process, timeout=30, first=signal.SIGTERM):
    """`first` to what we started (its own process group when it has one), SIGKILL if it lingers."""
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, first) if os.getpgid(process.pid) == process.pid else process.send_signal(first)
    except ProcessLookupError:
        return
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL) if os.getpgid(process.pid) == process.pid else process.kill()
        except ProcessLookupError:
            pass
        process.wait()


def read_text(path):
    try:
        with open(path, errors="replace") as source:
            return source.read()
    except FileNotFoundError:
        return ""


class GeoService:
    """vantrel-geod on a Unix socket in `folder`, answering from the repository's databases."""

    def __init__(self, geod, folder):
        self.socket = os.path.join(folder, "geod.sock")
        self.said = os.path.join(folder, "geod.out")
        self.log = os.path.join(folder, "geod.err")
        with open(self.said, "w") as out, open(self.log, "w") as err:
            self.process = subprocess.Popen([geod, "--socket", self.socket], stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL)
        # The service names its socket once it answers there.
        if not wait_for(lambda: read_text(self.said).strip() == self.socket or self.process.poll() is not None, 60):
            raise RuntimeError("vantrel-geod did not name its socket within 60 s")
        if self.process.poll() is not None:
            raise RuntimeError(f"vantrel-geod ended: {read_text(self.log)[-400:]}")

    def close(self):
        stop_process(self.process)


class Vantrel:
    """One run of the program, its rows exported to a JSON Lines file of its own."""

    def __init__(self, program, folder, name, args, prefix=()):
        self.export = os.path.join(folder, f"{name}.jsonl")
        self.err_path = os.path.join(folder, f"{name}.err")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", LC_ALL="C.UTF-8")
        with open(self.err_path, "w") as err:
            self.process = subprocess.Popen([*prefix, program, *args, "--export", self.export],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)

    def wait(self, timeout=300):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            stop_process(self.process)
            return None

    def interrupt(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)

    def stderr(self):
        return read_text(self.err_path)

    def rows(self):
        import json
        rows = []
        for line in read_text(self.export).splitlines():
            try:
                rows.append(json.loads(line))
            except ValueError:
                pass
        return rows

    def end_line(self):
        """(records, kind, messages, destination, rest) of the last IPFIX end line, or None."""
        found = [END_LINE.match(line) for line in self.stderr().splitlines()]
        found = [m for m in found if m]
        return found[-1].groups() if found else None

    def close(self):
        stop_process(self.process)


def run_vantrel(program, folder, name, args, timeout=300):
    run = Vantrel(program, folder, name, args)
    try:
        status = run.wait(timeout)
    finally:
        run.close()
    return run, status


class NfCapd:
    """nfcapd writing what it receives on 127.0.0.1 into a folder of its own; `prefix` runs it
    elsewhere (a network namespace). stop() ends it with SIGTERM, which closes its file."""

    def __init__(self, folder, prefix=(), port=None):
        self.folder = os.path.join(folder, f"nfcapd-{os.urandom(4).hex()}")
        os.makedirs(self.folder)
        self.log = os.path.join(self.folder + ".log")
        self.process = None
        for _ in range(5):
            self.port = port or free_udp_port()
            with open(self.log, "w") as out:
                # A large socket buffer: a file is read faster than a collector usually hears.
                self.process = subprocess.Popen(
                    [*prefix, "nfcapd", "-w", self.folder, "-b", "127.0.0.1", "-p", str(self.port), "-t", "3600",
                     "-B", "8388608"], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            if wait_for(lambda: "Startup" in read_text(self.log) or self.process.poll() is not None, 30) \
                    and self.process.poll() is None:
                return
            stop_process(self.process)
            if port:
                break
        raise RuntimeError(f"nfcapd did not start: {read_text(self.log)[-400:]}")

    def stop(self):
        """Ends it; its summary line: flows, packets, bytes, sequence errors, bad packets."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                stop_process(self.process)
        found = re.findall(r"Flows: (\d+), Packets: (\d+), Bytes: (\d+), Sequence Errors: (\d+), Bad Packets: (\d+)",
                           read_text(self.log))
        return tuple(map(int, found[-1])) if found else None

    def flows(self):
        """Every record of its files, as nfdump prints them (-o raw), as dictionaries."""
        done = subprocess.run(["nfdump", "-R", self.folder, "-q", "-o", "raw"], capture_output=True, text=True,
                              errors="replace", timeout=300, env=dict(os.environ, TZ="UTC", LC_ALL="C"))
        if done.returncode != 0:
            raise RuntimeError(f"nfdump failed: {done.stderr.strip()[-300:]}")
        records = []
        for block in done.stdout.split("Flow Record:")[1:]:
            fields = {}
            for line in block.splitlines():
                key, sep, value = line.partition("=")
                if sep:
                    fields[key.strip()] = value.split()[0] if value.split() else ""
            records.append(fields)
        return records

    def close(self):
        stop_process(self.process)


# Vantrel's enterprise elements, read as pmacct reads any custom primitive, beside the TTL range.
PMACCT_PRIMITIVES = """\
name=min_ttl\tfield_type=52\tlen=1\tsemantics=u_int
name=max_ttl\tfield_type=53\tlen=1\tsemantics=u_int
name=country\tfield_type={pen}:1\tlen=vlen\tsemantics=str
name=os_guess\tfield_type={pen}:2\tlen=vlen\tsemantics=str
"""


# A flow that stands for no packet of any capture (TEST-NET-1), in an observation domain of its
# own: it shows that a collector is ready, and is left out of every comparison.
PROBE_SOURCE = "192.0.2.254"
PROBE_DOMAIN = 0x7e57


def probe_message():
    """An IPFIX message with a template (id 300) and one flow from PROBE_SOURCE."""
    template = struct.pack("!HHHHHHHHHH", 300, 4, 8, 4, 12, 4, 2, 8, 4, 1)
    record = socket.inet_aton(PROBE_SOURCE) + socket.inet_aton("192.0.2.253") + struct.pack("!QB", 1, 17)
    sets = struct.pack("!HH", 2, 4 + len(template)) + template + struct.pack("!HH", 300, 4 + len(record)) + record
    return struct.pack("!HHIII", 10, 16 + len(sets), int(time.time()), 0, PROBE_DOMAIN) + sets


class NfAcctd:
    """pmacct's nfacctd with the print plugin appending CSV rows, aggregated on the hosts, the
    protocol, the TTL range, the country and the OS guess, every second."""

    def __init__(self, folder, pen=32473):
        self.folder = os.path.join(folder, f"nfacctd-{os.urandom(4).hex()}")
        os.makedirs(self.folder)
        self.output = os.path.join(self.folder, "flows.csv")
        self.log = os.path.join(self.folder, "nfacctd.log")
        primitives = os.path.join(self.folder, "primitives.lst")
        with open(primitives, "w") as out:
            out.write(PMACCT_PRIMITIVES.format(pen=pen))
        self.process = None
        for _ in range(5):
            self.port = free_udp_port()
            config = os.path.join(self.folder, "nfacctd.conf")
            with open(config, "w") as out:
                out.write(f"""daemonize: false
nfacctd_ip: 127.0.0.1
nfacctd_port: {self.port}
nfacctd_pipe_size: 8388608
aggregate_primitives: {primitives}
plugins: print[flows]
aggregate[flows]: src_host, dst_host, proto, min_ttl, max_ttl, country, os_guess
print_output[flows]: csv
print_num_protos[flows]: true
print_output_file[flows]: {self.output}
print_output_file_append[flows]: true
print_refresh_time[flows]: 1
plugin_pipe_size[flows]: 67108864
""")
            with open(self.log, "w") as out:
                # A group of its own: the core and its plugin processes end together.
                self.process = subprocess.Popen(["nfacctd", "-f", config], stdout=out, stderr=subprocess.STDOUT,
                                                stdin=subprocess.DEVNULL, start_new_session=True)
            # The core listens first; its plugin is ready once it has made its cache.
            ready = lambda: ("waiting for NetFlow/IPFIX data" in read_text(self.log)  # noqa: E731
                             and "cache entries=" in read_text(self.log))
            if wait_for(lambda: ready() or self.process.poll() is not None, 30) and self.process.poll() is None \
                    and self._answers_probe():
                return
            stop_process(self.process)
        raise RuntimeError(f"nfacctd did not start: {read_text(self.log)[-400:]}")

    def _answers_probe(self):
        """Whether a flow of our own, sent until it does, reaches the CSV file: what comes before
        the plugin is ready is lost, templates included, whatever the log says."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            def arrived():
                sender.sendto(probe_message(), ("127.0.0.1", self.port))
                return any(row["SRC_IP"] == PROBE_SOURCE for row in self.rows())
            return wait_for(arrived, 60, step=0.2)

    def rows(self):
        """The CSV rows written so far (a purge may add rows of a key already written: summed)."""
        text = read_text(self.output)
        rows = []
        for row in csv.DictReader(text.splitlines()):
            if row.get("SRC_IP") in (None, "SRC_IP"):
                continue
            rows.append(row)
        return rows

    def close(self):
        # nfacctd ends on SIGINT (it lets SIGTERM pass while its plugin runs).
        stop_process(self.process, first=signal.SIGINT)


class UdpCollector:
    """Every datagram sent to a UDP socket on 127.0.0.1, with the time it came and its sender."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for option in (getattr(socket, "SO_RCVBUFFORCE", None), socket.SO_RCVBUF):
            try:
                if option is not None:
                    self.socket.setsockopt(socket.SOL_SOCKET, option, 16 * 1024 * 1024)
                    break
            except OSError:
                continue
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.socket.settimeout(0.2)
        self.datagrams = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._receive, daemon=True)
        self._thread.start()

    def _receive(self):
        while not self._stop.is_set():
            try:
                data, sender = self.socket.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            self.datagrams.append((time.time_ns(), sender, data))

    def finish(self):
        """Stops receiving once what the kernel holds is read (a sender on this machine that has
        ended has delivered everything it sent)."""
        self._stop.set()
        self._thread.join()
        self.socket.setblocking(False)
        while True:
            try:
                data, sender = self.socket.recvfrom(65535)
            except (BlockingIOError, OSError):
                break
            self.datagrams.append((time.time_ns(), sender, data))
        return self.datagrams

    def close(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()
        self.socket.close()


def checksum(header):
    total = sum(struct.unpack(f"!{len(header) // 2}H", header))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff


def write_udp_pcap(path, datagrams, port):
    """A pcap file (Ethernet) with each datagram as it came, inside IPv4 and UDP headers from its
    sender to 127.0.0.1:`port`, with the lengths and IP checksum right."""
    with open(path, "wb") as out:
        # Nanosecond pcap, Ethernet, snapshot length 262144.
        out.write(struct.pack("<IHHiIII", 0xa1b23c4d, 2, 4, 0, 0, 262144, 1))
        for number, (time_ns, sender, payload) in enumerate(datagrams):
            udp = struct.pack("!HHHH", sender[1], port, 8 + len(payload), 0) + payload
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), number & 0xffff, 0x4000, 64, 17, 0,
                             socket.inet_aton(sender[0]), socket.inet_aton("127.0.0.1"))
            ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
            frame = bytes.fromhex("020000000001" "020000000002" "0800") + ip + udp
            out.write(struct.pack("<IIII", time_ns // 10**9, time_ns % 10**9, len(frame), len(frame)) + frame)


def cpu_seconds(pid):
    """User and system CPU time a running process has used so far, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # Fields 14 and 15 of the line (utime, stime), counted after the command's name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def service_answer(path, address):
    """What the geolocation service on the Unix socket `path` answers about `address` (its JSON)."""
    import json
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(10)
        client.connect(path)
        client.sendall(f"GET /json/{address} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := client.recv(4096):
            data += chunk
    return json.loads(data.partition(b"\r\n\r\n")[2] or b"{}")


def udp_queued(pid, port):
    """Bytes waiting in the receive buffer of the UDP socket bound to `port` in the network
    namespace of process `pid` (0 once its reader has taken every datagram), None without one."""
    for table in ("udp", "udp6"):
        for line in read_text(f"/proc/{pid}/net/{table}").splitlines()[1:]:
            fields = line.split()
            if len(fields) > 4 and fields[1].rpartition(":")[2].upper() == f"{port:04X}":
                return int(fields[4].partition(":")[2], 16)
    return None


def udp_bound(pid, port):
    """Whether a UDP socket is bound to `port` in the network namespace of process `pid`
    (a datagram sent there from then on waits in its buffer)."""
    return udp_queued(pid, port) is not None

"""The IPFIX collector's runs: the program with --ipfix-listen, its window shown, fed IPFIX
datagrams from the peer namespace at a fixed rate of records. The datagrams are encoded once by
the program's own encoder (ipfix_datagrams.cpp: packet records as --ipfix-packets sends them, flow
records as --ipfix sends them) and sent by ipfix_sender.c over the veth, as an exporter on another
host would. nfcapd on the same datagrams at the same rate is the floor: collecting alone, no
window."""

import contextlib
import os
import re
import signal
import struct
import subprocess
import tempfile
import time

from common import HERE, MAX_DRAIN, PROCS, REPO, STABLE, WARMUP_FRAMES, Abort, log, run
from figures import (CLK_TCK, busiest_other_thread, contention, cpu_seconds, cpu_share, idle_share, machine_ticks,
                     per_item, process_ticks, rss_bytes, settle, thread_ticks, traffic_fields)
from program import ProbeFile, drain, record_outcome, start_vantrel, wait_rows
from traffic import CAPTURE_ADDR, PacedProcess
from x11 import Xserver, record_pings, start_idle_watch

LISTEN_PORT = 4739             # IPFIX's own port, in the capture namespace
EXPORTER_ADDR = "198.51.100.2"  # the peer end of the veth: the exporter
EXPORTER_PORT = 4740           # one exporter from the warm-up to the end of the burst
POOL_RECORDS = 16000           # encoded once, sent in turn
POOL_SOURCES = 16              # 198.51.100.200-215, as the frames of the other runs
# Packet records as --ipfix-packets sends them, flow records as --ipfix sends them.
KINDS = (("packets", "packet records"), ("flows", "flow records"))


def enterprise_number():
    """The Private Enterprise Number the build gives Vantrel's own elements (its default)."""
    with open(os.path.join(REPO, "CMakeLists.txt")) as f:
        found = re.search(r'set\(VANTREL_IPFIX_PEN "(\d+)"', f.read())
    return found.group(1) if found else "32473"


def build_listen_tools(ctx):
    """The sender and the encoder (with this tree's record_encoder.cpp), and the datagrams of
    each kind, into ctx.tools and ctx.pools."""
    workdir = ctx.workdir
    sender = os.path.join(workdir, "ipfix_sender")
    encoder = os.path.join(workdir, "ipfix_datagrams")
    run("cc", "-O2", "-Wall", "-o", sender, os.path.join(HERE, "ipfix_sender.c"))
    fixbuf = run("pkg-config", "--cflags", "--libs", "libfixbuf").stdout.split()
    run("c++", "-O2", "-std=c++20", f"-DVANTREL_IPFIX_PEN={enterprise_number()}u", "-I", os.path.join(REPO, "ipfix"),
        "-o", encoder, os.path.join(HERE, "ipfix_datagrams.cpp"), os.path.join(REPO, "ipfix", "record_encoder.cpp"),
        *fixbuf)
    ctx.tools["ipfix_sender"] = sender
    ctx.pools, ctx.pool_facts = {}, {}
    for kind, _ in KINDS:
        path = os.path.join(workdir, f"ipfix-{kind}.bin")
        said = run(encoder, path, kind, str(POOL_RECORDS), str(POOL_SOURCES)).stdout
        ctx.pools[kind] = path
        ctx.pool_facts[kind] = dict(item.split("=", 1) for item in said.split() if "=" in item)
    # The exporter's address on the peer end (the frames of the other runs need none).
    result = run("ip", "-n", ctx.net.peer, "addr", "add", f"{EXPORTER_ADDR}/24", "dev", ctx.net.peer_if, check=False)
    if result.returncode != 0 and "File exists" not in result.stderr:
        raise Abort(f"cannot give the peer end an address: {result.stderr.strip()}")


def has_listen(program):
    return "--ipfix-listen" in run(program, "--help", check=False).stdout


class IpfixSender(PacedProcess):
    """ipfix_sender in the peer namespace, to the collector's port; started, then set off with go()."""

    def __init__(self, ctx, kind, rate, records, sequence=0):
        super().__init__(ctx.net.in_peer(ctx.tools["ipfix_sender"], ctx.pools[kind], CAPTURE_ADDR, str(LISTEN_PORT),
                                         str(rate), str(records), str(sequence), str(EXPORTER_PORT)),
                         "the IPFIX sender")

    def result(self):
        fields = self.fields()
        # The keys of traffic.Sender's result, so that the figures and notes take it as it is.
        return {"sent": int(fields["sent"]), "rate": float(fields["rate"]), "start": float(fields["start"]),
                "end": float(fields["end"]), "retries": int(fields.get("retries", 0)), "marked": 0,
                "cpu": float(fields.get("cpu", 0)) / max(float(fields["seconds"]), 1e-9),
                "datagrams": int(fields["datagrams"]), "refused": int(fields.get("refused", 0)),
                "sequence": int(fields["sequence"])}


def send_ipfix(ctx, kind, rate, records, sequence=0):
    sender = IpfixSender(ctx, kind, rate, records, sequence)
    sender.go()
    sender.process.wait(records / rate + 30)
    return sender.result()


def socket_drops(net, port=LISTEN_PORT):
    """Drops of the UDP socket on `port` in the capture namespace (/proc/net/udp): datagrams the
    kernel threw away because the reader fell behind. None when no socket holds the port."""
    out = run("ip", "netns", "exec", net.cap, "cat", "/proc/net/udp", check=False).stdout
    for line in out.splitlines()[1:]:
        fields = line.split()
        if len(fields) > 2 and fields[1].endswith(f":{port:04X}"):
            return int(fields[-1])
    return None


def warm_up_ipfix(ctx, probe, process, kind):
    """The templates and the first records (every source: the country lookups happen before the
    burst), shown in full. Returns the sender's result: where the sequence goes on."""
    time.sleep(0.5)
    warm = send_ipfix(ctx, kind, 1000, WARMUP_FRAMES)
    state = wait_rows(probe, warm["sent"], 15, process)
    if state["count"] != warm["sent"]:
        reason = probe.other_message() if state["others"] else "no status message"
        raise Abort(f"collector not live: {max(state['count'], 0)} of {warm['sent']} warm-up records shown "
                    f"({reason})")
    return warm


def measure_listen(ctx, label, program, kind, rate, seconds):
    """The program with --ipfix-listen, window shown: a burst of `kind` records at `rate` records/s,
    measured as measure_vantrel measures a capture (rows shown, CPU, input latency, catch-up)."""
    result = {"program": label, "rate": rate, "kind": kind}
    name = f"{label}-{rate}-listen-{kind}"
    probe = ProbeFile(name)
    process = ping = None
    try:
        with Xserver() as xs:
            process, window = start_vantrel(ctx, program, xs, probe, ctx.workdir, name,
                                            ("--ipfix-listen", f"{CAPTURE_ADDR}:{LISTEN_PORT}"))
            result["ping_advertised"] = xs.advertises_ping(window)
            geometry = window.get_geometry()
            result["window"] = f"{geometry.width}x{geometry.height}"
            warm = warm_up_ipfix(ctx, probe, process, kind)
            ping, idle_from = start_idle_watch(xs, window, result)

            sender = IpfixSender(ctx, kind, rate, int(rate * seconds), warm["sequence"])
            net_before = ctx.net.cap_stats()
            drops_before = socket_drops(ctx.net)
            rows_before = probe.read()["count"]
            rss_before = rss_bytes(process.pid)
            main_tid = process.pid
            machine_start, xvfb_start = machine_ticks(), process_ticks(xs.process.pid)
            own_start = process_ticks(process.pid)
            ticks_start, t_start = thread_ticks(process.pid), time.monotonic()
            sender.go()
            while not sender.done():
                time.sleep(0.005)
            ticks_burst, t_burst = thread_ticks(process.pid), time.monotonic()
            own_burst = process_ticks(process.pid)
            machine_burst, xvfb_burst = machine_ticks(), process_ticks(xs.process.pid)
            traffic = sender.result()
            burst_end = traffic["end"]

            caught_up, state = drain(process, probe, ping, burst_end)
            ticks_end = thread_ticks(process.pid)
            own_end = process_ticks(process.pid)
            rss_after = rss_bytes(process.pid)
            net_after = ctx.net.cap_stats()
            drops_after = socket_drops(ctx.net)
            exporters = probe_exporters(probe)
            if ping:
                ping.stop()
            alive = process.poll() is None
            PROCS.stop(process)
            process = None

        rows = state["count"] - rows_before
        result.update(traffic_fields(traffic, net_before, net_after))
        result.update(contention(machine_start, machine_burst, xvfb_start, xvfb_burst, t_burst - t_start))
        result["datagrams"] = traffic["datagrams"]
        result["gui_cpu"] = cpu_share(ticks_start, ticks_burst, main_tid, t_burst - t_start)
        result["gui_us"] = per_item(cpu_seconds(ticks_start, ticks_end, main_tid), rows)
        other_tid, other_name = busiest_other_thread(ticks_start, ticks_end, main_tid)
        if other_tid:
            result["cap_cpu"] = cpu_share(ticks_start, ticks_burst, other_tid, t_burst - t_start)
            result["cap_name"] = other_name
        if own_start is not None and own_burst is not None:
            result["process_cpu"] = (own_burst - own_start) / CLK_TCK / (t_burst - t_start)
        if own_start is not None and own_end is not None:
            result["us_per_record"] = per_item((own_end - own_start) / CLK_TCK, rows)
        result["kernel_drops"] = state["kernel_drops"]
        if drops_before is not None and drops_after is not None:
            result["socket_drops"] = drops_after - drops_before
        result["exporters"] = exporters
        result["expected"] = traffic["sent"]
        record_outcome(result, rows, caught_up, state, burst_end, (rss_before, rss_after), alive)
        record_pings(result, ping, idle_from, traffic["start"], burst_end)
        return result
    finally:
        if ping:
            ping.stop()
        if process is not None:
            PROCS.stop(process)
        probe.close()


def probe_exporters(probe):
    """The "Exportadores: K" the window shows last (status_probe.cpp keeps it at offset 52)."""
    return struct.unpack_from("<I", probe.map, 52)[0]


def nfdump_flows(folder):
    """How many records nfdump reads back from nfcapd's files."""
    said = run("nfdump", "-R", folder, "-I", check=False)
    found = re.search(r"^Flows: (\d+)", said.stdout, re.M)
    if said.returncode != 0 or not found:
        raise Abort(f"nfdump could not read nfcapd's files: {said.stderr.strip()[-300:]}")
    return int(found.group(1))


def measure_nfcapd(ctx, kind, rate, seconds):
    """nfcapd (the floor: collecting alone, no window) on the same datagrams, warm-up and burst;
    what it stored, read back with nfdump."""
    result = {"program": "nfcapd", "rate": rate, "kind": kind}
    folder = tempfile.mkdtemp(prefix="nfcapd-", dir=ctx.workdir)
    log_path = folder + ".log"
    process = None
    try:
        def said():
            with open(log_path, errors="replace") as f:
                return f.read()

        # The buffer the program asks for (8 MiB); as root nfcapd forces it past rmem_max too.
        with open(log_path, "w") as log_file:
            process = PROCS.start(
                ctx.net.in_cap("nfcapd", "-w", folder, "-b", CAPTURE_ADDR, "-p", str(LISTEN_PORT), "-t", "3600",
                               "-B", str(8 << 20)),
                stdin=subprocess.DEVNULL, stdout=log_file, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while "Startup" not in said() and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.05)
        if "Startup" not in said() or process.poll() is not None:
            raise Abort(f"nfcapd did not start: {said().strip()[-500:]}")
        warm = send_ipfix(ctx, kind, 1000, WARMUP_FRAMES)
        result["quiet"] = settle()
        sender = IpfixSender(ctx, kind, rate, int(rate * seconds), warm["sequence"])
        drops_before = socket_drops(ctx.net)
        net_before = ctx.net.cap_stats()
        machine_start = machine_ticks()
        ticks_start, t_start = process_ticks(process.pid), time.monotonic()
        sender.go()
        while not sender.done():
            time.sleep(0.005)
        ticks_burst, t_burst = process_ticks(process.pid), time.monotonic()
        machine_burst = machine_ticks()
        traffic = sender.result()
        # Drained once it has used no CPU for a second.
        last, still_since = process_ticks(process.pid), time.monotonic()
        while time.monotonic() < traffic["end"] + MAX_DRAIN and time.monotonic() - still_since < STABLE:
            time.sleep(0.1)
            now_ticks = process_ticks(process.pid)
            if now_ticks != last:
                last, still_since = now_ticks, time.monotonic()
        ticks_end = process_ticks(process.pid)
        drops_after = socket_drops(ctx.net)
        net_after = ctx.net.cap_stats()
        process.send_signal(signal.SIGTERM)  # it writes its file out on the way
        process.wait(30)
        PROCS.stop(process)
        process = None
        stored = nfdump_flows(folder) - warm["sent"]
        result.update(traffic_fields(traffic, net_before, net_after))
        result["datagrams"] = traffic["datagrams"]
        result["idle"] = idle_share(machine_start, machine_burst)
        result["rows"] = stored
        result["expected"] = traffic["sent"]
        if drops_before is not None and drops_after is not None:
            result["socket_drops"] = drops_after - drops_before
        result["cpu"] = (ticks_burst - ticks_start) / CLK_TCK / (t_burst - t_start)
        result["us_per_record"] = per_item((ticks_end - ticks_start) / CLK_TCK, stored)
        summary = re.findall(r"Flows: (\d+), Packets: \d+, Bytes: \d+, Sequence Errors: (\d+), Bad Packets: (\d+)", said())
        if summary:
            result["sequence_errors"], result["bad_packets"] = int(summary[-1][1]), int(summary[-1][2])
        return result
    finally:
        if process is not None:
            PROCS.stop(process)
        with contextlib.suppress(OSError):
            os.unlink(log_path)


def measure_listens(ctx, programs, labels, rate, seconds, attempt):
    """Each program with --ipfix-listen, on packet records and on flow records at `rate`, each in a
    fresh process; nfcapd on each kind once, when it is installed. Returns {label: [(row title,
    result, kind)]} for listen_table, and whether every run ran."""
    build_listen_tools(ctx)
    references, ok = {}, True
    have_nfcapd = all(run("sh", "-c", f"command -v {tool}", check=False).returncode == 0 for tool in ("nfcapd", "nfdump"))
    for kind, title in KINDS:
        if have_nfcapd:
            log(f"nfcapd, {title}, at {rate:,} records/s")
            references[kind], ran = attempt("nfcapd", rate, measure_nfcapd, ctx, kind, rate, seconds)
            ok = ok and ran
    runs = {}
    for label in labels:
        runs[label] = []
        if not has_listen(programs[label]):
            runs[label].append(("--ipfix-listen", {"program": label, "rate": rate, "skipped": True,
                                                   "error": "not run: this build has no --ipfix-listen"}, "ours"))
            continue
        for kind, title in KINDS:
            log(f"{label}, --ipfix-listen, {title}, at {rate:,} records/s")
            result, ran = attempt(label, rate, measure_listen, ctx, label, programs[label], kind, rate, seconds)
            runs[label].append((f"--ipfix-listen, {title}", result, "ours"))
            ok = ok and ran
        for kind, title in KINDS:
            if kind in references:
                runs[label].append((f"nfcapd, {title} (floor: collecting alone)", references[kind], "nfcapd"))
        if not have_nfcapd:
            runs[label].append(("nfcapd (floor)", {"program": "nfcapd", "rate": rate, "skipped": True,
                                                   "error": "not run: nfcapd and nfdump are not installed "
                                                            "(Debian's nfdump package)"}, "nfcapd"))
    return runs, ok

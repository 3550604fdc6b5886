"""The references on the same traffic: Wireshark's Qt GUI, and tcpdump (capture alone)."""

import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time

from common import AFTER_WINDOW, MAX_DRAIN, PROCS, STABLE, TAG, VANTREL_SIZE, WARMUP_FRAMES, Abort
from figures import (CLK_TCK, children_named, contention, cpu_share, cpu_seconds, idle_share, machine_ticks,
                     per_item, process_ticks, rss_bytes, settle, thread_ticks, traffic_fields)
from traffic import Sender, send_and_wait
from x11 import Xserver, record_pings, start_idle_watch

IDLE_CPU = 0.10              # a reference GUI thread below this share of a core counts as idle


def measure_wireshark(ctx, rate, seconds, every=0, capture_filter=None):
    """As measure_vantrel: `every` marks one frame in so many, `capture_filter` goes to dumpcap (-f)."""
    result = {"program": "wireshark", "rate": rate, "filter": capture_filter}
    home = tempfile.mkdtemp(prefix=f"{TAG}-wireshark-", dir=ctx.workdir)
    process = ping = None
    try:
        with Xserver() as xs:
            env = xs.env(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), TMPDIR=home,
                         XDG_RUNTIME_DIR=home)
            log_path = os.path.join(ctx.workdir, f"wireshark-{rate}{'-filter' if capture_filter else ''}.log")
            args = ("-f", capture_filter) if capture_filter else ()
            with open(log_path, "w") as log_file:
                # A fresh profile (no dialogs), live update and auto-scroll as by default.
                process = PROCS.start(
                    ctx.net.in_cap("wireshark", "-i", ctx.net.cap_if, "-k", *args,
                                   "-o", "gui.update.enabled:TRUE", "-o", "capture.auto_scroll:TRUE"),
                    env=env, stdin=subprocess.DEVNULL, stdout=log_file, stderr=subprocess.STDOUT)
            window = None
            deadline = time.monotonic() + 30
            while window is None and time.monotonic() < deadline and process.poll() is None:
                window = xs.find_window(lambda name: name.startswith("Capturing from"), process.pid)
                time.sleep(0.1)
            if window is None:
                with open(log_path, errors="replace") as f:
                    raise Abort(f"Wireshark's capture window did not appear; its output: {f.read()[-1500:]}")
            result["ping_advertised"] = xs.advertises_ping(window)
            # As large as the program's window, so that both paint as many rows.
            window.configure(width=VANTREL_SIZE[0], height=VANTREL_SIZE[1])
            xs.dpy.sync()
            time.sleep(1.0)
            geometry = window.get_geometry()
            result["window"] = f"{geometry.width}x{geometry.height}"
            send_and_wait(ctx.tools, ctx.net, 1000, WARMUP_FRAMES / 1000, 1 if every else 0)
            time.sleep(1.0)
            dumpcap = children_named(process.pid, "dumpcap")
            ping, idle_from = start_idle_watch(xs, window, result)

            sender = Sender(ctx.tools, ctx.net, rate, seconds, every)
            net_before = ctx.net.cap_stats()
            rss_before = rss_bytes(process.pid)
            dumpcap_start = sum(process_ticks(p) or 0 for p in dumpcap)
            machine_start, xvfb_start = machine_ticks(), process_ticks(xs.process.pid)
            ticks_start, t_start = thread_ticks(process.pid), time.monotonic()
            sender.go()
            while not sender.done():
                time.sleep(0.005)
            ticks_burst, t_burst = thread_ticks(process.pid), time.monotonic()
            machine_burst, xvfb_burst = machine_ticks(), process_ticks(xs.process.pid)
            dumpcap_burst = sum(process_ticks(p) or 0 for p in dumpcap)
            traffic = sender.result()
            burst_end = traffic["end"]
            main_tid = process.pid

            # Wireshark shows no count we can read: it has caught up once its GUI thread idles
            # (below IDLE_CPU of a core for STABLE seconds) and answers input again.
            samples = [(t_burst, ticks_burst.get(main_tid, ("", 0))[1])]
            caught_up, idle_since = False, None
            while time.monotonic() < burst_end + MAX_DRAIN and process.poll() is None:
                time.sleep(0.1)
                now = time.monotonic()
                samples.append((now, thread_ticks(process.pid).get(main_tid, ("", 0))[1]))
                window_start = [s for s in samples if s[0] <= now - STABLE]
                if not window_start:
                    continue
                t0, k0 = window_start[-1]
                if (samples[-1][1] - k0) / CLK_TCK <= IDLE_CPU * (now - t0):
                    if ping is None or ping.answered_after(t0):
                        caught_up, idle_since = True, t0
                        break
            while ping and time.monotonic() < burst_end + AFTER_WINDOW + 0.2:
                time.sleep(0.05)
            ticks_end = thread_ticks(process.pid)
            dumpcap_end = sum(process_ticks(p) or 0 for p in dumpcap)
            rss_after = rss_bytes(process.pid)
            net_after = ctx.net.cap_stats()
            if ping:
                ping.stop()
            alive = process.poll() is None
            PROCS.stop(process, grace=2)
            process = None

        captured = count_pcapng_packets(home) - WARMUP_FRAMES
        result.update(traffic_fields(traffic, net_before, net_after))
        result.update(contention(machine_start, machine_burst, xvfb_start, xvfb_burst, t_burst - t_start))
        result["gui_cpu"] = cpu_share(ticks_start, ticks_burst, main_tid, t_burst - t_start)
        result["gui_us"] = per_item(cpu_seconds(ticks_start, ticks_end, main_tid), traffic["sent"])
        result["cap_cpu"] = (dumpcap_burst - dumpcap_start) / CLK_TCK / (t_burst - t_start) if dumpcap else None
        result["cap_name"] = "dumpcap"
        result["rows"] = captured
        result["expected"] = traffic["marked"] if capture_filter else traffic["sent"]
        result["caught_up"] = caught_up
        result["catch_up"] = max(0.0, idle_since - burst_end) if caught_up else None
        result["drain_limit"] = MAX_DRAIN
        result["rss_before"], result["rss_after"] = rss_before, rss_after
        result["rss_per_row"] = ((rss_after - rss_before) / traffic["sent"]
                                 if traffic["sent"] and rss_after and rss_before else None)
        result["alive"] = alive
        record_pings(result, ping, idle_from, traffic["start"], burst_end)
        return result
    finally:
        if ping:
            ping.stop()
        if process is not None:
            PROCS.stop(process, grace=2)
        shutil.rmtree(home, ignore_errors=True)


def count_pcapng_packets(folder):
    """Packets in the capture file dumpcap wrote for Wireshark (every one is a row there)."""
    total = 0
    for name in os.listdir(folder):
        if not name.endswith(".pcapng"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        offset, endian = 0, "<"
        while offset + 12 <= len(data):
            if data[offset:offset + 4] == b"\x0a\x0d\x0d\x0a":
                endian = "<" if data[offset + 8:offset + 12] == b"\x4d\x3c\x2b\x1a" else ">"
            kind, length = struct.unpack_from(endian + "II", data, offset)
            if length < 12:
                break
            if kind in (3, 6):  # simple and enhanced packet blocks
                total += 1
            offset += length
    return total


def measure_tcpdump(ctx, rate, seconds, every=0, capture_filter=None):
    """tcpdump on a burst at `rate`; `every` and `capture_filter` as in measure_wireshark."""
    result = {"program": "tcpdump", "rate": rate, "filter": capture_filter}
    process = None
    try:
        log_path = os.path.join(ctx.workdir, f"tcpdump-{rate}{'-mix' if every else ''}"
                                             f"{'-filter' if capture_filter else ''}.log")

        def said():
            with open(log_path, errors="replace") as f:
                return f.read()

        # The same capture settings as the program: snapshot length, buffer, immediate delivery.
        # -Z root: tcpdump would otherwise give its output file, /dev/null, to the user it drops to.
        with open(log_path, "w") as log_file:
            process = PROCS.start(
                ctx.net.in_cap("tcpdump", "-i", ctx.net.cap_if, "-n", "-s", "256", "-B", "16384",
                               "--immediate-mode", "-Z", "root", "-w", "/dev/null",
                               *([capture_filter] if capture_filter else [])),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log_file)
        deadline = time.monotonic() + 10
        while "listening on" not in said() and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.05)
        if "listening on" not in said():
            raise Abort(f"tcpdump did not start: {said().strip()[-500:]}")
        result["quiet"] = settle()
        sender = Sender(ctx.tools, ctx.net, rate, seconds, every)
        machine_start = machine_ticks()
        ticks_start, t_start = process_ticks(process.pid), time.monotonic()
        sender.go()
        while not sender.done():
            time.sleep(0.005)
        ticks_burst, t_burst = process_ticks(process.pid), time.monotonic()
        machine_burst = machine_ticks()
        traffic = sender.result()
        time.sleep(1.0)
        process.send_signal(signal.SIGINT)  # its statistics come on the way out
        process.wait(15)
        PROCS.stop(process)
        process = None
        err = said()
        counts = {key: int(value) for value, key in re.findall(r"(\d+) packets? (captured|dropped by kernel)", err)}
        result["sent"], result["achieved"] = traffic["sent"], traffic["rate"]
        result["sender_cpu"], result["idle"] = traffic["cpu"], idle_share(machine_start, machine_burst)
        result["captured"] = counts.get("captured")
        result["expected"] = traffic["marked"] if capture_filter else traffic["sent"]
        result["kernel_drops"] = counts.get("dropped by kernel")
        result["cpu"] = (ticks_burst - ticks_start) / CLK_TCK / (t_burst - t_start)
        result["us"] = (ticks_burst - ticks_start) / CLK_TCK / max(traffic["sent"], 1) * 1e6
        return result
    finally:
        if process is not None:
            PROCS.stop(process)

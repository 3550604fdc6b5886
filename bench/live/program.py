"""The program under test: its build, the rows probe preloaded into it, and its runs (the rates,
the rows-probe check, PAUSAR mid-burst)."""

import contextlib
import mmap
import os
import re
import signal
import struct
import subprocess
import time

from common import AFTER_WINDOW, HERE, MAX_DRAIN, PROCS, PYTHON, STABLE, TAG, WARMUP_FRAMES, Abort, log
from figures import (CLK_TCK, busiest_other_thread, children_named, contention, cpu_seconds, cpu_share,
                     machine_ticks, per_item, process_ticks, rss_bytes, thread_ticks, traffic_fields)
from traffic import Sender, send_and_wait
from x11 import PAUSED_RGB, RUNNING_RGB, Xserver, find_pause_button, record_pings, start_idle_watch

TITLE = "VANTREL NETWORK SCANNER PRO v1.3"
HELPER = "vantrel-capture"  # the capture helper, a child of the program
VALIDATION_FRAMES = 2000
VALIDATION_RATE = 1000


# The rows-shown probe's shared record (layout in status_probe.cpp)

class ProbeFile:
    SIZE = 4096

    def __init__(self, name):
        self.path = f"/dev/shm/{TAG}-{name}"
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            os.ftruncate(fd, self.SIZE)
            self.map = mmap.mmap(fd, self.SIZE)
        finally:
            os.close(fd)
        struct.pack_into("<Qq", self.map, 0, 0, -1)

    def read(self):
        while True:
            before = struct.unpack_from("<Q", self.map, 0)[0]
            if before % 2 == 0:
                count, changed, updates, others, last_call, length = struct.unpack_from("<qqQQqI", self.map, 8)
                drops = struct.unpack_from("<q", self.map, 56)[0]
                if struct.unpack_from("<Q", self.map, 0)[0] == before:
                    break
            time.sleep(0.0001)
        return {"count": count, "changed": changed / 1e9, "updates": updates, "others": others,
                "last_call": last_call / 1e9, "length": length, "kernel_drops": drops}

    def other_message(self):
        length = min(struct.unpack_from("<I", self.map, 48)[0], 512)
        return self.map[64:64 + 2 * length].decode("utf-16-le", "replace")

    def close(self):
        with contextlib.suppress(Exception):
            self.map.close()
        with contextlib.suppress(OSError):
            os.unlink(self.path)


def start_vantrel(ctx, program, xs, probe, workdir, label, args=()):
    log_path = os.path.join(workdir, f"vantrel-{label}.log")
    with open(log_path, "w") as log_file:
        # env applies the probe to the program alone, not to `ip`.
        process = PROCS.start(
            ctx.net.in_cap("env", f"LD_PRELOAD={ctx.tools['probe']}", f"VANTREL_PROBE_FILE={probe.path}", program,
                           *args),
            env=xs.env(XDG_RUNTIME_DIR=ctx.runtime), stdin=subprocess.DEVNULL, stdout=log_file,
            stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 20
    window = None
    while time.monotonic() < deadline and window is None:
        if process.poll() is not None:
            break
        # With a capture filter the title names it after the program's own.
        window = xs.find_window(lambda name: name == TITLE or name.startswith(TITLE + " — "))
        if window is None:
            time.sleep(0.05)
    if window is None:
        PROCS.stop(process)
        with open(log_path, errors="replace") as f:
            raise Abort(f"the window of {program} did not appear; its output: {f.read()[-2000:]}")
    return process, window


def open_summary(xs, window, process):
    """Opens the "Resumen" window with Ctrl+R, as an analyst would, and waits until it is shown."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and process.poll() is None:
        xs.press_ctrl(window, "r")
        until = time.monotonic() + 2
        while time.monotonic() < until:
            if xs.find_window(lambda name: name == "Resumen", pid=process.pid) is not None:
                return
            time.sleep(0.05)
    raise Abort("the \"Resumen\" window did not open on Ctrl+R")


def wait_rows(probe, expected, timeout, process):
    """Waits until the count reaches `expected` and holds still for STABLE seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state = probe.read()
        if process.poll() is not None:
            return state
        if state["count"] >= expected and time.monotonic() - state["changed"] >= STABLE:
            return state
        time.sleep(0.02)
    return probe.read()


def warm_up(ctx, probe, process, every=0):
    time.sleep(0.5)
    send_and_wait(ctx.tools, ctx.net, 1000, WARMUP_FRAMES / 1000, every)
    state = wait_rows(probe, WARMUP_FRAMES, 15, process)
    if state["count"] != WARMUP_FRAMES:
        reason = probe.other_message() if state["others"] else "no status message"
        raise Abort(f"capture not live: {max(state['count'], 0)} of {WARMUP_FRAMES} warm-up frames shown "
                    f"({reason})")
    return state


def validate(ctx, label, program):
    """Sends exactly VALIDATION_FRAMES at a gentle rate and checks that the probe reports them all."""
    workdir = ctx.workdir
    probe = ProbeFile(f"validate-{label}")
    process = None
    try:
        with Xserver() as xs:
            process, _ = start_vantrel(ctx, program, xs, probe, workdir, f"validate-{label}")
            time.sleep(1.0)
            sent = send_and_wait(ctx.tools, ctx.net, VALIDATION_RATE, VALIDATION_FRAMES / VALIDATION_RATE)
            state = wait_rows(probe, VALIDATION_FRAMES, MAX_DRAIN, process)
            PROCS.stop(process)
            process = None
        ok = state["count"] == VALIDATION_FRAMES == sent["sent"]
        text = (f"rows probe check ({label}): sent {sent['sent']} frames at {VALIDATION_RATE}/s, the status "
                f"bar shows {max(state['count'], 0)} after {state['updates']} updates: "
                f"{'OK' if ok else 'MISMATCH'}")
        if not ok and state["others"]:
            text += f" (last other status message: {probe.other_message()!r})"
        return ok, text
    finally:
        if process is not None:
            PROCS.stop(process)
        probe.close()


class UdpSink:
    """The collector of the IPFIX runs (udp_sink.py), in the capture namespace: it only reads and
    counts datagrams."""

    def __init__(self, net):
        self.process = PROCS.start(net.in_cap(PYTHON, os.path.join(HERE, "udp_sink.py")), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        if not line.isdigit():
            PROCS.stop(self.process)
            raise Abort(f"the UDP sink did not start: {line!r}")
        self.port = int(line)

    def counts(self):
        """Ends the sink; what it read: {"datagrams", "bytes"}."""
        try:
            out, _ = self.process.communicate(timeout=30)
        finally:
            PROCS.stop(self.process)
        fields = dict(item.split("=", 1) for item in out.split() if "=" in item)
        return {key: int(fields[key]) for key in ("datagrams", "bytes") if key in fields}

    def close(self):
        PROCS.stop(self.process)


IPFIX_END = re.compile(r"IPFIX: (\d+) (?:flujos?|registros?) en (\d+) mensajes? a \S+(.*)")


def ipfix_said(log_path):
    """What the program said of its export at the end: records, messages and anything lost."""
    with open(log_path, errors="replace") as f:
        for line in reversed(f.read().splitlines()):
            match = IPFIX_END.search(line)
            if match:
                return {"records": int(match.group(1)), "messages": int(match.group(2)),
                        "ipfix_notes": match.group(3).strip("; ")}
    return {}


def record_outcome(result, rows, caught_up, state, burst_end, rss, alive):
    """What a run's drain came to: the rows, whether and when the table caught up, the memory
    before and after (`rss`), and whether the program was still running."""
    rss_before, rss_after = rss
    result["rows"] = rows
    result["caught_up"] = caught_up
    result["catch_up"] = max(0.0, state["changed"] - burst_end) if caught_up else None
    result["drain_limit"] = MAX_DRAIN
    result["rss_before"], result["rss_after"] = rss_before, rss_after
    result["rss_per_row"] = (rss_after - rss_before) / rows if rows > 0 and rss_after and rss_before else None
    result["alive"] = alive


def drain(process, probe, ping, burst_end):
    """After a burst: waits until the count holds still and the GUI thread answers again, or gives
    up. Whether it caught up, and the probe's last state."""
    caught_up = False
    while time.monotonic() < burst_end + MAX_DRAIN:
        if process.poll() is not None:
            break
        state = probe.read()
        now = time.monotonic()
        if (now - state["changed"] >= STABLE and now - burst_end >= STABLE
                and (ping is None or ping.answered_after(state["changed"]))):
            caught_up = True
            break
        time.sleep(0.01)
    while ping and time.monotonic() < burst_end + AFTER_WINDOW + 0.2:
        time.sleep(0.05)
    return caught_up, probe.read()


def measure_vantrel(ctx, label, program, rate, seconds, every=0, capture_filter=None, ipfix=None):
    """A burst at `rate`. With `every`, the sender marks one frame in `every` (the warm-up marks
    them all, so that it passes `capture_filter` too); with `capture_filter` the program runs with
    -f and the rows expected are the marked frames. With `ipfix` ("flows" or "packets") the
    program also exports to a UDP sink in the capture namespace, and is ended with SIGTERM (its
    window closes, every flow is sent) so that it says what it sent."""
    result = {"program": label, "rate": rate, "filter": capture_filter, "ipfix": ipfix}
    name = f"{label}-{rate}" + ("" if not every else "-filter" if capture_filter else "-mix")
    name += f"-ipfix-{ipfix}" if ipfix else ""
    probe = ProbeFile(name)
    process = ping = sink = None
    try:
        with Xserver() as xs:
            args = ("-f", capture_filter) if capture_filter else ()
            if ipfix:
                sink = UdpSink(ctx.net)
                args += ("--ipfix", f"udp://127.0.0.1:{sink.port}")
                args += ("--ipfix-packets",) if ipfix == "packets" else ()
            process, window = start_vantrel(ctx, program, xs, probe, ctx.workdir, name, args)
            result["ping_advertised"] = xs.advertises_ping(window)
            geometry = window.get_geometry()
            result["window"] = f"{geometry.width}x{geometry.height}"
            warm_up(ctx, probe, process, 1 if every else 0)
            if getattr(ctx, "summary", False):
                open_summary(xs, window, process)
                result["summary"] = True
            ping, idle_from = start_idle_watch(xs, window, result)

            sender = Sender(ctx.tools, ctx.net, rate, seconds, every)
            net_before = ctx.net.cap_stats()
            rows_before = probe.read()["count"]
            rss_before = rss_bytes(process.pid)
            main_tid = process.pid  # the GUI thread is the main thread
            helpers = children_named(process.pid, HELPER)  # none in a tree that captures in-process
            machine_start, xvfb_start = machine_ticks(), process_ticks(xs.process.pid)
            helper_start = [process_ticks(pid) for pid in helpers]
            own_start = process_ticks(process.pid)
            ticks_start, t_start = thread_ticks(process.pid), time.monotonic()
            sender.go()
            while not sender.done():
                time.sleep(0.005)
            ticks_burst, t_burst = thread_ticks(process.pid), time.monotonic()
            own_burst = process_ticks(process.pid)
            helper_burst = [process_ticks(pid) for pid in helpers]
            machine_burst, xvfb_burst = machine_ticks(), process_ticks(xs.process.pid)
            traffic = sender.result()
            burst_end = traffic["end"]

            caught_up, state = drain(process, probe, ping, burst_end)
            ticks_end = thread_ticks(process.pid)
            rss_after = rss_bytes(process.pid)
            net_after = ctx.net.cap_stats()
            if ping:
                ping.stop()
            alive = process.poll() is None
            if ipfix and alive:
                # As the analyst closing the window: the capture ends, every flow is sent, and
                # the program says how many on its way out.
                os.kill(process.pid, signal.SIGTERM)
                with contextlib.suppress(subprocess.TimeoutExpired):
                    process.wait(30)
                result["ended_cleanly"] = process.poll() is not None
            PROCS.stop(process)
            process = None
            if ipfix:
                result.update(ipfix_said(os.path.join(ctx.workdir, f"vantrel-{name}.log")))
                result["sink"] = sink.counts()

        rows = state["count"] - rows_before
        result.update(traffic_fields(traffic, net_before, net_after))
        result.update(contention(machine_start, machine_burst, xvfb_start, xvfb_burst, t_burst - t_start))
        result["gui_cpu"] = cpu_share(ticks_start, ticks_burst, main_tid, t_burst - t_start)
        result["gui_us"] = per_item(cpu_seconds(ticks_start, ticks_end, main_tid), rows)
        capture_tid, capture_name = busiest_other_thread(ticks_start, ticks_end, main_tid)
        if capture_tid:
            result["cap_cpu"] = cpu_share(ticks_start, ticks_burst, capture_tid, t_burst - t_start)
            result["cap_name"] = capture_name
        if helpers and None not in helper_start + helper_burst:
            result["helper_cpu"] = (sum(helper_burst) - sum(helper_start)) / CLK_TCK / (t_burst - t_start)
        if own_start is not None and own_burst is not None:
            # Every thread of the program (not its helper): the exporting thread is among them.
            result["process_cpu"] = (own_burst - own_start) / CLK_TCK / (t_burst - t_start)
        result["kernel_drops"] = state["kernel_drops"]
        result["expected"] = traffic["marked"] if capture_filter else traffic["sent"]
        record_outcome(result, rows, caught_up, state, burst_end, (rss_before, rss_after), alive)
        record_pings(result, ping, idle_from, traffic["start"], burst_end)
        return result
    finally:
        if ping:
            ping.stop()
        if process is not None:
            PROCS.stop(process)
        if sink is not None:
            sink.close()
        probe.close()


def measure_pause(ctx, label, program, rate, seconds):
    """A burst at `rate`; at its middle PAUSAR is clicked. How long until it turns green, when the
    last row arrives, and whether the count then holds still while the sender goes on."""
    result = {"program": label, "rate": rate}
    probe = ProbeFile(f"{label}-pause")
    process = None
    try:
        with Xserver() as xs:
            process, window = start_vantrel(ctx, program, xs, probe, ctx.workdir, f"{label}-pause")
            warm_up(ctx, probe, process)
            found = find_pause_button(xs, window)
            if isinstance(found, str):
                result["pause_error"] = found
                return result
            click_x, click_y, px, py = found
            sender = Sender(ctx.tools, ctx.net, rate, seconds)
            sender.go()
            t_go = time.monotonic()
            clicked = green = None
            rows_at_click = rows_at_green = None
            while not sender.done() and time.monotonic() < t_go + seconds / 2:
                time.sleep(0.005)
            if not sender.done():
                colour = xs.pixel(window, px, py)
                if colour != RUNNING_RGB:
                    result["pause_error"] = f"button pixel is #{bytes(colour).hex()} before the click, not #330000"
                else:
                    rows_at_click = probe.read()["count"]
                    xs.click(window, click_x, click_y)
                    clicked = time.monotonic()
                    while time.monotonic() < clicked + MAX_DRAIN:
                        if xs.pixel(window, px, py) == PAUSED_RGB:
                            green = time.monotonic()
                            rows_at_green = probe.read()["count"]
                            break
                        time.sleep(0.005)
            while not sender.done():
                time.sleep(0.01)
            traffic = sender.result()
            burst_end = traffic["end"]
            while time.monotonic() < burst_end + MAX_DRAIN:
                state = probe.read()
                if time.monotonic() - max(state["changed"], burst_end) >= STABLE:
                    break
                time.sleep(0.01)
            state = probe.read()
            PROCS.stop(process)
            process = None
        result["sent"] = traffic["sent"]
        if clicked is None:
            result.setdefault("pause_error", "the burst ended before its middle")
            return result
        result["click_to_green"] = green - clicked if green else None
        last = state["changed"]
        result["click_to_last_row"] = last - clicked
        result["rows_after_click"] = state["count"] - rows_at_click
        result["rows_after_green"] = state["count"] - rows_at_green if green else None
        result["green_in_burst"] = bool(green) and green < burst_end
        # Still while sending: the last row came before the sender stopped, and none since.
        result["still_for"] = burst_end - last if last < burst_end else None
        return result
    finally:
        if process is not None:
            PROCS.stop(process)
        probe.close()


def build_program(tree, port, workdir, label):
    build = os.path.join(tree, "build-live")
    log_path = os.path.join(workdir, f"build-{label}.log")
    log(f"building {label}: {tree} -> {build}")
    # A tree that captures through its helper program needs it built beside the program.
    targets = ["vantrel"] + (["vantrel-capture"] if os.path.isdir(os.path.join(tree, "capture-helper")) else [])
    with open(log_path, "w") as out:
        for step in (["cmake", "-S", tree, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                      "-DVANTREL_BUILD_TESTS=OFF", f"-DVANTREL_GEO_BASE_URL=http://127.0.0.1:{port}",
                      "-DVANTREL_GEO_SOCKET="],
                     ["cmake", "--build", build, "-j2", "--target", *targets]):
            # In a session of its own, so that an interruption ends the compilers too.
            compiling = PROCS.start(["nice", "-n", "10", *step], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)
            status = compiling.wait()
            PROCS.stop(compiling)
            if status != 0:
                with open(log_path, errors="replace") as f:
                    raise Abort(f"building {tree} failed:\n{f.read()[-3000:]}")
    program = os.path.join(build, "app", "vantrel")
    if not os.access(program, os.X_OK):
        raise Abort(f"the build produced no {program}")
    return program

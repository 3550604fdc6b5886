#!/usr/bin/env python3
"""Live benchmark: the real program under Xvfb, fed paced traffic through a veth pair in network
namespaces of its own, measured beside Wireshark's Qt GUI and tcpdump on the same traffic.

Run it through `scripts/bench --live [options]`; bench/live/README.md says what each figure is.
Needs root (namespaces, capture rights). Everything it creates is removed on every way out.
"""

import argparse
import contextlib
import ctypes
import datetime
import json
import math
import mmap
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"  # Debian's, which has python3-xlib

TITLE = "VANTREL NETWORK SCANNER PRO v1.3"
CAPTURE_ADDR = "198.51.100.254"
GATEWAY_ADDR = "198.51.100.1"
VANTREL_SIZE = (1250, 800)   # the program's window; Wireshark's is made the same
WARMUP_FRAMES = 64           # 4 per source address: makes the 16 country lookups before the burst
VALIDATION_FRAMES = 2000
VALIDATION_RATE = 1000
MAX_DRAIN = 60.0             # seconds after the burst we wait for the table to catch up
STABLE = 1.0                 # the count must not change for this long to count as caught up
AFTER_WINDOW = 2.0           # "after the burst" latency window
IDLE_CPU = 0.10              # a reference GUI thread below this share of a core counts as idle
PAUSED_RGB = (0x00, 0x44, 0x00)
RUNNING_RGB = (0x33, 0x00, 0x00)
FILTER_RGB = (0x11, 0x11, 0x11)
CLK_TCK = os.sysconf("SC_CLK_TCK")
TAG = f"vtrlive-{os.getpid()}"


class Abort(Exception):
    """Set-up or a run failed; the message says why."""


class Interrupted(BaseException):
    """A signal asked us to stop: no run may swallow it, every clean-up still runs."""


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def run(*args, check=True, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    if check and result.returncode != 0:
        raise Abort(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


# ---------------------------------------------------------------------------------------------
# Processes: each in a session of its own so that a Ctrl-C reaches only us and we end them in
# order; each dies with us if we are killed outright.

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Processes:
    def __init__(self):
        self.started = []

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, start_new_session=True, preexec_fn=_die_with_parent, **kwargs)
        self.started.append(process)
        return process

    def stop(self, process, grace=0.0, sig=signal.SIGTERM):
        """Ends the process and everything in its session (dumpcap under Wireshark, for one).
        Once only: a group id is never signalled after we have let it go."""
        if process not in self.started:
            return
        if process.poll() is None and grace > 0:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, sig)
            with contextlib.suppress(subprocess.TimeoutExpired):
                process.wait(grace)
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(process.pid, signal.SIGKILL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            process.wait(10)
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream:
                with contextlib.suppress(OSError):
                    stream.close()
        self.started.remove(process)

    def stop_all(self):
        for process in reversed(list(self.started)):
            self.stop(process)


PROCS = Processes()


# ---------------------------------------------------------------------------------------------
# /proc readings

def thread_ticks(pid):
    """{tid: (name, utime+stime in ticks)} for every thread of pid."""
    threads = {}
    with contextlib.suppress(FileNotFoundError, ProcessLookupError):
        for tid in os.listdir(f"/proc/{pid}/task"):
            with contextlib.suppress(FileNotFoundError, ProcessLookupError):
                with open(f"/proc/{pid}/task/{tid}/stat") as stat:
                    text = stat.read()
                name = text[text.index("(") + 1:text.rindex(")")]
                fields = text[text.rindex(")") + 2:].split()
                threads[int(tid)] = (name, int(fields[11]) + int(fields[12]))
    return threads


def process_ticks(pid):
    """utime+stime of the whole process (all its threads), in ticks."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            text = stat.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


def machine_ticks():
    """(idle, total) ticks of all CPUs, from the first line of /proc/stat."""
    with open("/proc/stat") as stat:
        values = [int(v) for v in stat.readline().split()[1:]]
    return values[3] + values[4], sum(values[:8])


def idle_share(before, after):
    return (after[0] - before[0]) / max(after[1] - before[1], 1)


def settle(limit=10.0, wanted=0.9):
    """Waits (up to `limit` s) until the machine is quiet: at least `wanted` of all CPU time idle
    over half a second. Returns the last share seen, so a busy machine shows in the notes."""
    deadline = time.monotonic() + limit
    while True:
        before = machine_ticks()
        time.sleep(0.5)
        share = idle_share(before, machine_ticks())
        if share >= wanted or time.monotonic() >= deadline:
            return share


def children_named(parent, name):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
            comm = text[text.index("(") + 1:text.rindex(")")]
            ppid = int(text[text.rindex(")") + 2:].split()[1])
            if ppid == parent and comm == name:
                found.append(int(entry))
    return found


# ---------------------------------------------------------------------------------------------
# Network namespaces: the capture side (the program, its country service) and the peer side
# (the sender), joined by a veth pair; IPv6 off so that no frame but ours crosses it.

class Network:
    def __init__(self):
        self.cap, self.peer = f"{TAG}-cap", f"{TAG}-peer"
        # Names end in a letter: a status message that names the device must not end in digits,
        # or the rows probe would read them as a count.
        self.cap_if, self.peer_if = f"vb{os.getpid()}c", f"vb{os.getpid()}p"
        self.created = []

    def __enter__(self):
        try:
            for ns in (self.cap, self.peer):
                run("ip", "netns", "add", ns)
                self.created.append(ns)
                run("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                    "net.ipv6.conf.default.disable_ipv6=1")
            run("ip", "link", "add", self.cap_if, "type", "veth", "peer", "name", self.peer_if)
            run("ip", "link", "set", self.cap_if, "netns", self.cap)
            run("ip", "link", "set", self.peer_if, "netns", self.peer)
            for ns, dev in ((self.cap, self.cap_if), (self.peer, self.peer_if)):
                run("ip", "netns", "exec", ns, "sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1")
                run("ip", "-n", ns, "link", "set", "lo", "up")
                run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", self.cap, "addr", "add", f"{CAPTURE_ADDR}/24", "dev", self.cap_if)
            # The program captures on the interface of the default route.
            run("ip", "-n", self.cap, "route", "add", "default", "via", GATEWAY_ADDR)
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for ns in reversed(self.created):
            run("ip", "netns", "del", ns, check=False)
        self.created = []

    def in_cap(self, *args):
        return ["ip", "netns", "exec", self.cap, *args]

    def in_peer(self, *args):
        return ["ip", "netns", "exec", self.peer, *args]

    def cap_stats(self):
        out = run("ip", "-n", self.cap, "-s", "-j", "link", "show", "dev", self.cap_if).stdout
        rx = json.loads(out)[0]["stats64"]["rx"]
        return {"packets": rx["packets"], "dropped": rx["dropped"]}


def remove_leftovers():
    """Namespaces and files of an earlier run that was killed outright (SIGKILL leaves them)."""
    listing = run("ip", "netns", "list", check=False).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        match = re.fullmatch(r"vtrlive-(\d+)-(cap|peer|probe)", name)
        if match and not os.path.exists(f"/proc/{match.group(1)}"):
            run("ip", "netns", "del", name, check=False)
    for folder in ("/dev/shm", tempfile.gettempdir()):
        for name in os.listdir(folder):
            match = re.match(r"vtrlive-(\d+)-", name)
            if match and not os.path.exists(f"/proc/{match.group(1)}"):
                path = os.path.join(folder, name)
                if os.path.isdir(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    with contextlib.suppress(OSError):
                        os.unlink(path)


# ---------------------------------------------------------------------------------------------
# X server and windows

class Xserver:
    def __init__(self):
        self.process = None
        self.display = None
        self.dpy = None

    def __enter__(self):
        from Xlib import display as xdisplay
        read_end, write_end = os.pipe()
        try:
            self.process = PROCS.start(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1400x900x24", "-nolisten", "tcp",
                 "-noreset"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_end)
            write_end = -1
            ready, _, _ = select.select([read_end], [], [], 15)
            number = os.read(read_end, 64).decode().strip() if ready else ""
            if not number.isdigit():
                raise Abort("Xvfb did not start")
            self.display = f":{number}"
            self.dpy = xdisplay.Display(self.display)
        except BaseException:
            self.close()
            raise
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.dpy is not None:
            with contextlib.suppress(Exception):
                self.dpy.close()
            self.dpy = None
        if self.process is not None:
            PROCS.stop(self.process, grace=2)
            self.process = None

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "QT_", "VANTREL_"))}
        env.update(DISPLAY=self.display, QT_QPA_PLATFORM="xcb")
        env.update(extra)
        return env

    def find_window(self, match, pid=None):
        from Xlib import X
        dpy = self.dpy
        net_wm_name = dpy.intern_atom("_NET_WM_NAME")
        net_wm_pid = dpy.intern_atom("_NET_WM_PID")
        utf8 = dpy.intern_atom("UTF8_STRING")
        pending = [dpy.screen().root]
        while pending:
            window = pending.pop()
            try:
                prop = window.get_full_property(net_wm_name, utf8)
                name = prop.value.decode("utf-8", "replace") if prop else window.get_wm_name()
                if isinstance(name, bytes):
                    name = name.decode("latin-1")
                if name and match(name) and window.get_attributes().map_state == X.IsViewable:
                    owner = window.get_full_property(net_wm_pid, X.AnyPropertyType)
                    if pid is None or (owner and owner.value and owner.value[0] == pid):
                        return window
                pending.extend(window.query_tree().children)
            except Exception:  # windows come and go while we walk the tree
                continue
        return None

    def advertises_ping(self, window):
        from Xlib import X
        prop = window.get_full_property(self.dpy.intern_atom("WM_PROTOCOLS"), X.AnyPropertyType)
        return bool(prop) and self.dpy.intern_atom("_NET_WM_PING") in list(prop.value)

    def pixel(self, window, x, y):
        from Xlib import X
        data = window.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF).data
        return (data[2], data[1], data[0])

    def grab(self, window, height):
        from Xlib import X
        geometry = window.get_geometry()
        height = min(height, geometry.height)
        image = window.get_image(0, 0, geometry.width, height, X.ZPixmap, 0xFFFFFFFF)
        return geometry.width, height, image.data

    def click(self, window, x, y):
        from Xlib import X
        from Xlib.ext import xtest
        root = self.dpy.screen().root
        where = root.translate_coords(window, x, y)
        xtest.fake_input(self.dpy, X.MotionNotify, x=where.x, y=where.y)
        self.dpy.sync()
        time.sleep(0.02)
        xtest.fake_input(self.dpy, X.ButtonPress, 1)
        xtest.fake_input(self.dpy, X.ButtonRelease, 1)
        self.dpy.sync()


def find_pause_button(xs, window):
    """The PAUSAR button: the #300 block at the top of the window, right of the filter field.
    Returns (click_x, click_y, probe_x, probe_y) in window coordinates, or a reason string."""
    width, height, data = xs.grab(window, 200)
    stride = len(data) // height
    target = bytes((RUNNING_RGB[2], RUNNING_RGB[1], RUNNING_RGB[0]))
    left, right, top, bottom, hits = width, -1, height, -1, 0
    for y in range(height):
        line = data[y * stride:y * stride + 4 * width]
        x = line.find(target)
        while x >= 0:
            if x % 4 == 0:
                px = x // 4
                left, right, top, bottom = min(left, px), max(right, px), min(top, y), max(bottom, y)
                hits += 1
            x = line.find(target, x + 1)
    if hits == 0:
        return "no #300 pixels at the top of the window"
    box_w, box_h = right - left + 1, bottom - top + 1
    if box_w < 30 or box_h < 12 or hits < 0.5 * box_w * box_h or left < width * 0.3:
        return f"the #300 region ({box_w}x{box_h} at {left},{top}) does not look like the button"
    # The filter field (#111) must lie to its left, on the same rows.
    middle = (top + bottom) // 2
    line = data[middle * stride:middle * stride + 4 * left]
    field = bytes((FILTER_RGB[2], FILTER_RGB[1], FILTER_RGB[0]))
    if not any(line[i:i + 3] == field for i in range(0, len(line), 4)):
        return "no filter field (#111) left of the #300 region"
    # Watched pixel: top right, inside the padding. "REANUDAR" is wider, so the button grows to
    # the left and its text would cover a pixel near the left edge; the right edge stays put.
    return ((left + right) // 2, middle, right - 2, top + 2)


# ---------------------------------------------------------------------------------------------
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
                if struct.unpack_from("<Q", self.map, 0)[0] == before:
                    break
            time.sleep(0.0001)
        return {"count": count, "changed": changed / 1e9, "updates": updates, "others": others,
                "last_call": last_call / 1e9, "length": length}

    def other_message(self):
        length = min(struct.unpack_from("<I", self.map, 48)[0], 512)
        return self.map[64:64 + 2 * length].decode("utf-16-le", "replace")

    def close(self):
        with contextlib.suppress(Exception):
            self.map.close()
        with contextlib.suppress(OSError):
            os.unlink(self.path)


# ---------------------------------------------------------------------------------------------
# Traffic and input-latency helpers

class Sender:
    """The paced sender in the peer namespace; started, then set off with go()."""

    def __init__(self, tools, net, rate, seconds):
        self.process = PROCS.start(net.in_peer(tools["sender"], net.peer_if, str(rate), f"{seconds:.6f}"),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline().strip() if ready else ""
        if line != "ready":
            err = self.process.stderr.read() if self.process.poll() is not None else ""
            PROCS.stop(self.process)
            raise Abort(f"the sender did not start: {line} {err}".strip())

    def go(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def done(self):
        return self.process.poll() is not None

    def result(self):
        out, err = self.process.communicate(timeout=30)
        PROCS.stop(self.process)
        fields = dict(item.split("=", 1) for item in out.split() if "=" in item)
        if "sent" not in fields:
            raise Abort(f"the sender failed: {err.strip()}")
        return {"sent": int(fields["sent"]), "rate": float(fields["rate"]), "start": float(fields["start"]),
                "end": float(fields["end"]), "retries": int(fields.get("retries", 0)),
                "cpu": float(fields.get("cpu", 0)) / max(float(fields["seconds"]), 1e-9)}


def send_and_wait(tools, net, rate, seconds):
    sender = Sender(tools, net, rate, seconds)
    sender.go()
    sender.process.wait(seconds + 30)
    return sender.result()


class PingProbe:
    def __init__(self, display, window_id):
        self.process = PROCS.start([PYTHON, os.path.join(HERE, "ping_probe.py"), display, str(window_id)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.sent, self.answered, self.end = {}, {}, None
        self.lock = threading.Lock()
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        if not ready or self.process.stdout.readline().strip() != "ready":
            PROCS.stop(self.process)
            raise Abort("the input-latency probe did not start")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            parts = line.split()
            with self.lock:
                if parts[0] == "S":
                    self.sent[int(parts[1])] = float(parts[2])
                elif parts[0] == "R":
                    self.answered.setdefault(int(parts[1]), float(parts[2]))
                elif parts[0] == "E":
                    self.end = float(parts[1])

    def answered_after(self, moment):
        """Whether a ping sent after `moment` has been answered (the GUI thread is free)."""
        with self.lock:
            return any(self.sent.get(stamp, 0) > moment for stamp in self.answered)

    def stop(self):
        with contextlib.suppress(OSError):
            self.process.stdin.close()
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.process.wait(5)
        self.reader.join(2)
        PROCS.stop(self.process)
        if self.end is None:
            self.end = time.monotonic()

    def stats(self, start, end):
        """Latencies of the pings sent in [start, end); unanswered ones count until the probe
        stopped, flagged as lower bounds."""
        with self.lock:
            values = []
            for stamp, sent in self.sent.items():
                if start <= sent < end:
                    if stamp in self.answered:
                        values.append((self.answered[stamp] - sent, False))
                    else:
                        values.append((self.end - sent, True))
        values.sort()
        if not values:
            return None

        def rank(p):
            return values[max(0, math.ceil(p / 100 * len(values)) - 1)]

        return {"n": len(values), "unanswered": sum(1 for _, lower in values if lower),
                "p50": rank(50), "p99": rank(99), "max": values[-1]}


# ---------------------------------------------------------------------------------------------
# Runs: each program, for each rate, in a fresh process (and a fresh X server)

def start_idle_watch(xs, window, result):
    """Waits for a quiet machine, then pings the window for a second of idle latency first."""
    result["quiet"] = settle()
    ping = PingProbe(xs.display, window.id) if result["ping_advertised"] else None
    idle_from = time.monotonic()
    time.sleep(1.0)
    return ping, idle_from


def record_pings(result, ping, idle_from, burst_start, burst_end):
    """Latency before, during and just after the burst, for a program that was pinged."""
    if ping:
        result["ping_idle"] = ping.stats(idle_from, burst_start)
        result["ping_burst"] = ping.stats(burst_start, burst_end)
        result["ping_after"] = ping.stats(burst_end, burst_end + AFTER_WINDOW)


def start_vantrel(ctx, program, xs, probe, workdir, label):
    log_path = os.path.join(workdir, f"vantrel-{label}.log")
    with open(log_path, "w") as log_file:
        # env applies the probe to the program alone, not to `ip`.
        process = PROCS.start(
            ctx.net.in_cap("env", f"LD_PRELOAD={ctx.tools['probe']}", f"VANTREL_PROBE_FILE={probe.path}", program),
            env=xs.env(XDG_RUNTIME_DIR=ctx.runtime), stdin=subprocess.DEVNULL, stdout=log_file,
            stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 20
    window = None
    while time.monotonic() < deadline and window is None:
        if process.poll() is not None:
            break
        window = xs.find_window(lambda name: name == TITLE)
        if window is None:
            time.sleep(0.05)
    if window is None:
        PROCS.stop(process)
        with open(log_path, errors="replace") as f:
            raise Abort(f"the window of {program} did not appear; its output: {f.read()[-2000:]}")
    return process, window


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


def warm_up(ctx, probe, process):
    time.sleep(0.5)
    send_and_wait(ctx.tools, ctx.net, 1000, WARMUP_FRAMES / 1000)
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


def measure_vantrel(ctx, label, program, rate, seconds):
    result = {"program": label, "rate": rate}
    probe = ProbeFile(f"{label}-{rate}")
    process = ping = None
    try:
        with Xserver() as xs:
            process, window = start_vantrel(ctx, program, xs, probe, ctx.workdir, f"{label}-{rate}")
            result["ping_advertised"] = xs.advertises_ping(window)
            geometry = window.get_geometry()
            result["window"] = f"{geometry.width}x{geometry.height}"
            warm_up(ctx, probe, process)
            ping, idle_from = start_idle_watch(xs, window, result)

            sender = Sender(ctx.tools, ctx.net, rate, seconds)
            net_before = ctx.net.cap_stats()
            rows_before = probe.read()["count"]
            rss_before = rss_bytes(process.pid)
            main_tid = process.pid  # the GUI thread is the main thread
            machine_start, xvfb_start = machine_ticks(), process_ticks(xs.process.pid)
            ticks_start, t_start = thread_ticks(process.pid), time.monotonic()
            sender.go()
            while not sender.done():
                time.sleep(0.005)
            ticks_burst, t_burst = thread_ticks(process.pid), time.monotonic()
            machine_burst, xvfb_burst = machine_ticks(), process_ticks(xs.process.pid)
            traffic = sender.result()
            burst_end = traffic["end"]

            # Drain: until the count holds still and the GUI thread answers again, or give up.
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
            state = probe.read()
            ticks_end = thread_ticks(process.pid)
            rss_after = rss_bytes(process.pid)
            net_after = ctx.net.cap_stats()
            if ping:
                ping.stop()
            alive = process.poll() is None
            PROCS.stop(process)
            process = None

        rows = state["count"] - rows_before
        result.update(traffic_fields(traffic, net_before, net_after))
        result.update(contention(machine_start, machine_burst, xvfb_start, xvfb_burst, t_burst - t_start))
        result["gui_cpu"] = cpu_share(ticks_start, ticks_burst, main_tid, t_burst - t_start)
        result["gui_us"] = per_item(cpu_seconds(ticks_start, ticks_end, main_tid), rows)
        capture_tid, capture_name = busiest_other_thread(ticks_start, ticks_end, main_tid)
        if capture_tid:
            result["cap_cpu"] = cpu_share(ticks_start, ticks_burst, capture_tid, t_burst - t_start)
            result["cap_name"] = capture_name
        result["rows"] = rows
        result["caught_up"] = caught_up
        result["catch_up"] = max(0.0, state["changed"] - burst_end) if caught_up else None
        result["drain_limit"] = MAX_DRAIN
        result["rss_before"], result["rss_after"] = rss_before, rss_after
        result["rss_per_row"] = (rss_after - rss_before) / rows if rows > 0 and rss_after and rss_before else None
        result["alive"] = alive
        record_pings(result, ping, idle_from, traffic["start"], burst_end)
        return result
    finally:
        if ping:
            ping.stop()
        if process is not None:
            PROCS.stop(process)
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


def measure_wireshark(ctx, rate, seconds):
    result = {"program": "wireshark", "rate": rate}
    home = tempfile.mkdtemp(prefix=f"{TAG}-wireshark-", dir=ctx.workdir)
    process = ping = None
    try:
        with Xserver() as xs:
            env = xs.env(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), TMPDIR=home,
                         XDG_RUNTIME_DIR=home)
            log_path = os.path.join(ctx.workdir, f"wireshark-{rate}.log")
            with open(log_path, "w") as log_file:
                # A fresh profile (no dialogs), live update and auto-scroll as by default.
                process = PROCS.start(
                    ctx.net.in_cap("wireshark", "-i", ctx.net.cap_if, "-k",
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
            send_and_wait(ctx.tools, ctx.net, 1000, WARMUP_FRAMES / 1000)
            time.sleep(1.0)
            dumpcap = children_named(process.pid, "dumpcap")
            ping, idle_from = start_idle_watch(xs, window, result)

            sender = Sender(ctx.tools, ctx.net, rate, seconds)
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


def measure_tcpdump(ctx, rate, seconds):
    result = {"program": "tcpdump", "rate": rate}
    process = None
    try:
        log_path = os.path.join(ctx.workdir, f"tcpdump-{rate}.log")

        def said():
            with open(log_path, errors="replace") as f:
                return f.read()

        # The same capture settings as the program: snapshot length, buffer, immediate delivery.
        with open(log_path, "w") as log_file:
            process = PROCS.start(
                ctx.net.in_cap("tcpdump", "-i", ctx.net.cap_if, "-n", "-s", "256", "-B", "32768",
                               "--immediate-mode", "-w", "/dev/null"),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log_file)
        deadline = time.monotonic() + 10
        while "listening on" not in said() and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.05)
        if "listening on" not in said():
            raise Abort(f"tcpdump did not start: {said().strip()[-500:]}")
        result["quiet"] = settle()
        sender = Sender(ctx.tools, ctx.net, rate, seconds)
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
        result["kernel_drops"] = counts.get("dropped by kernel")
        result["cpu"] = (ticks_burst - ticks_start) / CLK_TCK / (t_burst - t_start)
        result["us"] = (ticks_burst - ticks_start) / CLK_TCK / max(traffic["sent"], 1) * 1e6
        return result
    finally:
        if process is not None:
            PROCS.stop(process)


def traffic_fields(traffic, before, after):
    return {"sent": traffic["sent"], "achieved": traffic["rate"], "retries": traffic["retries"],
            "sender_cpu": traffic["cpu"],
            "delivered": after["packets"] - before["packets"], "veth_dropped": after["dropped"] - before["dropped"]}


def contention(machine_a, machine_b, xvfb_a, xvfb_b, seconds):
    """What else used the two cores during the burst: the X server, and how much was left idle."""
    xvfb = (xvfb_b - xvfb_a) / CLK_TCK / seconds if xvfb_a is not None and xvfb_b is not None else None
    return {"xvfb_cpu": xvfb, "idle": idle_share(machine_a, machine_b)}


def cpu_seconds(ticks_a, ticks_b, tid):
    """CPU time of one thread between two readings; None if it was gone at either."""
    if tid not in ticks_a or tid not in ticks_b:
        return None
    return (ticks_b[tid][1] - ticks_a[tid][1]) / CLK_TCK


def cpu_share(ticks_a, ticks_b, tid, seconds):
    used = cpu_seconds(ticks_a, ticks_b, tid)
    return used / seconds if used is not None and seconds > 0 else None


def per_item(seconds, items):
    """Microseconds per item."""
    return seconds / items * 1e6 if seconds is not None and items and items > 0 else None


def busiest_other_thread(ticks_a, ticks_b, main_tid):
    best, best_name, best_used = None, "", -1
    for tid, (name, used) in ticks_b.items():
        if tid == main_tid or tid not in ticks_a:
            continue
        delta = used - ticks_a.get(tid, (name, 0))[1]
        if delta > best_used:
            best, best_name, best_used = tid, name, delta
    return best, best_name


# ---------------------------------------------------------------------------------------------
# Set-up: tools, builds

def build_tools(workdir):
    tools = {"sender": os.path.join(workdir, "sender"), "probe": os.path.join(workdir, "status_probe.so")}
    run("cc", "-O2", "-Wall", "-o", tools["sender"], os.path.join(HERE, "sender.c"))
    flags = run("pkg-config", "--cflags", "Qt6Widgets").stdout.split()
    libs = run("pkg-config", "--libs", "Qt6Core").stdout.split()
    run("c++", "-O2", "-std=c++17", "-shared", "-fPIC", *flags, "-o", tools["probe"],
        os.path.join(HERE, "status_probe.cpp"), *libs, "-ldl")
    return tools


def build_program(tree, port, workdir, label):
    build = os.path.join(tree, "build-live")
    log_path = os.path.join(workdir, f"build-{label}.log")
    log(f"building {label}: {tree} -> {build}")
    # A tree that captures through its helper program needs it built beside the program.
    targets = ["vantrel"] + (["vantrel-capture"] if os.path.isdir(os.path.join(tree, "capture-helper")) else [])
    with open(log_path, "w") as out:
        for step in (["cmake", "-S", tree, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                      "-DVANTREL_BUILD_TESTS=OFF", f"-DVANTREL_GEO_BASE_URL=http://127.0.0.1:{port}"],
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


# ---------------------------------------------------------------------------------------------
# Tables

def fmt_rate(rate):
    return f"{rate / 1000:g} k/s" if rate >= 1000 else f"{rate:g}/s"


def fmt_pct(value):
    return "—" if value is None else f"{value * 100:.0f} %"


def fmt_time(value, lower=False):
    if value is None:
        return "—"
    prefix = "≥" if lower else ""
    return f"{prefix}{value:.1f} s" if value >= 1 else f"{prefix}{value * 1000:.0f} ms"


def fmt_ping(stats, key):
    if not stats:
        return "—"
    value, lower = stats[key]
    return fmt_time(value, lower)


def fmt_bytes(value):
    if value is None:
        return "—"
    return f"{value / 1024:.1f} KiB" if abs(value) >= 10240 else f"{value:.0f} B"


def fmt_int(value):
    return "—" if value is None else f"{value:,}"


def pair(ours, ref, fmt):
    return f"{fmt(ours)} / {fmt(ref)}"


def catch_up_text(result):
    if result is None:
        return "—"
    if result.get("error"):
        return "failed"
    if not result.get("alive", True):
        return "program died"
    if result["caught_up"]:
        return fmt_time(result["catch_up"])
    return f"not caught up in {result['drain_limit']:.0f} s"


def pause_text(result):
    if result is None:
        return "—"
    if result.get("error"):
        return "failed"
    if result.get("pause_error"):
        return f"not measured: {result['pause_error']}"
    if result["click_to_green"] is None:
        green = f"not green within {MAX_DRAIN:.0f} s"
    else:
        green = f"green after {fmt_time(result['click_to_green'])}"
    if result["still_for"] is not None:
        still = f"count then still for the last {result['still_for']:.1f} s of sending"
    elif result["green_in_burst"]:
        still = "count still rising when the sender stopped"
    else:
        still = "the sender had stopped before it turned green"
    after_green = ""
    if result["rows_after_green"] is not None:
        after_green = f", {fmt_int(result['rows_after_green'])} after green"
    return (f"{green}; last row +{fmt_time(result['click_to_last_row'])} "
            f"({fmt_int(result['rows_after_click'])} rows after the click{after_green}); {still}")


def get(result, key):
    return None if result is None or result.get("error") else result.get(key)


def tables(label, rates, results, pauses, pause_rate):
    lines = [f"### {label}", ""]
    lines.append("| offered rate | GUI-thread CPU (ours / Wireshark) | input latency p99 during burst (ours / Wireshark) "
                 "| table catches up after the burst (ours / Wireshark idle) | PAUSAR clicked mid-burst takes effect "
                 "| resident memory per row (ours / Wireshark) | capture-thread CPU (ours / dumpcap) "
                 "| input latency p99 2 s after (ours / Wireshark) | rows shown / sent (ours) "
                 "| kernel drops (tcpdump) | tcpdump CPU | GUI CPU per packet (ours / Wireshark) |")
    lines.append("|" + "---|" * 12)
    all_rates = list(rates) + ([pause_rate] if pause_rate and pause_rate not in rates and label in pauses else [])
    for rate in all_rates:
        ours = results.get((label, rate))
        ws = results.get(("wireshark", rate))
        td = results.get(("tcpdump", rate))
        pause = pauses.get(label) if rate == pause_rate else None
        ours_rows = get(ours, "rows")
        rows_text = "—"
        if ours_rows is not None:
            rows_text = f"{fmt_int(ours_rows)} / {fmt_int(ours['sent'])}"
            if ours_rows != ours["sent"]:
                rows_text += f" ({ours_rows - ours['sent']:+,})"
        if ours and ours.get("error"):
            rows_text = f"failed: {ours['error']}"
        drops = "—"
        if get(td, "captured") is not None:
            drops = f"{fmt_int(td['kernel_drops'])} of {fmt_int(td['sent'])}"
        lines.append("| " + " | ".join([
            fmt_rate(rate),
            pair(get(ours, "gui_cpu"), get(ws, "gui_cpu"), fmt_pct),
            f"{fmt_ping(get(ours, 'ping_burst'), 'p99')} / {fmt_ping(get(ws, 'ping_burst'), 'p99')}",
            f"{catch_up_text(ours)} / {catch_up_text(ws)}",
            pause_text(pause) if rate == pause_rate else "—",
            pair(get(ours, "rss_per_row"), get(ws, "rss_per_row"), fmt_bytes),
            pair(get(ours, "cap_cpu"), get(ws, "cap_cpu"), fmt_pct),
            f"{fmt_ping(get(ours, 'ping_after'), 'p99')} / {fmt_ping(get(ws, 'ping_after'), 'p99')}",
            rows_text,
            drops,
            fmt_pct(get(td, "cpu")),
            pair(get(ours, "gui_us"), get(ws, "gui_us"), lambda v: "—" if v is None else f"{v:.1f} µs"),
        ]) + " |")
    return lines


def details(order, rates, results):
    lines = ["### Details", "",
             "| rate | program | sent (achieved/s) | delivered to capture veth | rows / captured | GUI CPU | capture CPU "
             "| latency idle p50/p99 | during burst p50/p99/max (unanswered) | 2 s after p50/p99/max | RSS before → after "
             "| sender CPU | Xvfb CPU | machine idle |",
             "|" + "---|" * 14]
    for rate in rates:
        for program in order:
            r = results.get((program, rate))
            if r is None:
                continue
            if r.get("error"):
                lines.append(f"| {fmt_rate(rate)} | {program} | failed: {r['error']} |" + " |" * 11)
                continue
            if program == "tcpdump":
                lines.append(f"| {fmt_rate(rate)} | tcpdump | {fmt_int(r['sent'])} ({r['achieved']:,.0f}) | — "
                             f"| {fmt_int(r['captured'])} captured, {fmt_int(r['kernel_drops'])} dropped by kernel "
                             f"| — | {fmt_pct(r['cpu'])} ({r['us']:.2f} µs/packet) | — | — | — | — "
                             f"| {fmt_pct(r['sender_cpu'])} | — | {fmt_pct(r['idle'])} |")
                continue

            def lat(stats, keys):
                if not stats:
                    return "—"
                text = "/".join(fmt_ping(stats, k) for k in keys)
                return text + (f" ({stats['unanswered']} of {stats['n']})" if stats["unanswered"] else "")

            rss = "—"
            if r.get("rss_before") and r.get("rss_after"):
                rss = f"{r['rss_before'] / 2**20:.0f} → {r['rss_after'] / 2**20:.0f} MiB"
            lines.append("| " + " | ".join([
                fmt_rate(rate), program, f"{fmt_int(r['sent'])} ({r['achieved']:,.0f})",
                f"{fmt_int(r['delivered'])}" + (f", {r['veth_dropped']} dropped" if r["veth_dropped"] else ""),
                fmt_int(r["rows"]), fmt_pct(r["gui_cpu"]),
                f"{fmt_pct(r.get('cap_cpu'))} ({r.get('cap_name') or '?'})",
                lat(r.get("ping_idle"), ("p50", "p99")),
                lat(r.get("ping_burst"), ("p50", "p99", "max")),
                lat(r.get("ping_after"), ("p50", "p99", "max")),
                rss, fmt_pct(r.get("sender_cpu")), fmt_pct(r.get("xvfb_cpu")), fmt_pct(r.get("idle")),
            ]) + " |")
    return lines


def notes(order, rates, results):
    """What a reader of the tables should know about this particular run."""
    lines, windows = [], {}
    for rate in rates:
        for program in order:
            r = results.get((program, rate))
            if not r or r.get("error"):
                continue
            if r.get("window"):
                windows.setdefault(program, r["window"])
            if r["achieved"] < 0.95 * rate:
                lines.append(f"- {program} at {fmt_rate(rate)}: the sender reached only {r['achieved']:,.0f}/s")
            if r.get("quiet") is not None and r["quiet"] < 0.9:
                lines.append(f"- {program} at {fmt_rate(rate)}: the machine was not quiet before the burst "
                             f"(only {r['quiet'] * 100:.0f} % idle)")
            if r.get("veth_dropped"):
                lines.append(f"- {program} at {fmt_rate(rate)}: {r['veth_dropped']:,} frames dropped by the veth "
                             "before any capture saw them")
            if r.get("alive") is False:
                lines.append(f"- {program} at {fmt_rate(rate)}: the program ended during the measurement")
            if r.get("ping_advertised") is False:
                lines.append(f"- {program}: its window does not advertise _NET_WM_PING; no input latency")
    if windows:
        lines.insert(0, "- window sizes: " + ", ".join(f"{p} {w}" for p, w in windows.items()))
    return (["### Notes", ""] + lines) if lines else []


# ---------------------------------------------------------------------------------------------

class Context:
    pass


def parse_sources(values):
    sources = []
    for value in values or [REPO]:
        label, _, path = value.rpartition("=") if "=" in value else ("", "", value)
        path = os.path.abspath(path)
        if not os.path.isfile(os.path.join(path, "CMakeLists.txt")):
            raise Abort(f"{path} is not a source tree of the program (no CMakeLists.txt)")
        label = label or os.path.basename(path.rstrip("/")) or path
        if any(label == other for other, _ in sources):
            label = f"{label}#{len(sources) + 1}"
        sources.append((label, path))
    return sources


def tree_version(tree):
    """Which commit the tree is at, and whether it has uncommitted changes; read-only for git."""
    env = dict(os.environ, GIT_OPTIONAL_LOCKS="0")  # never rewrite someone else's index
    commit = run("git", "-C", tree, "rev-parse", "--short", "HEAD", check=False, env=env).stdout.strip()
    if not commit:
        return ""
    changed = run("git", "-C", tree, "status", "--porcelain", "--untracked-files=no", check=False, env=env).stdout
    return f" at {commit}" + (" + uncommitted changes" if changed.strip() else "")


def preflight(only):
    if os.geteuid() != 0:
        raise Abort("needs root: it creates network namespaces and captures packets (run it with sudo)")
    needed = ["ip", "Xvfb", "cc", "c++", "pkg-config", "cmake", "ninja", "nice"]
    needed += [tool for tool in ("wireshark", "tcpdump") if tool in only]
    missing = [tool for tool in needed if not shutil.which(tool)]
    if missing:
        raise Abort(f"missing tools: {', '.join(missing)} (scripts/install-deps --live-bench installs them)")
    try:
        import Xlib  # noqa: F401
    except ImportError:
        raise Abort("python3-xlib is not installed for /usr/bin/python3 (scripts/install-deps --live-bench)")
    probe = f"{TAG}-probe"
    result = run("ip", "netns", "add", probe, check=False)
    if result.returncode != 0:
        raise Abort(f"cannot create network namespaces here: {result.stderr.strip()}")
    run("ip", "netns", "del", probe, check=False)


def port_number(text):
    value = int(text)
    if not 1024 <= value <= 65535:
        raise argparse.ArgumentTypeError("a port from 1024 to 65535")
    return value


def main():
    parser = argparse.ArgumentParser(
        prog="scripts/bench --live",
        description="Live benchmark of the real program under Xvfb, beside Wireshark and tcpdump.")
    parser.add_argument("--source", action="append", metavar="[LABEL=]DIR",
                        help="source tree to build and measure (default: this repository); give it twice, "
                             "e.g. --source before=DIR --source after=DIR, for one table each")
    parser.add_argument("--rates", default="5000,50000,100000,200000,400000",
                        help="offered rates in frames per second, comma-separated")
    parser.add_argument("--seconds", type=float, default=10.0, help="burst length")
    parser.add_argument("--only", default="ours,wireshark,tcpdump",
                        help="programs to measure, comma-separated from ours, wireshark, tcpdump")
    parser.add_argument("--pause-rate", type=int, default=200000,
                        help="rate of the separate burst in which PAUSAR is clicked (0: skip)")
    parser.add_argument("--validate", action="store_true",
                        help="only check the rows probe against a known count and exit")
    parser.add_argument("--geo-port", type=port_number, default=47801, metavar="PORT",
                        help="port of the local country-lookup stand-in, built into the program")
    options = parser.parse_args()

    only = {item.strip() for item in options.only.split(",") if item.strip()}
    if not only or only - {"ours", "wireshark", "tcpdump"}:
        parser.error("--only takes ours, wireshark and/or tcpdump")
    rates = [int(float(item)) for item in options.rates.split(",") if item.strip()]
    if not rates or min(rates) <= 0 or options.seconds <= 0:
        parser.error("rates and seconds must be positive")
    if options.validate:
        only = {"ours"}

    exit_status = 0
    with contextlib.ExitStack() as cleanup:
        cleanup.callback(PROCS.stop_all)
        preflight(only)
        remove_leftovers()
        sources = parse_sources(options.source) if "ours" in only else []

        workdir = tempfile.mkdtemp(prefix=f"{TAG}-")
        cleanup.callback(shutil.rmtree, workdir, True)
        ctx = Context()
        ctx.workdir = workdir
        # Qt's runtime folder, inside ours, so that nothing is left in /tmp.
        ctx.runtime = os.path.join(workdir, "runtime")
        os.mkdir(ctx.runtime, 0o700)
        ctx.tools = build_tools(workdir)
        programs = {label: build_program(tree, options.geo_port, workdir, label) for label, tree in sources}

        ctx.net = cleanup.enter_context(Network())
        cleanup.callback(PROCS.stop_all)  # what runs in the namespaces ends before they go
        geo_script = os.path.join(REPO, "tests", "geo_server.py")
        if not os.path.isfile(geo_script) and sources:
            geo_script = os.path.join(sources[0][1], "tests", "geo_server.py")
        geo = PROCS.start(ctx.net.in_cap(PYTHON, geo_script, "--port", str(options.geo_port)),
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if geo.stdout.readline().strip() != str(options.geo_port):
            raise Abort("the country-lookup stand-in did not start")

        facts = [f"{options.seconds:g} s bursts of 60-byte UDP frames from 16 addresses",
                 f"kernel {os.uname().release}", f"{os.cpu_count()} CPUs"]
        if "wireshark" in only:
            facts.append(run("wireshark", "--version", check=False).stdout.splitlines()[0])
        header = [f"Live benchmark, {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}: " + "; ".join(facts), ""]
        for label, tree in sources:
            header.append(f"- {label}: {tree}{tree_version(tree)}")
        header += [""] if sources else []
        validations = []
        valid = {}
        for label, program in programs.items():
            log(f"checking the rows probe on {label}")
            try:
                ok, text = validate(ctx, label, program)
            except Abort as failure:
                ok, text = False, f"rows probe check ({label}): failed: {failure}"
            valid[label] = ok
            validations.append(text)
            log(text)
        if options.validate:
            print("\n".join(validations))
            return 0 if all(valid.values()) else 1

        results, pauses = {}, {}
        order = [p for p in ("tcpdump", "wireshark") if p in only] + [label for label in programs if valid[label]]
        for label in programs:
            if not valid[label]:
                exit_status = 1
        for rate in rates:
            for program in order:
                log(f"{program} at {fmt_rate(rate)} for {options.seconds:g} s")
                try:
                    if program == "tcpdump":
                        results[(program, rate)] = measure_tcpdump(ctx, rate, options.seconds)
                    elif program == "wireshark":
                        results[(program, rate)] = measure_wireshark(ctx, rate, options.seconds)
                    else:
                        results[(program, rate)] = measure_vantrel(ctx, program, programs[program], rate,
                                                                    options.seconds)
                except Exception as failure:  # one failed run must not lose the others
                    log(f"  failed: {failure!r}" if not isinstance(failure, Abort) else f"  failed: {failure}")
                    results[(program, rate)] = {"program": program, "rate": rate, "error": str(failure)[:300]}
                    exit_status = 1
        if options.pause_rate:
            for label in programs:
                if not valid[label]:
                    continue
                log(f"{label}: PAUSAR clicked mid-burst at {fmt_rate(options.pause_rate)}")
                try:
                    pauses[label] = measure_pause(ctx, label, programs[label], options.pause_rate, options.seconds)
                except Exception as failure:
                    log(f"  failed: {failure!r}" if not isinstance(failure, Abort) else f"  failed: {failure}")
                    pauses[label] = {"error": str(failure)[:300]}
                    exit_status = 1

        out = header + validations + [""]
        labels = [label for label in programs if valid[label]] or ["references"]
        for label in labels:
            out += tables(label, rates, results, pauses, options.pause_rate) + [""]
        out += details(order, rates, results)
        extra = notes(order, rates, results)
        out += ([""] + extra) if extra else []
        print("\n".join(out))
    return exit_status


def _interrupted(signum, frame):
    # One clean-up only: further signals while it runs are ignored.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    raise Interrupted(f"interrupted by {signal.Signals(signum).name}")


if __name__ == "__main__":
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _interrupted)
    try:
        sys.exit(main())
    except (Abort, Interrupted) as failure:
        print(f"live benchmark: {failure}", file=sys.stderr)
        sys.exit(1 if isinstance(failure, Abort) else 130)

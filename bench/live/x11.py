"""The X11 side: a fresh Xvfb per run, finding windows, pixels and clicks (the PAUSAR button), and
the input-latency probe that pings a window's GUI thread."""

import contextlib
import math
import os
import select
import subprocess
import threading
import time

from common import AFTER_WINDOW, HERE, PROCS, PYTHON, Abort
from figures import settle

PAUSED_RGB = (0x00, 0x44, 0x00)
RUNNING_RGB = (0x33, 0x00, 0x00)
FILTER_RGB = (0x11, 0x11, 0x11)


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


    def press_ctrl(self, window, letter):
        """Gives `window` the keyboard focus (there is no window manager) and types Ctrl+letter."""
        from Xlib import X, XK
        from Xlib.ext import xtest
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.dpy.sync()
        time.sleep(0.2)
        control = self.dpy.keysym_to_keycode(XK.XK_Control_L)
        key = self.dpy.keysym_to_keycode(XK.string_to_keysym(letter))
        xtest.fake_input(self.dpy, X.KeyPress, control)
        xtest.fake_input(self.dpy, X.KeyPress, key)
        xtest.fake_input(self.dpy, X.KeyRelease, key)
        xtest.fake_input(self.dpy, X.KeyRelease, control)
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

#!/usr/bin/env python3
"""The real program, end to end: started as a user starts it, inside a network namespace of our
own, under Xvfb; traffic from a peer namespace; closed through its window.

Usage: e2e_app.py PROGRAM GEO_SERVER GEO_PORT [--screenshot PNG]
Exit status 77 (skipped) when not root or without Xvfb / python3-xlib.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import run, skip, wait_for  # noqa: E402

TITLE = "VANTREL NETWORK SCANNER PRO v1.3"
CAPTURE_ADDR = "198.51.100.254"
PEER_ADDR = "198.51.100.1"        # the geolocation stand-in answers "DE" for it
SLOW_PEER_ADDR = "203.0.113.1"    # ... and takes 2 s to answer for this one


def cannot_create_namespace():
    """None when this process may create a network namespace, otherwise ip's reason."""
    probe = f"vtr-e2e-probe-{os.getpid()}"
    added = run("ip", "netns", "add", probe, check_status=False)
    if added.returncode != 0:
        return added.stderr.strip() or f"ip exited with {added.returncode}"
    # Entering it remounts / (fails in a chroot whose root is not a mount point).
    entered = run("ip", "-n", probe, "link", "set", "lo", "up", check_status=False)
    run("ip", "netns", "del", probe, check_status=False)
    if entered.returncode != 0:
        return entered.stderr.strip() or f"ip exited with {entered.returncode}"
    return None


class Namespaces:
    """Names only; set_up() creates them and close() removes whatever part exists."""

    def __init__(self):
        tag = os.getpid() % 100000
        self.cap, self.peer = f"vtr-e2e-cap-{tag}", f"vtr-e2e-peer-{tag}"
        self.cap_if, self.peer_if = f"vtec{tag}", f"vtep{tag}"

    def set_up(self):
        cap_if, peer_if = self.cap_if, self.peer_if
        run("ip", "netns", "add", self.cap)
        run("ip", "netns", "add", self.peer)
        run("ip", "link", "add", cap_if, "type", "veth", "peer", "name", peer_if)
        run("ip", "link", "set", cap_if, "netns", self.cap)
        run("ip", "link", "set", peer_if, "netns", self.peer)
        run("ip", "-n", self.cap, "addr", "add", f"{CAPTURE_ADDR}/24", "dev", cap_if)
        run("ip", "-n", self.peer, "addr", "add", f"{PEER_ADDR}/24", "dev", peer_if)
        run("ip", "-n", self.peer, "addr", "add", f"{SLOW_PEER_ADDR}/32", "dev", peer_if)
        for ns, dev in ((self.cap, cap_if), (self.peer, peer_if)):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "link", "set", dev, "up")
        run("ip", "-n", self.cap, "route", "add", "default", "via", PEER_ADDR)

    def remove_capture_interface(self):
        run("ip", "-n", self.cap, "link", "del", self.cap_if)

    def in_cap(self, *args):
        return ["ip", "netns", "exec", self.cap, *args]

    def send_udp_from_peer(self, source, count=3):
        code = ("import socket,time\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                f"s.bind(('{source}',0))\n"
                f"for i in range({count}):\n"
                f"    s.sendto(b'vantrel',('{CAPTURE_ADDR}',40000)); time.sleep(0.05)\n")
        run("ip", "netns", "exec", self.peer, sys.executable, "-c", code)

    def close(self):
        run("ip", "netns", "del", self.cap, check_status=False)
        run("ip", "netns", "del", self.peer, check_status=False)
        # A set-up that stopped before moving the pair leaves it here.
        run("ip", "link", "del", self.cap_if, check_status=False)


def geo_counts(ns, port):
    code = (f"import urllib.request;print(urllib.request.urlopen('http://127.0.0.1:{port}/counts',"
            "timeout=2).read().decode())")
    out = run(*ns.in_cap(sys.executable, "-c", code)).stdout
    return json.loads(out)["requests"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("geo_server")
    parser.add_argument("geo_port", type=int)
    parser.add_argument("--screenshot")
    options = parser.parse_args()

    if os.geteuid() != 0:
        skip("needs root for network namespaces and capture rights")
    if not shutil.which("Xvfb"):
        skip("Xvfb is not installed")
    try:
        import x11
    except ImportError:
        skip("python3-xlib is not installed")
    if not shutil.which("ip"):
        skip("iproute2 (ip) is not installed")
    why = cannot_create_namespace()
    if why:
        skip(f"cannot create a network namespace ({why})")

    ns = Namespaces()
    processes = []
    try:
        ns.set_up()
        geo = subprocess.Popen(ns.in_cap(sys.executable, options.geo_server, "--port", str(options.geo_port)),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        processes.append(geo)
        assert geo.stdout.readline().strip() == str(options.geo_port), "geolocation stand-in did not start"

        display = f":{90 + os.getpid() % 100}"
        xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(xvfb)
        dpy = wait_for(lambda: _try_connect(x11, display), 10)
        assert dpy, "Xvfb did not start"

        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        started = time.monotonic()
        app = subprocess.Popen(ns.in_cap(options.program), env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        processes.append(app)

        # Nothing may be shown during the start-up wait.
        while time.monotonic() - started < 1.35:
            assert x11.find_window(dpy, TITLE) is None, "a window appeared during the start-up wait"
            assert app.poll() is None, f"program ended early: {app.communicate()}"
            time.sleep(0.05)
        window = wait_for(lambda: x11.find_window(dpy, TITLE), 15)
        if window is None:
            app.kill()
            raise AssertionError(f"the window did not appear; program output: {app.communicate()}")
        print(f"window shown {time.monotonic() - started:.2f} s after start")

        # Traffic from a public-looking peer is looked up with the (local) geolocation service.
        wait_for(lambda: (ns.send_udp_from_peer(PEER_ADDR) or geo_counts(ns, options.geo_port).get(PEER_ADDR)), 15, 0.2)
        assert geo_counts(ns, options.geo_port).get(PEER_ADDR) == 1, "the source was not looked up exactly once"
        time.sleep(0.5)
        if options.screenshot:
            ns.send_udp_from_peer(PEER_ADDR, count=40)
            time.sleep(1.0)
            x11.screenshot(dpy, window, options.screenshot)
            print(f"screenshot written to {options.screenshot}")

        # Close while a lookup waits on a slow answer: the program must still end at once, with 0.
        ns.send_udp_from_peer(SLOW_PEER_ADDR, count=1)
        assert wait_for(lambda: geo_counts(ns, options.geo_port).get(SLOW_PEER_ADDR), 5), "slow lookup not sent"
        closing = time.monotonic()
        x11.close_window(dpy, window)
        try:
            out, err = app.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            app.kill()
            raise AssertionError("the program did not end after its window was closed")
        took = time.monotonic() - closing
        print(f"exit status {app.returncode}, {took:.2f} s after the window was closed")
        assert app.returncode == 0, f"exit status {app.returncode}; stderr: {err}"
        assert took < 3.0, f"closing took {took:.2f} s"
        assert out == "", f"unexpected standard output: {out!r}"
        for bad in ("QThread: Destroyed", "runtime error", "AddressSanitizer", "Aborted"):
            assert bad not in err, f"{bad!r} in stderr: {err}"

        # The capture device disappears: the window stays usable and still closes with status 0.
        app = subprocess.Popen(ns.in_cap(options.program), env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        processes.append(app)
        window = wait_for(lambda: x11.find_window(dpy, TITLE), 15)
        assert window is not None, "the window did not appear the second time"
        ns.send_udp_from_peer(PEER_ADDR, count=2)
        ns.remove_capture_interface()
        time.sleep(1.0)
        assert app.poll() is None, f"the program ended when its capture device went away: {app.communicate()}"
        x11.close_window(dpy, window)
        out, err = app.communicate(timeout=10)
        print(f"capture device removed: exit status {app.returncode}")
        assert app.returncode == 0, f"exit status {app.returncode} after the device went away; stderr: {err}"
        assert out == "", f"unexpected standard output: {out!r}"
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.kill()
                process.wait()
        ns.close()
    print("1 passed, 0 failed")


def _try_connect(x11, display):
    try:
        return x11.connect(display)
    except Exception:
        return None


if __name__ == "__main__":
    main()

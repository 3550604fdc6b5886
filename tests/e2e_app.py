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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import BAD_ENDINGS, run, skip, wait_for  # noqa: E402
from netns import Namespaces, cannot_create_namespace  # noqa: E402

TITLE = "VANTREL NETWORK SCANNER PRO v1.3"
CAPTURE_ADDR = "198.51.100.254"
PEER_ADDR = "198.51.100.1"        # the geolocation stand-in answers "DE" for it
SLOW_PEER_ADDR = "203.0.113.1"    # ... and takes 2 s to answer for this one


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

    ns = Namespaces("e2e", "e", CAPTURE_ADDR, PEER_ADDR, [SLOW_PEER_ADDR])
    processes = []
    try:
        ns.set_up()
        geo = subprocess.Popen(ns.in_cap(sys.executable, options.geo_server, "--port", str(options.geo_port)),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        processes.append(geo)
        assert geo.stdout.readline().strip() == str(options.geo_port), "geolocation stand-in did not start"

        display = f":{90 + os.getpid() % 100}"
        xvfb, dpy = x11.start_xvfb(display)
        processes.append(xvfb)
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

        # Ctrl+R opens "Resumen" beside the table (focus can take a moment to arrive without a
        # window manager: the keys are typed again until the window shows).
        summary = wait_for(lambda: x11.find_window(dpy, "Resumen") or x11.press_ctrl(dpy, window, "r"), 15, 0.5)
        assert summary is not None, f"Ctrl+R did not open the summary; program alive: {app.poll() is None}"
        print("Resumen opened with Ctrl+R")

        # Close while a lookup waits on a slow answer: the program must still end at once, with 0,
        # the summary still open.
        ns.send_udp_from_peer(SLOW_PEER_ADDR, count=1)
        assert wait_for(lambda: geo_counts(ns, options.geo_port).get(SLOW_PEER_ADDR), 5), "slow lookup not sent"
        out, err, took = x11.close_and_wait(dpy, window, app, 10)
        print(f"exit status {app.returncode}, {took:.2f} s after the window was closed")
        assert app.returncode == 0, f"exit status {app.returncode}; stderr: {err}"
        assert took < 3.0, f"closing took {took:.2f} s"
        assert out == "", f"unexpected standard output: {out!r}"
        for bad in BAD_ENDINGS:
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
        out, err, _ = x11.close_and_wait(dpy, window, app, 10)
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


if __name__ == "__main__":
    main()

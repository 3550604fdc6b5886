#!/usr/bin/env python3
"""Input latency of a window's GUI thread, on an X connection of its own.

Usage: ping_probe.py DISPLAY WINDOW_ID [INTERVAL_MS]

Every INTERVAL_MS (default 50) sends _NET_WM_PING to the window, exactly as a window manager
does, and notes when the client's answer comes back on the root window. Toolkits answer it from
the thread that handles every other input event, so the round trip is how long a click or a key
would wait there.

Prints, as they happen (times are CLOCK_MONOTONIC seconds):
  ready
  S <stamp> <time>     a ping was sent
  R <stamp> <time>     its answer arrived
  E <time>             the probe stopped (standard input closed)
"""

import os
import select
import sys
import time

from Xlib import X, display as xdisplay, protocol


def main():
    display_name, window_id = sys.argv[1], int(sys.argv[2], 0)
    interval = (int(sys.argv[3]) if len(sys.argv) > 3 else 50) / 1000.0

    dpy = xdisplay.Display(display_name)
    root = dpy.screen().root
    # The client sends its answer back to the root window, with StructureNotify (Qt) or
    # SubstructureNotify (others) in the mask.
    root.change_attributes(event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
    wm_protocols = dpy.intern_atom("WM_PROTOCOLS")
    net_wm_ping = dpy.intern_atom("_NET_WM_PING")
    window = dpy.create_resource_object("window", window_id)
    dpy.sync()

    out = sys.stdout
    out.write("ready\n")
    out.flush()

    stdin_fd = sys.stdin.fileno()
    x_fd = dpy.fileno()
    stamp = 0
    next_ping = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= next_ping:
            # A non-zero stamp that grows by one per ping identifies each answer.
            stamp += 1
            event = protocol.event.ClientMessage(
                window=window, client_type=wm_protocols, data=(32, [net_wm_ping, stamp, window_id, 0, 0]))
            window.send_event(event, event_mask=0)
            dpy.flush()
            out.write(f"S {stamp} {time.monotonic():.6f}\n")
            next_ping += interval
            if next_ping < now:  # we were held up: keep the pace, do not burst to catch up
                next_ping = now + interval
        ready, _, _ = select.select([x_fd, stdin_fd], [], [], max(0.0, next_ping - time.monotonic()))
        if x_fd in ready or dpy.pending_events():
            while dpy.pending_events():
                event = dpy.next_event()
                if (event.type == X.ClientMessage and event.client_type == wm_protocols
                        and event.window.id == root.id):
                    values = event.data[1]
                    if values[0] == net_wm_ping:
                        out.write(f"R {values[1]} {time.monotonic():.6f}\n")
        if stdin_fd in ready and not os.read(stdin_fd, 4096):
            out.write(f"E {time.monotonic():.6f}\n")
            out.flush()
            return
        out.flush()


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, KeyboardInterrupt):
        pass

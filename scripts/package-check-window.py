#!/usr/bin/env python3
"""Drives the installed program's window for scripts/package-check (runs inside the test root).

  package-check-window.py DISPLAY wait             wait for the window to appear
  package-check-window.py DISPLAY shot PNG         screenshot of the window
  package-check-window.py DISPLAY export           click EXPORTAR AUDITORÍA (found by its colour)
  package-check-window.py DISPLAY close            close the window as a window manager would
"""

import sys
import time

from Xlib import X
from Xlib.ext import xtest

import x11

TITLE = "VANTREL NETWORK SCANNER PRO v1.3"
BUTTON_RGB = (0x00, 0x44, 0x00)   # the export button's background (#040 in the window's style)


def wait_window(dpy, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        window = x11.find_window(dpy, TITLE)
        if window is not None:
            return window
        time.sleep(0.1)
    sys.exit(f"no window titled {TITLE!r} after {timeout} s")


def button_centre(window):
    geometry = window.get_geometry()
    image = window.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF)
    data, stride = image.data, len(image.data) // geometry.height

    def matches(y):
        line = data[y * stride:(y + 1) * stride]
        return [x for x in range(geometry.width)
                if (line[4 * x + 2], line[4 * x + 1], line[4 * x]) == BUTTON_RGB]

    # The button is the lowest wide band of its colour (table headers share a similar green).
    y = geometry.height - 1
    while y >= 0 and len(matches(y)) < 50:
        y -= 1
    if y < 0:
        sys.exit("the export button was not found in the window")
    bottom, xs = y, matches(y)
    while y >= 0 and len(matches(y)) >= 50:
        y -= 1
    return (min(xs) + max(xs)) // 2, (y + 1 + bottom) // 2


def main():
    dpy = x11.connect(sys.argv[1])
    action = sys.argv[2]
    window = wait_window(dpy)
    if action == "wait":
        print("window shown")
    elif action == "shot":
        x11.screenshot(dpy, window, sys.argv[3])
        print(f"screenshot written to {sys.argv[3]}")
    elif action == "export":
        x, y = button_centre(window)
        window.warp_pointer(x, y)
        dpy.sync()
        xtest.fake_input(dpy, X.ButtonPress, 1)
        xtest.fake_input(dpy, X.ButtonRelease, 1)
        dpy.sync()
        print(f"clicked the export button at {x},{y}")
    elif action == "close":
        x11.close_window(dpy, window)
    else:
        sys.exit(f"unknown action {action}")


if __name__ == "__main__":
    main()

"""Small X11 helpers for tests of the real window: find it, close it as a user would, grab it."""

import struct
import subprocess
import time
import zlib

from Xlib import X, display as xdisplay, protocol

from checks import wait_for


def find_window(dpy, title):
    """The top-level window whose title is `title`, or None."""
    net_wm_name = dpy.intern_atom("_NET_WM_NAME")
    utf8 = dpy.intern_atom("UTF8_STRING")
    pending = [dpy.screen().root]
    while pending:
        window = pending.pop()
        try:
            prop = window.get_full_property(net_wm_name, utf8)
            name = prop.value.decode("utf-8") if prop else window.get_wm_name()
            if isinstance(name, bytes):
                name = name.decode("latin-1")
            if name == title:
                attrs = window.get_attributes()
                if attrs.map_state == X.IsViewable:
                    return window
            pending.extend(window.query_tree().children)
        except Exception:  # windows come and go while we walk the tree
            continue
    return None


def close_window(dpy, window):
    """Asks the window to close, exactly as a window manager's close button does."""
    wm_protocols = dpy.intern_atom("WM_PROTOCOLS")
    wm_delete = dpy.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(
        window=window, client_type=wm_protocols, data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event)
    dpy.flush()


def press_ctrl(dpy, window, letter):
    """Gives the window the keyboard focus (there is no window manager) and types Ctrl+letter."""
    from Xlib import XK
    from Xlib.ext import xtest
    window.set_input_focus(X.RevertToParent, X.CurrentTime)
    dpy.sync()
    control = dpy.keysym_to_keycode(XK.XK_Control_L)
    key = dpy.keysym_to_keycode(XK.string_to_keysym(letter))
    xtest.fake_input(dpy, X.KeyPress, control)
    xtest.fake_input(dpy, X.KeyPress, key)
    xtest.fake_input(dpy, X.KeyRelease, key)
    xtest.fake_input(dpy, X.KeyRelease, control)
    dpy.sync()


def screenshot(dpy, window, path):
    """Writes the window's pixels as a PNG."""
    geometry = window.get_geometry()
    image = window.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF)
    width, height, data = geometry.width, geometry.height, image.data
    stride = len(data) // height
    rows = []
    for y in range(height):
        row = bytearray(b"\x00")
        line = data[y * stride:(y + 1) * stride]
        for x in range(width):
            b, g, r = line[4 * x], line[4 * x + 1], line[4 * x + 2]
            row += bytes((r, g, b))
        rows.append(bytes(row))

    def chunk(kind, payload):
        return (struct.pack(">I", len(payload)) + kind + payload
                + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


def connect(display_name):
    return xdisplay.Display(display_name)


def try_connect(display_name):
    """The display, or None while its server is not up yet."""
    try:
        return connect(display_name)
    except Exception:
        return None


def start_xvfb(display_name, timeout=10):
    """Xvfb on `display_name`, and a connection to it (None when it did not come up in time)."""
    process = subprocess.Popen(["Xvfb", display_name, "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return process, wait_for(lambda: try_connect(display_name), timeout)


def close_and_wait(dpy, window, program, timeout):
    """Closes the window as a user would and waits for its program to end: (standard output,
    standard error, seconds it took). A program still running after `timeout` is killed, and fails."""
    closing = time.monotonic()
    close_window(dpy, window)
    try:
        out, err = program.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        program.kill()
        raise AssertionError("the program did not end after its window was closed")
    return out, err, time.monotonic() - closing

#!/usr/bin/env python3
"""The capture helper on its own, as the window starts it: argument checks, the stream and the
status channel, the privileges it keeps (none) once it reads packets, and how it ends.

Usage: capture_helper.py HELPER
Exit status 77 (skipped) when not root or without network namespaces.
"""

import os
import select
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, finish, run, skip, wait_for  # noqa: E402

def read_exactly(fd, size, timeout):
    data = b""
    end = time.monotonic() + timeout
    while len(data) < size:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return data
        chunk = os.read(fd, size - len(data))
        if not chunk:
            return data
        data += chunk
    return data


def status_lines(fd, timeout, until):
    """Reads status lines until one starts with `until` (or the channel ends, or time is up)."""
    lines, pending = [], b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if not select.select([fd], [], [], max(0.0, end - time.monotonic()))[0]:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            lines.append(line.decode())
            if line.decode().startswith(until):
                return lines
    return lines


def proc_status(pid):
    """The fields of /proc/PID/status; empty once the process is gone."""
    fields = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
    except (FileNotFoundError, ProcessLookupError):
        return {}
    return fields


class Helper:
    """The helper started as the window starts it: stdout and fd 3 are pipes, nothing else."""

    def __init__(self, helper, ns, *args, env=None):
        self.stream_r, stream_w = os.pipe()
        self.status_r, status_w = os.pipe()
        self.process = subprocess.Popen(["ip", "netns", "exec", ns, helper, *args, "--status-fd", str(status_w)],
                                        stdin=subprocess.DEVNULL, stdout=stream_w, stderr=subprocess.PIPE,
                                        pass_fds=(status_w,), env=env if env is not None else os.environ)
        os.close(stream_w)
        os.close(status_w)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for fd in (self.stream_r, self.status_r):
            try:
                os.close(fd)
            except OSError:
                pass


def main():
    helper = sys.argv[1]

    # Arguments: checked before anything is opened; one line on standard error, non-zero status.
    cases = [
        ("an unknown option", ["--bogus"], "--bogus"),
        ("an option without its value", ["-i"], "-i"),
        ("a status descriptor that is not open", ["--status-fd", "999"], "--status-fd"),
        ("a status descriptor that is standard output", ["--status-fd", "1"], "--status-fd"),
        ("an interface name with a slash", ["-i", "../etc"], "not an interface name"),
        ("an interface name too long for Linux", ["-i", "x" * 16], "not an interface name"),
        ("an unknown interface", ["-i", "vtrnosuch0"], "vtrnosuch0"),
    ]
    for what, args, named in cases:
        done = subprocess.run([helper, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=10)
        err = done.stderr.decode(errors="replace")
        check(done.returncode != 0 and err.count("\n") == 1 and named in err and done.stdout == b"",
              f"{what}: one line on standard error, exit status {done.returncode}: {err.strip()!r}")

    if os.geteuid() != 0:
        skip("capturing needs root and a network namespace of our own")
    ns = f"vtr-helper-{os.getpid()}"
    if run("ip", "netns", "add", ns, check_status=False).returncode != 0:
        skip("cannot create a network namespace")
    helpers = []
    try:
        run("ip", "-n", ns, "link", "set", "lo", "up")

        def ping(count=3):
            run("ip", "netns", "exec", ns, "ping", "-c", str(count), "-i", "0.05", "-W", "1", "127.0.0.1",
                check_status=False)

        # The failure on the status channel, too: the window maps it to its own text.
        h = Helper(helper, ns, "-i", "vtrnosuch0")
        helpers.append(h)
        lines = status_lines(h.status_r, 10, "error")
        check(h.process.wait(10) != 0 and lines and lines[-1].startswith("error no_device"),
              f"an unknown interface is reported as error no_device: {lines}")

        # A capture on the namespace's loopback, with a hostile environment.
        env = dict(os.environ, LD_LIBRARY_PATH="/nonexistent", VTR_HOSTILE="1")
        h = Helper(helper, ns, "-i", "lo", env=env)
        helpers.append(h)
        lines = status_lines(h.status_r, 10, "started")
        check(lines == ["started lo"], f"the status channel says the capture started: {lines}")
        header = read_exactly(h.stream_r, 24, 10)
        magic, major, minor, _, _, snaplen, linktype = struct.unpack("<IHHiIII", header) if len(header) == 24 else (0,) * 7
        check(magic == 0xA1B2C3D4 and (major, minor) == (2, 4) and snaplen == 256 and linktype == 1,
              f"a standard pcap stream: magic {magic:#x}, version {major}.{minor}, snap length {snaplen}, link {linktype}")
        ping()
        record = read_exactly(h.stream_r, 16, 10)
        caplen = struct.unpack("<IIII", record)[2] if len(record) == 16 else 0
        frame = read_exactly(h.stream_r, caplen, 10)
        check(0 < caplen <= 256 and len(frame) == caplen and frame[12:14] == b"\x08\x00",
              f"the first packet arrives as a whole record (IPv4 frame of {caplen} bytes)")

        # Once it has written a packet, it holds nothing: no capability, no root, no way back.
        st = proc_status(h.process.pid)
        held = {k: st.get(k) for k in ("CapInh", "CapPrm", "CapEff", "CapAmb")}
        check(all(v == "0000000000000000" for v in held.values()), f"no capability held: {held}")
        check(st.get("NoNewPrivs") == "1", f"no new privileges: NoNewPrivs {st.get('NoNewPrivs')}")
        uids = st.get("Uid", "").split()
        check(len(uids) == 4 and "0" not in uids, f"no longer root: Uid {uids}")
        with open(f"/proc/{h.process.pid}/environ", "rb") as f:
            environ = f.read()
        check(b"VTR_HOSTILE" not in environ and b"LD_LIBRARY_PATH" not in environ,
              "the environment it was given is gone")

        # SIGTERM: it ends at once, with status 0, and the stream ends on a whole record.
        h.process.send_signal(signal.SIGTERM)
        try:
            status = h.process.wait(5)
        except subprocess.TimeoutExpired:
            status = None
        rest = read_exactly(h.stream_r, 1 << 20, 2)
        whole, offset = True, 0
        while offset < len(rest):
            if offset + 16 > len(rest):
                whole = False
                break
            offset += 16 + struct.unpack("<IIII", rest[offset:offset + 16])[2]
        check(status == 0 and whole and offset == len(rest), f"SIGTERM ends it cleanly (status {status})")

        # The reader goes away: the next packet's write fails, and it ends on its own.
        h = Helper(helper, ns, "-i", "lo")
        helpers.append(h)
        check(status_lines(h.status_r, 10, "started") == ["started lo"], "second capture started")
        read_exactly(h.stream_r, 24, 10)
        os.close(h.stream_r)
        ended = None
        end = time.monotonic() + 20
        while ended is None and time.monotonic() < end:
            ping(2)
            ended = h.process.poll()
        err = h.process.stderr.read().decode(errors="replace") if ended is not None else ""
        check(ended == 0 and err == "", f"a closed reader ends it cleanly (status {ended}, stderr {err!r})")

        # The window ends without a word (killed) while nothing flows and its pipe stays open: the
        # helper, which left root's account after opening the device, still ends with it.
        window = subprocess.Popen(["ip", "netns", "exec", ns, "sh", "-c", '"$0" -i lo & echo $!; exec sleep 1000',
                                   helper], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        orphan = None
        try:
            orphan = int(window.stdout.readline())
            dropped = wait_for(lambda: proc_status(orphan).get("Uid", "").split()[:1] == ["65534"], 10)
            window.kill()
            window.wait()

            def gone():
                st = proc_status(orphan)
                return not st or st.get("State", "").startswith("Z")
            check(dropped and wait_for(gone, 10), "a helper that left root ends when the window is killed")
        finally:
            if window.poll() is None:
                window.kill()
                window.wait()
            if orphan and proc_status(orphan) and not proc_status(orphan).get("State", "").startswith("Z"):
                os.kill(orphan, signal.SIGKILL)
            window.stdout.close()
    finally:
        for h in helpers:
            h.close()
        run("ip", "netns", "del", ns, check_status=False)
    finish()


if __name__ == "__main__":
    main()

"""The traffic: two network namespaces joined by a veth pair, and the paced sender in the peer one."""

import contextlib
import json
import os
import re
import select
import shutil
import subprocess
import tempfile

from common import PROCS, TAG, Abort, run

CAPTURE_ADDR = "198.51.100.254"
GATEWAY_ADDR = "198.51.100.1"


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


SOURCES = 16                 # the sender's default: 198.51.100.200-215
MARKED_PORT = 40002          # where the sender's marked frames go (the others: 40001)
FILTER_EVERY = 100           # the capture-filter runs: one frame in 100 is marked...
# ...and this keeps exactly those. It ends in a word, not the port: the program shows the filter
# in its status bar until the first row, and the rows probe reads a number ending a message as
# the count.
CAPTURE_FILTER = f"dst port {MARKED_PORT} and udp"


class PacedProcess:
    """A paced sender in the peer namespace that says "ready", waits for "go" on its standard
    input, sends, and prints key=value fields at the end. `what` names it in errors."""

    def __init__(self, command, what):
        self.what = what
        self.process = PROCS.start(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline().strip() if ready else ""
        if line != "ready":
            err = self.process.stderr.read() if self.process.poll() is not None else ""
            PROCS.stop(self.process)
            raise Abort(f"{what} did not start: {line} {err}".strip())

    def go(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def done(self):
        return self.process.poll() is not None

    def fields(self):
        out, err = self.process.communicate(timeout=30)
        PROCS.stop(self.process)
        fields = dict(item.split("=", 1) for item in out.split() if "=" in item)
        if "sent" not in fields:
            raise Abort(f"{self.what} failed: {err.strip()}")
        return fields


class Sender(PacedProcess):
    """The paced sender of frames; with `every`, frames 0, every, 2*every, ... go to MARKED_PORT
    (1: all of them)."""

    def __init__(self, tools, net, rate, seconds, every=0):
        extra = [str(SOURCES), str(every)] if every else []
        super().__init__(net.in_peer(tools["sender"], net.peer_if, str(rate), f"{seconds:.6f}", *extra), "the sender")

    def result(self):
        fields = self.fields()
        return {"sent": int(fields["sent"]), "rate": float(fields["rate"]), "start": float(fields["start"]),
                "end": float(fields["end"]), "retries": int(fields.get("retries", 0)),
                "marked": int(fields.get("marked", 0)),
                "cpu": float(fields.get("cpu", 0)) / max(float(fields["seconds"]), 1e-9)}


def send_and_wait(tools, net, rate, seconds, every=0):
    sender = Sender(tools, net, rate, seconds, every)
    sender.go()
    sender.process.wait(seconds + 30)
    return sender.result()

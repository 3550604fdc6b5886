"""Two network namespaces of a test's own joined by a veth pair: a capture side and a peer side,
the capture side's default route going through the peer."""

import os
import sys

from checks import run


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
    """Names only; set_up() creates them and close() removes whatever part exists.

    `name` goes into the namespaces' names, `letter` into the interfaces' (kept short for the
    kernel's 15 characters); `extra_peer_addrs` are further /32 addresses of the peer."""

    def __init__(self, name, letter, capture_addr, peer_addr, extra_peer_addrs=()):
        tag = os.getpid() % 100000
        self.cap, self.peer = f"vtr-{name}-cap-{tag}", f"vtr-{name}-peer-{tag}"
        self.cap_if, self.peer_if = f"vt{letter}c{tag}", f"vt{letter}p{tag}"
        self.capture_addr, self.peer_addr = capture_addr, peer_addr
        self.extra_peer_addrs = tuple(extra_peer_addrs)

    def set_up(self):
        cap_if, peer_if = self.cap_if, self.peer_if
        run("ip", "netns", "add", self.cap)
        run("ip", "netns", "add", self.peer)
        run("ip", "link", "add", cap_if, "type", "veth", "peer", "name", peer_if)
        run("ip", "link", "set", cap_if, "netns", self.cap)
        run("ip", "link", "set", peer_if, "netns", self.peer)
        run("ip", "-n", self.cap, "addr", "add", f"{self.capture_addr}/24", "dev", cap_if)
        run("ip", "-n", self.peer, "addr", "add", f"{self.peer_addr}/24", "dev", peer_if)
        for address in self.extra_peer_addrs:
            run("ip", "-n", self.peer, "addr", "add", f"{address}/32", "dev", peer_if)
        for ns, dev in ((self.cap, cap_if), (self.peer, peer_if)):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "link", "set", dev, "up")
        run("ip", "-n", self.cap, "route", "add", "default", "via", self.peer_addr)

    def remove_capture_interface(self):
        run("ip", "-n", self.cap, "link", "del", self.cap_if)

    def in_cap(self, *args):
        return ["ip", "netns", "exec", self.cap, *args]

    def send_udp_from_peer(self, source, count=3):
        code = ("import socket,time\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                f"s.bind(('{source}',0))\n"
                f"for i in range({count}):\n"
                f"    s.sendto(b'vantrel',('{self.capture_addr}',40000)); time.sleep(0.05)\n")
        run("ip", "netns", "exec", self.peer, sys.executable, "-c", code)

    def close(self):
        run("ip", "netns", "del", self.cap, check_status=False)
        run("ip", "netns", "del", self.peer, check_status=False)
        # A set-up that stopped before moving the pair leaves it here.
        run("ip", "link", "del", self.cap_if, check_status=False)

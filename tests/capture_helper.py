#!/usr/bin/env python3
"""The capture helper on its own, as the window starts it: argument checks, the stream and the
status channel, the privileges it keeps (none) once it reads packets, and how it ends. Then as a
member of a group it is installed for (root:GROUP 0750, cap_net_raw=ep), as a hostile member
would use it: devices that are not network interfaces, a process of the member's own that tries
to take the capture socket while the helper gives up its capability, and many captures at once.

Usage: capture_helper.py HELPER
Exit status 77 (skipped) when not root or without network namespaces.
"""

import ctypes
import grp
import os
import platform
import pwd
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, finish, run, skip, wait_for  # noqa: E402
from netns import cannot_create_namespace  # noqa: E402

# Root's capture runs as this system user, else as an id of its own in this range.
CAPTURE_USER = "vantrel-capture"
FALLBACK_IDS = range(60578, 61184)
HELPERS_PER_USER = 4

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


def exit_status(process, timeout):
    """The process's exit status, or None while it still runs after `timeout` seconds."""
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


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
    """The helper started as the window starts it: stdout and fd 3 are pipes, nothing else.
    `as_user` is a setpriv command that runs it as another user."""

    def __init__(self, helper, ns, *args, env=None, as_user=()):
        self.stream_r, stream_w = os.pipe()
        self.status_r, status_w = os.pipe()
        # Through a shell: setpriv itself keeps root's capabilities until its own exec.
        command = [*as_user, "sh", "-c", 'exec "$0" "$@"'] if as_user else []
        self.process = subprocess.Popen(["ip", "netns", "exec", ns, *command, helper, *args, "--status-fd", str(status_w)],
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


class Member:
    """A group the helper is installed for, as the package installs it (a copy, root:GROUP 0750
    with cap_net_raw=ep, in a folder of root's), and a user in it. Names only until set_up()."""

    def __init__(self, helper):
        tag = os.getpid() % 100000
        self.helper, self.group, self.user = helper, f"vtrhg{tag}", f"vtrhu{tag}"
        self.folder, self.made = None, []

    def set_up(self):
        """False, with the reason printed, where file capabilities or the tools are missing."""
        for tool in ("setcap", "setpriv", "groupadd", "useradd"):
            if not shutil.which(tool):
                print(f"SKIP (member checks): {tool} is not installed")
                return False
        self.folder = tempfile.mkdtemp(prefix="vtr-helper-")
        os.chmod(self.folder, 0o755)
        run("groupadd", "--system", self.group)
        self.made.append("group")
        run("useradd", "--system", "--no-create-home", "--gid", "nogroup", "--shell", "/usr/sbin/nologin", self.user)
        self.made.append("user")
        self.uid = pwd.getpwnam(self.user).pw_uid
        self.gid = grp.getgrnam(self.group).gr_gid
        self.nogroup = grp.getgrnam("nogroup").gr_gid
        self.installed = os.path.join(self.folder, "vantrel-capture")
        shutil.copy(self.helper, self.installed)
        os.chown(self.installed, 0, self.gid)
        os.chmod(self.installed, 0o750)
        if run("setcap", "cap_net_raw=ep", self.installed, check_status=False).returncode != 0:
            print(f"SKIP (member checks): the file system of {self.folder} does not keep file capabilities")
            return False
        return True

    def setpriv(self):
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.nogroup}", f"--groups={self.gid}"]

    def remove(self):
        if "user" in self.made:
            run("userdel", self.user, check_status=False)
        if "group" in self.made:
            run("groupdel", self.group, check_status=False)
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)


def held_at_capset_exit(member):
    """Starts the helper as the member from a process that holds cap_net_raw already (setpriv with
    it in the ambient set, as a service that switches user with its capabilities would), traced
    by this process (root, as a debugger would be), and holds it where its own capset() has just
    returned: the capability is gone, the capture socket is open. There, reports whether it is
    still dumpable (its /proc files then belong to the member) and which descriptors a process
    of the member's own takes from it with pidfd_getfd. None when the helper never got there."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    libc.ptrace.restype = ctypes.c_long
    seize, syscall, get_syscall_info = 0x4206, 24, 0x420E
    tracesysgood, exitkill = 0x1, 0x100000
    capset = 126  # x86_64

    pid = os.fork()
    if pid == 0:
        try:
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            os.kill(os.getpid(), signal.SIGSTOP)  # until the tracer holds on
            setpriv = shutil.which("setpriv")
            os.execv(setpriv, [setpriv, *member.setpriv(), "--inh-caps=+net_raw", "--ambient-caps=+net_raw", "--",
                               member.installed, "-i", "lo"])
        finally:
            os._exit(127)
    try:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if not os.WIFSTOPPED(status) or libc.ptrace(seize, pid, None, ctypes.c_void_p(tracesysgood | exitkill)) != 0:
            return None
        os.kill(pid, signal.SIGCONT)
        info = ctypes.create_string_buffer(88)
        entered = None
        for _ in range(100000):
            _, status = os.waitpid(pid, 0)
            if not os.WIFSTOPPED(status):
                return None
            stop, inject = os.WSTOPSIG(status), 0
            if stop == signal.SIGTRAP | 0x80:
                libc.ptrace(get_syscall_info, pid, ctypes.c_void_p(len(info)), info)
                op = info.raw[0]
                if op == 1:
                    entered = struct.unpack_from("<Q", info.raw, 24)[0]
                elif op == 2 and entered == capset and os.readlink(f"/proc/{pid}/exe") == member.installed:
                    break
            elif status >> 16 == 0 and stop not in (signal.SIGSTOP, signal.SIGCONT, signal.SIGTRAP):
                inject = stop
            libc.ptrace(syscall, pid, None, ctypes.c_void_p(inject))
        else:
            return None
        dumpable = os.stat(f"/proc/{pid}/status").st_uid != 0
        attack = ("import ctypes, os, sys\n"
                  "libc = ctypes.CDLL(None, use_errno=True)\n"
                  "pidfd = os.pidfd_open(int(sys.argv[1]))\n"
                  "taken = [fd for fd in range(16) if libc.syscall(438, pidfd, fd, 0) >= 0]\n"
                  "print(' '.join(map(str, taken)) or 'none')\n")
        taken = subprocess.run([sys.executable, "-c", attack, str(pid)], user=member.uid, group=member.nogroup,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=20)
        return dumpable, taken.stdout.strip() or taken.stderr.strip()[-200:]
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


def as_member(member, ns, helpers):
    start = member.setpriv()

    # Only network interfaces: every other module of libpcap's is refused by name before anything
    # is opened, with the capability it would have used.
    refused = ["bluetooth0", "bluetooth1", "bluetooth-monitor", "usbmon0", "usbmon", "nflog", "nflog:5", "nfqueue",
               "nfqueue:0", "dbus-system", "dbus-session", "dbus://x", "vtrnosuch0"]
    for name in refused:
        h = Helper(member.installed, ns, "-i", name, as_user=start)
        helpers.append(h)
        lines = status_lines(h.status_r, 10, "error")
        status = exit_status(h.process, 10)
        err = h.process.stderr.read().decode(errors="replace") if status is not None else ""
        said = lines[-1] if lines else ""
        check(status == 1 and said.startswith("error no_device ")
              and any(why in said for why in ("not a network interface", "not an interface name",
                                              "no such network interface")),
              f"a member's -i {name} is refused as no network interface: {said!r} ({err.strip()!r})")
    for name, link_type in (("lo", 1), ("any", 113)):
        h = Helper(member.installed, ns, "-i", name, as_user=start)
        helpers.append(h)
        lines = status_lines(h.status_r, 10, "started")
        header = read_exactly(h.stream_r, 24, 10)
        got = struct.unpack("<I", header[20:24])[0] if len(header) == 24 else None
        check(lines == [f"started {name}"] and got == link_type,
              f"a member captures on {name} (link type {got}): {lines}")
        h.close()

    # Started by the member and held just after it gave up its capability: nothing of the
    # member's may attach to it or take its capture socket.
    if platform.machine() != "x86_64":
        print("SKIP (held at capset): the tracing knows x86_64's system call numbers only")
    else:
        held = held_at_capset_exit(member)
        check(held is not None and not held[0] and held[1] == "none",
              f"just after its capset the helper is not dumpable and keeps its descriptors "
              f"(dumpable, descriptors taken: {held})")

    # A few captures per user at once: each pins a kernel ring of its own. The member starts them
    # through links of other names (a process is named after the path executed), and the limit
    # holds all the same.
    links = []
    for i in range(HELPERS_PER_USER + 2):
        link = os.path.join(member.folder, f"cap{i + 1}")
        os.symlink(member.installed, link)
        links.append(link)
    running = []
    for i in range(HELPERS_PER_USER):
        h = Helper(links[i], ns, "-i", "lo", as_user=start)
        helpers.append(h)
        running.append(h)
        check(status_lines(h.status_r, 10, "started") == ["started lo"], f"the member's capture {i + 1} runs")
    for path in (links[HELPERS_PER_USER], member.installed):
        h = Helper(path, ns, "-i", "lo", as_user=start)
        helpers.append(h)
        lines = status_lines(h.status_r, 10, "error")
        check(exit_status(h.process, 10) == 1 and lines and lines[-1].startswith("error failed ")
              and "captures already" in lines[-1],
              f"capture {HELPERS_PER_USER + 1} of the same member, through {os.path.basename(path)}, is refused: {lines}")
    running[0].close()
    h = Helper(links[HELPERS_PER_USER + 1], ns, "-i", "lo", as_user=start)
    helpers.append(h)
    check(status_lines(h.status_r, 10, "started") == ["started lo"], "once one ends, the member may start another")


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
        ("a filter twice", ["-f", "udp", "-f", "tcp"], "-f"),
        ("a filter longer than any source takes", ["-f", "udp" + " or udp" * 700], "longer than 4096 bytes"),
    ]
    for what, args, named in cases:
        done = subprocess.run([helper, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=10)
        err = done.stderr.decode(errors="replace")
        check(done.returncode != 0 and err.count("\n") == 1 and named in err and done.stdout == b"",
              f"{what}: one line on standard error, exit status {done.returncode}: {err.strip()!r}")

    if os.geteuid() != 0:
        skip("capturing needs root and a network namespace of our own")
    if not shutil.which("ip"):
        skip("iproute2 is not installed")
    why = cannot_create_namespace()
    if why:
        skip(f"cannot create a network namespace ({why})")
    ns = f"vtr-helper-{os.getpid()}"
    run("ip", "netns", "add", ns)
    helpers = []
    member = None
    try:
        run("ip", "-n", ns, "link", "set", "lo", "up")

        def ping(count=3):
            run("ip", "netns", "exec", ns, "ping", "-c", str(count), "-i", "0.05", "-W", "1", "127.0.0.1",
                check_status=False)

        # The failure on the status channel, too: the window maps it to its own text.
        h = Helper(helper, ns, "-i", "vtrnosuch0")
        helpers.append(h)
        lines = status_lines(h.status_r, 10, "error")
        check(exit_status(h.process, 10) not in (0, None) and lines and lines[-1].startswith("error no_device"),
              f"an unknown interface is reported as error no_device: {lines}")

        # A filter libpcap cannot compile: said on the status channel with libpcap's words, read
        # only once the privileges are gone.
        h = Helper(helper, ns, "-i", "lo", "-f", "udp and and")
        helpers.append(h)
        lines = status_lines(h.status_r, 10, "error")
        check(exit_status(h.process, 10) not in (0, None) and lines
              and lines[-1] == "error bad_filter can't parse filter expression: syntax error",
              f"a filter that is none is reported as error bad_filter: {lines}")

        # A filter in the kernel: of three pings and three UDP datagrams, only the datagrams come.
        h = Helper(helper, ns, "-i", "lo", "-f", "udp and dst port 5001")
        helpers.append(h)
        lines = status_lines(h.status_r, 10, "started")
        check(lines == ["started lo"], f"the filtered capture started: {lines}")
        read_exactly(h.stream_r, 24, 10)
        ping()
        run("ip", "netns", "exec", ns, sys.executable, "-c",
            "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
            "for i in range(3): s.sendto(b'vantrel', ('127.0.0.1', 5001))")
        protocols = []
        for _ in range(3):
            record = read_exactly(h.stream_r, 16, 10)
            caplen = struct.unpack("<IIII", record)[2] if len(record) == 16 else 0
            frame = read_exactly(h.stream_r, caplen, 10)
            protocols.append(frame[23] if len(frame) > 23 else None)
        check(protocols == [17, 17, 17], f"only what passes the filter is captured: protocols {protocols}")
        h.close()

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
        try:
            capture_user = pwd.getpwnam(CAPTURE_USER).pw_uid
            expected = f"the user {CAPTURE_USER} ({capture_user})"
        except KeyError:
            capture_user = None
            expected = f"an id of its own in {FALLBACK_IDS.start}-{FALLBACK_IDS.stop - 1}"
        ids = set(uids) | set(st.get("Gid", "").split())
        check(len(uids) == 4 and len(ids) == 1 and "0" not in ids
              and (int(uids[0]) == capture_user if capture_user is not None else int(uids[0]) in FALLBACK_IDS),
              f"root's capture is no longer root, nor the shared nobody, but {expected}: Uid {uids}, Gid {st.get('Gid')}")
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

        # A root whose /proc is the proc of another PID namespace (a chroot's /proc mounted from
        # elsewhere): /proc/self names no process there, and the helper still confirms from the
        # kernel itself that it gave up every privilege.
        foreign_proc = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        'unshare --pid --fork mount -t proc proc /proc && exec "$0" "$@"']
        h = Helper(helper, ns, "-i", "lo", as_user=foreign_proc)
        helpers.append(h)
        lines = status_lines(h.status_r, 10, "started")
        err = h.process.stderr.read().decode(errors="replace") if exit_status(h.process, 0.1) is not None else ""
        check(lines == ["started lo"], f"a capture under a foreign /proc starts: {lines} {err.strip()!r}")
        h.close()

        # The window ends without a word (killed) while nothing flows and its pipe stays open: the
        # helper, which left root's account after opening the device, still ends with it.
        window = subprocess.Popen(["ip", "netns", "exec", ns, "sh", "-c", '"$0" -i lo & echo $!; exec sleep 1000',
                                   helper], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        orphan = None
        try:
            orphan = int(window.stdout.readline())
            dropped = wait_for(lambda: proc_status(orphan).get("Uid", "0").split()[:1] not in (["0"], []), 10)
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

        member = Member(helper)
        if member.set_up():
            as_member(member, ns, helpers)
    finally:
        for h in helpers:
            h.close()
        if member:
            member.remove()
        run("ip", "netns", "del", ns, check_status=False)
    finish()


if __name__ == "__main__":
    main()

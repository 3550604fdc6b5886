#!/usr/bin/env python3
"""The real program on a remote capture: `vantrel --ssh root@HOST` under Xvfb, in a network
namespace of our own, against a real OpenSSH server with tcpdump in a second one. The user's
~/.ssh (key and known_hosts made here) is a private mount, so the real one is never touched.

Usage: e2e_ssh.py PROGRAM [--screenshot PNG]
Exit status 77 (skipped) when not root or a tool is missing.
"""

import argparse
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import BAD_ENDINGS, run, skip, wait_for  # noqa: E402
from e2e_app import CAPTURE_ADDR, PEER_ADDR, SLOW_PEER_ADDR  # noqa: E402
from netns import Namespaces, cannot_create_namespace  # noqa: E402

TITLE = f"VANTREL NETWORK SCANNER PRO v1.3 — ssh root@{PEER_ADDR}"


def remote_tcpdumps():
    """Process ids of the tcpdump that our ssh sessions start on the far side."""
    done = subprocess.run(["pgrep", "-f", "^tcpdump -U -n -w -"], stdout=subprocess.PIPE, text=True)
    return done.stdout.split()


def frames_code(interface):
    """Python that puts a few frames for another host on the peer's wire: public sources,
    several protocols and TTLs, as a busy server would see."""
    return f"""
import socket, struct
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(('{interface}', 0))
def frame(src, dst, proto, ttl, payload):
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(payload), 0, 0, ttl, proto, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    return bytes.fromhex('020000000099020000000001') + b'\\x08\\x00' + ip + payload
tcp = lambda win: struct.pack('!HHIIBBHHH', 40000, 443, 1, 0, 0x50, 0x02, win, 0, 0)
udp = struct.pack('!HHHH', 5353, 53, 8, 0)
icmp = bytes.fromhex('0800000000010001')
for i in range(12):
    s.send(frame(f'203.0.113.{{i + 1}}', '198.51.100.1', 6, 52 + i, tcp(65535 if i % 2 else 29200)))
    s.send(frame(f'192.0.2.{{i + 20}}', '198.51.100.1', 17, 120 + i, udp))
    s.send(frame('198.51.100.1', f'10.9.0.{{i}}', 1, 250, icmp))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--screenshot")
    options = parser.parse_args()

    if os.geteuid() != 0:
        skip("needs root for network namespaces, a private mount and sshd")
    for tool in ("Xvfb", "ip", "ssh", "ssh-keygen", "tcpdump", "unshare", "pgrep"):
        if not shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin"):
            skip(f"{tool} is not installed")
    if not os.path.exists("/usr/sbin/sshd"):
        skip("openssh-server (/usr/sbin/sshd) is not installed")
    try:
        import x11
    except ImportError:
        skip("python3-xlib is not installed")
    why = cannot_create_namespace()
    if why:
        skip(f"cannot create a network namespace ({why})")

    ns = Namespaces("e2e", "e", CAPTURE_ADDR, PEER_ADDR, [SLOW_PEER_ADDR])
    processes = []
    made_run_sshd = False
    work = tempfile.mkdtemp(prefix="vantrel-e2e-ssh-")
    try:
        ns.set_up()
        home = os.path.join(work, "home")
        dot_ssh = os.path.join(home, ".ssh")
        os.makedirs(dot_ssh, mode=0o700)
        for name in ("host_key", os.path.join(".ssh", "id_ed25519")):
            path = os.path.join(home if name.startswith(".") else work, name)
            run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vantrel-e2e", "-f", path)
        host_key = open(os.path.join(work, "host_key.pub")).read()
        with open(os.path.join(dot_ssh, "known_hosts"), "w") as known:
            known.write(f"{PEER_ADDR} {host_key}")
        shutil.copy(os.path.join(dot_ssh, "id_ed25519.pub"), os.path.join(work, "authorized_keys"))

        if not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd")
            made_run_sshd = True
        sshd = subprocess.Popen(
            ["ip", "netns", "exec", ns.peer, "/usr/sbin/sshd", "-D", "-e", "-f", "/dev/null",
             "-o", f"ListenAddress={PEER_ADDR}:22", "-o", f"HostKey={work}/host_key",
             "-o", f"AuthorizedKeysFile={work}/authorized_keys", "-o", "StrictModes=no", "-o", "UsePAM=no",
             "-o", "PidFile=none", "-o", "PasswordAuthentication=no", "-o", "PermitRootLogin=prohibit-password"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        processes.append(sshd)
        probe = f"import socket; socket.create_connection(('{PEER_ADDR}', 22), 1)"
        assert wait_for(lambda: run(*ns.in_cap(sys.executable, "-c", probe), check_status=False).returncode == 0, 15), \
            "sshd does not listen"

        display = f":{150 + os.getpid() % 100}"
        xvfb, dpy = x11.start_xvfb(display)
        processes.append(xvfb)
        assert dpy, "Xvfb did not start"

        # ssh reads the key and known_hosts from the home folder of the passwd entry: a private
        # mount puts ours there for the program only.
        user_home = pwd.getpwuid(os.getuid()).pw_dir
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        env.pop("SSH_AUTH_SOCK", None)
        app = subprocess.Popen(
            ns.in_cap("unshare", "--mount", "--propagation", "private", "sh", "-c",
                      'mount --bind "$1" "$2" && exec "$3" --ssh "$4"', "sh", home, user_home,
                      options.program, f"root@{PEER_ADDR}"),
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        processes.append(app)
        window = wait_for(lambda: x11.find_window(dpy, TITLE), 20)
        if window is None:
            app.kill()
            raise AssertionError(f"the window did not appear; program output: {app.communicate()}")
        assert wait_for(remote_tcpdumps, 20), "tcpdump did not start on the far side"
        print(f"window '{TITLE}' shown; tcpdump runs on the far side")

        # Traffic on the far side's wire: frames for another host, and a real exchange.
        run("ip", "netns", "exec", ns.peer, sys.executable, "-c", frames_code(ns.peer_if))
        ns.send_udp_from_peer(PEER_ADDR, count=5)
        time.sleep(1.5)  # for the picture only: a few redraws after the last frame
        if options.screenshot:
            x11.screenshot(dpy, window, options.screenshot)
            print(f"screenshot written to {options.screenshot}")

        # Closing the window ends the program at once, and with it ssh and the remote tcpdump.
        out, err, took = x11.close_and_wait(dpy, window, app, 15)
        print(f"exit status {app.returncode}, {took:.2f} s after the window was closed")
        assert app.returncode == 0, f"exit status {app.returncode}; stderr: {err}"
        assert out == "", f"unexpected standard output: {out!r}"
        assert wait_for(lambda: not remote_tcpdumps(), 15), "the remote tcpdump outlived the window"
        for bad in BAD_ENDINGS:
            assert bad not in err, f"{bad!r} in stderr: {err}"
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.kill()
                process.wait()
        ns.close()
        shutil.rmtree(work, ignore_errors=True)
        if made_run_sshd:
            shutil.rmtree("/run/sshd", ignore_errors=True)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Capture rights as an install gives them, tried the way a local user would.

A copy of the capture helper is made root:GROUP 0750 with cap_net_raw=ep, as the package does;
a copy of the program keeps the capabilities an old install gave it (cap_net_raw,cap_net_admin=eip).
The program runs under Xvfb in a network namespace of the test's own, as a user that is not root,
with a style plugin from a folder the user owns (QT_PLUGIN_PATH + QT_STYLE_OVERRIDE) that tries to
set an interface's MTU and to raise a capability into the ambient set.
- As a member of GROUP: the window captures, every thread of its process holds no capability,
  the helper holds none either once packets flow, and the plugin's attempts fail.
- As an outsider: the status bar says how to get the right to capture.

Usage: privileges.py PROGRAM HELPER PRIV_DIR PLUGIN
PROGRAM must be built to start PRIV_DIR/vantrel-capture; PRIV_DIR (a folder of its own under a
folder of root's) is made and removed here. Exit status 77 (skipped) without root,
network namespaces, Xvfb, python3-xlib, setcap or file capabilities on the build's file system.
"""

import grp
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, finish, run, skip, wait_for  # noqa: E402
from netns import Namespaces, cannot_create_namespace  # noqa: E402

TITLE = "VANTREL NETWORK SCANNER PRO v1.3"
CAPTURE_ADDR, PEER_ADDR = "10.232.0.1", "10.232.0.2"
ZERO = "0000000000000000"
def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def caps_of(status_path):
    fields = dict(line.split(":", 1) for line in read(status_path).splitlines() if ":" in line)
    return {k: fields.get(k, "?").strip() for k in ("CapInh", "CapPrm", "CapEff", "CapAmb")}


def helper_pid(pid):
    for task in os.listdir(f"/proc/{pid}/task"):
        for child in read(f"/proc/{pid}/task/{task}/children").split():
            if read(f"/proc/{child}/comm").strip() == "vantrel-capture":
                return int(child)
    return None


def main():
    program, helper, priv_dir, plugin = sys.argv[1:5]
    if os.geteuid() != 0:
        skip("needs root: users, groups, file capabilities and network namespaces")
    for tool in ("Xvfb", "ip", "setcap", "setpriv", "groupadd", "useradd"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed")
    try:
        import x11
    except ImportError:
        skip("python3-xlib is not installed")

    why = cannot_create_namespace()
    if why:
        skip(f"cannot create a network namespace ({why})")

    tag = os.getpid() % 100000
    group, user = f"vtrg{tag}", f"vtru{tag}"
    ns = Namespaces("priv", "p", CAPTURE_ADDR, PEER_ADDR)
    processes, made = [], []
    home = None
    try:
        ns.set_up()

        run("groupadd", "--system", group)
        made.append("group")
        run("useradd", "--system", "--no-create-home", "--gid", "nogroup", "--shell", "/usr/sbin/nologin", user)
        made.append("user")
        uid, gid = pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid

        # The helper as the package installs it; the program as an old install left it. In a
        # folder of root's that the users reach wherever the build is.
        if os.stat(os.path.dirname(priv_dir)).st_uid != 0:
            skip(f"{os.path.dirname(priv_dir)} does not belong to root")
        os.makedirs(priv_dir, exist_ok=True)
        os.chown(priv_dir, 0, 0)
        os.chmod(priv_dir, 0o755)
        installed_helper = os.path.join(priv_dir, "vantrel-capture")
        installed_program = os.path.join(priv_dir, "vantrel")
        shutil.copy(helper, installed_helper)
        shutil.copy(program, installed_program)
        os.chown(installed_helper, 0, gid)
        os.chmod(installed_helper, 0o750)
        os.chmod(installed_program, 0o755)
        if (run("setcap", "cap_net_raw=ep", installed_helper, check_status=False).returncode != 0
                or run("setcap", "cap_net_raw,cap_net_admin=eip", installed_program, check_status=False).returncode != 0):
            skip(f"the file system of {priv_dir} does not keep file capabilities")

        # The user's own folder with the plugin.
        home = tempfile.mkdtemp(prefix="vtr-priv-")
        os.makedirs(os.path.join(home, "styles"))
        shutil.copy(plugin, os.path.join(home, "styles"))
        for root, dirs, files in os.walk(home):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, uid, -1)
        attack_out = os.path.join(home, "attack.txt")

        display = f":{130 + os.getpid() % 50}"
        xvfb, dpy = x11.start_xvfb(display)
        processes.append(xvfb)
        assert dpy, "Xvfb did not start"

        def start(groups):
            for stale in (attack_out, attack_out + ".status"):
                if os.path.exists(stale):
                    os.remove(stale)
            env = ["env", "-i", f"DISPLAY={display}", "QT_QPA_PLATFORM=xcb", f"HOME={home}",
                   f"QT_PLUGIN_PATH={home}", "QT_STYLE_OVERRIDE=vtrattack", f"VTR_ATTACK_OUT={attack_out}",
                   f"VTR_ATTACK_IFACE={ns.cap_if}", "PATH=/usr/bin:/bin"]
            # The sanitizers' settings of a sanitizer build (their suppressions of outside libraries).
            env += [f"{k}={v}" for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")]
            # Through a shell: setpriv itself keeps root's capabilities until its own exec.
            app = subprocess.Popen(ns.in_cap("setpriv", f"--reuid={uid}",
                                             f"--regid={grp.getgrnam('nogroup').gr_gid}", groups, *env,
                                             "sh", "-c", f"exec {installed_program}"),
                                   cwd=home, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            processes.append(app)
            window = wait_for(lambda: x11.find_window(dpy, TITLE), 20)
            if window is None:
                app.kill()
                raise AssertionError(f"the window did not appear: {app.communicate()}")
            return app, window

        def close(app, window, what):
            x11.close_window(dpy, window)
            try:
                out, err = app.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                app.kill()
                out, err = app.communicate()
            check(app.returncode == 0, f"{what}: the program ends with status 0 ({app.returncode}; {err.strip()[-300:]!r})")

        def rows_shown():
            match = re.search(r"Tráfico capturado: (\d+)", read(attack_out + ".status"))
            return int(match.group(1)) if match else 0

        # A member of the group.
        app, window = start(f"--groups={gid}")
        captured = wait_for(lambda: ns.send_udp_from_peer(PEER_ADDR, count=5) or rows_shown() > 0, 20, 0.2)
        check(captured, f"a member captures: the status bar shows {rows_shown()} rows "
                        f"({read(attack_out + '.status')!r})")
        held = {task: caps_of(f"/proc/{app.pid}/task/{task}/status") for task in os.listdir(f"/proc/{app.pid}/task")}
        bad = {t: c for t, c in held.items() if (c["CapPrm"], c["CapEff"], c["CapAmb"]) != (ZERO, ZERO, ZERO)}
        check(len(held) > 1 and not bad, f"no capability in any of the window's {len(held)} threads: {bad or 'none held'}")
        pid = helper_pid(app.pid)
        helper_caps = caps_of(f"/proc/{pid}/status") if pid else {}
        check(pid is not None and set(helper_caps.values()) == {ZERO},
              f"the helper holds no capability after its first packets: {helper_caps}")
        attack = read(attack_out)
        print("plugin's report:\n  " + attack.strip().replace("\n", "\n  "))
        check(re.search(r"^CapEff:\s+0+$", attack, re.M) is not None, "the plugin runs without a capability")
        check(re.search(r"^mtu (?!ok)", attack, re.M) is not None, "the plugin cannot change the MTU")
        check(re.search(r"^ambient (?!ok)", attack, re.M) is not None, "the plugin cannot raise an ambient capability")
        mtu = re.search(r"mtu (\d+)", run("ip", "-n", ns.cap, "link", "show", ns.cap_if).stdout)
        check(mtu is not None and mtu.group(1) == "1500", f"the interface's MTU is unchanged ({mtu and mtu.group(1)})")
        close(app, window, "member")

        # Someone outside the group: the program runs, the helper does not, and the window says why.
        app, window = start("--clear-groups")
        said = wait_for(lambda: "Sin permisos" in read(attack_out + ".status"), 20)
        message = read(attack_out + ".status")
        check(said and f"setcap cap_net_raw=ep {installed_helper}" in message and "grupo vantrel" in message,
              f"an outsider is told how to get the right to capture: {message!r}")
        check(app.poll() is None, "the window stays open")
        close(app, window, "outsider")
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.kill()
                process.wait()
        if "user" in made:
            run("userdel", user, check_status=False)
        if "group" in made:
            run("groupdel", group, check_status=False)
        ns.close()
        shutil.rmtree(priv_dir, ignore_errors=True)
        if home:
            shutil.rmtree(home, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""scripts/run-vantrel, which `make run` calls, on build directories of our own: the real
vantrel-geod, and in place of the program a stand-in that asks the service for a country through
the socket it is given (--geo-socket), writes down what it got and ends as each case says.

Usage: run_vantrel.py RUN_SCRIPT GEOD DATABASE
Cases that need another user (the squatter) report themselves skipped without root.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

RUN_SCRIPT, GEOD, DATABASE = (os.path.abspath(a) for a in sys.argv[1:4])

# The stand-in program. It writes its arguments to "args" (JSON). Its folder holds "steps": one
# word per line, done in order:
#   ask       the country of 8.8.8.8 through the socket, appended to "answers" (or "none")
#   stdin     what standard input holds, to its end, into "stdin"
#   wait      until a file "go" appears in its folder (then removes it)
#   kill-service   SIGKILL to the process answering on the socket (found by its credentials)
#   squat     as nobody, try to listen on the socket's path; "squat-result" says what happened
#   sleep     until a signal comes; "signalled" gets its number
#   exit N / killed
PROGRAM = f"""#!{sys.executable}
import json, os, signal, socket, struct, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
open(os.path.join(here, "args"), "w").write(json.dumps(args))
path = args[args.index("--geo-socket") + 1] if "--geo-socket" in args else None
open(os.path.join(here, "socket"), "w").write(path or "")
def note(name, text):
    with open(os.path.join(here, name), "a") as out:
        out.write(text + "\\n")
def ask():
    if not path:
        return "none"
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(2)
        s.connect(path)
        s.sendall(b"GET /json/8.8.8.8 HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n")
        data = b""
        while chunk := s.recv(4096):
            data += chunk
        return data.split(b"\\r\\n\\r\\n", 1)[1].decode() if b"\\r\\n\\r\\n" in data else "none"
    except OSError:
        return "none"
for step in open(os.path.join(here, "steps")).read().split("\\n"):
    word = step.split()
    if not word:
        continue
    if word[0] == "ask":
        note("answers", ask())
    elif word[0] == "stdin":
        open(os.path.join(here, "stdin"), "wb").write(sys.stdin.buffer.read())
    elif word[0] == "wait":
        go = os.path.join(here, "go")
        while not os.path.exists(go):
            time.sleep(0.05)
        os.remove(go)
    elif word[0] == "kill-service":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        pid = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
        s.close()
        os.kill(pid, signal.SIGKILL)
        # Until it is a zombie or reaped; reaping may happen between any two reads.
        while True:
            try:
                state = open(f"/proc/{{pid}}/stat").read().rsplit(")", 1)[1].split()[0]
            except (FileNotFoundError, ProcessLookupError):
                break
            if state == "Z":
                break
            time.sleep(0.05)
    elif word[0] == "squat":
        squatter = ("import os,socket,sys\\n"
                    "p=sys.argv[1]\\n"
                    "try:\\n"
                    "    os.unlink(p)\\n"
                    "except OSError:\\n"
                    "    pass\\n"
                    "s=socket.socket(socket.AF_UNIX)\\n"
                    "try:\\n"
                    "    s.bind(p); s.listen(); print('listening', flush=True)\\n"
                    "except OSError as e:\\n"
                    "    print('refused', e.errno, flush=True); sys.exit(0)\\n"
                    "c,_=s.accept(); c.recv(4096)\\n"
                    "c.sendall(b'HTTP/1.1 200 OK\\\\r\\\\nContent-Length: 24\\\\r\\\\n\\\\r\\\\n{{\\"countryCode\\":\\"KP\\"}}    ')\\n")
        proc = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "/usr/bin/python3", "-c", squatter, path], stdout=subprocess.PIPE, text=True)
        note("squat-result", proc.stdout.readline().strip())
        note("answers", ask())
        proc.kill()
        proc.wait()
    elif word[0] == "sleep":
        def record(number, frame):
            note("signalled", str(number))
            sys.exit(0)
        signal.signal(signal.SIGTERM, record)
        signal.signal(signal.SIGINT, record)
        note("sleeping", "yes")
        while True:
            signal.pause()
    elif word[0] == "killed":
        os.kill(os.getpid(), signal.SIGKILL)
    elif word[0] == "exit":
        sys.exit(int(word[1]))
"""

US = '"countryCode":"US"'


class Run:
    """One build folder with the stand-in program, and run-vantrel started on it."""

    def __init__(self, steps, socket_setting="/run/vantrel-geod/geod.sock", args=(), default_build=False,
                 stdin=None):
        """`args` follow the build folder on the script's command line; with `default_build` the
        script is given no folder and runs where ./build is the run's; `stdin`: a file to read."""
        self.dir = tempfile.mkdtemp(prefix="run-vantrel-test.")
        self.build = build = os.path.join(self.dir, "build")
        os.makedirs(os.path.join(build, "geo"))
        os.makedirs(os.path.join(build, "app"))
        with open(os.path.join(build, "CMakeCache.txt"), "w") as cache:
            cache.write(f"VANTREL_GEO_SOCKET:STRING={socket_setting}\nVANTREL_GEO_BASE_URL:STRING=http://localhost\n")
        with open(os.path.join(build, "geo", "vantrel-geod"), "w") as geod:
            geod.write(f'#!/bin/sh\nexec "{GEOD}" --database "{DATABASE}" "$@"\n')
        os.chmod(os.path.join(build, "geo", "vantrel-geod"), 0o755)
        program = os.path.join(build, "app", "vantrel")
        with open(program, "w") as out:
            out.write(PROGRAM)
        os.chmod(program, 0o755)
        with open(os.path.join(build, "app", "steps"), "w") as out:
            out.write("\n".join(steps) + "\n")
        self.log = open(os.path.join(self.dir, "log"), "w")
        # A session of its own: whatever the script leaves behind can be ended as a group.
        env = dict(os.environ)
        env.pop("XDG_RUNTIME_DIR", None)
        command = [RUN_SCRIPT] + ([] if default_build else [build]) + list(args)
        with open(stdin, "rb") if stdin else open(os.devnull, "rb") as given:
            self.script = subprocess.Popen(command, start_new_session=True, stdin=given, cwd=self.dir,
                                           stdout=self.log, stderr=subprocess.STDOUT, env=env)

    def file(self, name):
        path = os.path.join(self.build, "app", name)
        return open(path).read() if os.path.exists(path) else ""

    def args(self):
        """The program's arguments; None when it did not run."""
        text = self.file("args")
        return json.loads(text) if text else None

    def wait_for(self, name, text="", seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.file(name) and self.file(name):
                return True
            if self.script.poll() is not None:
                return text in self.file(name) and bool(self.file(name))
            time.sleep(0.05)
        return False

    def go(self):
        open(os.path.join(self.build, "app", "go"), "w").close()

    def answers(self):
        return self.file("answers").splitlines()

    def finish(self, seconds=30):
        try:
            self.script.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            pass
        return self.script.returncode

    def service_left(self):
        """What the run left of its service: its socket folder, or a process answering there."""
        path = self.file("socket")
        if not path:
            return ""
        if os.path.exists(os.path.dirname(path)):
            return f"{os.path.dirname(path)} still exists"
        return ""

    def close(self):
        try:
            os.killpg(self.script.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def check(name, failures, run):
    if failures:
        print(f"FAIL {name}: " + "; ".join(failures) + "\n" + open(os.path.join(run.dir, "log")).read())
        return False
    print(f"PASS {name}")
    return True


def ending_case(name, ending, expected_status):
    run = Run(["ask"] + [ending])
    try:
        status = run.finish()
        failures = []
        if status != expected_status:
            failures.append(f"exit status {status}, expected {expected_status}")
        if not run.answers() or US not in run.answers()[0]:
            failures.append(f"the program got {run.answers()!r}")
        private = os.path.dirname(run.file("socket"))
        if left := run.service_left():
            failures.append(left)
        if not private.startswith("/tmp/vantrel-geod."):
            failures.append(f"the socket {run.file('socket')!r} is not in a folder of the run's own")
        return check(name, failures, run)
    finally:
        run.close()


def other_service_case():
    run = Run(["ask", "exit 0"], socket_setting="")
    try:
        failures = []
        if (status := run.finish()) != 0:
            failures.append(f"exit status {status}")
        if run.file("socket") != "" or run.answers() != ["none"]:
            failures.append(f"the program was given a socket: {run.file('socket')!r}, {run.answers()!r}")
        return check("built for another service", failures, run)
    finally:
        run.close()


def private_folder_case():
    """The socket's folder is the run's own: mode 0700, owned by the user who started it."""
    run = Run(["ask", "wait", "exit 0"])
    try:
        failures = []
        if not run.wait_for("answers"):
            failures.append("the program did not ask")
        else:
            info = os.stat(os.path.dirname(run.file("socket")))
            if info.st_mode & 0o777 != 0o700 or info.st_uid != os.geteuid():
                failures.append(f"folder mode {oct(info.st_mode & 0o777)}, owner {info.st_uid}")
        run.go()
        run.finish()
        return check("the socket's folder is private", failures, run)
    finally:
        run.close()


def squatter_case():
    """With the service stopped, another user cannot answer in its place."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        print("SKIP the squatter: needs root and setpriv to act as another user")
        return None
    run = Run(["ask", "kill-service", "squat", "exit 0"])
    try:
        failures = []
        run.finish()
        answers = run.answers()
        if len(answers) != 2 or US not in answers[0]:
            failures.append(f"answers {answers!r}")
        elif answers[1] != "none":
            failures.append(f"after the service stopped the program got {answers[1]!r}")
        if not run.file("squat-result").startswith("refused"):
            failures.append(f"the squatter: {run.file('squat-result')!r}")
        return check("the squatter", failures, run)
    finally:
        run.close()


def two_runs_case():
    """Two runs at once: each its own service; the first ending leaves the second's answering."""
    first = Run(["ask", "wait", "exit 0"])
    second = Run(["ask", "wait", "ask", "ask", "exit 0"])
    try:
        failures = []
        if not (first.wait_for("answers") and second.wait_for("answers")):
            failures.append("the programs did not ask")
        if first.file("socket") == second.file("socket"):
            failures.append("both runs use the same socket")
        first.go()
        if first.finish() != 0:
            failures.append("the first run did not end well")
        second.go()
        second.finish()
        if second.answers() != second.answers()[:1] * 3 or US not in second.file("answers"):
            failures.append(f"the second program got {second.answers()!r} after the first ended")
        if second.script.returncode != 0:
            failures.append(f"the second run ended with {second.script.returncode}")
        return check("two runs at once", failures, second)
    finally:
        first.close()
        second.close()


# Arguments a shell would split, expand or drop if the script passed them on carelessly.
AWKWARD_ARGS = ["-r", "my capture.pcap", "--ipv6", "-f", "udp port 53 and host '192.0.2.1'", "--export", "-",
                "$HOME", "*", "", "a\nb", "-platform", "offscreen"]


def arguments_case(name, socket_setting, args, default_build=False):
    """Every argument after the build folder reaches the program as given, after the socket of
    the run's own service when there is one."""
    run = Run(["ask", "exit 0"], socket_setting=socket_setting, args=args, default_build=default_build)
    try:
        failures = []
        if (status := run.finish()) != 0:
            failures.append(f"exit status {status}")
        got = run.args()
        own_socket = socket_setting and "--geo-socket" not in args
        expected = (["--geo-socket", run.file("socket")] if own_socket else []) + list(args)
        if got != expected:
            failures.append(f"the program got {got!r}, expected {expected!r}")
        if own_socket and (not run.answers() or US not in run.answers()[0]):
            failures.append(f"the run's own service did not answer: {run.answers()!r}")
        if own_socket and (left := run.service_left()):
            failures.append(left)
        return check(name, failures, run)
    finally:
        run.close()


def stdin_case():
    """-r - reads the standard input the script was given, also beside the run's service."""
    data = bytes(range(256)) * 64
    with tempfile.NamedTemporaryFile() as given:
        given.write(data)
        given.flush()
        run = Run(["stdin", "exit 0"], args=["-r", "-"], stdin=given.name)
        try:
            failures = []
            if (status := run.finish()) != 0:
                failures.append(f"exit status {status}")
            path = os.path.join(run.build, "app", "stdin")
            got = open(path, "rb").read() if os.path.exists(path) else None
            if got != data:
                failures.append(f"the program read {len(got) if got is not None else 'nothing'} bytes of {len(data)}")
            return check("standard input reaches the program", failures, run)
        finally:
            run.close()


def signal_case(name, number, expected_status):
    run = Run(["ask", "sleep"])
    try:
        failures = []
        if not run.wait_for("sleeping"):
            failures.append("the program did not start")
        if run.script.poll() is None:
            os.kill(run.script.pid, number)
        status = run.finish(seconds=10)
        if status is None:
            failures.append("the script did not end within 10 s of the signal")
        elif status != expected_status:
            failures.append(f"exit status {status}, expected {expected_status}")
        if run.file("signalled").strip() not in (str(int(signal.SIGTERM)), str(number)):
            failures.append(f"the program was not told: {run.file('signalled')!r}")
        if left := run.service_left():
            failures.append(left)
        return check(name, failures, run)
    finally:
        run.close()


def main():
    results = [
        ending_case("program ends well", "exit 0", 0),
        ending_case("program fails", "exit 3", 3),
        ending_case("program killed", "killed", 128 + signal.SIGKILL),
        other_service_case(),
        private_folder_case(),
        two_runs_case(),
        signal_case("TERM to the script", signal.SIGTERM, 143),
        signal_case("INT to the script", signal.SIGINT, 130),
        squatter_case(),
        arguments_case("arguments reach the program", "/run/vantrel-geod/geod.sock", AWKWARD_ARGS),
        arguments_case("arguments reach a program built for another service", "", AWKWARD_ARGS),
        arguments_case("an option first: the default build folder", "/run/vantrel-geod/geod.sock",
                       ["-r", "x.pcap", "--export", "o.csv"], default_build=True),
        arguments_case("the program's own --geo-socket: no service started", "/run/vantrel-geod/geod.sock",
                       ["-r", "x.pcap", "--geo-socket", "/tmp/elsewhere.sock"]),
        stdin_case(),
    ]
    ran = [r for r in results if r is not None]
    print(f"{ran.count(True)} passed, {ran.count(False)} failed, {results.count(None)} skipped")
    sys.exit(0 if all(ran) else 1)


if __name__ == "__main__":
    main()

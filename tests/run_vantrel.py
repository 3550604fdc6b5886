#!/usr/bin/env python3
"""scripts/run-vantrel, which `make run` calls, on a build directory of our own: the real
vantrel-geod built for a fixed port, and in place of the program a stand-in that asks the service
for a country, writes down what it got and ends as each case says.

Usage: run_vantrel.py RUN_SCRIPT GEOD PORT
Exit status 77 (skipped) when something else holds the port.
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

RUN_SCRIPT, GEOD, PORT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), int(sys.argv[3])
LOCAL_BASE = f"http://127.0.0.1:{PORT}"

# The stand-in program: the country of 8.8.8.8 from the port (or "none"), then the case's ending.
PROGRAM = f"""#!{sys.executable}
import os, signal, sys, urllib.request
try:
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({{}}))
    answer = opener.open("http://127.0.0.1:{PORT}/json/8.8.8.8", timeout=2).read().decode()
except OSError:
    answer = "none"
open(os.path.join(os.path.dirname(__file__), "answer"), "w").write(answer)
ending = open(os.path.join(os.path.dirname(__file__), "ending")).read()
if ending == "killed":
    os.kill(os.getpid(), signal.SIGKILL)
sys.exit(int(ending))
"""


def port_open():
    try:
        socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
        return True
    except OSError:
        return False


def make_build(directory, base_url):
    os.makedirs(os.path.join(directory, "geo"))
    os.makedirs(os.path.join(directory, "app"))
    with open(os.path.join(directory, "CMakeCache.txt"), "w") as cache:
        cache.write(f"VANTREL_GEOD_PORT:STRING={PORT}\nVANTREL_GEO_BASE_URL:STRING={base_url}\n")
    os.symlink(GEOD, os.path.join(directory, "geo", "vantrel-geod"))
    program = os.path.join(directory, "app", "vantrel")
    with open(program, "w") as out:
        out.write(PROGRAM)
    os.chmod(program, 0o755)


def run_case(name, base_url, ending, expected_status, service_already_running):
    with tempfile.TemporaryDirectory() as directory:
        make_build(directory, base_url)
        with open(os.path.join(directory, "app", "ending"), "w") as out:
            out.write(ending)
        own_service = None
        script = None
        try:
            if service_already_running:
                own_service = subprocess.Popen([GEOD], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                own_service.stdout.readline()
            # A session of its own: whatever the script leaves behind can be ended as a group. Its
            # output goes to a file, which a service left running cannot hold open the way it would a pipe.
            log_path = os.path.join(directory, "log")
            with open(log_path, "w") as log:
                script = subprocess.Popen([RUN_SCRIPT, directory], start_new_session=True, stdin=subprocess.DEVNULL,
                                          stdout=log, stderr=subprocess.STDOUT)
            try:
                script.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
            output = open(log_path).read()
            answer_file = os.path.join(directory, "app", "answer")
            answer = open(answer_file).read() if os.path.exists(answer_file) else "(the program did not run)"

            failures = []
            if script.returncode is None:
                failures.append("the script did not end within 30 s")
            elif script.returncode != expected_status:
                failures.append(f"exit status {script.returncode}, expected {expected_status}")
            wants_country = base_url == LOCAL_BASE
            if wants_country != ('"countryCode":"US"' in answer):
                failures.append(f"the program got {answer!r}")
            if service_already_running and "cannot listen" in output:
                failures.append("the script started a second service")
            if port_open() != service_already_running:
                failures.append("the service is " + ("gone" if service_already_running else "still running"))
            if failures:
                print(f"FAIL {name}: " + "; ".join(failures) + "\n" + output)
                return False
            print(f"PASS {name}")
            return True
        finally:
            if script is not None:
                try:
                    os.killpg(script.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if own_service is not None:
                own_service.terminate()
                own_service.wait(timeout=10)


def main():
    if port_open():
        print(f"SKIP: something else listens on 127.0.0.1:{PORT}")
        sys.exit(77)
    cases = [
        # name, base address, how the program ends, exit status of the script, service running before
        ("program ends well", LOCAL_BASE, "0", 0, False),
        ("program fails", LOCAL_BASE, "3", 3, False),
        ("program killed", LOCAL_BASE, "killed", 128 + signal.SIGKILL, False),
        ("service already answering", LOCAL_BASE, "0", 0, True),
        ("built for another service", "http://geo.vantrel.invalid", "0", 0, False),
    ]
    results = [run_case(*case) for case in cases]
    print(f"{results.count(True)} passed, {results.count(False)} failed")
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()

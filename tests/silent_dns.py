#!/usr/bin/env python3
"""Runs test_silent_dns in a network namespace of its own whose /etc/resolv.conf names a name
server on 127.0.0.1, where the test keeps a socket that never answers. The namespace and its
/etc/netns entry are removed on every way out.

Usage: silent_dns.py TEST_PROGRAM
Exit status 77 (skipped) without root or iproute2.
"""

import os
import re
import shutil
import subprocess
import sys

RESOLV_CONF = """# vantrel silent name server: queries reach a socket of the test that reads none
nameserver 127.0.0.1
options timeout:5 attempts:2
"""


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(77)


def main():
    test = sys.argv[1]
    if os.geteuid() != 0:
        skip("creating a network namespace needs root")
    if shutil.which("ip") is None:
        skip("iproute2 (ip) is not installed")

    name = f"vtr-dns-{os.getpid()}"
    netns_etc = "/etc/netns"
    made_netns_etc = not os.path.isdir(netns_etc)
    namespace_etc = os.path.join(netns_etc, name)
    created = False
    try:
        added = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
        if added.returncode != 0:
            skip(f"cannot create a network namespace: {added.stderr.strip()}")
        created = True
        # Entering it remounts / (fails in a chroot whose root is not a mount point).
        entered = subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], capture_output=True, text=True)
        if entered.returncode != 0:
            skip(f"cannot enter a network namespace: {entered.stderr.strip()}")
        os.makedirs(namespace_etc)
        with open(os.path.join(namespace_etc, "resolv.conf"), "w") as out:
            out.write(RESOLV_CONF)

        run = subprocess.run(["ip", "netns", "exec", name, test], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=120)
        print(run.stdout, end="")
        totals = re.search(r"^Totals: (\d+) passed, (\d+) failed, (\d+) skipped", run.stdout, re.MULTILINE)
        # A test that skipped inside the prepared namespace did not look at what it should.
        if run.returncode != 0 or not totals or int(totals.group(1)) == 0 or int(totals.group(3)) != 0:
            print("FAIL: test_silent_dns did not pass in the prepared namespace")
            sys.exit(1)
    finally:
        if created:
            subprocess.run(["ip", "netns", "del", name], check=False)
        shutil.rmtree(namespace_etc, ignore_errors=True)
        if made_netns_etc:
            try:
                os.rmdir(netns_etc)
            except OSError:
                pass


if __name__ == "__main__":
    main()

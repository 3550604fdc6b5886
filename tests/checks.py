"""What the Python tests share: PASS/FAIL lines with a count, the skip status CTest knows, a
command whose own message is kept, and a wait for a state."""

import subprocess
import sys
import time

failures = 0

# Words in a program's standard error that mean it ended badly, whatever its exit status.
BAD_ENDINGS = ("QThread: Destroyed", "runtime error", "AddressSanitizer", "Aborted")


def check(ok, what):
    global failures
    print(("PASS" if ok else "FAIL") + ": " + what)
    if not ok:
        failures += 1


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(77)


def run(*args, check_status=True):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check_status and done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} exited with {done.returncode}: {done.stderr.strip()}")
    return done


def wait_for(predicate, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def finish():
    print(f"{'FAILED' if failures else 'passed'}: {failures} failure(s)")
    sys.exit(1 if failures else 0)

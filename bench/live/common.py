"""What every part of the live benchmark shares: where things are, the timing limits of a run,
failures, logging, and the processes it starts (each ended on every way out)."""

import contextlib
import ctypes
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"  # Debian's, which has python3-xlib

VANTREL_SIZE = (1250, 800)   # the program's window; Wireshark's is made the same
WARMUP_FRAMES = 64           # 4 per source address: makes the 16 country lookups before the burst
MAX_DRAIN = 60.0             # seconds after the burst we wait for the table to catch up
STABLE = 1.0                 # the count must not change for this long to count as caught up
AFTER_WINDOW = 2.0           # "after the burst" latency window
TAG = f"vtrlive-{os.getpid()}"


class Abort(Exception):
    """Set-up or a run failed; the message says why."""


class Interrupted(BaseException):
    """A signal asked us to stop: no run may swallow it, every clean-up still runs."""


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def run(*args, check=True, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    if check and result.returncode != 0:
        raise Abort(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


# ---------------------------------------------------------------------------------------------
# Processes: each in a session of its own so that a Ctrl-C reaches only us and we end them in
# order; each dies with us if we are killed outright.

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Processes:
    def __init__(self):
        self.started = []

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, start_new_session=True, preexec_fn=_die_with_parent, **kwargs)
        self.started.append(process)
        return process

    def stop(self, process, grace=0.0, sig=signal.SIGTERM):
        """Ends the process and everything in its session (dumpcap under Wireshark, for one).
        Once only: a group id is never signalled after we have let it go."""
        if process not in self.started:
            return
        if process.poll() is None and grace > 0:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, sig)
            with contextlib.suppress(subprocess.TimeoutExpired):
                process.wait(grace)
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(process.pid, signal.SIGKILL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            process.wait(10)
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream:
                with contextlib.suppress(OSError):
                    stream.close()
        self.started.remove(process)

    def stop_all(self):
        for process in reversed(list(self.started)):
            self.stop(process)


PROCS = Processes()

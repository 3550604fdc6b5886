"""The figures of a run: CPU, memory and idleness read from /proc, and what is computed from them."""

import contextlib
import os
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


# /proc readings

def thread_ticks(pid):
    """{tid: (name, utime+stime in ticks)} for every thread of pid."""
    threads = {}
    with contextlib.suppress(FileNotFoundError, ProcessLookupError):
        for tid in os.listdir(f"/proc/{pid}/task"):
            with contextlib.suppress(FileNotFoundError, ProcessLookupError):
                with open(f"/proc/{pid}/task/{tid}/stat") as stat:
                    text = stat.read()
                name = text[text.index("(") + 1:text.rindex(")")]
                fields = text[text.rindex(")") + 2:].split()
                threads[int(tid)] = (name, int(fields[11]) + int(fields[12]))
    return threads


def process_ticks(pid):
    """utime+stime of the whole process (all its threads), in ticks."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            text = stat.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


def machine_ticks():
    """(idle, total) ticks of all CPUs, from the first line of /proc/stat."""
    with open("/proc/stat") as stat:
        values = [int(v) for v in stat.readline().split()[1:]]
    return values[3] + values[4], sum(values[:8])


def idle_share(before, after):
    return (after[0] - before[0]) / max(after[1] - before[1], 1)


def settle(limit=10.0, wanted=0.9):
    """Waits (up to `limit` s) until the machine is quiet: at least `wanted` of all CPU time idle
    over half a second. Returns the last share seen, so a busy machine shows in the notes."""
    deadline = time.monotonic() + limit
    while True:
        before = machine_ticks()
        time.sleep(0.5)
        share = idle_share(before, machine_ticks())
        if share >= wanted or time.monotonic() >= deadline:
            return share


def children_named(parent, name):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
            comm = text[text.index("(") + 1:text.rindex(")")]
            ppid = int(text[text.rindex(")") + 2:].split()[1])
            if ppid == parent and comm == name:
                found.append(int(entry))
    return found


def traffic_fields(traffic, before, after):
    return {"sent": traffic["sent"], "achieved": traffic["rate"], "retries": traffic["retries"],
            "sender_cpu": traffic["cpu"],
            "delivered": after["packets"] - before["packets"], "veth_dropped": after["dropped"] - before["dropped"]}


def contention(machine_a, machine_b, xvfb_a, xvfb_b, seconds):
    """What else used the two cores during the burst: the X server, and how much was left idle."""
    xvfb = (xvfb_b - xvfb_a) / CLK_TCK / seconds if xvfb_a is not None and xvfb_b is not None else None
    return {"xvfb_cpu": xvfb, "idle": idle_share(machine_a, machine_b)}


def cpu_seconds(ticks_a, ticks_b, tid):
    """CPU time of one thread between two readings; None if it was gone at either."""
    if tid not in ticks_a or tid not in ticks_b:
        return None
    return (ticks_b[tid][1] - ticks_a[tid][1]) / CLK_TCK


def cpu_share(ticks_a, ticks_b, tid, seconds):
    used = cpu_seconds(ticks_a, ticks_b, tid)
    return used / seconds if used is not None and seconds > 0 else None


def per_item(seconds, items):
    """Microseconds per item."""
    return seconds / items * 1e6 if seconds is not None and items and items > 0 else None


def busiest_other_thread(ticks_a, ticks_b, main_tid):
    best, best_name, best_used = None, "", -1
    for tid, (name, used) in ticks_b.items():
        if tid == main_tid or tid not in ticks_a:
            continue
        delta = used - ticks_a.get(tid, (name, 0))[1]
        if delta > best_used:
            best, best_name, best_used = tid, name, delta
    return best, best_name

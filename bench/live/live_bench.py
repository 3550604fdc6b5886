#!/usr/bin/env python3
"""Live benchmark: the real program under Xvfb, fed paced traffic through a veth pair in network
namespaces of its own, measured beside Wireshark's Qt GUI and tcpdump on the same traffic.

Run it through `scripts/bench --live [options]`; bench/live/README.md says what each figure is.
Needs root (namespaces, capture rights). Everything it creates is removed on every way out.
"""

import argparse
import contextlib
import datetime
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from common import PROCS, PYTHON, REPO, TAG, Abort, HERE, Interrupted, log, run
from listen import measure_listens
from program import build_program, measure_pause, measure_vantrel, validate
from references import measure_tcpdump, measure_wireshark
from tables import details, filter_table, fmt_rate, ipfix_table, listen_table, notes, tables
from traffic import CAPTURE_FILTER, FILTER_EVERY, Network, remove_leftovers


# ---------------------------------------------------------------------------------------------
# Set-up: tools, builds

def build_tools(workdir):
    tools = {"sender": os.path.join(workdir, "sender"), "probe": os.path.join(workdir, "status_probe.so")}
    run("cc", "-O2", "-Wall", "-o", tools["sender"], os.path.join(HERE, "sender.c"))
    flags = run("pkg-config", "--cflags", "Qt6Widgets").stdout.split()
    libs = run("pkg-config", "--libs", "Qt6Core").stdout.split()
    run("c++", "-O2", "-std=c++17", "-shared", "-fPIC", *flags, "-o", tools["probe"],
        os.path.join(HERE, "status_probe.cpp"), *libs, "-ldl")
    return tools


# ---------------------------------------------------------------------------------------------

class Context:
    pass


def parse_sources(values):
    sources = []
    for value in values or [REPO]:
        label, _, path = value.rpartition("=") if "=" in value else ("", "", value)
        path = os.path.abspath(path)
        if not os.path.isfile(os.path.join(path, "CMakeLists.txt")):
            raise Abort(f"{path} is not a source tree of the program (no CMakeLists.txt)")
        label = label or os.path.basename(path.rstrip("/")) or path
        if any(label == other for other, _ in sources):
            label = f"{label}#{len(sources) + 1}"
        sources.append((label, path))
    return sources


def tree_version(tree):
    """Which commit the tree is at, and whether it has uncommitted changes; read-only for git."""
    env = dict(os.environ, GIT_OPTIONAL_LOCKS="0")  # never rewrite someone else's index
    commit = run("git", "-C", tree, "rev-parse", "--short", "HEAD", check=False, env=env).stdout.strip()
    if not commit:
        return ""
    changed = run("git", "-C", tree, "status", "--porcelain", "--untracked-files=no", check=False, env=env).stdout
    return f" at {commit}" + (" + uncommitted changes" if changed.strip() else "")


def preflight(only):
    if os.geteuid() != 0:
        raise Abort("needs root: it creates network namespaces and captures packets (run it with sudo)")
    needed = ["ip", "Xvfb", "cc", "c++", "pkg-config", "cmake", "ninja", "nice"]
    needed += [tool for tool in ("wireshark", "tcpdump") if tool in only]
    missing = [tool for tool in needed if not shutil.which(tool)]
    if missing:
        raise Abort(f"missing tools: {', '.join(missing)} (scripts/install-deps --live-bench installs them)")
    try:
        import Xlib  # noqa: F401
    except ImportError:
        raise Abort("python3-xlib is not installed for /usr/bin/python3 (scripts/install-deps --live-bench)")
    probe = f"{TAG}-probe"
    result = run("ip", "netns", "add", probe, check=False)
    if result.returncode != 0:
        raise Abort(f"cannot create network namespaces here: {result.stderr.strip()}")
    run("ip", "netns", "del", probe, check=False)


def attempt(program, rate, measure, *args):
    """One run; a failure is logged and kept as its result, so that it does not lose the others.
    Returns (result, whether it ran)."""
    try:
        return measure(*args), True
    except Exception as failure:
        log(f"  failed: {failure!r}" if not isinstance(failure, Abort) else f"  failed: {failure}")
        return {"program": program, "rate": rate, "error": str(failure)[:300]}, False


def measure_filters(ctx, only, programs, labels, rate, seconds):
    """The capture-filter runs at `rate` on the mix in which one frame in FILTER_EVERY is marked:
    tcpdump without and with the filter, Wireshark with it, and each program without and with it.
    Returns {label: [(row title, result, kind)]} for filter_table (the references alone under
    "references" when no program is measured), and whether every run ran."""
    quoted = f"-f '{CAPTURE_FILTER}'"
    plans = []
    if "tcpdump" in only:
        plans += [("tcpdump, no filter (floor)", "tcpdump", measure_tcpdump, (ctx, rate, seconds, FILTER_EVERY)),
                  (f"tcpdump {quoted} (floor)", "tcpdump", measure_tcpdump,
                   (ctx, rate, seconds, FILTER_EVERY, CAPTURE_FILTER))]
    if "wireshark" in only:
        plans.append((f"Wireshark {quoted}", "wireshark", measure_wireshark,
                      (ctx, rate, seconds, FILTER_EVERY, CAPTURE_FILTER)))
    references, ok = [], True
    for title, kind, measure, args in plans:
        log(f"{title} at {fmt_rate(rate)}, one frame in {FILTER_EVERY} marked")
        result, ran = attempt(kind, rate, measure, *args)
        references.append((title, result, kind))
        ok = ok and ran
    runs = {}
    for label in labels:
        runs[label] = []
        for title, capture_filter in (("no filter", None), (quoted, CAPTURE_FILTER)):
            log(f"{label} with {title} at {fmt_rate(rate)}, one frame in {FILTER_EVERY} marked")
            result, ran = attempt(label, rate, measure_vantrel, ctx, label, programs[label], rate, seconds,
                                  FILTER_EVERY, capture_filter)
            runs[label].append((title, result, "ours"))
            ok = ok and ran
        runs[label] += references
    if not labels:
        runs["references"] = references
    return runs, ok


IPFIX_RUNS = (("no export", None), ("--ipfix udp://127.0.0.1 (flows)", "flows"),
              ("--ipfix udp://127.0.0.1 --ipfix-packets", "packets"))


def measure_ipfix(ctx, only, programs, labels, rate, seconds):
    """The IPFIX runs at `rate`: each program without the export, with --ipfix and with --ipfix
    --ipfix-packets, to a UDP sink that only reads, each in a fresh process; tcpdump once as the
    floor. Returns {label: [(row title, result, kind)]} for ipfix_table, and whether every run ran."""
    reference, ok = None, True
    if "tcpdump" in only:
        log(f"tcpdump at {fmt_rate(rate)}, the floor of the IPFIX runs")
        reference, ok = attempt("tcpdump", rate, measure_tcpdump, ctx, rate, seconds)
    runs = {}
    for label in labels:
        runs[label] = []
        for title, mode in IPFIX_RUNS:
            log(f"{label}, {title}, at {fmt_rate(rate)}")
            result, ran = attempt(label, rate, measure_vantrel, ctx, label, programs[label], rate, seconds, 0, None,
                                  mode)
            runs[label].append((title, result, "ours"))
            ok = ok and ran
        if reference is not None:
            runs[label].append(("tcpdump (floor: capture alone)", reference, "tcpdump"))
    return runs, ok


def port_number(text):
    value = int(text)
    if not 1024 <= value <= 65535:
        raise argparse.ArgumentTypeError("a port from 1024 to 65535")
    return value


def main():
    parser = argparse.ArgumentParser(
        prog="scripts/bench --live",
        description="Live benchmark of the real program under Xvfb, beside Wireshark and tcpdump.")
    parser.add_argument("--source", action="append", metavar="[LABEL=]DIR",
                        help="source tree to build and measure (default: this repository); give it twice, "
                             "e.g. --source before=DIR --source after=DIR, for one table each")
    parser.add_argument("--rates", default="5000,50000,100000,200000,400000",
                        help="offered rates in frames per second, comma-separated")
    parser.add_argument("--seconds", type=float, default=10.0, help="burst length")
    parser.add_argument("--only", default="ours,wireshark,tcpdump",
                        help="programs to measure, comma-separated from ours, wireshark, tcpdump")
    parser.add_argument("--pause-rate", type=int, default=200000,
                        help="rate of the separate burst in which PAUSAR is clicked (0: skip)")
    parser.add_argument("--filter-rate", type=int, default=400000,
                        help=f"rate of the capture-filter runs, in which one frame in {FILTER_EVERY} passes the "
                             "filter: each program without and with -f (0: skip)")
    parser.add_argument("--ipfix-rate", type=int, default=400000,
                        help="rate of the IPFIX runs: each program without --ipfix, with it (flows) and with "
                             "--ipfix-packets, to a UDP sink that only reads (0: skip)")
    parser.add_argument("--ipfix", action="store_true",
                        help="only the IPFIX runs (and tcpdump as their floor): no rates table, PAUSAR or "
                             "capture-filter runs")
    parser.add_argument("--listen-rate", type=int, default=400000,
                        help="rate of the IPFIX collector runs, in records per second: each program with "
                             "--ipfix-listen, window shown, on packet records and on flow records, beside nfcapd "
                             "(0: skip)")
    parser.add_argument("--ipfix-listen", action="store_true",
                        help="only the IPFIX collector runs (with --ipfix, the export runs as well)")
    parser.add_argument("--summary", action="store_true",
                        help="the program's runs open its \"Resumen\" window (Ctrl+R) before the burst")
    parser.add_argument("--validate", action="store_true",
                        help="only check the rows probe against a known count and exit")
    parser.add_argument("--geo-port", type=port_number, default=47801, metavar="PORT",
                        help="port of the local country-lookup stand-in, built into the program")
    options = parser.parse_args()

    only = {item.strip() for item in options.only.split(",") if item.strip()}
    if not only or only - {"ours", "wireshark", "tcpdump"}:
        parser.error("--only takes ours, wireshark and/or tcpdump")
    rates = [int(float(item)) for item in options.rates.split(",") if item.strip()]
    if not rates or min(rates) <= 0 or options.seconds <= 0:
        parser.error("rates and seconds must be positive")
    if options.pause_rate < 0 or options.filter_rate < 0 or options.ipfix_rate < 0:
        parser.error("--pause-rate, --filter-rate and --ipfix-rate take a rate, or 0 to skip their runs")
    if options.listen_rate < 0:
        parser.error("--listen-rate takes a rate, or 0 to skip the collector runs")
    if options.ipfix_listen:
        if options.listen_rate == 0 or "ours" not in only:
            parser.error("--ipfix-listen runs the program at --listen-rate: it needs a rate and ours in --only")
        # Only the collector runs (and the export runs when --ipfix asks for them too).
        rates, options.pause_rate, options.filter_rate = [], 0, 0
        options.ipfix_rate = options.ipfix_rate if options.ipfix else 0
        only.discard("wireshark")
        if not options.ipfix:
            only.discard("tcpdump")  # the floor of the collector runs is nfcapd
    elif options.ipfix:
        options.listen_rate = 0
    if options.ipfix:
        if options.ipfix_rate == 0 or "ours" not in only:
            parser.error("--ipfix runs the program at --ipfix-rate: it needs a rate and ours in --only")
        # Only the IPFIX runs; Wireshark has no part in them.
        rates, options.pause_rate, options.filter_rate = [], 0, 0
        only.discard("wireshark")
    if options.validate:
        only = {"ours"}

    exit_status = 0
    with contextlib.ExitStack() as cleanup:
        cleanup.callback(PROCS.stop_all)
        preflight(only)
        remove_leftovers()
        sources = parse_sources(options.source) if "ours" in only else []

        workdir = tempfile.mkdtemp(prefix=f"{TAG}-")
        cleanup.callback(shutil.rmtree, workdir, True)
        ctx = Context()
        ctx.workdir = workdir
        ctx.summary = options.summary
        # Qt's runtime folder, inside ours, so that nothing is left in /tmp.
        ctx.runtime = os.path.join(workdir, "runtime")
        os.mkdir(ctx.runtime, 0o700)
        ctx.tools = build_tools(workdir)
        programs = {label: build_program(tree, options.geo_port, workdir, label) for label, tree in sources}

        ctx.net = cleanup.enter_context(Network())
        cleanup.callback(PROCS.stop_all)  # what runs in the namespaces ends before they go
        geo_script = os.path.join(REPO, "tests", "geo_server.py")
        if not os.path.isfile(geo_script) and sources:
            geo_script = os.path.join(sources[0][1], "tests", "geo_server.py")
        geo = PROCS.start(ctx.net.in_cap(PYTHON, geo_script, "--port", str(options.geo_port)),
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if geo.stdout.readline().strip() != str(options.geo_port):
            raise Abort("the country-lookup stand-in did not start")

        facts = [f"{options.seconds:g} s bursts of 60-byte UDP frames from 16 addresses",
                 f"kernel {os.uname().release}", f"{os.cpu_count()} CPUs"]
        if options.summary:
            facts.append("the program's \"Resumen\" window open during each burst")
        if options.ipfix_rate and "ours" in only:
            facts.append(f"IPFIX runs at {fmt_rate(options.ipfix_rate)}")
        if options.listen_rate and "ours" in only:
            facts.append(f"IPFIX collector runs at {fmt_rate(options.listen_rate).replace('/s', ' records/s')}")
        if "wireshark" in only:
            facts.append(run("wireshark", "--version", check=False).stdout.splitlines()[0])
        header = [f"Live benchmark, {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}: " + "; ".join(facts), ""]
        for label, tree in sources:
            header.append(f"- {label}: {tree}{tree_version(tree)}")
        header += [""] if sources else []
        validations = []
        valid = {}
        for label, program in programs.items():
            log(f"checking the rows probe on {label}")
            try:
                ok, text = validate(ctx, label, program)
            except Abort as failure:
                ok, text = False, f"rows probe check ({label}): failed: {failure}"
            valid[label] = ok
            validations.append(text)
            log(text)
        if options.validate:
            print("\n".join(validations))
            return 0 if all(valid.values()) else 1

        results, pauses = {}, {}
        order = [p for p in ("tcpdump", "wireshark") if p in only] + [label for label in programs if valid[label]]
        for label in programs:
            if not valid[label]:
                exit_status = 1
        for rate in rates:
            for program in order:
                log(f"{program} at {fmt_rate(rate)} for {options.seconds:g} s")
                if program == "tcpdump":
                    measure, args = measure_tcpdump, (ctx, rate, options.seconds)
                elif program == "wireshark":
                    measure, args = measure_wireshark, (ctx, rate, options.seconds)
                else:
                    measure, args = measure_vantrel, (ctx, program, programs[program], rate, options.seconds)
                results[(program, rate)], ran = attempt(program, rate, measure, *args)
                exit_status = exit_status if ran else 1
        if options.pause_rate:
            for label in programs:
                if not valid[label]:
                    continue
                log(f"{label}: PAUSAR clicked mid-burst at {fmt_rate(options.pause_rate)}")
                pauses[label], ran = attempt(label, options.pause_rate, measure_pause, ctx, label, programs[label],
                                             options.pause_rate, options.seconds)
                exit_status = exit_status if ran else 1
        filter_runs = {}
        if options.filter_rate:
            measured = [label for label in programs if valid[label]]
            filter_runs, ran = measure_filters(ctx, only, programs, measured, options.filter_rate, options.seconds)
            exit_status = exit_status if ran else 1
        ipfix_runs = {}
        if options.ipfix_rate and programs:
            measured = [label for label in programs if valid[label]]
            ipfix_runs, ran = measure_ipfix(ctx, only, programs, measured, options.ipfix_rate, options.seconds)
            exit_status = exit_status if ran else 1
        listen_runs = {}
        if options.listen_rate and programs:
            measured = [label for label in programs if valid[label]]
            listen_runs, ran = measure_listens(ctx, programs, measured, options.listen_rate, options.seconds, attempt)
            exit_status = exit_status if ran else 1

        out = header + validations + [""]
        labels = [label for label in programs if valid[label]] or ["references"]
        for label in labels:
            if rates:
                out += tables(label, rates, results, pauses, options.pause_rate) + [""]
            elif ipfix_runs.get(label) or listen_runs.get(label):
                out += [f"### {label}", ""]
            if options.filter_rate and filter_runs.get(label):
                out += filter_table(options.filter_rate, 100 / FILTER_EVERY, filter_runs[label]) + [""]
            if ipfix_runs.get(label):
                out += ipfix_table(options.ipfix_rate, ipfix_runs[label]) + [""]
            if listen_runs.get(label):
                out += listen_table(options.listen_rate, listen_runs[label]) + [""]
        if rates:
            out += details(order, rates, results)
        # The references' runs are shared by every tree's table: noted once.
        filtered = {id(r): (f"{label}, {title}" if kind == "ours" else title, options.filter_rate, r)
                    for label, rows in filter_runs.items() for title, r, kind in rows}
        filtered.update({id(r): (f"{label}, {title}" if kind == "ours" else title, options.ipfix_rate, r)
                         for label, rows in ipfix_runs.items() for title, r, kind in rows})
        filtered.update({id(r): (f"{label}, {title}" if kind == "ours" else title, options.listen_rate, r)
                         for label, rows in listen_runs.items() for title, r, kind in rows})
        extra = notes(order, rates, results, filtered.values())
        out += ([""] + extra) if extra else []
        print("\n".join(out))
    return exit_status


def _interrupted(signum, frame):
    # One clean-up only: further signals while it runs are ignored.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    raise Interrupted(f"interrupted by {signal.Signals(signum).name}")


if __name__ == "__main__":
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _interrupted)
    try:
        sys.exit(main())
    except (Abort, Interrupted) as failure:
        print(f"live benchmark: {failure}", file=sys.stderr)
        sys.exit(1 if isinstance(failure, Abort) else 130)

#!/usr/bin/env python3
"""Every IP header tshark finds in a folder of captures, against the rows Vantrel gives them.

    ip_headers.py VANTREL FOLDER [--check] [--jobs N] [--show N]

For each capture, tshark names the first IPv4 or IPv6 header of every frame (addresses, TTL or
hop limit, protocol) and `VANTREL -r FILE --ipv6 --export -` gives the rows. They are compared as
multisets per file: a header with no row is missing, unless Vantrel said on standard error that
the frame's link layer is not read. Prints a table by the link layer tshark names first.

With --check the exit status is 1 when any header is missing without such a word, when a row has
no header behind it, or when Vantrel failed on a file tshark reads to its end; 77 (skipped) when
tshark is not installed.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys

SKIP = 77
# Our protocol column, against the IP protocol numbers it may stand for.
PROTOCOLS = {"TCP": {6}, "UDP": {17}, "ICMP": {1, 58}}
TRANSPORTS = {"tcp": 6, "udp": 17, "icmp": 1, "icmpv6": 58}
# Words Vantrel writes on standard error for a link layer whose packets give no row.
UNREAD_WORDS = "no se descodifica"
# Frames whose IP header tshark shows although it is cut short: a malformed packet gives no row.
MALFORMED = {
    "ip_printroute_asan.pcap": "a header of 60 bytes of which 46 were captured",
}


def tshark_headers(tshark, path):
    """Frame number -> (link layer, version, source, destination, ttl, protocol) of the first IP header."""
    fields = ["frame.number", "frame.protocols", "ip.src", "ip.dst", "ip.ttl", "ip.proto",
              "ipv6.src", "ipv6.dst", "ipv6.hlim", "ipv6.nxt"]
    command = [tshark, "-n", "-r", path, "-T", "fields", "-E", "occurrence=f", "-E", "separator=\t"]
    for field in fields:
        command += ["-e", field]
    done = subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=600,
                          env=dict(os.environ, LC_ALL="C"))
    headers = {}
    for line in done.stdout.splitlines():
        cells = line.split("\t")
        if len(cells) < len(fields):
            continue
        number, protocols, src4, dst4, ttl4, proto4, src6, dst6, hlim6, next6 = cells[:10]
        layers = protocols.split(":")
        at = next((i for i, layer in enumerate(layers) if layer in ("ip", "ipv6")), None)
        if at is None:
            continue
        # The transport is the first layer after the IP header and its IPv6 extension headers.
        after = [layer for layer in layers[at + 1:] if not layer.startswith("ipv6.")]
        transport = TRANSPORTS.get(after[0]) if after else None
        if layers[at] == "ip" and src4 and dst4 and ttl4:
            headers[int(number)] = (layers[0], 4, src4, dst4, int(ttl4), transport or int(proto4 or -1))
        elif layers[at] == "ipv6" and src6 and dst6 and hlim6:
            headers[int(number)] = (layers[0], 6, src6, dst6, int(hlim6), transport or int(next6 or -1))
    return headers, done.returncode


def vantrel_rows(vantrel, path):
    done = subprocess.run([vantrel, "-r", path, "--ipv6", "--export", "-"], capture_output=True, timeout=600,
                          env=dict(os.environ, QT_QPA_PLATFORM="offscreen", LC_ALL="C.UTF-8"))
    rows = []
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        try:
            row = json.loads(line)
        except ValueError:
            continue
        rows.append((row["source"], row["destination"], int(row["ttl"]), row["protocol"]))
    return rows, done.returncode, done.stderr.decode("utf-8", "replace")


def compare(tshark, vantrel, path):
    headers, tshark_status = tshark_headers(tshark, path)
    rows, status, stderr = vantrel_rows(vantrel, path)
    theirs = collections.Counter((h[2], h[3], h[4]) for h in headers.values())
    ours = collections.Counter((r[0], r[1], r[2]) for r in rows)
    missing = theirs - ours
    extra = ours - theirs
    # A row's protocol column must agree with the header it stands for.
    protocols = collections.defaultdict(set)
    for h in headers.values():
        protocols[(h[2], h[3], h[4])].add(h[5])
    wrong = [r for r in rows if r[3] in PROTOCOLS and (r[0], r[1], r[2]) in protocols
             and not (PROTOCOLS[r[3]] & protocols[(r[0], r[1], r[2])])]
    by_link = collections.Counter()
    missing_by_link = collections.Counter()
    left = collections.Counter(missing)
    for h in headers.values():
        key = (h[2], h[3], h[4])
        by_link[h[0]] += 1
        if left[key] > 0:
            left[key] -= 1
            missing_by_link[h[0]] += 1
    said_unread = UNREAD_WORDS in stderr
    return {
        "file": os.path.basename(path),
        "headers": sum(theirs.values()),
        "rows": len(rows),
        "missing": sum(missing.values()),
        "extra": sum(extra.values()),
        "wrong_protocol": len(wrong),
        "by_link": by_link,
        "missing_by_link": missing_by_link,
        "said_unread": said_unread,
        "status": status,
        "tshark_status": tshark_status,
        "stderr": stderr.strip(),
        "examples": [list(k) for k in list(missing)[:3]] + [["extra"] + list(k) for k in list(extra)[:3]],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("vantrel")
    parser.add_argument("folder")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--show", type=int, default=0, help="list this many files with differences")
    args = parser.parse_args()

    tshark = shutil.which("tshark")
    if not tshark:
        print("SKIP: tshark is not installed (scripts/install-deps --test installs it)")
        return SKIP
    files = sorted(os.path.join(args.folder, name) for name in os.listdir(args.folder)
                   if name.endswith((".pcap", ".pcapng", ".cap")))
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda path: compare(tshark, args.vantrel, path), files))

    headers = sum(r["headers"] for r in results)
    missing = sum(r["missing"] for r in results)
    unread = sum(r["missing"] for r in results if r["said_unread"])
    extra = sum(r["extra"] for r in results)
    wrong = sum(r["wrong_protocol"] for r in results)
    by_link = collections.Counter()
    missing_by_link = collections.Counter()
    unread_by_link = collections.Counter()
    for r in results:
        by_link.update(r["by_link"])
        missing_by_link.update(r["missing_by_link"])
        if r["said_unread"]:
            unread_by_link.update(r["missing_by_link"])
    print(f"| link layer (tshark) | IP headers | no row | no row, link named unread |")
    print(f"| --- | ---: | ---: | ---: |")
    for link, count in sorted(by_link.items(), key=lambda item: (-missing_by_link[item[0]], item[0])):
        print(f"| {link} | {count} | {missing_by_link[link]} | {unread_by_link[link]} |")
    print(f"| **all {len(files)} files** | {headers} | {missing} | {unread} |")
    print(f"rows with no IP header behind them: {extra}; rows whose protocol disagrees: {wrong}")

    silent = [r for r in results if r["missing"] and not r["said_unread"] and r["file"] not in MALFORMED]
    failed = [r for r in results if r["status"] != 0 and r["tshark_status"] == 0]
    shown = [r for r in results if r["missing"] or r["extra"] or r["wrong_protocol"] or r in failed]
    for r in shown[:args.show] if args.show else []:
        print(f"  {r['file']}: {r['headers']} headers, {r['rows']} rows, missing {r['missing']}"
              f"{' (unread said)' if r['said_unread'] else ''}, extra {r['extra']}, protocol {r['wrong_protocol']},"
              f" status {r['status']} {r['examples']}")
    print(f"missing without a word: {sum(r['missing'] for r in silent)} in {len(silent)} files; "
          f"files tshark reads to the end where Vantrel failed: {len(failed)}")
    if args.check:
        for r in silent + failed:
            print(f"FAIL {r['file']}: missing {r['missing']}, status {r['status']}: {r['stderr'][-300:]}")
        for r in results:
            if r["extra"] or r["wrong_protocol"]:
                print(f"FAIL {r['file']}: {r['extra']} rows with no header, {r['wrong_protocol']} with another protocol"
                      f" {r['examples']}")
        if silent or failed or extra or wrong:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

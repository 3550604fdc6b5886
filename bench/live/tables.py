"""The Markdown tables a run prints: one per source tree, the details, and the notes."""

from common import MAX_DRAIN


def fmt_rate(rate):
    return f"{rate / 1000:g} k/s" if rate >= 1000 else f"{rate:g}/s"


def fmt_pct(value):
    return "—" if value is None else f"{value * 100:.0f} %"


def fmt_time(value, lower=False):
    if value is None:
        return "—"
    prefix = "≥" if lower else ""
    return f"{prefix}{value:.1f} s" if value >= 1 else f"{prefix}{value * 1000:.0f} ms"


def fmt_ping(stats, key):
    if not stats:
        return "—"
    value, lower = stats[key]
    return fmt_time(value, lower)


def fmt_bytes(value):
    if value is None:
        return "—"
    return f"{value / 1024:.1f} KiB" if abs(value) >= 10240 else f"{value:.0f} B"


def fmt_int(value):
    return "—" if value is None else f"{value:,}"


def pair(ours, ref, fmt):
    return f"{fmt(ours)} / {fmt(ref)}"


def catch_up_text(result):
    if result is None:
        return "—"
    if result.get("error"):
        return "failed"
    if not result.get("alive", True):
        return "program died"
    if result["caught_up"]:
        return fmt_time(result["catch_up"])
    return f"not caught up in {result['drain_limit']:.0f} s"


def pause_text(result):
    if result is None:
        return "—"
    if result.get("error"):
        return "failed"
    if result.get("pause_error"):
        return f"not measured: {result['pause_error']}"
    if result["click_to_green"] is None:
        green = f"not green within {MAX_DRAIN:.0f} s"
    else:
        green = f"green after {fmt_time(result['click_to_green'])}"
    if result["still_for"] is not None:
        still = f"count then still for the last {result['still_for']:.1f} s of sending"
    elif result["green_in_burst"]:
        still = "count still rising when the sender stopped"
    else:
        still = "the sender had stopped before it turned green"
    after_green = ""
    if result["rows_after_green"] is not None:
        after_green = f", {fmt_int(result['rows_after_green'])} after green"
    return (f"{green}; last row +{fmt_time(result['click_to_last_row'])} "
            f"({fmt_int(result['rows_after_click'])} rows after the click{after_green}); {still}")


def get(result, key):
    return None if result is None or result.get("error") else result.get(key)


def count_text(shown, expected):
    """"shown / expected", with the difference when they differ."""
    if shown is None or expected is None:
        return "—"
    text = f"{fmt_int(shown)} / {fmt_int(expected)}"
    return text + (f" ({shown - expected:+,})" if shown != expected else "")


def tables(label, rates, results, pauses, pause_rate):
    lines = [f"### {label}", ""]
    lines.append("| offered rate | GUI-thread CPU (ours / Wireshark) | input latency p99 during burst (ours / Wireshark) "
                 "| table catches up after the burst (ours / Wireshark idle) | PAUSAR clicked mid-burst takes effect "
                 "| resident memory per row (ours / Wireshark) | capture-thread CPU (ours / dumpcap) "
                 "| input latency p99 2 s after (ours / Wireshark) | rows shown / sent (ours) "
                 "| kernel drops (tcpdump) | tcpdump CPU | GUI CPU per packet (ours / Wireshark) |")
    lines.append("|" + "---|" * 12)
    all_rates = list(rates) + ([pause_rate] if pause_rate and pause_rate not in rates and label in pauses else [])
    for rate in all_rates:
        ours = results.get((label, rate))
        ws = results.get(("wireshark", rate))
        td = results.get(("tcpdump", rate))
        pause = pauses.get(label) if rate == pause_rate else None
        rows_text = count_text(get(ours, "rows"), get(ours, "sent"))
        if ours and ours.get("error"):
            rows_text = f"failed: {ours['error']}"
        drops = "—"
        if get(td, "captured") is not None:
            drops = f"{fmt_int(td['kernel_drops'])} of {fmt_int(td['sent'])}"
        lines.append("| " + " | ".join([
            fmt_rate(rate),
            pair(get(ours, "gui_cpu"), get(ws, "gui_cpu"), fmt_pct),
            f"{fmt_ping(get(ours, 'ping_burst'), 'p99')} / {fmt_ping(get(ws, 'ping_burst'), 'p99')}",
            f"{catch_up_text(ours)} / {catch_up_text(ws)}",
            pause_text(pause) if rate == pause_rate else "—",
            pair(get(ours, "rss_per_row"), get(ws, "rss_per_row"), fmt_bytes),
            pair(get(ours, "cap_cpu"), get(ws, "cap_cpu"), fmt_pct),
            f"{fmt_ping(get(ours, 'ping_after'), 'p99')} / {fmt_ping(get(ws, 'ping_after'), 'p99')}",
            rows_text,
            drops,
            fmt_pct(get(td, "cpu")),
            pair(get(ours, "gui_us"), get(ws, "gui_us"), lambda v: "—" if v is None else f"{v:.1f} µs"),
        ]) + " |")
    return lines


def filter_table(rate, share, runs):
    """The capture-filter runs at one rate: ours without and with -f, then the references with
    the same filter. `runs` is a list of (row title, result or None, program kind)."""
    lines = [f"#### Capture filter at {fmt_rate(rate)}, {share:g} % kept", "",
             "| run | GUI-thread CPU | capture-thread CPU | capture process CPU (vantrel-capture / tcpdump / dumpcap) "
             "| rows shown / expected | table catches up | resident memory before → after "
             "| input latency p99 during burst | machine idle |",
             "|" + "---|" * 9]
    for title, r, kind in runs:
        if r is None:
            continue
        if r.get("error"):
            lines.append(f"| {title} | failed: {r['error']} |" + " |" * 7)
            continue
        rss = "—"
        if r.get("rss_before") and r.get("rss_after"):
            rss = f"{r['rss_before'] / 2**20:.0f} → {r['rss_after'] / 2**20:.0f} MiB"
        if kind == "tcpdump":
            rows = count_text(r["captured"], r["expected"])
            if r.get("kernel_drops"):
                rows += f", {fmt_int(r['kernel_drops'])} dropped by the kernel"
            cells = ["—", "—", fmt_pct(r["cpu"]), rows, "—", "—", "—", fmt_pct(r.get("idle"))]
        else:
            # Ours: the capture thread and the helper process; Wireshark: dumpcap is its capture.
            capture_thread = "—" if kind == "wireshark" else fmt_pct(r.get("cap_cpu"))
            capture_process = fmt_pct(r.get("cap_cpu") if kind == "wireshark" else r.get("helper_cpu"))
            cells = [fmt_pct(r["gui_cpu"]), capture_thread, capture_process, count_text(r["rows"], r["expected"]),
                     catch_up_text(r), rss, fmt_ping(r.get("ping_burst"), "p99"), fmt_pct(r.get("idle"))]
        lines.append(f"| {title} | " + " | ".join(cells) + " |")
    return lines


def ipfix_table(rate, runs):
    """The IPFIX runs at one rate: the program without the export, with --ipfix (flows) and with
    --ipfix --ipfix-packets, each to a UDP sink that only reads; tcpdump as the floor of kernel
    drops. `runs` is a list of (row title, result or None, program kind)."""
    lines = [f"#### IPFIX export at {fmt_rate(rate)}", "",
             "| run | kernel drops | rows shown / sent | GUI-thread CPU | busiest other thread | whole program CPU "
             "| capture process CPU (vantrel-capture / tcpdump) | IPFIX records in messages (said) | datagrams read by the sink "
             "| input latency p99 during burst | machine idle |",
             "|" + "---|" * 11]
    for title, r, kind in runs:
        if r is None:
            continue
        if r.get("error"):
            lines.append(f"| {title} | failed: {r['error']} |" + " |" * 9)
            continue
        if kind == "tcpdump":
            cells = [fmt_int(r.get("kernel_drops")), count_text(r["captured"], r["sent"]) + " captured", "—", "—", "—",
                     fmt_pct(r["cpu"]), "—", "—", "—", fmt_pct(r.get("idle"))]
        else:
            said = "—"
            if r.get("ipfix"):
                said = "not said"
                if r.get("records") is not None:
                    said = f"{fmt_int(r['records'])} in {fmt_int(r['messages'])}"
                    said += f" ({r['ipfix_notes']})" if r.get("ipfix_notes") else ""
            sink = fmt_int(r.get("sink", {}).get("datagrams")) if r.get("ipfix") else "—"
            busiest = f"{fmt_pct(r.get('cap_cpu'))} ({r.get('cap_name') or '?'})"
            cells = [fmt_int(r.get("kernel_drops")), count_text(r["rows"], r["sent"]), fmt_pct(r["gui_cpu"]), busiest,
                     fmt_pct(r.get("process_cpu")), fmt_pct(r.get("helper_cpu")), said, sink,
                     fmt_ping(r.get("ping_burst"), "p99"), fmt_pct(r.get("idle"))]
        lines.append(f"| {title} | " + " | ".join(cells) + " |")
    return lines


def details(order, rates, results):
    lines = ["### Details", "",
             "| rate | program | sent (achieved/s) | delivered to capture veth | rows / captured | GUI CPU | capture CPU "
             "| latency idle p50/p99 | during burst p50/p99/max (unanswered) | 2 s after p50/p99/max | RSS before → after "
             "| sender CPU | Xvfb CPU | machine idle |",
             "|" + "---|" * 14]
    for rate in rates:
        for program in order:
            r = results.get((program, rate))
            if r is None:
                continue
            if r.get("error"):
                lines.append(f"| {fmt_rate(rate)} | {program} | failed: {r['error']} |" + " |" * 11)
                continue
            if program == "tcpdump":
                lines.append(f"| {fmt_rate(rate)} | tcpdump | {fmt_int(r['sent'])} ({r['achieved']:,.0f}) | — "
                             f"| {fmt_int(r['captured'])} captured, {fmt_int(r['kernel_drops'])} dropped by kernel "
                             f"| — | {fmt_pct(r['cpu'])} ({r['us']:.2f} µs/packet) | — | — | — | — "
                             f"| {fmt_pct(r['sender_cpu'])} | — | {fmt_pct(r['idle'])} |")
                continue

            def lat(stats, keys):
                if not stats:
                    return "—"
                text = "/".join(fmt_ping(stats, k) for k in keys)
                return text + (f" ({stats['unanswered']} of {stats['n']})" if stats["unanswered"] else "")

            rss = "—"
            if r.get("rss_before") and r.get("rss_after"):
                rss = f"{r['rss_before'] / 2**20:.0f} → {r['rss_after'] / 2**20:.0f} MiB"
            lines.append("| " + " | ".join([
                fmt_rate(rate), program, f"{fmt_int(r['sent'])} ({r['achieved']:,.0f})",
                f"{fmt_int(r['delivered'])}" + (f", {r['veth_dropped']} dropped" if r["veth_dropped"] else ""),
                fmt_int(r["rows"]), fmt_pct(r["gui_cpu"]),
                f"{fmt_pct(r.get('cap_cpu'))} ({r.get('cap_name') or '?'})",
                lat(r.get("ping_idle"), ("p50", "p99")),
                lat(r.get("ping_burst"), ("p50", "p99", "max")),
                lat(r.get("ping_after"), ("p50", "p99", "max")),
                rss, fmt_pct(r.get("sender_cpu")), fmt_pct(r.get("xvfb_cpu")), fmt_pct(r.get("idle")),
            ]) + " |")
    return lines


def notes(order, rates, results, others=()):
    """What a reader of the tables should know about this particular run; `others` adds
    (program, rate, result) of runs outside the rates table."""
    runs = [(program, rate, results.get((program, rate))) for rate in rates for program in order]
    windows = {}
    for program, _, r in runs:
        if r and r.get("window"):
            windows.setdefault(program, r["window"])
    lines = []
    for program, rate, r in runs + list(others):
        if not r or r.get("error"):
            continue
        if r["achieved"] < 0.95 * rate:
            lines.append(f"- {program} at {fmt_rate(rate)}: the sender reached only {r['achieved']:,.0f}/s")
        if r.get("quiet") is not None and r["quiet"] < 0.9:
            lines.append(f"- {program} at {fmt_rate(rate)}: the machine was not quiet before the burst "
                         f"(only {r['quiet'] * 100:.0f} % idle)")
        if r.get("veth_dropped"):
            lines.append(f"- {program} at {fmt_rate(rate)}: {r['veth_dropped']:,} frames dropped by the veth "
                         "before any capture saw them")
        if r.get("alive") is False:
            lines.append(f"- {program} at {fmt_rate(rate)}: the program ended during the measurement")
        if r.get("ping_advertised") is False:
            lines.append(f"- {program}: its window does not advertise _NET_WM_PING; no input latency")
    if windows:
        lines.insert(0, "- window sizes: " + ", ".join(f"{p} {w}" for p, w in windows.items()))
    return (["### Notes", ""] + lines) if lines else []


def listen_table(rate, runs):
    """The IPFIX collector's runs at one rate of records: the program with --ipfix-listen, window
    shown, on packet records and on flow records; nfcapd on the same datagrams as the floor.
    `runs` is a list of (row title, result or None, program kind)."""
    lines = [f"#### IPFIX collector (--ipfix-listen) at {fmt_rate(rate).replace('/s', ' records/s')}", "",
             "| run | kernel drops (shown / socket) | rows shown / sent | GUI-thread CPU | busiest other thread "
             "| whole program CPU | CPU per record | table catches up | resident memory before → after "
             "| input latency p99 during burst / 2 s after | datagrams | machine idle | sender CPU |",
             "|" + "---|" * 13]
    for title, r, kind in runs:
        if r is None:
            continue
        if r.get("error"):
            said = r["error"] if r.get("skipped") else f"failed: {r['error']}"
            lines.append(f"| {title} | {said} |" + " |" * 11)
            continue
        per_record = "—" if r.get("us_per_record") is None else f"{r['us_per_record']:.2f} µs"
        if kind == "nfcapd":
            rows = count_text(r["rows"], r["expected"]) + " stored"
            if r.get("sequence_errors") or r.get("bad_packets"):
                rows += f" ({r['sequence_errors']} sequence errors, {r['bad_packets']} bad packets)"
            cells = [f"— / {fmt_int(r.get('socket_drops'))}", rows, "—", "—", fmt_pct(r["cpu"]), per_record, "—", "—",
                     "—", fmt_int(r.get("datagrams")), fmt_pct(r.get("idle")), fmt_pct(r.get("sender_cpu"))]
        else:
            rss = "—"
            if r.get("rss_before") and r.get("rss_after"):
                rss = f"{r['rss_before'] / 2**20:.0f} → {r['rss_after'] / 2**20:.0f} MiB"
            busiest = f"{fmt_pct(r.get('cap_cpu'))} ({r.get('cap_name') or '?'})"
            latency = f"{fmt_ping(r.get('ping_burst'), 'p99')} / {fmt_ping(r.get('ping_after'), 'p99')}"
            rows = count_text(r["rows"], r["expected"])
            if r.get("exporters") != 1:
                rows += f" (the window said {r.get('exporters')} exporters, not 1)"
            cells = [f"{fmt_int(r.get('kernel_drops'))} / {fmt_int(r.get('socket_drops'))}",
                     rows, fmt_pct(r["gui_cpu"]), busiest,
                     fmt_pct(r.get("process_cpu")), per_record, catch_up_text(r), rss, latency,
                     fmt_int(r.get("datagrams")), fmt_pct(r.get("idle")), fmt_pct(r.get("sender_cpu"))]
        lines.append(f"| {title} | " + " | ".join(cells) + " |")
    return lines

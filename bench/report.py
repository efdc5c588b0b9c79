"""The tables (one per event loop, ours against the baseline and the floors), printed or as
markdown for --save, and the same figures as rows for --json."""

from __future__ import annotations

from scenarios import OURS_ONLY, RATES, stable_name

NOISY = 1.0  # a load average reading at or above this marks a scenario run as noisy


def noisy(d: dict | None) -> bool | None:
    la = (d or {}).get("loadavg")
    return None if not la else max(la) >= NOISY


def cpu_sum(*parts: dict | None) -> dict | None:
    """CPU per op of a floor made of parts (the C++ client and the hand-off), summed by class."""
    if any(not p for p in parts):
        return None
    return {k: sum(p[k] for p in parts) for k in ("total", "loop", "runtime", "other")}


def floor_cpu(scen: str, floor: dict, cpp: dict) -> dict | None:
    """The floor's CPU per op for the rows that have a floor: C++ client + hand-off, or for the
    events row C++ client + Python's await floor."""
    hand = {} if "error" in floor else floor
    c = {} if "error" in cpp else cpp
    if scen == "lat":
        return cpu_sum(c.get("cpu_rtt"), hand.get("cpu_ping"))
    if scen == "blocking":  # no loop on the way: the C++ client alone
        return cpu_sum(c.get("cpu_rtt"))
    if scen == "p100":
        return cpu_sum(c.get("cpu_100"), hand.get("cpu_burst"))
    if scen == "p10k":
        return cpu_sum(c.get("cpu_10000"), hand.get("cpu_burst"))
    if scen == "ev":
        return cpu_sum(c.get("cpu_ev"), hand.get("cpu_await"))
    return None


def us(v: float) -> str:
    return f"{v:.1f}" if abs(v) < 100 else f"{v:,.0f}"


def cpu_cell(cpu: dict | None) -> str:
    if not cpu:
        return ""
    return f"{us(cpu['total'])} ({us(cpu['loop'])}/{us(cpu['runtime'])}/{us(cpu['other'])})"


def load_cell(d: dict | None) -> str:
    la = (d or {}).get("loadavg")
    if not la:
        return ""
    others = f" +{d['others']:.2f}" if d.get("others") is not None else ""
    return ("noisy " if noisy(d) else "") + f"{la[0]:.2f}->{la[1]:.2f}{others}"


Row = tuple[str, str, str, str, str]  # scenario, ours, baseline, floor, x


def table_rows(res: dict, floor: dict, cpp: dict, pushes: float, sz: dict) -> list[Row]:
    """One loop's table: a row per figure, then the CPU per op and load average rows of each
    scenario that ran."""
    o, b = res["ours"], res["baseline"]

    def cell(d: dict, key: str, fmt: str) -> str:
        if "error" in d:
            return d["error"][:20]
        return format(d[key], fmt) if key in d else ""

    def ratio(od: dict, bd: dict, key: str, higher_better: bool) -> str:
        if "error" in od or "error" in bd or key not in od or key not in bd or not od[key] or not bd[key]:
            return "-"
        x = od[key] / bd[key] if higher_better else bd[key] / od[key]
        return f"{x:.2f}x"

    def fl(key: str, fmt: str) -> str:
        return "" if "error" in floor else format(floor[key], fmt)

    def cpp_plus(key: str, hkey: str) -> str:  # latency: C++ floor + hand-off floor
        if "error" in cpp:
            return fl(hkey, ".1f")
        return f"{cpp[key]:.1f} + {fl(hkey, '.1f')}"

    def cpp_or(key: str) -> str:  # rate: C++ floor | hand-off floor
        if "error" in cpp:
            return fl("burst", ",.0f")
        return f"{cpp[key]:,.0f} | {fl('burst', ',.0f')}"

    def cpp_alone(key: str) -> str:
        return "" if "error" in cpp else f"{cpp[key]:.1f}"

    def vs_floors(od: dict) -> dict:
        """The blocking round trip's median over the C++ client's and over the async one's."""
        asy = o.get("lat") or {}
        out = dict(od)
        if od.get("med"):
            if cpp.get("rtt_med"):
                out["vs_cpp"] = od["med"] / cpp["rtt_med"]
            if asy.get("med"):
                out["vs_async"] = od["med"] / asy["med"]
        return out

    def ev_floor() -> str:  # events: C++ floor | await floor, or the peer's limit when lower
        if "error" in cpp or "error" in floor or "rate_ev" not in cpp:
            return f"{pushes:,.0f}*"
        low = min(cpp["rate_ev"], pushes)
        return f"{low:,.0f}{'*' if low == pushes else ''} | {floor['await']:,.0f}"

    # One group per scenario: its rows (name, key, higher is better, floor cell, format).
    groups: list = [
        ("lat", [("1 cmd round trip, median (us)", "med", False, cpp_plus("rtt_med", "med"), ".1f"),
                 ("1 cmd round trip, p99 (us)", "p99", False, cpp_plus("rtt_p99", "p99"), ".1f")]),
        ("blocking", [("1b blocking round trip, client.sync, median (us)", "med", False, cpp_alone("rtt_med"),
                       ".1f"),
                      ("1b blocking round trip, p99 (us)", "p99", False, cpp_alone("rtt_p99"), ".1f"),
                      ("  median / the C++ client's (goal <= 1.3)", "vs_cpp", False, "", ".2f"),
                      ("  median / the async round trip's (row 1)", "vs_async", False, "", ".2f")]),
        ("p100", [("2 pipelined 100 in flight (cmd/s)", "rate", True, cpp_or("rate_100"), ",.0f")]),
        ("p10k", [(f"2 pipelined {sz['p10k'][0]:,} in flight (cmd/s)", "rate", True, cpp_or("rate_10000"),
                   ",.0f")]),
        ("ev", [("3 events via next_event, 1000 calls (ev/s)", "rate", True, ev_floor(), ",.0f")]),
        ("calls", [("4 calls answered+hung up (calls/s)", "rate", True, "", ",.0f"),
                   ("  per call answer+hangup, median (us)", "med", False, "", ",.0f"),
                   ("  per call answer+hangup, p99 (us)", "p99", False, "", ",.0f")]),
        ("mem", [(f"5 memory per parked call, {sz['mem']:,} calls (B)", "per_call", False, "", ",.0f"),
                 ("  RSS growth for all of them (MiB)", "total", False, "", ",.1f"),
                 ("  RSS before the calls (MiB)", "before", False, "", ",.1f"),
                 ("  parked calls reaching the handler (calls/s)", "rate", True, "", ",.0f")]),
        ("sync100", [("6 sync handlers, busy loop, 100 in flight (cmd/s)", "rate", True, "", ",.0f"),
                     ("  loop time left to the app's work (%)", "share", True, "", ".0f")]),
        ("sync10k", [("6 sync handlers, busy loop, 10k in flight (cmd/s)", "rate", True, "", ",.0f"),
                     ("  loop time left to the app's work (%)", "share", True, "", ".0f")]),
    ]
    for r in RATES:
        groups.append((f"load{r}", [(f"7 offered {r:,} cmd/s, p50 (us)", "p50", False, "", ",.0f"),
                                    ("  p99 (us)", "p99", False, "", ",.0f"),
                                    ("  p99.9 (us)", "p999", False, "", ",.0f"),
                                    ("  replies/s seen", "done_rate", True, "", ",.0f"),
                                    ("  sender's lag behind its ticks, median (us)", "lag", False, "", ",.0f")]))
    groups.append(("rec", [(f"8 drop -> {sz['rec'][0]:,} calls re-attached, median (ms)", "med", False, "", ",.1f"),
                           ("  worst of the rounds (ms)", "max", False, "", ",.1f"),
                           ("  drop -> first re-attached call (ms)", "first", False, "", ",.1f")]))
    out: list[Row] = []
    for scen, rows in groups:
        od, bd = o.get(scen) or {}, b.get(scen) or {}
        if not od and not bd:
            continue
        if scen == "blocking":
            od = vs_floors(od)
        for name, key, hb, flc, fmt in rows:
            bc = "n/a" if scen in OURS_ONLY else cell(bd, key, fmt)
            out.append((name, cell(od, key, fmt), bc, flc, ratio(od, bd, key, hb)))
        oc, bc = od.get("cpu"), bd.get("cpu")
        x = f"{oc['total'] / bc['total']:.2f}" if oc and bc and bc["total"] > 0 else "-"
        out.append(("  CPU per op (us): all (loop/runtime/other)", cpu_cell(oc), cpu_cell(bc),
                    cpu_cell(floor_cpu(scen, floor, cpp)), x))
        out.append(("  load average before->after, +others (cores)", load_cell(od), load_cell(bd), "", ""))
    return out


HEADER: Row = ("scenario", "ours", "baseline", "floor", "x")
WIDTHS = (50, 22, 22, 24, 7)


def print_table(loop: str, rows: list[Row]) -> None:
    line = "-" * (sum(WIDTHS) + len(WIDTHS) - 1)
    print()
    print(f"event loop: {loop}")
    for i, row in enumerate([HEADER, *rows]):
        print(" ".join(f"{v:<{w}}" if j == 0 else f"{v:>{w}}" for j, (v, w) in enumerate(zip(row, WIDTHS))).rstrip())
        if i == 0:
            print(line)
    print(line)


def markdown_table(rows: list[Row]) -> list[str]:
    """The same table in markdown: the indented rows of a scenario lose their indent (each
    scenario's group starts at its numbered row) and a "|" in a cell is escaped."""
    def md(row: Row) -> str:
        return "| " + " | ".join(v.strip().replace("|", "\\|") for v in row) + " |"
    return [md(HEADER), "|---|--:|--:|--:|--:|", *(md(r) for r in rows)]


def floor_lines(floor: dict) -> list[str]:
    """The hand-off and await floors of one loop, printed under its table."""
    if "error" in floor:
        return [f"hand-off floor: {floor['error']}"]
    return [f"hand-off floor: call_soon_threadsafe ping {floor['rate']:,.0f} round trips/s one at a time, "
            f"{floor['burst']:,.0f}/s in a burst of 10,000; await floor (row 3 without network or threads) "
            f"{floor['await']:,.0f} events/s, {cpu_cell(floor.get('cpu_await'))} us CPU per event",
            f"hand-off floor CPU per hand-off (us): {cpu_cell(floor.get('cpu_ping'))} one at a time, "
            f"{cpu_cell(floor.get('cpu_burst'))} in the burst"]


# ---------------------------------------------------------------- --json

def _cpu_keys(cpu: dict | None) -> dict:
    cpu = cpu or {}
    return {"cpu_us_per_op": cpu.get("total"), "cpu_loop_us": cpu.get("loop"),
            "cpu_runtime_us": cpu.get("runtime"), "cpu_other_us": cpu.get("other")}


def _figures(scen: str, d: dict) -> tuple[float | None, float | None, float | None, dict]:
    """rate, median (us), p99 (us) and the scenario's other figures."""
    if scen in ("lat", "blocking"):
        return None, d.get("med"), d.get("p99"), {}
    if scen in ("p100", "p10k", "ev"):
        return d.get("rate"), None, None, {}
    if scen == "calls":
        return d.get("rate"), d.get("med"), d.get("p99"), {}
    if scen == "mem":
        return d.get("rate"), None, None, {"bytes_per_call": d.get("per_call"), "rss_growth_mib": d.get("total"),
                                           "rss_before_mib": d.get("before")}
    if scen.startswith("sync"):
        cpu = d.get("cpu") or {}
        return d.get("rate"), None, None, {"loop_share_pct": d.get("share"), "rounds": d.get("rounds"),
                                           "cpu_app_loop_us": cpu.get("app_loop")}
    if scen.startswith("load"):
        return d.get("done_rate"), d.get("p50"), d.get("p99"), {
            "offered": int(scen[4:]), "p999_us": d.get("p999"), "lag_us": d.get("lag"),
            "behind_ms": d.get("behind_ms")}
    if scen == "rec":
        ms = lambda k: None if d.get(k) is None else d[k] * 1e3  # noqa: E731
        return None, ms("med"), None, {"max_us": ms("max"), "first_us": ms("first")}
    return None, None, None, {}


def rounded(x):
    """Figures to 3 decimals in the JSON: more is noise."""
    if isinstance(x, float):
        return round(x, 3)
    if isinstance(x, dict):
        return {k: rounded(v) for k, v in x.items()}
    if isinstance(x, list):
        return [rounded(v) for v in x]
    return x


def json_rows(loop: str, res: dict, floor: dict, cpp: dict, pushes: float) -> list[dict]:
    """Every figure of one loop as rows {"loop", "scenario", "client" (ours, baseline or floor),
    "rate", "median_us", "p99_us", "cpu_us_per_op", "loadavg" ([before, after])}, null where a
    scenario has no such figure, and the scenario's other figures as further keys."""
    rows: list[dict] = []
    for client in ("ours", "baseline"):
        for scen, d in res[client].items():
            if d is None:
                continue
            rate, med, p99, extra = _figures(scen, d)
            row = {"loop": loop, "scenario": stable_name(scen), "client": client, "rate": rate,
                   "median_us": med, "p99_us": p99, **_cpu_keys(d.get("cpu")), "loadavg": d.get("loadavg"),
                   "noisy": noisy(d), "others_cores": d.get("others"), **extra}
            for k in ("error", "warning"):
                if k in d:
                    row[k] = d[k]
            rows.append(row)
    # The floors: the C++ client plus the hand-off (what a C++ client handing each reply to the
    # loop could reach at best); rates are the lower of the two, latencies and CPU their sum.
    hand = {} if "error" in floor else floor
    c = {} if "error" in cpp else cpp
    la = [x for x in (cpp.get("loadavg"), floor.get("loadavg")) if x]
    loadavg = [min(x[0] for x in la), max(x[1] for x in la)] if la else None
    others = [x for x in (cpp.get("others"), floor.get("others")) if x is not None]
    def part(rate, med, p99, cpu) -> dict:
        return {"rate": rate, "median_us": med, "p99_us": p99, **_cpu_keys(cpu)}

    def add(scen: str, rate, med, p99, cpp_part: dict, hand_part: dict) -> None:
        rows.append({"loop": loop, "scenario": stable_name(scen), "client": "floor", "rate": rate,
                     "median_us": med, "p99_us": p99, **_cpu_keys(floor_cpu(scen, floor, cpp)),
                     "loadavg": loadavg, "noisy": None if loadavg is None else max(loadavg) >= NOISY,
                     "others_cores": max(others) if others else None, "what": "C++ client + hand-off", "cpp": cpp_part, "handoff": hand_part})

    def both(a, b, f):
        return None if a is None or b is None else f(a, b)

    add("lat", None, both(c.get("rtt_med"), hand.get("med"), lambda x, y: x + y),
        both(c.get("rtt_p99"), hand.get("p99"), lambda x, y: x + y),
        part(None, c.get("rtt_med"), c.get("rtt_p99"), c.get("cpu_rtt")),
        part(hand.get("rate"), hand.get("med"), hand.get("p99"), hand.get("cpu_ping")))
    # The blocking face has no loop on the way: its floor is the C++ client alone.
    rows.append({"loop": loop, "scenario": stable_name("blocking"), "client": "floor", "rate": None,
                 "median_us": c.get("rtt_med"), "p99_us": c.get("rtt_p99"), **_cpu_keys(c.get("cpu_rtt")),
                 "loadavg": cpp.get("loadavg"), "noisy": noisy(cpp), "others_cores": cpp.get("others"),
                 "what": "C++ client"})
    burst = part(hand.get("burst"), None, None, hand.get("cpu_burst"))
    add("p100", both(c.get("rate_100"), hand.get("burst"), min), None, None,
        part(c.get("rate_100"), None, None, c.get("cpu_100")), burst)
    add("p10k", both(c.get("rate_10000"), hand.get("burst"), min), None, None,
        part(c.get("rate_10000"), None, None, c.get("cpu_10000")), burst)
    # Events: the C++ client reading them plus Python's await floor; the rate is the lowest of the
    # two and the peer's capacity.
    rates = [x for x in (c.get("rate_ev"), hand.get("await"), pushes) if x is not None]
    rows.append({"loop": loop, "scenario": stable_name("ev"), "client": "floor", "rate": min(rates),
                 "median_us": None, "p99_us": None, **_cpu_keys(floor_cpu("ev", floor, cpp)),
                 "loadavg": loadavg, "noisy": None if loadavg is None else max(loadavg) >= NOISY,
                 "others_cores": max(others) if others else None, "what": "C++ client + await floor",
                 "cpp": part(c.get("rate_ev"), None, None, c.get("cpu_ev")),
                 "await": part(hand.get("await"), None, None, hand.get("cpu_await")), "peer_capacity": pushes})
    return [rounded(r) for r in rows]

"""The tables: one per event loop, ours against the baseline and the floors."""

from __future__ import annotations

from scenarios import RATES


def print_table(loop: str, res: dict, floor: dict, cpp: dict, pushes: float, sz: dict) -> None:
    o, b = res["ours"], res["baseline"]

    def cell(d: dict, key: str, fmt: str) -> str:
        if "error" in d:
            return d["error"][:14]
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

    none: dict = {}
    rows: list = [
        ("1 cmd round trip, median (us)", o["lat"], b["lat"], "med", False, cpp_plus("rtt_med", "med"), ".1f"),
        ("1 cmd round trip, p99 (us)", o["lat"], b["lat"], "p99", False, cpp_plus("rtt_p99", "p99"), ".1f"),
        ("2 pipelined 100 in flight (cmd/s)", o["p100"], b["p100"], "rate", True, cpp_or("rate_100"), ",.0f"),
        (f"2 pipelined {sz['p10k'][0]:,} in flight (cmd/s)", o["p10k"], b["p10k"], "rate", True,
         cpp_or("rate_10000"), ",.0f"),
        ("3 events via next_event, 1000 calls (ev/s)", o["ev"], b["ev"], "rate", True, f"{pushes:,.0f}*", ",.0f"),
        ("4 calls answered+hung up (calls/s)", o["calls"], b["calls"], "rate", True, "", ",.0f"),
        ("  per call answer+hangup, median (us)", o["calls"], b["calls"], "med", False, "", ",.0f"),
        ("  per call answer+hangup, p99 (us)", o["calls"], b["calls"], "p99", False, "", ",.0f"),
        (f"5 memory per parked call, {sz['mem']:,} calls (B)", o["mem"], b["mem"], "per_call", False, "", ",.0f"),
        ("  RSS growth for all of them (MiB)", o["mem"], b["mem"], "total", False, "", ",.1f"),
        ("  RSS before the calls (MiB)", o["mem"], b["mem"], "before", False, "", ",.1f"),
        ("  parked calls reaching the handler (calls/s)", o["mem"], b["mem"], "rate", True, "", ",.0f"),
        ("6 sync handlers, busy loop, 100 in flight (cmd/s)", o["sync100"], b["sync100"], "rate", True, "", ",.0f"),
        ("  loop time left to the app's work (%)", o["sync100"], b["sync100"], "share", True, "", ".0f"),
        ("6 sync handlers, busy loop, 10,000 in flight (cmd/s)", o["sync10k"], b["sync10k"], "rate", True, "",
         ",.0f"),
        ("  loop time left to the app's work (%)", o["sync10k"], b["sync10k"], "share", True, "", ".0f"),
    ]
    for r in RATES:
        od, bd = o[f"load{r}"], b[f"load{r}"]
        rows.append((f"7 offered {r:,} cmd/s, p50 (us)", od, bd, "p50", False, "", ",.0f"))
        rows.append(("  p99 (us)", od, bd, "p99", False, "", ",.0f"))
        rows.append(("  p99.9 (us)", od, bd, "p999", False, "", ",.0f"))
        rows.append(("  replies/s seen", od, bd, "done_rate", True, "", ",.0f"))
        rows.append(("  sender's lag behind its ticks, median (us)", od, bd, "lag", False, "", ",.0f"))
    rows += [
        (f"8 drop -> {sz['rec'][0]:,} calls re-attached, median (ms)", o["rec"], b["rec"], "med", False, "", ",.1f"),
        ("  worst of the rounds (ms)", o["rec"], b["rec"], "max", False, "", ",.1f"),
        ("  drop -> first re-attached call (ms)", o["rec"], b["rec"], "first", False, "", ",.1f"),
    ]
    w = 52
    line = "-" * (w + 14 * 2 + 24 + 8 + 4)
    print()
    print(f"event loop: {loop}")
    print(f"{'scenario':<{w}} {'ours':>14} {'baseline':>14} {'floor':>24} {'x':>7}")
    print(line)
    for name, od, bd, key, hb, flc, fmt in rows:
        od = od if od is not None else none
        bd = bd if bd is not None else none
        if not od and not bd:
            continue
        print(f"{name:<{w}} {cell(od, key, fmt):>14} {cell(bd, key, fmt):>14} {flc:>24} "
              f"{ratio(od, bd, key, hb):>7}")
    print(line)

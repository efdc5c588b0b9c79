"""quarlo_control against a plain `websockets` client, on the same peer, in the same run.

    python3.14 bench/compare.py [--quick] [--loop asyncio|uvloop|both] [--only S,S...]
                                [--cpp-floor PATH] [--json FILE] [--save [FILE]]

Starts bench/peer.py in a separate process, measures the peer's own capacity with a raw
client, runs the bare C++ client (session_bench --peer) on the same peer when it is built, then
runs each scenario with quarlo_control ("ours") and bench/baseline.py ("baseline"), each in a
process of its own, and prints one table per event loop. "x" is how many times better ours is
than the baseline (throughput ours/baseline, latency and memory baseline/ours). The hand-off
floor is the bare cost of handing a result from another thread to the asyncio loop
(loop.call_soon_threadsafe); the C++ floor is a bare Beast client doing the same exchange.
Beside every figure: the client process's CPU time per operation over the measured part, split
by thread (cpu.py), and the load average before and after the scenario's process (a reading of
1.0 or more marks the run noisy). --json FILE writes every figure as a list of rows; --save
writes the tables in markdown to bench/results.md (or FILE), with the date, the load average, the
machine's cores and the command line, in place of the figures of the last saved run.

This file drives the run (and, with --child, one scenario in its own process); the parts live
beside it: peer_process.py (the peer and its capacity), harness.py (the clients under test),
scenarios.py, floors.py and report.py.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import json
import os
import shlex
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from cpu import OthersMeter  # noqa: E402
from floors import default_cpp_floor, floor_await, floor_ping, run_cpp_floor  # noqa: E402
from harness import Harness  # noqa: E402
from peer_process import peer_capacity, start_peer, stop_peer  # noqa: E402
from report import NOISY, floor_lines, json_rows, markdown_table, print_table, table_rows  # noqa: E402
from scenarios import (OURS_ONLY, SCENARIOS, sc_blocking, sc_calls, sc_events, sc_latency, sc_load,  # noqa: E402
                       sc_memory, sc_pipelined, sc_recover, sc_sync, sizes)


RESULTS = os.path.join(HERE, "results.md")
# --save replaces what lies between these two lines of the results file, and nothing else there.
BEGIN = "<!-- bench/run --save writes from here to the end mark; keep other figures outside -->"
END = "<!-- end of the figures of bench/run --save -->"

PEER_PIDS: list[int] = []  # the peer: its CPU is the benchmark's own, not the rest of the machine's


async def guarded(coro, seconds: float):
    try:
        return await asyncio.wait_for(coro, seconds)
    except Exception as exc:  # a failed scenario shows as an error cell, the run goes on
        return {"error": f"{type(exc).__name__}: {exc}"[:60]}


def run_child(kind: str, scen: str, port: int, quick: bool, loop: str) -> dict:
    """One scenario for one client in a process of its own, so that a crash costs one cell;
    with the load average before and after it."""
    before, others = os.getloadavg()[0], OthersMeter(PEER_PIDS)
    r = _run_child(kind, scen, port, quick, loop)
    r["loadavg"] = [before, os.getloadavg()[0]]
    r["others"] = others.cores()
    print(f"  {loop} {kind} {scen}: load average {before:.2f} -> {r['loadavg'][1]:.2f}"
          f"{' (noisy)' if max(r['loadavg']) >= NOISY else ''}, other processes {r['others']:.2f} cores",
          flush=True)
    return r


def _run_child(kind: str, scen: str, port: int, quick: bool, loop: str) -> dict:
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, scen, "--port", str(port),
           "--loop", loop]
    if quick:
        cmd.append("--quick")
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=100)
    except subprocess.TimeoutExpired:
        print(f"  {kind}/{scen} timed out", flush=True)
        return {"error": "timed out"}
    if out.returncode != 0:
        why = f"signal {-out.returncode}" if out.returncode < 0 else f"exit {out.returncode}"
        tail = (out.stderr.strip().splitlines() or [""])[-1][:60]
        print(f"  {kind}/{scen} failed: {why} {tail}", flush=True)
        return {"error": "CRASH " + why if out.returncode < 0 else why}
    try:
        r = json.loads(out.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return {"error": "no result"}
    if not isinstance(r, dict):
        return {"error": "no result"}
    if "error" in r:
        print(f"  {kind}/{scen}: {r['error']}", flush=True)
    if "warning" in r:
        print(f"  {kind}/{scen}: {r['warning']}", flush=True)
    return r


async def child(kind: str, scen: str, port: int, quick: bool) -> None:
    sz = sizes(quick)
    url = f"ws://127.0.0.1:{port}/control/ws"
    if scen == "floor":
        r = await guarded(floor_ping(2000 if quick else 10000), 60)
        if "error" not in r:
            aw = await floor_await(*sz["ev"])
            r["await"], r["cpu_await"] = aw["rate"], aw["cpu"]
        print(json.dumps(r), flush=True)
        return
    async with Harness(kind, url, sync=scen.startswith("sync")) as h:
        if scen == "lat":
            r = await guarded(sc_latency(h, sz["lat"]), 60)
        elif scen == "blocking":
            r = await guarded(sc_blocking(h, sz["blocking"]), 60)
        elif scen == "p100":
            r = await guarded(sc_pipelined(h, 100, sz["p100"]), 60)
        elif scen == "p10k":
            r = await guarded(sc_pipelined(h, sz["p10k"][0], sz["p10k"][1]), 60)
        elif scen == "ev":
            r = await guarded(sc_events(h, *sz["ev"]), 70)
        elif scen == "calls":
            r = await guarded(sc_calls(h, sz["calls"]), 70)
        elif scen == "mem":
            r = await guarded(sc_memory(h, sz["mem"]), 80)
        elif scen in ("sync100", "sync10k"):
            r = await guarded(sc_sync(h, *sz[scen]), 80)
        elif scen.startswith("load"):
            r = await guarded(sc_load(h, int(scen[4:]), *sz["load"]), 80)
        elif scen == "rec":
            r = await guarded(sc_recover(h, *sz["rec"]), 80)
        else:
            r = {"error": f"unknown scenario {scen}"}
    print(json.dumps(r), flush=True)


def us(d: dict, key: str) -> str:
    return f"{d[key]['total']:.1f}" if d.get(key) else "?"


def command_line() -> str:
    """The command as given: bench/run's (it passes it on), or this script's."""
    return os.environ.get("QUARLO_BENCH_COMMAND") or shlex.join(["python3.14", "bench/compare.py", *sys.argv[1:]])


def loadavg() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def save_results(path: str, section: list[str]) -> None:
    """Writes the run's section into the results file: in place of the one between BEGIN and
    END, at the end of a file without them, or as a new file."""
    text = "\n".join([BEGIN, *section, END]) + "\n"
    try:
        with open(path) as f:
            old = f.read()
    except FileNotFoundError:
        old = "# Benchmark results\n\nHow to read them: bench/README.md.\n\n"
    start, end = old.find(BEGIN), old.find(END)
    if start >= 0 and end > start:
        new = old[:start] + text + old[end + len(END):].removeprefix("\n")
    else:
        new = old + ("\n" if old and not old.endswith("\n\n") else "") + text
    with open(path, "w") as f:
        f.write(new)


async def main(quick: bool, loops: list[str], only: list[str], cpp_path: str, json_path: str | None,
               save_path: str | None) -> None:
    started, load_start = datetime.datetime.now(datetime.UTC), loadavg()
    proc, port = start_peer()
    PEER_PIDS.append(proc.pid)
    sz = sizes(quick)
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"python {sys.version.split()[0]}, GIL {'on' if gil else 'off'}, loops {', '.join(loops)}, "
          f"{os.cpu_count()} cpus, {'quick' if quick else 'full'} run", flush=True)
    results: dict[str, tuple[dict, dict]] = {}
    notes: list[str] = []  # the peer's capacity and the C++ floor, printed now and saved with the tables
    try:
        replies, pushes = await peer_capacity(port, 50000 if quick else 200000, 1000)
        notes.append(f"peer capacity (raw client, no JSON on the client side): {replies:,.0f} replies/s "
                     f"(window 1000), {pushes:,.0f} pushed events/s")
        print(notes[-1], flush=True)
        before, others = os.getloadavg()[0], OthersMeter(PEER_PIDS)
        cpp = run_cpp_floor(cpp_path, port, quick, sz["ev"])
        cpp["loadavg"] = [before, os.getloadavg()[0]]
        cpp["others"] = others.cores()
        if "error" in cpp:
            notes.append(f"C++ floor: {cpp['error']} ({cpp_path})")
        else:
            notes.append(f"C++ floor (bare Beast client, same peer): round trip median {cpp['rtt_med']:.1f} us, "
                         f"p99 {cpp['rtt_p99']:.1f} us; {cpp['rate_100']:,.0f} cmd/s at 100 in flight, "
                         f"{cpp['rate_10000']:,.0f} at 10,000; CPU per command, all threads: "
                         f"{us(cpp, 'cpu_rtt')} us one at a time, {us(cpp, 'cpu_100')} at 100 in flight, "
                         f"{us(cpp, 'cpu_10000')} at 10,000; {cpp['rate_ev']:,.0f} events/s read, "
                         f"{us(cpp, 'cpu_ev')} us CPU per event")
        print(notes[-1], flush=True)
        for loop in loops:
            floor = run_child("none", "floor", port, quick, loop)
            res: dict = {"ours": {}, "baseline": {}}
            for kind in ("ours", "baseline"):
                for scen in SCENARIOS:
                    run = scen in only and (kind == "ours" or scen not in OURS_ONLY)
                    res[kind][scen] = run_child(kind, scen, port, quick, loop) if run else None
                print(f"  {loop}: {kind} done", flush=True)
            results[loop] = (res, floor)
    finally:
        stop_peer(proc)

    scenarios = "all" if only == list(SCENARIOS) else ", ".join(only)
    section = ["## quarlo_control against the baseline", "",
               f"- date: {started:%Y-%m-%d %H:%M} UTC",
               f"- command: `{command_line()}`",
               f"- machine: {os.cpu_count()} cores; Python {sys.version.split()[0]}, GIL {'on' if gil else 'off'}",
               f"- event loops: {', '.join(loops)}; {'quick' if quick else 'full'} run; scenarios: {scenarios}",
               f"- load average (1, 5, 15 min): {load_start} at the start, {loadavg()} at the end",
               *(f"- {n}" for n in notes)]
    for loop, (res, floor) in results.items():
        rows = table_rows(res, floor, cpp, pushes, sz)
        print_table(loop, rows)
        for line in floor_lines(floor):
            print(line)
        section += ["", f"### event loop: {loop}", "", *markdown_table(rows), "",
                    *(f"- {line}" for line in floor_lines(floor))]
    if json_path:
        rows = [row for loop, (res, floor) in results.items()
                for row in json_rows(loop, res, floor, cpp, pushes)]
        with open(json_path, "w") as f:
            json.dump(rows, f, indent=1)
            f.write("\n")
    print()
    print(f"peer: {replies:,.0f} replies/s, {pushes:,.0f} events/s pushed (raw client; * = peer limit)")
    print("floor: rows 1 'C++ + hand-off' (us), rows 2 'C++ | hand-off' (cmd/s), row 3 'C++ | await' (ev/s); "
          "C++ = bare Beast client on the same peer")
    print("x = times better than the baseline (throughput ours/baseline, latency and memory baseline/ours)")
    print("CPU per op = CPU time of the client's process over the measured part / its operations, in us: all "
          "threads (the loop's / runtime threads / other Python threads);")
    print("  its x = ours/baseline (lower is better); floor = C++ client (runtime) + hand-off (loop, other),")
    print("  row 3: C++ client (runtime) + Python's await floor (loop)")
    print(f"load average = 1-minute load average before -> after the scenario's process; noisy: a reading >= "
          f"{NOISY:.1f} ({os.cpu_count()} cpus, shared);")
    print("  +others = cores kept busy by everything but the client and the peer meanwhile (other processes, "
          "time stolen by the hypervisor)")
    if json_path:
        print(f"figures written to {json_path}")
    if save_path:
        save_results(save_path, section)
        print(f"tables written to {save_path}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller counts")
    ap.add_argument("--loop", choices=("asyncio", "uvloop", "both"), default="both",
                    help="the event loop of the clients (default: both, one table each)")
    ap.add_argument("--uvloop", action="store_true", help="the same as --loop uvloop")
    ap.add_argument("--only", default=",".join(SCENARIOS),
                    help="comma-separated scenarios to run (default all): " + ",".join(SCENARIOS))
    ap.add_argument("--cpp-floor", default=default_cpp_floor(), help="path of the session_bench binary")
    ap.add_argument("--json", metavar="FILE", help="also write every figure to FILE as a JSON list of rows")
    ap.add_argument("--save", metavar="FILE", nargs="?", const=RESULTS,
                    help="also write the tables in markdown to FILE (default: bench/results.md), in place of "
                         "the last saved run's")
    ap.add_argument("--child", nargs=2, metavar=("KIND", "SCENARIO"), help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, help=argparse.SUPPRESS)
    a = ap.parse_args()
    loop_name = "uvloop" if a.uvloop else a.loop
    if a.child:
        coro = child(a.child[0], a.child[1], a.port, a.quick)
        if loop_name == "uvloop":
            import uvloop
            uvloop.run(coro)
        else:
            asyncio.run(coro)
    else:
        loops = ["asyncio", "uvloop"] if loop_name == "both" else [loop_name]
        only = [s for s in a.only.split(",") if s]
        asyncio.run(main(a.quick, loops, only, a.cpp_floor, a.json, a.save))

"""Blocking commands from K threads at once: iterations per second, per interpreter.

    python3.14 bench/scaling.py [--python PATH ...] [--threads 1,2,4,8] [--runs 3] [--seconds 3]
                                [--work-ms 1.0] [--same-cpu] [--json FILE]

Each of K plain threads repeats one iteration: about 1 ms of pure-Python work (a busy loop, the
same number of rounds on every interpreter), then one blocking command, client.sync.command("x"),
against bench/peer.py. Counted over `--seconds` after a warm-up: the iterations all threads
completed per second, the CPU time of the client's process per iteration (all threads, as
cpu.py reads it), of which the work's own, and the median time of the blocking command.

Every interpreter given with --python (default: this one) runs each K in a process of its own,
against the same peer (run by this interpreter), interleaved: run 1 of every K on every
interpreter, then run 2, and so on. The table shows each run's figure side by side and, for
every interpreter after the first, the ratio of its median to the first one's. Give the GIL build
first and a free-threaded build (with quarlo_control installed) second: with the GIL the threads'
work runs one at a time whatever K is, without it K threads can keep every core busy.

The same rounds take longer on an interpreter that runs Python slower. With --same-cpu each
iteration's work goes on instead until its thread has used --work-ms of CPU, in slices of CHUNK
rounds, whatever the interpreter's speed: what is left is how the threads scale.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from cpu import CpuMeter, OthersMeter  # noqa: E402
from peer_process import start_peer, stop_peer  # noqa: E402
from timing import perf  # noqa: E402

WARM_S = 0.5
CHUNK = 500  # rounds of work() between two looks at the thread's CPU time (--same-cpu)


def work(rounds: int) -> int:
    """The application's pure-Python work of one iteration: local arithmetic only, nothing shared;
    every number stays one machine word, so the time grows with `rounds` in proportion."""
    x = 0
    for i in range(rounds):
        x = (x + i * 7) % 1000003
    return x


def rounds_for(ms: float) -> int:
    """Rounds of work() taking `ms` of CPU on this interpreter (the best of a few tries)."""
    n = 20_000
    best = min(_cpu_of(n) for _ in range(20))
    return max(1, round(n * ms * 1e6 / best))


def _cpu_of(n: int) -> int:
    c0 = time.thread_time_ns()
    work(n)
    return time.thread_time_ns() - c0


# ---------------------------------------------------------------- one K on one interpreter

class Worker:
    """One thread's counters, written by that thread alone (nothing shared between workers)."""

    def __init__(self) -> None:
        self.done = 0
        self.work_ns = 0
        self.cmd: list[float] = []


def child(a: argparse.Namespace) -> dict:
    import quarlo_control as qc

    threads, port, seconds, rounds = a.child, a.port, a.seconds, a.rounds
    budget_ns = a.work_ms * 1e6
    client = qc.ControlClient("bench", "tok", url=f"ws://127.0.0.1:{port}/control/ws", reply_timeout_ms=60000)
    client.sync.connect()
    stop = threading.Event()
    workers = [Worker() for _ in range(threads)]

    def run(w: Worker) -> None:
        sync = client.sync  # a face of its own per thread, as each handler's call.sync would be
        while not stop.is_set():
            c0 = time.thread_time_ns()
            if rounds:
                work(rounds)
            else:
                while time.thread_time_ns() - c0 < budget_ns:
                    work(CHUNK)
            w.work_ns += time.thread_time_ns() - c0
            t0 = perf()
            sync.command("x")
            w.cmd.append(perf() - t0)
            w.done += 1

    ths = [threading.Thread(target=run, args=(w,), daemon=True) for w in workers]
    for t in ths:
        t.start()
    meter = CpuMeter()  # this thread only sleeps: its share ("loop") stays near 0
    time.sleep(WARM_S)

    def snap() -> tuple[int, int, list[int]]:
        return sum(w.done for w in workers), sum(w.work_ns for w in workers), [len(w.cmd) for w in workers]

    meter.start()
    n0, w0, l0 = snap()
    t0 = perf()
    time.sleep(seconds)
    n1, w1, l1 = snap()
    dt = perf() - t0
    cpu = meter.stop(n1 - n0)
    stop.set()
    for t in ths:
        t.join()
    client.close()
    cmd = [x for w, lo, hi in zip(workers, l0, l1) for x in w.cmd[lo:hi]]
    n = max(n1 - n0, 1)
    return {"threads": threads, "rate": (n1 - n0) / dt, "cpu": cpu, "work_us": (w1 - w0) / 1e3 / n,
            "cmd_med_us": statistics.median(cmd) * 1e6 if cmd else None,
            "gil": getattr(sys, "_is_gil_enabled", lambda: True)(), "version": sys.version.split()[0]}


# ---------------------------------------------------------------- the driver

def run_child(a: argparse.Namespace, py: str, threads: int, port: int, rounds: int, others_pids: list[int]) -> dict:
    seconds = a.seconds
    before, others = os.getloadavg()[0], OthersMeter(others_pids)
    cmd = [py, os.path.abspath(__file__), "--child", str(threads), "--port", str(port), "--rounds", str(rounds),
           "--seconds", str(seconds), "--work-ms", str(a.work_ms)]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60)
        r = json.loads(out.stdout.strip().splitlines()[-1]) if out.returncode == 0 else {
            "error": f"exit {out.returncode}: {(out.stderr.strip().splitlines() or [''])[-1][:80]}"}
    except subprocess.TimeoutExpired:
        r = {"error": "timed out"}
    except (IndexError, ValueError):
        r = {"error": "no result"}
    r["loadavg"] = [before, os.getloadavg()[0]]
    r["others"] = others.cores()
    return r


def label(results: list[dict]) -> str:
    ok = [r for r in results if "error" not in r]
    if not ok:
        return "?"
    gil = {r["gil"] for r in ok}
    return f"{ok[0]['version']} GIL {'on' if gil == {True} else 'off' if gil == {False} else 'on/off'}"


def main(a: argparse.Namespace) -> None:
    pythons, runs = list(dict.fromkeys(a.python or [sys.executable])), a.runs
    ks = [int(k) for k in a.threads.split(",") if k]
    rounds = 0 if a.same_cpu else rounds_for(a.work_ms)  # 0: work until the CPU time is used
    what = (f"{a.work_ms} ms of the thread's CPU on each interpreter" if a.same_cpu else
            f"{rounds:,} rounds everywhere (about {a.work_ms} ms of CPU on python {sys.version.split()[0]})")
    proc, port = start_peer()
    print(f"work: {what}; {os.cpu_count()} cpus; {runs} runs of {a.seconds} s per cell", flush=True)
    res: dict[tuple[str, int], list[dict]] = {(py, k): [] for py in pythons for k in ks}
    try:
        for run in range(runs):
            for k in ks:
                for py in pythons:
                    r = run_child(a, py, k, port, rounds, [proc.pid])
                    res[py, k].append(r)
                    fig = r["error"] if "error" in r else f"{r['rate']:,.0f} it/s, GIL {'on' if r['gil'] else 'off'}"
                    print(f"  run {run + 1} K={k} {py}: {fig}; load average {r['loadavg'][0]:.2f} -> "
                          f"{r['loadavg'][1]:.2f}, others {r['others']:.2f} cores", flush=True)
    finally:
        stop_peer(proc)
    print_table(pythons, ks, res)
    if a.json:
        rows = [{"scenario": "scaling", "python": py, "version": r.get("version"), "gil": r.get("gil"),
                 "threads": k, "run": i + 1, "rounds": rounds or None, "rate": r.get("rate"),
                 "cpu_us_per_op": (r.get("cpu") or {}).get("total"), "cpu_runtime_us": (r.get("cpu") or {}).get("runtime"),
                 "cpu_work_us": r.get("work_us"), "cmd_median_us": r.get("cmd_med_us"),
                 "loadavg": r["loadavg"], "others_cores": r["others"], **({"error": r["error"]} if "error" in r else {})}
                for (py, k), rs in res.items() for i, r in enumerate(rs)]
        with open(a.json, "w") as f:
            json.dump(rows, f, indent=1)
            f.write("\n")
        print(f"figures written to {a.json}")


def median_of(rs: list[dict], key) -> float | None:
    xs = [key(r) for r in rs if "error" not in r]
    return statistics.median(xs) if xs else None


def print_table(pythons: list[str], ks: list[int], res: dict) -> None:
    def runs(rs: list[dict], key, form: str) -> str:
        return " ".join(r["error"][:12] if "error" in r else format(key(r), form) for r in rs)

    rows = [("iterations/s", lambda r: r["rate"], ",.0f"),
            ("  CPU per iteration, all threads (us)", lambda r: r["cpu"]["total"], ",.0f"),
            ("  of which the work (us)", lambda r: r["work_us"], ",.0f"),
            ("  of which the runtime threads (us)", lambda r: r["cpu"]["runtime"], ".1f"),
            ("  blocking command, median (us)", lambda r: r["cmd_med_us"] or 0.0, ",.0f"),
            ("  load average before (each run)", lambda r: r["loadavg"][0], ".2f"),
            ("  other processes (cores, each run)", lambda r: r["others"], ".2f")]
    w, c = 40, 30
    print()
    print(f"{'K threads':<{w}}" + "".join(f"{label([r for k in ks for r in res[py, k]])[:c]:>{c}}" for py in pythons)
          + "".join(f"{'x ' + str(i + 1):>9}" for i in range(1, len(pythons))))
    for k in ks:
        for name, key, form in rows:
            line = f"{(f'{k} ' if name == 'iterations/s' else '') + name:<{w}}"
            line += "".join(f"{runs(res[py, k], key, form):>{c}}" for py in pythons)
            if name == "iterations/s":
                base = median_of(res[pythons[0], k], key)
                for py in pythons[1:]:
                    m = median_of(res[py, k], key)
                    line += f"{f'{m / base:.2f}x' if m and base else '-':>9}"
            print(line)
    print("figures of each run side by side; x i = the median of interpreter i over the first one's")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--python", action="append", help="an interpreter to run the threads on (repeatable; "
                                                        "default: this one); the first is the reference of x")
    ap.add_argument("--threads", default="1,2,4,8", help="comma-separated thread counts (default 1,2,4,8)")
    ap.add_argument("--runs", type=int, default=3, help="runs of every cell (default 3)")
    ap.add_argument("--seconds", type=float, default=3.0, help="measured seconds per run (default 3)")
    ap.add_argument("--work-ms", type=float, default=1.0, help="the work per iteration, in ms of CPU here")
    ap.add_argument("--same-cpu", action="store_true",
                    help="work for --work-ms of the thread's CPU on each interpreter rather than the same rounds")
    ap.add_argument("--json", metavar="FILE", help="also write every run's figures to FILE as JSON rows")
    ap.add_argument("--child", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--rounds", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child(args)), flush=True)
    else:
        main(args)

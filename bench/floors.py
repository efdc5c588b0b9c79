"""What the clients are measured against: the hand-off floor (a result handed from another
thread to the asyncio loop), Python's own await floor, and the bare C++ client (session_bench)."""

from __future__ import annotations

import asyncio
import json
import os
import statistics
import subprocess
import threading
from queue import SimpleQueue

from cpu import CpuMeter
from timing import pct, perf

HERE = os.path.dirname(os.path.abspath(__file__))


async def floor_ping(n: int) -> dict:
    loop = asyncio.get_running_loop()
    q: SimpleQueue = SimpleQueue()

    def worker():
        while (item := q.get()) is not None:
            if isinstance(item, list):
                for f in item:
                    loop.call_soon_threadsafe(f.set_result, None)
            else:
                loop.call_soon_threadsafe(item.set_result, None)

    meter = CpuMeter()
    t = threading.Thread(target=worker, daemon=True)
    t.start()
    lat = []
    for i in range(n + 200):
        if i == 200:
            meter.start()
        f = loop.create_future()
        t0 = perf()
        q.put(f)
        await f
        if i >= 200:
            lat.append(perf() - t0)
    cpu_ping = meter.stop(n)
    futs = [loop.create_future() for _ in range(10000)]
    meter.start()
    t0 = perf()
    q.put(futs)
    await asyncio.gather(*futs)
    burst = 10000 / (perf() - t0)
    cpu_burst = meter.stop(10000)
    q.put(None)
    t.join()
    return {"med": statistics.median(lat) * 1e6, "p99": pct(lat, 99) * 1e6,
            "rate": len(lat) / sum(lat), "burst": burst, "cpu_ping": cpu_ping, "cpu_burst": cpu_burst}


async def floor_await(calls: int, per_call: int) -> dict:
    """Python's own floor for row 3: `calls` tasks each awaiting a fresh future per event, the
    events set by the loop itself in round-robin rounds (no network, no other thread, no JSON).
    {"rate": events per second, "cpu": CPU per event}, counted as row 3 counts them."""
    loop = asyncio.get_running_loop()
    waiters: list = [None] * calls
    state = {"armed": 0, "round": loop.create_future(), "got": 0}

    async def reader(i: int) -> None:
        while True:
            f = loop.create_future()
            waiters[i] = f
            state["armed"] += 1
            if state["armed"] == calls and not state["round"].done():
                state["round"].set_result(None)
            if await f is None:
                return
            state["got"] += 1

    tasks = [asyncio.ensure_future(reader(i)) for i in range(calls)]
    await state["round"]
    meter = CpuMeter()
    meter.start()
    t0 = perf()
    for r in range(per_call + 1):
        state["armed"], state["round"] = 0, loop.create_future()
        for f in waiters:
            f.set_result({"kind": "ChannelDtmfReceived", "payload": {"digit": "1"}} if r < per_call else None)
        if r < per_call:
            await state["round"]
    await asyncio.gather(*tasks)
    events = state["got"] + calls  # each reader's None counts, as each call's StasisEnd does
    rate = events / (perf() - t0)
    return {"rate": rate, "cpu": meter.stop(events)}


def default_cpp_floor() -> str:
    return os.path.join(os.path.dirname(HERE), "build", "bench", "bench", "session_bench")


def run_cpp_floor(path: str, port: int, quick: bool, events: tuple[int, int]) -> dict:
    """The bare Beast client of session_bench, on the same peer: one JSON line of figures.
    `events`: the calls and events per call of row 3."""
    if not path or not os.access(path, os.X_OK):
        return {"error": "not built"}
    cmd = [path, "--peer", str(port), *(["5000", "50000"] if quick else ["20000", "200000"]), *map(str, events)]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return {"error": "timed out"}
    if out.returncode != 0:
        print(f"  C++ floor failed: exit {out.returncode} {out.stderr.strip()[-80:]}", flush=True)
        return {"error": f"exit {out.returncode}"}
    r = json.loads(out.stdout.strip().splitlines()[-1])
    # CPU per command of the whole process (all its threads), measured by session_bench itself
    # around each figure: all of it is the runtime's work.
    for key in ("cpu_rtt", "cpu_100", "cpu_10000", "cpu_ev"):
        if key in r:
            r[key] = {"total": r[key], "loop": 0.0, "runtime": r[key], "other": 0.0, "source": "process"}
    return r

"""The scenarios, each measuring one client through a Harness, and their sizes."""

from __future__ import annotations

import asyncio
import gc
import math
import statistics
import threading
import time

from harness import Harness
from timing import pct, perf

RATES = (1000, 5000, 10000, 20000)


def sizes(quick: bool) -> dict:
    if quick:
        return dict(lat=1000, blocking=1000, p100=5000, p10k=(10000, 10000), ev=(1000, 10), calls=500, mem=10000,
                    sync100=(10, 10, 5000, 5.0), sync10k=(100, 100, 20000, 5.0), load=(1.0, 0.25), rec=(1000, 3))
    return dict(lat=5000, blocking=5000, p100=30000, p10k=(10000, 50000), ev=(1000, 50), calls=2000, mem=10000,
                sync100=(10, 10, 20000, 15.0), sync10k=(100, 100, 50000, 15.0), load=(3.0, 0.5), rec=(1000, 10))


SCENARIOS = ("lat", "blocking", "p100", "p10k", "ev", "calls", "mem", "sync100", "sync10k",
             *(f"load{r}" for r in RATES), "rec")
OURS_ONLY = {"blocking"}  # the baseline has no blocking face

# The names of --json, which stay put when the short names of --only change.
STABLE_NAMES = {"lat": "latency", "p100": "pipelined_100", "p10k": "pipelined_10000", "ev": "events",
                "calls": "calls", "mem": "memory", "sync100": "sync_100", "sync10k": "sync_10000",
                **{f"load{r}": f"load_{r}" for r in RATES}, "rec": "recover"}


def stable_name(scen: str) -> str:
    return STABLE_NAMES.get(scen, scen)


async def sc_latency(h: Harness, n: int) -> dict:
    for _ in range(200):
        await h.command("x")
    lat = []
    h.cpu.start()
    for _ in range(n):
        t0 = perf()
        await h.command("x")
        lat.append(perf() - t0)
    cpu = h.cpu.stop(n)
    return {"med": statistics.median(lat) * 1e6, "p99": pct(lat, 99) * 1e6, "cpu": cpu}


async def sc_blocking(h: Harness, n: int) -> dict:
    """The round trip of one command through the blocking face (client.sync.command), from a
    plain thread as a plain handler would issue it: no event loop on the way."""
    sync = h.client.sync

    def run() -> dict:
        for _ in range(200):
            sync.command("x")
        lat = []
        h.cpu.start()
        for _ in range(n):
            t0 = perf()
            sync.command("x")
            lat.append(perf() - t0)
        cpu = h.cpu.stop(n)
        return {"med": statistics.median(lat) * 1e6, "p99": pct(lat, 99) * 1e6, "cpu": cpu}

    return await asyncio.to_thread(run)


async def sc_pipelined(h: Harness, window: int, total: int) -> dict:
    await asyncio.gather(*(h.command("x") for _ in range(min(window, 1000))))
    rates = []
    done = 0
    h.cpu.start()
    t_all = perf()
    while done < total:
        t0 = perf()
        await asyncio.gather(*(h.command("x") for _ in range(window)))
        rates.append(window / (perf() - t0))
        done += window
    dt = perf() - t_all
    return {"rate": done / dt, "med": statistics.median(rates), "cpu": h.cpu.stop(done)}


async def timed_push(h: Harness, calls: int, per_call: int, end: bool, finished, ops: int) -> tuple[float, dict]:
    """Pushes `calls` calls of `per_call` events and waits for `finished`: the seconds it took
    and the CPU per operation of the `ops` operations it counts."""
    h.cpu.start()
    t0 = perf()
    await h.push(calls, per_call, end)
    await asyncio.wait_for(finished, 60)
    dt = perf() - t0
    return dt, h.cpu.stop(ops)


async def sc_events(h: Harness, calls: int, per_call: int) -> dict:
    loop = asyncio.get_running_loop()
    finished = loop.create_future()
    want = calls * (per_call + 1)  # the StasisEnd of each call is read too
    state = {"n": 0, "calls": 0}

    async def handler(call):
        n = 0
        while (await call.next_event()) is not None:
            n += 1
        state["n"] += n
        state["calls"] += 1
        if state["calls"] == calls and not finished.done():
            finished.set_result(None)

    h.handler = handler
    dt, cpu = await timed_push(h, calls, per_call, True, finished, want)
    if state["n"] != want:
        raise RuntimeError(f"read {state['n']} events, wanted {want}")
    return {"rate": want / dt, "cpu": cpu}


async def sc_calls(h: Harness, calls: int) -> dict:
    loop = asyncio.get_running_loop()
    finished = loop.create_future()
    state = {"n": 0}
    lat: list[float] = []

    async def handler(call):
        t0 = perf()
        await call.answer()
        await call.hangup()
        lat.append(perf() - t0)
        state["n"] += 1
        if state["n"] == calls and not finished.done():
            finished.set_result(None)

    h.handler = handler
    dt, cpu = await timed_push(h, calls, 0, False, finished, calls)
    return {"rate": calls / dt, "med": statistics.median(lat) * 1e6, "p99": pct(lat, 99) * 1e6, "cpu": cpu}


# ---- 5: memory per parked call

def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


async def sc_memory(h: Harness, calls: int) -> dict:
    """RSS growth per call while `calls` calls are parked: each handler holds its call by
    waiting for an event that never comes."""
    loop = asyncio.get_running_loop()
    state = {"warm": 0, "started": 0}
    warm_calls = 500
    warmed = loop.create_future()
    ready = loop.create_future()

    async def warm_handler(call):
        while (await call.next_event()) is not None:
            pass
        state["warm"] += 1
        if state["warm"] == warm_calls and not warmed.done():
            warmed.set_result(None)

    async def handler(call):
        state["started"] += 1
        if state["started"] == calls and not ready.done():
            ready.set_result(None)
        await call.next_event()  # parked: nothing more is pushed for it

    # A first round of calls that end, so that one-time costs (code paths, thread stacks,
    # allocator pools) are paid before the first reading.
    h.handler = warm_handler
    await h.push(warm_calls, 1, True)
    await asyncio.wait_for(warmed, 30)
    h.handler = handler
    await asyncio.sleep(0.2)
    gc.collect()
    before = rss_kib()
    dt, cpu = await timed_push(h, calls, 0, False, ready, calls)
    await asyncio.sleep(0.3)  # let what the burst left in flight settle
    gc.collect()
    after = rss_kib()
    return {"per_call": (after - before) * 1024 / calls, "total": (after - before) / 1024,
            "before": before / 1024, "rate": calls / dt, "cpu": cpu}


# ---- 6: pipelined commands from synchronous handlers, with a busy loop

class BusyLoop:
    """Keeps the event loop busy: CPU work in slices of `slice_s`, yielding between slices."""

    def __init__(self, slice_s: float = 0.001):
        self.slice_s = slice_s
        self.slices = 0
        self.cpu_ns = 0  # CPU time of the slices themselves (the app's work, not the client's)
        self.stopped = False

    async def run(self) -> None:
        while not self.stopped:
            c0 = time.thread_time_ns()
            end = perf() + self.slice_s
            while perf() < end:
                pass
            self.cpu_ns += time.thread_time_ns() - c0
            self.slices += 1
            await asyncio.sleep(0)


async def sc_sync(h: Harness, calls: int, per_call: int, total: int, budget: float) -> dict:
    """Rounds of `calls` calls whose synchronous handlers each fire `per_call` commands at once
    (calls x per_call in flight) and hand the futures to the loop; a round ends when every
    reply is in. The loop meanwhile runs CPU work in 1 ms slices."""
    loop = asyncio.get_running_loop()
    state = {"done": 0, "want": 0, "errors": 0, "round": None}

    def one_done(fut) -> None:
        if fut.cancelled() or fut.exception() is not None:
            state["errors"] += 1
        state["done"] += 1
        if state["done"] == state["want"] and not state["round"].done():
            state["round"].set_result(None)

    if h.kind == "ours":
        # Coroutine methods called in a synchronous handler return futures of the run() loop.
        def collect(futs) -> None:
            for f in futs:
                f.add_done_callback(one_done)

        def handler(call) -> None:
            futs = [call.command("x") for _ in range(per_call)]
            loop.call_soon_threadsafe(collect, futs)
    else:
        # The plain client's commands are coroutines of its loop: each is handed over with
        # run_coroutine_threadsafe, which is what a thread of a plain asyncio program has.
        def collect(cfuts) -> None:
            for f in cfuts:
                asyncio.wrap_future(f, loop=loop).add_done_callback(one_done)

        def handler(call) -> None:
            cfuts = [asyncio.run_coroutine_threadsafe(call.command("x"), loop) for _ in range(per_call)]
            loop.call_soon_threadsafe(collect, cfuts)

    h.handler = handler

    async def one_round(limit: float) -> None:
        state["done"], state["want"] = 0, calls * per_call
        state["round"] = loop.create_future()
        await h.push(calls, 0, False)
        await asyncio.wait_for(state["round"], limit)

    await one_round(30)  # warm-up, unloaded
    busy = BusyLoop()
    busy_task = asyncio.ensure_future(busy.run())
    await asyncio.sleep(0.05)
    # Rounds until `total` commands or the time budget, whichever comes first: with the GIL
    # handed over only every switch interval, a round's time swings widely between runs.
    # A round stuck past the budget (a handler thread waiting seconds for the GIL) is waited for
    # 30 s more at most; the rate then counts the replies that came in.
    rounds = replies = 0
    h.cpu.start()
    s0, c0, t0 = busy.slices, busy.cpu_ns, perf()
    while replies < total and (rounds == 0 or perf() - t0 < budget):
        try:
            await one_round(max(0.0, budget - (perf() - t0)) + 30)
        except asyncio.TimeoutError:
            replies += state["done"]
            break
        replies += calls * per_call
        rounds += 1
    dt = perf() - t0
    app_ns = busy.cpu_ns - c0
    cpu = h.cpu.stop(replies, minus_loop_ns=app_ns)
    cpu["app_loop"] = app_ns / 1e3 / max(replies, 1)
    share = (busy.slices - s0) * busy.slice_s / dt
    busy.stopped = True
    await busy_task
    if state["errors"]:
        raise RuntimeError(f"{state['errors']} commands failed")
    return {"rate": replies / dt, "share": share * 100, "rounds": rounds, "cpu": cpu}


# ---- 7: latency under a fixed offered load

async def sc_load(h: Harness, rate: int, seconds: float, warm: float) -> dict:
    """Commands offered on a fixed schedule of `rate` per second, in 1 ms ticks. Each latency
    runs from the command's scheduled tick to the moment its reply is seen on the loop, so a
    client that falls behind is charged for the commands it could not send in time.

    The ticks come from a thread sleeping to each one and waking the loop: the loop's own timers
    only wait in whole milliseconds, which would add up to a millisecond to every figure."""
    loop = asyncio.get_running_loop()
    tick = 0.001
    per_tick = rate * tick
    total = int(rate * (warm + seconds))
    warm_n = int(rate * warm)
    lat: list[float] = []
    state = {"left": total, "errors": 0, "last": 0.0, "sent": 0, "lag": []}
    finished = loop.create_future()
    ours = h.kind == "ours"
    stop = threading.Event()

    def done(fut, ts: float, record: bool) -> None:
        t = perf()
        if fut.cancelled() or fut.exception() is not None:
            state["errors"] += 1
        elif record:
            lat.append(t - ts)
        state["left"] -= 1
        state["last"] = t
        if state["left"] == 0 and not finished.done():
            finished.set_result(None)

    def send_due() -> None:
        now = perf()
        k = math.floor((now - t0) / tick)  # the current tick
        if k < 0:
            return
        due = min(total, math.ceil((k + 1) * per_tick - 1e-9))  # the commands of ticks 0..k
        i = state["sent"]
        if i < due and len(state["lag"]) < 100000:
            state["lag"].append(now - (t0 + math.floor(i / per_tick + 1e-9) * tick))
        while i < due:
            ts = t0 + math.floor(i / per_tick + 1e-9) * tick
            fut = h.command("x") if ours else asyncio.ensure_future(h.command("x"))
            fut.add_done_callback(lambda f, ts=ts, rec=i >= warm_n: done(f, ts, rec))
            i += 1
        state["sent"] = i
        if i >= total:
            stop.set()

    def ticker() -> None:
        k = 0
        while not stop.is_set():
            target = t0 + k * tick
            d = target - perf()
            if d > 0:
                time.sleep(d)
            loop.call_soon_threadsafe(send_due)
            # Behind (the GIL, a busy machine): go on from the current tick; send_due catches up.
            k = max(k + 1, math.floor((perf() - t0) / tick) + 1)

    for _ in range(100):
        await h.command("x")
    t0 = perf() + 0.005
    th = threading.Thread(target=ticker, daemon=True)
    h.cpu.start()  # the ticker counts from 0 and is still running at the stop
    th.start()
    t_end = t0 + total / rate
    try:
        await asyncio.wait_for(finished, warm + seconds + 60)
        cpu = h.cpu.stop(total)  # the warm-up's commands too: the same load
    finally:
        stop.set()
        th.join()
    if state["errors"]:
        raise RuntimeError(f"{state['errors']} commands failed")
    lat.sort()
    q = lambda p: lat[min(len(lat) - 1, int(p / 100 * len(lat)))] * 1e6  # noqa: E731
    return {"p50": q(50), "p99": q(99), "p999": q(99.9), "max": lat[-1] * 1e6,
            "done_rate": (total - warm_n) / (state["last"] - (t0 + warm)),
            "lag": statistics.median(state["lag"]) * 1e6,
            "behind_ms": max(0.0, state["last"] - t_end) * 1e3, "cpu": cpu}


# ---- 8: recovery after a dropped connection

RECOVER_LIVED_S = 1.1  # the client's default reconnect back-off (1 s), and a margin

async def sc_recover(h: Harness, calls: int, rounds: int) -> dict:
    """`calls` parked calls; the peer resets the connection ("bench_drop"). Measured: from
    asking for the drop to the last of the calls re-attached after the reconnect and resync
    reaching the handler (and to the first)."""
    loop = asyncio.get_running_loop()
    state = {"started": 0, "re": 0, "first": 0.0, "all": None, "released": 0}
    ready = loop.create_future()
    warnings = []

    async def handler(call):
        if call.is_reattached:
            state["re"] += 1
            if state["re"] == 1:
                state["first"] = perf()
            if state["re"] == calls and state["all"] is not None and not state["all"].done():
                state["all"].set_result(perf())
        else:
            state["started"] += 1
            if state["started"] == calls and not ready.done():
                ready.set_result(None)
        if await call.next_event() is None:  # held until the handle is replaced after a reconnect
            state["released"] += 1

    h.handler = handler
    await h.push(calls, 0, False)
    await asyncio.wait_for(ready, 30)
    total, first = [], []
    h.cpu.start()
    for r in range(rounds):
        # A connection lost before it has lived one back-off is redialled only after the
        # back-off (a guard against a server that greets and drops at once): each drop ends a
        # connection that has lived longer, so the rounds time the recovery, not the guard.
        await asyncio.sleep(RECOVER_LIVED_S)
        state["re"] = state["released"] = 0
        state["all"] = loop.create_future()
        t0 = perf()
        drop = asyncio.ensure_future(h.command("bench_drop"))  # never answered: fails on the reset
        drop.add_done_callback(lambda f: f.cancelled() or f.exception())
        t_all = await asyncio.wait_for(state["all"], 30)
        total.append((t_all - t0) * 1e3)
        first.append((state["first"] - t0) * 1e3)
        await asyncio.sleep(0.05)  # the replaced handles see their end
        if state["re"] != calls:
            raise RuntimeError(f"{state['re']} calls re-attached, wanted {calls}")
        if state["released"] != calls:
            warnings.append(f"round {r}: {state['released']} of the {calls} replaced handles saw the end")
    cpu = h.cpu.stop(calls * rounds)  # per re-attached call, the pauses between rounds included
    out = {"med": statistics.median(total), "max": max(total), "first": statistics.median(first), "cpu": cpu}
    if warnings:
        out["warning"] = "; ".join(warnings[:3])
    return out

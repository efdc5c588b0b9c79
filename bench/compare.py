"""quarlo_control against a plain `websockets` client, on the same peer, in the same run.

    python3.14 bench/compare.py [--quick] [--loop asyncio|uvloop|both] [--only S,S...]
                                [--cpp-floor PATH]

Starts bench/peer.py in a separate process, measures the peer's own capacity with a raw
client, runs the bare C++ client (session_bench --peer) on the same peer when it is built, then
runs each scenario with quarlo_control ("ours") and bench/baseline.py ("baseline"), each in a
process of its own, and prints one table per event loop. "x" is how many times better ours is
than the baseline (throughput ours/baseline, latency and memory baseline/ours). The hand-off
floor is the bare cost of handing a result from another thread to the asyncio loop
(loop.call_soon_threadsafe); the C++ floor is a bare Beast client doing the same exchange.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import gc
import json
import math
import os
import statistics
import subprocess
import sys
import threading
import time
from queue import SimpleQueue

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import quarlo_control as qc  # noqa: E402
from baseline import BaselineClient  # noqa: E402

perf = time.perf_counter


def pct(xs: list[float], p: float) -> float:
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


# ---------------------------------------------------------------- peer process

def start_peer() -> tuple[subprocess.Popen, int]:
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "peer.py")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    if not line or line[0] != "PORT":
        proc.kill()
        raise SystemExit("peer did not start")
    return proc, int(line[1])


# ---------------------------------------------------------------- raw client (peer capacity)

class RawClient:
    """Minimal WebSocket client: pre-encoded masked frames out, frame headers counted in."""

    async def open(self, port: int) -> None:
        self.r, self.w = await asyncio.open_connection("127.0.0.1", port)
        key = base64.b64encode(os.urandom(16)).decode()
        self.w.write((f"GET /control/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Protocol: quarlo-control.v1\r\n\r\n").encode())
        await self.r.readuntil(b"\r\n\r\n")
        self.buf = b""

    @staticmethod
    def frame(text: str) -> bytes:
        data = text.encode()
        n = len(data)
        head = bytes((0x81, 0x80 | n)) if n < 126 else bytes((0x81, 0x80 | 126)) + n.to_bytes(2, "big")
        return head + b"\0\0\0\0" + data  # zero mask: payload unchanged

    async def count(self, want: int) -> None:
        got, buf = 0, self.buf
        while got < want:
            buf += await self.r.read(1 << 20)
            pos, blen = 0, len(buf)
            while blen - pos >= 2:
                n, hdr = buf[pos + 1] & 0x7F, 2
                if n == 126:
                    if blen - pos < 4:
                        break
                    n, hdr = int.from_bytes(buf[pos + 2:pos + 4], "big"), 4
                elif n == 127:
                    if blen - pos < 10:
                        break
                    n, hdr = int.from_bytes(buf[pos + 2:pos + 10], "big"), 10
                if blen - pos < hdr + n:
                    break
                pos += hdr + n
                got += 1
            buf = buf[pos:]
        self.buf = buf

    def close(self) -> None:
        self.w.close()


async def peer_capacity(port: int, total: int, window: int) -> tuple[float, float]:
    raw = RawClient()
    await raw.open(port)
    frames = [raw.frame(f'{{"id":"c-{i}","type":"command","verb":"x","target":null}}') for i in range(total)]
    t0 = perf()
    for i in range(0, total, window):
        batch = frames[i:i + window]
        raw.w.write(b"".join(batch))
        await raw.count(len(batch))
    replies = total / (perf() - t0)
    calls, rounds = 1000, 20
    t0 = perf()
    raw.w.write(raw.frame('{"id":"p","type":"command","verb":"bench_push","target":null,'
                          f'"args":{{"calls":{calls},"events_per_call":{rounds},"end":true,"tag":"raw"}}}}'))
    await raw.count(1 + calls * (rounds + 2))
    pushes = calls * (rounds + 2) / (perf() - t0)
    raw.close()
    return replies, pushes


# ---------------------------------------------------------------- clients under test

class Harness:
    """One connected client of either kind, with a swappable per-call handler. With `sync` the
    registered handler is a plain function (run on the module's worker threads, or on the
    baseline's thread pool); otherwise a coroutine function."""

    def __init__(self, kind: str, url: str, sync: bool = False):
        self.kind, self.url, self.sync = kind, url, sync
        self.handler = None
        self.tag = 0

    async def __aenter__(self):
        if self.sync:
            def on_call(call):
                self.handler(call)
        else:
            async def on_call(call):
                await self.handler(call)

        if self.kind == "ours":
            self.client = qc.ControlClient("bench", "tok", url=self.url, reply_timeout_ms=60000)
            self.client.on_call(on_call)
            await self.client.connect()
            self.run_fut = self.client.run()
        else:
            self.client = BaselineClient("bench", "tok", self.url, reply_timeout=60.0)
            self.client.on_call(on_call)
            await self.client.connect()
            self.run_fut = asyncio.ensure_future(self.client.run())
        await asyncio.sleep(0.1)  # run() installs the handler just after it starts
        return self

    async def __aexit__(self, *exc):
        if self.kind == "ours":
            self.client.close()
        else:
            await self.client.close()
        try:
            await asyncio.wait_for(self.run_fut, 5)
        except (asyncio.TimeoutError, qc.ControlError):
            pass

    def command(self, verb, **kw):
        return self.client.command(verb, **kw)

    def push(self, calls: int, events_per_call: int, end: bool):
        self.tag += 1
        return self.command("bench_push", args={"calls": calls, "events_per_call": events_per_call,
                                                "end": end, "tag": f"{self.kind}{self.tag}"})


async def sc_latency(h: Harness, n: int) -> dict:
    for _ in range(200):
        await h.command("x")
    lat = []
    for _ in range(n):
        t0 = perf()
        await h.command("x")
        lat.append(perf() - t0)
    return {"med": statistics.median(lat) * 1e6, "p99": pct(lat, 99) * 1e6}


async def sc_pipelined(h: Harness, window: int, total: int) -> dict:
    await asyncio.gather(*(h.command("x") for _ in range(min(window, 1000))))
    rates = []
    done = 0
    t_all = perf()
    while done < total:
        t0 = perf()
        await asyncio.gather(*(h.command("x") for _ in range(window)))
        rates.append(window / (perf() - t0))
        done += window
    return {"rate": done / (perf() - t_all), "med": statistics.median(rates)}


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
    t0 = perf()
    await h.push(calls, per_call, True)
    await asyncio.wait_for(finished, 60)
    dt = perf() - t0
    if state["n"] != want:
        raise RuntimeError(f"read {state['n']} events, wanted {want}")
    return {"rate": want / dt}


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
    t0 = perf()
    await h.push(calls, 0, False)
    await asyncio.wait_for(finished, 60)
    return {"rate": calls / (perf() - t0), "med": statistics.median(lat) * 1e6, "p99": pct(lat, 99) * 1e6}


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
    t0 = perf()
    await h.push(calls, 0, False)
    await asyncio.wait_for(ready, 60)
    dt = perf() - t0
    await asyncio.sleep(0.3)  # let what the burst left in flight settle
    gc.collect()
    after = rss_kib()
    return {"per_call": (after - before) * 1024 / calls, "total": (after - before) / 1024,
            "before": before / 1024, "rate": calls / dt}


# ---- 6: pipelined commands from synchronous handlers, with a busy loop

class BusyLoop:
    """Keeps the event loop busy: CPU work in slices of `slice_s`, yielding between slices."""

    def __init__(self, slice_s: float = 0.001):
        self.slice_s = slice_s
        self.slices = 0
        self.stopped = False

    async def run(self) -> None:
        while not self.stopped:
            end = perf() + self.slice_s
            while perf() < end:
                pass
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
    s0, t0 = busy.slices, perf()
    while replies < total and (rounds == 0 or perf() - t0 < budget):
        try:
            await one_round(max(0.0, budget - (perf() - t0)) + 30)
        except asyncio.TimeoutError:
            replies += state["done"]
            break
        replies += calls * per_call
        rounds += 1
    dt = perf() - t0
    share = (busy.slices - s0) * busy.slice_s / dt
    busy.stopped = True
    await busy_task
    if state["errors"]:
        raise RuntimeError(f"{state['errors']} commands failed")
    return {"rate": replies / dt, "share": share * 100, "rounds": rounds}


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
    th.start()
    t_end = t0 + total / rate
    try:
        await asyncio.wait_for(finished, warm + seconds + 60)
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
            "behind_ms": max(0.0, state["last"] - t_end) * 1e3}


# ---- 8: recovery after a dropped connection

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
    for r in range(rounds):
        state["re"] = state["released"] = 0
        state["all"] = loop.create_future()
        t0 = perf()
        drop = asyncio.ensure_future(h.command("bench_drop"))  # never answered: fails on the reset
        drop.add_done_callback(lambda f: f.cancelled() or f.exception())
        t_all = await asyncio.wait_for(state["all"], 30)
        total.append((t_all - t0) * 1e3)
        first.append((state["first"] - t0) * 1e3)
        await asyncio.sleep(0.05)
        if state["re"] != calls:
            raise RuntimeError(f"{state['re']} calls re-attached, wanted {calls}")
        if state["released"] != calls:
            warnings.append(f"round {r}: {state['released']} of the {calls} replaced handles saw the end")
    out = {"med": statistics.median(total), "max": max(total), "first": statistics.median(first)}
    if warnings:
        out["warning"] = "; ".join(warnings[:3])
    return out


# ---------------------------------------------------------------- floors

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

    t = threading.Thread(target=worker, daemon=True)
    t.start()
    lat = []
    for i in range(n + 200):
        f = loop.create_future()
        t0 = perf()
        q.put(f)
        await f
        if i >= 200:
            lat.append(perf() - t0)
    futs = [loop.create_future() for _ in range(10000)]
    t0 = perf()
    q.put(futs)
    await asyncio.gather(*futs)
    burst = 10000 / (perf() - t0)
    q.put(None)
    t.join()
    return {"med": statistics.median(lat) * 1e6, "p99": pct(lat, 99) * 1e6,
            "rate": len(lat) / sum(lat), "burst": burst}


async def floor_await(calls: int, per_call: int) -> float:
    """Python's own floor for row 3: `calls` tasks each awaiting a fresh future per event, the
    events set by the loop itself in round-robin rounds (no network, no other thread, no JSON)."""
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
    t0 = perf()
    for r in range(per_call + 1):
        state["armed"], state["round"] = 0, loop.create_future()
        for f in waiters:
            f.set_result({"kind": "ChannelDtmfReceived", "payload": {"digit": "1"}} if r < per_call else None)
        if r < per_call:
            await state["round"]
    await asyncio.gather(*tasks)
    return state["got"] / (perf() - t0)


def default_cpp_floor() -> str:
    return os.path.join(os.path.dirname(HERE), "build", "bench", "bench", "session_bench")


def run_cpp_floor(path: str, port: int, quick: bool) -> dict:
    """The bare Beast client of session_bench, on the same peer: one JSON line of figures."""
    if not path or not os.access(path, os.X_OK):
        return {"error": "not built"}
    cmd = [path, "--peer", str(port)] + (["5000", "50000"] if quick else ["20000", "200000"])
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return {"error": "timed out"}
    if out.returncode != 0:
        print(f"  C++ floor failed: exit {out.returncode} {out.stderr.strip()[-80:]}", flush=True)
        return {"error": f"exit {out.returncode}"}
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- driver

RATES = (1000, 5000, 10000, 20000)


def sizes(quick: bool) -> dict:
    if quick:
        return dict(lat=1000, p100=5000, p10k=(10000, 10000), ev=(1000, 10), calls=500, mem=10000,
                    sync100=(10, 10, 5000, 5.0), sync10k=(100, 100, 20000, 5.0), load=(1.0, 0.25), rec=(1000, 3))
    return dict(lat=5000, p100=30000, p10k=(10000, 50000), ev=(1000, 50), calls=2000, mem=10000,
                sync100=(10, 10, 20000, 15.0), sync10k=(100, 100, 50000, 15.0), load=(3.0, 0.5), rec=(1000, 10))


SCENARIOS = ("lat", "p100", "p10k", "ev", "calls", "mem", "sync100", "sync10k",
             *(f"load{r}" for r in RATES), "rec")


async def guarded(coro, seconds: float):
    try:
        return await asyncio.wait_for(coro, seconds)
    except Exception as exc:  # a failed scenario shows as an error cell, the run goes on
        return {"error": f"{type(exc).__name__}: {exc}"[:60]}


def run_child(kind: str, scen: str, port: int, quick: bool, loop: str) -> dict:
    """One scenario for one client in a process of its own, so that a crash costs one cell."""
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
            r["await"] = await floor_await(*sz["ev"])
        print(json.dumps(r), flush=True)
        return
    async with Harness(kind, url, sync=scen.startswith("sync")) as h:
        if scen == "lat":
            r = await guarded(sc_latency(h, sz["lat"]), 60)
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


async def main(quick: bool, loops: list[str], only: list[str], cpp_path: str) -> None:
    proc, port = start_peer()
    sz = sizes(quick)
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"python {sys.version.split()[0]}, GIL {'on' if gil else 'off'}, loops {', '.join(loops)}, "
          f"{os.cpu_count()} cpus, {'quick' if quick else 'full'} run", flush=True)
    results: dict[str, tuple[dict, dict]] = {}
    try:
        replies, pushes = await peer_capacity(port, 50000 if quick else 200000, 1000)
        print(f"peer capacity (raw client, no JSON on the client side): {replies:,.0f} replies/s "
              f"(window 1000), {pushes:,.0f} pushed events/s", flush=True)
        cpp = run_cpp_floor(cpp_path, port, quick)
        if "error" in cpp:
            print(f"C++ floor: {cpp['error']} ({cpp_path})", flush=True)
        else:
            print(f"C++ floor (bare Beast client, same peer): round trip median {cpp['rtt_med']:.1f} us, "
                  f"p99 {cpp['rtt_p99']:.1f} us; {cpp['rate_100']:,.0f} cmd/s at 100 in flight, "
                  f"{cpp['rate_10000']:,.0f} at 10,000", flush=True)
        for loop in loops:
            floor = run_child("none", "floor", port, quick, loop)
            res: dict = {"ours": {}, "baseline": {}}
            for kind in ("ours", "baseline"):
                for scen in SCENARIOS:
                    res[kind][scen] = run_child(kind, scen, port, quick, loop) if scen in only else None
                print(f"  {loop}: {kind} done", flush=True)
            results[loop] = (res, floor)
    finally:
        proc.stdin.close()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()

    for loop, (res, floor) in results.items():
        print_table(loop, res, floor, cpp, pushes, sz)
        if "error" not in floor:
            print(f"hand-off floor: call_soon_threadsafe ping {floor['rate']:,.0f} round trips/s one at a "
                  f"time, {floor['burst']:,.0f}/s in a burst of 10,000; await floor (row 3 without network or "
                  f"threads) {floor['await']:,.0f} events/s")
    print()
    print(f"peer: {replies:,.0f} replies/s, {pushes:,.0f} events/s pushed (raw client; * = peer limit)")
    print("floor: rows 1 'C++ + hand-off' (us), rows 2 'C++ | hand-off' (cmd/s); C++ = bare Beast client "
          "on the same peer")
    print("x = times better than the baseline (throughput ours/baseline, latency and memory baseline/ours)")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller counts")
    ap.add_argument("--loop", choices=("asyncio", "uvloop", "both"), default="both",
                    help="the event loop of the clients (default: both, one table each)")
    ap.add_argument("--uvloop", action="store_true", help="the same as --loop uvloop")
    ap.add_argument("--only", default=",".join(SCENARIOS),
                    help="comma-separated scenarios to run (default all): " + ",".join(SCENARIOS))
    ap.add_argument("--cpp-floor", default=default_cpp_floor(), help="path of the session_bench binary")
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
        asyncio.run(main(a.quick, loops, only, a.cpp_floor))

"""quarlo_control against a plain `websockets` client, on the same peer, in the same run.

    python3.14 bench/compare.py [--quick] [--uvloop]

Starts bench/peer.py in a separate process, measures the peer's own capacity with a raw
client, then runs each scenario with quarlo_control ("ours") and bench/baseline.py
("baseline") and prints one table. "x" is how many times better ours is than the baseline
(throughput ours/baseline, latency baseline/ours). The floor is the bare cost of handing a
result from another thread to the asyncio loop (loop.call_soon_threadsafe).
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import json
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
    """One connected client of either kind, with a swappable per-call handler."""

    def __init__(self, kind: str, url: str):
        self.kind, self.url = kind, url
        self.handler = None
        self.tag = 0

    async def __aenter__(self):
        async def on_call(call):
            await self.handler(call)

        if self.kind == "ours":
            self.client = qc.ControlClient("bench", "tok", url=self.url, reply_timeout_ms=60000)
            self.client.on_call(on_call)
            self.run_fut = self.client.run()
            await self.client.connect()
        else:
            self.client = BaselineClient("bench", "tok", self.url, reply_timeout=60.0)
            self.client.on_call(on_call)
            await self.client.connect()
        await asyncio.sleep(0.1)  # run() installs the handler just after its hello
        return self

    async def __aexit__(self, *exc):
        if self.kind == "ours":
            self.client.close()
            try:
                await asyncio.wait_for(self.run_fut, 5)
            except (asyncio.TimeoutError, qc.ControlError):
                pass
        else:
            await self.client.close()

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


# ---------------------------------------------------------------- floor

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


# ---------------------------------------------------------------- driver

async def guarded(coro, seconds: float):
    try:
        return await asyncio.wait_for(coro, seconds)
    except Exception as exc:  # a failed scenario shows as an error cell, the run goes on
        return {"error": f"{type(exc).__name__}: {exc}"[:60]}


def sizes(quick: bool) -> dict:
    return dict(lat=1000, p100=5000, p10k=(10000, 10000), ev=(1000, 10), calls=500) if quick else \
        dict(lat=5000, p100=30000, p10k=(10000, 50000), ev=(1000, 50), calls=2000)


def run_child(kind: str, scen: str, port: int, quick: bool) -> dict:
    """One scenario for one client in a process of its own, so that a crash costs one cell."""
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, scen, "--port", str(port)]
    if quick:
        cmd.append("--quick")
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired:
        return {"error": "timed out"}
    if out.returncode != 0:
        why = f"signal {-out.returncode}" if out.returncode < 0 else f"exit {out.returncode}"
        tail = (out.stderr.strip().splitlines() or [""])[-1][:40]
        print(f"  {kind}/{scen} failed: {why} {tail}", flush=True)
        return {"error": "CRASH " + why if out.returncode < 0 else why}
    return json.loads(out.stdout.strip().splitlines()[-1])


async def child(kind: str, scen: str, port: int, quick: bool) -> None:
    sz = sizes(quick)
    url = f"ws://127.0.0.1:{port}/control/ws"
    async with Harness(kind, url) as h:
        if scen == "lat":
            r = await guarded(sc_latency(h, sz["lat"]), 60)
        elif scen == "p100":
            r = await guarded(sc_pipelined(h, 100, sz["p100"]), 60)
        elif scen == "p10k":
            r = await guarded(sc_pipelined(h, sz["p10k"][0], sz["p10k"][1]), 60)
        elif scen == "ev":
            r = await guarded(sc_events(h, *sz["ev"]), 70)
        else:
            r = await guarded(sc_calls(h, sz["calls"]), 70)
    print(json.dumps(r), flush=True)


async def main(quick: bool) -> None:
    proc, port = start_peer()
    sz = sizes(quick)
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"python {sys.version.split()[0]}, GIL {'on' if gil else 'off'}, loop "
          f"{type(asyncio.get_running_loop()).__module__}, {os.cpu_count()} cpus, "
          f"{'quick' if quick else 'full'} run", flush=True)
    try:
        replies, pushes = await peer_capacity(port, 50000 if quick else 200000, 1000)
        print(f"peer capacity (raw client, no JSON on the client side): {replies:,.0f} replies/s "
              f"(window 1000), {pushes:,.0f} pushed events/s", flush=True)
        floor = await floor_ping(2000 if quick else 10000)

        results: dict[str, dict[str, dict]] = {}
        for kind in ("ours", "baseline"):
            r = results[kind] = {}
            for scen in ("lat", "p100", "p10k", "ev", "calls"):
                r[scen] = run_child(kind, scen, port, quick)
            print(f"  {kind} done", flush=True)
    finally:
        proc.stdin.close()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()

    def cell(d: dict, key: str, fmt: str) -> str:
        if "error" in d:
            return d["error"][:28]
        return format(d[key], fmt)

    def ratio(o: dict, b: dict, key: str, higher_better: bool) -> str:
        if "error" in o or "error" in b:
            return "-"
        x = o[key] / b[key] if higher_better else b[key] / o[key]
        return f"{x:.2f}x"

    o, b = results["ours"], results["baseline"]
    rows = [
        ("1 cmd round trip, median (us)", o["lat"], b["lat"], "med", False, f"{floor['med']:.1f}", ".1f"),
        ("1 cmd round trip, p99 (us)", o["lat"], b["lat"], "p99", False, f"{floor['p99']:.1f}", ".1f"),
        ("pipelined 100 in flight (cmd/s)", o["p100"], b["p100"], "rate", True, f"{floor['burst']:,.0f}", ",.0f"),
        (f"pipelined {sz['p10k'][0]:,} in flight (cmd/s)", o["p10k"], b["p10k"], "rate", True,
         f"{floor['burst']:,.0f}", ",.0f"),
        ("events via next_event, 1000 calls (ev/s)", o["ev"], b["ev"], "rate", True, f"{pushes:,.0f}*", ",.0f"),
        ("calls answered+hung up (calls/s)", o["calls"], b["calls"], "rate", True, "", ",.0f"),
        ("  per call answer+hangup, median (us)", o["calls"], b["calls"], "med", False, "", ",.0f"),
        ("  per call answer+hangup, p99 (us)", o["calls"], b["calls"], "p99", False, "", ",.0f"),
    ]
    w = 42
    print()
    print(f"{'scenario':<{w}} {'ours':>14} {'baseline':>14} {'floor':>12} {'x':>7}")
    print("-" * (w + 51))
    for name, od, bd, key, hb, fl, fmt in rows:
        print(f"{name:<{w}} {cell(od, key, fmt):>14} {cell(bd, key, fmt):>14} {fl:>12} {ratio(od, bd, key, hb):>7}")
    print("-" * (w + 51))
    print(f"peer: {replies:,.0f} replies/s, {pushes:,.0f} events/s pushed (raw client; * = peer limit, "
          "not a hand-off floor)")
    print(f"floor: call_soon_threadsafe ping {floor['rate']:,.0f} round trips/s one at a time, "
          f"{floor['burst']:,.0f}/s in a burst of 10,000")
    print("x = times better than the baseline (throughput ours/baseline, latency baseline/ours)")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller counts (about 20 s)")
    ap.add_argument("--uvloop", action="store_true", help="run the clients on uvloop")
    ap.add_argument("--child", nargs=2, metavar=("KIND", "SCENARIO"), help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.uvloop:
        os.environ["BENCH_UVLOOP"] = "1"
    if a.child:
        coro = child(a.child[0], a.child[1], a.port, a.quick)
    else:
        coro = main(a.quick)
    if a.uvloop or (a.child and os.environ.get("BENCH_UVLOOP")):
        import uvloop
        uvloop.run(coro)
    else:
        asyncio.run(coro)

"""The demo: the IVR of examples/ivr.py against the built-in server simulator, in both modes.

    python3 examples/demo.py [--calls N]

It starts the simulator in this process, runs the IVR as an outbound ControlClient, then as a
per-call-connect ControlServer, prints a transcript of every call and a closing summary, and
ends by itself.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python"))
sys.path.insert(0, os.path.dirname(__file__))

import quarlo_control as qc  # noqa: E402
from ivr import Summary, ivr  # noqa: E402
from quarlo_sim import Simulator  # noqa: E402

TOKEN = "demo-token"


async def caller_presses(sim: Simulator, calls: int) -> None:
    """Plays the callers: each presses one digit once its call is answered (1, 2, 3, 1, ...)."""
    pressed: set[str] = set()
    async with asyncio.timeout(30):
        while len(pressed) < calls:
            for channel_id, ch in list(sim.channels.items()):
                if channel_id not in pressed and ch.state == "Up" and ch.direction == "inbound":
                    sim.caller_dtmf(channel_id, "123"[len(pressed) % 3])
                    pressed.add(channel_id)
            await asyncio.sleep(0.01)


async def wait_calls(summary: Summary, sim: Simulator, calls: int) -> None:
    """Until the simulator has ended every call and every handler has returned: a call can end
    on the simulator's side while its handler still waits for the reply to its last verb."""
    try:
        async with asyncio.timeout(20):
            while sim.stats.calls_ended < calls or summary.finished < calls:
                await asyncio.sleep(0.02)
    except TimeoutError:
        summary.errors.append(f"timed out: {summary.finished} of {summary.calls} handlers returned, "
                              f"{sim.stats.calls_ended} calls ended")


async def outbound(calls: int, summary: Summary) -> dict:
    async with Simulator(mode="outbound", token=TOKEN, app="demo", seed=7) as sim:
        client = qc.ControlClient("demo", TOKEN, url=sim.url, reply_timeout_ms=5000)

        @client.on_call
        def on_call(call):
            return ivr(call, summary)

        async with client:
            running = client.run()
            await sim.wait_connected()
            presser = asyncio.create_task(caller_presses(sim, calls))
            for _ in range(calls):
                await sim.offer_call()
                await asyncio.sleep(0.05)
            await presser
            await wait_calls(summary, sim, calls)
            client.shutdown()
            await running
        return sim.stats.as_dict()


async def per_call(calls: int, summary: Summary) -> dict:
    server = qc.ControlServer("demo", TOKEN, bind="127.0.0.1:0", reply_timeout_ms=5000)

    @server.on_call
    def on_call(call):
        return ivr(call, summary)

    addr = await server.bind()
    async with server, Simulator(mode="per_call", token=TOKEN, app="demo", dial_url=f"ws://{addr}/",
                                 seed=11) as sim:
        serving = server.serve()
        presser = asyncio.create_task(caller_presses(sim, calls))
        for _ in range(calls):
            await sim.offer_call()
            await asyncio.sleep(0.05)
        await presser
        await wait_calls(summary, sim, calls)
        serving.cancel()
        return sim.stats.as_dict()


def report(title: str, summary: Summary, stats: dict) -> None:
    print(f"\n=== {title} ===")
    for line in summary.transcript:
        print(line)
    print(f"--- calls handled: {summary.calls}, verbs sent: {sum(summary.verbs.values())} "
          f"({', '.join(f'{k} {v}' for k, v in sorted(summary.verbs.items()))}), errors: {len(summary.errors)}")
    print(f"--- simulator: {stats['calls_offered']} calls offered, {stats['calls_ended']} ended")
    for error in summary.errors:
        print(f"    error: {error}")


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=6)
    args = parser.parse_args()
    totals = []
    for title, mode in (("outbound mode (ControlClient)", outbound), ("per-call-connect mode (ControlServer)", per_call)):
        summary = Summary()
        stats = await mode(args.calls, summary)
        report(title, summary, stats)
        totals.append(summary)
    calls = sum(s.calls for s in totals)
    verbs = sum(sum(s.verbs.values()) for s in totals)
    errors = sum(len(s.errors) for s in totals)
    print(f"\n=== summary: {calls} calls handled, {verbs} verbs sent, {errors} errors ===")
    return 1 if errors or calls != 2 * args.calls else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))

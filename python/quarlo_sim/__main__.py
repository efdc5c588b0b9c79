"""Command line: ``python3 -m quarlo_sim [options]``."""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import logging
import signal
import sys

from .simulator import Simulator


def parse(argv: list[str] | None = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="python3 -m quarlo_sim",
                                description="Simulated quarlo server for quarlo_control applications.")
    p.add_argument("--mode", choices=["outbound", "per-call"], default="outbound",
                   help="outbound: listen for a ControlClient; per-call: dial a ControlServer per call")
    p.add_argument("--host", default="127.0.0.1", help="listen address (outbound mode)")
    p.add_argument("--port", type=int, default=9090, help="listen port (outbound mode; 0 picks one)")
    p.add_argument("--path", default="/control/ws", help="control endpoint path (outbound mode)")
    p.add_argument("--dial", default="ws://127.0.0.1:8790/", help="listener URL (per-call mode)")
    p.add_argument("--token", default="secret", help="bearer token")
    p.add_argument("--app", default="demo", help="application name")
    p.add_argument("--seed", type=int, default=None, help="seed for reproducible identities")
    p.add_argument("--rate", type=float, default=0.5, help="new calls per second (0: none)")
    p.add_argument("--calls", type=int, default=None, help="stop offering after this many calls")
    p.add_argument("--duration", type=float, default=60.0,
                   help="run this many seconds, then print statistics and exit (0: until interrupted)")
    p.add_argument("--dtmf", default="", help="digits each caller presses after being answered")
    p.add_argument("--hangup-after", type=float, default=None, help="callers hang up after this many seconds")
    p.add_argument("--app-events", type=float, default=None, help="an application event every N seconds")
    p.add_argument("--answer-delay", type=float, default=0.5, help="seconds until dialled parties answer")
    p.add_argument("--play-time", type=float, default=2.0, help="seconds one announcement plays")
    p.add_argument("-v", "--verbose", action="store_true")
    return p.parse_args(argv)


async def run(args: argparse.Namespace) -> Simulator:
    sim = Simulator(mode=args.mode.replace("-", "_"), host=args.host, port=args.port, path=args.path,
                    token=args.token, app=args.app, dial_url=args.dial, seed=args.seed,
                    call_rate=args.rate, max_calls=args.calls, app_event_interval=args.app_events,
                    answer_delay=args.answer_delay, play_time=args.play_time,
                    dtmf_digits=args.dtmf, hangup_after=args.hangup_after)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        with contextlib.suppress(NotImplementedError):
            loop.add_signal_handler(sig, stop.set)
    async with sim:
        where = sim.url if sim.mode == "outbound" else f"dialling {sim.dial_url}"
        print(f"quarlo-sim ({sim.mode}) {where} app={sim.app}", flush=True)
        with contextlib.suppress(TimeoutError):
            async with asyncio.timeout(args.duration or None):
                await stop.wait()
    return sim


def main(argv: list[str] | None = None) -> int:
    args = parse(argv)
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.INFO,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    sim = asyncio.run(run(args))
    print(sim.stats.format(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Command line: ``quarlo_sim [options]`` (or ``python3 -m quarlo_sim [options]``)."""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import logging
import signal
import sys
from collections.abc import Sequence
from typing import Any

from .channel import Channel, Timing
from .protocol import ERROR_CODES, MODE_ALIASES, MODES, normalise_mode
from .simulator import Simulator

DEFAULTS = Timing()


def fault(text: str) -> tuple[str, dict[str, Any]]:
    """``VERB=delay:SECONDS``, ``VERB=withhold`` or ``VERB=error:CODE``, joined by commas."""
    verb, sep, how = text.partition("=")
    if not verb or not sep or not how:
        raise argparse.ArgumentTypeError(f"{text!r}: expected VERB=delay:S, VERB=withhold or VERB=error:CODE")
    options: dict[str, Any] = {}
    for part in how.split(","):
        kind, _, value = part.partition(":")
        try:
            if kind == "delay":
                options["delay"] = float(value)
            elif kind == "withhold" and not value:
                options["withhold"] = True
            elif kind == "error" and value in ERROR_CODES:
                options["error"] = value
            else:
                raise ValueError(part)
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"{text!r}: {part!r} is not delay:SECONDS, withhold or error:CODE "
                f"(codes: {', '.join(sorted(ERROR_CODES))})") from None
    return verb, options


def refusals(text: str) -> tuple[int, int]:
    """``N`` or ``N:STATUS`` (status 503 by default)."""
    count, _, status = text.partition(":")
    try:
        return int(count), int(status or 503)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: expected N or N:STATUS") from None


def mode(text: str) -> str:
    try:
        return normalise_mode(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="quarlo_sim",
                                description="Simulated quarlo server for quarlo_control applications.")
    p.add_argument("--mode", type=mode, default="outbound", metavar="{" + ",".join(MODES) + "}",
                   help="outbound: listen for a ControlClient; per_call: dial a ControlServer per call "
                        f"({', '.join(MODE_ALIASES)} is accepted too)")
    p.add_argument("--host", default="127.0.0.1", help="listen address (outbound mode)")
    p.add_argument("--port", type=int, default=9090, help="listen port (outbound mode; 0 picks one)")
    p.add_argument("--path", default="/control/ws", help="control endpoint path (outbound mode)")
    p.add_argument("--dial", default="ws://127.0.0.1:8790/", help="listener URL (per_call mode)")
    p.add_argument("--token", default="secret", help="bearer token")
    p.add_argument("--app", default="demo", help="application name")
    p.add_argument("--seed", type=int, default=None, help="seed for reproducible identities")
    p.add_argument("--rate", type=float, default=0.5, help="new calls per second (0: none)")
    p.add_argument("--calls", type=int, default=None, help="stop offering after this many calls")
    p.add_argument("--duration", type=float, default=60.0,
                   help="run this many seconds, then print statistics and exit (0: until interrupted)")
    callers = p.add_argument_group("callers")
    callers.add_argument("--dtmf", default="", help="digits every caller presses after being answered")
    callers.add_argument("--caller-dtmf", action="append", default=[], metavar="DIGITS",
                         help="digits one caller presses after being answered; repeat it for the "
                              "next callers (the list is cycled; '' presses nothing); replaces --dtmf")
    callers.add_argument("--dtmf-interval", type=float, default=DEFAULTS.dtmf_interval,
                         help=f"seconds between a caller's digits (default {DEFAULTS.dtmf_interval})")
    callers.add_argument("--hangup-after", type=float, default=None, help="callers hang up after this many seconds")
    callers.add_argument("--app-events", type=float, default=None, help="an application event every N seconds")
    timing = p.add_argument_group("timing")
    timing.add_argument("--answer-delay", type=float, default=DEFAULTS.answer_delay,
                        help=f"seconds until dialled parties answer (default {DEFAULTS.answer_delay})")
    timing.add_argument("--play-time", type=float, default=DEFAULTS.play_time,
                        help=f"seconds one announcement plays (default {DEFAULTS.play_time})")
    timing.add_argument("--transfer-step", type=float, default=DEFAULTS.transfer_step,
                        help=f"seconds between transfer reports (default {DEFAULTS.transfer_step})")
    faults = p.add_argument_group("faults")
    faults.add_argument("--fault", type=fault, action="append", default=[], metavar="VERB=HOW",
                        help="misbehave for one verb: delay:SECONDS, withhold, error:CODE, comma-joined "
                             "(e.g. answer=delay:2 or play=error:rate_limited); repeatable")
    faults.add_argument("--drop-after", type=float, default=None, metavar="SECONDS",
                        help="cut every connection this long after it opened (no Close frame)")
    faults.add_argument("--drop-after-frames", type=int, default=None, metavar="N",
                        help="cut every connection once N frames were sent on it (no Close frame)")
    faults.add_argument("--refuse-upgrades", type=refusals, default=None, metavar="N[:STATUS]",
                        help="answer the first N upgrades with STATUS (default 503; outbound mode)")
    p.add_argument("--trace", action="store_true", help="print each call's trace when it ends")
    p.add_argument("-v", "--verbose", action="store_true")
    return p


def parse(argv: Sequence[str] | None = None) -> argparse.Namespace:
    return parser().parse_args(argv)


def build(args: argparse.Namespace) -> Simulator:
    """The simulator the options describe, faults armed (not started)."""
    sim = Simulator(mode=args.mode, host=args.host, port=args.port, path=args.path,
                    token=args.token, app=args.app, dial_url=args.dial, seed=args.seed,
                    call_rate=args.rate, max_calls=args.calls, app_event_interval=args.app_events,
                    answer_delay=args.answer_delay, play_time=args.play_time,
                    transfer_step=args.transfer_step, dtmf_digits=args.dtmf,
                    dtmf_script=tuple(args.caller_dtmf), dtmf_interval=args.dtmf_interval,
                    hangup_after=args.hangup_after)
    for verb, options in args.fault:
        sim.set_fault(verb, **options)
    if args.drop_after is not None or args.drop_after_frames is not None:
        sim.drop_after(seconds=args.drop_after, frames=args.drop_after_frames)
    if args.refuse_upgrades is not None:
        sim.refuse_upgrades(*args.refuse_upgrades)
    if args.trace:
        def print_trace(ch: Channel) -> None:
            print(ch.format_trace(), flush=True)
        sim.on_call_ended = print_trace
    return sim


async def run(args: argparse.Namespace) -> Simulator:
    sim = build(args)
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
        if args.trace:
            for ch in sim.live_channels.values():
                print(ch.format_trace() + "\n  (still up)", flush=True)
    return sim


def main(argv: Sequence[str] | None = None) -> int:
    args = parse(argv)
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.INFO,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    sim = asyncio.run(run(args))
    print(sim.stats.format(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

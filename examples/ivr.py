"""A small IVR: answer, greet, collect one digit, then transfer, dial out or hang up.

The same handler serves both ways of meeting the server: `ControlClient` (the application dials
the server) and `ControlServer` (the server dials the application once per call).
"""

from __future__ import annotations

import asyncio
import collections
from dataclasses import dataclass, field

import quarlo_control as qc

MENU = {"1": "transfer to sales", "2": "dial support", "3": "hang up"}


@dataclass
class Summary:
    calls: int = 0  # handlers started
    finished: int = 0  # handlers returned
    verbs: collections.Counter = field(default_factory=collections.Counter)
    errors: list[str] = field(default_factory=list)
    transcript: list[str] = field(default_factory=list)


async def next_event_of(call: qc.Call, kinds: set[str], timeout: float) -> dict | None:
    """The next event of one of `kinds` (others are skipped), or None at the call's end or time-out.

    wait_event() gives up without taking an event: one that comes as the time runs out stays
    queued for the next read instead of being lost."""
    deadline = asyncio.get_running_loop().time() + timeout
    while True:
        left = deadline - asyncio.get_running_loop().time()
        try:
            event = await call.wait_event(max(left, 0))
        except TimeoutError:
            return None
        if event is None or event["kind"] in kinds:
            return event


async def ivr(call: qc.Call, summary: Summary) -> None:
    def say(text: str) -> None:
        summary.transcript.append(f"  [{call.channel_id}] {text}")

    async def verb(name: str, awaitable):
        summary.verbs[name] += 1
        return await awaitable

    summary.calls += 1
    caller = (call.payload or {}).get("from", "unknown caller") if isinstance(call.payload, dict) else "unknown caller"
    say(f"incoming call from {caller} (SIP Call-ID {call.sip_call_id})")
    try:
        # Media anchored on the server: prompts now, and a bridging dial later if the caller asks.
        await verb("answer_anchored", call.answer_anchored())
        say("answered")
        await verb("play", call.play(file="ivr/welcome"))
        say("greeting: " + ", ".join(f"press {d} to {what}" for d, what in MENU.items()))
        event = await next_event_of(call, {"ChannelDtmfReceived"}, timeout=3)
        digit = (event or {}).get("payload", {}).get("digit") if event else None
        say(f"caller pressed {digit!r}" if digit else "no digit: hanging up")
        if digit == "1":
            await verb("refer", call.refer("sip:sales@example.com"))
            outcome = await next_event_of(call, {"TransferCompleted", "TransferFailed"}, timeout=3)
            say(f"transfer: {qc.transfer_outcome(outcome) if outcome else 'no outcome'}")
        elif digit == "2":
            # The caller is answered already: ring support and bridge whoever picks up.
            dialing = await verb("dial", call.dial([{"uri": "sip:support@example.com"}], timeout=10,
                                                   on_answer="bridge"))
            say(f"dialling support, leg {dialing['branches'][0]['leg_id'] if dialing.get('branches') else '?'}")
            answered = await next_event_of(call, {"DialAnswered", "DialFailed"}, timeout=3)
            say(f"support {'answered' if answered and answered['kind'] == 'DialAnswered' else 'did not answer'}")
            await verb("hangup", call.hangup("demo over"))
            say("hung up")
        else:
            await verb("hangup", call.hangup("normal clearing"))
            say("hung up")
        # Drain what is left until the call ends.
        while await call.next_event() is not None:
            pass
        say("call ended")
    except qc.ControlError as exc:
        summary.errors.append(f"{call.channel_id}: {exc} (code {exc.code})")
        say(f"error: {exc}")
        try:
            await call.hangup("error")
        except qc.ControlError:
            pass
    finally:
        summary.finished += 1

"""A blocking IVR: a plain handler that runs each call as a straight line with call.sync.

    python3 examples/ivr_sync.py [URL]    # against `quarlo_sim --dtmf 1`, say

The code below is the IVR of README.md ("Plain handlers: blocking call flows"), word for word.
"""

import asyncio
import sys
import time
from typing import TYPE_CHECKING

import quarlo_control as qc

if TYPE_CHECKING:  # the shapes of events exist for type checkers only
    from quarlo_control import Event

SALES = "sip:sales@example.com"
CHOICE_TIME = 10.0   # seconds for a whole choice, however many events come meanwhile


def read_digits(call: qc.Call, count: int, within: float) -> str | None:
    """Up to `count` digits, fewer if the caller presses "#" or `within` seconds pass in all;
    None once the call has ended."""
    deadline = time.monotonic() + within
    digits = ""
    while len(digits) < count:
        try:
            event = call.sync.next_event(timeout=max(deadline - time.monotonic(), 0))
        except TimeoutError:        # nothing is lost: a later event stays queued
            break
        if event is None:
            return None
        if event["kind"] == "ChannelDtmfReceived":
            if event["payload"]["digit"] == "#":
                break
            digits += event["payload"]["digit"]
    return digits


def wait_for(call: qc.Call, *kinds: str) -> Event | None:
    """The next event of one of `kinds`, skipping the others; None once the call has ended."""
    for event in call.sync.events():
        if event["kind"] in kinds:
            return event
    return None


def ivr(call: qc.Call, within: float = CHOICE_TIME) -> None:
    """1: transfer to sales; 2 and an extension: ring it; anything else: goodbye."""
    call.sync.answer_anchored()     # media on the server: prompts now, a bridging dial later
    call.sync.play(file="menu")
    choice = read_digits(call, 1, within)
    print(f"{call.channel_id}: caller chose {choice!r}")
    if choice is None:
        return                      # ended (call.end_reason says why: "hangup", "replaced", ...)
    if choice == "1":
        call.sync.transfer(SALES)
        outcome = wait_for(call, "TransferCompleted", "TransferFailed")
        if outcome is None or outcome["kind"] == "TransferCompleted":
            return                  # transferred: the server ends the call
    elif choice == "2":
        call.sync.play(file="extension")
        extension = read_digits(call, 4, within)
        if extension is None:
            return
        if extension:
            call.sync.dial([{"uri": f"sip:{extension}@pbx.example.com"}], timeout=30, on_answer="bridge")
            answered = wait_for(call, "DialAnswered", "DialFailed")
            if answered is None or answered["kind"] == "DialAnswered":
                return              # bridged: the call goes on without the IVR
    call.sync.hangup("no choice")


async def main(url: str = "ws://127.0.0.1:9090/control/ws") -> None:
    async with qc.ControlClient("demo", "secret", url=url) as client:
        client.on_call(ivr)         # a plain function: each call runs on a thread of its own
        await client.run()


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:]))

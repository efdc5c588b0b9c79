"""Reading a call's events with a time-out (wait_event) and as an async iterator (events)."""

import asyncio
import inspect
import random

import pytest

from test_call_basic import check_refusal, env  # noqa: F401  (the fixture)


def test_signatures():
    call_type = __import__("quarlo_control").Call
    assert str(inspect.signature(call_type.wait_event)) == "(self, /, timeout=None)"
    assert str(inspect.signature(call_type.events)) == "(self, /)"


async def test_iterating_reads_every_event_and_stops_at_the_end(env):
    ch = env.call.channel_id
    for digit in "12":
        await env.fake.push_event("ChannelDtmfReceived", ch, {"digit": digit})
    await env.fake.push_event("StasisEnd", ch, {"cause": 16})
    kinds = [event["kind"] async for event in env.call.events()]
    assert kinds == ["ChannelDtmfReceived", "ChannelDtmfReceived", "StasisEnd"]
    assert [e async for e in env.call.events()] == []  # ended: stops at once, every time
    assert await env.call.next_event() is None


async def test_a_timed_out_wait_takes_nothing(env):
    ch = env.call.channel_id
    with pytest.raises(TimeoutError, match="^no event of the call arrived within the time-out$"):
        await env.call.wait_event(0.05)
    await env.fake.push_event("ChannelDtmfReceived", ch, {"digit": "7"})
    assert await env.call.wait_event(5) == {"kind": "ChannelDtmfReceived", "payload": {"digit": "7"}}
    await env.fake.push_event("StasisEnd", ch)
    assert (await env.call.wait_event(None))["kind"] == "StasisEnd"
    assert await env.call.wait_event(0) is None  # ended: None at once, as next_event


async def test_events_arriving_as_waits_time_out_are_never_lost(env):
    # Waits with a time-out of about the events' spacing: many time out just as an event comes.
    ch = env.call.channel_id
    count = 300

    async def feed():
        rng = random.Random(7)
        for i in range(count):
            await env.fake.push_event("ChannelDtmfReceived", ch, {"n": i})
            await asyncio.sleep(rng.choice([0, 0.0005, 0.001, 0.002]))
        await env.fake.push_event("StasisEnd", ch)

    feeder = asyncio.ensure_future(feed())
    seen, timeouts = [], 0
    async with asyncio.timeout(30):
        while True:
            try:
                event = await env.call.wait_event(0.001)
            except TimeoutError:
                timeouts += 1
                continue
            if event is None:
                break
            seen.append(event["payload"].get("n") if event["payload"] else event["kind"])
    await feeder
    assert seen == list(range(count)) + ["StasisEnd"]
    assert timeouts > 0  # the race was exercised


async def test_a_cancelled_wait_takes_nothing(env):
    waiter = env.call.wait_event(10)
    await asyncio.sleep(0.01)
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    await env.fake.push_event("ChannelDtmfReceived", env.call.channel_id, {"digit": "1"})
    assert (await env.call.wait_event(5))["payload"] == {"digit": "1"}


@pytest.mark.parametrize("timeout, exc, message, note", [
    ("5", TypeError, "'str' object is not an instance of 'float'", "timeout"),
    (True, TypeError, "'bool' object is not an instance of 'float'", "timeout"),
    (-1, ValueError, "timeout must be a number of seconds >= 0, or None", None),
    (float("nan"), ValueError, "timeout must be a number of seconds >= 0, or None", None),
])
async def test_bad_time_outs_raise_at_once(env, timeout, exc, message, note):
    with pytest.raises(exc) as info:
        env.call.wait_event(timeout)
    check_refusal(info, message, note)

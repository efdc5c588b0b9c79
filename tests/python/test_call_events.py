"""Reading a call's events with a time-out (wait_event) and as an async iterator (events)."""

import asyncio
import inspect
import random

import pytest

from calls import check_refusal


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


async def test_a_done_future_gives_its_event_back_only_while_unread(env):
    ch = env.call.channel_id
    for n in range(4):
        await env.fake.push_event("ChannelDtmfReceived", ch, {"n": n})

    async def done(future):
        await asyncio.wait([future])  # done, neither awaited nor read
        return future

    cancelled = await done(env.call.next_event())
    assert isinstance(cancelled, asyncio.Future)
    assert cancelled.cancel("given up") is False and not cancelled.cancelled()  # n=0 goes back
    for read in (cancelled.result, lambda: cancelled.__await__().send(None)):
        with pytest.raises(asyncio.CancelledError, match="^given up$"):
            read()
    assert cancelled.cancel() is False  # once only
    awaited = env.call.next_event()
    assert (await awaited)["payload"] == {"n": 0}
    read = await done(env.call.next_event())
    assert read.result()["payload"] == {"n": 1}
    dropped = await done(env.call.wait_event(5))  # n=2 goes with it
    for future in (awaited, read):
        assert future.cancel() is False  # read already: nothing goes back
    del dropped
    assert (await anext(env.call.events()))["payload"] == {"n": 3}


# ---- readers cancelled at random moments -----------------------------------------------------

MISSED = object()


class Boom(Exception):
    pass


async def yields(count: int) -> None:
    for _ in range(count):
        await asyncio.sleep(0)


@pytest.mark.parametrize("readers", [
    ("next_event",), ("wait_event",), ("events",), ("next_event", "wait_event", "events"),
])
async def test_readers_cancelled_at_random_moments_lose_no_event(env, readers):
    # Reading tasks are cancelled every way asyncio has, often in the loop turn between their
    # future taking an event and the task resuming (a time-out's timer runs right after the
    # loop's wake-up in the same turn): every event is read exactly once and in order, by one
    # reader or by several at once (each records an event the moment it has it).
    ch = env.call.channel_id
    count = 1000
    rng = random.Random(",".join(readers))
    seen: list = []
    late = 0  # reads cancelled once their future was done

    async def feed():
        for i in range(count):
            await env.fake.push_event("ChannelDtmfReceived", ch, {"n": i})
            await asyncio.sleep(rng.choice((0, 0.0001, 0.0003)))  # the readers often wait
        await env.fake.push_event("StasisEnd", ch)

    async def by_cancel(take):
        task = asyncio.ensure_future(take())
        await yields(rng.randrange(1, 6))
        task.cancel()
        try:
            return await task
        except asyncio.CancelledError:
            return MISSED

    async def by_timeout(take):
        try:
            async with asyncio.timeout(rng.choice((0, 0.0001, 0.0003))):
                return await take()
        except TimeoutError:
            return MISSED

    async def by_group(take):
        async def boom():
            await yields(rng.randrange(1, 6))
            raise Boom
        try:
            async with asyncio.TaskGroup() as group:
                task = group.create_task(take())
                group.create_task(boom())
        except* Boom:
            pass
        return MISSED if task.cancelled() else task.result()

    async def consume(reader):
        nonlocal late
        iterator = env.call.events()
        start = {"next_event": env.call.next_event, "wait_event": lambda: env.call.wait_event(30),
                 "events": iterator.__anext__}[reader]
        while True:
            futures = []

            async def take():
                futures.append(future := start())
                try:
                    event = await future
                except StopAsyncIteration:
                    return None
                if event is not None:
                    seen.append(event["kind"] if event["kind"] == "StasisEnd" else event["payload"]["n"])
                return event

            event = await rng.choice((by_cancel, by_timeout, by_group))(take)
            if event is MISSED:
                late += bool(futures) and futures[0].done() and not futures[0].cancelled()
            elif event is None or event["kind"] == "StasisEnd":
                return

    feeder = asyncio.ensure_future(feed())
    async with asyncio.timeout(60):
        await asyncio.gather(*(consume(reader) for reader in readers))
    await feeder
    missing = sorted(set(range(count)) - set(seen))
    assert seen == list(range(count)) + ["StasisEnd"], (len(seen), missing[:20])
    assert late > 0  # the race was exercised

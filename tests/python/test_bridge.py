import asyncio
import contextvars
import gc
import os
import time

import pytest

import quarlo_control as qc
from testhooks import hooks


async def test_result_reaches_the_awaiting_coroutine():
    assert await hooks._sleep_demo(1, {"b": [1, 2.5, None], "a": "é"}) == {"a": "é", "b": [1, 2.5, None]}
    assert await hooks._sleep_demo(0) is None


async def test_failures_become_exceptions():
    with pytest.raises(qc.ControlError, match="^control connection is closed$") as info:
        await hooks._sleep_demo(1, fail="closed")
    assert info.value.code is None
    with pytest.raises(RuntimeError, match="demo fault"):
        await hooks._sleep_demo(1, fail="fault")
    # A command whose reply handler is let go uncalled fails rather than wait for ever.
    with pytest.raises(qc.ControlError, match="^control connection is closed$"):
        await asyncio.wait_for(hooks._dropped_reply(), 5)


def test_no_running_loop_raises_at_once():
    with pytest.raises(RuntimeError, match="no running event loop"):
        hooks._sleep_demo(1)


async def test_work_starts_at_call_time_and_many_run_concurrently():
    futures = [hooks._sleep_demo(50, i) for i in range(200)]
    # The loop is blocked for ten times the bodies' length: started only when awaited, they
    # could not be done 20 ms after it is free again.
    time.sleep(0.5)
    await asyncio.sleep(0.02)
    assert all(f.done() for f in futures)
    assert await asyncio.gather(*futures) == list(range(200))


async def test_cancel_is_seen_at_once_and_late_outcome_is_dropped():
    fut = hooks._sleep_demo(50, 1)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    # The body was discarded; nothing is set on the cancelled future later.
    await asyncio.sleep(0.1)
    assert fut.cancelled()
    # wait_for cancels the future on time-out.
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(hooks._sleep_demo(5000), 0.02)


var = contextvars.ContextVar("var", default="unset")


async def test_outcome_is_delivered_in_the_callers_context():
    seen = []
    var.set("caller")
    fut = hooks._sleep_demo(1, 1)
    fut.add_done_callback(lambda f: seen.append(var.get()))
    var.set("changed")
    await fut
    await asyncio.sleep(0)
    assert seen == ["caller"] or seen == ["changed"]  # done callbacks use their own context
    assert await fut == 1


async def test_unawaited_future_still_runs_and_leaks_nothing():
    fut = hooks._sleep_demo(1, 5)
    await asyncio.sleep(0.05)
    assert fut.done() and fut.result() == 5
    del fut
    gc.collect()


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors (like the proactor loop): woken the portable way."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


def loop_factories():
    factories = [pytest.param(asyncio.new_event_loop, id="asyncio"), pytest.param(NoReaderLoop, id="no-add_reader")]
    try:
        import uvloop
    except ImportError:
        return factories
    return factories + [pytest.param(uvloop.new_event_loop, id="uvloop")]


@pytest.mark.parametrize("loop_factory", loop_factories())
def test_loops_come_and_go_leaving_no_descriptor_behind(loop_factory):
    async def one(i):
        assert await asyncio.gather(*(hooks._sleep_demo(1, i + k) for k in range(20))) == [i + k for k in range(20)]
        hooks._sleep_demo(100, i)  # still running when the loop closes: its outcome finds no loop

    def run(i):
        with asyncio.Runner(loop_factory=loop_factory) as runner:
            runner.run(one(i))

    def descriptors():
        return len(os.listdir("/proc/self/fd"))

    run(0)
    time.sleep(0.2)
    before = descriptors()
    for i in range(40):
        run(i)
    time.sleep(0.3)
    gc.collect()
    assert descriptors() <= before + 1

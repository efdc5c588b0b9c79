"""What a ControlClient's connection and calls do when the client is dropped, closed or loses its
connection with nobody to reconnect."""

import asyncio
import gc

import pytest

import quarlo_control as qc
from peer import FakeServer, stasis_start


def client_for(peer: FakeServer) -> qc.ControlClient:
    return qc.ControlClient("demo", "secret", url=peer.url, reply_timeout_ms=2000, reconnect_backoff_ms=50)


async def cancelled(fut) -> None:
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut


@pytest.mark.parametrize("abandon", ["after connect()", "after a cancelled run()"])
async def test_a_dropped_client_closes_its_connection_with_a_resource_warning(fake_server, abandon):
    client = client_for(fake_server)
    if abandon == "after connect()":
        await client.connect()
    else:
        run = client.run()
        await client.command("sync")  # waits for run()'s connect
        await cancelled(run)
    conn = fake_server.connection
    with pytest.warns(ResourceWarning, match=r"^unclosed ControlClient <quarlo_control\.ControlClient object"):
        del client
        gc.collect()
    await asyncio.wait_for(conn.closed.wait(), 5)


async def test_a_closed_or_never_connected_client_drops_silently(fake_server):
    closed = client_for(fake_server)
    await closed.connect()
    closed.close()
    never = client_for(fake_server)
    del closed, never
    gc.collect()  # a ResourceWarning would fail the test


async def handed_over(client: qc.ControlClient, peer: FakeServer, *channels: str):
    """Starts run() with a handler that hands each call to the test; the run's future and the
    calls of a "StasisStart" for each of `channels`."""
    calls = asyncio.Queue()

    @client.on_call
    async def handle(call):
        calls.put_nowait(call)

    run = client.run()
    await client.command("sync")  # waits for run()'s connect
    for channel in channels:
        await peer.send(stasis_start(channel))
    return run, [await asyncio.wait_for(calls.get(), 5) for _ in channels]


async def next_events(call: qc.Call, count: int) -> list:
    return [await asyncio.wait_for(call.next_event(), 5) for _ in range(count)]


@pytest.mark.parametrize("stop", ["close", "shutdown"])
async def test_after_close_or_shutdown_the_calls_events_end(fake_server, stop):
    client = client_for(fake_server)
    run, (waiting_call, queued_call) = await handed_over(client, fake_server, "ch-1", "ch-2")
    waiting = waiting_call.next_event()
    await fake_server.push_event("PlayStarted", "ch-2", 1)
    await client.command("sync")  # the event came before this reply: it is queued

    getattr(client, stop)()
    assert await asyncio.wait_for(run, 5) is None
    assert await asyncio.wait_for(waiting, 5) is None
    # What was queued, then the end, for ever after.
    assert await next_events(queued_call, 3) == [{"kind": "PlayStarted", "payload": 1}, None, None]
    assert await next_events(waiting_call, 1) == [None]
    client.close()


async def test_a_cancelled_run_keeps_the_session_and_its_loss_ends_the_calls(fake_server):
    client = client_for(fake_server)
    run, (call,) = await handed_over(client, fake_server, "ch-1")
    await cancelled(run)
    await fake_server.push_event("PlayStarted", "ch-1", 1)
    assert await next_events(call, 1) == [{"kind": "PlayStarted", "payload": 1}]

    waiting = call.next_event()
    await fake_server.close()
    assert await asyncio.wait_for(waiting, 5) is None
    assert await next_events(call, 1) == [None]
    assert len(fake_server.upgrades) == 1  # nobody reconnected
    client.close()

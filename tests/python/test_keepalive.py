"""Connections whose peer hangs: a peer that stops reading does not keep a closed connection
(or what was queued on it) alive, and a peer that freezes with its TCP connection open, or that
reads nothing while it keeps sending, is noticed by the keepalive, in both modes. What waits to
be written is bounded in bytes."""

from __future__ import annotations

import asyncio
import contextlib

import pytest

import quarlo_control as qc
from peer import DEFAULT_TOKEN, Dialer, TcpGate, read_nothing_but_keep_sending
from probes import open_tcp_sockets, rss_bytes, settle, tcp_send_queue

WAIT = 10.0
CLOSED = "control connection is closed"
FULL = "websocket error: outbound queue full"
BLOB = "x" * (1 << 20)
FILL = 48  # commands of 1 MiB each: far more than the sockets between the two ends can hold
ROOM = 2 * FILL << 20  # a queue bound that takes every one of them
PING_LOST = "control: keepalive ping unanswered \u2014 connection lost"
STALL_LOST = "control: peer stopped reading \u2014 connection lost"


async def outcomes(futures) -> list:
    async with asyncio.timeout(WAIT):
        return await asyncio.gather(*futures, return_exceptions=True)


def kind(outcome) -> str:
    """What a command came to, in short: "closed", "full", "timed out", or its text."""
    text = str(outcome)
    if text == CLOSED:
        return "closed"
    if text.startswith(FULL):
        assert isinstance(outcome, qc.ControlError) and outcome.code is None
        return "full"
    if text.startswith("timed out awaiting a reply"):
        return "timed out"
    return text


@contextlib.asynccontextmanager
async def reading_nothing(ws, how: str):
    """While inside, the peer end ``ws`` reads nothing but keeps sending (see
    read_nothing_but_keep_sending)."""
    task = asyncio.ensure_future(read_nothing_but_keep_sending(ws, how))
    try:
        yield
    finally:
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)


async def jammed(port: int) -> None:
    """Waits until data sent to ``port`` piles up unread: the writer is stuck on a full socket."""
    assert await settle(lambda: tcp_send_queue(port) > 1 << 20, True, WAIT)


def frozen_server_client(gate: TcpGate, **kw) -> qc.ControlClient:
    return qc.ControlClient("demo", DEFAULT_TOKEN, url=gate.url(), reconnect_backoff_ms=20, **kw)


# --------------------------------------------------------------------------- a peer that stops reading


async def test_close_releases_a_connection_whose_server_stopped_reading(fake_server, closing):
    async with TcpGate(fake_server.port) as gate:
        client = closing(frozen_server_client(gate, reply_timeout_ms=60000, ping_interval_ms=0,
                                              max_queued_bytes=ROOM))
        await client.connect()
        running = client.run()
        gate.freeze()
        pending = [client.command("fill", args={"blob": BLOB}) for _ in range(FILL)]
        await jammed(gate.port)

        client.close()
        # What was queued fails as closed, run() ends, and the socket is let go at once
        # rather than after the peer (which will never answer) has closed.
        assert {str(r) for r in await outcomes(pending)} == {CLOSED}
        assert await asyncio.wait_for(running, WAIT) is None
        assert await settle(lambda: open_tcp_sockets(gate.port), []) == []


# --------------------------------------------------------------------------- a peer that freezes


@pytest.mark.parametrize("hang", ["freezes", "pongs", "trickle"])
async def test_a_frozen_server_is_noticed_and_run_reconnects_and_resyncs(fake_server, closing, collector, hang):
    # "freezes": nothing moves either way. "pongs", "trickle": the server reads nothing but keeps
    # sending unsolicited pongs, or the bytes of a message it never finishes; neither answers
    # the client's pings.
    qc.enable_logging(30)
    async with TcpGate(fake_server.port) as gate:
        client = closing(frozen_server_client(gate, reply_timeout_ms=60000, ping_interval_ms=100,
                                              ping_timeout_ms=500))
        await client.connect()
        running = client.run()
        async with contextlib.AsyncExitStack() as hung:
            if hang == "freezes":
                gate.freeze()
            else:
                await hung.enter_async_context(reading_nothing(fake_server.connection.ws, hang))
            stuck = client.command("stuck")  # never answered: the hung peer never reads it

            # The loss is noticed, the pending command fails as closed, and run() dials again
            # (through the gate, whose new connections are forwarded) and resyncs.
            assert [str(r) for r in await outcomes([stuck])] == [CLOSED]
            await fake_server.wait_connections(2, timeout=WAIT)
            await fake_server.next_command("resync", timeout=WAIT)
            await collector.wait_for(PING_LOST, timeout=WAIT)
            assert await client.command("after") is None
        assert await settle(lambda: open_tcp_sockets(gate.port), ["ESTABLISHED"]) == ["ESTABLISHED"]
        client.close()
        await asyncio.wait_for(running, WAIT)


@pytest.mark.parametrize("how", ["pongs", "trickle"])
async def test_a_server_that_stops_reading_under_a_pile_of_commands_is_lost_though_it_keeps_sending(
        fake_server, closing, collector, how):
    qc.enable_logging(30)
    client = closing(qc.ControlClient("demo", DEFAULT_TOKEN, url=fake_server.url, reconnect_backoff_ms=20,
                                      reply_timeout_ms=60000, ping_interval_ms=100, ping_timeout_ms=300))
    await client.connect()
    running = client.run()
    async with reading_nothing(fake_server.connection.ws, how):
        pending = [client.command("fill", args={"blob": BLOB}) for _ in range(FILL)]

        # The writer is caught in a frame the peer takes nothing of, and the client's ping waits
        # behind it: the write's standstill loses the connection. What was queued fails as
        # closed; the commands the queue's bound (16 MiB by default) had no room for failed at
        # once. run() dials again and resyncs.
        assert {kind(r) for r in await outcomes(pending)} == {"closed", "full"}
        await collector.wait_for(STALL_LOST, timeout=WAIT)
        await fake_server.wait_connections(2, timeout=WAIT)
        await fake_server.next_command("resync", timeout=WAIT)
        assert await client.command("after") is None
    client.close()
    await asyncio.wait_for(running, WAIT)


async def test_the_queue_is_bounded_in_bytes_and_lets_go_of_frames_whose_commands_timed_out(fake_server, closing):
    # No keepalive: the connection to the server that stopped reading stays, and so would
    # every frame queued on it.
    bound = 4 << 20
    client = closing(qc.ControlClient("demo", DEFAULT_TOKEN, url=fake_server.url, reply_timeout_ms=300,
                                      ping_interval_ms=0, ping_timeout_ms=0, max_queued_bytes=bound))
    await client.connect()
    fake_server.connection.ws.transport.pause_reading()
    before = rss_bytes()

    # Past the bound a command fails at once, so what is held stays bounded however many are
    # sent (200 MiB here); the others time out.
    kinds = [kind(r) for r in await outcomes([client.command("fill", args={"blob": BLOB}) for _ in range(200)])]
    assert set(kinds) == {"timed out", "full"}
    assert rss_bytes() - before < 64 << 20

    # The frames of the commands that timed out before they were written are gone with them:
    # there is room again.
    assert [kind(r) for r in await outcomes([client.command("fill", args={"blob": BLOB})])] == ["timed out"]


@pytest.mark.parametrize("hang", ["freezes", "pongs"])
async def test_a_frozen_dialer_ends_its_call_and_its_connection(closing, hang):
    calls: asyncio.Queue = asyncio.Queue()

    async def handle(call):
        await calls.put(call)

    server = closing(qc.ControlServer("demo", DEFAULT_TOKEN, bind="127.0.0.1:0", ping_interval_ms=100,
                                      ping_timeout_ms=500, max_queued_bytes=ROOM))
    server.on_call(handle)
    addr = await server.bind()
    serving = asyncio.ensure_future(server.serve())
    port = int(addr.rsplit(":", 1)[1])
    try:
        async with TcpGate(port) as gate, contextlib.AsyncExitStack() as hung:
            conn = await Dialer.dial(gate.url("/call"))
            await conn.send_stasis_start("ch-frozen")
            call = await asyncio.wait_for(calls.get(), WAIT)
            if hang == "freezes":
                gate.freeze()
            else:
                await hung.enter_async_context(reading_nothing(conn.ws, hang))
            # Commands pile up on the connection whose peer no longer reads.
            pending = [call.command("fill", args={"blob": BLOB}) for _ in range(FILL)]

            # The loss ends the call: its commands fail as closed, its events end, and the
            # accepted connection is let go.
            assert {str(r) for r in await outcomes(pending)} == {CLOSED}
            assert await asyncio.wait_for(call.next_event(), WAIT) is None
            assert await settle(lambda: open_tcp_sockets(local_port=port), []) == []
            conn.drop()
    finally:
        serving.cancel()
        await asyncio.gather(serving, return_exceptions=True)


# --------------------------------------------------------------------------- the arguments


@pytest.mark.parametrize("cls, required", [(qc.ControlClient, ("app", "tok")), (qc.ControlServer, ("app", "tok"))])
@pytest.mark.parametrize("name", ["ping_interval_ms", "ping_timeout_ms", "max_queued_bytes"])
@pytest.mark.parametrize("value, exc", [("20", TypeError), (1.5, TypeError), (-1, OverflowError),
                                        (2**64, OverflowError)])
def test_keepalive_arguments_are_checked_like_the_reply_timeout(cls, required, name, value, exc):
    with pytest.raises(exc) as info:
        cls(*required, **{name: value})
    assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])
    with pytest.raises(exc) as like:
        cls(*required, reply_timeout_ms=value)
    assert str(info.value) == str(like.value)


@pytest.mark.parametrize("cls, before", [
    (qc.ControlClient, ("app", "tok", None, 1, 10000, 1000)),
    (qc.ControlServer, ("app", "tok", None, 10000)),
])
def test_keepalive_arguments_follow_the_others_and_take_the_whole_range(cls, before):
    cls(*before, ping_interval_ms=0, ping_timeout_ms=0)  # 0 turns keepalive off
    cls(*before, ping_interval_ms=2**64 - 1, ping_timeout_ms=2**64 - 1)
    cls(*before[:2], ping_interval_ms=1, ping_timeout_ms=1)
    with pytest.raises(TypeError):
        cls(*before, 0)  # by name only


@pytest.mark.parametrize("cls", [qc.ControlClient, qc.ControlServer])
def test_the_queue_bound_is_a_keyword_of_at_least_one_byte(cls):
    cls("app", "tok", max_queued_bytes=1)
    cls("app", "tok", max_queued_bytes=2**64 - 1)
    with pytest.raises(ValueError, match="max_queued_bytes must be at least 1") as info:
        cls("app", "tok", max_queued_bytes=0)
    assert "while processing 'max_queued_bytes'" in getattr(info.value, "__notes__", [])

"""Connections whose peer hangs: a peer that stops reading does not keep a closed connection
(or what was queued on it) alive, and a peer that freezes with its TCP connection open is
noticed by the keepalive pings, in both modes."""

from __future__ import annotations

import asyncio

import pytest

import quarlo_control as qc
from peer import DEFAULT_TOKEN, Dialer, TcpGate
from probes import open_tcp_sockets, settle, tcp_send_queue

WAIT = 10.0
CLOSED = "control connection is closed"
BLOB = "x" * (1 << 20)
FILL = 48  # commands of 1 MiB each: far more than the sockets between the two ends can hold


async def outcomes(futures) -> list:
    async with asyncio.timeout(WAIT):
        return await asyncio.gather(*futures, return_exceptions=True)


async def jammed(port: int) -> None:
    """Waits until data sent to ``port`` piles up unread: the writer is stuck on a full socket."""
    assert await settle(lambda: tcp_send_queue(port) > 1 << 20, True, WAIT)


def frozen_server_client(gate: TcpGate, **kw) -> qc.ControlClient:
    return qc.ControlClient("demo", DEFAULT_TOKEN, url=gate.url(), reconnect_backoff_ms=20, **kw)


# --------------------------------------------------------------------------- a peer that stops reading


async def test_close_releases_a_connection_whose_server_stopped_reading(fake_server, closing):
    async with TcpGate(fake_server.port) as gate:
        client = closing(frozen_server_client(gate, reply_timeout_ms=60000, ping_interval_ms=0))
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


async def test_a_frozen_server_is_noticed_and_run_reconnects_and_resyncs(fake_server, closing, collector):
    qc.enable_logging(30)
    async with TcpGate(fake_server.port) as gate:
        client = closing(frozen_server_client(gate, reply_timeout_ms=60000, ping_interval_ms=100,
                                              ping_timeout_ms=500))
        await client.connect()
        running = client.run()
        stuck = client.command("stuck")  # never answered: the frozen peer never sees it
        gate.freeze()

        # The loss is noticed, the pending command fails as closed, and run() dials again
        # (through the gate, whose new connections are forwarded) and resyncs.
        assert [str(r) for r in await outcomes([stuck])] == [CLOSED]
        await fake_server.wait_connections(2, timeout=WAIT)
        await fake_server.next_command("resync", timeout=WAIT)
        await collector.wait_for("control: keepalive ping unanswered \u2014 connection lost", timeout=WAIT)
        assert await client.command("after") is None
        assert await settle(lambda: open_tcp_sockets(gate.port), ["ESTABLISHED"]) == ["ESTABLISHED"]
        client.close()
        await asyncio.wait_for(running, WAIT)


async def test_a_frozen_dialer_ends_its_call_and_its_connection(closing):
    calls: asyncio.Queue = asyncio.Queue()

    async def handle(call):
        await calls.put(call)

    server = closing(qc.ControlServer("demo", DEFAULT_TOKEN, bind="127.0.0.1:0", ping_interval_ms=100,
                                      ping_timeout_ms=500))
    server.on_call(handle)
    addr = await server.bind()
    serving = asyncio.ensure_future(server.serve())
    port = int(addr.rsplit(":", 1)[1])
    try:
        async with TcpGate(port) as gate:
            conn = await Dialer.dial(gate.url("/call"))
            await conn.send_stasis_start("ch-frozen")
            call = await asyncio.wait_for(calls.get(), WAIT)
            gate.freeze()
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
@pytest.mark.parametrize("name", ["ping_interval_ms", "ping_timeout_ms"])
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
    cls(*before, 0, 0)  # positional, after every existing argument; 0 turns keepalive off
    cls(*before, 2**64 - 1, 2**64 - 1)
    cls(*before[:2], ping_interval_ms=1, ping_timeout_ms=1)
    with pytest.raises(TypeError):
        cls(*before, 0, 0, 0)

"""Faults on the wire, over loopback: peers that die, stall, refuse, trickle or flood.

Most behaviours are checked in both modes through ``Link``: one live call and the peer at the
other end of its connection, either the outbound client's control endpoint (``FakeServer``) or
the server dialing a ``ControlServer`` for that one call (``Dialer``).
"""

from __future__ import annotations

import asyncio
import logging

import pytest

import quarlo_control as qc
from link import PROBE, WAIT, Link, dispatching, snapshot
from peer import DEFAULT_TOKEN, Dialer, FakeServer, TcpGate, encode, error, frame_header, ok, reset_transport
from probes import open_tcp_sockets, rss_bytes, run_script, settle

LIMIT = 16 * 1024 * 1024  # the WebSocket layer's largest inbound message
CLOSED = "control connection is closed"


async def outcomes(futures, timeout: float = WAIT) -> list:
    """Each future's result or exception, all of them settled within ``timeout``."""
    async with asyncio.timeout(timeout):
        return await asyncio.gather(*futures, return_exceptions=True)


def texts(results) -> set[str]:
    return {str(r) if isinstance(r, qc.ControlError) else repr(r) for r in results}


# --------------------------------------------------------------------------- one call, either mode


@pytest.fixture(params=["outbound", "per-call"])
async def make_link(request):
    links: list[Link] = []

    async def make(reply_timeout_ms: int = 30000) -> Link:
        link = Link(request.param, reply_timeout_ms)
        links.append(link)
        return await link.start()

    yield make
    for link in links:
        await link.stop()


# --------------------------------------------------------------------------- a stalled peer


async def test_silent_peer_times_commands_out_and_late_replies_are_dropped(make_link, collector):
    qc.enable_logging(logging.DEBUG)
    link = await make_link(reply_timeout_ms=300)
    link.hold("stalled")
    stalled = [link.call.command("stalled") for _ in range(30)]
    held = await link.wait_held("stalled", 30)
    results = await outcomes(stalled)
    assert texts(results) == {"timed out awaiting a reply after 300ms"}
    assert {r.code for r in results} == {None}

    # The replies come at last, twice over and in both flavours: none of them completes anything.
    for cmd in held:
        await link.send(ok(cmd, {"late": True}))
        await link.send(error(cmd, "not_found", "late"))
    assert await link.ask("after") == {"echo": "after"}  # answered after the late replies were read
    # Records reach Python through the module's logging thread: wait for all of them.
    dropped = await collector.wait_for("control: reply for unknown/expired id \u2014 dropping", 2 * len(held))
    assert sorted(r.quarlo_fields["id"] for r in dropped) == sorted(2 * [c["id"] for c in held])
    assert link.events.empty()


# --------------------------------------------------------------------------- waits given up


@pytest.fixture
async def quiet_call(fake_server):
    """One call on an outbound client whose handler leaves the call's events to the test."""
    client = qc.ControlClient("demo", DEFAULT_TOKEN, url=fake_server.url)
    arrivals: asyncio.Queue = asyncio.Queue()
    ready = asyncio.Event()

    @client.on_call
    async def handle(call):
        if call.channel_id.startswith(PROBE):
            return ready.set()
        arrivals.put_nowait(call)

    await client.connect()
    runner = client.run()
    try:
        await dispatching(fake_server, ready)
        await fake_server.push_stasis_start("ch-1")
        yield await asyncio.wait_for(arrivals.get(), WAIT)
    finally:
        client.close()
        await asyncio.wait_for(runner, WAIT)


async def dtmf(fake: FakeServer, digits) -> None:
    for digit in digits:
        await fake.push_event("ChannelDtmfReceived", "ch-1", {"digit": digit})


@pytest.mark.parametrize("when", ["while the call is quiet", "just before the events come"])
async def test_event_waits_given_up_by_the_application_lose_no_event(fake_server, quiet_call, when):
    call = quiet_call
    if when == "while the call is quiet":
        for _ in range(20):  # the application's own time-out
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(call.next_event(), 0.01)
        await dtmf(fake_server, "12345")
    else:
        abandoned = [call.next_event() for _ in range(5)]
        await asyncio.sleep(0.05)  # waiting for the events by now
        for fut in abandoned:
            fut.cancel()  # given up before the peer sends anything
        await dtmf(fake_server, "12345")
    got = [await asyncio.wait_for(call.next_event(), WAIT) for _ in range(5)]
    assert [e["payload"]["digit"] for e in got] == list("12345")


# --------------------------------------------------------------------------- floods of bad frames


def bad_frames(i: int, pad: str) -> list:
    """One of each kind of inbound frame that must be logged and skipped."""
    return [
        "{not json " + pad,
        pad.encode(),  # binary
        "",
        encode([1, 2, pad]),
        encode(pad),
        encode({"type": "nonsense", "pad": pad}),
        encode({"type": 7, "pad": pad}),
        encode({"pad": pad}),
        encode({"type": "command", "id": f"x-{i}", "verb": "answer", "pad": pad}),
        encode({"type": "reply", "id": f"c-{10**12 + i}", "status": "ok", "result": pad}),  # nobody waits
        encode({"type": "reply", "id": f"c-{i}", "status": "maybe", "pad": pad}),
        encode({"type": "reply", "status": "ok", "pad": pad}),
        encode({"type": "reply", "id": f"c-{i}", "status": "error", "error": {"code": "no_such_code"}}),
        encode({"type": "event", "event": 5, "pad": pad}),
        encode({"type": "event", "event": "StasisStart", "payload": pad}),  # no channel
        encode({"type": "event", "event": "ChannelDtmfReceived", "channel": f"nowhere-{i}", "payload": pad}),
        encode({"type": "event", "event": "StasisEnd", "channel": f"nowhere-{i}"}),
        '{"type":"event","event":"ChannelDtmfReceived","channel":"ch-live","payload":' + "[" * 200 + "]" * 200 + "}",
    ]


async def test_flood_of_bad_frames_is_skipped_with_bounded_memory(make_link):
    link = await make_link()
    pad = "p" * 1024
    kinds = len(bad_frames(0, pad))
    sent_events = []

    async def flood(rounds: int) -> None:
        for i in range(rounds):
            for frame in bad_frames(i, pad):
                await link.send(frame)
            if i % 100 == 0:
                sent_events.append({"digit": str(i)})
                await link.send({"type": "event", "event": "ChannelDtmfReceived", "channel": "ch-live",
                                 "payload": sent_events[-1]})
        assert await link.ask("ping") == {"echo": "ping"}  # replies follow the flood: all of it was read

    await flood(500)  # warm-up: buffers and pools reach their working size
    before = rss_bytes()
    await flood(3000)  # 54,000 bad frames, about 50 MiB
    growth = rss_bytes() - before
    assert growth < 24 * 1024 * 1024, f"resident memory grew by {growth / 2**20:.1f} MiB over {3000 * kinds} frames"

    await link.send({"type": "event", "event": "StasisEnd", "channel": "ch-live"})
    got = []
    while (event := await link.next_event()) is not None:
        got.append(event)
    assert got == [{"kind": "ChannelDtmfReceived", "payload": p} for p in sent_events] + [
        {"kind": "StasisEnd", "payload": None}]


# --------------------------------------------------------------------------- oversized messages


async def send_oversized(link: Link, shape: str) -> None:
    try:
        if shape == "one frame":
            await link.send("x" * (LIMIT + 1))
        elif shape == "fragments":
            await asyncio.wait_for(link.send([("y" * 2**20) for _ in range(LIMIT // 2**20 + 1)]), WAIT)
        else:  # only the header of a frame announcing a terabyte
            link.write_raw(frame_header(2**40, mask=link.masked))
    except Exception:  # the module may close the connection while the message is still going out
        pass


@pytest.mark.parametrize("shape", ["one frame", "fragments", "announced only"])
async def test_oversized_message_closes_the_connection_and_the_call_carries_on(make_link, shape):
    link = await make_link()
    link.hold("pending")
    pending = [link.call.command("pending") for _ in range(5)]
    await link.wait_held("pending", 5)

    await send_oversized(link, shape)
    assert await link.peer_close_code() == 1009  # "message too big", in an orderly Close
    assert texts(await outcomes(pending)) == {CLOSED}
    assert await link.next_event() is None  # the lost connection ends the call's events

    await link.recover()
    assert await link.ask("after") == {"echo": "after"}


async def test_reply_just_under_the_limit_is_delivered(fake_server, closing):
    big = "z" * (LIMIT - 100)
    fake_server.reply_ok("big", big)
    client = closing(qc.ControlClient("demo", DEFAULT_TOKEN, url=fake_server.url))
    await client.connect()
    assert await asyncio.wait_for(client.command("big"), WAIT) == big
    client.close()


# --------------------------------------------------------------------------- a peer that dies


@pytest.mark.parametrize("death", ["reset", "abort", "close 1011"])
async def test_peer_death_fails_every_command_in_flight_and_calls_reattach(fake_server, death, closing):
    fake_server.silence("slow")
    client = closing(qc.ControlClient("demo", DEFAULT_TOKEN, url=fake_server.url, reply_timeout_ms=60000,
                                      reconnect_backoff_ms=50))
    handles: dict[tuple[str, bool], qc.Call] = {}
    arrivals: asyncio.Queue = asyncio.Queue()
    reports: asyncio.Queue = asyncio.Queue()
    ready = asyncio.Event()

    @client.on_call
    async def handle(call):
        if call.channel_id.startswith(PROBE):
            return ready.set()
        key = (call.channel_id, call.is_reattached)
        handles[key] = call
        await arrivals.put(key)
        await call.answer()
        kinds = []
        while (event := await call.next_event()) is not None:
            kinds.append(event["kind"])
        await reports.put((key, kinds))

    runner = client.run()
    await dispatching(fake_server, ready)
    first = fake_server.connection
    for channel in ("ch-a", "ch-b", "ch-gone"):
        await fake_server.push_stasis_start(channel)
        await asyncio.wait_for(arrivals.get(), WAIT)
    await fake_server.push_event("ChannelDtmfReceived", "ch-gone", {"digit": "1"})
    await fake_server.wait_for(lambda: sum(c.verb == "answer" for c in first.commands) == 3)

    in_flight = [client.command("slow") for _ in range(200)]
    in_flight += [handles[(ch, False)].command("slow") for ch in ("ch-a", "ch-b", "ch-gone")]
    await fake_server.wait_for(lambda: sum(c.verb == "slow" for c in first.commands) == 203)
    fake_server.channels = [snapshot("ch-a"), snapshot("ch-b")]  # ch-gone ended while we were away

    if death == "reset":
        fake_server.reset()
    elif death == "abort":
        fake_server.drop()
    else:
        await fake_server.close(1011, "going down")
    results = await outcomes(in_flight)
    assert texts(results) == {CLOSED}
    assert {r.code for r in results} == {None}

    # Reconnected, resynced: the listed calls come back re-attached and answer on the new
    # connection; the handles of before see their events end, the one not listed included.
    second = await fake_server.wait_connections(2)
    async with asyncio.timeout(WAIT):
        back = sorted([await arrivals.get(), await arrivals.get()])
        ended = sorted([await reports.get() for _ in range(3)])
    assert back == [("ch-a", True), ("ch-b", True)]
    assert ended == [(("ch-a", False), []), (("ch-b", False), []), (("ch-gone", False), ["ChannelDtmfReceived"])]
    await fake_server.wait_for(lambda: sum(c.verb == "answer" for c in second.commands) == 2)
    assert [c.verb for c in second.commands[:2]] == ["hello", "resync"]
    assert {c.target["channel"] for c in second.commands if c.verb == "answer"} == {"ch-a", "ch-b"}

    # Events after the re-attach reach the new handles, in order, and end with the call.
    for channel in ("ch-a", "ch-b", "ch-gone"):
        await fake_server.push_event("ChannelDtmfReceived", channel, {"digit": "2"})
        await fake_server.push_event("PlayFinished", channel)
        await fake_server.push_event("StasisEnd", channel)
    async with asyncio.timeout(WAIT):
        finals = sorted([await reports.get() for _ in range(2)])
    assert finals == [((ch, True), ["ChannelDtmfReceived", "PlayFinished", "StasisEnd"]) for ch in ("ch-a", "ch-b")]
    assert reports.empty()

    ids = [c.id for c in fake_server.commands]
    assert len(ids) == len(set(ids))  # no id is used twice across the two connections
    assert await client.command("after") is None
    client.close()
    assert await asyncio.wait_for(runner, WAIT) is None


async def test_reset_during_a_call_fails_its_commands_and_ends_its_events(dial, closing):
    server = closing(qc.ControlServer("demo", DEFAULT_TOKEN, bind="127.0.0.1:0", reply_timeout_ms=60000))
    arrivals: asyncio.Queue = asyncio.Queue()

    @server.on_call
    async def handle(call):  # a coroutine runs on the loop: the queue is not thread-safe
        arrivals.put_nowait(call)

    addr = await server.bind()
    serving = server.serve()
    conn = await dial(f"ws://{addr}/call")
    await conn.send_stasis_start("ch-1")
    call = await asyncio.wait_for(arrivals.get(), WAIT)
    in_flight = [call.command("slow") for _ in range(50)] + [call.next_event()]
    for _ in range(50):
        await conn.next_command()
    reset_transport(conn.ws.transport)
    results = await outcomes(in_flight)
    assert texts(results[:-1]) == {CLOSED} and results[-1] is None
    with pytest.raises(qc.ControlError, match=f"^{CLOSED}$"):
        await asyncio.wait_for(call.answer(), WAIT)

    other = await dial(f"ws://{addr}/call")  # the listener is unaffected
    await other.send_stasis_start("ch-2")
    assert (await asyncio.wait_for(arrivals.get(), WAIT)).channel_id == "ch-2"
    serving.cancel()
    server.close()


# --------------------------------------------------------------------------- reconnect storms

STORM = 6  # failed attempts before the peer accepts again


def fail_hellos(fake: FakeServer, count: int, how: str) -> None:
    """The next ``count`` hellos fail ``how``; later ones succeed."""
    greet = fake.rules["hello"]
    left = [count]

    def rule(cmd):
        if left[0] == 0:
            return greet(cmd)
        left[0] -= 1
        if how == "hello refused":
            return error(cmd, "unavailable", "starting up")
        if how == "hello unanswered":
            return None
        fake.drop()  # "closed after the upgrade"
        return None

    fake.on("hello", rule)


GATE_FAULTS = ["reset", "eof", "garbage", "endless headers"]


@pytest.mark.parametrize("fault", GATE_FAULTS + ["hello refused", "hello unanswered", "closed after the upgrade"])
async def test_reconnect_storm_ends_connected_resynced_and_without_leaked_sockets(fake_server, collector, fault,
                                                                             closing):
    qc.enable_logging(logging.WARNING)
    async with TcpGate(fake_server.port) as gate:
        client = closing(qc.ControlClient("demo", DEFAULT_TOKEN, url=gate.url(), reply_timeout_ms=200,
                                          reconnect_backoff_ms=20))
        arrivals: asyncio.Queue = asyncio.Queue()

        @client.on_call
        async def handle(call):
            arrivals.put_nowait((call.channel_id, call.is_reattached))

        await client.connect()  # a first connect that fails is not retried: it must be in place
        runner = client.run()
        fake_server.channels = [snapshot("ch-1")]
        if fault in GATE_FAULTS:
            gate.script(*[fault] * STORM)
        else:
            fail_hellos(fake_server, STORM, fault)
        fake_server.reset()

        assert await asyncio.wait_for(arrivals.get(), 20) == ("ch-1", True)
        if fault in GATE_FAULTS:
            assert gate.fates == ["forward"] + [fault] * STORM + ["forward"]
        else:
            assert len(gate.fates) == STORM + 2
        assert len(await collector.wait_for("control: reconnect failed \u2014 backing off", STORM)) == STORM
        assert len(await collector.wait_for("control: connection closed \u2014 reconnecting")) == 1
        assert [c.verb for c in fake_server.commands].count("resync") == 1
        assert await client.command("after") is None
        # Every failed attempt let go of its socket: the live connection is the only one left.
        assert await settle(lambda: open_tcp_sockets(gate.port), ["ESTABLISHED"]) == ["ESTABLISHED"]
        client.close()
        assert await asyncio.wait_for(runner, WAIT) is None
        assert await settle(lambda: open_tcp_sockets(gate.port), []) == []


async def test_a_server_that_greets_and_drops_at_once_is_redialled_once_per_back_off(fake_server, closing):
    greet = fake_server.rules["hello"]

    def greet_and_drop(cmd):
        conn = fake_server.connection

        async def answer():
            await conn.ws.send(encode(greet(cmd)))
            conn.ws.transport.abort()

        return answer()

    client = closing(qc.ControlClient("demo", DEFAULT_TOKEN, url=fake_server.url, reconnect_backoff_ms=100))
    changes = []
    client.on_connection_change(changes.append)
    await client.connect()
    fake_server.on("hello", greet_and_drop)
    runner = client.run()
    fake_server.drop()
    await asyncio.sleep(1.0)  # the window the connections are counted in
    client.close()
    assert await asyncio.wait_for(runner, WAIT) is None
    # One connection per back-off at most (about 10 in the window), not one per round trip.
    assert 2 <= len(fake_server.connections) <= 15
    # A connection that died young is redialled after the back-off, as after a failed attempt.
    firsts = [c for c in changes if c["event"] == "reconnecting" and c["attempt"] == 1]
    assert len(firsts) >= 2 and all(c["delay"] == 0.1 for c in firsts[1:])


async def test_connect_stalled_in_the_upgrade_is_abandoned_by_cancellation(fake_server, closing):
    async with TcpGate(fake_server.port) as gate:
        gate.script("silent")  # accepts, then never answers the upgrade
        client = closing(qc.ControlClient("demo", DEFAULT_TOKEN, url=gate.url()))
        stalled = client.connect()
        await gate.wait_accepted(1)
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(stalled, 0.3)  # the application's own time-out
        assert await settle(lambda: open_tcp_sockets(gate.port), []) == []
        await asyncio.wait_for(client.connect(), WAIT)  # nothing was left holding the connect lock
        assert await client.command("after") is None
        client.close()


async def test_a_silent_upgrade_times_out_and_the_reconnect_tries_again(fake_server, closing):
    async with TcpGate(fake_server.port) as gate:
        gate.script("silent")  # accepts, then never answers the upgrade
        client = closing(qc.ControlClient("demo", DEFAULT_TOKEN, url=gate.url(), reply_timeout_ms=300,
                                          reconnect_backoff_ms=20))
        with pytest.raises(qc.ControlError, match="^websocket error: ") as info:
            await asyncio.wait_for(client.connect(), WAIT)  # bounded by the reply time-out
        assert info.value.code is None
        assert await settle(lambda: open_tcp_sockets(gate.port), []) == []
        await client.connect()
        runner = client.run()
        gate.script("silent", "silent")  # the reconnect stalls twice, then gets through
        fake_server.reset()
        await gate.wait_accepted(4)
        assert await settle(lambda: [c.verb for c in fake_server.commands].count("resync"), 1) == 1
        assert await client.command("after") is None
        assert gate.fates[:4] == ["silent", "forward", "silent", "silent"]
        client.close()
        assert await asyncio.wait_for(runner, WAIT) is None


async def test_close_while_a_reconnect_is_stalled_ends_run_and_releases_the_socket(fake_server, closing):
    async with TcpGate(fake_server.port) as gate:
        client = closing(qc.ControlClient("demo", DEFAULT_TOKEN, url=gate.url(), reconnect_backoff_ms=20))
        await client.connect()
        runner = client.run()
        gate.script("silent")  # the reconnect gets a TCP connection and never an upgrade answer
        fake_server.reset()
        await gate.wait_accepted(2)
        with pytest.raises(qc.ControlError, match=f"^{CLOSED}$"):
            await client.command("meanwhile")
        client.close()
        assert await asyncio.wait_for(runner, WAIT) is None
        assert await settle(lambda: open_tcp_sockets(gate.port), []) == []
        assert gate.fates == ["forward", "silent"]


# --------------------------------------------------------------------------- dialers that stall


async def test_stalled_dialers_do_not_hold_up_other_calls(dial, closing):
    server = closing(qc.ControlServer("demo", DEFAULT_TOKEN, bind="127.0.0.1:0", reply_timeout_ms=5000))
    reports: asyncio.Queue = asyncio.Queue()

    @server.on_call
    async def handle(call):
        await call.answer()
        kinds = []
        while (event := await call.next_event()) is not None:
            kinds.append(event["kind"])
        await reports.put((call.channel_id, kinds))

    addr = await server.bind()
    host, port = addr.rsplit(":", 1)
    serving = server.serve()
    request = (f"GET /call HTTP/1.1\r\nHost: {addr}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               f"Authorization: Bearer {DEFAULT_TOKEN}\r\n").encode()
    raw = []
    try:
        for prefix in (b"", request[:20], request):  # nothing, half a line, no blank line at the end
            for _ in range(10):
                reader, writer = await asyncio.open_connection(host, int(port))
                writer.write(prefix)
                raw.append(writer)
        upgraded = [await dial(f"ws://{addr}/call") for _ in range(10)]  # then silent
        trickling = [await dial(f"ws://{addr}/call") for _ in range(10)]
        for conn in trickling:  # half a frame: its header, a third of its payload
            conn.ws.transport.write(frame_header(300, mask=True) + b"x" * 100)

        async def normal_call(i: int) -> None:
            conn = await dial(f"ws://{addr}/call")
            await conn.send_stasis_start(f"ch-{i}")
            await conn.reply(await conn.next_command())
            await conn.send_event("ChannelDtmfReceived", f"ch-{i}", {"digit": "1"})
            await conn.send_event("StasisEnd", f"ch-{i}")

        async with asyncio.timeout(WAIT):
            await asyncio.gather(*[normal_call(i) for i in range(20)])
            done = sorted([await reports.get() for _ in range(20)])
        assert done == sorted((f"ch-{i}", ["ChannelDtmfReceived", "StasisEnd"]) for i in range(20))

        # The stalled ones reached nobody, and giving up on them breaks nothing.
        for writer in raw:
            writer.transport.abort()
        for conn in upgraded + trickling:
            conn.drop()
        await normal_call(99)
        assert await asyncio.wait_for(reports.get(), WAIT) == ("ch-99", ["ChannelDtmfReceived", "StasisEnd"])
        assert reports.empty()
    finally:
        for writer in raw:
            writer.transport.abort()
        serving.cancel()
        server.close()


@pytest.mark.parametrize("excess", ["headers", "body"])
async def test_oversized_upgrade_request_is_refused_without_buffering_it(dial, excess, closing):
    server = closing(qc.ControlServer("demo", DEFAULT_TOKEN, bind="127.0.0.1:0"))
    arrivals: asyncio.Queue = asyncio.Queue()

    @server.on_call
    async def handle(call):
        arrivals.put_nowait(call.channel_id)

    addr = await server.bind()
    host, port = addr.rsplit(":", 1)
    serving = server.serve()
    reader, writer = await asyncio.open_connection(host, int(port))
    head = (f"GET /call HTTP/1.1\r\nHost: {addr}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            f"Authorization: Bearer {DEFAULT_TOKEN}\r\n").encode()
    if excess == "body":
        head += b"Content-Length: 1073741824\r\n\r\n"
    filler = (b"X-Filler: " + b"f" * 1000 + b"\r\n") if excess == "headers" else b"b" * 1024
    try:
        writer.write(head)
        # Keep sending (up to 64 MiB) until the listener gives up on the request.
        async with asyncio.timeout(WAIT):
            for _ in range(64 * 1024):
                writer.write(filler)
                await writer.drain()
                if reader.at_eof() or writer.transport.is_closing():
                    break
            else:
                pytest.fail("the listener took 64 MiB of request without refusing it")
    except (ConnectionError, BrokenPipeError):
        pass  # refused: the listener closed the connection under us
    finally:
        writer.transport.abort()
    conn = await dial(f"ws://{addr}/call")  # the listener carries on
    await conn.send_stasis_start("ch-after")
    assert await asyncio.wait_for(arrivals.get(), WAIT) == "ch-after"
    serving.cancel()
    server.close()


# --------------------------------------------------------------------------- chaos


async def test_commands_during_repeated_peer_deaths_all_settle(fake_server, closing):
    """Commands keep going out while the peer dies again and again: each one ends with its
    reply or with the connection's loss, none hangs and none gets another's reply."""
    fake_server.default_rule = lambda cmd: ok(cmd, {"id": cmd.id})
    client = closing(qc.ControlClient("demo", DEFAULT_TOKEN, url=fake_server.url, reply_timeout_ms=60000,
                                      reconnect_backoff_ms=10))
    await client.connect()
    runner = client.run()
    outcomes_seen: list = []

    async def one() -> None:
        try:
            result = await client.command("work")
            outcomes_seen.append(("ok", result))
        except qc.ControlError as exc:
            outcomes_seen.append(("error", str(exc)))

    async def traffic() -> None:
        while True:
            await asyncio.gather(*[one() for _ in range(20)])
            await asyncio.sleep(0)

    load = asyncio.ensure_future(traffic())
    try:
        for death in range(10):
            await fake_server.wait_for(lambda: sum(c.verb == "work" for c in fake_server.connection.commands) >= 20,
                                       timeout=WAIT)
            (fake_server.reset if death % 2 else fake_server.drop)()
            await fake_server.wait_connections(death + 2, timeout=WAIT)
        await fake_server.wait_for(lambda: sum(c.verb == "work" for c in fake_server.connection.commands) >= 20,
                                   timeout=WAIT)
    finally:
        load.cancel()
        await asyncio.gather(load, return_exceptions=True)
    errors = {text for kind, text in outcomes_seen if kind == "error"}
    assert errors <= {CLOSED}
    sent = {c.id for c in fake_server.commands if c.verb == "work"}
    replies = [r["id"] for kind, r in outcomes_seen if kind == "ok"]
    assert len(replies) == len(set(replies)) and set(replies) <= sent  # each its own reply, once
    assert len(replies) > 0 and len(errors) == 1
    assert await asyncio.wait_for(client.command("after"), WAIT) == {"id": fake_server.commands[-1].id}
    client.close()
    assert await asyncio.wait_for(runner, WAIT) is None


async def test_dialers_dying_mid_script_leave_the_other_calls_whole(closing):
    """Of 100 dialled calls, every third one's dialer dies at some step of the script; the
    others complete it, and the handlers of the dead ones end too (no hang)."""
    server = closing(qc.ControlServer("demo", DEFAULT_TOKEN, bind="127.0.0.1:0", reply_timeout_ms=60000))
    ended: dict[str, str] = {}

    @server.on_call
    async def handle(call):
        try:
            await call.answer()
            await call.command("step")
            while (await call.next_event()) is not None:
                pass
            ended[call.channel_id] = "complete"
        except qc.ControlError as exc:
            ended[call.channel_id] = str(exc)

    addr = await server.bind()
    serving = server.serve()
    dialled = []

    async def dialer(i: int) -> None:
        conn = await Dialer.dial(f"ws://{addr}/call", timeout=WAIT)
        dialled.append(conn)
        await conn.send_stasis_start(f"ch-{i}")
        dies_at = i % 3 == 0 and (i // 3) % 3  # 0: lives; 1: before the answer's reply; 2: mid-call
        answer = await conn.next_command(timeout=WAIT)
        if dies_at == 1:
            return reset_transport(conn.ws.transport)
        await conn.reply(answer)
        cmd = await conn.next_command(timeout=WAIT)
        await conn.send_event("ChannelDtmfReceived", f"ch-{i}", {"digit": "1"})
        if dies_at == 2:
            return reset_transport(conn.ws.transport)
        await conn.reply(cmd)
        await conn.send_event("StasisEnd", f"ch-{i}")

    try:
        async with asyncio.timeout(30):
            await asyncio.gather(*[dialer(i) for i in range(100)])
            while len(ended) < 100:
                await asyncio.sleep(0.01)
        dead = {f"ch-{i}" for i in range(100) if i % 3 == 0 and (i // 3) % 3}
        assert {ch for ch, how in ended.items() if how != "complete"} == dead
        assert set(ended[ch] for ch in dead) == {CLOSED}
    finally:
        for conn in dialled:
            conn.drop()
        serving.cancel()


async def test_a_call_dialled_again_survives_the_end_of_its_first_connection(dial, closing):
    """The server gives up on a call's connection and dials the same channel again: the end of
    the first connection does not take the new call's events with it."""
    server = closing(qc.ControlServer("demo", DEFAULT_TOKEN, bind="127.0.0.1:0"))
    calls: asyncio.Queue = asyncio.Queue()

    @server.on_call
    async def handle(call):
        calls.put_nowait(call)

    addr = await server.bind()
    serving = server.serve()
    first = await dial(f"ws://{addr}/call")
    await first.send_stasis_start("ch-x")
    old = await asyncio.wait_for(calls.get(), WAIT)
    second = await dial(f"ws://{addr}/call")
    await second.send_stasis_start("ch-x")
    new = await asyncio.wait_for(calls.get(), WAIT)
    reset_transport(first.ws.transport)
    assert await asyncio.wait_for(old.next_event(), WAIT) is None
    await second.send_event("ChannelDtmfReceived", "ch-x", {"digit": "7"})
    await second.send_event("StasisEnd", "ch-x")
    assert await asyncio.wait_for(new.next_event(), WAIT) == {"kind": "ChannelDtmfReceived", "payload": {"digit": "7"}}
    assert (await asyncio.wait_for(new.next_event(), WAIT))["kind"] == "StasisEnd"
    fut = new.answer()
    await second.reply(await second.next_command())  # the new call's verbs use the new connection
    assert await asyncio.wait_for(fut, WAIT) is None
    serving.cancel()


def test_listener_out_of_descriptors_pauses_and_serves_again():
    # Connections nobody upgrades use up the process's descriptors; the listener waits for
    # some to come back instead of ending serve(), then serves the next call.
    result = run_script("""
        import asyncio, resource, socket
        import quarlo_control as qc
        from peer import DEFAULT_TOKEN, Dialer

        async def main():
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            server = qc.ControlServer("demo", DEFAULT_TOKEN, bind="127.0.0.1:0")
            port = int((await server.bind()).rsplit(":", 1)[1])
            calls = asyncio.Queue()

            @server.on_call
            async def handle(call):
                await calls.put(call.channel_id)

            serving = server.serve()
            await asyncio.sleep(0.1)
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
            held = []
            try:
                while len(held) < 200:  # until this process cannot open any more
                    s = socket.create_connection(("127.0.0.1", port))
                    held.append(s)
            except OSError:
                pass
            await asyncio.sleep(0.5)
            assert not serving.done(), serving
            for s in held:
                s.close()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
            conn = await Dialer.dial(f"ws://127.0.0.1:{port}/control/ws")
            await conn.send_stasis_start("ch-after")
            print("CALL", await asyncio.wait_for(calls.get(), 10), "HELD", len(held))
            conn.drop()
            server.close()
            serving.cancel()
            try:
                await serving
            except asyncio.CancelledError:
                pass

        asyncio.run(main())
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "CALL ch-after" in result.stdout

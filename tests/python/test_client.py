"""ControlClient against the independent websockets peer: connect, commands, run, handlers."""

import asyncio
import contextvars
import inspect
import json
import select
import socket
import threading

import pytest

import quarlo_control as qc
from peer import FakeServer, encode, error, frame_header, ok, stasis_start
from probes import open_tcp_sockets


def client_for(peer: FakeServer, **kw) -> qc.ControlClient:
    kw.setdefault("reply_timeout_ms", 2000)
    kw.setdefault("reconnect_backoff_ms", 50)
    return qc.ControlClient("demo", "secret", url=peer.url, **kw)


def test_module_surface():
    assert str(inspect.signature(qc.ControlClient)) == (
        "(app, token, url=None, protocol=1, reply_timeout_ms=10000, reconnect_backoff_ms=1000, *, "
        "ping_interval_ms=20000, ping_timeout_ms=20000, max_queued_bytes=16777216)")
    for name, sig in [("connect", "(self, /)"), ("command", "(self, /, verb, module=None, target=None, args=None)"),
                      ("run", "(self, /)"), ("on_call", "(self, /, handler)"), ("shutdown", "(self, /)")]:
        assert str(inspect.signature(getattr(qc.ControlClient, name))) == sig


@pytest.mark.parametrize("args, kwargs, exc, note", [
    (("app", 5), {}, TypeError, "while processing 'token'"),
    (("app", "t"), {"protocol": -1}, OverflowError, "while processing 'protocol'"),
    (("app", "t"), {"protocol": 2**32}, OverflowError, "while processing 'protocol'"),
    (("app", "t"), {"reply_timeout_ms": "10"}, TypeError, "while processing 'reply_timeout_ms'"),
    (("app",), {}, TypeError, None),
    (("app", "t"), {"colour": 1}, TypeError, None),
])
def test_constructor_checks(args, kwargs, exc, note):
    with pytest.raises(exc) as info:
        qc.ControlClient(*args, **kwargs)
    if note:
        assert note in getattr(info.value, "__notes__", [])


def test_constructor_needs_no_loop_and_touches_no_network():
    with pytest.raises(RuntimeError):
        asyncio.get_running_loop()
    # A listener the client is pointed at: only connect() or run() may reach it.
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        qc.ControlClient("app", "tok", url=f"ws://127.0.0.1:{port}/control/ws", reply_timeout_ms=2**64 - 1,
                         reconnect_backoff_ms=0)
        assert open_tcp_sockets(port) == []
        assert select.select([listener], [], [], 0.2)[0] == []  # no connection is waiting to be accepted


async def test_default_url_is_the_local_control_endpoint():
    client = qc.ControlClient("demo", "tok")
    with pytest.raises(qc.ControlError) as info:
        await client.connect()
    # Nobody listens on the default port here: a transport failure, not a configuration one.
    assert str(info.value).startswith("websocket error: ")
    assert info.value.code is None


async def test_hello_is_the_first_frame_and_commands_count_on(fake_server):
    client = client_for(fake_server)
    first, second = await asyncio.gather(client.connect(), client.connect())
    assert first is None and second is None
    assert len(fake_server.upgrades) == 1  # concurrent connects open one connection
    assert fake_server.frames[0] == (
        '{"id":"c-1","type":"command","verb":"hello","target":null,"args":{"app":"demo","protocol":1}}')
    assert fake_server.upgrades[0].authorization == "Bearer secret"

    fake_server.reply_ok("describe", {"adapters": [{"name": "sip"}]})
    assert await client.describe() == {"adapters": [{"name": "sip"}]}
    assert fake_server.frames[1] == '{"id":"c-2","type":"command","verb":"describe","target":null,"args":null}'

    fake_server.reply_ok("x", {"b": [1, 2.5], "a": None})
    assert await client.command("x", "sip", {"channel": "c"}, {"z": 1, "é": "ü"}) == {"a": None, "b": [1, 2.5]}
    assert fake_server.frames[2] == (
        '{"id":"c-3","type":"command","module":"sip","verb":"x","target":{"channel":"c"},"args":{"z":1,"é":"ü"}}')
    client.close()


async def test_command_argument_errors_raise_at_once_and_send_nothing(fake_server):
    client = client_for(fake_server)
    await client.connect()
    sent = len(fake_server.frames)
    with pytest.raises(TypeError):
        client.command(5)
    with pytest.raises(TypeError) as info:
        client.command("x", args={1, 2})
    assert "while processing 'args'" in info.value.__notes__
    with pytest.raises(TypeError):
        client.command("x", module=3)
    await asyncio.sleep(0.05)
    assert len(fake_server.frames) == sent
    client.close()


async def test_rejections_timeouts_and_closed_connection(fake_server):
    client = client_for(fake_server, reply_timeout_ms=80)
    await client.connect()
    fake_server.reply_error("nope", "not_found", "no such channel")
    with pytest.raises(qc.ControlError) as info:
        await client.command("nope")
    assert str(info.value) == "control command rejected (NotFound): no such channel"
    assert info.value.code == "not_found"

    fake_server.silence("slow")
    with pytest.raises(qc.ControlError) as info:
        await client.command("slow")
    assert str(info.value) == "timed out awaiting a reply after 80ms"
    assert info.value.code is None

    client.shutdown()
    with pytest.raises(qc.ControlError, match="^control connection is closed$"):
        await client.command("after")


@pytest.mark.parametrize("setup, text, code", [
    (lambda p: p.refuse_next(1, 403), "unauthorized: the control token was rejected (HTTP 403)", None),
    (lambda p: p.on("hello", lambda c: error(c, "unsupported_version", "v9")),
     "control command rejected (UnsupportedVersion): v9", "unsupported_version"),
    (lambda p: p.on("hello", lambda c: ok(c, {"app": "demo", "protocol": 1})),
     "handshake failed: bad hello reply: missing field `subprotocol`", None),
])
async def test_connect_failures_are_mapped_and_retried_by_the_next_operation(fake_server, setup, text, code):
    setup(fake_server)
    client = client_for(fake_server)
    with pytest.raises(qc.ControlError) as info:
        await client.connect()
    assert str(info.value) == text
    assert info.value.code == code
    fake_server.rules["hello"] = fake_server._hello
    await client.connect()  # the slot stayed empty: this one connects
    client.close()


async def test_bad_url_and_token_fail_before_any_connection(fake_server):
    with pytest.raises(qc.ControlError, match=r'^configuration error: invalid control url "ws:///x": '):
        await qc.ControlClient("a", "t", url="ws:///x").connect()
    with pytest.raises(qc.ControlError, match="^configuration error: invalid token header: failed to parse header value$"):
        await qc.ControlClient("a", "t\n", url=fake_server.url).connect()
    assert fake_server.upgrades == []


def test_no_running_loop_raises_and_sends_nothing():
    client = qc.ControlClient("a", "t", url="ws://127.0.0.1:9/")
    with pytest.raises(RuntimeError):
        client.command("x")
    with pytest.raises(RuntimeError):
        client.run()


async def test_cancelled_command_sees_cancelled_error_and_late_reply_changes_nothing(fake_server):
    client = client_for(fake_server)
    await client.connect()
    release = asyncio.Event()

    async def late(cmd):
        await release.wait()
        return ok(cmd, 1)

    fake_server.on("late", late)
    fut = client.command("late")
    await fake_server.next_command("late")
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    release.set()
    assert await client.command("after") is None
    client.close()


async def run_in_background(client):
    return client.run()  # the work starts now; the future is awaited at the end


async def eventually(predicate, timeout=5.0):
    """Polls a condition that the peer does not signal (a handler's own state)."""
    async with asyncio.timeout(timeout):
        while not predicate():
            await asyncio.sleep(0.01)


async def running(fake, count=1):
    """Waits until run() has connected `count` times and installed its handlers."""
    await fake.wait_connections(count)
    await fake.wait_for(lambda: sum(c.verb == "hello" for c in fake.commands) >= count)
    await asyncio.sleep(0.05)


async def test_async_handler_gets_calls_and_events(fake_server):
    client = client_for(fake_server)
    seen = asyncio.Queue()

    @client.on_call
    async def handle(call):
        assert isinstance(call, qc.Call)
        await call.answer()
        await seen.put((call.channel_id, await call.next_event()))

    app_events = asyncio.Queue()

    async def on_app_event(name, payload):  # a coroutine runs on the loop: the queue is not thread-safe
        app_events.put_nowait((name, payload))

    assert client.on_app_event(on_app_event) is on_app_event
    task = await run_in_background(client)
    await running(fake_server)
    await fake_server.send(stasis_start("ch-1", sip_call_id="sip-1"))
    answer = await fake_server.next_command("answer")
    assert answer.raw == ('{"id":"c-2","type":"command","module":"sip","verb":"answer",'
                          '"target":{"channel":"ch-1"},"args":{}}')
    await fake_server.push_event("ChannelDtmfReceived", "ch-1", {"digit": "5"})
    channel, event = await asyncio.wait_for(seen.get(), 5)
    assert channel == "ch-1"
    assert event == {"kind": "ChannelDtmfReceived", "payload": {"digit": "5"}}
    await fake_server.push_event("RegistrationChanged", None, {"aor": "sip:a@b"})
    assert await asyncio.wait_for(app_events.get(), 5) == ("RegistrationChanged", {"aor": "sip:a@b"})
    client.shutdown()
    assert await asyncio.wait_for(task, 5) is None


request_tag = contextvars.ContextVar("request_tag", default="unset")


async def test_handler_tasks_start_in_the_run_context_each_with_its_own_copy(fake_server):
    client = client_for(fake_server)
    seen = asyncio.Queue()

    @client.on_call
    async def handle(call):
        before = request_tag.get()
        request_tag.set(call.channel_id)  # must not leak into the other calls' handlers
        await asyncio.sleep(0.01)
        seen.put_nowait((before, request_tag.get()))

    request_tag.set("from run")
    task = await run_in_background(client)
    request_tag.set("changed after run")
    await running(fake_server)
    for i in range(5):
        await fake_server.send(stasis_start(f"ch-{i}"))
    got = sorted([await asyncio.wait_for(seen.get(), 5) for _ in range(5)])
    assert got == [("from run", f"ch-{i}") for i in range(5)]
    assert request_tag.get() == "changed after run"
    client.close()
    assert await asyncio.wait_for(task, 5) is None


async def test_sync_handler_runs_on_a_worker_and_binds_to_the_run_loop(fake_server):
    client = client_for(fake_server)
    loop = asyncio.get_running_loop()
    futures = []

    @client.on_call
    def handle(call):
        fut = call.answer()  # started at once, bound to run()'s loop
        futures.append(fut)
        return 42  # ignored

    task = await run_in_background(client)
    await running(fake_server)
    await fake_server.send(stasis_start("ch-9"))
    await fake_server.next_command("answer")
    await eventually(lambda: futures)
    assert futures[0].get_loop() is loop
    assert await futures[0] is None
    client.close()
    assert await asyncio.wait_for(task, 5) is None


async def test_sync_handler_that_blocks_holds_up_no_other_call(fake_server):
    # The first handler waits until every other call of a burst has been handled: workers that
    # run queued handlers in a row must still leave another thread free for them.
    client = client_for(fake_server)
    burst = 150
    others = threading.Semaphore(0)
    seen = []

    @client.on_call
    def handle(call):
        if call.channel_id == "blocker":
            for _ in range(burst):
                assert others.acquire(timeout=10), "another call's handler never ran"
            seen.append(call.channel_id)
        else:
            seen.append(call.channel_id)
            others.release()

    task = await run_in_background(client)
    await running(fake_server)
    await fake_server.send(stasis_start("blocker"))
    for i in range(burst):
        await fake_server.send(stasis_start(f"ch-{i}"))
    await eventually(lambda: len(seen) == burst + 1, timeout=15)
    assert seen[-1] == "blocker"
    assert sorted(seen[:-1]) == sorted(f"ch-{i}" for i in range(burst))
    client.close()
    assert await asyncio.wait_for(task, 5) is None


async def test_handler_failures_are_printed_and_cancellation_is_silent(fake_server, capsys):
    client = client_for(fake_server)
    calls = []

    @client.on_call
    async def handle(call):
        calls.append(call.channel_id)
        if call.channel_id == "boom":
            raise ValueError("handler exploded")
        raise asyncio.CancelledError()

    task = await run_in_background(client)
    await running(fake_server)
    await fake_server.send(stasis_start("boom"))
    await fake_server.send(stasis_start("quiet"))
    await eventually(lambda: len(calls) == 2)
    await asyncio.sleep(0.1)
    err = capsys.readouterr().err
    assert err.count("ValueError: handler exploded") == 1
    assert "CancelledError" not in err
    client.close()
    await asyncio.wait_for(task, 5)


async def test_close_before_the_handler_task_starts_never_runs_its_body(fake_server, recwarn):
    client = client_for(fake_server)
    ran = []
    called = asyncio.Event()
    loop = asyncio.get_running_loop()

    @client.on_call
    def handle(call):
        # Called on a worker: close() lands on the loop before the returned coroutine starts.
        async def body():
            ran.append(call.channel_id)

        asyncio.run_coroutine_threadsafe(asyncio.sleep(0), loop)
        loop.call_soon_threadsafe(client.close)
        loop.call_soon_threadsafe(called.set)
        import time
        time.sleep(0.05)  # let close() run on the loop first
        return body()

    task = await run_in_background(client)
    await running(fake_server)
    await fake_server.send(stasis_start("ch-1"))
    await asyncio.wait_for(called.wait(), 5)
    await asyncio.sleep(0.1)
    assert ran == []
    assert not [w for w in recwarn if "never awaited" in str(w.message)]
    await asyncio.wait_for(task, 5)


async def test_handler_registered_after_run_started_is_not_used(fake_server):
    client = client_for(fake_server)
    first, second = [], []
    client.on_call(lambda call: first.append(call.channel_id))
    task = await run_in_background(client)
    await running(fake_server)
    assert client.on_call(lambda call: second.append(call.channel_id)) is not None
    await fake_server.send(stasis_start("ch-1"))
    await eventually(lambda: first)
    assert second == []
    client.close()
    await asyncio.wait_for(task, 5)


def push_behind_the_hello(peer: FakeServer, how: str, channel: str) -> None:
    """Makes ``peer`` push a "StasisStart" for ``channel`` right behind its next hello reply:
    written with it in one segment, or sent on its own just after it."""
    greet = peer.rules["hello"]

    def rule(cmd):
        peer.on("hello", greet)
        if how == "same segment":
            frames = [encode(greet(cmd)).encode(), encode(stasis_start(channel)).encode()]
            peer.connection.ws.transport.write(b"".join(frame_header(len(f)) + f for f in frames))
            return None
        return [greet(cmd), stasis_start(channel)]

    peer.on("hello", rule)


@pytest.mark.parametrize("connect_first", [False, True], ids=["run alone", "connect then run"])
@pytest.mark.parametrize("how", ["same segment", "just after"])
async def test_a_call_pushed_right_behind_the_hello_reaches_the_run_handler(fake_server, closing, how,
                                                                            connect_first):
    for round_ in range(20):
        channel = f"ch-{round_}"
        push_behind_the_hello(fake_server, how, channel)
        client = closing(client_for(fake_server))
        seen = []
        client.on_call(lambda call: seen.append(call.channel_id))
        if connect_first:
            await client.connect()
            await eventually(lambda: client.stats()["live_calls"] == 1)  # held: no run() yet
        task = client.run()
        await eventually(lambda: seen == [channel])
        assert client.stats()["events_dropped"]["no_handler"] == 0
        client.close()
        assert await asyncio.wait_for(task, 5) is None


async def test_a_call_held_for_want_of_a_handler_is_dropped_by_close(fake_server, closing):
    push_behind_the_hello(fake_server, "same segment", "ch-1")
    client = closing(client_for(fake_server))
    seen = []
    client.on_call(lambda call: seen.append(call.channel_id))
    await client.connect()
    await eventually(lambda: client.stats()["live_calls"] == 1)
    client.close()
    client.on_call(lambda call: seen.append(call.channel_id))
    assert await asyncio.wait_for(client.run(), 5) is None  # the closed client's run() takes nothing
    await eventually(lambda: client.stats()["events_dropped"]["no_handler"] == 1)
    assert client.stats()["live_calls"] == 0
    assert seen == []


async def test_reconnect_resyncs_and_reattached_calls_reach_the_handler(fake_server):
    client = client_for(fake_server)
    calls = asyncio.Queue()

    @client.on_call
    async def handle(call):  # a coroutine runs on the loop: the queue is not thread-safe
        calls.put_nowait((call.channel_id, call.is_reattached, call.payload))

    task = await run_in_background(client)
    await running(fake_server)
    fake_server.channels = [{"channel": "ch-7", "call_id": "k", "state": "Up", "vars": {"a": "b"}}]
    fake_server.drop()
    await fake_server.wait_connections(2)
    channel, reattached, payload = await asyncio.wait_for(calls.get(), 5)
    assert (channel, reattached) == ("ch-7", True)
    assert payload == {"channel": "ch-7", "call_id": "k", "sip_call_id": "", "state": "Up", "vars": {"a": "b"}}
    verbs = [c.verb for c in fake_server.commands]
    assert verbs[:3] == ["hello", "hello", "resync"]
    assert [c.id for c in fake_server.commands[:3]] == ["c-1", "c-2", "c-3"]
    client.close()
    await asyncio.wait_for(task, 5)


async def test_end_reason_tells_a_hangup_a_replacement_a_lost_call_and_a_close(fake_server):
    client = client_for(fake_server)
    calls = asyncio.Queue()

    @client.on_call
    async def handle(call):
        calls.put_nowait(call)

    task = await run_in_background(client)
    await running(fake_server)
    for channel in ("ended", "kept", "lost"):
        await fake_server.push_stasis_start(channel)
    got = {call.channel_id: call for call in [await asyncio.wait_for(calls.get(), 5) for _ in range(3)]}
    ended, kept, lost = got["ended"], got["kept"], got["lost"]
    assert [call.end_reason for call in (ended, kept, lost)] == [None, None, None]
    await fake_server.push_event("StasisEnd", "ended")
    assert (await ended.next_event())["kind"] == "StasisEnd"
    assert ended.end_reason == "hangup"

    # After a reconnect the server still holds "kept", which comes back as a new handle, and no
    # longer holds "lost".
    fake_server.channels = [{"channel": "kept", "call_id": "k", "state": "Up", "vars": {}}]
    fake_server.drop()
    again = await asyncio.wait_for(calls.get(), 5)
    assert (again.channel_id, again.is_reattached) == ("kept", True)
    assert await asyncio.wait_for(kept.next_event(), 5) is None
    assert (kept.end_reason, again.end_reason) == ("replaced", None)
    assert await asyncio.wait_for(lost.next_event(), 5) is None
    assert lost.end_reason == "connection_lost"

    client.close()
    assert await asyncio.wait_for(again.next_event(), 5) is None
    assert again.end_reason == "closed"
    assert ended.end_reason == "hangup"  # the first reason stays
    await asyncio.wait_for(task, 5)


async def test_run_with_a_failing_first_connect_raises_without_retry(fake_server):
    fake_server.refuse_next(5, 503)
    client = client_for(fake_server)
    with pytest.raises(qc.ControlError, match=r"\(HTTP 503\)"):
        await client.run()
    assert len(fake_server.upgrades) == 1


async def test_refused_reconnect_ends_run_with_the_error(fake_server):
    client = client_for(fake_server)
    task = await run_in_background(client)
    await running(fake_server)
    fake_server.refuse_next(1, 401)
    fake_server.drop()
    with pytest.raises(qc.ControlError, match=r"^unauthorized: the control token was rejected \(HTTP 401\)$"):
        await asyncio.wait_for(task, 5)


async def test_second_run_while_running_is_refused(fake_server):
    client = client_for(fake_server)
    task = await run_in_background(client)
    await running(fake_server)
    with pytest.raises(RuntimeError):
        client.run()
    client.close()
    await asyncio.wait_for(task, 5)
    # A later run on the closed (stopped) client ends at once.
    assert await asyncio.wait_for(client.run(), 5) is None


async def test_async_with_binds_without_connecting_and_closes_on_exit(fake_server):
    with pytest.raises(KeyError):
        async with client_for(fake_server) as client:
            assert isinstance(client, qc.ControlClient)
            assert fake_server.upgrades == []
            await client.connect()
            raise KeyError("propagates")
    with pytest.raises(qc.ControlError, match="closed"):
        await client.command("after")

"""The blocking face: call.sync and client.sync, for plain handlers and plain threads."""

import asyncio
import inspect
import random
import threading

import pytest

import quarlo_control as qc
from probes import run_scripts
from calls import close_client, open_call


def public(cls) -> set[str]:
    return {name for name, value in vars(cls).items() if callable(value) and not name.startswith("_")}


def test_every_coroutine_method_has_a_blocking_form_with_its_signature():
    assert public(qc.CallSync) == public(qc.Call)
    for name in public(qc.Call) - {"next_event"}:
        assert inspect.signature(getattr(qc.CallSync, name)) == inspect.signature(getattr(qc.Call, name)), name
    assert str(inspect.signature(qc.CallSync.next_event)) == "(self, /, timeout=None)"
    assert public(qc.ClientSync) == {"connect", "command", "describe", "originate"}
    for name in public(qc.ClientSync):
        assert inspect.signature(getattr(qc.ClientSync, name)) == inspect.signature(getattr(qc.ControlClient, name))
    for cls in (qc.CallSync, qc.ClientSync):
        with pytest.raises(TypeError):
            cls()


def outcome(fn, *args, **kwargs):
    """What calling fn returns or raises, in a comparable form."""
    try:
        return "returned", fn(*args, **kwargs)
    except Exception as exc:
        return type(exc), str(exc), getattr(exc, "code", None), getattr(exc, "__notes__", None)


async def awaited(method, *args, **kwargs):
    try:
        future = method(*args, **kwargs)
    except Exception as exc:  # refused at once
        return type(exc), str(exc), getattr(exc, "code", None), getattr(exc, "__notes__", None)
    return await _settled(future)


async def _settled(future):
    try:
        return "returned", await future
    except Exception as exc:
        return type(exc), str(exc), getattr(exc, "code", None), getattr(exc, "__notes__", None)


@pytest.mark.parametrize("method, args, kwargs, reply", [
    ("get_var", ("k",), {}, ("ok", {"value": "v-1"})),
    ("command", ("custom", {"a": [1, 2]}), {}, ("ok", {"echo": {"a": [1, 2]}})),
    ("record_start", (), {"path": "/tmp/r.wav"}, ("ok", {"recording_id": "rec-1"})),
    ("hangup", (), {}, ("error", "not_found", "no such channel")),
    ("reject", ("486",), {}, None),          # refused before anything is sent
    ("play", (), {}, None),                  # no source: refused before anything is sent
    ("next_event", (), {"timeout": -1}, None),
], ids=lambda v: v if isinstance(v, str) else None)
async def test_the_blocking_form_returns_and_raises_what_awaiting_does(env, method, args, kwargs, reply):
    wire = {"custom": "custom"}.get(args[0] if args else "", method)
    if reply and reply[0] == "ok":
        env.fake.reply_ok(wire if method == "command" else method, reply[1])
    elif reply:
        env.fake.reply_error(method, reply[1], reply[2])
    if method == "next_event":  # its async form is wait_event
        expected = await awaited(env.call.wait_event, *args, **kwargs)
    else:
        expected = await awaited(getattr(env.call, method), *args, **kwargs)
    got = await asyncio.to_thread(outcome, getattr(env.call.sync, method), *args, **kwargs)
    assert got == expected
    if reply is None:
        await env.assert_nothing_sent_since(env.mark())


async def test_client_face_commands_and_describes(env):
    env.fake.reply_ok("ping", {"pong": 1})
    assert await asyncio.to_thread(env.client.sync.command, "ping") == {"pong": 1}
    env.fake.reply_error("boom", "invalid_state", "not now")
    assert (await asyncio.to_thread(outcome, env.client.sync.command, "boom")
            == await _settled(env.client.command("boom")))


async def test_a_blocking_call_made_while_another_converts_its_arguments_is_its_own(env):
    # Converting the outer command's arguments runs Python code that makes a blocking call of
    # its own: each gets its own reply.
    env.fake.reply_ok("inner", {"n": 1})
    env.fake.reply_ok("outer", {"n": 2})

    class Nested(dict):
        def items(self):  # the conversion reads a dict subclass through items()
            self["inner"] = env.client.sync.command("inner")
            return super().items()

    got = await asyncio.wait_for(asyncio.to_thread(outcome, env.client.sync.command, "outer", args=Nested(a=1)), 10)
    assert got == ("returned", {"n": 2})
    outer = await env.fake.next_command("outer")
    assert outer.args == {"a": 1, "inner": {"n": 1}}


async def test_a_thread_running_an_event_loop_is_refused_and_nothing_is_sent(env):
    mark = env.mark()
    with pytest.raises(RuntimeError, match=r"^call\.sync\.answer\(\) would block the event loop running on this "
                                           r"thread: await call\.answer\(\) here instead$"):
        env.call.sync.answer()
    with pytest.raises(RuntimeError, match=r"^client\.sync\.command\(\)"):
        env.client.sync.command("x")
    with pytest.raises(RuntimeError, match=r"^call\.sync\.events\(\)"):
        next(iter(env.call.sync.events()))
    await env.assert_nothing_sent_since(mark)


async def test_events_read_with_time_outs_are_never_lost_and_the_iterator_ends_with_the_call(env):
    # Reads time out about as often as events come: many give up just as one arrives.
    ch = env.call.channel_id
    count = 300

    async def feed():
        rng = random.Random(11)
        for i in range(count):
            await env.fake.push_event("ChannelDtmfReceived", ch, {"n": i})
            await asyncio.sleep(rng.choice([0, 0.0005, 0.001, 0.002]))
        await env.fake.push_event("ChannelDtmfReceived", ch, {"n": "last"})
        await env.fake.push_event("StasisEnd", ch)

    def read():
        seen, timeouts = [], 0
        while len(seen) < count:
            try:
                seen.append(env.call.sync.next_event(timeout=0.001)["payload"]["n"])
            except TimeoutError:
                timeouts += 1
        rest = [event["kind"] for event in env.call.sync.events()]
        return seen, timeouts, rest, env.call.sync.next_event(), env.call.sync.next_event(timeout=0)

    feeder = asyncio.ensure_future(feed())
    seen, timeouts, rest, after, after_timed = await asyncio.wait_for(asyncio.to_thread(read), 30)
    await feeder
    assert seen == list(range(count))
    assert rest == ["ChannelDtmfReceived", "StasisEnd"]
    assert (after, after_timed) == (None, None)
    assert timeouts > 0  # the race was exercised


async def test_plain_handlers_wait_in_parallel_each_on_its_own_call(fake_server):
    # Every handler answers, then blocks on its caller's digit; the digits are sent only once
    # all of them wait, so handlers that did not wait side by side would never finish.
    count = 8
    client = qc.ControlClient("demo", "secret", url=fake_server.url)

    @client.on_call
    def handle(call):
        call.sync.answer()
        event = call.sync.next_event(timeout=10)
        if event is None:  # the probe calls, at the client's close
            return
        call.sync.set_var("digit", event["payload"]["digit"])
        call.sync.hangup()

    runner = client.run()
    try:
        await fake_server.wait_connections(1)
        for i in range(200):  # run() installs its handler just after connecting
            await fake_server.push_stasis_start(f"ch-{i}")
            try:
                await fake_server.next_command("answer", timeout=0.2)
                break
            except TimeoutError:
                pass
        channels = [f"call-{i}" for i in range(count)]
        for ch in channels:
            await fake_server.push_stasis_start(ch)
        await fake_server.wait_for(lambda: {c.target["channel"] for c in fake_server.commands
                                            if c.verb == "answer"} >= set(channels))
        for i, ch in enumerate(channels):
            await fake_server.push_event("ChannelDtmfReceived", ch, {"digit": str(i)})
        await fake_server.wait_for(lambda: {c.target["channel"] for c in fake_server.commands
                                            if c.verb == "hangup"} >= set(channels))
        got = {c.target["channel"]: c.args["value"] for c in fake_server.commands if c.verb == "set_var"}
        assert {ch: got[ch] for ch in channels} == {ch: str(i) for i, ch in enumerate(channels)}
    finally:
        await close_client(client, runner)


async def test_close_wakes_every_blocked_waiter_with_what_an_awaiter_gets(fake_server):
    client, runner, call = await open_call(fake_server)
    fake_server.silence("get_var")
    results = {}

    def wait_event():
        results["event"] = outcome(call.sync.next_event)

    def wait_reply():
        results["reply"] = outcome(call.sync.get_var, "k")

    threads = [threading.Thread(target=wait_event), threading.Thread(target=wait_reply)]
    for thread in threads:
        thread.start()
    await fake_server.next_command("get_var")
    awaiting = [asyncio.ensure_future(_settled(call.get_var("k2"))), asyncio.ensure_future(_settled(call.next_event()))]
    await fake_server.next_command("get_var")
    await close_client(client, runner)
    for thread in threads:
        await asyncio.to_thread(thread.join, 10)
        assert not thread.is_alive()
    assert [results["reply"], results["event"]] == await asyncio.gather(*awaiting)


async def test_the_reply_time_out_bounds_a_blocking_verb(fake_server):
    client, runner, call = await open_call(fake_server)
    client2 = qc.ControlClient("demo", "secret", url=fake_server.url, reply_timeout_ms=100)
    try:
        fake_server.silence("get_var")
        fake_server.silence("slow")
        got = await asyncio.to_thread(outcome, call.sync.get_var, "k")
        assert got[0] is qc.ReplyTimeoutError
        got = await asyncio.to_thread(outcome, client2.sync.command, "slow")
        assert got[0] is qc.ReplyTimeoutError
    finally:
        client2.close()
        await close_client(client, runner)


SIGNAL_AND_EXIT = """
import asyncio, os, signal, socket, sys, threading, time
import quarlo_control as qc
from peer import FakeServer

# A listener that never answers the upgrade: connect() waits for its time-out.
sock = socket.socket()
sock.bind(("127.0.0.1", 0))
sock.listen()
client = qc.ControlClient("demo", "secret", url=f"ws://127.0.0.1:{sock.getsockname()[1]}/")
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    client.sync.connect()
except KeyboardInterrupt:
    print("interrupted", flush=True)
client.close()

waiting = threading.Event()

async def serve():
    peer = await FakeServer().start()
    client = qc.ControlClient("demo", "secret", url=peer.url)

    @client.on_call
    def handle(call):
        waiting.set()
        try:
            call.sync.next_event()
        except qc.ControlError as exc:
            print("handler:", exc, flush=True)

    client.run()
    await peer.wait_connections(1)
    for i in range(100):
        await peer.push_stasis_start(f"ch-{i}")
        if await asyncio.to_thread(waiting.wait, 0.2):
            break
    await asyncio.Event().wait()  # the loop runs on: only the exit can wake the handler

threading.Thread(target=asyncio.run, args=(serve(),), daemon=True).start()
waiting.wait(30)
print("leaving", flush=True)
"""


def test_a_blocked_wait_gives_way_to_ctrl_c_and_to_the_exit():
    # The main thread's wait raises KeyboardInterrupt; a handler blocked at the exit (no close())
    # is woken with the interpreter's going away instead of being left to finalisation.
    for out in run_scripts(SIGNAL_AND_EXIT, 2, timeout=60):
        assert out.returncode == 0, out.stderr[-4000:]
        lines = out.stdout.splitlines()
        assert lines[:2] == ["interrupted", "leaving"]
        assert lines[2:] == ["handler: the Python interpreter shut down while this command was in flight"], out.stdout

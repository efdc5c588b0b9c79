"""What an application can watch: the client's connection state and its changes, the counters of
stats(), and the channel named in log records and in a handler's exception report."""

import asyncio
import logging
import sys

import pytest

import quarlo_control as qc
from peer import FakeServer, error, stasis_start
from probes import client_running as running, eventually


def client_for(peer: FakeServer, **kw) -> qc.ControlClient:
    kw.setdefault("reply_timeout_ms", 2000)
    kw.setdefault("reconnect_backoff_ms", 50)
    return qc.ControlClient("demo", "secret", url=peer.url, **kw)


def change(event, state, reason=None, attempt=None, delay=None, calls=None):
    return {"event": event, "state": state, "reason": reason, "attempt": attempt, "delay": delay, "calls": calls}


async def test_state_and_changes_across_a_loss_a_failed_attempt_a_reconnect_and_a_shutdown(
        fake_server, closing, collector):
    qc.enable_logging(logging.DEBUG)
    client = closing(client_for(fake_server, reconnect_backoff_ms=200))
    hellos = []

    def hello(cmd):  # the reconnect's first hello is refused
        hellos.append(cmd)
        return error(cmd, "unavailable", "busy") if len(hellos) == 2 else fake_server._hello(cmd)

    fake_server.on("hello", hello)
    changes = []
    client.on_connection_change(changes.append)
    assert client.state == "disconnected"
    task = client.run()
    await running(fake_server)
    assert client.state == "connected"
    await asyncio.sleep(0.2)  # the connection has lived one back-off: its loss is redialled at once

    fake_server.channels = [{"channel": "ch-7", "call_id": "k", "state": "Up", "vars": {}}]
    fake_server.drop()
    await eventually(lambda: len(changes) >= 5)
    assert client.state == "connected"
    lost, first, second, connected, resynced = changes
    assert lost["event"] == "lost" and lost["state"] == "reconnecting" and lost["reason"]
    assert first == change("reconnecting", "reconnecting", lost["reason"], attempt=1, delay=0.0)
    assert "busy" in second["reason"]
    assert second == change("reconnecting", "reconnecting", second["reason"], attempt=2, delay=0.2)
    assert connected == change("connected", "connected", attempt=2)
    assert resynced == change("resynced", "connected", calls=1)
    assert client.stats()["reconnects"] == 1
    # Records come through the module's logging thread: wait for this one.
    assert [r.quarlo_fields for r in await collector.wait_for("control: reconnected")] == [{"count": "2"}]

    # A deliberate shutdown: one change, and no WARNING.
    warnings_before = [r for r in collector.records if r.levelno >= logging.WARNING]
    client.shutdown()
    assert await asyncio.wait_for(task, 5) is None
    await eventually(lambda: len(changes) == 6)
    assert changes[-1] == change("closed", "closed")
    assert client.state == "closed"
    await asyncio.sleep(0.1)
    assert [r for r in collector.records if r.levelno >= logging.WARNING] == warnings_before


async def test_a_loss_with_no_run_leaves_the_client_disconnected(fake_server, closing):
    client = closing(client_for(fake_server))
    await client.connect()
    assert client.state == "connected"
    fake_server.drop()
    await eventually(lambda: client.state == "disconnected")
    client.close()
    assert client.state == "closed"


async def test_a_coroutine_handler_gets_the_changes_in_order_and_none_after_close(fake_server, closing):
    client = closing(client_for(fake_server))
    changes = []

    @client.on_connection_change
    async def watch(change):
        await asyncio.sleep(0)
        changes.append(change["event"])

    task = client.run()
    await running(fake_server)
    fake_server.drop()
    await eventually(lambda: "resynced" in changes)
    assert changes == ["lost", "reconnecting", "connected", "resynced"]
    client.close()
    await asyncio.wait_for(task, 5)
    await asyncio.sleep(0.1)
    assert "closed" not in changes  # close() stops every handler first


async def test_client_stats_count_outcomes_events_and_drops(fake_server, closing):
    client = closing(client_for(fake_server, reply_timeout_ms=200))
    assert client.stats() == {
        "commands_sent": 0, "replies_ok": 0, "replies_rejected": {}, "replies_timed_out": 0,
        "commands_failed": 0, "events_delivered": 0,
        "events_dropped": {"unknown_channel": 0, "call_gone": 0, "no_handler": 0, "malformed": 0},
        "reconnects": 0, "live_calls": 0, "deepest_event_queue": 0}
    fake_server.reply_error("nope", "not_found")
    fake_server.silence("slow")
    await client.connect()  # no run(): new calls have no handler
    await client.command("fine")
    for verb in ("nope", "nope", "slow"):
        with pytest.raises(qc.ControlError):
            await client.command(verb)
    await fake_server.send(stasis_start("ch-1"))               # no handler yet: held
    await fake_server.push_event("ChannelDtmfReceived", "ch-x")  # unknown channel
    await fake_server.send("not json")
    await fake_server.push_event("DialogStateChanged")         # app event, no handler
    await eventually(lambda: client.stats()["events_dropped"]["malformed"] == 1)
    stats = client.stats()
    assert stats["commands_sent"] == 5  # hello included
    assert (stats["replies_ok"], stats["replies_rejected"], stats["replies_timed_out"]) == (2, {"not_found": 2}, 1)
    assert stats["events_dropped"] == {"unknown_channel": 1, "call_gone": 0, "no_handler": 1, "malformed": 1}
    assert (stats["events_delivered"], stats["live_calls"]) == (0, 1)  # held for a handler
    in_flight = client.command("slow")
    await fake_server.wait_for(lambda: len(fake_server.commands) == 6)
    fake_server.drop()
    with pytest.raises(qc.ControlError):
        await in_flight
    await eventually(lambda: client.state == "disconnected")
    # No run() repairs the loss: the held call is let go, nothing more can come for it.
    await eventually(lambda: client.stats()["events_dropped"]["no_handler"] == 2)
    with pytest.raises(qc.ControlError):
        await client.command("after")  # refused before sending: not counted
    stats = client.stats()
    assert (stats["commands_sent"], stats["commands_failed"], stats["live_calls"]) == (6, 1, 0)


async def test_stats_show_live_calls_and_the_deepest_queue(fake_server, closing):
    client = closing(client_for(fake_server))
    calls = []
    client.on_call(calls.append)
    task = client.run()
    await running(fake_server)
    await fake_server.send(stasis_start("ch-1"))
    await eventually(lambda: calls)
    for digit in "123":
        await fake_server.push_event("ChannelDtmfReceived", "ch-1", {"digit": digit})
    await eventually(lambda: client.stats()["events_delivered"] == 4)
    stats = client.stats()
    assert (stats["live_calls"], stats["deepest_event_queue"]) == (1, 3)
    await fake_server.push_event("StasisEnd", "ch-1")
    await eventually(lambda: client.stats()["live_calls"] == 0)
    client.close()
    await asyncio.wait_for(task, 5)


async def test_server_stats_count_each_connection(dial, closing):
    server = closing(qc.ControlServer("demo", "tok", bind="127.0.0.1:0", reply_timeout_ms=2000))
    assert server.stats()["commands_sent"] == 0 and "reconnects" not in server.stats()
    answered = []

    @server.on_call
    async def handle(call):
        await call.answer()
        answered.append(call.channel_id)

    task = server.serve()
    addr = await server.bind()
    conn = await dial(f"ws://{addr}/call", token="tok")
    await conn.send_stasis_start("ch-1")
    cmd = await conn.next_command()
    await conn.reply(cmd)
    await eventually(lambda: answered)
    stats = server.stats()
    assert (stats["commands_sent"], stats["replies_ok"], stats["live_calls"], stats["events_delivered"]) == (1, 1, 1, 1)
    task.cancel()


async def test_trace_names_the_verb_and_the_channel(fake_server, closing, collector):
    qc.enable_logging(5)  # TRACE
    client = closing(client_for(fake_server))
    calls = []
    client.on_call(calls.append)
    task = client.run()
    await running(fake_server)
    await fake_server.send(stasis_start("ch-9"))
    await eventually(lambda: calls)
    await calls[0].answer()
    sent = await collector.wait_for("control: sending command", 2)
    fields = [r.quarlo_fields for r in sent]
    assert {k: v for k, v in fields[0].items() if k != "id"} == {"verb": "hello"}
    assert {k: v for k, v in fields[-1].items() if k != "id"} == {"verb": "answer", "channel": "ch-9"}
    client.close()
    await asyncio.wait_for(task, 5)


@pytest.mark.parametrize("kind", ["function", "coroutine function"])
async def test_a_handler_failure_names_the_channel(fake_server, closing, monkeypatch, kind):
    reported = []
    monkeypatch.setattr(sys, "excepthook", lambda t, e, tb: reported.append(e))
    client = closing(client_for(fake_server))

    def fail(call):
        raise ValueError(call.channel_id)

    async def fail_async(call):
        raise ValueError(call.channel_id)

    client.on_call(fail if kind == "function" else fail_async)
    task = client.run()
    await running(fake_server)
    await fake_server.send(stasis_start("ch-5"))
    await eventually(lambda: reported)
    assert reported[0].__notes__ == ["while handling the call on channel 'ch-5'"]
    client.close()
    await asyncio.wait_for(task, 5)

"""The Call class: identity, repr, events, raw commands, variables, headers and basic verbs.

Every test drives a real ControlClient against the FakeServer peer and checks the exact text
of the arguments on the wire.
"""

import asyncio
import inspect

import pytest

import quarlo_control as qc
from calls import close_client, open_call, wire_args
from peer import event, stasis_start

# ---------------------------------------------------------------- the class


def test_class_cannot_be_created_from_python():
    assert qc.Call.__doc__ == ("A handed-over SIP call. Async methods return awaitables; call.sync has their "
                               "blocking forms.\n\nInstances come only from the on_call handlers; the class "
                               "cannot be instantiated.")
    assert qc.Call.__module__ == "quarlo_control"
    with pytest.raises(TypeError):
        qc.Call()


@pytest.mark.parametrize("name, signature", [
    ("next_event", "()"),
    ("command", "(verb, args=None)"),
    ("answer_with", "(code, reason=None, body=None, content_type=None)"),
    ("answer_anchored", "(profile=None, ws_uri=None)"),
    ("drop", "(reason=None, *, ban=False)"),
    ("set_var", "(key, value)"),
    ("remove_header", "(name)"),
    ("route", "(targets, strategy='sequential', headers=None)"),
    ("bridge", "(with_channel, on_peer_hangup=None)"),
    ("accept_refer", "(target=None, next_hop=None, mode=None, profile=None, *, aor=None, "
                     "from_uri=None, from_display=None, p_asserted_identity=None, privacy=None, "
                     "headers=None, timeout=None, number_policy=None, format=None)"),
    ("play", "(file=None, db_id=None, blob=None, repeat=None, start_ms=None, "
             "duration_ms=None, to_tag=None, *, tone=None, url=None, gain_decibels=None)"),
    ("stream_start", "(ws_uri, direction=None, channels=None, *, mode='tee', "
                     "sample_rate=None, profile=None)"),
    ("stream_stop", "(*, mode='tee')"),
])
def test_text_signatures(name, signature):
    sig = inspect.signature(getattr(qc.Call, name))
    assert list(sig.parameters)[0] == "self"
    assert str(sig.replace(parameters=list(sig.parameters.values())[1:])) == signature


# ---------------------------------------------------------------- identity and repr


async def test_identity_properties(env):
    call = env.call
    n = call.channel_id.rsplit("-", 1)[1]
    assert (call.channel_id, call.call_id, call.sip_call_id, call.app, call.is_reattached) == (
        f"ch-{n}", f"call-{n}", f"{n}@sip.example", "demo", False)
    first, second = call.payload, call.payload
    assert first == second == stasis_start(call.channel_id)["payload"]
    assert first is not second
    first["from"] = "changed"
    assert call.payload["from"] != "changed"


@pytest.mark.parametrize("name", ["channel_id", "call_id", "sip_call_id", "app", "payload",
                                  "is_reattached"])
async def test_properties_are_read_only(env, name):
    with pytest.raises(AttributeError):
        setattr(env.call, name, "x")


def _bare_start(channel, **fields):
    return event("StasisStart", channel, **fields)


@pytest.mark.parametrize("frame, expected", [
    (lambda ch: stasis_start(ch, sip_call_id="a@b"),
     'Call(channel_id="{ch}", sip_call_id=Some("a@b"), reattached=false)'),
    (lambda ch: _bare_start(ch),
     'Call(channel_id="{ch}", sip_call_id=None, reattached=false)'),
    (lambda ch: _bare_start(ch, sip_call_id='q"b\\s\tt\r\n\x00\x01\x7f\x85\u200bé'),
     'Call(channel_id="{ch}", sip_call_id=Some("q\\"b\\\\s\\tt\\r\\n\\0\\u{1}\\u{7f}\\u{85}'
     '\\u{200b}é"), reattached=false)'),
])
async def test_repr(fake_server, frame, expected):
    client, runner, call = await open_call(fake_server, frame)
    try:
        assert repr(call) == expected.replace("{ch}", call.channel_id)
    finally:
        await close_client(client, runner)


async def test_call_without_identity_reads_none(fake_server):
    client, runner, call = await open_call(fake_server, _bare_start)
    try:
        assert (call.call_id, call.sip_call_id, call.app, call.payload) == (None, None, None, None)
    finally:
        await close_client(client, runner)


# ---------------------------------------------------------------- basic verbs on the wire

BASIC_VERBS = [
    (lambda c: c.answer(), "answer", "{}"),
    (lambda c: c.answer_with(183), "answer", '{"code":183}'),
    (lambda c: c.answer_with(200, body="v=0", content_type="application/sdp"), "answer",
     '{"body":"v=0","code":200,"content_type":"application/sdp"}'),
    (lambda c: c.answer_with(200, "OK", None, "text/plain"), "answer",
     '{"code":200,"content_type":"text/plain","reason":"OK"}'),
    (lambda c: c.answer_anchored(), "answer", '{"anchor":true}'),
    (lambda c: c.answer_anchored(ws_uri="wss://m/{call_id}"), "answer",
     '{"anchor":true,"ws_uri":"wss://m/{call_id}"}'),
    (lambda c: c.answer_anchored("hd", "wss://m"), "answer",
     '{"anchor":true,"profile":"hd","ws_uri":"wss://m"}'),
    (lambda c: c.ring(), "ring", "{}"),
    (lambda c: c.ring(None), "ring", "{}"),
    (lambda c: c.ring("queued"), "ring", '{"reason":"queued"}'),
    (lambda c: c.progress(), "progress", "{}"),
    (lambda c: c.reject(486), "reject", '{"code":486}'),
    (lambda c: c.reject(code=603, reason="Decline"), "reject", '{"code":603,"reason":"Decline"}'),
    (lambda c: c.hangup(), "hangup", "{}"),
    (lambda c: c.hangup("bye"), "hangup", '{"reason":"bye"}'),
    (lambda c: c.drop(), "drop", "{}"),
    (lambda c: c.drop(None, ban=True), "drop", '{"ban":true}'),
    (lambda c: c.drop("spam", ban=True), "drop", '{"ban":true,"reason":"spam"}'),
    (lambda c: c.drop("late", ban=False), "drop", '{"reason":"late"}'),
    (lambda c: c.hold(), "hold", "{}"),
    (lambda c: c.unhold(), "unhold", "{}"),
    (lambda c: c.set_header("X-A", "1"), "set_header", '{"name":"X-A","value":"1"}'),
    (lambda c: c.remove_header("X-A"), "remove_header", '{"name":"X-A"}'),
    (lambda c: c.get_header("X-A"), "get_header", '{"name":"X-A"}'),
    (lambda c: c.command("answer"), "answer", "null"),
    (lambda c: c.command("custom", None), "custom", "null"),
    (lambda c: c.command("custom", {1: "a", "é": [True, None]}), "custom",
     '{"1":"a","é":[true,null]}'),
    (lambda c: c.command("custom", (1, 2)), "custom", "[1,2]"),
]


@pytest.mark.parametrize("invoke, verb, args", BASIC_VERBS)
async def test_basic_verbs_on_the_wire(env, invoke, verb, args):
    assert await invoke(env.call) is None
    cmd = await env.sent(verb)
    assert cmd.module == "sip"
    assert wire_args(cmd) == args


@pytest.mark.parametrize("invoke, verb, args", [
    (lambda c: c.get_var("k"), "get_var", '{"key":"k"}'),
    (lambda c: c.set_var("k", "v"), "set_var", '{"key":"k","value":"v"}'),
])
async def test_variables_travel_without_a_module(env, invoke, verb, args):
    await invoke(env.call)
    cmd = await env.sent(verb)
    assert "module" not in cmd
    assert wire_args(cmd) == args


@pytest.mark.parametrize("verb", ["get_var", "get_header"])
@pytest.mark.parametrize("result, expected", [
    ({"value": "1"}, "1"),
    ({"value": 1}, None),
    ({}, None),
    (None, None),
    (["value"], None),
])
async def test_string_readings(env, verb, result, expected):
    env.fake.reply_ok(verb, result)
    assert await getattr(env.call, verb)("x") == expected


async def test_command_returns_the_converted_result(env):
    env.fake.reply_ok("custom", {"b": 1, "a": [True, None, 1.5]})
    result = await env.call.command("custom", {"x": 1})
    assert list(result) == ["a", "b"]
    assert result == {"a": [True, None, 1.5], "b": 1}


async def test_refusal_arrives_when_awaited(env):
    env.fake.reply_error("answer", "invalid_state", "already answered")
    with pytest.raises(qc.ControlError) as info:
        await env.call.answer()
    assert str(info.value) == "control command rejected (InvalidState): already answered"
    assert info.value.code == "invalid_state"


# ---------------------------------------------------------------- refused at call time

# The arguments refused at once: BASIC_REFUSALS in refusals.py.

async def test_no_running_loop_raises_and_sends_nothing(env):
    mark = env.mark()
    with pytest.raises(RuntimeError, match="no running event loop"):
        await asyncio.to_thread(env.call.answer)
    await env.assert_nothing_sent_since(mark)


# ---------------------------------------------------------------- events


async def test_events_then_none_after_the_end(env):
    ch = env.call.channel_id
    await env.fake.push_event("ChannelDtmfReceived", ch, {"digit": "5"})
    await env.fake.push_event("SomethingNew", ch)
    await env.fake.push_event("StasisEnd", ch, {"cause": 16})
    first = await env.call.next_event()
    assert first == {"kind": "ChannelDtmfReceived", "payload": {"digit": "5"}}
    assert list(first) == ["kind", "payload"]
    assert await env.call.next_event() == {"kind": "SomethingNew", "payload": None}
    assert await env.call.next_event() == {"kind": "StasisEnd", "payload": {"cause": 16}}
    assert await env.call.next_event() is None
    assert await env.call.next_event() is None
    # The object still reads its identity, and verbs still go out.
    assert env.call.channel_id == ch
    await env.call.hangup()
    assert wire_args(await env.sent("hangup")) == "{}"


async def test_queued_events_are_returned_at_once_and_in_order(env):
    ch = env.call.channel_id
    for digit in "12":
        await env.fake.push_event("ChannelDtmfReceived", ch, {"digit": digit})
    await env.fake.push_event("StasisEnd", ch, {"cause": 16})
    await env.call.answer()  # its reply follows the events on the connection: they are queued
    # Without a running loop nothing is taken from the queue.
    with pytest.raises(RuntimeError):
        await asyncio.to_thread(env.call.next_event)
    futures = [env.call.next_event() for _ in range(4)]
    assert all(f.done() for f in futures)
    assert [f.result() and f.result()["kind"] for f in futures] == [
        "ChannelDtmfReceived", "ChannelDtmfReceived", "StasisEnd", None]
    assert [f.result()["payload"] for f in futures[:2]] == [{"digit": "1"}, {"digit": "2"}]


async def test_concurrent_readers_each_get_a_different_event(env):
    ch = env.call.channel_id
    readers = [asyncio.ensure_future(env.call.next_event()) for _ in range(3)]
    for digit in "123":
        await env.fake.push_event("ChannelDtmfReceived", ch, {"digit": digit})
    events = await asyncio.wait_for(asyncio.gather(*readers), 5)
    assert sorted(e["payload"]["digit"] for e in events) == ["1", "2", "3"]

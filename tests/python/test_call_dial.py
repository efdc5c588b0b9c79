"""Call.dial, cancel_dial, route, bridge and unbridge: wire arguments, checks and reply readings."""

import pytest

import quarlo_control as qc
from calls import U, wire_args


# ---------------------------------------------------------------- dial

DIAL_WIRE = [
    (lambda c: c.dial([{"uri": U}]), '{"targets":["sip:alice@example.com"]}'),
    # Unknown keys ("timeout") are ignored; keys are written in ascending order.
    (lambda c: c.dial([{"uri": U, "to": "sip:t@x", "timeout": 5}]),
     '{"targets":[{"to":"sip:t@x","uri":"sip:alice@example.com"}]}'),
    (lambda c: c.dial([{"aor": "sip:bob@x", "headers": {}, "to": None}]),
     '{"targets":[{"aor":"sip:bob@x"}]}'),
    (lambda c: c.dial([]), '{"targets":[]}'),
    (lambda c: c.dial(({"uri": U, "next_hop": "sip:edge", "headers": {"X-B": "2", "X-A": "1"}},
                       {"aor": "sip:bob@x", "to": "sip:t@x"}),
                      strategy="Parallel", timeout=30, headers={"X-All": "1"}, profile="hd",
                      from_uri="sip:me@x", from_display="Me", p_asserted_identity="sip:pai@x",
                      privacy="restricted", on_answer="connect"),
     '{"from":"sip:me@x","from_display":"Me","headers":{"X-All":"1"},"on_answer":"connect",'
     '"p_asserted_identity":"sip:pai@x","privacy":"restricted","profile":"hd",'
     '"strategy":"parallel","targets":[{"headers":{"X-A":"1","X-B":"2"},'
     '"next_hop":"sip:edge","uri":"sip:alice@example.com"},{"aor":"sip:bob@x","to":"sip:t@x"}],'
     '"timeout":30}'),
    (lambda c: c.dial([{"uri": U}], headers={}, strategy="SEQUENTIAL", privacy="allowed"),
     '{"privacy":"allowed","strategy":"sequential","targets":["sip:alice@example.com"]}'),
    (lambda c: c.dial([{"uri": U}], on_answer="bridge"),
     '{"on_answer":"bridge","targets":["sip:alice@example.com"]}'),
    (lambda c: c.dial([{"uri": U}], on_answer="bridge", ringback=True),
     '{"on_answer":"bridge","ringback":true,"targets":["sip:alice@example.com"]}'),
    (lambda c: c.dial([{"uri": U}], on_answer="bridge", ringback=False),
     '{"on_answer":"bridge","ringback":false,"targets":["sip:alice@example.com"]}'),
    (lambda c: c.dial([{"uri": U}], on_answer="bridge", ringback="425/1000,0/4000*inf"),
     '{"on_answer":"bridge","ringback":"425/1000,0/4000*inf","targets":["sip:alice@example.com"]}'),
]


@pytest.mark.parametrize("invoke, args", DIAL_WIRE)
async def test_dial_on_the_wire(env, invoke, args):
    await invoke(env.call)
    cmd = await env.sent("dial")
    assert cmd.module == "sip"
    assert wire_args(cmd) == args


# The arguments dial, route and the bridge family refuse at once: the tables of refusals.py.

BRANCH = {"leg_id": "l1", "leg_sip_call_id": "s1@x", "target": "sip:a@x"}

DIAL_READINGS = [
    ({"channel": "ch-9", "targets": 3, "strategy": "parallel", "timeout": 30},
     {"channel": "ch-9", "strategy": "parallel", "targets": 3, "timeout": 30}),
    ({"targets": -1, "timeout": 4294967296, "strategy": 5},
     {"channel": None, "strategy": None, "targets": None, "timeout": None}),
    ({"targets": 2.5}, {"channel": None, "strategy": None, "targets": None, "timeout": None}),
    (None, {"channel": None, "strategy": None, "targets": None, "timeout": None}),
    ({"channel": "ch-9", "on_answer": "bridge", "group_id": "g1", "total_timeout": 60,
      "ringback": "ringback_eu", "targets": 2,
      "branches": [BRANCH, {"leg_sip_call_id": "s2@x", "target": "sip:b@x"},
                   dict(BRANCH, leg_id="l3", aor="sip:bob@x")]},
     {"branches": [BRANCH, dict(BRANCH, leg_id="l3", aor="sip:bob@x")], "channel": "ch-9",
      "group_id": "g1", "on_answer": "bridge", "ringback": "ringback_eu", "strategy": None,
      "targets": 2, "timeout": None, "total_timeout": 60}),
    ({"on_answer": "bridge", "ringback": False, "branches": {}},
     {"branches": [], "channel": None, "group_id": None, "on_answer": "bridge",
      "ringback": False, "strategy": None, "targets": None, "timeout": None,
      "total_timeout": None}),
]


@pytest.mark.parametrize("result, expected", DIAL_READINGS)
async def test_dial_reply_reading(env, result, expected):
    env.fake.reply_ok("dial", result)
    if expected["channel"] is None:
        expected = dict(expected, channel=env.call.channel_id)
    reading = await env.call.dial([{"uri": U}])
    assert reading == expected
    assert list(reading) == sorted(expected)


async def test_dial_refusal_arrives_when_awaited(env):
    env.fake.reply_error("dial", "not_found", "no target yielded a branch")
    with pytest.raises(qc.ControlError) as info:
        await env.call.dial([{"aor": "sip:nobody@x"}])
    assert info.value.code == "not_found"


# ---------------------------------------------------------------- route

ROUTE_WIRE = [
    (lambda c: c.route([U]), '{"strategy":"sequential","targets":["sip:alice@example.com"]}'),
    (lambda c: c.route([{"uri": U, "reroute_after_progress": False, "headers": None}], headers={}),
     '{"strategy":"sequential","targets":["sip:alice@example.com"]}'),
    (lambda c: c.route([], "parallel"), '{"strategy":"parallel","targets":[]}'),
    (lambda c: c.route((U, {"uri": "sip:b@x", "next_hop": "sip:edge", "headers": {"X": "1"},
                            "timeout": 5, "reroute_after_progress": True, "other": 1}),
                       strategy="weird", headers={"X-R": "1"}),
     '{"headers":{"X-R":"1"},"strategy":"weird","targets":["sip:alice@example.com",'
     '{"headers":{"X":"1"},"next_hop":"sip:edge","reroute_after_progress":true,"timeout":5,'
     '"uri":"sip:b@x"}]}'),
]


@pytest.mark.parametrize("invoke, args", ROUTE_WIRE)
async def test_route_on_the_wire(env, invoke, args):
    await invoke(env.call)
    assert wire_args(await env.sent("route")) == args


# ---------------------------------------------------------------- cancel_dial, bridge, unbridge

SIMPLE_WIRE = [
    (lambda c: c.cancel_dial(), "cancel_dial", "{}"),
    (lambda c: c.cancel_dial("busy"), "cancel_dial", '{"reason":"busy"}'),
    (lambda c: c.bridge("ch-x"), "bridge", '{"with":"ch-x"}'),
    (lambda c: c.bridge(with_channel="ch-x", on_peer_hangup="hold"), "bridge",
     '{"on_peer_hangup":"hold","with":"ch-x"}'),
    (lambda c: c.bridge("ch-x", "hangup"), "bridge", '{"on_peer_hangup":"hangup","with":"ch-x"}'),
    (lambda c: c.unbridge(), "unbridge", "{}"),
    (lambda c: c.unbridge("done"), "unbridge", '{"reason":"done"}'),
]


@pytest.mark.parametrize("invoke, verb, args", SIMPLE_WIRE)
async def test_cancel_bridge_unbridge_on_the_wire(env, invoke, verb, args):
    assert await invoke(env.call) is None  # the peer answers without a result
    assert wire_args(await env.sent(verb)) == args


@pytest.mark.parametrize("invoke, verb", [
    (lambda c: c.route([U]), "route"),
    (lambda c: c.bridge("ch-x"), "bridge"),
    (lambda c: c.unbridge(), "unbridge"),
])
async def test_reply_results_are_handed_back(env, invoke, verb):
    result = {"channel": env.call.channel_id, "state": "done", "n": [1, 2.5, None]}
    env.fake.reply_ok(verb, result)
    assert await invoke(env.call) == result

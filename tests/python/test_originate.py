"""ControlClient.originate: the checks before anything is sent, the wire and the result shapes."""

import inspect
import json

import pytest

import quarlo_control as qc
from peer import ok

M1 = "originate needs exactly one of to= and aor="
M2 = "originate strategy and total_timeout go with aor=, not to"
M4 = ("originate takes exactly one media plan: media=True, sdp=... or body=... "
      "(content_type goes with body)")
M5 = "originate needs a media plan: media=True (quarlo anchors the leg), sdp=... or body=..."
M6 = "originate profile and ws_uri go with media=True, where quarlo anchors the leg"
M9 = 'session_timer must be a dict: {"expires", "min_se", "refresher"}'


@pytest.fixture
async def client(fake_server):
    c = qc.ControlClient("demo", "secret", url=fake_server.url)
    await c.connect()
    yield c
    c.close()


def test_signature():
    sig = inspect.signature(qc.ControlClient.originate)
    assert list(sig.parameters)[:3] == ["self", "channel", "to"]
    assert sig.parameters["aor"].kind is inspect.Parameter.KEYWORD_ONLY
    assert sig.parameters["media"].default is False


@pytest.mark.parametrize("kwargs, exc, message", [
    ({}, ValueError, M1),
    ({"to": "sip:a@b", "aor": "sip:c@d", "media": True}, ValueError, M1),
    ({"to": "sip:a@b", "strategy": "parallel", "media": True}, ValueError, M2),
    ({"to": "sip:a@b", "total_timeout": 30, "media": True}, ValueError, M2),
    ({"aor": "sip:a@b", "strategy": "fastest", "media": True}, ValueError,
     'originate strategy must be "parallel" or "sequential", not "fastest"'),
    ({"to": "sip:a@b"}, ValueError, M5),
    ({"to": "sip:a@b", "content_type": "text/plain"}, ValueError, M5),
    ({"to": "sip:a@b", "media": True, "sdp": "v=0"}, ValueError, M4),
    ({"to": "sip:a@b", "sdp": "v=0", "body": "x"}, ValueError, M4),
    ({"to": "sip:a@b", "sdp": "v=0", "profile": "p"}, ValueError, M6),
    ({"to": "sip:a@b", "media": True, "privacy": "Allowed"}, ValueError,
     'originate privacy must be "allowed" or "restricted", not "Allowed"'),
    ({"to": "sip:a@b", "media": True, "headers": ["X: 1"]}, ValueError, "headers must be a dict of str -> str"),
    ({"to": "sip:a@b", "media": True, "headers": {"X": 1}}, TypeError, "'int' object is not an instance of 'str'"),
    ({"to": "sip:a@b", "media": True, "vars": [("a", "b")]}, ValueError, "vars must be a dict of str -> str"),
    ({"to": "sip:a@b", "media": True, "session_timer": [("expires", 90)]}, TypeError, M9),
    ({"to": "sip:a@b", "media": True, "session_timer": {"refresher": "me"}}, ValueError,
     'session_timer refresher must be "uac", "uas" or "b2bua", not "me"'),
    ({"to": "sip:a@b", "media": True, "session_timer": {"interval": 5}}, ValueError,
     'session_timer takes expires, min_se and refresher, not "interval"'),
])
async def test_checks_raise_at_once_and_send_nothing(client, fake_server, kwargs, exc, message):
    sent = len(fake_server.frames)
    with pytest.raises(exc) as info:
        client.originate("out-1", **kwargs)
    assert str(info.value) == message
    assert len(fake_server.frames) == sent


@pytest.mark.parametrize("kwargs, args", [
    ({"to": "sip:bob@example.com", "body": "hello"},
     {"body": "hello", "channel": "out-1", "content_type": "application/sdp", "to": "sip:bob@example.com"}),
    ({"aor": "sip:alice@example.com", "strategy": "PARALLEL", "media": True,
      "session_timer": {"expires": 1800, "min_se": 90, "refresher": "B2BUA"}}, None),
])
async def test_wire_and_results(client, fake_server, kwargs, args):
    if "aor" in kwargs:
        fake_server.reply_ok("originate", {"channel": "out-1", "group_id": "g-1", "aor": "sip:alice@example.com",
                                           "branches": [{"leg_id": "l1", "leg_sip_call_id": "s1", "target": "sip:x"}]})
        result = await client.originate("out-1", **kwargs)
        assert list(result) == ["aor", "branches", "channel", "group_id", "strategy", "total_timeout"]
        assert result["branches"] == [{"leg_id": "l1", "leg_sip_call_id": "s1", "target": "sip:x"}]
        assert result["strategy"] is None and result["total_timeout"] is None
        cmd = [c for c in fake_server.commands if c.verb == "originate"][-1]
        assert cmd.module == "sip" and cmd.target is None
        assert cmd.args["session_timer"]["refresher"] == "b2bua"
        assert cmd.args["strategy"] == "parallel"
    else:
        fake_server.reply_ok("originate", {"channel": "out-1", "call_id": "k-1"})
        result = await client.originate("out-1", **kwargs)
        assert result == {"call_id": "k-1", "channel": "out-1", "sip_call_id": None}
        assert list(result) == ["call_id", "channel", "sip_call_id"]
        cmd = [c for c in fake_server.commands if c.verb == "originate"][-1]
        assert json.loads(cmd.raw)["args"] == args


async def test_server_refusal_carries_its_code(client, fake_server):
    fake_server.reply_error("originate", "conflict", "channel id in use")
    with pytest.raises(qc.ControlError) as info:
        await client.originate("out-1", to="sip:a@b", media=True)
    assert info.value.code == "conflict"

"""The simulator's own behaviour, driven by plain ``websockets`` clients and servers."""

import asyncio
import json

import pytest
from websockets.asyncio.server import serve
from websockets.exceptions import InvalidStatus

from quarlo_sim import SUBPROTOCOL, DialRefused
from simctl import Ctl, code, result


async def test_handshake_describe_and_refusals(make_simulator):
    sim = await make_simulator()
    with pytest.raises(InvalidStatus) as info:
        await Ctl.open(sim.url, token="wrong")
    assert (info.value.response.status_code, info.value.response.body) == (401, b"unauthorized")

    ctl = await Ctl.open(sim.url, hello=False)
    assert ctl.ws.subprotocol == SUBPROTOCOL
    assert code(await ctl.cmd("resync")) == "protocol_error"
    assert code(await ctl.cmd("hello", args={"app": "demo", "protocol": 2})) == "unsupported_version"
    assert result(await ctl.cmd("hello", args={"app": "demo", "protocol": 1})) == {
        "app": "demo", "protocol": 1, "subprotocol": SUBPROTOCOL}
    assert result(await ctl.cmd("resync")) == {"channels": []}
    schema = result(await ctl.cmd("describe"))
    assert "answer" in schema["adapters"][0]["verbs"] and schema["protocol"] == 1
    assert code(await ctl.cmd("teleport", module="sip", target={"channel": "ch-1"})) == "unsupported_verb"

    sim.refuse_upgrades(1, status=503)
    with pytest.raises(InvalidStatus) as info:
        await Ctl.open(sim.url)
    assert info.value.response.status_code == 503
    await ctl.ws.close()


async def test_verb_script_on_one_call(make_simulator):
    sim = await make_simulator(seed=1, play_time=0.01, answer_delay=0.01)
    ctl = await Ctl.open(sim.url)
    ch = await sim.offer_call()
    start = await ctl.event()
    assert (start["event"], start["channel"], start["app"]) == ("StasisStart", ch.id, "demo")
    assert start["call_id"] == ch.call_id and start["sip_call_id"] == ch.sip_call_id
    assert {"from", "to", "caller_name"} <= set(start["payload"])
    c = ch.id

    assert code(await ctl.cmd("play", channel=c, args={"file": "welcome.wav"})) == "not_found"
    assert result(await ctl.cmd("answer", channel=c, args={"anchor": True})) is None  # for the bridging dial
    assert (await ctl.event())["payload"]["state"] == "Up"
    assert (await ctl.event())["event"] == "MediaStarted"
    assert code(await ctl.cmd("answer", channel=c, args={})) == "invalid_state"

    pb = result(await ctl.cmd("play", channel=c, args={"tone": "ringback_eu", "repeat": 1}))["playback_id"]
    assert [(e["event"], e["payload"]["playback_id"]) for e in [await ctl.event(), await ctl.event()]] == [
        ("PlayStarted", pb), ("PlayFinished", pb)]

    assert result(await ctl.cmd("set_var", target={"channel": c}, args={"key": "k", "value": "v"})) is None
    assert result(await ctl.cmd("get_var", target={"channel": c}, args={"key": "k"})) == {"value": "v"}
    assert result(await ctl.cmd("get_header", channel=c, args={"name": "user-agent"}))["value"]
    assert result(await ctl.cmd("record_start", channel=c, args={}))["recording_id"].startswith("rec-")

    sim.caller_dtmf(c, "1")
    assert (await ctl.event("ChannelDtmfReceived"))["payload"]["digit"] == "1"

    assert code(await ctl.cmd("dial", channel=c, args={"targets": ["sip:a@x"]})) == "invalid_state"
    dialing = result(await ctl.cmd("dial", channel=c, args={
        "targets": ["sip:2001@pbx.example"], "on_answer": "bridge"}))
    assert dialing["on_answer"] == "bridge" and len(dialing["branches"]) == 1
    assert (await ctl.event("DialBranch"))["payload"] == dialing["branches"][0]
    assert (await ctl.event("DialAnswered"))["payload"]["leg_id"] == dialing["branches"][0]["leg_id"]

    assert result(await ctl.cmd("hangup", channel=c, args={})) is None
    assert (await ctl.event("StasisEnd"))["channel"] == c
    assert code(await ctl.cmd("hold", channel=c, args={})) == "not_found"
    stats = sim.stats
    assert (stats.calls_offered, stats.calls_ended, stats.verbs["answer"]) == (1, 1, 2)
    assert stats.errors == {"not_found": 2, "invalid_state": 2}
    await ctl.ws.close()


async def test_reconnect_resync_originate_and_app_events(make_simulator):
    sim = await make_simulator(answer_delay=0.01)
    ctl = await Ctl.open(sim.url)
    ch = await sim.offer_call()
    await ctl.event("StasisStart")
    assert result(await ctl.cmd("set_var", target={"channel": ch.id}, args={"key": "queue", "value": "sales"})) is None
    sim.drop_connection()
    await asyncio.wait_for(ctl.ws.wait_closed(), 5)

    ctl = await Ctl.open(sim.url)
    [snap] = result(await ctl.cmd("resync"))["channels"]
    assert (snap["channel"], snap["state"], snap["vars"]["queue"]) == (ch.id, "Ring", "sales")

    origin = {"channel": "out-1", "to": "sip:+4930999@carrier.example", "media": True}
    made = result(await ctl.cmd("originate", module="sip", args=origin))
    assert made["channel"] == "out-1" and made["sip_call_id"]
    assert code(await ctl.cmd("originate", module="sip", args=origin)) == "conflict"
    assert (await ctl.event("StasisStart"))["channel"] == "out-1"
    assert (await ctl.event("ChannelStateChange"))["payload"]["state"] == "Up"

    sim.app_event("RegistrationChanged", {"aor": "sip:2001@pbx.example", "state": "registered"})
    ev = await ctl.event("RegistrationChanged")
    assert "channel" not in ev and ev["payload"]["state"] == "registered"
    await ctl.ws.close()


async def test_reply_faults(make_simulator):
    sim = await make_simulator()
    ctl = await Ctl.open(sim.url)
    ch = await sim.offer_call()
    sim.set_fault("ring", error="rate_limited")
    sim.set_fault("progress", withhold=True)
    assert code(await ctl.cmd("ring", channel=ch.id, args={})) == "rate_limited"
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(ctl.cmd("progress", channel=ch.id, args={}), 0.2)
    sim.set_fault("answer", delay=0.2)
    loop = asyncio.get_running_loop()
    began = loop.time()
    assert result(await ctl.cmd("answer", channel=ch.id, args={})) is None
    assert loop.time() - began >= 0.19
    await ctl.ws.close()


async def test_per_call_connect_dials_the_listener(make_simulator):
    seen = []

    async def listener(ws):
        seen.append(ws.request.headers["Authorization"])
        start = json.loads(await ws.recv())
        seen.append(start["event"])
        ctl = Ctl(ws)
        assert result(await ctl.cmd("answer", channel=start["channel"], args={})) is None
        assert result(await ctl.cmd("hangup", channel=start["channel"], args={"reason": "done"})) is None
        seen.append((await ctl.event("StasisEnd"))["payload"]["reason"])
        await ws.wait_closed()
        seen.append(ws.close_code)

    def refuse_bad(ws, request):
        return None if request.headers.get("Authorization") == "Bearer secret" else ws.respond(401, "unauthorized")

    async with serve(listener, "127.0.0.1", 0, process_request=refuse_bad) as server:
        url = "ws://127.0.0.1:%d/" % server.sockets[0].getsockname()[1]
        sim = await make_simulator(mode="per_call", dial_url=url)
        ch = await sim.offer_call()
        await sim.wait_for(lambda: len(seen) == 4)
        assert seen == ["Bearer secret", "StasisStart", "done", 1000]
        assert ch.ended and sim.stats.calls_ended == 1

        bad = await make_simulator(mode="per_call", dial_url=url, token="wrong")
        with pytest.raises(DialRefused) as info:
            await bad.offer_call()
        assert info.value.status == 401 and bad.stats.dials_refused == 1


async def test_identities_repeat_under_a_seed(make_simulator):
    async def offered(seed):
        sim = await make_simulator(seed=seed)
        ctl = await Ctl.open(sim.url)
        for _ in range(3):
            await sim.offer_call()
        frames = [await ctl.event("StasisStart") for _ in range(3)]
        await ctl.ws.close()
        return frames

    first, again, other = await offered(7), await offered(7), await offered(8)
    assert first == again
    assert [f["channel"] for f in first] == ["ch-000001", "ch-000002", "ch-000003"]
    assert [f["sip_call_id"] for f in first] != [f["sip_call_id"] for f in other]

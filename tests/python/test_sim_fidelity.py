"""The simulator behaves as a server does: what ends with a call, ring time-outs, far ends chosen
by their target, ended calls kept for inspection, and waits that say what they waited for."""

import pytest

from simctl import Ctl, code, result

FINISHES = {"PlayFinished", "RecordingFinished", "WsTeeEnded", "StasisEnd"}


async def record(ctl, sim, c):
    return result(await ctl.cmd("record_start", channel=c, args={"max_duration_ms": 60_000}))


async def record_stop_then_hangup(ctl, sim, c):
    await record(ctl, sim, c)
    assert result(await ctl.cmd("record_stop", channel=c, args={})) is None
    assert result(await ctl.cmd("hangup", channel=c, args={})) is None


async def record_caller_hangs_up(ctl, sim, c):
    await record(ctl, sim, c)
    sim.caller_hangup(c)


async def record_application_hangs_up(ctl, sim, c):
    await record(ctl, sim, c)
    assert result(await ctl.cmd("hangup", channel=c, args={})) is None


async def play_caller_hangs_up(ctl, sim, c):
    result(await ctl.cmd("play", channel=c, args={"file": "welcome"}))
    sim.caller_hangup(c)


async def play_application_hangs_up(ctl, sim, c):
    result(await ctl.cmd("play", channel=c, args={"file": "welcome"}))
    assert result(await ctl.cmd("hangup", channel=c, args={})) is None


async def everything_caller_hangs_up(ctl, sim, c):
    result(await ctl.cmd("play", channel=c, args={"tone": "ringback_eu"}))
    await record(ctl, sim, c)
    result(await ctl.cmd("stream_start", channel=c, args={"ws_uri": "ws://media.example/{call_id}", "mode": "tee"}))
    sim.caller_hangup(c)


@pytest.mark.parametrize("script, finishes", [
    (record_stop_then_hangup, [("RecordingFinished", "stopped"), ("StasisEnd", "normal_clearing")]),
    (record_caller_hangs_up, [("RecordingFinished", "hangup"), ("StasisEnd", "caller_hangup")]),
    (record_application_hangs_up, [("RecordingFinished", "hangup"), ("StasisEnd", "normal_clearing")]),
    (play_caller_hangs_up, [("PlayFinished", "hangup"), ("StasisEnd", "caller_hangup")]),
    (play_application_hangs_up, [("PlayFinished", "hangup"), ("StasisEnd", "normal_clearing")]),
    (everything_caller_hangs_up, [("PlayFinished", "hangup"), ("RecordingFinished", "hangup"),
                                  ("WsTeeEnded", "hangup"), ("StasisEnd", "caller_hangup")]),
], ids=lambda v: getattr(v, "__name__", ""))
async def test_what_a_call_was_doing_finishes_before_it_ends(make_simulator, script, finishes):
    # An announcement far longer than the test: it must not hold anything up.
    sim = await make_simulator(play_time=60)
    ctl = await Ctl.open(sim.url)
    ch = await sim.offer_call()
    assert result(await ctl.cmd("answer", channel=ch.id, args={})) is None
    await script(ctl, sim, ch.id)
    await sim.wait_ended(ch)
    seen = [(e["event"], e["payload"].get("reason")) for e in ch.events if e["event"] in FINISHES]
    assert seen == finishes
    await ctl.ws.close()


async def test_caller_digits_arrive_while_an_announcement_plays(make_simulator):
    sim = await make_simulator(play_time=60)
    ctl = await Ctl.open(sim.url)
    ch = await sim.offer_call()
    result(await ctl.cmd("answer", channel=ch.id, args={}))
    playback = result(await ctl.cmd("play", channel=ch.id, args={"file": "menu"}))["playback_id"]
    sim.caller_dtmf(ch, "7")
    assert (await ctl.event("ChannelDtmfReceived"))["payload"]["digit"] == "7"
    assert result(await ctl.cmd("stop", channel=ch.id, args={})) == {"stopped": playback}
    assert (await ctl.event("PlayFinished"))["payload"]["reason"] == "stopped"
    await ctl.ws.close()


async def test_ring_time_out_ends_a_dial_nobody_answers_in_time(make_simulator):
    # The parties would answer after 30 s; the dial gives up after its 1 s ring time-out.
    sim = await make_simulator(answer_delay=30)
    ctl = await Ctl.open(sim.url)
    ch = await sim.offer_call()
    dialing = result(await ctl.cmd("dial", channel=ch.id, args={
        "targets": ["sip:sales@pbx.example", "sip:noanswer@pbx.example"], "timeout": 1}))
    assert dialing["timeout"] == 1
    legs = {b["leg_id"] for b in dialing["branches"]}
    origin = {"channel": "out-1", "to": "sip:noanswer@carrier.example", "media": True, "timeout": 1}
    result(await ctl.cmd("originate", module="sip", args=origin))

    failed = await sim.wait_event(ch, "DialFailed")
    assert failed["payload"] == {"reason": "timeout", "code": 408}
    branch_failures = [e["payload"] for e in ch.events if e["event"] == "DialBranchFailed"]
    assert {(b["leg_id"], b["code"]) for b in branch_failures} == {(leg, 408) for leg in legs}
    assert "DialAnswered" not in ch.event_names() and ch.state == "Ring"

    end = await sim.wait_ended("out-1")
    assert end["payload"] == {"reason": "no_answer", "code": 408}
    assert sim.channels["out-1"].event_names() == ["StasisStart", "ChannelHangupRequest", "StasisEnd"]
    await ctl.ws.close()


@pytest.mark.parametrize("targets, answered, failures, dial_failed", [
    (["sip:busy@x"], None, [486], {"reason": "no branch answered", "code": 486}),
    (["sip:unavailable@x"], None, [480], {"reason": "no branch answered", "code": 480}),
    (["sip:decline@x"], None, [603], {"reason": "no branch answered", "code": 603}),
    (["sip:fail@x"], None, [503], {"reason": "no branch answered", "code": 503}),
    (["sip:busy@x", "sip:anna@x"], "sip:anna@x", [486], None),
    (["sip:anna@x", "sip:bob@x"], "sip:anna@x", [487], None),
])
async def test_dial_targets_choose_the_far_end(make_simulator, targets, answered, failures, dial_failed):
    sim = await make_simulator(answer_delay=0.01)
    ctl = await Ctl.open(sim.url)
    ch = await sim.offer_call()
    result(await ctl.cmd("dial", channel=ch.id, args={"targets": targets}))
    await sim.wait_event(ch, "ChannelStateChange" if answered else "DialFailed")
    assert [e["payload"]["code"] for e in ch.events if e["event"] == "DialBranchFailed"] == failures
    if answered:
        assert [e["payload"]["target"] for e in ch.events if e["event"] == "DialAnswered"] == [answered]
        assert ch.state == "Up"
    else:
        assert ch.events[-1]["payload"] == dial_failed and "DialAnswered" not in ch.event_names()
    await ctl.ws.close()


@pytest.mark.parametrize("callee, reason, code_, cause", [
    ("sip:busy@carrier.example", "busy", 486, 17),
    ("sip:decline@carrier.example", "declined", 603, 21),
    ("sip:fail@carrier.example", "failed", 503, 41),
])
async def test_originate_targets_choose_the_far_end(make_simulator, callee, reason, code_, cause):
    sim = await make_simulator(answer_delay=0.01)
    ctl = await Ctl.open(sim.url)
    result(await ctl.cmd("originate", module="sip", args={"channel": "out-1", "to": callee, "media": True}))
    end = await sim.wait_ended("out-1")
    assert end["payload"] == {"reason": reason, "code": code_}
    assert sim.channels["out-1"].events[1]["payload"] == {"cause": cause, "origin": "callee"}
    await ctl.ws.close()


async def test_ended_calls_stay_queryable(make_simulator):
    sim = await make_simulator()
    ctl = await Ctl.open(sim.url)
    ch = await sim.offer_call()
    result(await ctl.cmd("answer", channel=ch.id, args={}))
    result(await ctl.cmd("hangup", channel=ch.id, args={"reason": "done"}))
    await sim.wait_ended(ch)

    ended = sim.channels[ch.id]
    assert ended is ch and ended.ended and ended.end_reason == "done"
    assert ch.id not in sim.live_channels
    assert [c["verb"] for c in ended.commands] == ["answer", "hangup"]
    sim.caller_dtmf(ch.id, "1")      # too late to reach anyone, but no KeyError
    sim.caller_hangup(ch.id)
    assert code(await ctl.cmd("hold", channel=ch.id, args={})) == "not_found"
    trace = sim.format_trace(ch)
    for line in ("<- answer {}", "-> ok", "<- hangup {\"reason\":\"done\"}", "-> StasisEnd"):
        assert line in trace
    with pytest.raises(KeyError, match=f"no channel 'ch-9' was offered or originated .known: {ch.id}"):
        sim.channel("ch-9")
    await ctl.ws.close()


async def test_waits_say_what_they_waited_for(make_simulator):
    sim = await make_simulator()
    ctl = await Ctl.open(sim.url)
    ch = await sim.offer_call()
    await ctl.event("StasisStart")
    cases = [
        (sim.wait_for(lambda: ch.ended, timeout=0.01), "waiting for lambda: ch.ended"),
        (sim.wait_for(lambda: False, 0.01, what="the moon"), "waiting for the moon"),
        (sim.wait_event(ch, "PlayStarted", timeout=0.01),
         f"event 'PlayStarted' #1 on {ch.id} .sent so far: StasisStart."),
        (sim.wait_command("answer", ch, timeout=0.01), f"command 'answer' #1 on {ch.id}"),
    ]
    for waiting, message in cases:
        with pytest.raises(TimeoutError, match=message):
            await waiting
    await ctl.ws.close()


@pytest.mark.parametrize("answer, refused", [({}, True), ({"anchor": True}, False)])
async def test_a_bridging_dial_needs_the_callers_media_on_the_server(make_simulator, answer, refused):
    sim = await make_simulator()
    ctl = await Ctl.open(sim.url)
    ch = await sim.offer_call()
    result(await ctl.cmd("answer", channel=ch.id, args=answer))
    reply = await ctl.cmd("dial", channel=ch.id, args={"targets": ["sip:anna@x"], "on_answer": "bridge"})
    if refused:
        assert code(reply) == "invalid_state"
    else:
        assert result(reply)["on_answer"] == "bridge"
    await ctl.ws.close()

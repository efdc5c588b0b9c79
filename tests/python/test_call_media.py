"""Call media methods: play, play_file, stop, dtmf, record_start/stop and stream_start/stop."""

import pytest

import quarlo_control as qc
from calls import wire_args

MEDIA_WIRE = [
    (lambda c: c.play(file="a.wav"), "play", '{"file":"a.wav"}'),
    (lambda c: c.play(db_id=0), "play", '{"db_id":0}'),
    (lambda c: c.play(db_id=2**64 - 1), "play", '{"db_id":18446744073709551615}'),
    (lambda c: c.play(blob=b""), "play", '{"blob":""}'),
    (lambda c: c.play(blob=b"abcd"), "play", '{"blob":"YWJjZA=="}'),
    (lambda c: c.play(blob=bytearray(b"ab")), "play", '{"blob":"YWI="}'),
    (lambda c: c.play(blob=[1, 2, 255]), "play", '{"blob":"AQL/"}'),
    (lambda c: c.play(blob=memoryview(b"abc")), "play", '{"blob":"YWJj"}'),
    (lambda c: c.play(tone="425/1000,0/4000*inf", repeat="INF"), "play",
     '{"repeat":"inf","tone":"425/1000,0/4000*inf"}'),
    (lambda c: c.play(None, None, None, 3, 10, 20, "tt", url="https://m/a.wav", gain_decibels=-6),
     "play",
     '{"duration_ms":20,"gain_decibels":-6,"repeat":3,"start_ms":10,"to_tag":"tt",'
     '"url":"https://m/a.wav"}'),
    (lambda c: c.play(file="f", repeat=0), "play", '{"file":"f","repeat":0}'),
    (lambda c: c.play_file("f.wav"), "play", '{"file":"f.wav"}'),
    (lambda c: c.stop(), "stop", "{}"),
    (lambda c: c.dtmf("123"), "dtmf", '{"digits":"123"}'),
    (lambda c: c.dtmf(""), "dtmf", '{"digits":""}'),
    (lambda c: c.dtmf("1", 100, -10, 50, "tt"), "dtmf",
     '{"digits":"1","duration_ms":100,"pause_ms":50,"to_tag":"tt","volume_dbm0":-10}'),
    (lambda c: c.record_start(), "record_start", "{}"),
    (lambda c: c.record_start("BOTH", "Stereo", 60000, 3000, "/r/a.wav"), "record_start",
     '{"channels":"stereo","direction":"both","max_duration_ms":60000,"path":"/r/a.wav",'
     '"silence_ms":3000}'),
    (lambda c: c.record_start(direction="Ingress"), "record_start", '{"direction":"ingress"}'),
    (lambda c: c.record_stop(), "record_stop", "{}"),
    (lambda c: c.record_stop("r-1"), "record_stop", '{"recording_id":"r-1"}'),
    (lambda c: c.stream_start("wss://s/{call_id}"), "stream_start",
     '{"mode":"tee","ws_uri":"wss://s/{call_id}"}'),
    (lambda c: c.stream_start("wss://s", channels=2), "stream_start",
     '{"channels":2,"mode":"tee","ws_uri":"wss://s"}'),
    (lambda c: c.stream_start("wss://s", "Caller", 1, mode="TEE", sample_rate=16000),
     "stream_start",
     '{"channels":1,"direction":"caller","mode":"tee","sample_rate":16000,"ws_uri":"wss://s"}'),
    (lambda c: c.stream_start("wss://s", mode="Bridge", profile="bot"), "stream_start",
     '{"mode":"bridge","profile":"bot","ws_uri":"wss://s"}'),
    (lambda c: c.stream_stop(), "stream_stop", '{"mode":"tee"}'),
    (lambda c: c.stream_stop(mode="BRIDGE"), "stream_stop", '{"mode":"bridge"}'),
]


@pytest.mark.parametrize("invoke, verb, args", MEDIA_WIRE)
async def test_media_verbs_on_the_wire(env, invoke, verb, args):
    await invoke(env.call)
    cmd = await env.sent(verb)
    assert cmd.module == "sip"
    assert wire_args(cmd) == args


# The arguments these methods refuse at once: MEDIA_REFUSALS in refusals.py.


@pytest.mark.parametrize("result, expected", [
    ({"channel": "ch-9", "recording_id": "r-7", "extra": 1},
     {"channel": "ch-9", "recording_id": "r-7"}),
    ({"recording_id": 7}, {"channel": None, "recording_id": None}),
    (None, {"channel": None, "recording_id": None}),
    ("weird", {"channel": None, "recording_id": None}),
])
async def test_record_start_reading(env, result, expected):
    env.fake.reply_ok("record_start", result)
    if expected["channel"] is None:
        expected = dict(expected, channel=env.call.channel_id)
    assert await env.call.record_start() == expected


@pytest.mark.parametrize("invoke, verb", [
    (lambda c: c.play_file("f"), "play"),
    (lambda c: c.stream_stop(mode="bridge"), "stream_stop"),
    (lambda c: c.record_start(), "record_start"),
])
async def test_media_refusal_arrives_when_awaited(env, invoke, verb):
    env.fake.reply_error(verb, "unsupported_verb", "no media backend")
    with pytest.raises(qc.ControlError) as info:
        await invoke(env.call)
    assert info.value.code == "unsupported_verb"
    assert str(info.value) == "control command rejected (UnsupportedVerb): no media backend"

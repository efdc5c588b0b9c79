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


EXACTLY_ONE = ("play requires exactly one of file (str), db_id (int), blob (bytes), tone (str), "
               "or url (str)")
REPEAT = ('repeat must be a total play count (a non-negative integer) or "inf" to play until '
          "stopped")

# (invoke, exception, message or None, note or None): raised at once, nothing sent
# (test_call_refusals.py).
MEDIA_REFUSALS = [
    (lambda c: c.play(), ValueError, EXACTLY_ONE, None),
    (lambda c: c.play(file="f", tone="t"), ValueError, EXACTLY_ONE, None),
    (lambda c: c.play(db_id=0, blob=b""), ValueError, EXACTLY_ONE, None),
    (lambda c: c.play(file="f", repeat=-1), ValueError, REPEAT, None),
    (lambda c: c.play(file="f", repeat=1.5), ValueError, REPEAT, None),
    (lambda c: c.play(file="f", repeat="infinite"), ValueError, REPEAT, None),
    (lambda c: c.play(file="f", repeat=[]), ValueError, REPEAT, None),
    (lambda c: c.play(repeat="x"), ValueError, EXACTLY_ONE, None),  # the source comes first
    (lambda c: c.play(blob="abc"), TypeError, "'str' object is not an instance of 'bytes'", "blob"),
    (lambda c: c.play(blob=5), TypeError, "'int' object is not an instance of 'bytes'", "blob"),
    (lambda c: c.play(blob=[256]), OverflowError, "number too large to fit in target type",
     "blob"),
    (lambda c: c.play(db_id=-1), OverflowError, "number too small to fit in target type", "db_id"),
    (lambda c: c.play(file="f", gain_decibels=2**31), OverflowError,
     "number too large to fit in target type", "gain_decibels"),
    (lambda c: c.play("f", None, None, None, None, None, None, "tone"), TypeError, None, None),
    (lambda c: c.play_file(), TypeError, None, None),
    (lambda c: c.stop(1), TypeError, None, None),
    (lambda c: c.dtmf(5), TypeError, "'int' object is not an instance of 'str'", "digits"),
    (lambda c: c.dtmf("1", volume_dbm0=2**63), OverflowError, None, "volume_dbm0"),
    (lambda c: c.record_start(direction="up"), ValueError,
     'record direction must be "ingress", "egress" or "both", not "up"', None),
    (lambda c: c.record_start(channels="quad"), ValueError,
     'record channels must be "mono" or "stereo", not "quad"', None),
    (lambda c: c.record_start("", "quad"), ValueError,
     'record direction must be "ingress", "egress" or "both", not ""', None),
    (lambda c: c.record_start(silence_ms=-5), OverflowError,
     "number too small to fit in target type", "silence_ms"),
    (lambda c: c.stream_start("u", channels=3), ValueError,
     "stream channels must be 1 (mono) or 2 (stereo), not 3", None),
    (lambda c: c.stream_start("u", channels=0), ValueError,
     "stream channels must be 1 (mono) or 2 (stereo), not 0", None),
    (lambda c: c.stream_start("u", channels=256), OverflowError,
     "number too large to fit in target type", "channels"),
    (lambda c: c.stream_start("u", mode=None), TypeError, "'None' is not an instance of 'str'",
     "mode"),
    (lambda c: c.stream_start("u", mode="takeover"), ValueError,
     'stream mode must be "tee" or "bridge", not "takeover"', None),
    (lambda c: c.stream_start("u", "up"), ValueError,
     'stream direction must be "both", "caller" or "callee", not "up"', None),
    (lambda c: c.stream_start("u", "up", 3, mode="x"), ValueError,
     'stream mode must be "tee" or "bridge", not "x"', None),
    (lambda c: c.stream_start("u", "up", 3), ValueError,
     'stream direction must be "both", "caller" or "callee", not "up"', None),
    (lambda c: c.stream_start("u", None, None, "tee"), TypeError, None, None),
    (lambda c: c.stream_start(), TypeError, None, None),
    (lambda c: c.stream_stop("tee"), TypeError, None, None),
    (lambda c: c.stream_stop(mode=None), TypeError, "'None' is not an instance of 'str'", "mode"),
    (lambda c: c.stream_stop(mode="x\ty"), ValueError,
     'stream mode must be "tee" or "bridge", not "x\\ty"', None),
]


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

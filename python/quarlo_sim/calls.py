"""The simulated switch: channels, their states and what each verb does to them.

``Switch.execute`` checks a command, changes the state at once and returns the reply's
result together with the events it causes. Those effects are queued on per-channel
timelines only after the reply went out, so a reply always precedes its events, and the
events of one channel keep their order.
"""

from __future__ import annotations

import asyncio
import base64
import functools
import re
from collections.abc import Awaitable, Callable, Iterable
from dataclasses import dataclass, field
from typing import Any

from .identities import Identities
from .protocol import SUBPROTOCOL, PROTOCOL_VERSION, VerbError, event

Frames = Iterable[dict] | None
Action = dict | Callable[[], Frames]
Effect = tuple["Channel | None", float, Action]
Deliver = Callable[["Channel | None", dict], Awaitable[None]]

ANSWERED = ("Up",)
MEDIA = ("Up", "Progress")
REASONS = {486: "Busy Here", 480: "Temporarily Unavailable", 487: "Request Terminated",
           404: "Not Found", 403: "Forbidden", 603: "Decline", 503: "Service Unavailable"}
DIGITS = re.compile(r"^[0-9*#A-Da-d]+$")


@dataclass(eq=False)
class Channel:
    """One channel held for the application."""

    id: str
    call_id: str
    sip_call_id: str
    app: str
    direction: str
    payload: dict
    state: str = "Ring"
    vars: dict[str, str] = field(default_factory=dict)
    headers: dict[str, str] = field(default_factory=dict)
    link: Any = None                      # the per-call connection carrying it, if any
    held: bool = False
    bridged_with: str | None = None
    on_peer_hangup: str = "hangup"
    peer_leg: str | None = None
    dial: dict | None = None
    playback: str | None = None
    recordings: dict[str, str] = field(default_factory=dict)
    streams: dict[str, str] = field(default_factory=dict)
    transfer: str | None = None           # an outbound REFER in flight
    pending_refer: dict | None = None     # an inbound REFER waiting for the application
    controller: dict | None = None        # an accepted controller-mode transfer
    replacing: bool = False
    ended: bool = False
    timers: list[asyncio.TimerHandle] = field(default_factory=list)

    def snapshot(self) -> dict:
        return {"channel": self.id, "call_id": self.call_id, "sip_call_id": self.sip_call_id,
                "state": self.state, "vars": dict(self.vars)}

    def header(self, name: str) -> str | None:
        for key, value in self.headers.items():
            if key.lower() == name.lower():
                return value
        return None


class Timeline:
    """Runs one channel's actions in order, each after its delay, and delivers their frames."""

    def __init__(self, channel: Channel | None, deliver: Deliver, tasks: set[asyncio.Task],
                 on_idle: Callable[["Timeline"], None]):
        self.channel = channel
        self._deliver = deliver
        self._tasks = tasks
        self._on_idle = on_idle
        self._queue: list[tuple[float, Action]] = []
        self._task: asyncio.Task | None = None

    def add(self, delay: float, action: Action) -> None:
        self._queue.append((delay, action))
        if self._task is None:
            self._task = asyncio.get_running_loop().create_task(self._run())
            self._tasks.add(self._task)
            self._task.add_done_callback(self._tasks.discard)

    async def _run(self) -> None:
        try:
            while self._queue:
                delay, action = self._queue.pop(0)
                if delay > 0:
                    await asyncio.sleep(delay)
                frames = action() if callable(action) else [action]
                for frame in frames or ():
                    await self._deliver(self.channel, frame)
        finally:
            self._task = None
            if not self._queue:
                self._on_idle(self)


# ----------------------------------------------------------------------------- argument checks


def _args(cmd: dict) -> dict:
    args = cmd.get("args")
    if args is None:
        return {}
    if not isinstance(args, dict):
        raise VerbError("bad_request", "args must be an object")
    return args


def _str(args: dict, key: str, required: bool = False) -> str | None:
    value = args.get(key)
    if value is None:
        if required:
            raise VerbError("bad_request", f"missing {key!r}")
        return None
    if not isinstance(value, str):
        raise VerbError("bad_request", f"{key!r} must be a string")
    return value


def _int(args: dict, key: str, low: int = 0, high: int = 2**64 - 1, required: bool = False) -> int | None:
    value = args.get(key)
    if value is None:
        if required:
            raise VerbError("bad_request", f"missing {key!r}")
        return None
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise VerbError("bad_request", f"{key!r} must be an integer from {low} to {high}")
    return value


def _req_str(args: dict, key: str) -> str:
    value = _str(args, key, required=True)
    assert value is not None
    return value


def _req_int(args: dict, key: str, low: int = 0, high: int = 2**64 - 1) -> int:
    value = _int(args, key, low, high, required=True)
    assert value is not None
    return value


def _req_enum(args: dict, key: str, choices: tuple[str, ...]) -> str:
    value = _enum(args, key, choices, required=True)
    assert value is not None
    return value


def _bool(args: dict, key: str) -> bool | None:
    value = args.get(key)
    if value is not None and not isinstance(value, bool):
        raise VerbError("bad_request", f"{key!r} must be a boolean")
    return value


def _enum(args: dict, key: str, choices: tuple[str, ...], required: bool = False) -> str | None:
    value = _str(args, key, required)
    if value is not None and value not in choices:
        raise VerbError("bad_request", f"{key!r} must be one of {', '.join(choices)}")
    return value


def _string_map(args: dict, key: str) -> dict[str, str]:
    value = args.get(key)
    if value is None:
        return {}
    if not isinstance(value, dict) or not all(isinstance(v, str) for v in value.values()):
        raise VerbError("bad_request", f"{key!r} must be an object of strings")
    return value


def _transfer_target(args: dict, required: bool) -> str | None:
    target = args.get("target")
    if target is None and not required:
        return None
    if isinstance(target, str):
        return target
    if isinstance(target, dict) and isinstance(target.get("aor"), str) and len(target) == 1:
        return target["aor"]
    raise VerbError("bad_request", "'target' must be a URI string or {\"aor\": ...}")


def _transfer_dial(args: dict) -> None:
    for key in ("next_hop", "from", "from_display", "p_asserted_identity", "number_policy", "format"):
        _str(args, key)
    _string_map(args, "headers")
    _enum(args, "privacy", ("allowed", "restricted"))
    _enum(args, "format", ("e164", "plain", "international", "national"))
    if "number_policy" in args and "format" in args:
        raise VerbError("bad_request", "number_policy and format exclude each other")


def _one_address(target: dict, route: bool) -> bool:
    """A dial target names exactly one of uri and aor; a route target always a uri."""
    has_uri = isinstance(target.get("uri"), str)
    has_aor = "aor" in target
    if route or (has_aor and not isinstance(target["aor"], str)):
        return has_uri and not has_aor
    return has_uri != has_aor


def _user(uri: str) -> str:
    return uri.split(":", 1)[-1].split("@", 1)[0]


# ----------------------------------------------------------------------------- the switch


@dataclass
class Timing:
    """Delays of simulated happenings, in seconds."""

    answer_delay: float = 0.05      # a dialled party, originate or replacement answers
    play_time: float = 0.1          # one playback of an announcement
    transfer_step: float = 0.02     # between transfer progress reports
    dtmf_interval: float = 0.05     # between scripted caller digits
    dtmf_digits: str = ""           # digits the caller presses after answer
    hangup_after: float | None = None  # the caller hangs up this long after "StasisStart"


class Switch:
    """Every channel held for the application, and the verbs that act on them."""

    def __init__(self, ids: Identities, app: str, timing: Timing, mode: str,
                 deliver: Deliver, tasks: set[asyncio.Task]):
        self.ids = ids
        self.app = app
        self.timing = timing
        self.mode = mode
        self._deliver = deliver
        self._tasks = tasks
        self.channels: dict[str, Channel] = {}
        self.timelines: dict[Channel | None, Timeline] = {}
        self.calls_ended = 0
        self.sip_verbs: dict[str, Callable[[Channel, dict], tuple[Any, list[Effect]]]] = {
            name: getattr(self, "v_" + name) for name in (
                "answer", "ring", "progress", "reject", "hangup", "drop", "hold", "unhold",
                "get_header", "set_header", "remove_header", "play", "stop", "dtmf",
                "record_start", "record_stop", "stream_start", "stream_stop", "dial",
                "cancel_dial", "route", "bridge", "unbridge", "refer", "accept_refer",
                "reject_refer", "complete_refer", "replace_peer")}
        self.plain_verbs = {"get_var": self.v_get_var, "set_var": self.v_set_var}

    # ---- schema

    def describe(self) -> dict:
        return {"server": "quarlo-sim", "protocol": PROTOCOL_VERSION, "subprotocol": SUBPROTOCOL,
                "adapters": [
                    {"module": "sip", "target": {"channel": "string"},
                     "verbs": sorted(["originate", *self.sip_verbs])},
                    {"module": None, "verbs": ["describe", "get_var", "hello", "resync", "set_var"]},
                ]}

    # ---- effects

    def commit(self, effects: Iterable[Effect]) -> None:
        """Queue effects on their channels' timelines (``None``: the application timeline)."""
        for channel, delay, action in effects:
            timeline = self.timelines.get(channel)
            if timeline is None:
                timeline = self.timelines[channel] = Timeline(channel, self._deliver, self._tasks, self._idle)
            timeline.add(delay, action)

    def _idle(self, timeline: Timeline) -> None:
        if timeline.channel is not None and timeline.channel.ended:
            self.timelines.pop(timeline.channel, None)

    def _ev(self, ch: Channel, name: str, payload: Any = None) -> dict:
        return event(name, ch.id, payload if payload is not None else {})

    # ---- channels

    def add_channel(self, ch: Channel) -> list[Effect]:
        self.channels[ch.id] = ch
        start = event("StasisStart", ch.id, ch.payload, app=ch.app, call_id=ch.call_id,
                      sip_call_id=ch.sip_call_id)
        effects: list[Effect] = [(ch, 0, start)]
        if self.timing.hangup_after is not None and ch.direction == "inbound":
            loop = asyncio.get_running_loop()
            ch.timers.append(loop.call_later(self.timing.hangup_after,
                                             lambda: self.commit(self.caller_hangup(ch))))
        return effects

    def new_inbound(self, dialled: str, link: Any = None) -> Channel:
        data = self.ids.inbound_call(dialled)
        channel_id = self.ids.channel_id()
        while channel_id in self.channels:
            channel_id = self.ids.channel_id()
        return Channel(channel_id, data["call_id"], data["sip_call_id"], self.app, "inbound",
                       data["payload"], vars=data["vars"], headers=data["headers"], link=link)

    def end(self, ch: Channel, payload: dict) -> list[Effect]:
        """The channel leaves the application: "StasisEnd", and its bridge partner reacts."""
        if ch.ended:
            return []
        ch.ended = True
        self.channels.pop(ch.id, None)
        self.calls_ended += 1
        for timer in ch.timers:
            timer.cancel()
        effects: list[Effect] = [(ch, 0, self._ev(ch, "StasisEnd", payload))]
        partner = self.channels.get(ch.bridged_with or "")
        if partner is not None:
            partner.bridged_with = None
            if partner.on_peer_hangup == "hold":
                partner.held = True
                effects.append((partner, 0, self._ev(partner, "ChannelUnbridged",
                                                     {"peer": ch.id, "reason": "peer_hangup"})))
                effects.append((partner, 0, self._ev(partner, "ChannelHold", {"origin": "peer_hangup"})))
            else:
                effects += self.end(partner, {"reason": "peer_hangup", "peer": ch.id})
        return effects

    def caller_hangup(self, ch: Channel, cause: int = 16) -> list[Effect]:
        if ch.ended:
            return []
        return [(ch, 0, self._ev(ch, "ChannelHangupRequest", {"cause": cause, "origin": "caller"})),
                *self.end(ch, {"reason": "caller_hangup", "cause": cause})]

    def caller_dtmf(self, ch: Channel, digits: str, delay: float = 0.0) -> list[Effect]:
        return [(ch, delay, functools.partial(self._dtmf_frame, ch, d)) for d in digits]

    def _dtmf_frame(self, ch: Channel, digit: str) -> Frames:
        return None if ch.ended else [self._ev(ch, "ChannelDtmfReceived", {"digit": digit, "duration_ms": 100})]

    def request_transfer(self, ch: Channel, refer_to: str) -> list[Effect]:
        ch.pending_refer = {"refer_to": refer_to, "transfer_id": self.ids.next_id("xfer")}
        return [(ch, 0, self._ev(ch, "TransferRequested", {
            "refer_to": refer_to, "referred_by": ch.payload.get("from", ""),
            "transfer_id": ch.pending_refer["transfer_id"]}))]

    # ---- dispatch

    def execute(self, cmd: dict, link: Any) -> tuple[Any, list[Effect]]:
        """Run one call-control command; raises ``VerbError`` for a refusal."""
        verb, module = cmd.get("verb"), cmd.get("module")
        if module == "sip" and verb == "originate":
            return self.v_originate(_args(cmd))
        if module == "sip" and verb in self.sip_verbs:
            handler = self.sip_verbs[verb]
        elif module is None and verb in self.plain_verbs:
            handler = self.plain_verbs[verb]
        else:
            raise VerbError("unsupported_verb", f"unknown verb {verb!r} in module {module!r}")
        target = cmd.get("target")
        if not isinstance(target, dict) or not isinstance(target.get("channel"), str):
            raise VerbError("bad_request", "target must be {\"channel\": <channel id>}")
        ch = self.channels.get(target["channel"])
        if ch is None:
            raise VerbError("not_found", f"no channel {target['channel']}")
        if ch.link is not None and link is not None and ch.link is not link:
            raise VerbError("forbidden", f"channel {ch.id} is carried by another connection")
        return handler(ch, _args(cmd))

    # ---- basic verbs

    def _require(self, ch: Channel, states: tuple[str, ...], code: str, message: str) -> None:
        if ch.state not in states:
            raise VerbError(code, message.format(ch=ch))

    def _unanswered(self, ch: Channel) -> None:
        if ch.state == "Up":
            raise VerbError("invalid_state", f"channel {ch.id} is already answered")

    def _state(self, ch: Channel, state: str, **extra: Any) -> Effect:
        previous, ch.state = ch.state, state
        return (ch, 0, self._ev(ch, "ChannelStateChange", {"state": state, "previous": previous, **extra}))

    def v_answer(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        self._unanswered(ch)
        code = _int(a, "code", 100, 299)
        for key in ("reason", "body", "content_type", "profile", "ws_uri"):
            _str(a, key)
        anchor = _bool(a, "anchor")
        if code is not None and code < 200:
            return None, [self._state(ch, "Progress", code=code)]
        effects = [self._state(ch, "Up", code=code or 200)]
        if anchor:
            effects.append((ch, 0, self._ev(ch, "MediaStarted", {
                "profile": a.get("profile", "default"), "anchored": True})))
        if self.timing.dtmf_digits:
            effects += self.caller_dtmf(ch, self.timing.dtmf_digits, self.timing.dtmf_interval)
        return None, effects

    def v_ring(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        self._unanswered(ch)
        _str(a, "reason")
        return None, [self._state(ch, "Ringing", code=180)]

    def v_progress(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        self._unanswered(ch)
        return None, [self._state(ch, "Progress", code=183)]

    def v_reject(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        self._unanswered(ch)
        code = _req_int(a, "code", 300, 699)
        reason = _str(a, "reason") or REASONS.get(code, "Rejected")
        return None, self.end(ch, {"reason": "rejected", "code": code, "phrase": reason})

    def v_hangup(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        reason = _str(a, "reason")
        return None, self.end(ch, {"reason": reason or "normal_clearing", "origin": "application"})

    def v_drop(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        reason = _str(a, "reason")
        ban = bool(_bool(a, "ban"))
        return ({"dropped": ch.id, "banned": ban},
                self.end(ch, {"reason": reason or "dropped", "banned": ban}))

    def v_hold(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        self._require(ch, ANSWERED, "invalid_state", "channel {ch.id} is not answered")
        if ch.held:
            raise VerbError("invalid_state", f"channel {ch.id} is already on hold")
        ch.held = True
        return None, [(ch, 0, self._ev(ch, "ChannelHold", {"origin": "application"}))]

    def v_unhold(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        if not ch.held:
            raise VerbError("invalid_state", f"channel {ch.id} is not on hold")
        ch.held = False
        return None, [(ch, 0, self._ev(ch, "ChannelUnhold", {"origin": "application"}))]

    def v_get_var(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        key = _req_str(a, "key")
        return ({"value": ch.vars[key]} if key in ch.vars else {}), []

    def v_set_var(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        ch.vars[_req_str(a, "key")] = _req_str(a, "value")
        return None, []

    def v_get_header(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        value = ch.header(_req_str(a, "name"))
        return ({"value": value} if value is not None else {}), []

    def v_set_header(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        name, value = _req_str(a, "name"), _req_str(a, "value")
        self._remove_header(ch, name)
        ch.headers[name] = value
        return None, []

    def v_remove_header(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        self._remove_header(ch, _req_str(a, "name"))
        return None, []

    @staticmethod
    def _remove_header(ch: Channel, name: str) -> None:
        for key in [k for k in ch.headers if k.lower() == name.lower()]:
            del ch.headers[key]

    # ---- media

    def _media(self, ch: Channel) -> None:
        self._require(ch, MEDIA, "not_found", "no media session on channel {ch.id}")

    def v_play(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        self._media(ch)
        sources = [k for k in ("file", "db_id", "blob", "tone", "url") if k in a]
        if len(sources) != 1:
            raise VerbError("bad_request", "exactly one of file, db_id, blob, tone, url")
        kind = sources[0]
        if kind == "db_id":
            _req_int(a, "db_id")
            source: Any = a["db_id"]
        else:
            source = _req_str(a, kind)
        if kind == "blob":
            try:
                source = len(base64.b64decode(source, validate=True))
            except ValueError:
                raise VerbError("bad_request", "'blob' is not base64") from None
        if kind == "url" and not source.startswith(("http://", "https://")):
            raise VerbError("bad_request", "'url' must be an http or https URL")
        repeat = a.get("repeat")
        if repeat != "inf":
            repeat = _int(a, "repeat")
        for key in ("start_ms", "duration_ms"):
            _int(a, key)
        _int(a, "gain_decibels", -2**31, 2**31 - 1)
        _str(a, "to_tag")
        effects: list[Effect] = []
        if ch.playback is not None:
            effects.append((ch, 0, self._ev(ch, "PlayFinished", {"playback_id": ch.playback, "reason": "replaced"})))
        playback = ch.playback = self.ids.next_id("pb")
        effects.append((ch, 0, self._ev(ch, "PlayStarted", {"playback_id": playback, "source": {kind: source}})))
        if repeat != "inf":
            def finish() -> Frames:
                if ch.ended or ch.playback != playback:
                    return None
                ch.playback = None
                return [self._ev(ch, "PlayFinished", {"playback_id": playback, "reason": "completed"})]
            effects.append((ch, self.timing.play_time * max(1, repeat or 1), finish))
        return {"channel": ch.id, "playback_id": playback}, effects

    def v_stop(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        playback, ch.playback = ch.playback, None
        if playback is None:
            return None, []
        return ({"stopped": playback},
                [(ch, 0, self._ev(ch, "PlayFinished", {"playback_id": playback, "reason": "stopped"}))])

    def v_dtmf(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        self._media(ch)
        digits = _req_str(a, "digits")
        if not DIGITS.match(digits):
            raise VerbError("bad_request", "'digits' must be DTMF digits 0-9, *, #, A-D")
        for key in ("duration_ms", "pause_ms"):
            _int(a, key)
        _int(a, "volume_dbm0", -2**63, 2**63 - 1)
        _str(a, "to_tag")
        return None, []

    def v_record_start(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        self._media(ch)
        direction = _enum(a, "direction", ("ingress", "egress", "both")) or "both"
        _enum(a, "channels", ("mono", "stereo"))
        limit = _int(a, "max_duration_ms")
        _int(a, "silence_ms")
        recording = self.ids.next_id("rec")
        path = _str(a, "path") or f"/var/spool/quarlo/recordings/{recording}.wav"
        ch.recordings[recording] = path
        effects: list[Effect] = [(ch, 0, self._ev(ch, "RecordingStarted", {
            "recording_id": recording, "path": path, "direction": direction}))]
        if limit is not None:
            effects.append((ch, limit / 1000, lambda: self._finish_recording(ch, recording, "max_duration")))
        return {"channel": ch.id, "recording_id": recording, "path": path}, effects

    def _finish_recording(self, ch: Channel, recording: str, reason: str) -> Frames:
        path = ch.recordings.pop(recording, None)
        if path is None or ch.ended:
            return None
        return [self._ev(ch, "RecordingFinished", {"recording_id": recording, "path": path, "reason": reason})]

    def v_record_stop(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        recording = _str(a, "recording_id")
        if recording is not None and recording not in ch.recordings:
            raise VerbError("not_found", f"no recording {recording} on channel {ch.id}")
        ids = [recording] if recording is not None else list(ch.recordings)
        return None, [(ch, 0, functools.partial(self._finish_recording, ch, r, "stopped")) for r in ids]

    def v_stream_start(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        uri = _req_str(a, "ws_uri")
        mode = _req_enum(a, "mode", ("tee", "bridge"))
        if not uri.startswith(("ws://", "wss://")):
            raise VerbError("bad_request", "'ws_uri' must be a ws or wss URL")
        _enum(a, "direction", ("both", "caller", "callee"))
        if a.get("channels") not in (None, 1, 2):
            raise VerbError("bad_request", "'channels' must be 1 or 2")
        _int(a, "sample_rate", 8000, 192000)
        _str(a, "profile")
        if mode == "tee" and "profile" in a:
            raise VerbError("bad_request", "a profile shapes a bridge stream only")
        if mode == "bridge" and any(k in a for k in ("direction", "channels", "sample_rate")):
            raise VerbError("bad_request", "direction, channels and sample_rate shape a tee only")
        self._media(ch)
        if mode in ch.streams:
            raise VerbError("invalid_state", f"a {mode} stream is already attached")
        stream = ch.streams[mode] = self.ids.next_id("st")
        expanded = (uri.replace("{call_id}", ch.sip_call_id)
                    .replace("{from_user}", _user(ch.payload.get("from", "")))
                    .replace("{to_user}", _user(ch.payload.get("to", "")))
                    .replace("{from_tag}", ch.call_id[:8]))
        name = "WsTeeStarted" if mode == "tee" else "WsBridgeStarted"
        return ({"channel": ch.id, "stream_id": stream, "mode": mode},
                [(ch, 0, self._ev(ch, name, {"stream_id": stream, "ws_uri": expanded}))])

    def v_stream_stop(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        mode = _req_enum(a, "mode", ("tee", "bridge"))
        stream = ch.streams.pop(mode, None)
        if stream is None:
            if mode == "bridge":
                raise VerbError("invalid_state", "no bridge stream to hand the call back from")
            return None, []
        name = "WsTeeEnded" if mode == "tee" else "WsBridgeEnded"
        return None, [(ch, 0, self._ev(ch, name, {"stream_id": stream, "reason": "stopped"}))]

    # ---- dialing, routing, bridging

    def _branches(self, targets: list) -> list[dict]:
        branches: list[dict] = []
        rng = self.ids.misc
        for target in targets:
            if isinstance(target, str):
                uris, aor = [target], None
            elif "aor" in target:
                aor = target["aor"]
                if _user(aor).startswith("nobody"):
                    continue
                uris = [f"sip:{_user(aor)}@10.30.{rng.randrange(256)}.{rng.randrange(1, 255)}:{port};transport={tp}"
                        for port, tp in ((5060, "tcp"), (5061, "tls"))]
            else:
                uris, aor = [target["uri"]], None
            for uri in uris:
                branch = {"leg_id": self.ids.next_id("leg"), "leg_sip_call_id": Identities.sip_call_id(rng),
                          "target": uri}
                if aor is not None:
                    branch["aor"] = aor
                branches.append(branch)
        return branches

    @staticmethod
    def _dial_targets(a: dict, key: str = "targets", route: bool = False) -> list:
        targets = a.get(key)
        if not isinstance(targets, list) or not targets:
            raise VerbError("bad_request", f"{key!r} must be a non-empty list")
        seen: set[str] = set()
        for t in targets:
            if isinstance(t, str):
                name = t
            elif isinstance(t, dict) and _one_address(t, route):
                name = t["uri"] if isinstance(t.get("uri"), str) else t["aor"]
                _str(t, "next_hop"), _str(t, "to"), _string_map(t, "headers")
                if "aor" in t and "next_hop" in t:
                    raise VerbError("bad_request", "an AoR target takes no next_hop")
                if route:
                    _int(t, "timeout")
                    _bool(t, "reroute_after_progress")
            else:
                raise VerbError("bad_request", "each target is a URI string or an object with uri or aor")
            if name in seen:
                raise VerbError("bad_request", f"the same leg named twice: {name}")
            seen.add(name)
        return targets

    def v_dial(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        targets = self._dial_targets(a)
        strategy = _enum(a, "strategy", ("parallel", "sequential")) or "parallel"
        timeout = _int(a, "timeout", 0, 2**32 - 1)
        _string_map(a, "headers")
        for key in ("profile", "from", "from_display", "p_asserted_identity"):
            _str(a, key)
        _enum(a, "privacy", ("allowed", "restricted"))
        on_answer = _enum(a, "on_answer", ("connect", "bridge")) or "connect"
        ringback = a.get("ringback")
        if ringback is not None and (on_answer != "bridge" or not isinstance(ringback, (bool, str))):
            raise VerbError("bad_request", "'ringback' belongs to a bridging dial: true, false or a tone")
        if ch.dial is not None:
            raise VerbError("invalid_state", "a dial is already ringing")
        if ch.bridged_with is not None:
            raise VerbError("invalid_state", f"channel {ch.id} is already bridged")
        if on_answer == "bridge":
            self._require(ch, ANSWERED, "invalid_state", "a bridging dial needs an answered caller")
        else:
            self._unanswered(ch)
        branches = self._branches(targets)
        if not branches:
            raise VerbError("not_found", "no target yielded a branch")
        dial = ch.dial = {"branches": branches, "on_answer": on_answer}
        result: dict[str, Any] = {"channel": ch.id, "targets": len(targets), "strategy": strategy,
                                  "timeout": timeout if timeout is not None else 30, "branches": branches}
        if on_answer == "bridge":
            result.update(on_answer="bridge", group_id=self.ids.next_id("grp"),
                          total_timeout=result["timeout"], ringback=True if ringback is None else ringback)
        effects: list[Effect] = [(ch, 0, self._ev(ch, "DialBranch", dict(b))) for b in branches]
        effects.append((ch, self.timing.answer_delay, lambda: self._dial_outcome(ch, dial)))
        return result, effects

    def _dial_outcome(self, ch: Channel, dial: dict) -> Frames:
        if ch.ended or ch.dial is not dial:
            return None
        ch.dial = None
        frames, winner = [], None
        for branch in dial["branches"]:
            target = branch["target"]
            if winner is None and not any(w in target for w in ("busy", "unavailable")):
                winner = branch
                continue
            code = 486 if "busy" in target else 480 if winner is None else 487
            frames.append(self._ev(ch, "DialBranchFailed", {**branch, "code": code, "reason": REASONS[code]}))
        if winner is None:
            frames.append(self._ev(ch, "DialFailed", {"reason": "no branch answered", "code": 486}))
            return frames
        ch.peer_leg = winner["leg_id"]
        frames.insert(0, self._ev(ch, "DialAnswered", dict(winner)))
        if dial["on_answer"] == "connect":
            previous, ch.state = ch.state, "Up"
            frames.append(self._ev(ch, "ChannelStateChange", {"state": "Up", "previous": previous, "code": 200}))
        else:
            frames.append(self._ev(ch, "ChannelBridged", {"peer": winner["leg_id"]}))
        return frames

    def v_cancel_dial(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        reason = _str(a, "reason")
        if ch.dial is None:
            raise VerbError("invalid_state", "nothing is ringing")
        ch.dial = None
        return None, [(ch, 0, self._ev(ch, "DialFailed", {"reason": reason or "cancelled", "cancelled": True}))]

    def v_route(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        targets = self._dial_targets(a, route=True)
        strategy = _str(a, "strategy")
        if strategy is not None and strategy != "sequential":
            raise VerbError("unsupported_verb", f"route strategy {strategy!r} is not supported")
        _string_map(a, "headers")
        self._unanswered(ch)
        first = targets[0] if isinstance(targets[0], str) else targets[0]["uri"]
        return ({"channel": ch.id, "routing": "sequential", "targets": len(targets)},
                self.end(ch, {"reason": "routed", "target": first}))

    def v_bridge(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        other_id = _req_str(a, "with")
        policy = _enum(a, "on_peer_hangup", ("hangup", "hold"))
        if other_id == ch.id:
            raise VerbError("bad_request", "the same leg named twice")
        other = self.channels.get(other_id)
        if other is None:
            raise VerbError("not_found", f"no channel {other_id}")
        if ch.bridged_with is not None or other.bridged_with is not None:
            raise VerbError("invalid_state", "already bridged")
        ch.bridged_with, other.bridged_with = other.id, ch.id
        ch.on_peer_hangup = other.on_peer_hangup = policy or "hangup"
        return ({"channel": ch.id, "bridged_with": other.id, "on_peer_hangup": ch.on_peer_hangup},
                [(ch, 0, self._ev(ch, "ChannelBridged", {"peer": other.id})),
                 (other, 0, self._ev(other, "ChannelBridged", {"peer": ch.id}))])

    def v_unbridge(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        reason = _str(a, "reason") or "application"
        other = self.channels.get(ch.bridged_with or "")
        if other is None:
            raise VerbError("invalid_state", f"channel {ch.id} is not bridged")
        ch.bridged_with = other.bridged_with = None
        return ({"channel": ch.id, "unbridged": other.id},
                [(ch, 0, self._ev(ch, "ChannelUnbridged", {"peer": other.id, "reason": reason})),
                 (other, 0, self._ev(other, "ChannelUnbridged", {"peer": ch.id, "reason": reason}))])

    # ---- transfers

    def _transfer_report(self, ch: Channel, refer_to: str, status: int, attempt: int = 1) -> dict:
        if status < 200:
            name, stage = "TransferProgress", "trying"
        elif status == 202:
            name, stage = "TransferProgress", "accepted"
        elif status < 300:
            name, stage = "TransferCompleted", "completed"
        else:
            name, stage = "TransferFailed", "failed"
        reason = {100: "Trying", 202: "Accepted", 200: "OK"}.get(status, REASONS.get(status, "Failed"))
        return self._ev(ch, name, {"stage": stage, "refer_to": refer_to, "status": status,
                                   "reason": reason, "attempt": attempt})

    def _carry_out(self, ch: Channel, refer_to: str, token: str, end_call: bool) -> list[Effect]:
        final = 486 if "busy" in refer_to else 200
        step = self.timing.transfer_step

        def report(status: int) -> Callable[[], Frames]:
            def run() -> Frames:
                if ch.ended or ch.transfer != token:
                    return None
                frames = [self._transfer_report(ch, refer_to, status)]
                if status >= 200 and status != 202:
                    ch.transfer = None
                    if status < 300 and end_call:
                        self.commit(self.end(ch, {"reason": "transferred", "refer_to": refer_to}))
                return frames
            return run
        return [(ch, 0, report(202)), (ch, step, report(100)), (ch, step, report(final))]

    def v_refer(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        to = _req_str(a, "to")
        self._require(ch, ANSWERED, "invalid_state", "channel {ch.id} is not answered")
        if ch.transfer is not None:
            raise VerbError("invalid_state", "a transfer is already in progress")
        token = ch.transfer = self.ids.next_id("xfer")
        return None, self._carry_out(ch, to, token, end_call=True)

    def v_accept_refer(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        mode = _enum(a, "mode", ("terminate", "transparent", "controller")) or "terminate"
        if mode == "controller":
            given = _int(a, "timeout", 1, 180)
            timeout = 60 if given is None else given
        else:
            target = _transfer_target(a, required=False)
            _str(a, "profile")
            _transfer_dial(a)
        pending = ch.pending_refer
        if pending is None:
            raise VerbError("not_found", f"no pending REFER on channel {ch.id}")
        ch.pending_refer = None
        refer_to = pending["refer_to"]
        if mode != "controller":
            refer_to = target or refer_to
            token = ch.transfer = pending["transfer_id"]
            return None, self._carry_out(ch, refer_to, token, end_call=False)
        controller = ch.controller = {"refer_to": refer_to, "transfer_id": pending["transfer_id"]}

        def timed_out() -> Frames:
            if ch.ended or ch.controller is not controller:
                return None
            ch.controller = None
            return [self._ev(ch, "TransferTimedOut", {"refer_to": refer_to, "status": 503,
                                                      "transfer_id": controller["transfer_id"]})]
        loop = asyncio.get_running_loop()
        ch.timers.append(loop.call_later(timeout, lambda: self.commit([(ch, 0, timed_out)])))
        return None, [(ch, 0, self._transfer_report(ch, refer_to, 202))]

    def v_reject_refer(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        _req_int(a, "code", 300, 699)
        _str(a, "reason")
        if ch.pending_refer is None:
            raise VerbError("not_found", f"no pending REFER on channel {ch.id}")
        ch.pending_refer = None
        return None, []

    def v_complete_refer(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        code = _req_int(a, "code", 200, 699)
        _str(a, "reason")
        controller, ch.controller = ch.controller, None
        if controller is None:
            raise VerbError("invalid_state", "no controller transfer is open")
        return None, [(ch, 0, self._transfer_report(ch, controller["refer_to"], code))]

    def v_replace_peer(self, ch: Channel, a: dict) -> tuple[Any, list[Effect]]:
        target = _transfer_target(a, required=True)
        assert target is not None
        replace_a_leg = bool(_bool(a, "replace_a_leg"))
        _str(a, "profile")
        _int(a, "timeout", 0, 2**32 - 1)
        _transfer_dial(a)
        self._require(ch, ANSWERED, "invalid_state", "channel {ch.id} is not answered")
        old = ch.bridged_with or ch.peer_leg
        if old is None:
            raise VerbError("invalid_state", f"channel {ch.id} has no peer leg")
        if ch.replacing:
            raise VerbError("invalid_state", "a replacement is already in flight")
        ch.replacing = True

        def outcome() -> Frames:
            if ch.ended:
                return None
            ch.replacing = False
            if "busy" in target:
                return [self._ev(ch, "ReplaceFailed", {"target": target, "code": 486, "reason": "Busy Here"})]
            new = ch.peer_leg = self.ids.next_id("leg")
            return [self._ev(ch, "PeerReplaced", {"target": target, "old_leg": old, "new_leg": new,
                                                  "replace_a_leg": replace_a_leg})]
        return ({"channel": ch.id, "replacement": "dialing", "target": target},
                [(ch, self.timing.answer_delay, outcome)])

    # ---- originate

    def v_originate(self, a: dict) -> tuple[Any, list[Effect]]:
        if self.mode != "outbound":
            raise VerbError("unsupported_verb", "originate needs the outbound control connection")
        channel_id = _req_str(a, "channel")
        to, aor = _str(a, "to"), _str(a, "aor")
        if (to is None) == (aor is None):
            raise VerbError("bad_request", "exactly one of 'to' and 'aor'")
        for key in ("profile", "ws_uri", "sdp", "body", "content_type", "from", "from_display",
                    "to_display", "next_hop", "p_asserted_identity", "on_lost"):
            _str(a, key)
        if ("body" in a) != ("content_type" in a):
            raise VerbError("bad_request", "'body' and 'content_type' go together")
        _bool(a, "media")
        _enum(a, "privacy", ("allowed", "restricted"))
        _int(a, "timeout")
        headers, variables = _string_map(a, "headers"), _string_map(a, "vars")
        timer = a.get("session_timer")
        if timer is not None:
            if not isinstance(timer, dict):
                raise VerbError("bad_request", "'session_timer' must be an object")
            _int(timer, "expires", 0, 2**32 - 1), _int(timer, "min_se", 0, 2**32 - 1)
            _enum(timer, "refresher", ("uac", "uas", "b2bua"))
        strategy = _enum(a, "strategy", ("parallel", "sequential"))
        total_timeout = _int(a, "total_timeout")
        if channel_id in self.channels:
            raise VerbError("conflict", f"channel id {channel_id} is already in use")
        callee = to if to is not None else aor
        assert callee is not None
        if "denied" in callee:
            raise VerbError("originate_denied", f"outbound calls to {callee} are not allowed")
        rng = self.ids.misc
        result: dict[str, Any] = {"channel": channel_id}
        if aor is not None:
            branches = self._branches([{"aor": aor}])
            if not branches:
                raise VerbError("not_found", f"nobody is registered at {aor}")
            result.update(group_id=self.ids.next_id("grp"), aor=aor, strategy=strategy or "parallel",
                          total_timeout=total_timeout or 0, branches=branches)
        ch = Channel(channel_id, Identities.call_id(rng), Identities.sip_call_id(rng), self.app, "outbound",
                     {"direction": "outbound", "to": callee,
                      "from": a.get("from", "sip:switchboard@pbx.example")},
                     vars=dict(variables), headers=dict(headers))
        if aor is None:
            result.update(call_id=ch.call_id, sip_call_id=ch.sip_call_id)
        effects = self.add_channel(ch)

        def answered() -> Frames:
            if ch.ended:
                return None
            if "busy" in callee:
                self.commit(self.end(ch, {"reason": "busy", "code": 486}))
                return [self._ev(ch, "ChannelHangupRequest", {"cause": 17, "origin": "callee"})]
            previous, ch.state = ch.state, "Up"
            return [self._ev(ch, "ChannelStateChange", {"state": "Up", "previous": previous, "code": 200})]
        effects.append((ch, self.timing.answer_delay, answered))
        return result, effects

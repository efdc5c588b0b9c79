"""The simulated switch: every channel held for the application and what each verb does to it.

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
from collections.abc import Callable, Iterable
from typing import Any

from .channel import (ANSWERS, REASONS, RINGS, Action, Channel, Deliver, Effect, Frame, Frames, Timeline,
                      Timing, TraceEntry, target_outcome)
from .checks import (Args, args_of, one_address, opt_bool, opt_enum, opt_int, opt_str, req_enum, req_int,
                     req_str, string_map, transfer_dial, transfer_target, user_of)
from .identities import Identities
from .protocol import PROTOCOL_VERSION, SUBPROTOCOL, VerbError, event

__all__ = ["Action", "Channel", "Effect", "Switch", "Timeline", "Timing", "TraceEntry"]

ANSWERED = ("Up",)
MEDIA = ("Up", "Progress")
DIGITS = re.compile(r"^[0-9*#A-Da-d]+$")
Outcome = tuple[Any, list[Effect]]
# How an originated call that was not answered ends: "StasisEnd" reason and Q.850 cause.
CALLEE_FAILURES = {486: ("busy", 17), 480: ("unavailable", 20), 603: ("declined", 21),
                   503: ("failed", 41), 408: ("no_answer", 19)}
DEFAULT_RING_TIME = 30


def ring_limit(timeout: int | None) -> float | None:
    """The ring time-out of a verb's "timeout" (seconds; absent: 30; 0: none)."""
    if timeout is None:
        return DEFAULT_RING_TIME
    return timeout or None


class Switch:
    """Every channel held for the application, and the verbs that act on them."""

    def __init__(self, ids: Identities, app: str, timing: Timing, mode: str,
                 deliver: Deliver, tasks: set[asyncio.Task[None]]):
        self.ids = ids
        self.app = app
        self.timing = timing
        self.mode = mode
        self._deliver = deliver
        self._tasks = tasks
        self.channels: dict[str, Channel] = {}    # the channels held now
        self.history: dict[str, Channel] = {}     # every channel ever held, ended ones too
        self.timelines: dict[Channel | None, Timeline] = {}
        self.calls_ended = 0
        self._inbound = 0
        self.sip_verbs: dict[str, Callable[[Channel, Args], Outcome]] = {
            name: getattr(self, "v_" + name) for name in (
                "answer", "ring", "progress", "reject", "hangup", "drop", "hold", "unhold",
                "get_header", "set_header", "remove_header", "play", "stop", "dtmf",
                "record_start", "record_stop", "stream_start", "stream_stop", "dial",
                "cancel_dial", "route", "bridge", "unbridge", "refer", "accept_refer",
                "reject_refer", "complete_refer", "replace_peer")}
        self.plain_verbs = {"get_var": self.v_get_var, "set_var": self.v_set_var}

    # ---- schema

    def describe(self) -> dict[str, Any]:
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
        if timeline.channel is not None and timeline.channel.ended and self.timelines.get(timeline.channel) is timeline:
            del self.timelines[timeline.channel]

    def cancel_all(self) -> None:
        """Drops every pending happening (the simulator is stopping)."""
        for timeline in self.timelines.values():
            timeline.cancel_pending()
        for ch in self.history.values():
            for timer in ch.timers:
                timer.cancel()

    def _ev(self, ch: Channel, name: str, payload: Any = None) -> Frame:
        return event(name, ch.id, payload if payload is not None else {})

    # ---- channels

    def add_channel(self, ch: Channel) -> list[Effect]:
        self.channels[ch.id] = ch
        self.history[ch.id] = ch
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
        while channel_id in self.history:
            channel_id = self.ids.channel_id()
        script = self.timing.dtmf_script
        digits = script[self._inbound % len(script)] if script else self.timing.dtmf_digits
        self._inbound += 1
        return Channel(channel_id, data["call_id"], data["sip_call_id"], self.app, "inbound",
                       data["payload"], vars=data["vars"], headers=data["headers"], link=link,
                       dtmf_digits=digits)

    def end(self, ch: Channel, payload: dict[str, Any]) -> list[Effect]:
        """The channel leaves the application: what it was playing, recording or streaming
        finishes (reason "hangup"), then "StasisEnd"; its bridge partner reacts."""
        if ch.ended:
            return []
        ch.ended = True
        ch.end_reason = payload.get("reason")
        self.channels.pop(ch.id, None)
        self.calls_ended += 1
        for timer in ch.timers:
            timer.cancel()
        timeline = self.timelines.get(ch)
        if timeline is not None:  # whatever was still to come on the channel cannot happen now
            timeline.cancel_pending()
        ch.dial = ch.transfer = ch.controller = ch.pending_refer = None
        ch.replacing = False
        effects: list[Effect] = []
        if ch.playback is not None:
            effects.append((ch, 0, self._ev(ch, "PlayFinished", {"playback_id": ch.playback, "reason": "hangup"})))
            ch.playback = None
        for recording, path in ch.recordings.items():
            effects.append((ch, 0, self._ev(ch, "RecordingFinished", {
                "recording_id": recording, "path": path, "reason": "hangup"})))
        ch.recordings.clear()
        for mode, stream in ch.streams.items():
            effects.append((ch, 0, self._ev(ch, "WsTeeEnded" if mode == "tee" else "WsBridgeEnded",
                                            {"stream_id": stream, "reason": "hangup"})))
        ch.streams.clear()
        effects.append((ch, 0, self._ev(ch, "StasisEnd", payload)))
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

    def caller_dtmf(self, ch: Channel, digits: str, interval: float = 0.0) -> list[Effect]:
        """One "ChannelDtmfReceived" per digit, the first after ``interval``, then one every
        ``interval`` seconds (all at once for 0)."""
        return [(ch, interval * (i + 1), functools.partial(self._dtmf_frame, ch, d)) for i, d in enumerate(digits)]

    def _dtmf_frame(self, ch: Channel, digit: str) -> Frames:
        return None if ch.ended else [self._ev(ch, "ChannelDtmfReceived", {"digit": digit, "duration_ms": 100})]

    def request_transfer(self, ch: Channel, refer_to: str) -> list[Effect]:
        ch.pending_refer = {"refer_to": refer_to, "transfer_id": self.ids.next_id("xfer")}
        return [(ch, 0, self._ev(ch, "TransferRequested", {
            "refer_to": refer_to, "referred_by": ch.payload.get("from", ""),
            "transfer_id": ch.pending_refer["transfer_id"]}))]

    # ---- dispatch

    def execute(self, cmd: Frame, link: Any) -> Outcome:
        """Run one call-control command; raises ``VerbError`` for a refusal."""
        verb, module = cmd.get("verb"), cmd.get("module")
        if module == "sip" and verb == "originate":
            return self.v_originate(args_of(cmd))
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
        return handler(ch, args_of(cmd))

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

    def v_answer(self, ch: Channel, a: Args) -> Outcome:
        self._unanswered(ch)
        code = opt_int(a, "code", 100, 299)
        for key in ("reason", "body", "content_type", "profile", "ws_uri"):
            opt_str(a, key)
        anchor = opt_bool(a, "anchor")
        if code is not None and code < 200:
            return None, [self._state(ch, "Progress", code=code)]
        effects = [self._state(ch, "Up", code=code or 200)]
        if anchor:
            effects.append((ch, 0, self._ev(ch, "MediaStarted", {
                "profile": a.get("profile", "default"), "anchored": True})))
        if ch.dtmf_digits:
            effects += self.caller_dtmf(ch, ch.dtmf_digits, self.timing.dtmf_interval)
        return None, effects

    def v_ring(self, ch: Channel, a: Args) -> Outcome:
        self._unanswered(ch)
        opt_str(a, "reason")
        return None, [self._state(ch, "Ringing", code=180)]

    def v_progress(self, ch: Channel, a: Args) -> Outcome:
        self._unanswered(ch)
        return None, [self._state(ch, "Progress", code=183)]

    def v_reject(self, ch: Channel, a: Args) -> Outcome:
        self._unanswered(ch)
        code = req_int(a, "code", 300, 699)
        reason = opt_str(a, "reason") or REASONS.get(code, "Rejected")
        return None, self.end(ch, {"reason": "rejected", "code": code, "phrase": reason})

    def v_hangup(self, ch: Channel, a: Args) -> Outcome:
        reason = opt_str(a, "reason")
        return None, self.end(ch, {"reason": reason or "normal_clearing", "origin": "application"})

    def v_drop(self, ch: Channel, a: Args) -> Outcome:
        reason = opt_str(a, "reason")
        ban = bool(opt_bool(a, "ban"))
        return ({"dropped": ch.id, "banned": ban},
                self.end(ch, {"reason": reason or "dropped", "banned": ban}))

    def v_hold(self, ch: Channel, a: Args) -> Outcome:
        self._require(ch, ANSWERED, "invalid_state", "channel {ch.id} is not answered")
        if ch.held:
            raise VerbError("invalid_state", f"channel {ch.id} is already on hold")
        ch.held = True
        return None, [(ch, 0, self._ev(ch, "ChannelHold", {"origin": "application"}))]

    def v_unhold(self, ch: Channel, a: Args) -> Outcome:
        if not ch.held:
            raise VerbError("invalid_state", f"channel {ch.id} is not on hold")
        ch.held = False
        return None, [(ch, 0, self._ev(ch, "ChannelUnhold", {"origin": "application"}))]

    def v_get_var(self, ch: Channel, a: Args) -> Outcome:
        key = req_str(a, "key")
        return ({"value": ch.vars[key]} if key in ch.vars else {}), []

    def v_set_var(self, ch: Channel, a: Args) -> Outcome:
        ch.vars[req_str(a, "key")] = req_str(a, "value")
        return None, []

    def v_get_header(self, ch: Channel, a: Args) -> Outcome:
        value = ch.header(req_str(a, "name"))
        return ({"value": value} if value is not None else {}), []

    def v_set_header(self, ch: Channel, a: Args) -> Outcome:
        name, value = req_str(a, "name"), req_str(a, "value")
        self._remove_header(ch, name)
        ch.headers[name] = value
        return None, []

    def v_remove_header(self, ch: Channel, a: Args) -> Outcome:
        self._remove_header(ch, req_str(a, "name"))
        return None, []

    @staticmethod
    def _remove_header(ch: Channel, name: str) -> None:
        for key in [k for k in ch.headers if k.lower() == name.lower()]:
            del ch.headers[key]

    # ---- media

    def _media(self, ch: Channel) -> None:
        self._require(ch, MEDIA, "not_found", "no media session on channel {ch.id}")

    def v_play(self, ch: Channel, a: Args) -> Outcome:
        self._media(ch)
        sources = [k for k in ("file", "db_id", "blob", "tone", "url") if k in a]
        if len(sources) != 1:
            raise VerbError("bad_request", "exactly one of file, db_id, blob, tone, url")
        kind = sources[0]
        if kind == "db_id":
            req_int(a, "db_id")
            source: Any = a["db_id"]
        else:
            source = req_str(a, kind)
        if kind == "blob":
            try:
                source = len(base64.b64decode(source, validate=True))
            except ValueError:
                raise VerbError("bad_request", "'blob' is not base64") from None
        if kind == "url" and not source.startswith(("http://", "https://")):
            raise VerbError("bad_request", "'url' must be an http or https URL")
        repeat = a.get("repeat")
        if repeat != "inf":
            repeat = opt_int(a, "repeat")
        for key in ("start_ms", "duration_ms"):
            opt_int(a, key)
        opt_int(a, "gain_decibels", -2**31, 2**31 - 1)
        opt_str(a, "to_tag")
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

    def v_stop(self, ch: Channel, a: Args) -> Outcome:
        playback, ch.playback = ch.playback, None
        if playback is None:
            return None, []
        return ({"stopped": playback},
                [(ch, 0, self._ev(ch, "PlayFinished", {"playback_id": playback, "reason": "stopped"}))])

    def v_dtmf(self, ch: Channel, a: Args) -> Outcome:
        self._media(ch)
        digits = req_str(a, "digits")
        if not DIGITS.match(digits):
            raise VerbError("bad_request", "'digits' must be DTMF digits 0-9, *, #, A-D")
        for key in ("duration_ms", "pause_ms"):
            opt_int(a, key)
        opt_int(a, "volume_dbm0", -2**63, 2**63 - 1)
        opt_str(a, "to_tag")
        return None, []

    def v_record_start(self, ch: Channel, a: Args) -> Outcome:
        self._media(ch)
        direction = opt_enum(a, "direction", ("ingress", "egress", "both")) or "both"
        opt_enum(a, "channels", ("mono", "stereo"))
        limit = opt_int(a, "max_duration_ms")
        opt_int(a, "silence_ms")
        recording = self.ids.next_id("rec")
        path = opt_str(a, "path") or f"/var/spool/quarlo/recordings/{recording}.wav"
        ch.recordings[recording] = path
        effects: list[Effect] = [(ch, 0, self._ev(ch, "RecordingStarted", {
            "recording_id": recording, "path": path, "direction": direction}))]
        if limit is not None:
            effects.append((ch, limit / 1000, lambda: self._finish_recording(ch, recording, "max_duration")))
        return {"channel": ch.id, "recording_id": recording, "path": path}, effects

    def _finish_recording(self, ch: Channel, recording: str, reason: str) -> Frames:
        path = ch.recordings.pop(recording, None)  # gone once stopped or ended
        if path is None:
            return None
        return [self._ev(ch, "RecordingFinished", {"recording_id": recording, "path": path, "reason": reason})]

    def v_record_stop(self, ch: Channel, a: Args) -> Outcome:
        recording = opt_str(a, "recording_id")
        if recording is not None and recording not in ch.recordings:
            raise VerbError("not_found", f"no recording {recording} on channel {ch.id}")
        ids = [recording] if recording is not None else list(ch.recordings)
        # Stopped now, so that a hang-up right after finds nothing left to finish.
        return None, [(ch, 0, frame) for r in ids for frame in self._finish_recording(ch, r, "stopped") or ()]

    def v_stream_start(self, ch: Channel, a: Args) -> Outcome:
        uri = req_str(a, "ws_uri")
        mode = req_enum(a, "mode", ("tee", "bridge"))
        if not uri.startswith(("ws://", "wss://")):
            raise VerbError("bad_request", "'ws_uri' must be a ws or wss URL")
        opt_enum(a, "direction", ("both", "caller", "callee"))
        if a.get("channels") not in (None, 1, 2):
            raise VerbError("bad_request", "'channels' must be 1 or 2")
        opt_int(a, "sample_rate", 8000, 192000)
        opt_str(a, "profile")
        if mode == "tee" and "profile" in a:
            raise VerbError("bad_request", "a profile shapes a bridge stream only")
        if mode == "bridge" and any(k in a for k in ("direction", "channels", "sample_rate")):
            raise VerbError("bad_request", "direction, channels and sample_rate shape a tee only")
        self._media(ch)
        if mode in ch.streams:
            raise VerbError("invalid_state", f"a {mode} stream is already attached")
        stream = ch.streams[mode] = self.ids.next_id("st")
        expanded = (uri.replace("{call_id}", ch.sip_call_id)
                    .replace("{from_user}", user_of(ch.payload.get("from", "")))
                    .replace("{to_user}", user_of(ch.payload.get("to", "")))
                    .replace("{from_tag}", ch.call_id[:8]))
        name = "WsTeeStarted" if mode == "tee" else "WsBridgeStarted"
        return ({"channel": ch.id, "stream_id": stream, "mode": mode},
                [(ch, 0, self._ev(ch, name, {"stream_id": stream, "ws_uri": expanded}))])

    def v_stream_stop(self, ch: Channel, a: Args) -> Outcome:
        mode = req_enum(a, "mode", ("tee", "bridge"))
        stream = ch.streams.pop(mode, None)
        if stream is None:
            if mode == "bridge":
                raise VerbError("invalid_state", "no bridge stream to hand the call back from")
            return None, []
        name = "WsTeeEnded" if mode == "tee" else "WsBridgeEnded"
        return None, [(ch, 0, self._ev(ch, name, {"stream_id": stream, "reason": "stopped"}))]

    # ---- dialing, routing, bridging

    def _branches(self, targets: list[Any]) -> list[dict[str, Any]]:
        branches: list[dict[str, Any]] = []
        rng = self.ids.misc
        for target in targets:
            if isinstance(target, str):
                uris, aor = [target], None
            elif "aor" in target:
                aor = target["aor"]
                if user_of(aor).startswith("nobody"):
                    continue
                uris = [f"sip:{user_of(aor)}@10.30.{rng.randrange(256)}.{rng.randrange(1, 255)}:{port};transport={tp}"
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
    def _dial_targets(a: Args, key: str = "targets", route: bool = False) -> list[Any]:
        targets = a.get(key)
        if not isinstance(targets, list) or not targets:
            raise VerbError("bad_request", f"{key!r} must be a non-empty list")
        seen: set[str] = set()
        for t in targets:
            if isinstance(t, str):
                name = t
            elif isinstance(t, dict) and one_address(t, route):
                name = t["uri"] if isinstance(t.get("uri"), str) else t["aor"]
                opt_str(t, "next_hop"), opt_str(t, "to"), string_map(t, "headers")
                if "aor" in t and "next_hop" in t:
                    raise VerbError("bad_request", "an AoR target takes no next_hop")
                if route:
                    opt_int(t, "timeout")
                    opt_bool(t, "reroute_after_progress")
            else:
                raise VerbError("bad_request", "each target is a URI string or an object with uri or aor")
            if name in seen:
                raise VerbError("bad_request", f"the same leg named twice: {name}")
            seen.add(name)
        return targets

    def v_dial(self, ch: Channel, a: Args) -> Outcome:
        targets = self._dial_targets(a)
        strategy = opt_enum(a, "strategy", ("parallel", "sequential")) or "parallel"
        timeout = opt_int(a, "timeout", 0, 2**32 - 1)
        string_map(a, "headers")
        for key in ("profile", "from", "from_display", "p_asserted_identity"):
            opt_str(a, key)
        opt_enum(a, "privacy", ("allowed", "restricted"))
        on_answer = opt_enum(a, "on_answer", ("connect", "bridge")) or "connect"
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
        dial = ch.dial = {"branches": branches, "ringing": list(branches), "on_answer": on_answer}
        ring_time = timeout if timeout is not None else DEFAULT_RING_TIME
        result: dict[str, Any] = {"channel": ch.id, "targets": len(targets), "strategy": strategy,
                                  "timeout": ring_time, "branches": branches}
        if on_answer == "bridge":
            result.update(on_answer="bridge", group_id=self.ids.next_id("grp"),
                          total_timeout=result["timeout"], ringback=True if ringback is None else ringback)
        effects: list[Effect] = [(ch, 0, self._ev(ch, "DialBranch", dict(b))) for b in branches]
        limit = ring_limit(timeout)
        answer = self.timing.answer_delay
        if limit is None or answer <= limit:
            effects.append((ch, answer, lambda: self._dial_step(ch, dial, answering=True, expire=False)))
            if limit is not None and any(target_outcome(b["target"]) == RINGS for b in branches):
                effects.append((ch, limit, lambda: self._dial_step(ch, dial, answering=False, expire=True)))
        else:  # nobody picks up before the ring time-out
            effects.append((ch, limit, lambda: self._dial_step(ch, dial, answering=False, expire=True)))
        return result, effects

    def _dial_step(self, ch: Channel, dial: dict[str, Any], answering: bool, expire: bool) -> Frames:
        """The dial moves on: failing branches fail; with ``answering`` the first branch that
        answers wins (the others are cancelled with 487); with ``expire`` the ring time-out
        ends what still rings (408) and the dial fails with reason "timeout"."""
        if ch.ended or ch.dial is not dial:
            return None
        frames: list[Frame] = []
        failed: list[int] = dial.setdefault("failed", [])
        winner: dict[str, Any] | None = None
        for branch in list(dial["ringing"]):
            outcome = target_outcome(branch["target"])
            if isinstance(outcome, int):
                dial["ringing"].remove(branch)
                failed.append(outcome)
                frames.append(self._ev(ch, "DialBranchFailed", {**branch, "code": outcome, "reason": REASONS[outcome]}))
            elif outcome == ANSWERS and answering and winner is None:
                winner = branch
        if winner is not None:
            ch.dial = None
            for branch in dial["ringing"]:
                if branch is not winner:
                    frames.append(self._ev(ch, "DialBranchFailed", {**branch, "code": 487, "reason": REASONS[487]}))
            ch.peer_leg = winner["leg_id"]
            frames.insert(0, self._ev(ch, "DialAnswered", dict(winner)))
            if dial["on_answer"] == "connect":
                previous, ch.state = ch.state, "Up"
                frames.append(self._ev(ch, "ChannelStateChange", {"state": "Up", "previous": previous, "code": 200}))
            else:
                frames.append(self._ev(ch, "ChannelBridged", {"peer": winner["leg_id"]}))
            return frames
        if expire and dial["ringing"]:
            for branch in dial["ringing"]:
                frames.append(self._ev(ch, "DialBranchFailed", {**branch, "code": 408, "reason": REASONS[408]}))
            ch.dial = None
            frames.append(self._ev(ch, "DialFailed", {"reason": "timeout", "code": 408}))
        elif not dial["ringing"]:
            ch.dial = None
            frames.append(self._ev(ch, "DialFailed", {"reason": "no branch answered", "code": failed[0]}))
        return frames

    def v_cancel_dial(self, ch: Channel, a: Args) -> Outcome:
        reason = opt_str(a, "reason")
        if ch.dial is None:
            raise VerbError("invalid_state", "nothing is ringing")
        ch.dial = None
        return None, [(ch, 0, self._ev(ch, "DialFailed", {"reason": reason or "cancelled", "cancelled": True}))]

    def v_route(self, ch: Channel, a: Args) -> Outcome:
        targets = self._dial_targets(a, route=True)
        strategy = opt_str(a, "strategy")
        if strategy is not None and strategy != "sequential":
            raise VerbError("unsupported_verb", f"route strategy {strategy!r} is not supported")
        string_map(a, "headers")
        self._unanswered(ch)
        first = targets[0] if isinstance(targets[0], str) else targets[0]["uri"]
        return ({"channel": ch.id, "routing": "sequential", "targets": len(targets)},
                self.end(ch, {"reason": "routed", "target": first}))

    def v_bridge(self, ch: Channel, a: Args) -> Outcome:
        other_id = req_str(a, "with")
        policy = opt_enum(a, "on_peer_hangup", ("hangup", "hold"))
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

    def v_unbridge(self, ch: Channel, a: Args) -> Outcome:
        reason = opt_str(a, "reason") or "application"
        other = self.channels.get(ch.bridged_with or "")
        if other is None:
            raise VerbError("invalid_state", f"channel {ch.id} is not bridged")
        ch.bridged_with = other.bridged_with = None
        return ({"channel": ch.id, "unbridged": other.id},
                [(ch, 0, self._ev(ch, "ChannelUnbridged", {"peer": other.id, "reason": reason})),
                 (other, 0, self._ev(other, "ChannelUnbridged", {"peer": ch.id, "reason": reason}))])

    # ---- transfers

    def _transfer_report(self, ch: Channel, refer_to: str, status: int, attempt: int = 1) -> Frame:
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
        outcome = target_outcome(refer_to)
        final = outcome if isinstance(outcome, int) else 408 if outcome == RINGS else 200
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
        return [(ch, 0, report(202)), (ch, step, report(100)), (ch, 2 * step, report(final))]

    def v_refer(self, ch: Channel, a: Args) -> Outcome:
        to = req_str(a, "to")
        self._require(ch, ANSWERED, "invalid_state", "channel {ch.id} is not answered")
        if ch.transfer is not None:
            raise VerbError("invalid_state", "a transfer is already in progress")
        token = ch.transfer = self.ids.next_id("xfer")
        return None, self._carry_out(ch, to, token, end_call=True)

    def v_accept_refer(self, ch: Channel, a: Args) -> Outcome:
        mode = opt_enum(a, "mode", ("terminate", "transparent", "controller")) or "terminate"
        if mode == "controller":
            given = opt_int(a, "timeout", 1, 180)
            timeout = 60 if given is None else given
        else:
            target = transfer_target(a, required=False)
            opt_str(a, "profile")
            transfer_dial(a)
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

    def v_reject_refer(self, ch: Channel, a: Args) -> Outcome:
        req_int(a, "code", 300, 699)
        opt_str(a, "reason")
        if ch.pending_refer is None:
            raise VerbError("not_found", f"no pending REFER on channel {ch.id}")
        ch.pending_refer = None
        return None, []

    def v_complete_refer(self, ch: Channel, a: Args) -> Outcome:
        code = req_int(a, "code", 200, 699)
        opt_str(a, "reason")
        controller, ch.controller = ch.controller, None
        if controller is None:
            raise VerbError("invalid_state", "no controller transfer is open")
        return None, [(ch, 0, self._transfer_report(ch, controller["refer_to"], code))]

    def v_replace_peer(self, ch: Channel, a: Args) -> Outcome:
        target = transfer_target(a, required=True)
        assert target is not None
        replace_a_leg = bool(opt_bool(a, "replace_a_leg"))
        opt_str(a, "profile")
        timeout = opt_int(a, "timeout", 0, 2**32 - 1)
        transfer_dial(a)
        self._require(ch, ANSWERED, "invalid_state", "channel {ch.id} is not answered")
        old = ch.bridged_with or ch.peer_leg
        if old is None:
            raise VerbError("invalid_state", f"channel {ch.id} has no peer leg")
        if ch.replacing:
            raise VerbError("invalid_state", "a replacement is already in flight")
        ch.replacing = True

        def replaced() -> Frames:
            if ch.ended or not ch.replacing:
                return None
            ch.replacing = False
            new = ch.peer_leg = self.ids.next_id("leg")
            return [self._ev(ch, "PeerReplaced", {"target": target, "old_leg": old, "new_leg": new,
                                                  "replace_a_leg": replace_a_leg})]

        def failed(code: int) -> Frames:
            if ch.ended or not ch.replacing:
                return None
            ch.replacing = False
            return [self._ev(ch, "ReplaceFailed", {"target": target, "code": code, "reason": REASONS[code]})]
        return ({"channel": ch.id, "replacement": "dialing", "target": target},
                self._ring(ch, target, ring_limit(timeout), replaced, failed))

    def _ring(self, ch: Channel, target: str, limit: float | None, answered: Callable[[], Frames],
              failed: Callable[[int], Frames]) -> list[Effect]:
        """A far end rings: it answers after ``answer_delay``, fails with its status, or rings
        until the ring time-out ``limit`` (``None``: none) fails it with 408."""
        outcome = target_outcome(target)
        answer = self.timing.answer_delay
        soon = answer if limit is None else min(answer, limit)
        if outcome == ANSWERS and soon == answer:
            return [(ch, answer, answered)]
        if isinstance(outcome, int):
            code = outcome
            return [(ch, soon, lambda: failed(code))]
        return [] if limit is None else [(ch, limit, lambda: failed(408))]

    # ---- originate

    def v_originate(self, a: Args) -> Outcome:
        if self.mode != "outbound":
            raise VerbError("unsupported_verb", "originate needs the outbound control connection")
        channel_id = req_str(a, "channel")
        to, aor = opt_str(a, "to"), opt_str(a, "aor")
        if (to is None) == (aor is None):
            raise VerbError("bad_request", "exactly one of 'to' and 'aor'")
        for key in ("profile", "ws_uri", "sdp", "body", "content_type", "from", "from_display",
                    "to_display", "next_hop", "p_asserted_identity", "on_lost"):
            opt_str(a, key)
        if ("body" in a) != ("content_type" in a):
            raise VerbError("bad_request", "'body' and 'content_type' go together")
        opt_bool(a, "media")
        opt_enum(a, "privacy", ("allowed", "restricted"))
        ring_time = opt_int(a, "timeout")
        headers, variables = string_map(a, "headers"), string_map(a, "vars")
        timer = a.get("session_timer")
        if timer is not None:
            if not isinstance(timer, dict):
                raise VerbError("bad_request", "'session_timer' must be an object")
            opt_int(timer, "expires", 0, 2**32 - 1), opt_int(timer, "min_se", 0, 2**32 - 1)
            opt_enum(timer, "refresher", ("uac", "uas", "b2bua"))
        strategy = opt_enum(a, "strategy", ("parallel", "sequential"))
        total_timeout = opt_int(a, "total_timeout")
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
            previous, ch.state = ch.state, "Up"
            return [self._ev(ch, "ChannelStateChange", {"state": "Up", "previous": previous, "code": 200})]

        def failed(code: int) -> Frames:
            if ch.ended:
                return None
            reason, cause = CALLEE_FAILURES[code]
            self.commit(self.end(ch, {"reason": reason, "code": code}))
            return [self._ev(ch, "ChannelHangupRequest", {"cause": cause, "origin": "callee"})]
        effects += self._ring(ch, callee, ring_limit(ring_time), answered, failed)
        return result, effects

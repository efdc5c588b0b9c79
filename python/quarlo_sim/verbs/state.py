"""The switch's state: every channel held for the application, their timelines, how a channel
comes and goes, and the helpers the verbs share (state checks, far ends that ring)."""

from __future__ import annotations

import asyncio
import functools
from collections.abc import Callable, Iterable
from typing import Any

from ..channel import ANSWERS, Channel, Deliver, Effect, Frame, Frames, Timeline, Timing, target_outcome
from ..checks import user_of
from ..identities import Identities
from ..protocol import VerbError, event

ANSWERED = ("Up",)
MEDIA = ("Up", "Progress")
Outcome = tuple[Any, list[Effect]]
DEFAULT_RING_TIME = 30


def ring_limit(timeout: int | None) -> float | None:
    """The ring time-out of a verb's "timeout" (seconds; absent: 30; 0: none)."""
    if timeout is None:
        return DEFAULT_RING_TIME
    return timeout or None


class SwitchState:
    """Every channel held for the application; the verbs are added by the classes beside this one."""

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

    # ---- shared by the verbs

    def _require(self, ch: Channel, states: tuple[str, ...], code: str, message: str) -> None:
        if ch.state not in states:
            raise VerbError(code, message.format(ch=ch))

    def _unanswered(self, ch: Channel) -> None:
        if ch.state == "Up":
            raise VerbError("invalid_state", f"channel {ch.id} is already answered")

    def _state(self, ch: Channel, state: str, **extra: Any) -> Effect:
        previous, ch.state = ch.state, state
        return (ch, 0, self._ev(ch, "ChannelStateChange", {"state": state, "previous": previous, **extra}))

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

"""The media verbs: playback, DTMF, recording and WebSocket streams."""

from __future__ import annotations

import base64
import re
from typing import Any

from ..channel import Channel, Effect, Frames
from ..checks import Args, opt_enum, opt_int, opt_str, req_enum, req_int, req_str, user_of
from ..protocol import VerbError
from .state import MEDIA, Outcome, SwitchState

DIGITS = re.compile(r"^[0-9*#A-Da-d]+$")


class MediaVerbs(SwitchState):
    """The verbs that play, send DTMF, record and stream."""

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

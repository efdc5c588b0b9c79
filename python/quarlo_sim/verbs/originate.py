"""The originate verb: a new outbound call for the application."""

from __future__ import annotations

from typing import Any

from ..channel import Channel, Frames
from ..checks import Args, opt_bool, opt_enum, opt_int, opt_str, req_str, string_map
from ..identities import Identities
from ..protocol import VerbError
from .state import Outcome, SwitchState, ring_limit

# How an originated call that was not answered ends: "StasisEnd" reason and Q.850 cause.
CALLEE_FAILURES = {486: ("busy", 17), 480: ("unavailable", 20), 603: ("declined", 21),
                   503: ("failed", 41), 408: ("no_answer", 19)}


class OriginateVerbs(SwitchState):
    """The verb that makes an outbound call."""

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
        media = opt_bool(a, "media")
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
                     vars=dict(variables), headers=dict(headers), anchored=bool(media))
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

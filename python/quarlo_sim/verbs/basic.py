"""The basic verbs: answering, rejecting and ending a call, hold, variables and headers."""

from __future__ import annotations

from ..channel import REASONS, Channel
from ..checks import Args, opt_bool, opt_int, opt_str, req_int, req_str
from ..protocol import VerbError
from .state import ANSWERED, Outcome, SwitchState


class BasicVerbs(SwitchState):
    """The verbs that answer, reject and end a call, hold it, and read or write its variables and headers."""

    def v_answer(self, ch: Channel, a: Args) -> Outcome:
        self._unanswered(ch)
        code = opt_int(a, "code", 100, 299)
        for key in ("reason", "body", "content_type", "profile", "ws_uri"):
            opt_str(a, key)
        anchor = opt_bool(a, "anchor")
        if code is not None and code < 200:
            return None, [self._state(ch, "Progress", code=code)]
        effects = [self._state(ch, "Up", code=code or 200)]
        ch.anchored = bool(anchor)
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

"""The transfer verbs: REFER out and in, a controller's transfer, replacing a peer."""

from __future__ import annotations

import asyncio
from collections.abc import Callable

from ..channel import REASONS, RINGS, Channel, Effect, Frame, Frames, target_outcome
from ..checks import Args, opt_bool, opt_enum, opt_int, opt_str, req_int, req_str, transfer_dial, transfer_target
from ..protocol import VerbError
from .state import ANSWERED, Outcome, SwitchState, ring_limit


class TransferVerbs(SwitchState):
    """The verbs of transfers: refer, accept_refer, reject_refer, complete_refer, replace_peer."""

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

"""The dialing, routing and bridging verbs."""

from __future__ import annotations

from typing import Any

from ..channel import ANSWERS, REASONS, RINGS, Channel, Effect, Frame, Frames, target_outcome
from ..checks import Args, one_address, opt_bool, opt_enum, opt_int, opt_str, req_str, string_map
from ..protocol import VerbError
from .state import ANSWERED, DEFAULT_RING_TIME, Outcome, SwitchState, ring_limit


class DialVerbs(SwitchState):
    """The verbs that dial, route, bridge and unbridge a call."""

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
            if not ch.anchored:
                raise VerbError("invalid_state", "a bridging dial needs the caller's media on the server: "
                                                 "answer with anchor (answer_anchored)")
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

"""The simulated switch: every channel held for the application and what each verb does to it.

``Switch.execute`` checks a command, changes the state at once and returns the reply's
result together with the events it causes. Those effects are queued on per-channel
timelines only after the reply went out, so a reply always precedes its events, and the
events of one channel keep their order.

The state and the verbs live in ``quarlo_sim.verbs``, one module per family of verbs; this
module puts them together, answers "describe" and dispatches each command to its verb.
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from typing import Any

from .channel import Action, Channel, Deliver, Effect, Frame, Timeline, Timing, TraceEntry
from .checks import Args, args_of
from .identities import Identities
from .protocol import PROTOCOL_VERSION, SUBPROTOCOL, VerbError
from .verbs.basic import BasicVerbs
from .verbs.dial import DialVerbs
from .verbs.media import MediaVerbs
from .verbs.originate import OriginateVerbs
from .verbs.state import Outcome
from .verbs.transfer import TransferVerbs

__all__ = ["Action", "Channel", "Effect", "Switch", "Timeline", "Timing", "TraceEntry"]


class Switch(BasicVerbs, MediaVerbs, DialVerbs, TransferVerbs, OriginateVerbs):
    """Every channel held for the application, and the verbs that act on them."""

    def __init__(self, ids: Identities, app: str, timing: Timing, mode: str,
                 deliver: Deliver, tasks: set[asyncio.Task[None]]):
        super().__init__(ids, app, timing, mode, deliver, tasks)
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

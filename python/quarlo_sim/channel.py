"""The channel model: what the simulator knows of one call, its delays and its timeline."""

from __future__ import annotations

import asyncio
from collections import deque
from collections.abc import Awaitable, Callable, Iterable
from dataclasses import dataclass, field
from typing import Any

Frame = dict[str, Any]
Frames = Iterable[Frame] | None
Action = Frame | Callable[[], Frames]
Effect = tuple["Channel | None", float, Action]
Deliver = Callable[["Channel | None", Frame], Awaitable[None]]

# What a simulated far end does, read from its target (a URI, an AoR or a REFER target): the
# first word found anywhere in the target decides. Anything else answers after `answer_delay`.
# "noanswer" rings until the dial's ring time-out; the others fail with their SIP status.
TARGET_OUTCOMES: tuple[tuple[str, int | None], ...] = (
    ("noanswer", None),
    ("busy", 486),
    ("unavailable", 480),
    ("decline", 603),
    ("fail", 503),
)
REASONS = {486: "Busy Here", 480: "Temporarily Unavailable", 487: "Request Terminated",
           404: "Not Found", 403: "Forbidden", 603: "Decline", 503: "Service Unavailable",
           408: "Request Timeout"}
ANSWERS = "answers"
RINGS = "rings"


def target_outcome(target: str) -> int | str:
    """``ANSWERS``, ``RINGS`` (never answers) or the SIP status the target fails with."""
    lowered = target.lower()
    for word, status in TARGET_OUTCOMES:
        if word in lowered:
            return RINGS if status is None else status
    return ANSWERS


@dataclass
class Timing:
    """Delays of simulated happenings, in seconds, and what the callers do.

    The command line has the same defaults (``python3 -m quarlo_sim --help``).
    """

    answer_delay: float = 0.05      # a dialled party, originate or replacement answers
    play_time: float = 0.1          # one playback of an announcement
    transfer_step: float = 0.02     # between transfer progress reports
    dtmf_interval: float = 0.05     # between scripted caller digits
    dtmf_digits: str = ""           # digits every caller presses after being answered
    dtmf_script: tuple[str, ...] = ()  # per caller in turn (cycled): replaces dtmf_digits
    hangup_after: float | None = None  # the caller hangs up this long after "StasisStart"


@dataclass(frozen=True)
class TraceEntry:
    """One line of a call's trace: ``at`` seconds after the simulator started."""

    at: float
    direction: str   # "<-" from the application, "->" to it
    text: str


@dataclass(eq=False)
class Channel:
    """One channel held for the application, and what happened on it.

    ``ended`` turns true when the channel left the application; the channel stays queryable
    through ``Simulator.channels`` with its ``events`` (every frame sent for it, in order),
    ``commands`` (every command that addressed it) and ``trace``.
    """

    id: str
    call_id: str
    sip_call_id: str
    app: str
    direction: str
    payload: dict[str, Any]
    state: str = "Ring"
    vars: dict[str, str] = field(default_factory=dict)
    headers: dict[str, str] = field(default_factory=dict)
    link: Any = None                      # the per-call connection carrying it, if any
    held: bool = False
    anchored: bool = False                # its media runs through the server (answer with "anchor", originate with media)
    bridged_with: str | None = None
    on_peer_hangup: str = "hangup"
    peer_leg: str | None = None
    dial: dict[str, Any] | None = None
    playback: str | None = None
    recordings: dict[str, str] = field(default_factory=dict)
    streams: dict[str, str] = field(default_factory=dict)
    transfer: str | None = None           # an outbound REFER in flight
    pending_refer: dict[str, Any] | None = None     # an inbound REFER waiting for the application
    controller: dict[str, Any] | None = None        # an accepted controller-mode transfer
    replacing: bool = False
    dtmf_digits: str = ""                 # what this caller presses once answered
    ended: bool = False
    end_reason: str | None = None         # the "reason" of its "StasisEnd"
    timers: list[asyncio.TimerHandle] = field(default_factory=list)
    events: list[Frame] = field(default_factory=list)
    commands: list[Frame] = field(default_factory=list)
    trace: list[TraceEntry] = field(default_factory=list)

    def snapshot(self) -> dict[str, Any]:
        return {"channel": self.id, "call_id": self.call_id, "sip_call_id": self.sip_call_id,
                "state": self.state, "vars": dict(self.vars)}

    def header(self, name: str) -> str | None:
        for key, value in self.headers.items():
            if key.lower() == name.lower():
                return value
        return None

    def event_names(self) -> list[str]:
        """The names of the events sent for this channel so far, in order."""
        return [frame["event"] for frame in self.events]

    def format_trace(self) -> str:
        """The call's trace, one line per command, reply and event."""
        lines = [f"{self.id} ({self.direction}, {self.payload.get('from', '?')} -> "
                 f"{self.payload.get('to', '?')})"]
        lines += [f"  {e.at:8.3f}  {e.direction} {e.text}" for e in self.trace]
        return "\n".join(lines)


class Timeline:
    """Delivers one channel's frames in order.

    An action without a delay joins the queue at once; a delayed one joins it when it falls
    due, so a pending announcement or answer holds up nothing else on the channel.
    """

    def __init__(self, channel: Channel | None, deliver: Deliver, tasks: set[asyncio.Task[None]],
                 on_idle: Callable[[Timeline], None]):
        self.channel = channel
        self._deliver = deliver
        self._tasks = tasks
        self._on_idle = on_idle
        self._queue: deque[Action] = deque()
        self._timers: set[asyncio.TimerHandle] = set()
        self._task: asyncio.Task[None] | None = None

    def add(self, delay: float, action: Action) -> None:
        if delay <= 0:
            self._push(action)
            return
        handle: asyncio.TimerHandle | None = None

        def due() -> None:
            if handle is not None:
                self._timers.discard(handle)
            self._push(action)
        handle = asyncio.get_running_loop().call_later(delay, due)
        self._timers.add(handle)

    def cancel_pending(self) -> None:
        """Drops the actions not yet due."""
        for handle in self._timers:
            handle.cancel()
        self._timers.clear()

    @property
    def idle(self) -> bool:
        return not self._queue and not self._timers and self._task is None

    def _push(self, action: Action) -> None:
        self._queue.append(action)
        if self._task is None:
            self._task = asyncio.get_running_loop().create_task(self._run())
            self._tasks.add(self._task)
            self._task.add_done_callback(self._tasks.discard)

    async def _run(self) -> None:
        try:
            while self._queue:
                action = self._queue.popleft()
                frames = action() if callable(action) else [action]
                for frame in frames or ():
                    await self._deliver(self.channel, frame)
        finally:
            self._task = None
            if self.idle:
                self._on_idle(self)

"""quarlo_sim: a stand-alone quarlo server speaking the "quarlo-control.v1" protocol.

It plays the server for an application in both modes: as the control endpoint that an
outbound ``ControlClient`` dials ("outbound"), and as the dialer that connects to an
application's per-call listener once per call ("per_call"). Calls, their events and the
replies to every verb are simulated by a small state machine per channel. Run
``quarlo_sim --help`` (or ``python3 -m quarlo_sim --help``); for pytest, the fixtures of
``quarlo_sim.pytest_plugin`` are registered when the package is installed.

The names below load on first use, so that the pytest plugin costs nothing (and needs no
``websockets``) in a test run that does not use it.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from .protocol import MODES, PROTOCOL_VERSION, SUBPROTOCOL, VerbError, normalise_mode

if TYPE_CHECKING:
    from .channel import TARGET_OUTCOMES, Channel, Timing, TraceEntry
    from .simulator import DialRefused, Fault, Simulator, Stats
    from .testing import HandlerFailed, SimulatedApp

__all__ = ["Channel", "DialRefused", "Fault", "HandlerFailed", "MODES", "PROTOCOL_VERSION", "SUBPROTOCOL",
           "SimulatedApp", "Simulator", "Stats", "TARGET_OUTCOMES", "Timing", "TraceEntry", "VerbError",
           "normalise_mode"]

_LAZY = {"Channel": "channel", "TARGET_OUTCOMES": "channel", "Timing": "channel", "TraceEntry": "channel",
         "DialRefused": "simulator", "Fault": "simulator", "Simulator": "simulator", "Stats": "simulator",
         "HandlerFailed": "testing", "SimulatedApp": "testing"}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'quarlo_sim' has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value

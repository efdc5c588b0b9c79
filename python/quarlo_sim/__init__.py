"""quarlo_sim: a stand-alone quarlo server speaking the "quarlo-control.v1" protocol.

It plays the server for an application in both modes: as the control endpoint that an
outbound ``ControlClient`` dials, and as the dialer that connects to an application's
per-call listener once per call. Calls, their events and the replies to every verb are
simulated by a small state machine per channel. Run ``python3 -m quarlo_sim --help``.
"""

from .calls import Channel, Timing
from .protocol import PROTOCOL_VERSION, SUBPROTOCOL, VerbError
from .simulator import DialRefused, Fault, Simulator, Stats

__all__ = ["Channel", "DialRefused", "Fault", "PROTOCOL_VERSION", "SUBPROTOCOL", "Simulator",
           "Stats", "Timing", "VerbError"]

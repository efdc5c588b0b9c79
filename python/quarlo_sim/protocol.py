"""Wire constants and frame builders of the control protocol."""

from __future__ import annotations

import json
from typing import Any

SUBPROTOCOL = "quarlo-control.v1"
PROTOCOL_VERSION = 1

# The two ways of meeting the application, by the names the API and the command line share.
MODES = ("outbound", "per_call")
MODE_ALIASES = {"per-call": "per_call"}


def normalise_mode(mode: str) -> str:
    """The mode's name: "outbound" or "per_call" ("per-call" is accepted for the latter)."""
    mode = MODE_ALIASES.get(mode, mode)
    if mode not in MODES:
        raise ValueError(f"mode must be one of {', '.join(MODES)} (or per-call), not {mode!r}")
    return mode

ERROR_CODES = frozenset({
    "unauthorized", "forbidden", "not_found", "bad_request", "conflict", "invalid_state",
    "rate_limited", "originate_denied", "unsupported_verb", "unsupported_version",
    "protocol_error", "unavailable",
})


class VerbError(Exception):
    """A command refused with one of the protocol's error codes."""

    def __init__(self, code: str, message: str):
        assert code in ERROR_CODES, code
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message


def encode(obj: Any) -> str:
    """Compact JSON text; non-ASCII characters are written as themselves."""
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def ok(command_id: Any, result: Any = None) -> dict[str, Any]:
    reply: dict[str, Any] = {"id": command_id, "type": "reply", "status": "ok"}
    if result is not None:
        reply["result"] = result
    return reply


def error(command_id: Any, code: str, message: str) -> dict[str, Any]:
    return {"id": command_id, "type": "reply", "status": "error",
            "error": {"code": code, "message": message}}


def event(name: str, channel: str | None = None, payload: Any = None, **fields: Any) -> dict[str, Any]:
    """An event frame; ``channel`` and ``payload`` are left out when ``None``."""
    frame: dict[str, Any] = {"type": "event", "event": name}
    if channel is not None:
        frame["channel"] = channel
    for key, value in fields.items():
        if value is not None:
            frame[key] = value
    if payload is not None:
        frame["payload"] = payload
    return frame

"""Checks of verb arguments: each refuses a bad value with "bad_request" and says which key."""

from __future__ import annotations

from typing import Any

from .protocol import VerbError

Args = dict[str, Any]


def args_of(cmd: Args) -> Args:
    args = cmd.get("args")
    if args is None:
        return {}
    if not isinstance(args, dict):
        raise VerbError("bad_request", "args must be an object")
    return args


def opt_str(args: Args, key: str, required: bool = False) -> str | None:
    value = args.get(key)
    if value is None:
        if required:
            raise VerbError("bad_request", f"missing {key!r}")
        return None
    if not isinstance(value, str):
        raise VerbError("bad_request", f"{key!r} must be a string")
    return value


def opt_int(args: Args, key: str, low: int = 0, high: int = 2**64 - 1, required: bool = False) -> int | None:
    value = args.get(key)
    if value is None:
        if required:
            raise VerbError("bad_request", f"missing {key!r}")
        return None
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise VerbError("bad_request", f"{key!r} must be an integer from {low} to {high}")
    return value


def req_str(args: Args, key: str) -> str:
    value = opt_str(args, key, required=True)
    assert value is not None
    return value


def req_int(args: Args, key: str, low: int = 0, high: int = 2**64 - 1) -> int:
    value = opt_int(args, key, low, high, required=True)
    assert value is not None
    return value


def req_enum(args: Args, key: str, choices: tuple[str, ...]) -> str:
    value = opt_enum(args, key, choices, required=True)
    assert value is not None
    return value


def opt_bool(args: Args, key: str) -> bool | None:
    value = args.get(key)
    if value is not None and not isinstance(value, bool):
        raise VerbError("bad_request", f"{key!r} must be a boolean")
    return value


def opt_enum(args: Args, key: str, choices: tuple[str, ...], required: bool = False) -> str | None:
    value = opt_str(args, key, required)
    if value is not None and value not in choices:
        raise VerbError("bad_request", f"{key!r} must be one of {', '.join(choices)}")
    return value


def string_map(args: Args, key: str) -> dict[str, str]:
    value = args.get(key)
    if value is None:
        return {}
    if not isinstance(value, dict) or not all(isinstance(v, str) for v in value.values()):
        raise VerbError("bad_request", f"{key!r} must be an object of strings")
    return value


def transfer_target(args: Args, required: bool) -> str | None:
    target = args.get("target")
    if target is None and not required:
        return None
    if isinstance(target, str):
        return target
    if isinstance(target, dict) and len(target) == 1 and isinstance(aor := target.get("aor"), str):
        return aor
    raise VerbError("bad_request", "'target' must be a URI string or {\"aor\": ...}")


def transfer_dial(args: Args) -> None:
    for key in ("next_hop", "from", "from_display", "p_asserted_identity", "number_policy", "format"):
        opt_str(args, key)
    string_map(args, "headers")
    opt_enum(args, "privacy", ("allowed", "restricted"))
    opt_enum(args, "format", ("e164", "plain", "international", "national"))
    if "number_policy" in args and "format" in args:
        raise VerbError("bad_request", "number_policy and format exclude each other")


def one_address(target: Args, route: bool) -> bool:
    """A dial target names exactly one of uri and aor; a route target always a uri."""
    has_uri = isinstance(target.get("uri"), str)
    has_aor = "aor" in target
    if route or (has_aor and not isinstance(target["aor"], str)):
        return has_uri and not has_aor
    return has_uri != has_aor


def user_of(uri: str) -> str:
    return uri.split(":", 1)[-1].split("@", 1)[0]


"""The exception ControlError and the mapping of core errors onto it (to_pyerr)."""

import os
import subprocess
import sys

import pytest

import quarlo_control as q


def test_control_error_class():
    cls = q.ControlError
    assert cls.__module__ == "quarlo_control"
    assert cls.__qualname__ == "ControlError"
    assert cls.__bases__ == (Exception,)
    assert cls.__doc__ == (
        "Raised when a control command is rejected (carrying a stable `.code`) "
        "or the connection fails."
    )
    assert set(vars(cls)) == {"__doc__", "__module__", "__weakref__"}


@pytest.mark.parametrize(
    "kind, kwargs, message, code",
    [
        ("rejected", {"text": "not answered", "code": "invalid_state"},
         "control command rejected (InvalidState): not answered", "invalid_state"),
        ("unauthorized", {"status": 401},
         "unauthorized: the control token was rejected (HTTP 401)", None),
        ("unauthorized", {"status": 403},
         "unauthorized: the control token was rejected (HTTP 403)", None),
        ("unauthorized", {"status": 503},
         "unauthorized: the server refused the upgrade (HTTP 503)", None),
        ("handshake", {"text": "bad hello reply"}, "handshake failed: bad hello reply", None),
        ("closed", {}, "control connection is closed", None),
        ("timeout", {"timeout_ms": 10000}, "timed out awaiting a reply after 10s", None),
        ("websocket", {"text": "reset"}, "websocket error: reset", None),
        ("serialization", {"text": "bad"}, "serialization error: bad", None),
        ("configuration", {"text": "cannot bind"}, "configuration error: cannot bind", None),
    ],
)
def test_core_error_kinds_map_to_message_and_code(kind, kwargs, message, code):
    exc = q._to_pyerr_demo(kind, **kwargs)
    assert type(exc) is q.ControlError and isinstance(exc, Exception)
    assert exc.args == (message,) and str(exc) == message
    assert exc.code == code
    assert exc.status == kwargs.get("status")  # the HTTP status of a refused upgrade, else None


@pytest.mark.parametrize(
    "wire, name",
    [
        ("unauthorized", "Unauthorized"), ("forbidden", "Forbidden"), ("not_found", "NotFound"),
        ("bad_request", "BadRequest"), ("conflict", "Conflict"), ("invalid_state", "InvalidState"),
        ("rate_limited", "RateLimited"), ("originate_denied", "OriginateDenied"),
        ("unsupported_verb", "UnsupportedVerb"), ("unsupported_version", "UnsupportedVersion"),
        ("protocol_error", "ProtocolError"), ("unavailable", "Unavailable"),
    ],
)
def test_every_rejection_code_reaches_python_in_wire_form(wire, name):
    exc = q._to_pyerr_demo("rejected", "m", code=wire)
    assert (str(exc), exc.code) == (f"control command rejected ({name}): m", wire)


def test_interpreter_gone_has_no_code_attribute():
    exc = q._to_pyerr_demo("interpreter_gone")
    assert type(exc) is q.ControlError
    assert str(exc) == "the Python interpreter shut down while this command was in flight"
    assert not hasattr(exc, "code") and not hasattr(exc, "status")


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_errors_mapped_after_going_away_get_no_code():
    lines = run_python(
        "import quarlo_control as q\n"
        "print(hasattr(q._to_pyerr_demo('closed'), 'code'))\n"
        "q._mark_interpreter_going_away()\n"
        "q._mark_interpreter_going_away()\n"
        "for kind in ('closed', 'rejected'):\n"
        "    e = q._to_pyerr_demo(kind, 'm', code='not_found')\n"
        "    print(hasattr(e, 'code'), str(e), sep='|')\n"
    )
    assert lines == [
        "True",
        "False|control connection is closed",
        "False|control command rejected (NotFound): m",
    ]

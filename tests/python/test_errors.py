"""The exception ControlError and the mapping of core errors onto it (to_pyerr)."""

import os
import subprocess
import sys

import pytest

import quarlo_control as q
from testhooks import hooks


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
    "kind, kwargs, message, code, cls",
    [
        ("rejected", {"text": "not answered", "code": "invalid_state"},
         "control command rejected (InvalidState): not answered", "invalid_state", "ControlError"),
        ("unauthorized", {"status": 401},
         "unauthorized: the control token was rejected (HTTP 401)", None, "UpgradeRefusedError"),
        ("unauthorized", {"status": 403},
         "unauthorized: the control token was rejected (HTTP 403)", None, "UpgradeRefusedError"),
        ("unauthorized", {"status": 503},
         "unauthorized: the server refused the upgrade (HTTP 503)", None, "UpgradeRefusedError"),
        ("handshake", {"text": "bad hello reply"}, "handshake failed: bad hello reply", None, "ControlError"),
        ("closed", {}, "control connection is closed", None, "ControlConnectionError"),
        ("timeout", {"timeout_ms": 10000}, "timed out awaiting a reply after 10s", None, "ReplyTimeoutError"),
        ("websocket", {"text": "reset"}, "websocket error: reset", None, "ControlConnectionError"),
        ("serialization", {"text": "bad"}, "serialization error: bad", None, "ControlError"),
        ("configuration", {"text": "cannot bind"}, "configuration error: cannot bind", None, "ControlError"),
    ],
)
def test_core_error_kinds_map_to_message_and_code(kind, kwargs, message, code, cls):
    exc = hooks._to_pyerr_demo(kind, **kwargs)
    assert type(exc) is getattr(q, cls) and isinstance(exc, q.ControlError)
    assert exc.args == (message,) and str(exc) == message
    assert exc.code == code
    assert exc.status == kwargs.get("status")  # the HTTP status of a refused upgrade, else None


@pytest.mark.parametrize("cls, builtin", [
    ("ReplyTimeoutError", TimeoutError), ("ControlConnectionError", ConnectionError), ("UpgradeRefusedError", None),
])
def test_failures_can_be_caught_by_kind(cls, builtin):
    sub = getattr(q, cls)
    assert sub.__module__ == "quarlo_control" and sub.__qualname__ == cls
    assert issubclass(sub, q.ControlError) and sub.__doc__
    assert cls in q.__all__
    if builtin is not None:
        assert issubclass(sub, builtin)
    else:
        assert not issubclass(sub, (TimeoutError, ConnectionError))


async def test_a_reply_time_out_is_caught_as_a_timeout_error(fake_server):
    fake_server.silence("slow")
    client = q.ControlClient("demo", "secret", url=fake_server.url, reply_timeout_ms=50)
    try:
        with pytest.raises(TimeoutError) as info:
            await client.command("slow")
        assert isinstance(info.value, q.ControlError) and info.value.code is None
        client.shutdown()
        with pytest.raises(ConnectionError, match="^control connection is closed$"):
            await client.command("after")
    finally:
        client.close()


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
    exc = hooks._to_pyerr_demo("rejected", "m", code=wire)
    assert (str(exc), exc.code) == (f"control command rejected ({name}): m", wire)


def test_interpreter_gone_has_no_code_attribute():
    exc = hooks._to_pyerr_demo("interpreter_gone")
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
        "from testhooks import hooks\n"
        "print(hasattr(hooks._to_pyerr_demo('closed'), 'code'))\n"
        "q._mark_interpreter_going_away()\n"
        "q._mark_interpreter_going_away()\n"
        "for kind in ('closed', 'rejected'):\n"
        "    e = hooks._to_pyerr_demo(kind, 'm', code='not_found')\n"
        "    print(hasattr(e, 'code'), str(e), sep='|')\n"
    )
    assert lines == [
        "True",
        "False|control connection is closed",
        "False|control command rejected (NotFound): m",
    ]

"""Every method's text signature names exactly the parameters its argument parser accepts.

The signature is read with inspect.signature; the parser is asked directly: too many arguments
give its parameter count ("takes at most N arguments"), one too many positional arguments its
positional count, the i-th positional one given by position and by name its position, and a
call naming a parameter with a value no converter takes is refused by the conversion, never as
an unknown, missing or doubled argument."""

import inspect
import re

import pytest

import quarlo_control as qc


class Unconvertible:
    """Refused by every converter: not a str, number, bool, sequence, dict or JSON value."""


PARSE_ERRORS = ("unexpected keyword argument", "missing required argument", "given by name",
                "invalid keyword argument", "takes no keyword arguments")


def public_methods(obj):
    for name in dir(type(obj) if not isinstance(obj, type) else obj):
        if not name.startswith("_"):
            member = getattr(obj, name)
            if callable(member) and not isinstance(member, type):
                yield name, member


def parser_count(function):
    """How many arguments the parser takes, as its refusal of 200 of them says, and whether it is
    an ArgSpec's (not a method without parameters or of a single positional one)."""
    with pytest.raises(TypeError) as raised:
        function(*[Unconvertible()] * 200)
    message = str(raised.value)
    if message.endswith("takes no arguments (200 given)"):  # METH_NOARGS
        return 0, False
    if message.endswith("takes exactly one argument (200 given)"):  # METH_O
        return 1, False
    return int(re.search(r"takes at most (\d+) arguments? \(200 given\)$", message).group(1)), True


def check(function, label):
    parameters = list(inspect.signature(function).parameters.values())
    names = [p.name for p in parameters]
    count, parsed = parser_count(function)
    assert count == len(names), f"{label}: the parser's count differs from {names}"
    if not parsed:
        return
    # One positional argument more than the signature has is refused for that reason alone.
    positional = [p for p in parameters if p.kind is p.POSITIONAL_OR_KEYWORD]
    if len(positional) < len(names):
        with pytest.raises(TypeError) as raised:
            function(*[Unconvertible()] * (len(positional) + 1))
        if not positional:
            expected = "takes no positional arguments"
        else:
            bound = "exactly" if all(p.default is p.empty for p in positional) else "at most"
            expected = f"takes {bound} {len(positional)} positional argument"
        assert expected in str(raised.value), f"{label}: {raised.value}"
    # The positional ones in the parser's order: a required one is the one missing after those
    # before it; an optional one given by position and by name is a clash (where one argument
    # more fits; the names being the same, the last one follows).
    required_keyword = {p.name: Unconvertible() for p in parameters
                        if p.kind is p.KEYWORD_ONLY and p.default is p.empty}
    for i, p in enumerate(positional):
        if p.default is p.empty:
            with pytest.raises(TypeError) as raised:
                function(*[Unconvertible()] * i)
            expected = f"missing required argument '{p.name}' (pos {i + 1})"
        elif i + 2 + len(required_keyword) <= count:
            with pytest.raises(TypeError) as raised:
                function(*[Unconvertible()] * (i + 1), **(required_keyword | {p.name: Unconvertible()}))
            expected = f"given by name ('{p.name}') and position ({i + 1})"
        else:
            continue
        assert str(raised.value).endswith(expected), f"{label}: {raised.value}"
    # Each name is the parser's: given with every required one, the conversion refuses it.
    required = {p.name: Unconvertible() for p in parameters if p.default is p.empty}
    for name in names:
        try:
            result = function(**(required | {name: Unconvertible()}))
        except (TypeError, ValueError, OverflowError) as error:
            assert not any(e in str(error) for e in PARSE_ERRORS), f"{label}({name}=...): {error}"
        else:
            if hasattr(result, "cancel"):
                result.cancel()


def module_callables():
    client = qc.ControlClient("demo", "secret")
    server = qc.ControlServer("demo", "secret", bind="127.0.0.1:0")
    found = [(f"ControlClient.{n}", m) for n, m in public_methods(client)]
    found += [(f"ControlServer.{n}", m) for n, m in public_methods(server)]
    found += [("ControlClient", qc.ControlClient), ("ControlServer", qc.ControlServer)]
    found += [(n, getattr(qc, n)) for n in dir(qc)
              if not n.startswith("_") and callable(getattr(qc, n)) and not isinstance(getattr(qc, n), type)]
    return found


# The constructors take by position only the arguments they were first documented with; every
# argument added since (keepalive and later) is keyword-only.
@pytest.mark.parametrize("cls, documented, surplus", [
    (qc.ControlClient, ["app", "token", "url", "protocol", "reply_timeout_ms", "reconnect_backoff_ms"],
     ("demo", "secret", "ws://127.0.0.1:9/", 1, 1, 1, 1)),
    (qc.ControlServer, ["app", "token", "bind", "reply_timeout_ms"], ("demo", "secret", "127.0.0.1:0", 1, 1)),
], ids=["ControlClient", "ControlServer"])
def test_constructor_arguments_beyond_the_documented_ones_are_keyword_only(cls, documented, surplus):
    parameters = inspect.signature(cls).parameters.values()
    assert [p.name for p in parameters if p.kind is p.POSITIONAL_OR_KEYWORD] == documented
    assert all(p.kind is p.KEYWORD_ONLY for p in parameters if p.name not in documented)
    with pytest.raises(TypeError) as raised:
        cls(*surplus)
    assert str(raised.value) == (
        f"{cls.__name__}() takes at most {len(documented)} positional arguments ({len(surplus)} given)")
    with pytest.raises(TypeError):
        cls("a", "t", "u", 1, 1, 1, 1)
    cls(*surplus[:-1], ping_interval_ms=1, ping_timeout_ms=1)


def test_module_signatures_name_what_the_parsers_accept():
    found = module_callables()
    labels = [label for label, _ in found]
    # The ones parsed by a parameter list are among them.
    assert {"ControlClient", "ControlServer", "ControlClient.originate", "ControlClient.command",
            "is_transfer_final", "transfer_outcome", "enable_logging"} <= set(labels)
    for label, function in found:
        check(function, label)


async def test_call_signatures_name_what_the_parsers_accept(env):  # noqa: F811
    methods = list(public_methods(env.call))
    assert {"accept_refer", "replace_peer", "dial", "play", "stream_start", "drop"} <= {n for n, _ in methods}
    for name, method in methods:
        check(method, f"Call.{name}")

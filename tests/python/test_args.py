"""The argument layer: CPython's parser messages and the conversion texts and notes."""

import inspect
import operator

import pytest

import quarlo_control as q
from testhooks import hooks

# _parse_demo(verb, code=None, *, ban=False) has the shape of the built-in
# int.from_bytes(bytes, byteorder='big', *, signed=False), whose arguments Argument Clinic
# parses: every parse error must read the same, names swapped.
OURS_TO_BUILTIN = {"verb": "bytes", "code": "byteorder", "ban": "signed"}


# The tuple/dict convention (constructors) must fail the same way as vectorcall.
PARSERS = [hooks._parse_demo, hooks._parse_demo_tuple]


def builtin_message(name, args, kwargs):
    kwargs = {OURS_TO_BUILTIN.get(k, k): v for k, v in kwargs.items()}
    with pytest.raises(TypeError) as raised:
        int.from_bytes(*args, **kwargs)
    message = str(raised.value).replace("from_bytes()", f"{name}()")
    for ours, theirs in OURS_TO_BUILTIN.items():
        message = message.replace(f"'{theirs}'", f"'{ours}'")
    return message


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, "_parse_demo() missing required argument 'verb' (pos 1)"),
        ((), {"code": 1}, "_parse_demo() missing required argument 'verb' (pos 1)"),
        ((1, 2, 3), {}, "_parse_demo() takes at most 2 positional arguments (3 given)"),
        ((1, 2, 3, 4), {}, "_parse_demo() takes at most 3 arguments (4 given)"),
        ((1, 2, 3), {"ban": 1}, "_parse_demo() takes at most 3 arguments (4 given)"),
        ((), {"verb": 1, "code": 2, "ban": 3, "zzz": 4},
         "_parse_demo() takes at most 3 keyword arguments (4 given)"),
        ((1,), {"verb": 2}, "argument for _parse_demo() given by name ('verb') and position (1)"),
        ((1, 2), {"code": 3}, "argument for _parse_demo() given by name ('code') and position (2)"),
        ((1,), {"zzz": 1}, "_parse_demo() got an unexpected keyword argument 'zzz'"),
        ((1,), {"ban": True, "qqq": 1}, "_parse_demo() got an unexpected keyword argument 'qqq'"),
    ],
)
@pytest.mark.parametrize("parse", PARSERS)
def test_parse_errors_read_like_argument_clinic(parse, args, kwargs, expected):
    with pytest.raises(TypeError) as raised:
        parse(*args, **kwargs)
    expected = expected.replace("_parse_demo()", f"{parse.__name__}()")
    assert str(raised.value) == expected == builtin_message(parse.__name__, args, kwargs)
    assert not getattr(raised.value, "__notes__", None)


@pytest.mark.parametrize(
    "typed", ["bann", "Ban", "BAN", "cod", "coed", "cdoe", "vreb", "verbs", "VERB", "c0de", "b",
              "banana", "xyz", "codexx"]
)
@pytest.mark.parametrize("parse", PARSERS)
def test_unexpected_keyword_suggestions_match_cpython(parse, typed):
    _suggestions = pytest.importorskip("_suggestions")
    suggestion = _suggestions._generate_suggestions(["verb", "code", "ban"], typed)
    expected = f"{parse.__name__}() got an unexpected keyword argument '{typed}'"
    if suggestion:
        expected += f". Did you mean '{suggestion}'?"
    with pytest.raises(TypeError) as raised:
        parse("x", **{typed: 1})
    assert str(raised.value) == expected


@pytest.mark.parametrize(
    "args, kwargs, result",
    [
        (("answer",), {}, ("answer", None, False)),
        (("answer", 486), {}, ("answer", 486, False)),
        (("answer", None), {"ban": True}, ("answer", None, True)),
        ((), {"ban": False, "code": 0, "verb": "x"}, ("x", 0, False)),
    ],
)
@pytest.mark.parametrize("parse", PARSERS)
def test_arguments_by_position_and_keyword(parse, args, kwargs, result):
    assert parse(*args, **kwargs) == result


@pytest.mark.parametrize(
    "function, signature",
    [
        (hooks._parse_demo, "(verb, code=None, *, ban=False)"),
        (q._mark_interpreter_going_away, "()"),
    ],
)
def test_docstrings_carry_the_text_signature(function, signature):
    assert str(inspect.signature(function)) == signature


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def numpy_bool_class(name):
    return type(name, (), {"__module__": "numpy", "__bool__": lambda self: self.truth})


NumpyBool = numpy_bool_class("bool")
NumpyBoolUnderscore = numpy_bool_class("bool_")


def numpy_bool(cls, truth):
    value = cls()
    value.truth = truth
    return value


class Text(str):
    pass


@pytest.mark.parametrize(
    "kind, value, result",
    [
        ("str", "abc", "abc"),
        ("str", Text("sub"), "sub"),
        ("str", "é😀\x00", "é😀\x00"),
        ("optional_str", None, None),
        ("optional_str", "x", "x"),
        ("bool", True, True),
        ("bool", False, False),
        ("bool", numpy_bool(NumpyBool, True), True),
        ("bool", numpy_bool(NumpyBoolUnderscore, False), False),
        ("u16", 0, 0),
        ("u16", 65535, 65535),
        ("u16", True, 1),
        ("u16", Index(486), 486),
        ("optional_u16", None, None),
        ("optional_u16", 5, 5),
        ("u32", 2**32 - 1, 2**32 - 1),
        ("u64", 2**64 - 1, 2**64 - 1),
        ("u64", 2**63, 2**63),
        ("i64", -(2**63), -(2**63)),
        ("i64", 2**63 - 1, 2**63 - 1),
    ],
)
def test_conversions_accept(kind, value, result):
    converted = hooks._convert_demo(kind, value)
    assert converted == result and type(converted) is type(result)


TOO_SMALL = "number too small to fit in target type"
TOO_LARGE = "number too large to fit in target type"


@pytest.mark.parametrize(
    "kind, value, error, message",
    [
        ("str", 1, TypeError, "'int' object is not an instance of 'str'"),
        ("str", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
        ("str", None, TypeError, "'None' is not an instance of 'str'"),
        ("str", "\ud800", UnicodeEncodeError, None),
        ("optional_str", 1.5, TypeError, "'float' object is not an instance of 'str'"),
        ("bool", 1, TypeError, "'int' object is not an instance of 'bool'"),
        ("bool", None, TypeError, "'NoneType' object is not an instance of 'bool'"),
        ("bool", "True", TypeError, "'str' object is not an instance of 'bool'"),
        ("u16", -1, OverflowError, TOO_SMALL),
        ("u16", 65536, OverflowError, TOO_LARGE),
        ("u16", 70000, OverflowError, TOO_LARGE),
        ("u16", 2**64, OverflowError, None),
        ("u16", -(2**64), OverflowError, None),
        ("u16", "486", TypeError, None),
        ("u16", 486.0, TypeError, None),
        ("u16", None, TypeError, None),
        ("optional_u16", -1, OverflowError, TOO_SMALL),
        ("u32", 2**32, OverflowError, TOO_LARGE),
        ("u64", -1, OverflowError, TOO_SMALL),
        ("u64", 2**64, OverflowError, None),
        ("i64", 2**63, OverflowError, None),
        ("i64", -(2**63) - 1, OverflowError, None),
    ],
)
def test_conversion_failures_carry_the_text_and_the_note(kind, value, error, message):
    with pytest.raises(error) as raised:
        hooks._convert_demo(kind, value)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message
    assert raised.value.__notes__ == ["while processing 'value'"]


def test_interpreter_integer_errors_are_its_own():
    with pytest.raises(TypeError) as ours:
        hooks._convert_demo("u16", "486")
    with pytest.raises(TypeError) as theirs:
        operator.index("486")
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize(
    "args, kwargs, name, error",
    [
        ((None,), {}, "verb", TypeError),
        (("x", 70000), {}, "code", OverflowError),
        (("x", -1), {}, "code", OverflowError),
        (("x", "486"), {}, "code", TypeError),
        (("x",), {"ban": 1}, "ban", TypeError),
    ],
)
def test_note_names_the_failing_parameter(args, kwargs, name, error):
    with pytest.raises(error) as raised:
        hooks._parse_demo(*args, **kwargs)
    assert raised.value.__notes__ == [f"while processing '{name}'"]

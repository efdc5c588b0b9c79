"""JSON values to Python (json_to_py) and optional Python arguments to JSON (optional_json)."""

import json
import math
import sys

import pytest
from hypothesis import given, settings, strategies as st

from testhooks import hooks


def assert_identical(a, b):
    """Equal, with the same types all the way down, floats bit for bit, dicts in the same order."""
    assert type(a) is type(b), (a, b)
    if isinstance(a, float):
        assert repr(a) == repr(b) and math.copysign(1, a) == math.copysign(1, b)
    elif isinstance(a, list):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_identical(x, y)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for x, y in zip(a.values(), b.values()):
            assert_identical(x, y)
    else:
        assert a == b


# JSON text as it may come from the wire, and the Python object it must become.
TEXTS = [
    ("null", None),
    ("true", True),
    ("false", False),
    ("0", 0),
    ("-0", 0),
    ("9223372036854775807", 2**63 - 1),
    ("-9223372036854775808", -(2**63)),
    ("18446744073709551615", 2**64 - 1),
    # Integers beyond 64 bits are held as doubles by the core: they arrive as floats.
    ("18446744073709551616", 1.8446744073709552e19),
    ("-9223372036854775809", -9.223372036854776e18),
    ("123456789012345678901234567890", 1.2345678901234568e29),
    ("1.0", 1.0),
    ("-0.0", -0.0),
    ("0.1", 0.1),
    ("1E2", 100.0),
    ("1e300", 1e300),
    ("5e-324", 5e-324),
    ("2.2250738585072014e-308", 2.2250738585072014e-308),
    ("1.7976931348623157e308", 1.7976931348623157e308),
    ("123456789.123456789", 123456789.12345679),
    ('"caf\\u00e9 \\ud83d\\ude00 \u2028 \u00e9"', "café 😀 \u2028 é"),
    ('"nul\\u0000 \\"q\\" \\\\ \\/"', 'nul\x00 "q" \\ /'),
    ("[]", []),
    ("{}", {}),
    ('{"b": 1, "a": [true, null, 1.5]}', {"a": [True, None, 1.5], "b": 1}),
    ('{"b": 1, "B": 2, "é": 3, "": 4, "a": 5}', {"": 4, "B": 2, "a": 5, "b": 1, "é": 3}),
    ('{"k": 1, "k": 2}', {"k": 2}),
]


@pytest.mark.parametrize("text, expected", TEXTS)
def test_wire_text_converts_to_loads_types_with_both_paths(text, expected):
    direct = hooks._json_from_text(text)
    via_text = hooks._json_from_text(text, via_text=True)
    assert_identical(direct, via_text)
    assert_identical(direct, expected)


def test_deep_nesting_at_the_limit_converts_and_beyond_it_is_refused():
    value = hooks._json_from_text("[" * 128 + "]" * 128)
    for _ in range(127):
        (value,) = value
    assert value == []
    with pytest.raises(ValueError):
        hooks._json_from_text("[" * 129 + "]" * 129)


def test_each_conversion_builds_new_objects():
    text = '{"a": [1, {"b": 2}]}'
    first, second = hooks._json_from_text(text), hooks._json_from_text(text)
    assert first == second and first is not second and first["a"] is not second["a"]


def test_keys_past_the_cache_convert_like_the_rest():
    # Short keys come from a shared cache of limited size; longer ones, and any once it is full,
    # are made afresh. Converted twice, so the second pass reads what the first one cached.
    obj = {f"k{i}": i for i in range(1500)}
    obj["x" * 40] = [{"kind": "a"}]
    text = json.dumps(obj)
    for _ in range(2):
        direct = hooks._json_from_text(text)
        assert_identical(direct, hooks._json_from_text(text, via_text=True))
        assert_identical(direct, dict(sorted(json.loads(text).items())))


# Python arguments through optional_json and back through json_to_py.
ROUNDTRIPS = [
    (None, None),
    ([None], [None]),
    ({"b": 1, "a": [True, None, 1.5]}, {"a": [True, None, 1.5], "b": 1}),
    ({1: "x"}, {"1": "x"}),
    ({1.5: 0, True: 1, None: 2}, {"1.5": 0, "null": 2, "true": 1}),
    ({1: "first", "1": "second"}, {"1": "second"}),
    ((1, 2), [1, 2]),
    ([2**64 - 1, -(2**63)], [2**64 - 1, -(2**63)]),
    ([2**64, -(2**63) - 1], [1.8446744073709552e19, -9.223372036854776e18]),
    ([0.1, -0.0, 1e-310], [0.1, -0.0, 1e-310]),
    ("é\x00\u2028😀", "é\x00\u2028😀"),
]


@pytest.mark.parametrize("obj, expected", ROUNDTRIPS)
def test_arguments_roundtrip_as_dumps_and_loads_see_them(obj, expected):
    direct = hooks._json_roundtrip(obj)
    assert_identical(direct, hooks._json_roundtrip(obj, via_text=True))
    assert_identical(direct, expected)


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize(
    "obj, error",
    [
        (b"x", TypeError),
        (bytearray(b"x"), TypeError),
        ({1, 2}, TypeError),
        (object(), TypeError),
        ({(1,): 2}, TypeError),
        (float("nan"), ValueError),
        ([float("inf")], ValueError),
        ({"x": float("-inf")}, ValueError),
        (10**400, ValueError),
        ("\ud800", ValueError),
        (nested(129), ValueError),
        (nested(sys.getrecursionlimit() * 100), RecursionError),
    ],
)
def test_arguments_dumps_refuses_or_the_reader_refuses(obj, error):
    with pytest.raises(error):
        hooks._json_roundtrip(obj)


def test_unsupported_type_raises_the_dumps_error_itself():
    with pytest.raises(TypeError) as raised:
        hooks._json_roundtrip(b"x")
    with pytest.raises(TypeError) as expected:
        json.dumps(b"x")
    assert str(raised.value) == str(expected.value)


# Values json.dumps accepts, with integers up to 2**200 so some exceed 64 bits.
json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**200), max_value=2**200)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(),
    lambda children: st.lists(children, max_size=5)
    | st.dictionaries(st.text(max_size=8), children, max_size=5),
    max_leaves=30,
)


def model(value):
    """What the core's value model makes of a Python value: ints beyond 64 bits become floats,
    object keys sorted."""
    if isinstance(value, bool) or value is None or isinstance(value, (str, float)):
        return value
    if isinstance(value, int):
        return value if -(2**63) <= value < 2**64 else float(value)
    if isinstance(value, list):
        return [model(v) for v in value]
    return {k: model(value[k]) for k in sorted(value)}


@settings(max_examples=300, deadline=None)
@given(json_values)
def test_direct_and_text_paths_are_identical(value):
    direct = hooks._json_roundtrip(value)
    assert_identical(direct, hooks._json_roundtrip(value, via_text=True))
    assert_identical(direct, model(value) if value is not None else None)

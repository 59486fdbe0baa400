"""The engine's own conversions of a number, an index and a sequence length,
compared with CPython's on the same objects.

The engine converts what Python code returns (a `__float__`, `__index__` or
`__len__` result) itself, so that it can hold those objects, and means to
accept the same types, give the same values and raise the same exceptions,
messages and DeprecationWarnings as CPython's `PyFloat_AsDouble`,
`PyNumber_Index` and length slot. Each case runs one object through a public
engine entry and through CPython's own operation and compares the outcomes:
a CPython release that changes a rule or a message fails here.

- a number: `ParameterLog.append`'s old value, read back from `snapshot()`,
  against `math.ldexp(x, 0)` (its `x` is converted by `PyFloat_AsDouble`)
  and `math.isfinite(x)`;
- an index: `ParameterLog.append`'s tick against `operator.index`;
- a length: `HistoryStore`'s dimensions, whose length is stated in the
  refusal of any length but 4, against `len`.

The engine prefixes a `TypeError` of an argument with "argument '<name>': ";
the comparison requires that prefix and then the same message.
"""
import decimal
import functools
import math
import operator
import re
import struct
import warnings
from fractions import Fraction

import numpy as np
import pytest

import _vessa_core as core

# ---------------------------------------------------------------------------
# Outcomes


def outcome(convert, obj, warning_filter):
    """What `convert(obj)` gives under `warning_filter` ("always" records
    warnings, "error" raises them): ("value", v) or ("raised", type, message),
    and the warnings as (category, message)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(warning_filter)
        try:
            result = ("value", convert(obj))
        except Exception as e:
            result = ("raised", type(e), str(e))
    return result, [(w.category, str(w.message)) for w in caught]


def same_outcome(engine, cpython, argument, compare_values=lambda a, b: a == b):
    """Asserts that the engine's outcome matches CPython's."""
    (mine, my_warnings), (theirs, their_warnings) = engine, cpython
    assert my_warnings == their_warnings
    assert mine[0] == theirs[0], (mine, theirs)
    if mine[0] == "value":
        assert compare_values(mine[1], theirs[1]), (mine, theirs)
        return
    assert mine[1] is theirs[1], (mine, theirs)
    message = mine[2]
    if mine[1] is TypeError:
        prefix = f"argument '{argument}': "
        assert message.startswith(prefix), message
        message = message[len(prefix):]
    assert message == theirs[2]


WARNING_FILTERS = ["always", "error"]

# ---------------------------------------------------------------------------
# Odd objects


class Raised(Exception):
    pass


class Named:
    """Shown by its class name (the test ids stay the same from run to run)."""

    def __repr__(self):
        return type(self).__name__


class FloatSub(float):
    pass


class IntSub(int):
    pass


class Returns:
    """`__float__` returns what is given."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"{type(self).__name__}({self.value!r})"


class ReturnsIndex(Returns):
    """`__float__` and `__index__` return what is given."""

    def __index__(self):
        return self.value


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"IndexOnly({self.value!r})"


class FloatRaises(Named):
    def __float__(self):
        raise Raised("from __float__")


class IndexRaises(Named):
    def __index__(self):
        raise Raised("from __index__")


class FloatIsNone(Named):
    __float__ = None


class IndexIsNone(Named):
    __index__ = None


class IntSubWithFloat(int):
    def __float__(self):
        return 2.5


class FloatSubWithFloat(float):
    def __float__(self):
        return 9.0


class FloatAndIndex(Named):
    def __float__(self):
        return 1.25

    def __index__(self):
        return 7


class StrSub(str):
    pass


class Opaque(Named):
    pass


D = decimal.Decimal

NUMBERS = [
    1.5, -0.0, float("nan"), float("-inf"), 5e-324, FloatSub(0.25), FloatSubWithFloat(3.0),
    0, -3, True, 2**53 + 1, -(2**1023), 2**1024, IntSub(-8), IntSubWithFloat(4),
    np.float64(2.5), np.float32(0.1), np.float16(-1.5), np.longdouble("0.1"), np.int64(-7),
    np.int8(-3), np.uint64(2**64 - 1), np.bool_(True), np.complex128(1 + 2j), np.array(2.0),
    np.array([3.0]), np.array([1.0, 2.0]), np.array(5, dtype=np.int16),
    D("1.1"), D("-2.5e-400"), D("1e400"), D("NaN"), D("sNaN"), D("-Infinity"),
    Fraction(1, 3), Fraction(10**400, 3), Fraction(-1, 10**400),
    complex(1, 0), "1.5", StrSub("2"), b"1", None, Opaque(), [1.0],
    Returns(2.0), Returns(3), Returns(FloatSub(4.5)), Returns("x"), Returns(None),
    Returns(np.float64(6.5)), Returns(True), FloatRaises(), FloatIsNone(), FloatAndIndex(),
    IndexOnly(5), IndexOnly(-(2**80)), IndexOnly(2**1100), IndexOnly(IntSub(3)),
    IndexOnly(True), IndexOnly(4.0), IndexOnly(np.int64(2)), IndexRaises(), IndexIsNone(),
]

INDEXES = [
    0, -5, 2**62, -(2**63), True, IntSub(12), np.int64(5), np.uint8(200), np.int32(-9),
    np.bool_(True), np.array(3), np.array([3]), np.float64(1.0), 1.0, FloatSub(2.0),
    D(3), Fraction(3, 1), "3", b"3", None, complex(1, 0), Opaque(),
    IndexOnly(9), IndexOnly(-(2**63)), IndexOnly(IntSub(3)), IndexOnly(False), IndexOnly("4"),
    IndexOnly(4.0), IndexOnly(np.int64(2)), IndexOnly(None), IndexRaises(), IndexIsNone(),
    FloatAndIndex(), Returns(1.0), ReturnsIndex(6), ReturnsIndex(IntSub(6)),
]


def short_repr(obj):
    text = repr(obj)
    return text if len(text) <= 40 else text[:37] + "..."


def float_bits(a, b):
    """Equal as doubles, bit for bit (NaN and -0.0 included)."""
    return struct.pack("<d", a) == struct.pack("<d", b)


# ---------------------------------------------------------------------------
# A number


# A row whose old and new values are equal is not kept: the other value is
# none that the tables convert to.
OTHER_VALUE = -123.25


def engine_number(obj):
    log = core.ParameterLog()
    log.append((0, "p", obj, OTHER_VALUE))
    (_, _, old, _), = log.snapshot()
    return old


@pytest.mark.parametrize("warning_filter", WARNING_FILTERS)
@pytest.mark.parametrize("obj", NUMBERS, ids=short_repr)
def test_a_number_converts_as_cpython_converts_it(obj, warning_filter):
    engine = outcome(engine_number, obj, warning_filter)
    same_outcome(engine, outcome(lambda o: math.ldexp(o, 0), obj, warning_filter), "row",
                 float_bits)
    # math.isfinite converts as ldexp does; its answer is the value's.
    finite = outcome(math.isfinite, obj, warning_filter)
    if engine[0][0] == "value":
        assert finite == (("value", math.isfinite(engine[0][1])), engine[1])
    else:
        same_outcome(engine, finite, "row")


# ---------------------------------------------------------------------------
# An index


def engine_index(obj):
    log = core.ParameterLog()
    log.append((obj, "p", 0.0, OTHER_VALUE))
    (tick, _, _, _), = log.snapshot()
    return tick


def same_int(a, b):
    return type(a) is int and a == b


@pytest.mark.parametrize("warning_filter", WARNING_FILTERS)
@pytest.mark.parametrize("obj", INDEXES, ids=short_repr)
def test_an_index_converts_as_cpython_converts_it(obj, warning_filter):
    same_outcome(outcome(engine_index, obj, warning_filter),
                 outcome(operator.index, obj, warning_filter), "row", same_int)


# ---------------------------------------------------------------------------
# A length


class Items:
    """A sequence whose items cannot be read: an engine call that gets past
    the length reads item 0 next and fails with this class's own error."""

    def __getitem__(self, i):
        raise LookupError("item read")


def with_len(len_attribute, base=Items):
    return type(f"Len{base.__name__}", (base,), {"__len__": len_attribute})()


class CallableLen(Named):
    """A `__len__` that is no function and binds to nothing: called bare."""

    def __call__(self, *args):
        return 3 + len(args)


def sized(value):
    return lambda self: value


def len_raises(self):
    raise Raised("from __len__")


class ListSub(list):
    pass


LENGTHS = [pytest.param(obj, id=name) for name, obj in [
    ("3", with_len(sized(3))), ("0", with_len(sized(0))), ("4", with_len(sized(4))),
    ("True", with_len(sized(True))), ("int-subclass", with_len(sized(IntSub(5)))),
    ("numpy-int", with_len(sized(np.int64(6)))), ("index", with_len(sized(IndexOnly(7)))),
    ("index-gives-int-subclass", with_len(sized(IndexOnly(IntSub(2))))),
    ("index-gives-str", with_len(sized(IndexOnly("2")))), ("-1", with_len(sized(-1))),
    ("-2**70", with_len(sized(-(2**70)))), ("2**63-1", with_len(sized(2**63 - 1))),
    ("2**63", with_len(sized(2**63))), ("float", with_len(sized(3.0))),
    ("str", with_len(sized("3"))), ("None", with_len(sized(None))),
    ("numpy-float", with_len(sized(np.float64(3.0)))), ("raises", with_len(len_raises)),
    ("len-is-None", with_len(None)), ("staticmethod", with_len(staticmethod(lambda: 2))),
    ("classmethod", with_len(classmethod(lambda cls: 5))),
    ("callable-instance", with_len(CallableLen())), ("builtin-len", with_len(len)),
    ("partial", with_len(functools.partial(sized(8)))),
    ("property", with_len(property(lambda self: sized(9)))),
    ("list-subclass-len", with_len(sized(2), base=ListSub)),
    ("list-subclass", ListSub([1.0, 2.0])), ("list", [1, 2]), ("tuple", (1, 2, 3, 4, 5)),
    ("range", range(7)), ("str-itself", "abc"), ("array", np.zeros(3)),
    ("array-2d", np.zeros((2, 5))),
]]

STATED_LENGTH = re.compile(r"^expected a sequence of length 4 \(got (\d+)\)$")


def engine_length(obj):
    try:
        core.HistoryStore(1, obj, True, None)
    except ValueError as e:
        m = STATED_LENGTH.match(str(e))
        if not m:
            raise
        return int(m.group(1))
    except LookupError as e:
        if str(e) != "item read":
            raise
    return 4  # the items were read: the length was 4


@pytest.mark.parametrize("warning_filter", WARNING_FILTERS)
@pytest.mark.parametrize("obj", LENGTHS)
def test_a_length_is_taken_as_cpython_takes_it(obj, warning_filter):
    same_outcome(outcome(engine_length, obj, warning_filter),
                 outcome(len, obj, warning_filter), "dimensions")


def test_the_table_meets_every_kind_of_outcome():
    # The comparison above is only as strong as its table: each conversion
    # meets values, each kind of refusal and a DeprecationWarning.
    kinds = {}
    for name, convert, objs in [("number", lambda o: math.ldexp(o, 0), NUMBERS),
                                ("index", operator.index, INDEXES),
                                ("length", len, [p.values[0] for p in LENGTHS])]:
        seen = set()
        for obj in objs:
            (result, caught) = outcome(convert, obj, "always")
            seen.add(result[1].__name__ if result[0] == "raised" else "value")
            seen.update(category.__name__ for category, _ in caught)
        kinds[name] = seen
    assert {"value", "TypeError", "OverflowError", "Raised",
            "DeprecationWarning"} <= kinds["number"]
    assert {"value", "TypeError", "Raised", "DeprecationWarning"} <= kinds["index"]
    assert {"value", "TypeError", "ValueError", "OverflowError", "Raised",
            "DeprecationWarning"} <= kinds["length"]

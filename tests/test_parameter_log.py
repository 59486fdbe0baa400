"""ParameterLog: change rules, marks and rollback, snapshot and details."""
import math
import os

import numpy as np
import pytest

import _vessa_core as core


@pytest.fixture
def log():
    return core.ParameterLog()


def test_class_properties():
    cls = core.ParameterLog
    assert cls.__text_signature__ == "()"
    assert cls.__module__ == "builtins"
    assert cls.__doc__.endswith(
        "Native append-only parameter timeline, truncated by checkpoint cursors.")
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        cls(1)
    with pytest.raises(TypeError):
        len(cls())
    assert core.__all__.index("ParameterLog") == 1
    assert cls.append_value.__text_signature__ == "($self, tick, name, old, new, event, deme)"
    assert cls.mark.__doc__.startswith("Mark a callback transaction")


# ---------------------------------------------------------------------------
# Plain entries


@pytest.mark.parametrize(
    "old, new, stored",
    [
        (0.5, 0.5, False),
        (0.0, -0.0, False),
        (1.0, 2.0, True),
        (math.nan, math.nan, True),
        (1.0, math.nan, True),
        (math.inf, math.inf, False),
        (3, 3.0, False),  # the float protocol makes both 3.0
    ],
)
def test_plain_change_rule(log, old, new, stored):
    log.append((1, "x", old, new))
    log.append_detail((1, "x", old, new), "late", 2)
    assert log.mark() == (2 if stored else 0)


def test_plain_entry_fields(log):
    log.append((1, "carrying_capacity", 1.0, 2.0))
    log.append_detail((np.int64(-3), "sex_ratio", 0.25, 0.5), "early", 4)
    assert log.details() == [(1, "update", 0, "carrying_capacity", 1.0, 2.0),
                             (-3, "early", 4, "sex_ratio", 0.25, 0.5)]
    assert log.snapshot() == [(1, "carrying_capacity", 1.0, 2.0), (-3, "sex_ratio", 0.25, 0.5)]
    d = log.details()[0]
    assert [type(v) for v in d] == [int, str, int, str, float, float]


def test_nan_entries_round_trip(log):
    log.append((0, "x", math.nan, 1.0))
    (tick, name, old, new), = log.snapshot()
    assert math.isnan(old) and new == 1.0


@pytest.mark.parametrize(
    "row, exc_type, message",
    [
        ([1, "x", 1.0, 2.0], TypeError, "argument 'row': "),
        ((1, "x", 1.0), ValueError, "expected tuple of length 4, but got tuple of length 3"),
        ((1, "x", 1.0, 2.0, 3.0), ValueError,
         "expected tuple of length 4, but got tuple of length 5"),
        ((1.0, "x", 1.0, 2.0), TypeError, "argument 'row': "),
        ((1, 2, 1.0, 2.0), TypeError, "argument 'row': "),
        ((1, "x", "a", 2.0), TypeError, "argument 'row': "),
        ((2**63, "x", 1.0, 2.0), OverflowError, ""),
    ],
)
def test_row_conversion(log, row, exc_type, message):
    with pytest.raises(exc_type) as exc:
        log.append(row)
    assert type(exc.value) is exc_type
    assert str(exc.value).startswith(message)
    if exc_type is not TypeError:
        assert not str(exc.value).startswith("argument")
    assert log.mark() == 0


def test_tuple_subclass_is_accepted(log):
    class Row(tuple):
        pass

    log.append(Row((1, "x", 1.0, 2.0)))
    assert log.mark() == 1


@pytest.mark.parametrize(
    "args, exc_type, message",
    [
        (((1, "x", 1.0, 1.0), 5, 0), TypeError, "argument 'event': "),  # equal values, bad event
        (((1, "x", 1.0, 1.0), "late", -1), OverflowError, ""),
        (((1, "x", 1.0, 1.0), "late", 2**64), OverflowError, ""),
        (((1, "x", 1.0, 1.0), "late", 1.0), TypeError, "argument 'deme': "),
        (([1], 5, "no"), TypeError, "argument 'row': "),  # the row is converted first
    ],
)
def test_append_detail_converts_everything_before_the_change_test(log, args, exc_type, message):
    with pytest.raises(exc_type) as exc:
        log.append_detail(*args)
    assert str(exc.value).startswith(message)
    assert log.mark() == 0


def test_append_detail_keywords_and_largest_deme(log):
    log.append_detail(deme=2**64 - 1, event="finish", row=(7, "x", 0.0, 1.0))
    assert log.details() == [(7, "finish", 2**64 - 1, "x", 0.0, 1.0)]


# ---------------------------------------------------------------------------
# Typed entries


@pytest.mark.parametrize(
    "old, new, stored",
    [
        (None, None, False),
        (None, 3, True),
        (2.5, None, True),
        (1, 1.0, True),          # kinds differ
        (True, 1, True),         # kinds differ
        (True, True, False),
        (True, False, True),
        (5, 5, False),
        (5, 6, True),
        (0.0, -0.0, False),
        (math.nan, math.nan, True),
        (np.float64(2.0), 2.0, False),  # a float subclass is a float
        (np.array([1.0, 2.0]), np.array([1.0, 2.0]), False),
        (np.array([1.0, 2.0]), np.array([[1.0, 2.0]]), True),   # shapes differ
        (np.array([1.0, 2.0]), np.array([1.0, 3.0]), True),
        (np.array([1.0, np.nan]), np.array([1.0, np.nan]), True),
        (np.array(2.0), 2.0, True),  # a 0-d array is a tensor, not a float
        (np.zeros((0, 3)), np.zeros((0, 3)), False),
        (np.zeros((0, 3)), np.zeros((3, 0)), True),
    ],
)
def test_typed_change_rule(log, old, new, stored):
    log.append_value(1, "x", old, new, "update", 0)
    assert log.mark() == (1 if stored else 0)


def test_typed_summaries_in_snapshot_and_values_in_details(log):
    log.append_value(1, "flag", True, False, "first", 0)
    log.append_value(2, "count", 1, 1.0, "early", 1)
    log.append_value(3, "big", 2**62 + 1, -5, "late", 2)
    log.append_value(4, "slot", None, 3, "custom", 3)
    log.append_value(5, "t", np.array([1.0, np.nan]), np.array([1.0, np.nan]), "tensor", 4)
    assert log.snapshot() == [(1, "flag", 1.0, 0.0), (2, "count", 1.0, 1.0),
                              (3, "big", float(2**62 + 1), -5.0)]
    details = log.details()
    assert details[:4] == [(1, "first", 0, "flag", True, False), (2, "early", 1, "count", 1, 1.0),
                           (3, "late", 2, "big", 2**62 + 1, -5),
                           (4, "custom", 3, "slot", None, 3)]
    assert type(details[0][4]) is bool and type(details[1][4]) is int
    assert type(details[1][5]) is float
    tick, event, deme, name, old, new = details[4]
    assert (tick, event, deme, name) == (5, "tensor", 4, "t")
    for arr in (old, new):
        assert arr.dtype == np.float64 and arr.shape == (2,)
        assert arr[0] == 1.0 and np.isnan(arr[1])


def test_tensor_details_are_independent_copies(log):
    source = np.arange(6.0).reshape(3, 2).T  # Fortran-ordered view, shape (2, 3)
    log.append_value(0, "t", None, source, "update", 0)
    source[0, 0] = 100.0
    first = log.details()[0][5]
    second = log.details()[0][5]
    assert first.shape == (2, 3) and first.flags.c_contiguous
    np.testing.assert_array_equal(first, [[0.0, 2.0, 4.0], [1.0, 3.0, 5.0]])
    assert not np.shares_memory(first, second)
    first[0, 0] = -1.0
    np.testing.assert_array_equal(log.details()[0][5], second)


def test_zero_dimensional_tensor_round_trips(log):
    log.append_value(0, "t", np.array(2.5), None, "update", 0)
    old = log.details()[0][4]
    assert isinstance(old, np.ndarray) and old.shape == () and old[()] == 2.5
    assert log.snapshot() == []


@pytest.mark.parametrize(
    "old, exc_type",
    [
        ([1.0, 2.0], TypeError),
        (np.array([1, 2], dtype=np.int64), TypeError),
        (np.array([1.0], dtype=np.float32), TypeError),
        (np.int64(3), TypeError),
        (np.True_, TypeError),
        ("1.0", TypeError),
        (2**63, OverflowError),
    ],
)
def test_typed_conversion_errors_store_nothing(log, old, exc_type):
    with pytest.raises(exc_type) as exc:
        log.append_value(1, "x", old, 1.0, "update", 0)
    assert type(exc.value) is exc_type
    assert not str(exc.value).startswith("argument")
    assert log.mark() == 0


def test_append_value_conversion_order(log):
    # tick, name, event, deme, then old and new.
    with pytest.raises(TypeError, match="^argument 'tick': "):
        log.append_value(1.5, 2, [1], 1.0, 3, -1)
    with pytest.raises(TypeError, match="^argument 'name': "):
        log.append_value(1, 2, [1], 1.0, 3, -1)
    with pytest.raises(TypeError, match="^argument 'event': "):
        log.append_value(1, "x", [1], 1.0, 3, -1)
    with pytest.raises(OverflowError):
        log.append_value(1, "x", [1], 1.0, "e", -1)
    with pytest.raises(TypeError) as exc:  # old before new
        log.append_value(1, "x", [1], "s", "e", 0)
    assert "list" in str(exc.value)
    with pytest.raises(TypeError) as exc:
        log.append_value(1, "x", 1.0, "s", "e", 0)
    assert "str" in str(exc.value)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'deme'"):
        log.append_value(1, "x", 1.0, 2.0, "e")
    assert log.mark() == 0


# ---------------------------------------------------------------------------
# Marks, rollback, clear


def test_mark_and_rollback(log):
    log.append((0, "a", 0.0, 1.0))
    mark = log.mark()
    assert mark == 1 and type(mark) is int
    log.append((1, "b", 0.0, 1.0))
    log.append_value(2, "c", None, 1, "update", 0)
    assert log.mark() == 3
    log.rollback(mark)
    assert log.snapshot() == [(0, "a", 0.0, 1.0)]
    with pytest.raises(ValueError, match="^Invalid parameter log transaction mark$"):
        log.rollback(2)
    log.rollback(1)  # the current count: nothing changes
    assert log.mark() == 1
    log.rollback(0)
    assert log.mark() == 0 and log.details() == []


def test_rollback_is_positional_across_shortenings(log):
    for i in range(3):
        log.append((i, "a", 0.0, 1.0))
    mark = log.mark()
    log.clear()
    with pytest.raises(ValueError, match="^Invalid parameter log transaction mark$"):
        log.rollback(mark)
    for i in range(5):
        log.append((i, "b", 0.0, 1.0))
    log.rollback(mark)  # removes whatever lies beyond position 3
    assert [e[0] for e in log.snapshot()] == [0, 1, 2]


@pytest.mark.parametrize("position, exc_type", [(-1, OverflowError), (1.0, TypeError),
                                                (None, TypeError)])
def test_rollback_argument_errors(log, position, exc_type):
    with pytest.raises(exc_type) as exc:
        log.rollback(position)
    assert (type(exc.value) is TypeError) == str(exc.value).startswith("argument 'position': ")


def test_clear_keeps_the_binding_to_a_history(log):
    history = core.HistoryStore(2, (1, 1, 1, 1), True)
    history.bind_log(log)
    log.append((0, "a", 0.0, 1.0))
    history.append(np.array([[1.0, 0.0]]))
    log.clear()
    assert log.mark() == 0 and log.snapshot() == []
    log.append((1, "a", 0.0, 1.0))
    log.append((2, "a", 0.0, 1.0))
    history.restore_timeline(1)  # the same store: cut back to the one entry counted
    assert log.snapshot() == [(1, "a", 0.0, 1.0)]


def test_handles_are_independent_stores():
    a, b = core.ParameterLog(), core.ParameterLog()
    a.append((0, "a", 0.0, 1.0))
    assert (a.mark(), b.mark()) == (1, 0)


def test_results_are_fresh_lists(log):
    log.append((0, "a", 0.0, 1.0))
    snap = log.snapshot()
    snap.clear()
    details = log.details()
    details.append(None)
    assert len(log.snapshot()) == 1 and len(log.details()) == 1


# ---------------------------------------------------------------------------
# Tensors too large to copy


@pytest.mark.skipif(os.environ.get("VESSA_SANITIZED") == "1",
                    reason="AddressSanitizer aborts on a failed operator new instead of throwing")
def test_a_broadcast_tensor_too_large_to_copy_is_an_overflow_error():
    log = core.ParameterLog()
    huge = np.broadcast_to(np.zeros(1), (2**40,))
    with pytest.raises(OverflowError, match="does not fit in memory$"):
        log.append_value(0, "slot", huge, huge, "early", 0)
    assert len(log.snapshot()) == 0

"""HistoryStore: rows, eviction, continuation, cuts, observation and log cursors."""
import os

import numpy as np
import pytest

import _vessa_core as core
from conftest import ConversionHook, changed_array, resize, set_layout

MISMATCH = "Observation dimensions or deme selection do not match the population layout"
STRICT = ("History ticks must be strictly increasing and unique; batch starts before the "
          "latest tick")
PAYLOAD = "Kernel History boundary payload does not match the latest recorded state"


def rows(*ticks, width=3, fill=None):
    """A (len(ticks), width) batch; row i holds tick i then tick*10 + column."""
    out = np.zeros((len(ticks), width))
    for i, t in enumerate(ticks):
        out[i, 0] = t
        out[i, 1:] = t * 10 + np.arange(1, width) if fill is None else fill
    return out


@pytest.fixture
def store():
    return core.HistoryStore(3, (1, 1, 1, 2), True)


def log_with(n):
    log = core.ParameterLog()
    for i in range(n):
        log.append((i, "p", 0.0, float(i + 1)))
    return log


# ---------------------------------------------------------------------------
# The class


def test_class_properties():
    cls = core.HistoryStore
    assert cls.__text_signature__ == "(width, dimensions, raw, max_rows=None)"
    assert cls.__module__ == "builtins"
    assert "query adapter" in cls.__doc__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert core.__all__.index("HistoryStore") == 0
    methods = ["bind_log", "bind_logs", "configure_observation", "ticks", "boundaries",
               "append", "query", "row", "clear", "truncate", "restore_timeline", "observe"]
    for name in methods:
        assert callable(getattr(cls, name))
    assert cls.query.__text_signature__ == "($self, start=0, end=None)"
    assert cls.append.__text_signature__ == "($self, rows, continuation=False)"
    assert cls.observe.__doc__.startswith("Recompute retained raw observations")


@pytest.mark.parametrize(
    "args, kwargs, exc_type, message",
    [
        ((0, (1, 1, 1, 1), True), {}, ValueError, "row_size and max_rows must be positive"),
        ((3, (1, 1, 1, 1), True), {"max_rows": 0}, ValueError,
         "row_size and max_rows must be positive"),
        ((3, (1, 1, 1), True), {}, ValueError, "expected a sequence of length 4 (got 3)"),
        ((3, (1, 1, 1, 1), 1), {}, TypeError, "argument 'raw': "),
        ((3.0, (1, 1, 1, 1), True), {}, TypeError, "argument 'width': "),
        ((-1, (1, 1, 1, 1), True), {}, OverflowError, ""),
        ((3, "abcd", True), {}, TypeError, "argument 'dimensions': "),
        ((3, (1, 1, 1, 1)), {}, TypeError,
         "HistoryStore.__new__() missing 1 required positional argument: 'raw'"),
    ],
)
def test_constructor_errors(args, kwargs, exc_type, message):
    with pytest.raises(exc_type) as exc:
        core.HistoryStore(*args, **kwargs)
    assert type(exc.value) is exc_type
    assert str(exc.value).startswith(message)


def test_constructor_accepts_zero_dimensions_and_keywords():
    h = core.HistoryStore(width=2, dimensions=(0, 0, 0, 0), raw=np.True_, max_rows=None)
    h.append(rows(1, width=2))
    assert len(h) == 1 and h.max_rows is None


def test_huge_declared_layout_allocates_nothing():
    # A store for 2**62 demes: construction and a selector check must not try
    # to build anything of that size.
    h = core.HistoryStore(3, (2**62, 1, 1, 2), True)
    h.configure_observation(np.ones(2), [0, 2**62 - 1], True, True)
    h.append(rows(0))
    assert h.ticks() == [0]
    # A layout whose value count overflows 64 bits cannot describe a state.
    h = core.HistoryStore(3, (2**63, 2, 1, 1), True)
    with pytest.raises(ValueError, match=f"^{MISMATCH}$"):
        h.configure_observation(np.ones(2), [0], False, False)


# ---------------------------------------------------------------------------
# append, query, row, ticks


def test_append_and_read_back(store):
    store.append(rows(1, 2, 5))
    assert len(store) == 3
    assert store.ticks() == [1, 2, 5]
    np.testing.assert_array_equal(store.query(), rows(1, 2, 5))
    np.testing.assert_array_equal(store.query(1), rows(1, 2, 5)[:, 1:])
    assert store.query(2, 2).shape == (3, 0)
    np.testing.assert_array_equal(store.row(2), [2.0, 21.0, 22.0])
    assert store.boundaries() == [(1, 0, "Ready"), (2, 0, "Ready"), (5, 0, "Ready")]


def test_query_results_are_independent_copies(store):
    store.append(rows(1))
    q = store.query()
    assert q.flags.c_contiguous and q.flags.writeable
    q[0, 1] = -1.0
    r = store.row(1)
    r[1] = -2.0
    store.clear()
    np.testing.assert_array_equal(q, [[1.0, -1.0, 12.0]])
    store.append(rows(1))
    np.testing.assert_array_equal(store.query(), rows(1))


def test_empty_batch_and_empty_store(store):
    store.append(np.zeros((0, 3)))
    assert len(store) == 0
    assert store.query().shape == (0, 3)
    assert store.query(1, 2).shape == (0, 1)
    assert store.ticks() == [] and store.boundaries() == []
    with pytest.raises(ValueError, match="^History row width does not match schema$"):
        store.append(np.zeros((0, 4)))


def test_append_reads_any_strides(store):
    base = rows(1, 2, 3).T.copy()  # (3, 3) with ticks in row 0
    view = base.T  # Fortran-ordered view, rows as above
    assert not view.flags.c_contiguous
    store.append(view)
    np.testing.assert_array_equal(store.query(), rows(1, 2, 3))
    store.append(rows(4, 6, 5)[::2])  # every other row: ticks 4 and 5
    assert store.ticks() == [1, 2, 3, 4, 5]


@pytest.mark.skipif(os.environ.get("VESSA_SANITIZED") == "1",
                    reason="AddressSanitizer aborts on a failed operator new instead of throwing")
def test_a_batch_too_large_to_copy_stores_nothing_and_keeps_the_store_usable():
    # Two rows of 2**58 values that all view a buffer of two floats: the copy
    # cannot be made, the call fails, and the store neither changes nor breaks.
    width = 2**58
    store = core.HistoryStore(width, (1, 1, 1, 1), True)
    buffer = np.array([0.0, 1.0])
    batch = np.lib.stride_tricks.as_strided(buffer, shape=(2, width), strides=(8, 0))
    with pytest.raises(OverflowError, match="does not fit in memory$"):
        store.append(batch)
    assert len(store) == 0
    store.append(batch[:0])
    assert store.ticks() == []


def test_a_batch_beyond_max_rows_keeps_only_its_newest_rows_with_cursors():
    log = log_with(2)
    store = core.HistoryStore(3, (1, 1, 1, 2), True, max_rows=2)
    store.bind_log(log)
    store.append(rows(1))
    store.append(rows(2, 3, 4, 5, 6))
    assert store.query().tolist() == rows(5, 6).tolist()
    assert store.boundaries() == [(5, 0, "Ready"), (6, 0, "Ready")]
    log.append((9, "p", 0.0, 1.0))
    store.restore_timeline(5)
    assert log.mark() == 2 and store.ticks() == [5]


def test_other_values_are_stored_unchecked(store):
    store.append(np.array([[-4.0, np.nan, -1.0]]))
    got = store.row(-4)
    assert got[0] == -4.0 and np.isnan(got[1]) and got[2] == -1.0


@pytest.mark.parametrize(
    "existing, batch, message",
    [
        ([], rows(1, 2, 2), STRICT),
        ([], rows(3, 2), STRICT),
        ([5], rows(5), STRICT),
        ([5], rows(4, 6), STRICT),
        ([], np.array([[1.0, 0, 0], [1.5, 0, 0]]), "History tick must be a finite integer"),
        ([], np.array([[1.0, 0, 0], [np.inf, 0, 0]]), "History tick must be a finite integer"),
        ([], np.array([[np.nan, 0, 0]]), "History tick must be a finite integer"),
        # Rows are checked in batch order: the fractional tick comes before the repeat.
        ([], np.array([[1.0, 0, 0], [0.5, 0, 0], [1.0, 0, 0]]),
         "History tick must be a finite integer"),
        ([], np.zeros((2, 4)), "History row width does not match schema"),
    ],
)
def test_refused_batches_store_nothing(store, existing, batch, message):
    if existing:
        store.append(rows(*existing))
    before = store.query()
    with pytest.raises(ValueError) as exc:
        store.append(batch)
    assert str(exc.value) == message
    np.testing.assert_array_equal(store.query(), before)
    assert store.ticks() == existing


def test_continuation_skips_an_identical_first_row(store):
    store.append(rows(1, 2))
    store.append(rows(2), continuation=True)  # only row: nothing stored
    assert store.ticks() == [1, 2]
    store.append(rows(2, 3, 4), continuation=True)
    assert store.ticks() == [1, 2, 3, 4]
    assert store.boundaries()[-1] == (4, 0, "Ready")
    # Without continuation the same first row is a repeat.
    with pytest.raises(ValueError, match=f"^{STRICT}$"):
        store.append(rows(4, 5))


@pytest.mark.parametrize("bad", [[4.0, 41.0, 0.0], [4.0, np.nan, 42.0]])
def test_continuation_payload_must_match(bad):
    store = core.HistoryStore(3, (1, 1, 1, 2), True)
    store.append(np.array([[4.0, 41.0, 42.0]]))
    with pytest.raises(ValueError, match=f"^{PAYLOAD}$"):
        store.append(np.array([bad, [5.0, 0.0, 0.0]]), continuation=True)
    assert store.ticks() == [4]


def nan_with_bits(bits):
    return np.array([bits], dtype=np.uint64).view(np.float64)[0]


STORED_WITH_NAN = [4.0, np.nan, 0.0, 2.5]


@pytest.mark.parametrize("repeat, same", [
    (STORED_WITH_NAN, True),                                  # the stored row itself
    ([4.0, nan_with_bits(0xFFF8000000000000), 0.0, 2.5], True),   # a NaN of the other sign
    ([4.0, nan_with_bits(0x7FF0000000000001), 0.0, 2.5], True),   # another payload
    ([4.0, np.nan, -0.0, 2.5], True),                         # -0.0 == 0.0, as ever
    ([4.0, 0.0, np.nan, 2.5], False),                         # the NaN elsewhere
    ([4.0, 1.0, 0.0, 2.5], False),                            # a number for the NaN
    ([4.0, np.nan, 0.0, np.nan], False),                      # a NaN for a number
    ([4.0, np.nan, 0.0, 2.75], False),                        # another number
])
def test_a_repeated_row_is_the_same_state_when_its_nans_sit_where_the_stored_ones_do(repeat,
                                                                                   same):
    store = core.HistoryStore(4, (1, 1, 1, 3), True)
    store.append(np.array([STORED_WITH_NAN]))
    stored = store.query().tobytes()
    batch = np.array([repeat, [5.0, 1.0, 2.0, 3.0]])
    if same:
        store.append(batch, continuation=True)
        assert store.ticks() == [4, 5]
        assert store.query()[:1].tobytes() == stored       # the stored row is kept, bit for bit
        assert store.query()[1].tolist() == [5.0, 1.0, 2.0, 3.0]
    else:
        with pytest.raises(ValueError, match=f"^{PAYLOAD}$"):
            store.append(batch, continuation=True)
        assert store.ticks() == [4]
        assert store.query().tobytes() == stored


def test_continuation_checks_the_first_tick(store):
    store.append(rows(1))
    with pytest.raises(ValueError, match="^History tick must be a finite integer$"):
        store.append(np.array([[np.nan, 0.0, 0.0]]), continuation=True)


def test_query_bounds(store):
    store.append(rows(1))
    for start, end in [(3, 2), (0, 4), (4, None)]:
        with pytest.raises(ValueError, match="^History column slice is out of bounds$"):
            store.query(start, end)
    np.testing.assert_array_equal(store.query(end=1), [[1.0]])
    np.testing.assert_array_equal(store.query(3, 3), np.zeros((1, 0)))


@pytest.mark.parametrize("width", [2**64 - 1, 2**62])
def test_query_of_a_huge_declared_width(width):
    store = core.HistoryStore(width, (1, 1, 1, 1), True)
    with pytest.raises(OverflowError, match="does not fit in an array"):
        store.query()
    assert store.query(width - 3).shape == (0, 3)


def test_argument_conversions(store):
    with pytest.raises(OverflowError):
        store.query(-1)
    with pytest.raises(TypeError, match="^argument 'start': "):
        store.query(None)
    with pytest.raises(TypeError, match="^argument 'rows': "):
        store.append(rows(1).astype(np.float32))
    with pytest.raises(TypeError, match="^argument 'rows': "):
        store.append(rows(1)[0])
    with pytest.raises(TypeError, match="^argument 'continuation': "):
        store.append(rows(1), continuation=1)
    with pytest.raises(TypeError, match="^argument 'tick': "):
        store.row(1.0)
    with pytest.raises(OverflowError):
        store.truncate(2**63)
    assert len(store) == 0


def test_row_lookup(store):
    store.append(rows(3, 7))
    with pytest.raises(ValueError, match=r"^Tick 5 not found in history\.$"):
        store.row(5)
    with pytest.raises(ValueError, match=r"^Tick -5 not found in history\.$"):
        store.row(-5)


# The largest float64 below 2**63: 2**63 itself is no signed 64-bit tick.
TOP = 2**63 - 2**10


def test_ticks_at_the_ends_of_the_integer_range_are_exact():
    store = core.HistoryStore(1, (1, 1, 1, 1), True)
    store.append(np.array([[-2.0**63], [0.0], [float(TOP)]]))
    assert store.ticks() == [-2**63, 0, TOP]
    assert [b[0] for b in store.boundaries()] == [-2**63, 0, TOP]
    np.testing.assert_array_equal(store.row(-2**63), [-2.0**63])
    np.testing.assert_array_equal(store.row(TOP), [float(TOP)])
    store.truncate(TOP - 1)
    assert store.ticks() == [-2**63, 0]


# Floats outside the signed 64-bit range (2.0**63, the float just below
# -2**63, 1e300): the same refusal as a fraction, in any row of the batch and
# on the continuation path, with nothing stored.
@pytest.mark.parametrize("tick", [2.0**63, -2.0**63 - 2**11, 1e300, -1e300])
@pytest.mark.parametrize(
    "existing, make_batch, continuation",
    [
        ([], lambda t: rows(t), False),
        ([], lambda t: np.vstack([rows(1), rows(t)]), False),
        ([1], lambda t: rows(t), True),
        ([1], lambda t: np.vstack([rows(1), rows(t)]), True),  # after the skipped repeat
        ([1], lambda t: np.vstack([rows(2), rows(t)]), False),
    ],
)
def test_a_tick_outside_the_integer_range_is_refused(store, tick, existing, make_batch,
                                                      continuation):
    if existing:
        store.append(rows(*existing))
    before = (store.query(), store.boundaries())
    with pytest.raises(ValueError) as exc:
        store.append(make_batch(tick), continuation=continuation)
    assert str(exc.value) == "History tick must be a finite integer"
    after = (store.query(), store.boundaries())
    np.testing.assert_array_equal(after[0], before[0])
    assert after[1] == before[1] and store.ticks() == existing


# ---------------------------------------------------------------------------
# max_rows


def test_eviction_keeps_the_newest_rows():
    store = core.HistoryStore(3, (1, 1, 1, 2), True, max_rows=2)
    store.append(rows(1, 2, 3, 4, 5))
    assert store.ticks() == [4, 5] and store.max_rows == 2
    assert store.boundaries() == [(4, 0, "Ready"), (5, 0, "Ready")]
    store.max_rows = 1
    assert store.ticks() == [5]
    store.max_rows = None
    assert store.ticks() == [5] and store.max_rows is None
    store.append(rows(6, 7, 8))
    assert store.ticks() == [5, 6, 7, 8]
    store.max_rows = np.uint64(3)
    assert store.ticks() == [6, 7, 8] and store.max_rows == 3


def test_max_rows_one_keeps_exactly_the_newest():
    store = core.HistoryStore(3, (1, 1, 1, 2), True, max_rows=1)
    for t in range(10):
        store.append(rows(t))
    assert store.ticks() == [9]
    np.testing.assert_array_equal(store.query(), rows(9))
    assert store.boundaries() == [(9, 0, "Ready")]


def test_max_rows_setter_errors(store):
    store.append(rows(1, 2))
    with pytest.raises(ValueError, match="^max_rows must be >= 1 or None$"):
        store.max_rows = 0
    with pytest.raises(TypeError, match="^argument 'value': "):
        store.max_rows = 1.5
    with pytest.raises(OverflowError):
        store.max_rows = -1
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del store.max_rows
    assert store.max_rows is None and len(store) == 2


# ---------------------------------------------------------------------------
# clear, truncate, restore_timeline and the logs


def test_clear_keeps_configuration_and_logs(store):
    log = log_with(2)
    store.bind_log(log)
    store.max_rows = 5
    store.append(rows(1, 2))
    store.clear()
    assert len(store) == 0 and store.max_rows == 5
    with pytest.raises(ValueError, match=r"^Tick 1 not found in history\.$"):
        store.row(1)
    assert log.mark() == 2
    store.append(rows(1))  # the same ticks may be recorded again
    assert store.ticks() == [1]


def test_truncate_keeps_rows_at_or_below(store):
    store.append(rows(2, 4, 6))
    store.truncate(10)
    assert store.ticks() == [2, 4, 6]
    store.truncate(5)
    assert store.ticks() == [2, 4]
    assert store.boundaries() == [(2, 0, "Ready"), (4, 0, "Ready")]
    with pytest.raises(ValueError, match=r"^No records with tick <= 1 exist\.$"):
        store.truncate(1)
    assert store.ticks() == [2, 4]
    store.append(rows(5))  # the timeline continues after the cut
    assert store.ticks() == [2, 4, 5]


def test_truncate_leaves_logs_restore_timeline_cuts_them(store):
    log = core.ParameterLog()
    store.bind_log(log)
    for t in (1, 2, 3):
        log.append((t, "p", 0.0, float(t)))  # one entry before each row
        store.append(rows(t))
    store.truncate(2)
    assert log.mark() == 3 and store.ticks() == [1, 2]
    store.restore_timeline(1)
    assert store.ticks() == [1]
    assert log.snapshot() == [(1, "p", 0.0, 1.0)]


def test_restore_timeline_at_unknown_tick_changes_nothing(store):
    log = log_with(1)
    store.bind_log(log)
    store.append(rows(2, 4))
    log.append((5, "p", 0.0, 1.0))
    for tick in (3, 5, 0):
        with pytest.raises(ValueError, match=rf"^Tick {tick} not found in history\.$"):
            store.restore_timeline(tick)
    assert store.ticks() == [2, 4] and log.mark() == 2


def test_restore_timeline_at_the_oldest_row_after_eviction():
    store = core.HistoryStore(3, (1, 1, 1, 2), True, max_rows=2)
    log = core.ParameterLog()
    store.bind_log(log)
    for t in (1, 2, 3):
        log.append((t, "p", 0.0, float(t)))
        store.append(rows(t))
    with pytest.raises(ValueError, match=r"^Tick 1 not found in history\.$"):
        store.restore_timeline(1)  # evicted
    store.restore_timeline(2)
    assert store.ticks() == [2] and store.boundaries() == [(2, 0, "Ready")]
    assert [e[0] for e in log.snapshot()] == [1, 2]


def test_deme_log_cursors():
    store = core.HistoryStore(3, (2, 1, 1, 1), True)
    primary, d0, d1, late = log_with(1), log_with(2), log_with(3), log_with(4)
    store.bind_log(primary)
    store.bind_logs([d0, d1])
    store.append(rows(1))
    for log in (primary, d0, d1):
        log.append((2, "q", 0.0, 9.0))
    store.bind_logs((d0, d1, late))  # more logs than when tick 1 was recorded
    store.append(rows(2))
    d1.clear()  # shorter than its count at tick 1: left as it is
    late.append((3, "q", 0.0, 9.0))
    store.restore_timeline(1)
    assert store.ticks() == [1]
    assert (primary.mark(), d0.mark(), d1.mark(), late.mark()) == (1, 2, 0, 5)


def test_cut_ignores_counts_of_logs_no_longer_bound():
    store = core.HistoryStore(3, (2, 1, 1, 1), True)
    d0, d1 = log_with(1), log_with(1)
    store.bind_logs([d0, d1])
    store.append(rows(1))
    d0.append((2, "q", 0.0, 1.0))
    d1.append((2, "q", 0.0, 1.0))
    store.bind_logs([d0])
    store.restore_timeline(1)
    assert (d0.mark(), d1.mark()) == (1, 2)


def test_a_log_shared_by_two_stores():
    log = core.ParameterLog()
    a = core.HistoryStore(3, (1, 1, 1, 2), True)
    b = core.HistoryStore(3, (1, 1, 1, 2), True)
    a.bind_log(log)
    b.bind_log(log)
    a.append(rows(1))
    log.append((1, "p", 0.0, 1.0))
    b.append(rows(1))
    log.append((2, "p", 1.0, 2.0))
    a.append(rows(2))
    b.restore_timeline(1)  # b's cursor at tick 1 counts one entry
    assert log.mark() == 1
    a.restore_timeline(1)  # a's count (0) cuts the shared log further
    assert log.mark() == 0
    del a, b
    log.append((3, "p", 0.0, 1.0))
    assert log.mark() == 1


def test_bind_log_replaces_the_primary_log(store):
    first, second = log_with(2), log_with(3)
    store.bind_log(first)
    store.append(rows(1))
    store.bind_log(second)
    store.append(rows(2))
    first.append((9, "p", 0.0, 1.0))
    second.append((9, "p", 0.0, 1.0))
    store.restore_timeline(2)
    assert (first.mark(), second.mark()) == (3, 3)
    store.restore_timeline(1)  # the count recorded from `first` now cuts `second`
    assert (first.mark(), second.mark()) == (3, 2)


@pytest.mark.parametrize("n_ticks", [30, 300])
def test_bind_log_keeps_the_counts_recorded_from_a_sessions_own_log(n_ticks):
    """Each recorded row counts the audit rows flushed before it (one per tick);
    a log bound later is cut to that count, however many of the store's own
    entries a bounded store has let go of."""
    from conftest import _blueprint, _build_program, _params, hook, hook_op
    program = _build_program(hook("first", hook_op("set_param", param_id=1,
                                                    rpn=(("scalar", 1), 1e-3, "+"))))
    session = core.EngineSession(_blueprint(), _params(), 1)
    session.set_hook_program(program)
    store = core.HistoryStore(1 + 24, (1, 2, 3, 2), True, 10)
    session.bind_history(store)
    session.run(n_ticks, 1)
    oldest = n_ticks - 9
    assert store.ticks() == list(range(oldest, n_ticks + 1))
    log = log_with(1000)
    store.bind_log(log)
    store.restore_timeline(oldest + 2)
    assert log.mark() == oldest + 2
    store.restore_timeline(oldest)
    assert log.mark() == oldest
    assert store.ticks() == [oldest]


@pytest.mark.parametrize(
    "method, value, message",
    [
        ("bind_log", core.HistoryStore(1, (1, 1, 1, 1), True),
         "argument 'log': 'HistoryStore' object cannot be converted to 'ParameterLog'"),
        ("bind_log", None, "argument 'log': 'NoneType' object cannot be converted to "
                           "'ParameterLog'"),
        ("bind_logs", "ab", "argument 'logs': "),
        ("bind_logs", 3, "argument 'logs': "),
        ("bind_logs", [core.ParameterLog(), 1],
         "argument 'logs': 'int' object cannot be converted to 'ParameterLog'"),
    ],
)
def test_bind_argument_errors(store, method, value, message):
    with pytest.raises(TypeError) as exc:
        getattr(store, method)(value)
    assert str(exc.value).startswith(message)


# ---------------------------------------------------------------------------
# configure_observation and observe


def raw_source(*ticks, dims=(1, 2, 1, 2), sperm=0):
    n = int(np.prod(dims))
    src = core.HistoryStore(1 + n + sperm, dims, True)
    batch = np.zeros((len(ticks), 1 + n + sperm))
    for i, t in enumerate(ticks):
        batch[i, 0] = t
        batch[i, 1:1 + n] = np.arange(n) + 10 * t
        batch[i, 1 + n:] = -1.0  # sperm storage, never observed
    src.append(batch)
    return src, batch


def test_observe_into_an_observation_store():
    src, batch = raw_source(0, 1, 2, sperm=3)
    mask = np.array([1.0, 1.0, 0.0, 2.0])  # one block over (sex, age, ztype) = (2, 1, 2)
    target = core.HistoryStore(1 + 2, (1, 2, 1, 2), False)
    target.configure_observation(mask, [0], True, False)
    src.observe(target)
    expected = [core.project_observation(row[1:5], mask, (1, 2, 1, 2), [0], True, False)
                for row in batch]
    got = target.query()
    np.testing.assert_array_equal(got[:, 0], [0, 1, 2])
    np.testing.assert_array_equal(got[:, 1:], expected)
    assert target.boundaries() == [(0, 0, "Ready"), (1, 0, "Ready"), (2, 0, "Ready")]
    assert len(src) == 3  # the source is never changed


def test_observe_into_a_raw_store_drops_the_sperm():
    src, batch = raw_source(3, 4, sperm=2)
    target = core.HistoryStore(5, (1, 2, 1, 2), True)
    src.observe(target)
    np.testing.assert_array_equal(target.query(), batch[:, :5])


def test_observe_of_an_empty_source(store):
    target = core.HistoryStore(3, (1, 1, 1, 2), True)
    store.observe(target)
    assert len(target) == 0


def test_observe_refuses_rows_at_or_before_the_targets_newest():
    src, _ = raw_source(7, 8)
    target = core.HistoryStore(5, (1, 2, 1, 2), True)
    target.append(np.array([[7.0, 0, 0, 0, 0]]))
    with pytest.raises(ValueError, match=r"^History already contains tick 7\.$"):
        src.observe(target)
    target.clear()
    target.append(np.array([[9.0, 0, 0, 0, 0]]))
    with pytest.raises(ValueError,
                       match="^Kernel History starts before the latest recorded tick$"):
        src.observe(target)
    assert target.ticks() == [9]


@pytest.mark.parametrize("max_rows, kept", [(None, [-2**63, 2, TOP]), (2, [2, TOP])])
def test_observe_replays_the_ends_of_the_integer_range_exactly(max_rows, kept):
    # Every tick a store holds is a signed 64-bit integer, so each replayed
    # row keeps its own tick, the ends of the range included.
    src = core.HistoryStore(5, (1, 2, 1, 2), True)
    src.append(np.array([[-2.0**63, 1, 1, 1, 1], [2.0, 2, 2, 2, 2], [float(TOP), 3, 3, 3, 3]]))
    target = core.HistoryStore(5, (1, 2, 1, 2), True, max_rows=max_rows)
    src.observe(target)
    assert target.ticks() == kept
    assert [b[0] for b in target.boundaries()] == kept
    np.testing.assert_array_equal(target.query()[-1], [float(TOP), 3, 3, 3, 3])
    np.testing.assert_array_equal(target.query(), src.query()[-len(kept):])


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: (core.HistoryStore(5, (1, 2, 1, 2), False), core.HistoryStore(5, (1, 2, 1, 2), True)),
         "observe() is only valid on raw-mode History"),
        (lambda: (core.HistoryStore(4, (1, 2, 1, 2), True), core.HistoryStore(5, (1, 2, 1, 2), True)),
         "Raw history row width does not match population dimensions"),
        (lambda: (core.HistoryStore(5, (2**32, 2**32, 1, 1), True),
                  core.HistoryStore(5, (1, 2, 1, 2), True)),
         "Raw history row width does not match population dimensions"),
        (lambda: (core.HistoryStore(5, (2**63, 2, 1, 1), True),
                  core.HistoryStore(5, (1, 2, 1, 2), True)),
         "Raw history row width does not match population dimensions"),
    ],
)
def test_observe_refusals(make, message):
    src, target = make()
    with pytest.raises(ValueError) as exc:
        src.observe(target)
    assert str(exc.value) == message


def test_observe_onto_itself_is_refused_without_locking_twice(store):
    # The handle is both receiver and argument: two shared uses, no access
    # clash, and the store's lock is not taken twice.
    store.append(rows(1))
    with pytest.raises(ValueError, match="^Observation destination must be independent$"):
        store.observe(store)
    with pytest.raises(ValueError, match="^Observation destination must be independent$"):
        core.HistoryStore.observe(store, target=store)
    with pytest.raises(TypeError, match="^argument 'target': 'ParameterLog' object"):
        store.observe(core.ParameterLog())
    assert store.ticks() == [1]


def test_observe_reports_the_targets_errors_and_keeps_earlier_rows():
    src, _ = raw_source(1, 2, dims=(1, 2, 1, 2))
    # A raw target of the wrong width refuses the first row.
    narrow = core.HistoryStore(4, (1, 2, 1, 2), True)
    with pytest.raises(ValueError, match="^History row has an invalid width or tick$"):
        src.observe(narrow)
    assert len(narrow) == 0
    # An observation target whose dimensions do not fit the replayed counts.
    wrong = core.HistoryStore(2, (1, 1, 1, 2), False)
    wrong.configure_observation(np.ones(2), [0], True, True)
    with pytest.raises(ValueError, match=f"^{MISMATCH}$"):
        src.observe(wrong)
    assert len(wrong) == 0


def test_observe_into_a_narrow_target_with_a_huge_selector_keeps_both_stores_usable():
    # The target's selector projects each replayed state to 2**40 values, but
    # its width admits only one: the row is refused for its width before any
    # projection is built, and neither store is harmed by the refusal.
    ages = 2**20
    src = core.HistoryStore(ages + 1, (1, 1, ages, 1), True)
    src.append(np.zeros((1, ages + 1)))
    target = core.HistoryStore(2, (1, 1, ages, 1), False)
    target.configure_observation(np.ones(ages), [0] * ages, False, False)
    with pytest.raises(ValueError, match="^History row has an invalid width or tick$"):
        src.observe(target)
    assert len(target) == 0 and src.ticks() == [0]
    target.append(np.array([[5.0, 1.0]]))
    assert target.ticks() == [5]


def test_observe_fills_cursors_of_the_targets_own_logs():
    src, _ = raw_source(1, 2)
    target = core.HistoryStore(5, (1, 2, 1, 2), True)
    log = log_with(2)
    target.bind_log(log)
    src.observe(target)
    log.append((3, "p", 0.0, 1.0))
    target.restore_timeline(2)
    assert log.mark() == 2


def test_configure_observation_validation():
    store = core.HistoryStore(2, (2, 1, 1, 2), False)
    good = np.ones(2)
    for mask, selected in [(np.ones(3), [0]), (good, []), (good, [2])]:
        with pytest.raises(ValueError, match=f"^{MISMATCH}$"):
            store.configure_observation(mask, selected, False, False)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        store.configure_observation(np.ones(4)[::2], [0], False, False)
    with pytest.raises(TypeError, match="^argument 'selected': "):
        store.configure_observation(good, "0", False, False)
    with pytest.raises(TypeError, match="^argument 'mask': "):
        store.configure_observation(np.ones((1, 2)), [0], False, False)
    with pytest.raises(TypeError, match="^argument 'aggregate': "):
        store.configure_observation(good, [0], False, 0)
    # A valid selector: one value per row (one block, aggregated, collapsed).
    store.configure_observation(np.array([1.0, 2.0]), [1, 0], True, True)
    src, batch = raw_source(0, 1, dims=(2, 1, 1, 2))
    src.observe(store)
    counts = batch[:, 1:]  # deme 0: columns 0, 1; deme 1: columns 2, 3
    expected = (counts[:, 2] * 1 + counts[:, 3] * 2) + (counts[:, 0] * 1 + counts[:, 1] * 2)
    np.testing.assert_array_equal(store.query(), np.column_stack([[0.0, 1.0], expected]))


def test_a_failed_selector_check_keeps_the_previous_selector():
    src, batch = raw_source(0, dims=(1, 2, 1, 2))
    target = core.HistoryStore(3, (1, 2, 1, 2), False)
    target.configure_observation(np.ones(4), [0], True, False)  # sex totals
    with pytest.raises(ValueError, match=f"^{MISMATCH}$"):
        target.configure_observation(np.ones(4), [0, 1], False, False)
    src.observe(target)
    np.testing.assert_array_equal(target.query(),
                                  [[0.0, batch[0, 1] + batch[0, 2], batch[0, 3] + batch[0, 4]]])


def test_observation_width_is_not_adjusted():
    # The width given at construction stays: a selector of another length
    # shows at the first replayed row.
    src, _ = raw_source(0, dims=(1, 2, 1, 2))
    target = core.HistoryStore(5, (1, 2, 1, 2), False)
    target.configure_observation(np.ones(4), [0], True, True)
    with pytest.raises(ValueError, match="^History row has an invalid width or tick$"):
        src.observe(target)
    assert len(target) == 0


def test_configure_observation_empty_mask():
    src, _ = raw_source(0, 1)
    target = core.HistoryStore(1, (1, 2, 1, 2), False)
    target.configure_observation(np.empty(0), [0], False, False)
    src.observe(target)
    np.testing.assert_array_equal(target.query(), [[0.0], [1.0]])


def test_selector_of_a_raw_store_has_no_effect_on_recording():
    src, batch = raw_source(0)
    target = core.HistoryStore(5, (1, 2, 1, 2), True)
    target.configure_observation(np.ones(2 * 1 * 2), [0], True, True)
    src.observe(target)
    np.testing.assert_array_equal(target.query(), batch)


# ---------------------------------------------------------------------------
# Arrays relaid by a later argument's conversion


@pytest.mark.parametrize("change", ["shape", "resize"])
def test_configure_observation_refuses_a_mask_changed_by_selected(change):
    store = core.HistoryStore(3, (1, 1, 1, 2), False)
    mask = np.ones(2)
    action = set_layout(mask, shape=(1, 2)) if change == "shape" else resize(mask)
    with pytest.raises(ValueError, match=changed_array("mask")):
        store.configure_observation(mask, [ConversionHook(action, 0)], False, False)
    # Nothing was configured: the store still records the full rows.
    store.append(np.array([[0.0, 1.0, 2.0]]))
    np.testing.assert_array_equal(store.query(), [[0.0, 1.0, 2.0]])

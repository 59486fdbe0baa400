"""HistoryStore and ParameterLog under random call sequences.

A refused call leaves every store's rows, ticks, boundaries, length and
``max_rows`` and every log's entries exactly as they were (``observe`` keeps
the rows it replayed before the failing one); a twin world that replays only
the calls that took effect ends bit-identical, log cursors and selectors
included. Conversions that call back into the store or log being used must
neither deadlock nor crash.
"""
import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _vessa_core as core
from fuzz_support import (RAISING, Call, Hooked, Ref, World, array_variants, bad_scalar, bool_arg,
                          examples, freeze, hang_guard, huge_int, int_arg, noncontiguous, outcome,
                          run_with_twin)

D, S, A, Z = 1, 2, 3, 2
N = D * S * A * Z
RAW_WIDTH = 1 + N + A * Z * Z



def make_world():
    h = core.HistoryStore(RAW_WIDTH, (D, S, A, Z), True, max_rows=5)
    h2 = core.HistoryStore(RAW_WIDTH, (D, S, A, Z), True)
    hobs = core.HistoryStore(1 + S * A, (D, S, A, Z), False, max_rows=3)
    hobs.configure_observation(np.ones(N), [0], False, False)
    log1, log2 = core.ParameterLog(), core.ParameterLog()
    h.bind_log(log1)
    return World({"h": h, "h2": h2, "hobs": hobs, "log1": log1, "log2": log2})


STORES = ("h", "h2", "hobs")
LOGS = ("log1", "log2")


@st.composite
def rows_arg(draw, width):
    n = draw(st.integers(0, 4))
    start = draw(st.integers(-2, 12))
    step = draw(st.sampled_from([1, 1, 2, 0, -1]))
    rows = np.full((n, width), float(draw(st.integers(0, 3))))
    rows[:, 0] = [start + i * step for i in range(n)]
    variant = draw(st.sampled_from(["plain"] * 6 + ["nan", "frac", "inf", "wide", "narrow", "1d",
                                                    "f32", "strided", "fortran", "list", "valnan"]))
    if variant == "nan" and n:
        rows[draw(st.integers(0, n - 1)), 0] = math.nan
    elif variant == "frac" and n:
        rows[0, 0] += 0.5
    elif variant == "inf" and n:
        rows[-1, 0] = math.inf
    elif variant == "valnan" and n:
        rows[0, -1] = math.nan
    elif variant == "wide":
        rows = np.zeros((n, width + 1))
    elif variant == "narrow":
        rows = np.zeros((n, width - 1))
    elif variant == "1d":
        rows = rows.ravel()
    elif variant == "f32":
        rows = rows.astype(np.float32)
    elif variant == "strided":
        rows = noncontiguous(rows)
    elif variant == "fortran":
        rows = np.asfortranarray(rows)
    elif variant == "list":
        rows = rows.tolist()
    return rows


def store_methods(name):
    width = RAW_WIDTH if name != "hobs" else 1 + S * A
    pos = lambda *strats: st.tuples(*strats).map(lambda t: (t, {}))
    noargs = st.just(((), {}))
    tick = st.one_of(st.integers(-2, 14), int_arg())
    log_ref = st.sampled_from([Ref("log1"), Ref("log2"), Ref("h2"), None, "log"])
    return {
        "bind_log": pos(log_ref),
        "bind_logs": pos(st.one_of(
            st.lists(st.sampled_from([Ref("log1"), Ref("log2")]), max_size=3),
            st.sampled_from(["logs", None, [Ref("log1"), 3], (Ref("log2"),)]))),
        "configure_observation": pos(
            st.one_of(st.just(np.ones(N)), st.just(np.ones(2 * N)), array_variants(np.ones(N))),
            st.one_of(st.just([0]), st.sampled_from([[], [1], [0, 0], "0", None, [2**64], RAISING])),
            bool_arg(), bool_arg()),
        "ticks": noargs, "boundaries": noargs, "clear": noargs, "__len__": noargs,
        "append": st.one_of(pos(rows_arg(width)), pos(rows_arg(width), bool_arg())),
        "query": st.one_of(noargs, pos(st.integers(0, width + 1)),
                           pos(st.integers(0, width + 1), st.one_of(st.none(), st.integers(0, width + 2))),
                           pos(int_arg(), int_arg())),
        "row": pos(tick),
        "truncate": pos(tick),
        "restore_timeline": pos(tick),
        "observe": pos(st.sampled_from([Ref("h"), Ref("h2"), Ref("hobs"), Ref("log1"), None])),
        "__setattr__": st.tuples(st.just("max_rows"), st.one_of(
            st.none(), st.integers(1, 6), st.just(0), int_arg())).map(lambda t: (t, {})),
        "__delattr__": st.just((("max_rows",), {})),
    }


def log_row():
    good = st.tuples(st.integers(-3, 20), st.sampled_from(["sex_ratio", "k", ""]),
                     st.floats(width=64), st.floats(width=64))
    bad = st.sampled_from([[1, "a", 1.0, 2.0], (1, "a", 1.0), (1, "a", 1.0, 2.0, 3.0),
                           (1.5, "a", 1.0, 2.0), (2**63, "a", 1.0, 2.0), (1, 2, 1.0, 2.0),
                           (1, "a", "x", 2.0), (RAISING, "a", 1.0, 2.0), None, "row"])
    return st.one_of(good, good, bad)


def typed_value():
    return st.one_of(st.none(), st.booleans(), st.integers(-5, 5), st.floats(width=64),
                     st.sampled_from([np.ones(2), np.full((2, 2), np.nan), np.zeros(0),
                                      np.float64(2.0), noncontiguous(np.ones(3)),
                                      np.array(3.0)]),
                     st.sampled_from([[1.0], np.arange(3), np.int64(1), "s", 2**70, RAISING,
                                      np.ones(2, dtype=np.float32)]))


def log_methods():
    pos = lambda *strats: st.tuples(*strats).map(lambda t: (t, {}))
    noargs = st.just(((), {}))
    event = st.one_of(st.sampled_from(["first", "update", "late"]), bad_scalar())
    deme = st.one_of(st.integers(0, 3), int_arg())
    return {
        "append": pos(log_row()),
        "append_detail": pos(log_row(), event, deme),
        "append_value": pos(st.one_of(st.integers(-3, 20), int_arg()),
                            st.one_of(st.just("slot"), bad_scalar()),
                            typed_value(), typed_value(), event, deme),
        "mark": noargs, "snapshot": noargs, "details": noargs, "clear": noargs,
        "rollback": pos(st.one_of(st.integers(0, 6), int_arg())),
    }


METHODS = {**{n: store_methods(n) for n in STORES}, **{n: log_methods() for n in LOGS}}
WEIGHTS = {"append": 4, "observe": 2, "restore_timeline": 2, "truncate": 2}


@st.composite
def recording_calls(draw):
    pairs = [(t, m) for t in sorted(METHODS) for m in sorted(METHODS[t])
             for _ in range(WEIGHTS.get(m, 1))]
    calls = []
    for _ in range(draw(st.integers(4, 20))):
        target, method = draw(st.sampled_from(pairs))
        args, kwargs = draw(METHODS[target][method])
        calls.append(Call(target, method, args, kwargs))
    return calls


def snapshot(world):
    snap = {}
    for name in STORES:
        h = world.objects[name]
        snap[name] = (freeze(h.query()), freeze(h.ticks()), freeze(h.boundaries()), len(h),
                      h.max_rows)
    for name in LOGS:
        snap[name] = freeze(world.objects[name].details())
    return snap


def fingerprint(world):
    """Destructive probes: each store's selector (replaying a raw store into
    it) and log cursors (cutting the timeline at every retained tick)."""
    out = []
    probe = core.HistoryStore(RAW_WIDTH, (D, S, A, Z), True)
    probe.append(np.arange(2 * RAW_WIDTH, dtype=np.float64).reshape(2, RAW_WIDTH))
    for name in STORES:
        target = world.objects[name]
        got = outcome(lambda: probe.observe(target))
        out.append((name, got.key(), freeze(target.query())))
    for name in STORES:
        h = world.objects[name]
        for t in reversed(h.ticks()):
            got = outcome(lambda: h.restore_timeline(t))
            out.append((name, t, got.key(), freeze([world.objects[n].details() for n in LOGS])))
    return out


OBSERVE_CLEAN = ("Observation destination must be independent",
                 "observe() is only valid on raw-mode History",
                 "Raw history row width does not match population dimensions")


def keeps_partial(call, exc):
    return (call.method == "observe" and isinstance(exc, ValueError)
            and str(exc) not in OBSERVE_CLEAN)


@examples(120)
@given(recording_calls())
def test_recording_call_sequences(calls):
    run_with_twin(make_world, calls, snapshot, fingerprint, keeps_partial)


# ---------------------------------------------------------------------------
# Conversions that call back into the store or log being used. Every method
# takes its object for shared use only, so the inner call is allowed; what
# matters is that no lock is held while an argument converts.


def _store_and_log():
    h = core.HistoryStore(RAW_WIDTH, (D, S, A, Z), True)
    log = core.ParameterLog()
    h.bind_log(log)
    h.append(np.zeros((1, RAW_WIDTH)))
    return h, log


def _reentrant_store_calls(h, log):
    def poke():
        h.ticks(), h.boundaries(), h.query(), len(h), log.details(), log.mark()
        h.max_rows = h.max_rows
    hook = lambda v=0, items=(): Hooked(poke, v, items)
    return [
        lambda: h.row(hook(0)),
        lambda: h.query(hook(0), hook(3)),
        lambda: h.truncate(hook(0)),
        lambda: h.restore_timeline(hook(0)),
        lambda: setattr(h, "max_rows", hook(3)),
        lambda: h.configure_observation(np.ones(N), hook(items=[0]), False, False),
        lambda: h.bind_logs(hook(items=[log])),
        lambda: log.rollback(hook(0)),
        lambda: log.append((hook(1), "x", hook(1.0), 2.0)),
        lambda: log.append_detail((1, "x", 1.0, 2.0), "e", hook(0)),
        lambda: log.append_value(hook(1), "x", 1.0, 2.0, "e", hook(0)),
    ]


@pytest.mark.parametrize("index", range(11))
def test_conversions_may_call_back_into_the_same_store(index):
    h, log = _store_and_log()
    with hang_guard():
        got = outcome(_reentrant_store_calls(h, log)[index])
    assert got.ok or isinstance(got.exc, (ValueError, TypeError)), got


@pytest.mark.parametrize("mutation", ["clear", "append", "bind"])
def test_a_conversion_that_changes_the_store_is_seen_by_the_call(mutation):
    """``row(tick)`` converts its tick before it looks: rows appended or
    cleared by the conversion are what the lookup sees."""
    h, log = _store_and_log()
    action = {
        "clear": h.clear,
        "append": lambda: h.append(np.full((1, RAW_WIDTH), 7.0)),
        "bind": lambda: h.bind_log(core.ParameterLog()),
    }[mutation]
    with hang_guard():
        got = outcome(lambda: h.row(Hooked(action, 7)))
    if mutation == "append":
        assert got.ok and got.value[0] == 7.0
    else:
        assert not got.ok and str(got.exc) == "Tick 7 not found in history."


# ---------------------------------------------------------------------------
# Construction with any width, dimensions and bound, then every reader


size = st.one_of(st.integers(0, 6), huge_int, st.sampled_from([2**62, 2**63, 2**64 - 1]))


@examples(150)
@given(st.one_of(size, bad_scalar()),
       st.one_of(st.tuples(size, size, size, size), st.sampled_from(
           [(1, 2, 3), [1, 2, 3, 4, 5], "abcd", None, (1, 2, -3, 4), RAISING])),
       bool_arg(), st.one_of(st.none(), size, bad_scalar()))
def test_history_store_construction_and_readers(width, dims, raw, max_rows):
    with hang_guard():
        got = outcome(lambda: core.HistoryStore(width, dims, raw, max_rows=max_rows))
        if not got.ok:
            return
        h = got.value
        assert len(h) == 0 and h.ticks() == [] and h.boundaries() == []
        for call in (h.query, lambda: h.query(0, 3), lambda: h.row(0), lambda: h.truncate(0),
                     lambda: h.append(np.zeros((1, 4))),
                     lambda: h.configure_observation(np.ones(4), [0], False, False),
                     lambda: h.observe(core.HistoryStore(3, (1, 1, 1, 2), True)),
                     lambda: core.HistoryStore(5, (1, 1, 2, 2), True).observe(h)):
            outcome(call)

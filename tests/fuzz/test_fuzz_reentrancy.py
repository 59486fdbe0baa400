"""Python code that runs inside a session call and calls back into the same
session: argument conversions (``__index__``, ``__float__``, sequences),
attributes of contract objects read by the body, and Python callbacks.

The inner call must meet the access clash ("Already mutably borrowed" for a
reader inside an exclusive call, "Already borrowed" for a writer inside any
call); the outer call then finishes exactly as the same call without the
hostile object does.
"""
import numpy as np
import pytest

import _vessa_core as core
from fuzz_support import (CLASH_MESSAGES, Hooked, RaisingAttrs, _blueprint, _build_program,
                          _params, diff, hang_guard, outcome)
from session_catalogue import ECOLOGY, IND, SPERM, session_snapshot

op, hook = _build_program.op, _build_program.hook
PROGRAM = _build_program(hook("early", op("set_param", param_id=0, rpn=[500.0])))


def fresh():
    s = core.EngineSession(_blueprint(stochastic=True), _params(), seed=9)
    h = core.HistoryStore(1 + IND + SPERM, (1, 2, 3, 2), True)
    s.bind_history(h)
    s.run(2, 1)
    return s


class Probe:
    """Calls a reader and a writer of the session and records what they raised."""

    def __init__(self):
        self.session = None
        self.seen = []

    def __call__(self):
        s = self.session
        for inner in (s.counts, s.current_tick, s.stop, lambda: s.apply({})):
            try:
                inner()
                self.seen.append("ok")
            except RuntimeError as e:
                self.seen.append(str(e))


def _calls(v):
    """(name, access, call(s, value-wrapper)): ``v(x)`` wraps the plain value x
    in a hostile object (or returns x as is for the twin)."""
    ind = [12.0] * IND
    sperm = [1.0] * SPERM
    eco = dict(ECOLOGY)
    return [
        ("apply", "x", lambda s: s.apply({"sex_ratio": v(0.3)})),
        ("set_state.values", "x", lambda s: s.set_state([v(12.0)] + ind[1:], sperm, 0)),
        ("set_state.tick", "x", lambda s: s.set_state(ind, sperm, v(4))),
        ("set_state.sequence", "x", lambda s: s.set_state(v(items=ind), sperm, 1)),
        ("tensor_write", "x", lambda s: s.tensor_write("fertility", [v(0.0), 1.0, v(0.5)])),
        ("tensor_write.sequence", "x", lambda s: s.tensor_write("fertility", v(items=[0.0, 1.0, 1.0]))),
        ("reseed", "x", lambda s: s.reseed(v(77))),
        ("tick", "x", lambda s: s.tick(v(0))),
        ("trigger_event", "x", lambda s: s.trigger_event(v(1), v(0))),
        ("run", "x", lambda s: s.run(v(2), v(1), None, v(0))),
        ("set_execution_flags", "x", lambda s: s.set_execution_flags(True, False, False, v(1))),
        ("restore_state.tick", "x", lambda s: s.restore_state(
            v(3), np.full(IND, 5.0), np.zeros(SPERM), [v(1), 2, 3, v(4)], eco)),
        ("restore_state.ecology", "x", lambda s: s.restore_state(
            3, np.full(IND, 5.0), np.zeros(SPERM), [1, 2, 3, 4], {**eco, "sex_ratio": v(0.25)})),
        ("restore_from_checkpoint", "x", lambda s: s.restore_from_checkpoint(v(1))),
        ("retain_checkpoints_from", "x", lambda s: s.retain_checkpoints_from(v(1))),
        ("truncate_checkpoints", "x", lambda s: s.truncate_checkpoints(v(1))),
        ("refresh_params.fields", "x", lambda s: s.refresh_params(
            v(items=["carrying_capacity"]), _params(carrying_capacity=800.0))),
        ("refresh_params.source", "x", lambda s: s.refresh_params(
            ["carrying_capacity"], v(obj=_params(carrying_capacity=800.0), attr="carrying_capacity"))),
        ("set_hook_program", "x", lambda s: s.set_hook_program(v(obj=PROGRAM, attr="sp_every"))),
        ("observe_current", "r", lambda s: s.observe_current(np.ones(IND), v(items=[0]), False, False)),
    ]


NAMES = [c[0] for c in _calls(lambda x=None, **k: x)]


def plain(x=None, items=None, obj=None, attr=None):
    return obj if obj is not None else (items if items is not None else x)


@pytest.mark.parametrize("name", NAMES)
def test_reentrant_calls_meet_the_access_clash(name):
    probe = Probe()

    def hostile(x=None, items=None, obj=None, attr=None):
        if obj is not None:
            return RaisingAttrs(obj, attr, probe)
        return Hooked(probe, x, items or ())

    (_, access, call), = [c for c in _calls(hostile) if c[0] == name]
    (_, _, twin_call), = [c for c in _calls(plain) if c[0] == name]
    s, twin = fresh(), fresh()
    probe.session = s
    with hang_guard():
        got, want = outcome(lambda: call(s)), outcome(lambda: twin_call(twin))
    assert probe.seen, "the hostile object was never consulted"
    reader, writer = ("Already mutably borrowed", "Already borrowed") if access == "x" else \
        ("ok", "Already borrowed")
    assert set(probe.seen[0::4] + probe.seen[1::4]) == {reader}
    assert set(probe.seen[2::4] + probe.seen[3::4]) == {writer}
    assert got.key() == want.key()
    a, b = session_snapshot(s), session_snapshot(twin)
    assert diff(a, b) is None, diff(a, b)


@pytest.mark.parametrize("name", NAMES)
def test_a_raising_conversion_changes_nothing(name):
    """The same injection points, with an object whose conversion raises."""
    from fuzz_support import Boom

    def boom(*_):
        raise Boom("hostile")

    def hostile(x=None, items=None, obj=None, attr=None):
        if obj is not None:
            return RaisingAttrs(obj, attr)
        return Hooked(boom, x, items or ())

    (_, _, call), = [c for c in _calls(hostile) if c[0] == name]
    s = fresh()
    before = session_snapshot(s)
    got = outcome(lambda: call(s))
    assert not got.ok and isinstance(got.exc, Boom), got
    assert diff(before, session_snapshot(s)) is None


def test_clash_messages_are_the_documented_ones():
    assert CLASH_MESSAGES == ("Already borrowed", "Already mutably borrowed")


# ---------------------------------------------------------------------------
# Python callbacks that call back into the session running them


def _callback(probe, transactional):
    def plain(counts, sperm, tick, deme_id):
        probe()
        return 0

    def transaction(_c, _s, tick, deme_id, tx):
        probe()
        tx.apply({"sex_ratio": 0.5})
        return 0

    if transactional:
        transaction.__vessa_transaction__ = True
        return transaction
    return plain


DRIVERS = {
    "run": lambda s: s.run(3, 1),
    "tick": lambda s: s.tick(0),
    "trigger_event": lambda s: s.trigger_event(0),
}


@pytest.mark.skipif(not hasattr(core.EngineSession, "set_python_callbacks"),
                    reason="no Python callbacks in this build")
@pytest.mark.parametrize("transactional", [False, True])
@pytest.mark.parametrize("driver", sorted(DRIVERS))
def test_callbacks_calling_back_meet_the_access_clash(driver, transactional):
    probe = Probe()
    s, twin = fresh(), fresh()
    probe.session = s
    s.set_python_callbacks([_callback(probe, transactional)], [], [])
    twin.set_python_callbacks([_callback(lambda: None, transactional)], [], [])
    with hang_guard():
        got, want = outcome(lambda: DRIVERS[driver](s)), outcome(lambda: DRIVERS[driver](twin))
    assert probe.seen
    assert set(probe.seen[0::4] + probe.seen[1::4]) == {"Already mutably borrowed"}
    assert set(probe.seen[2::4] + probe.seen[3::4]) == {"Already borrowed"}
    assert got.key() == want.key() and got.ok
    a, b = session_snapshot(s), session_snapshot(twin)
    assert diff(a, b) is None, diff(a, b)


DISCRETE_DRIVERS = {
    "run": lambda s: s.run(3, 1, False),
    "tick": lambda s: s.tick(False),
    "trigger_event": lambda s: s.trigger_event(0),
}


@pytest.mark.skipif(getattr(core, "DiscreteEngineSession", None) is None,
                    reason="no discrete session in this build")
@pytest.mark.parametrize("transactional", [False, True])
@pytest.mark.parametrize("driver", sorted(DISCRETE_DRIVERS))
def test_discrete_callbacks_calling_back_meet_the_access_clash(driver, transactional):
    def fresh_discrete():
        return core.DiscreteEngineSession(_blueprint(n_ages=2, discrete_generation=True,
                                                     stochastic=True), _params(n_ages=2), seed=4)
    probe = Probe()
    s, twin = fresh_discrete(), fresh_discrete()
    probe.session = s
    s.set_python_callbacks([_callback(probe, transactional)], [], [])
    twin.set_python_callbacks([_callback(lambda: None, transactional)], [], [])
    with hang_guard():
        got = outcome(lambda: DISCRETE_DRIVERS[driver](s))
        want = outcome(lambda: DISCRETE_DRIVERS[driver](twin))
    assert probe.seen
    assert set(probe.seen[0::4] + probe.seen[1::4]) == {"Already mutably borrowed"}
    assert set(probe.seen[2::4] + probe.seen[3::4]) == {"Already borrowed"}
    assert got.key() == want.key() and got.ok
    assert diff(session_snapshot(s), session_snapshot(twin)) is None


# ---------------------------------------------------------------------------
# HookTransaction: junk arguments while the callback runs, and every method
# refused once it has returned.

TX_JUNK = [None, "x", 1.5, -1, 0, 2, [], [0.5], {}, {"sex_ratio": 0.4}, {"sex_ratio": "a"},
           {"nope": 1.0}, np.zeros(2), np.ones(6), float("nan"), "fertility", "uniform",
           "binomial", "sex_ratio", RaisingAttrs(_params(), "carrying_capacity"), 2**64]


VALID_TX_ARGS = {
    "state_arrays": (), "validate_state": (), "ecology": (), "get_custom_slots": (),
    "set_custom_slots": ({},), "get_scalar": ("sex_ratio",), "get_tensor": ("fertility",),
    "apply": ({},), "tensor_write": ("fertility", [0.0, 1.0, 1.0]),
    "refresh_params": ([], _params()), "sample": ("uniform", 0.0, 1.0),
}


@pytest.mark.skipif(not hasattr(core.EngineSession, "set_python_callbacks"),
                    reason="no Python callbacks in this build")
def test_transaction_methods_with_junk_arguments_and_after_expiry():
    from hypothesis import given, strategies as st
    from fuzz_support import examples

    kept, plan = [], []

    def callback(_c, _s, tick, deme, tx):
        kept.append(tx)
        for name, args in plan:
            outcome(lambda: getattr(tx, name)(*args))
        return 0

    callback.__vessa_transaction__ = True

    @examples(30)
    @given(st.lists(st.tuples(st.sampled_from(sorted(VALID_TX_ARGS)),
                              st.lists(st.sampled_from(TX_JUNK), max_size=3)), max_size=8))
    def prop(calls):
        plan[:] = calls
        s = fresh()
        s.set_python_callbacks([callback], [], [])
        with hang_guard():
            got = outcome(lambda: s.tick(0))
        assert got.ok, got  # junk inside the callback was refused, the callback went on
        tx = kept[-1]
        for name in sorted(n for n in dir(tx) if not n.startswith("_")):
            late = outcome(lambda: getattr(tx, name)(*VALID_TX_ARGS.get(name, ())))
            assert not late.ok and str(late.exc) == "Hook context has expired", (name, late)

    prop()
    assert kept

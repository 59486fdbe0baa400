"""Python callbacks in hook programs, through both population sessions: how
set_python_callbacks fits the program's slots, the plain convention (copies
in, validated write-back), the stop code, exceptions raised by callables and
calls back into the running session."""
import gc
import sys
import textwrap
import warnings
import weakref

import numpy as np
import pytest

core = pytest.importorskip("_vessa_core")
from conftest import (  # noqa: E402
    SANITIZED, _blueprint, _build_program, _discrete_model, _params, _spatial,
    ecology_columns_from, run_isolated)

MISSING = "hook program references callback {} of event {}, but no such callback is registered"
BAD_STATE = "Hook state must preserve shape and contain finite nonnegative counts"


class Recorder:
    """A plain callable that records its calls and returns `code`."""

    def __init__(self, name="f", code=0, log=None, edit=None):
        self.name, self.code, self.edit = name, code, edit
        self.log = [] if log is None else log

    def __call__(self, counts, sperm, tick, deme):
        self.log.append((self.name, tick, deme))
        if self.edit:
            self.edit(counts, sperm)
        return self.code


def event_names(log):
    return [entry[0] for entry in log]


# ---------------------------------------------------------------------------
# Installing callables


def test_callables_on_the_empty_program_run_at_their_events(population):
    s = population.session()
    log = []
    s.set_python_callbacks([Recorder("first", log=log)], [], [], [Recorder("finish", log=log)])
    population.tick(s)
    assert log == [("first", 0, 0)]
    assert s.trigger_event(3) == 0
    assert s.trigger_event(1) == 0  # nothing registered for early
    assert log == [("first", 0, 0), ("finish", 1, 0)]


@pytest.mark.parametrize("finish", ["absent", None, []])
def test_finish_absent_none_or_empty_registers_nothing(population, finish):
    s = population.session()
    log = []
    args = ([Recorder("first", log=log)], [], [])
    if finish == "absent":
        s.set_python_callbacks(*args)
    else:
        s.set_python_callbacks(*args, finish=finish)
    assert s.trigger_event(3) == 0
    assert s.trigger_event(0) == 0
    assert log == [("first", 0, 0)]


def test_two_callables_run_in_list_order_and_a_shorter_list_switches_one_off(population):
    s = population.session()
    log = []
    s.set_python_callbacks([Recorder("a", log=log), Recorder("b", log=log)], [], [])
    s.trigger_event(0)
    assert event_names(log) == ["a", "b"]
    log.clear()
    s.set_python_callbacks([Recorder("c", log=log)], [], [])
    s.trigger_event(0)
    assert event_names(log) == ["c"]


def test_callbacks_follow_the_declarative_hooks_of_their_event(population, build_program):
    h, op = build_program.hook, build_program.op
    s = population.session()
    s.set_hook_program(build_program(h("first", op("set_count", 7.0, ages=[0], zs=[0]))))
    seen = []
    s.set_python_callbacks([Recorder(edit=lambda c, _: seen.append(c[0]))], [], [])
    s.trigger_event(0)
    # Without sperm storage a lowering target keeps the share target / count
    # of the cell (in expected values the product, not the target itself).
    assert seen == [100.0 * (7.0 / 100.0) if population.discrete else 7.0]


def test_compiled_slots_keep_their_priority(population, build_program):
    h, op = build_program.hook, build_program.op
    s = population.session()
    # The callback hook comes before the declarative one in the event.
    s.set_hook_program(build_program(h("first", slot=0),
                                     h("first", op("set_count", 7.0, ages=[0], zs=[0]))))
    seen = []
    s.set_python_callbacks([Recorder(edit=lambda c, _: seen.append(c[0]))], [], [])
    s.trigger_event(0)
    assert seen == [100.0]
    assert population.counts(s)[0] == (100.0 * (7.0 / 100.0) if population.discrete else 7.0)


def test_callable_replaces_the_hooks_ops_until_the_callbacks_are_cleared(population,
                                                                        build_program):
    h, op = build_program.hook, build_program.op
    s = population.session()
    s.set_hook_program(build_program(h("late", op("set_count", 3.0, ages=[0], zs=[0]), slot=0)))
    log = []
    s.set_python_callbacks([], [], [Recorder(log=log)])
    s.trigger_event(2)
    assert log == [("f", 0, 0)]
    assert population.counts(s)[0] == 100.0
    s.clear_python_callbacks()
    s.trigger_event(2)
    assert log == [("f", 0, 0)]
    assert population.counts(s)[0] == 3.0


def test_clearing_a_program_of_callback_hooks_empties_it(population, build_program):
    h = build_program.hook
    s = population.session()
    s.set_hook_program(build_program(h("first", slot=0), h("early", slot=0)))
    s.clear_python_callbacks()
    # The empty program: no hook is left to ask for a callable.
    assert s.trigger_event(0) == 0 and s.trigger_event(1) == 0
    log = []
    s.set_python_callbacks([Recorder(log=log)], [], [])
    s.trigger_event(1)
    s.trigger_event(0)
    assert log == [("f", 0, 0)]


def test_set_hook_program_drops_the_callables(population, build_program):
    h = build_program.hook
    s = population.session()
    log = []
    s.set_python_callbacks([Recorder(log=log)], [], [])
    s.set_hook_program(build_program(h("first", slot=0)))
    with pytest.raises(RuntimeError) as info:
        s.trigger_event(0)
    assert str(info.value) == MISSING.format(0, 0)
    assert log == []
    s.set_python_callbacks([Recorder(log=log)], [], [])
    s.clear_hook_program()
    assert s.trigger_event(0) == 0
    assert log == []


def test_compiled_slots_are_fitted_by_count_not_by_number(population, build_program):
    h = build_program.hook
    s = population.session()
    s.set_hook_program(build_program(h("first", slot=0), h("first", slot=5)))
    log = []
    s.set_python_callbacks([Recorder("a", log=log), Recorder("b", log=log)], [], [])
    with pytest.raises(RuntimeError) as info:
        s.trigger_event(0)
    assert str(info.value) == MISSING.format(5, 0)
    assert event_names(log) == ["a"]
    assert s.execution_state()[0] == "Failed"


@pytest.mark.parametrize("position, value, message", [
    (0, "f", "argument 'first': "),
    (1, 5, "argument 'early': "),
    (2, None, "argument 'late': "),
    (3, "g", "argument 'finish': "),
])
def test_refused_lists_leave_the_callables_in_force(population, position, value, message):
    s = population.session()
    log = []
    s.set_python_callbacks([Recorder(log=log)], [], [])
    args = [[], [], [], []]
    args[position] = value
    with pytest.raises(TypeError) as info:
        s.set_python_callbacks(*args)
    assert str(info.value).startswith(message)
    s.trigger_event(0)
    assert log == [("f", 0, 0)]


def test_program_whose_columns_cannot_take_the_hooks_is_refused(population, build_program):
    h, op = build_program.hook, build_program.op
    s = population.session()
    log = []
    s.set_python_callbacks([Recorder(log=log)], [], [])
    program = build_program(h("first", op("add", 1.0, ages=[0], zs=[0])),
                            hook_offsets=np.array([0, 9, 9, 9, 9], dtype=np.int64))
    s.set_hook_program(program)
    with pytest.raises(ValueError) as info:
        s.set_python_callbacks([Recorder("new", log=log)], [], [])
    assert str(info.value) == ("cannot install python callbacks: hook_offsets entry 1 is 9, "
                               "outside the program's 1 hooks")
    # The program stands as imported, with no callables.
    s.trigger_event(0)
    assert log == []


def test_a_non_callable_fails_when_its_slot_fires(population):
    s = population.session()
    s.set_python_callbacks([42], [], [])
    with pytest.raises(TypeError, match="'int' object is not callable"):
        s.trigger_event(0)


def test_the_session_keeps_its_callables_alive(population):
    s = population.session()
    log = []
    s.set_python_callbacks([Recorder(log=log)], [], [])
    gc.collect()
    s.trigger_event(0)
    assert log == [("f", 0, 0)]


# ---------------------------------------------------------------------------
# Plain convention


def test_plain_callable_gets_fresh_one_dimensional_copies(population):
    s = population.session()
    got = []

    def keep(counts, sperm, tick, deme):
        got.append((counts, sperm, tick, deme))
        return 0

    s.set_python_callbacks([keep], [], [])
    before = population.counts(s)
    s.trigger_event(0, deme_id=7)
    counts, sperm, tick, deme = got[0]
    assert counts.dtype == np.float64 and counts.shape == (population.n_counts,)
    assert sperm.dtype == np.float64 and sperm.shape == (population.n_sperm,)
    assert (type(tick), tick, type(deme), deme) == (int, 0, int, 7)
    np.testing.assert_array_equal(counts, before)
    # Writing into a kept array after the call never reaches the session.
    counts[:] = 1.0
    np.testing.assert_array_equal(population.counts(s), before)


def test_in_place_changes_are_written_back(population):
    s = population.session()
    before = population.counts(s)

    def add_one(counts, sperm, tick, deme):
        counts += 1.0
        sperm += 0.5
        return 0

    s.set_python_callbacks([add_one], [], [])
    s.trigger_event(0)
    np.testing.assert_array_equal(population.counts(s), before + 1.0)
    np.testing.assert_array_equal(population.sperm(s), np.full(population.n_sperm, 0.5))


def test_rebinding_the_names_changes_nothing(population):
    s = population.session()
    before = population.counts(s)

    def rebind(counts, sperm, tick, deme):
        counts = counts * 0.0  # noqa: F841 - a new array the step never reads
        return 0

    s.set_python_callbacks([rebind], [], [])
    s.trigger_event(0)
    np.testing.assert_array_equal(population.counts(s), before)


def test_a_stop_code_still_writes_the_arrays_back(population):
    s = population.session()

    def stop(counts, sperm, tick, deme):
        counts[0] = 5.0
        return 7

    s.set_python_callbacks([stop], [], [])
    assert population.tick(s) == (1 if population.discrete else 7)
    assert population.counts(s)[0] == 5.0
    assert s.current_tick() == 0
    assert s.execution_state() == ("Stopped", 0)


@pytest.mark.parametrize("result, code", [
    (0, 0), (7, 7), (-3, -3), (True, 1), (False, 0), (np.int64(4), 4),
    (2**31 - 1, 2**31 - 1), (-2**31, -2**31),
])
def test_integer_results_are_the_stop_code(population, result, code):
    s = population.session()
    s.set_python_callbacks([], [], [], [lambda *a: result])
    assert s.trigger_event(3) == code
    assert s.execution_state()[0] == ("Stopped" if code else "Ready")


@pytest.mark.parametrize("result, exc", [
    (None, TypeError), (1.5, TypeError), ("1", TypeError),
    (2**31, OverflowError), (-2**31 - 1, OverflowError), (2**40, OverflowError),
    (2**70, OverflowError),
])
def test_other_results_fail_the_event_and_write_nothing(population, result, exc):
    s = population.session()
    before = population.counts(s)

    def edit(counts, sperm, tick, deme):
        counts[:] = 1.0
        return result

    s.set_python_callbacks([edit], [], [])
    with pytest.raises(exc):
        s.trigger_event(0)
    np.testing.assert_array_equal(population.counts(s), before)
    assert s.execution_state()[0] == "Failed"


def set_nan(counts, sperm):
    counts[1] = np.nan


def set_negative(counts, sperm):
    counts[0] = -1e-300


def set_inf(counts, sperm):
    counts[-1] = np.inf


def grow(counts, sperm):
    counts.resize(counts.size + 1, refcheck=False)


def shrink(counts, sperm):
    counts.resize(counts.size - 1, refcheck=False)


def retype(counts, sperm):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        counts.dtype = np.int64


def retype_sperm(counts, sperm):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        sperm.dtype = np.int64


@pytest.mark.parametrize("edit", [set_nan, set_negative, set_inf, grow, shrink, retype])
def test_refused_states_leave_the_live_state_unchanged(population, edit):
    s = population.session()
    before = population.counts(s)

    def callback(counts, sperm, tick, deme):
        counts[0] = 55.0
        edit(counts, sperm)
        return 0

    s.set_python_callbacks([callback], [], [])
    with pytest.raises(ValueError) as info:
        s.trigger_event(0)
    assert str(info.value) == BAD_STATE
    np.testing.assert_array_equal(population.counts(s), before)


def test_a_retyped_sperm_array_is_refused(population):
    if population.discrete:
        pytest.skip("no sperm storage: an empty array keeps no bits to misread")
    s = population.session()
    s.set_python_callbacks([Recorder(edit=retype_sperm)], [], [])
    with pytest.raises(ValueError, match=BAD_STATE):
        s.trigger_event(0)


def test_negative_zero_passes(population):
    s = population.session()
    s.set_python_callbacks([Recorder(edit=lambda c, _: c.__setitem__(0, -0.0))], [], [])
    s.trigger_event(0)
    assert population.counts(s)[0] == 0.0


def test_reshape_and_same_size_resize_in_place_are_read_back(population):
    s = population.session()
    n = population.n_counts

    def reshape(counts, sperm, tick, deme):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            counts.shape = (2, n // 2)
        counts[1, 0] = 3.0
        counts.resize(n, refcheck=False)  # a new buffer of the same size
        counts[0] = 2.0
        return 0

    s.set_python_callbacks([reshape], [], [])
    s.trigger_event(0)
    out = population.counts(s)
    assert out[0] == 2.0 and out[n // 2] == 3.0


def test_fortran_ordered_arrays_are_read_in_memory_order(population):
    s = population.session()
    n = population.n_counts
    before = population.counts(s)

    def fortran_view(counts, sperm, tick, deme):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            counts.shape = (n // 2, 2)
            counts.strides = (8, 8 * (n // 2))
        assert counts.flags.f_contiguous and not counts.flags.c_contiguous
        counts[1, 0] = 9.0  # memory offset 1
        return 0

    s.set_python_callbacks([fortran_view], [], [])
    s.trigger_event(0)
    expected = before.copy()
    expected[1] = 9.0
    np.testing.assert_array_equal(population.counts(s), expected)


def test_a_non_contiguous_array_is_a_type_error(population):
    s = population.session()
    n = population.n_counts

    def overlap(counts, sperm, tick, deme):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            counts.shape = (2, n // 2)
            counts.strides = (0, 8)
        return 0

    s.set_python_callbacks([overlap], [], [])
    with pytest.raises(TypeError) as info:
        s.trigger_event(0)
    assert str(info.value) == "The given array is not contiguous"


# ---------------------------------------------------------------------------
# Exceptions raised by callables


class CustomError(Exception):
    pass


class Interrupt(BaseException):
    pass


@pytest.mark.parametrize("make", [lambda: KeyError("k"), lambda: CustomError("c"),
                                  lambda: Interrupt("b")])
@pytest.mark.parametrize("call", ["trigger_event", "tick", "run"])
def test_the_callables_own_exception_reaches_the_caller(population, make, call):
    s = population.session()
    raised = make()

    def boom(*args):
        raise raised

    s.set_python_callbacks([boom], [], [])
    with pytest.raises(BaseException) as info:
        if call == "trigger_event":
            s.trigger_event(0)
        elif call == "tick":
            population.tick(s)
        else:
            population.run(s, 3)
    assert info.value is raised
    assert s.execution_state()[0] == "Failed"


def fatal_exception_class():
    # An internal invariant failure of the engine surfaces as its fatal class:
    # a NaN survival rate breaks a sampler's precondition in a stochastic tick.
    from conftest import _blueprint, _params
    params = _params()
    params.survival_rates = np.full(np.shape(params.survival_rates), np.nan)
    session = core.EngineSession(_blueprint(stochastic=True), params)
    with pytest.raises(BaseException) as info:
        session.tick(0)
    assert not isinstance(info.value, Exception)
    return type(info.value)


THROW_UNSUPPORTED = (__import__("os").environ.get("VESSA_SANITIZED") == "1"
                     and "libstdc++" not in __import__("os").environ.get("LD_PRELOAD", ""))


@pytest.mark.skipif(THROW_UNSUPPORTED, reason="sanitizer runtime cannot intercept throws")
def test_the_engines_fatal_exception_passes_to_the_outer_boundary(population, capfd):
    fatal = fatal_exception_class()
    s = population.session()

    def boom(*args):
        raise fatal("broken invariant in a nested call")

    s.set_python_callbacks([boom], [], [])
    with pytest.raises(fatal) as info:
        s.trigger_event(0)
    assert str(info.value) == "broken invariant in a nested call"
    err = capfd.readouterr().err
    assert "internal-failure exception" in err and "boom" in err


# ---------------------------------------------------------------------------
# Calls back into the running session


@pytest.mark.parametrize("call, message", [
    (lambda s: s.trigger_event(1), "Already borrowed"),
    (lambda s: s.set_python_callbacks([], [], []), "Already borrowed"),
    (lambda s: s.clear_hook_program(), "Already borrowed"),
    # The two methods that drop the queued candidates and the callables,
    # the running one among them.
    (lambda s: s.set_hook_program(_build_program()), "Already borrowed"),
    (lambda s: s.clear_python_callbacks(), "Already borrowed"),
    (lambda s: s.counts(), "Already mutably borrowed"),
    (lambda s: s.state_snapshot(), "Already mutably borrowed"),
])
def test_reentrant_calls_meet_the_access_errors(population, call, message):
    s = population.session()
    caught = []

    def reenter(*args):
        try:
            call(s)
        except RuntimeError as e:
            caught.append(str(e))
        return 0

    s.set_python_callbacks([reenter], [], [])
    assert population.tick(s) == 0
    assert caught == [message]
    assert s.execution_state() == ("Ready", 0)


def test_a_callback_may_drive_another_session(population):
    outer, inner = population.session(), population.session(seed=3)
    inner_log = []
    inner.set_python_callbacks([Recorder("inner", log=inner_log)], [], [])
    inner_error = CustomError("inner")

    def raise_inside(*args):
        raise inner_error

    def drive(*args):
        population.tick(inner)
        inner.set_python_callbacks([raise_inside], [], [])
        try:
            population.tick(inner)
        except CustomError as e:
            assert e is inner_error
        return 0

    outer.set_python_callbacks([drive], [], [])
    assert population.tick(outer) == 0
    assert inner_log == [("inner", 0, 0)]
    assert inner.execution_state()[0] == "Failed"
    assert outer.execution_state() == ("Ready", 0)


def test_a_wright_fisher_tick_runs_only_the_first_callbacks(population):
    if not population.discrete:
        pytest.skip("the fused Wright-Fisher tick is the discrete session's")
    s = population.session(blueprint=population.blueprint(extreme_speed_mode=3))
    log = []
    seen = []

    def first(counts, sperm, tick, deme):
        log.append(("first", tick, deme))
        seen.append(counts.copy())
        counts[population.n_ztypes] += 4.0  # females of age 1, genotype 0
        return 0

    s.set_python_callbacks([first], [Recorder("early", log=log)], [Recorder("late", log=log)])
    twin = population.session(blueprint=population.blueprint(extreme_speed_mode=3))
    before = population.counts(s)
    assert s.tick(True) == 0 and twin.tick(True) == 0
    np.testing.assert_array_equal(seen[0], before)
    # The added females reproduced in the fused step that followed.
    assert population.counts(s).sum() > population.counts(twin).sum()
    assert s.run(2, 0, True)[0] == 3
    assert log == [("first", 0, 0), ("first", 1, 0), ("first", 2, 0)]
    # A stop at `first` freezes the generation before it is replaced.
    s.set_python_callbacks([lambda *a: 2], [], [])
    frozen = population.counts(s)
    assert s.tick(True) == 1
    np.testing.assert_array_equal(population.counts(s), frozen)
    assert s.current_tick() == 3 and s.execution_state() == ("Stopped", 0)


# ---------------------------------------------------------------------------
# The cycle collector

SESSION_KINDS = {
    "EngineSession": lambda: core.EngineSession(_blueprint(), _params()),
    "DiscreteEngineSession": lambda: core.DiscreteEngineSession(*_discrete_model()),
    "HeterogeneousSpatialEngineSession": lambda: _spatial(2),
}


def advance(s):
    """One tick through the session's own hook-driven entry."""
    if isinstance(s, core.HeterogeneousSpatialEngineSession):
        return s.run_tick()
    return s.tick(False) if isinstance(s, core.DiscreteEngineSession) else s.tick(0)


class Owner:
    """An object owning a session whose callback is the owner's bound method:
    owner -> session -> callable -> owner. Its finaliser runs `on_final`."""

    def __init__(self, kind, finalised, on_final=None):
        self.session = SESSION_KINDS[kind]()
        self.finalised, self.on_final, self.calls = finalised, on_final, 0
        self.session.set_python_callbacks([self.on_first], [], [])

    def on_first(self, *args):
        self.calls += 1
        return 0

    def __del__(self):
        outcome = "finalised"
        if self.on_final:
            try:
                outcome = self.on_final(self)
            except Exception as e:  # an ordinary error is acceptable, a crash is not
                outcome = type(e).__name__
        self.finalised.append(outcome)


def live_sessions(kind):
    cls = getattr(core, kind)
    return sum(type(o) is cls for o in gc.get_objects())


@pytest.mark.parametrize("kind", SESSION_KINDS)
def test_a_session_held_by_its_callback_is_collected(kind):
    finalised = []
    gc.collect()
    before = live_sessions(kind)
    for _ in range(20):
        owner = Owner(kind, finalised)
        assert first_calls(owner.session) == ("Ready", 0) and owner.calls > 0
        # The collector sees the callable through the session.
        assert owner.on_first in gc.get_referents(owner.session)
        assert gc.is_tracked(owner.session)
        del owner
    gc.collect()
    assert finalised == ["finalised"] * 20
    assert live_sessions(kind) == before


def first_calls(s):
    """One tick, then the calls of the first callable it made (one per deme)."""
    advance(s)
    return s.execution_state()


@pytest.mark.parametrize("kind", SESSION_KINDS)
@pytest.mark.parametrize("call", [
    lambda o: (first_calls(o.session), o.calls),
    lambda o: o.session.set_python_callbacks([o.on_first, o.on_first], [], []),
    lambda o: o.session.clear_python_callbacks(),
    lambda o: o.session.clear_hook_program(),
], ids=["tick", "set_python_callbacks", "clear_python_callbacks", "clear_hook_program"])
def test_a_finaliser_may_call_the_session_it_is_collected_with(kind, call):
    # The finaliser runs while its cycle is being collected; what it gets
    # is what the same call gets outside the collector.
    expected = call(Owner(kind, []))
    finalised = []
    owner = Owner(kind, finalised, on_final=call)
    del owner
    gc.collect()
    assert finalised == [expected]


@pytest.mark.parametrize("kind", SESSION_KINDS)
def test_a_callback_may_run_the_collector_during_its_own_call(kind):
    s = SESSION_KINDS[kind]()
    runs = []

    def collect(*args):
        runs.append(gc.collect())
        return 0

    s.set_python_callbacks([collect], [], [])
    assert first_calls(s) == ("Ready", 0) and runs


def test_the_collector_sees_the_arrays_a_transaction_handed_out(population):
    seen = []

    def cb(counts, sperm, tick, deme_id, txn):
        handed = txn.state_arrays()
        referents = gc.get_referents(txn)
        seen.append(all(any(r is a for r in referents) for a in handed))
        return 0

    cb.__vessa_transaction__ = True
    s = population.session()
    s.set_python_callbacks([cb], [], [])
    assert population.tick(s) == 0
    assert seen == [True]


@pytest.mark.parametrize("event", [0, 1, 2, 3])
def test_an_event_that_stops_or_fails_keeps_the_phase(population, event):
    # A tick stopped at the late boundary leaves phase 4; an event moves no
    # phase, whether it stops or fails.
    s = population.session()
    s.set_python_callbacks([], [], [lambda *args: 1])
    assert population.tick(s) == 1
    assert s.execution_state() == ("Stopped", 4)

    def boom(*args):
        raise CustomError("event")

    for callable_, end in [(lambda *args: 7, "Stopped"), (boom, "Failed")]:
        calls = [[], [], [], []]
        calls[event] = [callable_]
        s.set_python_callbacks(*calls)
        if end == "Stopped":
            assert s.trigger_event(event) == 7
        else:
            with pytest.raises(CustomError, match="^event$"):
                s.trigger_event(event)
        assert s.execution_state() == (end, 4)
        assert s.current_tick() == 0


# ---------------------------------------------------------------------------
# A thread inside an engine call when the interpreter exits

EXIT_PROGRAMS = {
    "slow argument": """
        p = _params()
        s = core.EngineSession(_blueprint(), p)

        class Slow:
            def __getattr__(self, name):
                time.sleep(0.01)
                return getattr(p, name)

        work = lambda: s.refresh_params(["carrying_capacity"] * 1000, Slow())
    """,
    "sleeping callback in run": """
        s = core.EngineSession(_blueprint(), _params())
        s.set_python_callbacks([lambda *a: time.sleep(0.01) or 0], [], [])
        work = lambda: s.run(100000, 0)
    """,
    "sleeping callback in a spatial tick": """
        s = _spatial(2)
        s.set_python_callbacks([lambda *a: time.sleep(0.01) or 0], [], [])
        work = lambda: s.run_steps(100000, 0)
    """,
    # The thread is ended inside a finaliser run by the release of the last
    # reference to an object that the call held.
    "set_python_callbacks replacing a callable": """
        s = core.EngineSession(_blueprint(), _params())

        def work():
            while True:
                s.set_python_callbacks([SlowCallable()], [], [])
    """,
    "clear_python_callbacks": """
        s = core.EngineSession(_blueprint(), _params())

        def work():
            while True:
                s.set_python_callbacks([SlowCallable()], [], [])
                s.clear_python_callbacks()
    """,
    "the spatial clear_hook_program": """
        s = _spatial(2)

        def work():
            while True:
                s.set_python_callbacks([SlowCallable()], [], [])
                s.clear_hook_program()
    """,
    "a session's deallocation": """
        def work():
            while True:
                s = core.EngineSession(_blueprint(), _params())
                s.set_python_callbacks([SlowCallable()], [], [])
                del s
    """,
    "a temporary of refresh_params": """
        p = _params()
        s = core.EngineSession(_blueprint(), p)

        class SlowFloat(float):
            def __del__(self):
                time.sleep(0.001)

        class Source:
            def __getattr__(self, name):
                value = getattr(p, name)
                return SlowFloat(value) if isinstance(value, float) else value

        def work():
            while True:
                s.refresh_params(["carrying_capacity"] * 100, Source())
    """,
    "a callback's result": """
        s = core.EngineSession(_blueprint(), _params())

        class Code(int):
            def __del__(self):
                sum(range(200))

        s.set_python_callbacks([lambda *a: Code(0)], [], [])
        work = lambda: s.run(10**9, 0)
    """,
    "the collector's clear of a session": """
        class Owner:
            def __init__(self):
                self.s = core.EngineSession(_blueprint(), _params())
                self.s.set_python_callbacks([self.cb], [], [])

            def cb(self, *a):
                return 0

            def __del__(self):
                # Installed after the collector ran the cycle's finalisers:
                # only the session's clear releases it.
                self.s.set_python_callbacks([SlowCallable()], [], [])

        def work():
            while True:
                Owner()
                gc.collect()
    """,
}

EXIT_PRELUDE = """
import gc, threading, time
import _vessa_core as core
from conftest import _blueprint, _params, _spatial

class SlowCallable:
    def __call__(self, *args):
        return 0

    def __del__(self):
        time.sleep(0.001)
"""


@pytest.mark.parametrize("attempt", range(3))
@pytest.mark.parametrize("program", EXIT_PROGRAMS)
def test_a_thread_inside_a_call_ends_with_the_interpreter(program, attempt):
    # At exit the interpreter ends a daemon thread that waits for its lock;
    # the thread unwinds through the engine's frames, as through its own.
    code = EXIT_PRELUDE + textwrap.dedent(EXIT_PROGRAMS[program]) + \
        "threading.Thread(target=work, daemon=True).start()\ntime.sleep(0.2)\nprint('done')\n"
    done = run_isolated(code, timeout=60)
    assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr
    for sign in ("internal failure", "terminate", "runtime error", "Sanitizer"):
        assert sign not in done.stderr, done.stderr


def test_an_ended_thread_leaves_the_reference_counts_alone():
    # The daemon thread is ended while its callback sleeps. Its frames hold
    # references to the callable (the program's, the call's, the frame's);
    # a finaliser that runs later in the interpreter's finalisation sees the
    # count the callback saw, as for a thread of pure Python.
    code = """
        import os, sys, threading, time
        import _vessa_core as core
        from conftest import _blueprint, _params

        class Reporter:
            def __init__(self, cb, seen):
                self.cb, self.seen = cb, seen

            # Module globals are gone when this runs: it brings its own.
            def __del__(self, sleep=time.sleep, write=os.write, count=sys.getrefcount):
                sleep(0.2)  # the ended thread has unwound by now
                write(1, f"{self.seen[-1]} {count(self.cb)}".encode())

        # The ended thread's frames keep their globals alive: the callback and
        # the thread's target get a namespace of their own, so that this
        # module's, which holds the reporter, is cleared at finalisation.
        ns = dict(sys=sys, time=time, threading=threading, seen=[],
                  s=core.EngineSession(_blueprint(), _params()))
        exec('''if True:
            def cb(*args):
                seen.append(sys.getrefcount(cb))
                time.sleep(0.001)
                return 0
            s.set_python_callbacks([cb], [], [])
            threading.Thread(target=lambda: s.run(10**9, 0), daemon=True).start()
        ''', ns)
        reporter = Reporter(ns["cb"], ns["seen"])
        del ns
        time.sleep(0.2)
    """
    done = run_isolated(code, timeout=60)
    assert done.returncode == 0, done.stderr
    seen, at_exit = map(int, done.stdout.split())
    assert at_exit == seen


# ---------------------------------------------------------------------------
# When the objects a call drops are released


def finalised_class(base, tally):
    """A subclass of `base` whose instances are counted in `tally`: those
    alive, the most alive at once, and the finalisers run."""
    def __new__(cls, *args):
        obj = base.__new__(cls, *args) if base is not object else object.__new__(cls)
        tally["alive"] += 1
        tally["peak"] = max(tally["peak"], tally["alive"])
        return obj

    def __del__(self):
        tally["alive"] -= 1
        tally["finalised"] += 1

    return type("Finalised", (base,), {"__new__": __new__, "__del__": __del__,
                                       "__call__": lambda self, *a: 0})


def new_tally():
    return {"alive": 0, "peak": 0, "finalised": 0}


@pytest.mark.parametrize("call", [
    lambda s: s.set_python_callbacks([lambda *a: 0], [], []),
    lambda s: s.clear_python_callbacks(),
    lambda s: s.clear_hook_program(),
], ids=["set_python_callbacks", "clear_python_callbacks", "clear_hook_program"])
@pytest.mark.parametrize("kind", SESSION_KINDS)
def test_a_released_callable_is_finalised_before_the_call_returns(kind, call):
    tally = new_tally()
    s = SESSION_KINDS[kind]()
    s.set_python_callbacks([finalised_class(object, tally)()], [], [])
    assert tally["alive"] == 1
    call(s)
    assert (tally["alive"], tally["finalised"]) == (0, 1)


def test_the_temporaries_of_a_contract_read_are_finalised_before_the_call_returns():
    p = _params()
    s = core.EngineSession(_blueprint(), p)
    tally = new_tally()
    Capacity = finalised_class(float, tally)

    class Source:
        def __getattr__(self, name):
            return Capacity(500.0) if name == "carrying_capacity" else getattr(p, name)

    s.refresh_params(["carrying_capacity"] * 5, Source())
    assert s.get_scalar("carrying_capacity") == 500.0
    assert (tally["alive"], tally["finalised"]) == (0, 5)


@pytest.mark.parametrize("kind", SESSION_KINDS)
def test_a_long_run_releases_each_callbacks_result_after_the_callback(kind):
    # A result with a finaliser is released after its callback, not when the
    # run ends: only the one being returned is ever alive.
    tally = new_tally()
    Code = finalised_class(int, tally)
    alive_at_calls = []

    def cb(*args):
        alive_at_calls.append(tally["alive"])
        return Code(0)

    s = SESSION_KINDS[kind]()
    s.set_python_callbacks([cb], [], [])
    if isinstance(s, core.HeterogeneousSpatialEngineSession):
        s.run_steps(2000, 0)
    elif isinstance(s, core.DiscreteEngineSession):
        s.run(2000, 0, False)
    else:
        s.run(2000, 0)
    assert len(alive_at_calls) >= 2000 and set(alive_at_calls) == {0}
    assert (tally["alive"], tally["finalised"], tally["peak"]) == (0, len(alive_at_calls), 1)


# ---------------------------------------------------------------------------
# Long chains of sessions


CHAIN = """
    import functools, gc, threading
    import _vessa_core as core
    from conftest import _blueprint, _discrete_model, _params, _spatial

    kind, n, ring, stack_kb = {kind!r}, {n}, {ring}, {stack_kb}
    make = {{
        "EngineSession": lambda: core.EngineSession(_blueprint(), _params()),
        "DiscreteEngineSession": lambda: core.DiscreteEngineSession(*_discrete_model()),
        "HeterogeneousSpatialEngineSession": lambda: _spatial(1),
    }}[kind]

    def noop(nxt, *args):
        return 0

    # Each session's callback holds the one made before it; in a ring the
    # first also holds the last, and only the collector frees them.
    first = head = make()
    for _ in range(n - 1):
        s = make()
        s.set_python_callbacks([functools.partial(noop, head)], [], [])
        head = s
    if ring:
        first.set_python_callbacks([functools.partial(noop, head)], [], [])
    box = [head]
    del s, head, first

    def free():
        box.clear()
        gc.collect()
        print(sum(type(o).__name__ == kind for o in gc.get_objects()))

    if stack_kb:
        threading.stack_size(stack_kb * 1024)
        t = threading.Thread(target=free)
        t.start()
        t.join()
    else:
        free()
"""


@pytest.mark.parametrize("ring", [False, True], ids=["chain", "ring"])
@pytest.mark.parametrize("kind, n", [
    ("EngineSession", 20000),
    ("DiscreteEngineSession", 20000),
    ("HeterogeneousSpatialEngineSession", 20000),
])
def test_a_long_chain_of_sessions_frees_on_a_small_stack(kind, n, ring):
    # Deallocating one session releases the next: the engine frees them one
    # after the other instead of inside each other. A 256 kB thread stack
    # (the sanitized build, whose frames are far larger: the main thread's).
    stack_kb = 0 if SANITIZED else 256
    done = run_isolated(CHAIN.format(kind=kind, n=n, ring=ring, stack_kb=stack_kb),
                        timeout=300)
    assert (done.returncode, done.stdout) == (0, "0\n"), done.stderr


@pytest.mark.skipif(SANITIZED, reason="a release-build figure")
def test_a_chain_of_100000_sessions_frees_on_a_1_mb_stack():
    code = CHAIN.format(kind="EngineSession", n=100000, ring=False, stack_kb=1024)
    done = run_isolated(code, memory_mb=4096, timeout=300)
    assert (done.returncode, done.stdout) == (0, "0\n"), done.stderr


# ---------------------------------------------------------------------------
# Finalisers that call the engine
#
# Each call releases only what it dropped itself, in its own frame: the
# finalisers of N objects one call drops run one after the other at one
# depth, and a call a finaliser makes never releases the outer call's objects.


def python_depth():
    f, depth = sys._getframe(), 0
    while f:
        depth, f = depth + 1, f.f_back
    return depth


def run_one_tick(s):
    """A run of one tick through each class's own run driver."""
    if isinstance(s, core.HeterogeneousSpatialEngineSession):
        return s.run_steps(1, 0)
    if isinstance(s, core.DiscreteEngineSession):
        return s.run(1, 0, False)
    return s.run(1, 0)


FINALISER_CALLS = {
    "current_tick": lambda other: other.current_tick(),
    "run": run_one_tick,
    "spatial tick": lambda other: other.run_tick(),
}
OTHER_FOR = {"current_tick": "EngineSession", "run": "DiscreteEngineSession",
             "spatial tick": "HeterogeneousSpatialEngineSession"}


class CallsOnFinal:
    """A callable whose finaliser calls `call`, noting the outcome and the
    Python stack depth it ran at."""

    def __init__(self, call, seen):
        self.call, self.seen = call, seen

    def __call__(self, *args):
        return 0

    def __del__(self):
        try:
            outcome = self.call()
            outcome = "ok"
        except Exception as e:  # an ordinary error would be a fault here too
            outcome = f"{type(e).__name__}: {e}"
        self.seen.append((outcome, python_depth()))


DROPPING_CALLS = {
    "clear_python_callbacks": lambda box: box[0].clear_python_callbacks(),
    "set_python_callbacks replacing": lambda box: box[0].set_python_callbacks([], [], []),
    "deallocation": lambda box: box.clear(),
}


def outcomes(seen):
    return sorted(set(outcome for outcome, _ in seen))


@pytest.mark.parametrize("dropping", DROPPING_CALLS)
@pytest.mark.parametrize("kind", SESSION_KINDS)
def test_a_thousand_finalisers_that_call_another_session_all_run_flat(kind, dropping):
    other = SESSION_KINDS["EngineSession"]()
    seen = []
    box = [SESSION_KINDS[kind]()]
    box[0].set_python_callbacks([CallsOnFinal(other.current_tick, seen) for _ in range(1000)],
                                [], [])
    DROPPING_CALLS[dropping](box)
    assert len(seen) == 1000 and outcomes(seen) == ["ok"]
    # One depth for all: the 1000th runs where the first did.
    assert len({depth for _, depth in seen}) == 1


@pytest.mark.parametrize("call", FINALISER_CALLS)
def test_finalisers_that_run_another_session_all_get_the_ordinary_result(call):
    # Runs and spatial ticks make release points of their own (after each
    # callback, between ticks): they release their own objects, never the
    # outer call's, and the session they run is not borrowed by anyone else.
    other = SESSION_KINDS[OTHER_FOR[call]]()
    other.set_python_callbacks([lambda *a: 0], [], [])
    seen = []
    s = SESSION_KINDS["EngineSession"]()
    s.set_python_callbacks([CallsOnFinal(lambda: FINALISER_CALLS[call](other), seen)
                            for _ in range(300)], [], [])
    s.clear_python_callbacks()
    assert len(seen) == 300 and outcomes(seen) == ["ok"]
    assert len({depth for _, depth in seen}) == 1
    assert other.execution_state()[0] == "Ready"


def test_two_finalisers_each_running_another_session():
    other = core.EngineSession(_blueprint(), _params())
    other.set_python_callbacks([lambda *a: 0], [], [])
    seen = []
    s = core.EngineSession(_blueprint(), _params())
    s.set_python_callbacks([CallsOnFinal(lambda: other.run(1, 0), seen) for _ in range(2)],
                           [], [])
    s.clear_python_callbacks()
    assert [outcome for outcome, _ in seen] == ["ok", "ok"]
    assert other.current_tick() == 2


def test_a_contract_source_that_enters_the_engine_keeps_its_temporaries_to_the_end():
    # Each value's finaliser calls the session being refreshed: it runs after
    # refresh_params has given the instance back, whatever the source's own
    # engine calls released meanwhile.
    p = _params()
    s = core.EngineSession(_blueprint(), p)
    other = core.EngineSession(_blueprint(), _params())
    ticks = []

    class Capacity(float):
        def __del__(self):
            try:
                ticks.append(s.current_tick())
            except Exception as e:
                ticks.append(str(e))

    class Source:
        def __getattr__(self, name):
            other.current_tick()
            return Capacity(500.0) if name == "carrying_capacity" else getattr(p, name)

    s.refresh_params(["carrying_capacity"] * 5, Source())
    assert ticks == [0, 0, 0, 0, 0]
    assert s.get_scalar("carrying_capacity") == 500.0


class Link:
    """Session i's callable: holds session i - 1, then an object whose
    finaliser calls the engine. Freeing it frees the older session first
    (attributes go in the order they were set), so each finaliser's call
    ends while the next session's objects wait to be released."""

    def __init__(self, held, final):
        self.held = held
        self.final = final

    def __call__(self, *args):
        return 0


class Final:
    def __init__(self, call, seen):
        self.call, self.seen = call, seen

    def __del__(self):
        try:
            self.call()
            outcome = "ok"
        except Exception as e:
            outcome = f"{type(e).__name__}: {e}"
        self.seen.append((outcome, python_depth()))


@pytest.mark.parametrize("kind", SESSION_KINDS)
def test_a_chain_of_sessions_whose_finalisers_call_the_engine_frees_flat(kind):
    other = core.EngineSession(_blueprint(), _params())
    seen = []
    box = [None]
    for _ in range(1000):
        s = SESSION_KINDS[kind]() if kind != "HeterogeneousSpatialEngineSession" else _spatial(1)
        s.set_python_callbacks([Link(box[0], Final(other.current_tick, seen))], [], [])
        box[0] = s
    del s
    box.clear()
    assert len(seen) == 1000 and outcomes(seen) == ["ok"]
    assert len({depth for _, depth in seen}) == 1


FINALISERS_ON_A_SMALL_STACK = """
    import threading
    import _vessa_core as core
    from conftest import _blueprint, _params, _spatial

    other = {make_other}
    other.set_python_callbacks([lambda *a: 0], [], [])
    seen = []

    class CallsOnFinal:
        def __call__(self, *args):
            return 0

        def __del__(self):
            try:
                {call}
                seen.append("ok")
            except Exception as e:
                seen.append(type(e).__name__)

    def work():
        s = core.EngineSession(_blueprint(), _params())
        s.set_python_callbacks([CallsOnFinal() for _ in range({n})], [], [])
        s.clear_python_callbacks()
        print(len(seen), sorted(set(seen)))

    if {stack_kb}:
        threading.stack_size({stack_kb} * 1024)
        t = threading.Thread(target=work)
        t.start()
        t.join()
    else:
        work()
"""


@pytest.mark.parametrize("make_other, call", [
    ("core.EngineSession(_blueprint(), _params())", "other.current_tick()"),
    ("_spatial(2)", "other.run_tick()"),
], ids=["current_tick", "spatial tick"])
def test_finalisers_that_call_the_engine_run_on_a_64_kb_thread_stack(make_other, call):
    n = 400
    code = FINALISERS_ON_A_SMALL_STACK.format(make_other=make_other, call=call, n=n,
                                              stack_kb=0 if SANITIZED else 64)
    done = run_isolated(code, timeout=300)
    assert (done.returncode, done.stdout) == (0, f"{n} ['ok']\n"), done.stderr


def test_a_chain_of_5000_sessions_whose_finalisers_call_the_engine_frees_on_a_128_kb_stack():
    code = """
        import threading
        import _vessa_core as core
        from conftest import _blueprint, _params

        other = core.EngineSession(_blueprint(), _params())
        seen = []

        class Final:
            def __del__(self):
                seen.append(other.current_tick())

        class Link:
            def __init__(self, held):
                self.held = held
                self.final = Final()

            def __call__(self, *args):
                return 0

        head = None
        for _ in range(5000):
            s = core.EngineSession(_blueprint(), _params())
            s.set_python_callbacks([Link(head)], [], [])
            head = s
        box = [head]
        del s, head

        def free():
            box.clear()
            print(len(seen), set(seen))

        threading.stack_size({stack_kb} * 1024) if {stack_kb} else None
        t = threading.Thread(target=free)
        t.start()
        t.join()
    """.replace("{stack_kb}", "0" if SANITIZED else "128")
    done = run_isolated(code, timeout=300)
    assert (done.returncode, done.stdout) == (0, "5000 {0}\n"), done.stderr


class Nested(Exception):
    pass


@pytest.mark.parametrize("kind", SESSION_KINDS)
def test_a_callbacks_exception_survives_a_finaliser_whose_nested_run_fails(kind):
    # The callback's array is released after the callback; the weakref
    # callback that its release runs makes a nested run whose own callback
    # fails. The outer run still raises the outer callback's exception.
    def failing(*args):
        raise Nested("nested")

    nested = []

    def on_release(ref):
        other = core.EngineSession(_blueprint(), _params())
        other.set_python_callbacks([failing], [], [])
        try:
            other.run(1, 0)
        except Nested as e:
            nested.append(str(e))

    refs = []

    def cb(counts, sperm, tick, deme):
        refs.append(weakref.ref(counts, on_release))
        del counts
        raise ValueError("the callback's own")

    s = SESSION_KINDS[kind]()
    s.set_python_callbacks([cb], [], [])
    with pytest.raises(ValueError, match="^the callback's own$"):
        run_one_tick(s)
    assert nested and set(nested) == {"nested"}
    assert s.execution_state()[0] == "Failed"


# ---------------------------------------------------------------------------
# An exception belongs to the call that raised it
#
# A failing callback's exception waits on its thread until the call that ran
# it raises. A nested call made meanwhile (from a later callback, or from a
# finaliser that a step's release runs) raises and takes only its own.


class Inner(Exception):
    pass


def fail_inner(*args):
    raise Inner("inner")


INNER_SESSIONS = {
    "EngineSession": SESSION_KINDS["EngineSession"],
    "DiscreteEngineSession": SESSION_KINDS["DiscreteEngineSession"],
    "SpatialEngineSession": lambda: _spatial(2),
}


def nested_failing_call(inner_kind, caught):
    """One tick of a new session of `inner_kind` whose callable raises Inner,
    caught: notes the message and the state the failure left."""
    inner = INNER_SESSIONS[inner_kind]()
    inner.set_python_callbacks([fail_inner], [], [])
    try:
        run_one_tick(inner)
    except Inner as e:
        caught.append((str(e), inner.execution_state()[0]))


def deme_callback(plan, inner_kind, caught, ran, via):
    """The first-event callable of a spatial session: deme d does plan[d].
    "raise" raises ValueError(f"d{d}"), "nan" writes NaN into its counts,
    "nested" makes a failing nested call and catches it (from the callable,
    or from a weakref callback its step's release runs), "kernel" nothing (a
    NaN survival rate fails the deme after its callable), "ok" nothing."""
    refs = []

    def on_release(ref):
        nested_failing_call(inner_kind, caught)

    def cb(counts, sperm, tick, deme):
        ran.append(deme)
        what = plan[deme]
        if what == "raise":
            raise ValueError(f"d{deme}")
        if what == "nan":
            counts[0] = np.nan
        elif what == "nested" and via == "callback":
            nested_failing_call(inner_kind, caught)
        elif what == "nested":
            refs.append(weakref.ref(counts, on_release))
        return 0

    return cb


def spatial_with_plan(plan):
    n = len(plan)
    columns = ecology_columns_from(_params(), n)
    per_deme = columns["survival_rates"].size // n
    for d, what in enumerate(plan):
        if what == "kernel":
            columns["survival_rates"][d * per_deme:(d + 1) * per_deme] = np.nan
    return _spatial(n, columns=columns)


SPATIAL_CALLS = {"run_steps(1, 0)": lambda s: s.run_steps(1, 0),
                 "run_tick()": lambda s: s.run_tick()}
NOT_FINITE = "population counts are no longer finite after survival at tick 0"


def run_plan(plan, inner_kind, via, call):
    s = spatial_with_plan(plan)
    caught, ran = [], []
    s.set_python_callbacks([deme_callback(plan, inner_kind, caught, ran, via)], [], [])
    with pytest.raises(Exception) as info:
        SPATIAL_CALLS[call](s)
    assert ran == list(range(len(plan)))  # every deme's callable ran
    assert caught == [("inner", "Failed")] * plan.count("nested")
    assert s.execution_state()[0] == "Failed" and s.current_tick() == 0
    return info.value


@pytest.mark.parametrize("call", SPATIAL_CALLS)
@pytest.mark.parametrize("via", ["callback", "finaliser"])
@pytest.mark.parametrize("inner_kind", INNER_SESSIONS)
@pytest.mark.parametrize("first, expected", [
    ("raise", (ValueError, "d0")),
    ("nan", (ValueError, BAD_STATE)),
], ids=["in its callable", "after its callable"])
def test_a_later_demes_nested_failing_call_leaves_the_first_demes_exception(
        first, expected, inner_kind, via, call):
    raised = run_plan([first, "nested"], inner_kind, via, call)
    assert (type(raised), str(raised)) == expected


@pytest.mark.parametrize("via", ["callback", "finaliser"])
@pytest.mark.parametrize("plan, expected", [
    (["raise", "raise", "nested"], (ValueError, "d1")),
    (["raise", "raise", "raise", "nested"], (ValueError, "d2")),
    (["raise", "nested", "raise", "nested"], (ValueError, "d2")),
    (["raise", "nan", "nested"], (ValueError, BAD_STATE)),
    (["nan", "raise", "nested", "ok"], (ValueError, "d1")),
    # A kernel failure decides that the tick fails; a later deme's callback
    # exception is still what is raised.
    (["kernel", "raise", "nested"], (ValueError, "d1")),
    (["kernel", "nested", "raise", "nested"], (ValueError, "d2")),
    (["kernel", "nested"], (RuntimeError, NOT_FINITE)),
], ids=["two failing", "three failing", "two apart", "raise then nan", "nan then raise",
        "kernel then callback", "kernel then callback apart", "kernel alone"])
def test_the_last_failing_demes_exception_is_raised_over_nested_failures(plan, expected, via):
    for call in SPATIAL_CALLS:
        raised = run_plan(plan, "EngineSession", via, call)
        assert (call, type(raised), str(raised)) == (call, *expected)


def kernel_failing_session(kind):
    """A new session of `kind`, without callbacks, whose first tick fails in
    its kernel alone (a NaN survival rate)."""
    if kind == "SpatialEngineSession":
        return spatial_with_plan(["kernel", "ok"])
    if kind == "EngineSession":
        blueprint, params = _blueprint(), _params()
    else:
        blueprint, params = _discrete_model()
    params.survival_rates = np.full_like(params.survival_rates, np.nan)
    return getattr(core, kind)(blueprint, params)


@pytest.mark.parametrize("call", SPATIAL_CALLS)
@pytest.mark.parametrize("via", ["callback", "finaliser"])
@pytest.mark.parametrize("inner_kind", INNER_SESSIONS)
def test_a_nested_call_whose_kernel_alone_fails_raises_its_own_error_while_an_outer_one_waits(
        inner_kind, via, call):
    caught, ran, refs = [], [], []

    def nested_kernel_failure(*_):
        inner = kernel_failing_session(inner_kind)
        try:
            run_one_tick(inner)
        except Exception as e:  # noqa: BLE001 - whichever it is, it is noted
            caught.append((type(e), str(e), inner.execution_state()[0]))

    def cb(counts, sperm, tick, deme):
        ran.append(deme)
        if deme == 0:
            raise ValueError("d0")  # waits in the slot while deme 1 runs
        if via == "callback":
            nested_kernel_failure()
        else:
            refs.append(weakref.ref(counts, nested_kernel_failure))
        return 0

    s = _spatial(2)
    s.set_python_callbacks([cb], [], [])
    with pytest.raises(Exception) as info:
        SPATIAL_CALLS[call](s)
    assert ran == [0, 1]
    assert caught == [(RuntimeError, NOT_FINITE, "Failed")]
    assert (type(info.value), str(info.value)) == (ValueError, "d0")
    assert s.execution_state()[0] == "Failed" and s.current_tick() == 0


@pytest.mark.parametrize("via", ["callback", "finaliser"])
@pytest.mark.parametrize("inner_kind", INNER_SESSIONS)
@pytest.mark.parametrize("call", ["trigger_event", "run"])
def test_a_callback_that_catches_a_nested_failure_and_raises_surfaces_its_own(
        population, inner_kind, via, call):
    caught, refs = [], []
    own = CustomError("own")

    def on_release(ref):
        nested_failing_call(inner_kind, caught)

    def cb(counts, sperm, tick, deme):
        if via == "callback":
            nested_failing_call(inner_kind, caught)
        else:
            refs.append(weakref.ref(counts, on_release))
            del counts  # else the traceback's frame keeps it
        raise own

    s = population.session()
    s.set_python_callbacks([cb], [], [])
    with pytest.raises(CustomError) as info:
        s.trigger_event(0) if call == "trigger_event" else population.run(s, 3)
    assert info.value is own
    assert caught == [("inner", "Failed")]
    assert s.execution_state()[0] == "Failed"

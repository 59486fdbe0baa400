"""EngineSession.run, the checkpoint store and the history binding.

Most cases use the tiny deterministic model (2 ages, 1 genotype, adults at
age 1: 8 females and 4 males at tick 0). Every female of age 1 lays 2 eggs,
half the newborns are female, every class survives with probability 1/2 and
aging moves age 0 up, so from tick 1 on each sex holds 8 / 2**t adults and
every value stays exact in binary. A raw row of it is
[tick, f0, f1, m0, m1, sperm0, sperm1] (width 7).
"""
import json
import threading

import numpy as np
import pytest

import _vessa_core as core
from conftest import NOT_CONTIGUOUS, NOT_READY, SANITIZED, Index, _discrete_model, set_param, stop_at

PAYLOAD = "Kernel History boundary payload does not match the latest recorded state"
BEFORE = "Kernel History starts before the latest recorded tick"
LAYOUT = "Observation dimensions or deme selection do not match the population layout"
N_VIRGINS = ("Invalid state: n_virgins < 0 in sample_survival_with_sperm_storage "
             "(age=1, g=0, n_f_raw=3, total_sperm=3.5)")
WIDTH = 7
TINY_DIMS = (1, 2, 2, 1)


def tiny_row(t):
    f, m = (8.0, 4.0) if t == 0 else (8.0 / 2 ** t, 8.0 / 2 ** t)
    return [float(t), 0.0, f, 0.0, m, 0.0, 0.0]


@pytest.fixture
def tiny(make_blueprint, make_params):
    """Factory of tiny sessions: tiny(seed=0, stochastic=False, females=8, males=4, **params)."""
    def build(seed=0, stochastic=False, females=8.0, males=4.0, **params):
        counts = np.array([[[0.0], [females]], [[0.0], [males]]])
        bp = make_blueprint(n_ages=2, n_ztypes=1, n_gtypes=1, new_adult_age=1,
                            initial_individual_count=counts, stochastic=stochastic)
        base = dict(survival_rates=np.full((2, 2), 0.5), eggs_per_female=2.0,
                    sperm_displacement_rate=0.0, growth_mode=0, carrying_capacity=100.0)
        base.update(params)
        return core.EngineSession(bp, make_params(n_ages=2, n_ztypes=1, n_gtypes=1, **base),
                                  seed=seed)
    return build


def raw_store(max_rows=None):
    return core.HistoryStore(WIDTH, TINY_DIMS, True, max_rows)


def state(session):
    tick, ind, sperm = session.state_snapshot()
    return tick, ind.tolist(), sperm.tolist()


def held_checkpoints(session, ticks):
    """The ticks among `ticks` that hold a checkpoint, found by restoring them
    newest first (a restore cuts a bound history back to the restored tick).
    A checkpoint whose row a bound history no longer holds counts as held: the
    restore found it and then refused to cut the history."""
    found = []
    for t in sorted(ticks, reverse=True):
        try:
            if session.restore_from_checkpoint(t) is not None:
                found.append(t)
        except ValueError as e:
            assert str(e) == f"Tick {t} not found in history."
            found.append(t)
    return sorted(found)


# ---------------------------------------------------------------------------
# Passes, rows and the returned history


@pytest.mark.parametrize("n_ticks", [0, -1, -2 ** 63])
def test_no_tick_runs_below_one_tick(tiny, n_ticks):
    s = tiny()
    s.set_state([0.0, 8.0, 0.0, 4.0], [0.0, 0.0], 5)
    tick, rows, stopped = s.run(n_ticks, 1)
    assert (tick, stopped) == (5, False)
    assert rows.tolist() == [[5.0, 0.0, 8.0, 0.0, 4.0, 0.0, 0.0]]
    tick, rows, stopped = s.run(n_ticks, 0)
    assert (tick, rows.shape, stopped) == (5, (0, 0), False)
    assert state(s) == (5, [0.0, 8.0, 0.0, 4.0], [0.0, 0.0])
    assert s.execution_state() == ("Ready", 0)


@pytest.mark.parametrize("n_ticks, interval, recorded", [
    (3, 2, [0, 2]),  # the final boundary 3 is not a multiple of 2
    (4, 2, [0, 2, 4]),  # the last row comes after the last tick
    (5, 1, [0, 1, 2, 3, 4, 5]),
    (6, 4, [0, 4]),
    (3, 0, []),
    (3, -2, []),
])
def test_rows_are_recorded_before_each_tick(tiny, n_ticks, interval, recorded):
    s = tiny()
    tick, rows, stopped = s.run(n_ticks, interval)
    assert (tick, stopped) == (n_ticks, False)
    assert rows.shape == ((len(recorded), WIDTH) if recorded else (0, 0))
    assert rows.tolist() == [tiny_row(t) for t in recorded]
    assert state(s) == (n_ticks, tiny_row(n_ticks)[1:5], [0.0, 0.0])
    assert s.execution_state() == ("Ready", 0)


def test_history_array_is_a_new_c_ordered_array(tiny):
    s = tiny()
    rows = s.run(2, 1)[1]
    assert rows.dtype == np.float64 and rows.flags.c_contiguous and rows.flags.writeable
    rows[:] = -1.0
    assert s.run(0, 1)[1].tolist() == [tiny_row(2)]


@pytest.mark.parametrize("continuous", [False, True])
def test_a_run_equals_its_ticks(make_blueprint, params, continuous):
    bp = make_blueprint(stochastic=True, continuous_sampling=continuous)
    s, twin = core.EngineSession(bp, params, seed=3), core.EngineSession(bp, params, seed=3)
    rows = s.run(6, 1)[1]
    expected = []
    for t in range(7):
        tick, ind, sperm = twin.state_snapshot()
        expected.append(np.concatenate([[float(tick)], ind, sperm]))
        if t < 6:
            twin.tick(0)
    assert rows.tobytes() == np.array(expected).tobytes()
    assert s.snapshot_state()[3] == twin.snapshot_state()[3]  # the same stream words


# ---------------------------------------------------------------------------
# Stops


@pytest.mark.parametrize("event, phase", [("first", 0), ("early", 2), ("late", 4)])
def test_a_hook_stop_ends_the_run_at_its_boundary(tiny, build_program, event, phase):
    s, twin = tiny(), tiny()
    s.set_hook_program(build_program(stop_at(build_program, event, tick=5)))
    tick, rows, stopped = s.run(10, 1)
    assert (tick, stopped) == (5, True)
    assert rows.tolist() == [tiny_row(t) for t in range(6)]  # tick 5 before it ran
    assert s.execution_state() == ("Stopped", phase)
    for _ in range(5):
        twin.tick(0)
    if phase >= 2:
        twin.reproduction()
    if phase >= 4:
        twin.survival()
    assert state(s) == state(twin)  # the stages before the boundary, at tick 5
    with pytest.raises(RuntimeError, match=f"^{NOT_READY}$"):
        s.run(1, 1)
    assert s.current_tick() == 5


def test_the_pass_after_a_stop_flushes_and_records_nothing(tiny, build_program):
    s = tiny()
    log = core.ParameterLog()
    h = raw_store()
    h.bind_log(log)
    s.bind_history(h)
    s.set_hook_program(build_program(set_param(build_program, "late", 1, 3.0, tick=1),
                                     stop_at(build_program, "late", tick=1)))
    assert s.run(5, 1)[0::2] == (1, True)
    assert h.ticks() == [0, 1]
    assert log.details() == [(1, "late", 0, "eggs_per_female", 2.0, 3.0)]
    assert s.drain_eco_journal() == []


# ---------------------------------------------------------------------------
# Checkpoints


@pytest.mark.parametrize("every, interval, expected", [
    (3, 2, [0, 6, 12]),  # only recorded ticks that `every` divides
    (5, 1, [0, 5, 10]),
    (0, 1, []),
    (-2, 1, []),
    (1, 0, []),  # nothing recorded, nothing captured
])
def test_checkpoints_without_a_bound_store(tiny, every, interval, expected):
    s = tiny()
    s.run(12, interval, checkpoint_every=every)
    assert held_checkpoints(s, range(13)) == expected


def test_restore_from_checkpoint_of_an_exact_tick(tiny):
    s = tiny()
    s.run(8, 2, checkpoint_every=4)
    assert s.restore_from_checkpoint(7) is None  # no nearest-earlier fallback
    assert state(s) == (8, tiny_row(8)[1:5], [0.0, 0.0])
    s.stop()
    tick, ecology = s.restore_from_checkpoint(4)
    assert tick == 4
    assert list(ecology)[:7] == ["carrying_capacity", "eggs_per_female", "sex_ratio",
                                 "sperm_displacement_rate", "low_density_growth_rate",
                                 "growth_mode", "external_expected_eggs"]
    assert len(ecology) == 15 and ecology["eggs_per_female"] == 2.0
    assert state(s) == (4, tiny_row(4)[1:5], [0.0, 0.0])
    assert s.execution_state() == ("Ready", 0)  # run-loop checkpoints hold Ready
    assert s.run(1, 1)[1].tolist() == [tiny_row(4), tiny_row(5)]


def test_a_bound_raw_store_checkpoints_every_new_row(tiny):
    s = tiny()
    h = raw_store()
    s.bind_history(h)
    tick, rows, stopped = s.run(4, 2, checkpoint_every=3)  # checkpoint_every is not used
    assert (tick, rows.shape, stopped) == (4, (0, 0), False)
    assert h.ticks() == [0, 2, 4]
    assert h.query().tolist() == [tiny_row(t) for t in (0, 2, 4)]
    assert h.boundaries() == [(0, 0, "Ready"), (2, 0, "Ready"), (4, 0, "Ready")]
    assert held_checkpoints(s, range(5)) == [0, 2, 4]


def test_a_bound_observation_store_gets_projected_rows_and_no_checkpoint(tiny):
    s = tiny()
    h = core.HistoryStore(5, TINY_DIMS, False)
    h.configure_observation(np.ones(4), [0], False, False)
    s.bind_history(h)
    s.run(2, 1, checkpoint_every=1)
    assert h.query().tolist() == [tiny_row(t)[:5] for t in range(3)]
    assert held_checkpoints(s, range(3)) == []


def test_bound_runs_continue_the_timeline(tiny):
    s = tiny()
    h = raw_store()
    s.bind_history(h)
    s.run(3, 1)
    s.run(2, 1)  # the first pass finds tick 3 already recorded
    assert h.ticks() == [0, 1, 2, 3, 4, 5]
    assert h.query().tolist() == [tiny_row(t) for t in range(6)]
    assert held_checkpoints(s, range(6)) == [0, 1, 2, 3, 4, 5]


@pytest.mark.parametrize("tick, message", [(2, PAYLOAD), (1, BEFORE)])
def test_a_boundary_that_breaks_the_timeline_fails_the_run(tiny, tick, message):
    s = tiny()
    h = raw_store()
    s.bind_history(h)
    s.run(2, 1)
    s.set_state([0.0, 9.0, 0.0, 9.0], [0.0, 0.0], tick)
    with pytest.raises(ValueError, match=f"^{message}$"):
        s.run(3, 1)
    assert s.execution_state() == ("Failed", 0)
    assert state(s) == (tick, [0.0, 9.0, 0.0, 9.0], [0.0, 0.0])
    assert h.ticks() == [0, 1, 2]


def test_a_recording_failure_after_ticks_keeps_the_tick_reached(tiny):
    s = tiny()
    h = raw_store()
    h.append(np.array([[3.0, 0.0, 9.0, 0.0, 9.0, 0.0, 0.0]]))
    s.bind_history(h)
    s.set_state([0.0, 2.0, 0.0, 2.0], [0.0, 0.0], 1)
    # Ticks 1 and 2 run without recording; the boundary at 3 differs from the row.
    with pytest.raises(ValueError, match=f"^{PAYLOAD}$"):
        s.run(5, 3)
    assert s.execution_state() == ("Failed", 5)  # the phase the last tick left
    assert state(s) == (3, [0.0, 0.5, 0.0, 0.5], [0.0, 0.0])
    assert h.ticks() == [3]


def test_max_rows_eviction_drops_the_checkpoints_of_evicted_rows(tiny):
    s = tiny()
    s.bind_history(h := raw_store(max_rows=3))
    s.run(6, 1)
    assert h.ticks() == [4, 5, 6]
    assert held_checkpoints(s, range(7)) == [4, 5, 6]


def test_eviction_follows_every_recording_attempt_of_a_bound_run(tiny):
    s = tiny()
    s.run(2, 1, checkpoint_every=1)  # unbound: checkpoints at 0, 1 and 2
    h = raw_store()
    h.append(np.array([tiny_row(2)]))
    s.bind_history(h)
    s.run(1, 0)  # a pass that does not record evicts nothing
    assert held_checkpoints(s, range(4)) == [0, 1, 2]  # leaves the session at tick 2
    # The first pass finds row 2 already stored and evicts all the same.
    s.run(2, 1)
    assert h.ticks() == [2, 3, 4]
    assert held_checkpoints(s, range(5)) == [2, 3, 4]


# ---------------------------------------------------------------------------
# Observation masks


@pytest.mark.parametrize("mask", [
    np.ones((3, 1, 1, 5)),  # not made of whole blocks: ignored all the same
    np.asfortranarray(np.ones((2, 2, 2, 3))),
    np.zeros((0, 2, 2, 1)),
])
def test_a_bound_store_ignores_any_valid_mask(tiny, mask):
    s = tiny()
    s.bind_history(h := raw_store())
    assert s.run(2, 1, mask)[:1] == (2,)
    assert h.query().tolist() == [tiny_row(t) for t in range(3)]
    assert s.execution_state() == ("Ready", 0)


@pytest.mark.parametrize("bound", [False, True])
def test_a_non_contiguous_mask_fails_the_run(tiny, bound):
    s = tiny()
    if bound:
        s.bind_history(h := raw_store())
    mask = np.ones((1, 2, 2, 2))[:, :, :, ::2]
    with pytest.raises(ValueError, match=f"^{NOT_CONTIGUOUS}$"):
        s.run(2, 1, mask)
    assert s.execution_state() == ("Failed", 0)
    assert state(s) == (0, [0.0, 8.0, 0.0, 4.0], [0.0, 0.0])
    if bound:
        assert len(h) == 0


@pytest.mark.parametrize("interval", [1, 0])
def test_a_wrong_size_mask_fails_an_unbound_run_even_without_rows(tiny, interval):
    s = tiny()
    with pytest.raises(ValueError, match=f"^{LAYOUT}$"):
        s.run(2, interval, np.ones((1, 1, 1, 3)))
    assert s.execution_state() == ("Failed", 0)
    assert s.current_tick() == 0


@pytest.mark.parametrize("order", ["C", "F"])
def test_an_unbound_mask_records_observations(make_blueprint, params, order):
    bp = make_blueprint(stochastic=True)
    s, twin = core.EngineSession(bp, params, seed=5), core.EngineSession(bp, params, seed=5)
    mask = np.arange(2 * 2 * 3 * 2, dtype=np.float64).reshape(2, 2, 3, 2) / 7.0
    rows = s.run(3, 1, np.array(mask, order=order))[1]
    expected = []
    for t in range(4):
        tick, obs = twin.observe_current(mask.ravel(), [0], False, False)
        expected.append(np.concatenate([[float(tick)], obs]))
        if t < 3:
            twin.tick(0)
    assert rows.shape == (4, 1 + 2 * 2 * 3)
    assert rows.tobytes() == np.array(expected).tobytes()


# ---------------------------------------------------------------------------
# Audit rows


def audit_program(build_program):
    return build_program(
        set_param(build_program, "first", 1, 3.0, tick=1),
        set_param(build_program, "early", 0, 50.0, tick=2),
        set_param(build_program, "late", 3, 0.25, tick=2),
        set_param(build_program, "finish", 4, 3.0))


def test_audit_rows_reach_the_bound_primary_log_with_their_labels(tiny, build_program):
    s = tiny()
    log = core.ParameterLog()
    h = raw_store()
    h.bind_log(log)
    s.bind_history(h)
    s.set_hook_program(audit_program(build_program))
    s.run(3, 1)
    assert s.trigger_event(3) == 0
    assert log.details() == [
        (1, "first", 0, "eggs_per_female", 2.0, 3.0),
        (2, "early", 0, "carrying_capacity", 100.0, 50.0),
        (2, "late", 0, "sperm_displacement_rate", 0.0, 0.25),
        (3, "finish", 0, "low_density_growth_rate", 2.0, 3.0),
    ]
    assert s.drain_eco_journal() == []


def test_each_row_remembers_the_audit_rows_flushed_before_it(tiny, build_program):
    """A pass flushes before it records, so a row's log cursor counts every
    audit row of the ticks before it; a restore cuts the log back to that."""
    s = tiny()
    log = core.ParameterLog()
    h = raw_store()
    h.bind_log(log)
    s.bind_history(h)
    s.set_hook_program(build_program(set_param(build_program, "early", 1, 3.0, tick=2)))
    s.run(5, 1)
    entry = (2, "early", 0, "eggs_per_female", 2.0, 3.0)
    assert log.details() == [entry]
    s.restore_from_checkpoint(3)
    assert log.details() == [entry]
    s.restore_from_checkpoint(2)
    assert log.details() == []
    assert h.ticks() == [0, 1, 2]


@pytest.mark.parametrize("event, label", [(0, "first"), (1, "early"), (2, "late"), (3, "finish")])
def test_explicit_events_label_their_rows_in_a_bound_log(tiny, build_program, event, label):
    s = tiny()
    log = core.ParameterLog()
    h = raw_store()
    h.bind_log(log)
    s.bind_history(h)
    s.set_hook_program(build_program(set_param(build_program, event, 2, 0.25)))
    s.trigger_event(event)
    assert log.details() == [(0, label, 0, "sex_ratio", 0.5, 0.25)]
    assert s.drain_eco_journal() == []


def test_a_single_tick_keeps_its_audit_rows_in_the_journal_with_a_bound_store(tiny,
                                                                             build_program):
    s = tiny()
    log = core.ParameterLog()
    h = raw_store()
    h.bind_log(log)
    s.bind_history(h)
    s.set_hook_program(build_program(set_param(build_program, "late", 2, 0.25)))
    assert s.tick(0) == 0
    assert log.details() == []
    assert h.ticks() == []
    assert s.drain_eco_journal() == [(0, 2, 0.5, 0.25)]
    # The next run flushes only its own rows.
    s.set_hook_program(build_program(set_param(build_program, "early", 1, 3.0)))
    s.run(1, 0)
    assert log.details() == [(1, "early", 0, "eggs_per_female", 2.0, 3.0)]
    assert s.drain_eco_journal() == []


def test_without_a_bound_store_audit_rows_stay_in_the_journal(tiny, build_program):
    s = tiny()
    s.set_hook_program(audit_program(build_program))
    s.run(3, 1)
    s.trigger_event(3)
    assert s.drain_eco_journal() == [(1, 1, 2.0, 3.0), (2, 0, 100.0, 50.0), (2, 3, 0.0, 0.25),
                                     (3, 4, 2.0, 3.0)]


# ---------------------------------------------------------------------------
# Failures


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((), {}, TypeError, "EngineSession.run() missing 2 required positional arguments: "
                        "'n_ticks' and 'record_interval'"),
    ((1, 1, None, 0, 5), {}, TypeError,
     "EngineSession.run() takes from 2 to 4 positional arguments but 5 were given"),
    ((1, 1), {"interval": 1}, TypeError,
     "EngineSession.run() got an unexpected keyword argument 'interval'"),
    ((1.5, 1), {}, TypeError, "argument 'n_ticks': 'float' object cannot be interpreted as "
                              "an integer"),
    ((1, "2"), {}, TypeError, "argument 'record_interval': 'str' object cannot be interpreted "
                              "as an integer"),
    ((2 ** 63, 1), {}, OverflowError, None),
    ((1, 1, np.ones(4)), {}, TypeError, "argument 'observation_mask': 'ndarray' object cannot "
                                        "be converted to 'ndarray[float64, ndim=4]'"),
    ((1, 1, np.ones((1, 2, 2, 1), dtype=np.int64)), {}, TypeError, "argument 'observation_mask'"),
    ((1, 1, [[[[1.0]]]]), {}, TypeError, "argument 'observation_mask'"),
    ((1, 1), {"checkpoint_every": None}, TypeError,
     "argument 'checkpoint_every': 'NoneType' object cannot be interpreted as an integer"),
])
def test_argument_errors_change_nothing(tiny, args, kwargs, exc, message):
    s = tiny()
    with pytest.raises(exc) as info:
        s.run(*args, **kwargs)
    if message is not None:
        assert str(info.value).startswith(message)
    assert s.execution_state() == ("Ready", 0)
    assert state(s) == (0, [0.0, 8.0, 0.0, 4.0], [0.0, 0.0])


def test_tick_holds_the_session_while_it_converts_its_deme(tiny):
    # The clashes of a run's arguments, for both population classes, are in
    # test_population_run.py; only this class's tick takes an integer.
    s = tiny()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        s.tick(Index(lambda: s.run(1, 1)))
    # the clash is reported before a bad argument value
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        s.tick(Index(lambda: s.run("x", 1)))
    assert s.execution_state() == ("Ready", 0)
    assert s.run(1, 0)[0] == 1


def test_run_refuses_a_session_that_is_not_ready(tiny):
    s = tiny()
    s.stop()
    with pytest.raises(RuntimeError, match=f"^{NOT_READY}$"):
        s.run(0, 1)
    assert s.execution_state() == ("Stopped", 0)


@pytest.mark.parametrize("bound", [False, True])
def test_a_kernel_failure_keeps_what_came_before(tiny, bound):
    """Stored sperm (3.5) above the 3 females of age 1 without males: survival fails."""
    s = tiny(stochastic=True, females=3.0, males=0.0)
    s.set_state([0.0, 3.0, 0.0, 0.0], [0.0, 3.5], 4)
    if bound:
        s.bind_history(h := raw_store())
    with pytest.raises(RuntimeError) as info:
        s.run(3, 1, checkpoint_every=1)
    assert str(info.value) == N_VIRGINS
    assert s.execution_state() == ("Failed", 3)
    assert s.current_tick() == 4  # the tick that failed
    if bound:
        assert h.ticks() == [4]
    # the boundary recorded before the failing tick kept its checkpoint
    assert s.restore_from_checkpoint(4)[0] == 4
    assert state(s) == (4, [0.0, 3.0, 0.0, 0.0], [0.0, 3.5])
    assert s.execution_state() == ("Ready", 0)


def failing_audit_program(build_program):
    """eggs_per_female := 3 at tick 0, then an out-of-range sex ratio at tick 2."""
    return build_program(set_param(build_program, "first", 1, 3.0, tick=0),
                         set_param(build_program, "early", 2, 5.0, tick=2))


SEX_RATIO_OUT = ("set_param value out of bounds: 'sex_ratio' requires a value in [0, 1], "
                 "got 5 (tick 2)")


def test_a_failed_unbound_run_journals_none_of_its_rows(tiny, build_program):
    s = tiny()
    s.set_hook_program(failing_audit_program(build_program))
    with pytest.raises(RuntimeError, match=r"^set_param value out of bounds: 'sex_ratio'"):
        s.run(5, 1)
    assert s.execution_state() == ("Failed", 2)
    assert s.current_tick() == 2
    assert s.drain_eco_journal() == []
    assert s.get_scalar("eggs_per_female") == 3.0  # committed ecology is never undone


def test_a_failed_bound_run_keeps_flushed_rows_rows_and_checkpoints(tiny, build_program):
    s = tiny()
    log = core.ParameterLog()
    h = raw_store()
    h.bind_log(log)
    s.bind_history(h)
    s.set_hook_program(failing_audit_program(build_program))
    with pytest.raises(RuntimeError) as info:
        s.run(5, 1)
    assert str(info.value) == SEX_RATIO_OUT
    assert s.execution_state() == ("Failed", 2)
    assert log.details() == [(0, "first", 0, "eggs_per_female", 2.0, 3.0)]
    assert h.ticks() == [0, 1, 2]
    assert held_checkpoints(s, range(3)) == [0, 1, 2]


LARGEST = 2 ** 63 - 1


def test_a_run_cannot_pass_the_largest_tick(tiny):
    s = tiny()
    s.set_state([0.0, 8.0, 0.0, 4.0], [0.0, 0.0], LARGEST)
    assert s.run(0, 0)[0] == LARGEST
    with pytest.raises(OverflowError, match=r"^session tick cannot advance past 2\*\*63 - 1$"):
        s.run(1, 0)
    # Refused as its first tick would be: nothing changed.
    assert s.execution_state() == ("Ready", 0)
    assert state(s) == (LARGEST, [0.0, 8.0, 0.0, 4.0], [0.0, 0.0])
    # A run that reaches the largest tick fails there, its ticks kept.
    s.set_state([0.0, 8.0, 0.0, 4.0], [0.0, 0.0], LARGEST - 2)
    with pytest.raises(OverflowError, match=r"^session tick cannot advance past 2\*\*63 - 1$"):
        s.run(5, 0)
    assert s.execution_state() == ("Failed", 5)  # the phase its last tick ended in
    assert state(s)[0] == LARGEST and state(s)[1] != [0.0, 8.0, 0.0, 4.0]


@pytest.mark.parametrize("kind, calls", [
    ("EngineSession", [lambda s: s.run(1, 1), lambda s: s.run(3, 7),
                       lambda s: s.run(2, 1, checkpoint_every=1)]),
    ("DiscreteEngineSession", [lambda s: s.run(1, 1, False), lambda s: s.run(3, 7, True),
                               lambda s: s.tick(False), lambda s: s.tick(True)]),
])
def test_a_run_at_the_largest_tick_records_nothing(tiny, kind, calls):
    # A store that keeps one row holds the row and checkpoint of tick 0: the
    # start row of a run at the largest tick would evict them before the run
    # failed on its first tick.
    if kind == "EngineSession":
        s, h = tiny(), raw_store(max_rows=1)
    else:
        s = core.DiscreteEngineSession(*_discrete_model())
        h = core.HistoryStore(5, (1, 2, 2, 1), True, 1)
    s.bind_history(h)
    s.record_history(False)
    ind = s.state_snapshot()[1]
    if kind == "EngineSession":
        s.set_state(ind, s.state_snapshot()[2], LARGEST)
    else:
        s.set_state(ind, LARGEST)

    def observed():
        # The tick, the counts (and the sperm) and the stream words.
        snapshot = [np.asarray(part).tobytes() for part in s.snapshot_state()[:-1]]
        return snapshot, s.execution_state(), h.ticks(), h.row(0).tobytes()

    before = observed()
    for call in calls:
        with pytest.raises(OverflowError, match=r"^session tick cannot advance past 2\*\*63 - 1$"):
            call(s)
        assert observed() == before
    assert s.restore_from_checkpoint(0) is not None  # its checkpoint is still held


def test_a_store_of_the_wrong_width_fails_the_bound_run(tiny):
    s = tiny()
    s.bind_history(core.HistoryStore(3, (1, 2, 3, 2), True))  # accepted as it is
    with pytest.raises(ValueError, match="^History row has an invalid width or tick$"):
        s.run(1, 1)
    assert s.execution_state() == ("Failed", 0)


# ---------------------------------------------------------------------------
# Restoring a run


@pytest.mark.parametrize("continuous", [False, True])
def test_a_restored_bound_run_repeats_bit_for_bit(make_blueprint, params, build_program,
                                                  continuous):
    s = core.EngineSession(make_blueprint(stochastic=True, continuous_sampling=continuous),
                           params, seed=11)
    # A hook changes the ecology at tick 6: the restore must bring it back.
    s.set_hook_program(build_program(set_param(build_program, "early", 0, 600.0, tick=6)))
    log = core.ParameterLog()
    h = core.HistoryStore(25, (1, 2, 3, 2), True)
    h.bind_log(log)
    s.bind_history(h)
    s.run(10, 1)
    first_rows, first_log, first_state = h.query(), log.details(), s.snapshot_state()
    assert first_log == [(6, "early", 0, "carrying_capacity", 1000.0, 600.0)]

    tick, ecology = s.restore_from_checkpoint(4)
    assert tick == 4 and ecology["carrying_capacity"] == 1000.0
    assert h.ticks() == [0, 1, 2, 3, 4]
    assert log.details() == []  # the log is cut back with the timeline
    s.truncate_checkpoints(4)
    assert s.run(6, 1)[0] == 10
    assert h.query().tobytes() == first_rows.tobytes()
    assert log.details() == first_log
    again = s.snapshot_state()
    assert again[0] == first_state[0] and again[3] == first_state[3]  # tick, stream words
    assert again[1].tobytes() == first_state[1].tobytes()
    assert again[2].tobytes() == first_state[2].tobytes()


def test_a_restored_unbound_run_repeats_bit_for_bit(make_blueprint, params):
    s = core.EngineSession(make_blueprint(stochastic=True), params, seed=23)
    rows = s.run(10, 1, checkpoint_every=5)[1]
    words = s.snapshot_state()[3]
    assert s.restore_from_checkpoint(5)[0] == 5
    again = s.run(5, 1)[1]
    assert again.tobytes() == rows[5:].tobytes()
    assert s.snapshot_state()[3] == words


# ---------------------------------------------------------------------------
# record_history


def test_record_history_needs_a_bound_store(tiny):
    s = tiny()
    with pytest.raises(ValueError, match="^History is not initialized$"):
        s.record_history(False)


def test_record_history_stores_stamps_and_checkpoints(tiny):
    s = tiny()
    s.bind_history(h := raw_store())
    s.record_history(False)
    assert h.query().tolist() == [tiny_row(0)]
    assert h.boundaries() == [(0, 0, "Ready")]
    with pytest.raises(ValueError, match=r"^History already contains tick 0\.$"):
        s.record_history(False)
    s.record_history(True)  # identical: nothing stored
    assert len(h) == 1
    s.tick(0)
    s.record_history(False)
    assert held_checkpoints(s, range(2)) == [0, 1]


def test_record_history_after_a_stop_restores_stopped(tiny, build_program):
    s = tiny()
    s.set_hook_program(build_program(stop_at(build_program, "early")))
    s.tick(0)
    s.bind_history(h := raw_store())
    s.record_history(False)
    assert h.boundaries() == [(0, 2, "Stopped")]
    stopped_state = state(s)
    s.set_state([0.0, 1.0, 0.0, 1.0], [0.0, 0.0], 0)
    assert s.execution_state() == ("Ready", 0)
    assert s.restore_from_checkpoint(0)[0] == 0
    assert s.execution_state() == ("Stopped", 2)
    assert state(s) == stopped_state
    with pytest.raises(RuntimeError, match=f"^{NOT_READY}$"):
        s.run(1, 1)


def test_record_history_in_observation_mode_takes_no_checkpoint(tiny):
    s = tiny()
    h = core.HistoryStore(3, TINY_DIMS, False)
    h.configure_observation(np.ones(4), [0], True, False)
    s.bind_history(h)
    s.record_history(False)
    assert h.query().tolist() == [[0.0, 8.0, 4.0]]
    assert s.restore_from_checkpoint(0) is None


def test_record_history_evicts_also_when_nothing_is_stored(tiny):
    s = tiny()
    s.bind_history(h := raw_store(max_rows=2))
    for _ in range(3):
        s.record_history(False)
        s.tick(0)
    assert h.ticks() == [1, 2]
    s.set_state(tiny_row(2)[1:5], [0.0, 0.0], 2)
    h.max_rows = 1
    s.record_history(True)  # the same row as the newest: nothing stored
    assert h.ticks() == [2]
    assert held_checkpoints(s, range(3)) == [2]


def test_the_newest_of_two_checkpoints_of_one_tick_is_restored(tiny):
    s = tiny()
    s.bind_history(h := raw_store())
    s.record_history(False)
    h.clear()
    s.set_state([0.0, 6.0, 0.0, 2.0], [0.0, 0.0], 0)
    s.record_history(False)
    s.set_state([0.0, 1.0, 0.0, 1.0], [0.0, 0.0], 0)
    s.restore_from_checkpoint(0)
    assert state(s) == (0, [0.0, 6.0, 0.0, 2.0], [0.0, 0.0])


def test_a_restore_without_its_history_row_changes_nothing(tiny):
    s = tiny()
    s.bind_history(h := raw_store())
    s.run(3, 1)
    before = state(s)
    h.max_rows = 2  # rows 2 and 3 stay; the checkpoints wait for the next recording
    with pytest.raises(ValueError, match=r"^Tick 1 not found in history\.$"):
        s.restore_from_checkpoint(1)
    h.clear()
    with pytest.raises(ValueError, match=r"^Tick 3 not found in history\.$"):
        s.restore_from_checkpoint(3)
    assert state(s) == before
    assert s.execution_state() == ("Ready", 0)


def test_an_ecology_restore_error_changes_nothing(tiny):
    # A carrying capacity above its range is admitted at construction; a run of
    # no tick captures it (no store bound). The same refusal with a bound
    # store holding later rows: test_population_run.py.
    s = tiny(carrying_capacity=2e12)
    s.run(0, 1, checkpoint_every=1)
    s.apply({"eggs_per_female": 9.0})
    s.set_state([0.0, 1.0, 0.0, 1.0], [0.0, 0.0], 7)
    s.stop()
    words = s.snapshot_state()[3]
    with pytest.raises(ValueError, match=r"^'carrying_capacity' requires a value in "):
        s.restore_from_checkpoint(0)
    assert state(s) == (7, [0.0, 1.0, 0.0, 1.0], [0.0, 0.0])
    assert s.snapshot_state()[3] == words
    assert s.execution_state() == ("Stopped", 0)
    assert s.get_scalar("eggs_per_female") == 9.0  # the ecology as before


# ---------------------------------------------------------------------------
# Checkpoint maintenance


def test_checkpoint_maintenance(tiny):
    s = tiny()
    s.run(15, 5, checkpoint_every=5)
    assert s.restore_from_checkpoint(10)[0] == 10
    assert held_checkpoints(s, range(16)) == [0, 5, 10, 15]  # a restore keeps them all
    s.truncate_checkpoints(10)
    assert held_checkpoints(s, range(16)) == [0, 5, 10]
    s.retain_checkpoints_from(5)
    assert held_checkpoints(s, range(16)) == [5, 10]
    s.clear_checkpoints()
    assert held_checkpoints(s, range(16)) == []


@pytest.mark.parametrize("method, name", [
    ("retain_checkpoints_from", "from_tick"), ("truncate_checkpoints", "retain_until_tick"),
    ("restore_from_checkpoint", "tick"), ("record_history", "continuation"),
])
def test_checkpoint_method_arguments(tiny, method, name):
    s = tiny()
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        getattr(s, method)("x")


# ---------------------------------------------------------------------------
# observe_current and bind_history


def test_observe_current(blueprint, params):
    s = core.EngineSession(blueprint, params)
    s.set_state(np.arange(12.0), np.zeros(12), 3)
    s.stop()  # any state
    tick, obs = s.observe_current(np.ones(12), [0], False, False)
    assert tick == 3
    assert obs.tolist() == [1.0, 5.0, 9.0, 13.0, 17.0, 21.0]  # per sex and age, over ztypes
    assert s.observe_current(np.ones(12), [0], True, False)[1].tolist() == [15.0, 51.0]
    with pytest.raises(ValueError, match=f"^{LAYOUT}$"):
        s.observe_current(np.ones(12), [1], False, False)
    with pytest.raises(TypeError, match=f"^{NOT_CONTIGUOUS}$"):
        s.observe_current(np.ones(24)[::2], [0], False, False)
    with pytest.raises(TypeError, match="^argument 'mask': "):
        s.observe_current(np.ones((2, 6)), [0], False, False)
    with pytest.raises(TypeError, match="^argument 'selected': "):
        s.observe_current(np.ones(12), "0", False, False)


def test_bind_history_refuses_other_objects(tiny):
    s = tiny()
    with pytest.raises(TypeError, match="^argument 'history': 'int' object cannot be converted "
                                        "to 'HistoryStore'$"):
        s.bind_history(1)


def test_binding_another_store_replaces_the_first(tiny):
    s = tiny()
    first, second = raw_store(), raw_store()
    s.bind_history(first)
    s.run(1, 1)
    s.bind_history(second)
    s.run(1, 1)
    assert first.ticks() == [0, 1]
    assert second.ticks() == [1, 2]


def test_the_session_keeps_its_store_alive(tiny):
    s = tiny()
    h = raw_store()
    s.bind_history(h)
    del h
    assert s.run(3, 1)[0] == 3
    s.record_history(True)


def test_a_store_read_from_python_while_the_session_records(tiny):
    s = tiny()
    h = raw_store()
    s.bind_history(h)
    seen, problems = [], []
    done = threading.Event()

    def reader():
        while not done.is_set():
            ticks = h.ticks()
            rows = h.query()
            if ticks != sorted(set(ticks)) or len(rows) < len(ticks):
                problems.append(ticks)
            seen.append(len(ticks))

    t = threading.Thread(target=reader)
    t.start()
    try:
        for _ in range(200):
            s.run(1, 1)
            _, _, _ = s.state_snapshot()
    finally:
        done.set()
        t.join()
    assert problems == []
    assert seen == sorted(seen)
    assert h.ticks() == list(range(201))
    assert h.query().tobytes() == tiny().run(200, 1)[1].tobytes()


def test_method_signatures_and_docstrings():
    cls = core.EngineSession
    signatures = {
        "run": "($self, n_ticks, record_interval, observation_mask=None, checkpoint_every=0)",
        "bind_history": "($self, history)", "record_history": "($self, continuation)",
        "restore_from_checkpoint": "($self, tick)",
        "retain_checkpoints_from": "($self, from_tick)",
        "truncate_checkpoints": "($self, retain_until_tick)", "clear_checkpoints": "($self)",
        "observe_current": "($self, mask, selected, collapse_age, aggregate)",
    }
    for name, sig in signatures.items():
        assert getattr(cls, name).__text_signature__ == sig, name
    first_lines = {
        "bind_history": "Attach the same native history object used by the public query adapter.",
        "record_history": "Record a manual stable boundary and its complete native checkpoint.",
        "restore_from_checkpoint": "Restore the newest record-aligned checkpoint for *tick*.",
        "retain_checkpoints_from": "Drop checkpoints older than *from_tick* (history eviction "
                                   "pair).",
        "truncate_checkpoints": "Drop checkpoints captured after *retain_until_tick*.",
        "clear_checkpoints": "Drop every stored checkpoint (paired with ``clear_history``).",
        "observe_current": "Project the current engine-owned state without exporting raw arrays.",
    }
    for name, line in first_lines.items():
        assert getattr(cls, name).__doc__.splitlines()[0] == line, name
    assert cls.run.__doc__.rstrip().endswith("(final_tick, history, was_stopped).")


# ---------------------------------------------------------------------------
# A bound store with max_rows bounds the memory of a long hooked run

BOUNDED_LOG = r"""
import json, resource, time
import _vessa_core as core
from conftest import _blueprint, _params, _build_program, hook, hook_op

# eggs_per_female grows by 1e-3 every tick: one audit row per tick.
program = _build_program(hook("first", hook_op("set_param", param_id=1,
                                                rpn=(("scalar", 1), 1e-3, "+"))))
s = core.EngineSession(_blueprint(), _params(), 1)
s.set_hook_program(program)
store = core.HistoryStore(1 + 24, (1, 2, 3, 2), True, 100)
s.bind_history(store)
s.run(20000, 1)
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
s.run(200000, 1)
seconds = time.perf_counter() - start
grown_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss
# The retained rows still restore exactly: the state and the parameter.
ticks = store.ticks()
restored = s.restore_from_checkpoint(ticks[0])
print(json.dumps(dict(rows=len(ticks), first=ticks[0], last=ticks[-1], grown_kb=grown_kb,
                      seconds=seconds, restored=restored[0] if restored else None,
                      eggs=s.get_scalar("eggs_per_female"),
                      initial=float(_params().eggs_per_female))))
"""


def test_a_long_hooked_run_into_a_bounded_store_stays_bounded_and_linear():
    from conftest import run_isolated
    done = run_isolated(BOUNDED_LOG, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout)
    assert (out["rows"], out["first"], out["last"]) == (100, 219901, 220000)
    # 200,000 audit rows would need about 10 MB if the own log kept them.
    # AddressSanitizer holds freed blocks in its quarantine, so its peak
    # resident size says nothing about what the store keeps.
    if not SANITIZED:
        assert out["grown_kb"] < 4000
    assert out["restored"] == 219901
    assert out["eggs"] == pytest.approx(out["initial"] + 219901 * 1e-3)

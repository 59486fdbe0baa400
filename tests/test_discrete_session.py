"""DiscreteEngineSession: construction, the discrete and Wright-Fisher ticks,
runs with recording and checkpoints, hooks, state exchange and parameters.

Most cases use the worked model of the conftest's ``make_discrete``: one
genotype, 10 adult females and 5 adult males, every rate 1, two eggs per
female and an even sex ratio. Both ticks turn it into 10 adult females and
10 adult males; a raw history row is [tick, f0, f1, m0, m1] (width 5).
"""
import math

import numpy as np
import pytest

import _vessa_core as core
from conftest import (NOT_CONTIGUOUS, NOT_READY, Stream, _blueprint, _params, hook_at,
                      ref_binomial, ref_unit, set_param, stop_at)

WORKED_NEXT = [0.0, 10.0, 0.0, 10.0]


@pytest.fixture
def discrete(make_discrete):
    """Factory of sessions: discrete(seed=0, n_ztypes=1, counts=None, **attrs)."""
    def build(seed=0, **kwargs):
        bp, p = make_discrete(**kwargs)
        return core.DiscreteEngineSession(bp, p, seed=seed)
    return build


def counts(session):
    return session.state_snapshot()[1].tolist()


def words(session):
    return session.snapshot_state()[2]


def bound_store(session, n_ztypes=1, raw=True):
    log = core.ParameterLog()
    h = core.HistoryStore(1 + 4 * n_ztypes if raw else 1, (1, 2, 2, n_ztypes), raw)
    h.bind_log(log)
    session.bind_history(h)
    return h, log


# ---------------------------------------------------------------------------
# The class and its construction


def test_registered_after_engine_session():
    names = core.__all__
    assert names.index("DiscreteEngineSession") == names.index("EngineSession") + 1


def test_class_signatures_docstrings_and_method_order():
    cls = core.DiscreteEngineSession
    assert cls.__text_signature__ == "(blueprint, params, seed=0)"
    assert "params writes" in cls.__doc__
    table = [
        "trigger_event", "execution_state", "stop", "refresh_params", "apply", "tensor_write",
        "set_custom_slots", "get_custom_slots", "get_scalar", "get_tensor",
        "set_execution_flags", "set_hook_program", "clear_hook_program",
        "set_python_callbacks", "clear_python_callbacks", "reseed", "drain_eco_journal",
        "tick", "run", "set_state", "state_snapshot", "counts", "current_tick",
        "snapshot_state", "restore_state", "restore_from_checkpoint", "observe_current",
        "bind_history", "record_history", "clear_checkpoints", "retain_checkpoints_from",
        "truncate_checkpoints",
    ]
    present = [name for name in vars(cls) if not name.startswith("_")]
    if "set_python_callbacks" not in present:
        table = [n for n in table if n not in ("set_python_callbacks", "clear_python_callbacks")]
    assert present == table
    signatures = {
        "tick": "($self, wf)",
        "run": "($self, n_ticks, record_interval, wf, observation_mask=None, checkpoint_every=0)",
        "trigger_event": "($self, event, deme_id=0)",
        "set_state": "($self, ind_flat, tick)",
        "restore_state": "($self, tick, ind_flat, rng_words, ecology)",
        "restore_from_checkpoint": "($self, tick)",
        "counts": "($self)", "current_tick": "($self)", "stop": "($self)",
        "set_execution_flags":
            "($self, stochastic, continuous_sampling, fixed_egg_count, extreme_speed_mode)",
        "observe_current": "($self, mask, selected, collapse_age, aggregate)",
    }
    for name, sig in signatures.items():
        assert getattr(cls, name).__text_signature__ == sig, name
    assert cls.tick.__doc__.startswith("Run one discrete or Wright-Fisher tick in place.")
    for text in ("individual_count", "Mutable discrete state array.", "Current tick.",
                 "If true, use the fused Wright-Fisher tick."):
        assert text in cls.tick.__doc__
    assert cls.restore_from_checkpoint.__doc__.startswith(
        "Restore the newest record-aligned checkpoint for *tick* (discrete).")
    assert cls.stop.__doc__ == "Mark an explicit user finish without discarding state or history."
    assert cls.counts.__doc__.startswith(
        "Sum the live per-sex counts without exporting the state arrays.")
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_a_new_session(discrete):
    s = discrete()
    assert s.execution_state() == ("Ready", 0)
    assert s.current_tick() == 0
    assert counts(s) == [0.0, 10.0, 0.0, 5.0]
    assert s.state_snapshot()[0] == 0
    assert words(s) == words(discrete(seed=0))
    assert words(s) != words(discrete(seed=1))


def test_the_seed_is_converted_before_the_blueprint_is_read(make_discrete):
    bp, p = make_discrete()

    class Exploding:
        def __getattr__(self, name):
            raise AssertionError(f"read {name}")

    with pytest.raises(OverflowError):
        core.DiscreteEngineSession(Exploding(), p, seed=-1)
    with pytest.raises(TypeError, match="^argument 'seed': "):
        core.DiscreteEngineSession(Exploding(), p, seed=1.5)


def test_construction_checks_in_order(make_discrete):
    # Three ages with lengths to match pass every other check first.
    bp, p = make_discrete()
    bp.n_ages = 3
    bp.adult_ages = np.array([1, 2], dtype=np.int64)
    bp.initial_individual_count = np.zeros((2, 3, 1))
    for name in ("survival_rates", "mating_rates"):
        setattr(p, name, np.ones((2, 3)))
    for name in ("reproduction_rates", "fertility", "competition_weights"):
        setattr(p, name, np.ones(3))
    p.viability_fitness = np.ones((2, 3, 1))
    with pytest.raises(ValueError, match=r"^discrete blueprint must have n_ages == 2, got 3$"):
        core.DiscreteEngineSession(bp, p)
    # A wrong count length fails earlier, with the blueprint's own message.
    bp.initial_individual_count = np.zeros((2, 2, 1))
    with pytest.raises(ValueError) as info:
        core.DiscreteEngineSession(bp, p)
    assert "n_ages == 2" not in str(info.value)


@pytest.mark.parametrize("new_adult_age", [3, 7])
def test_a_first_adult_age_beyond_the_two_classes_is_refused(make_discrete, new_adult_age):
    bp, p = make_discrete(new_adult_age=new_adult_age,
                          adult_ages=np.zeros(0, dtype=np.int64))
    with pytest.raises(ValueError,
                       match=rf"^Blueprint.new_adult_age {new_adult_age} is outside \[0, 2\]$"):
        core.DiscreteEngineSession(bp, p)


# ---------------------------------------------------------------------------
# tick(False) and tick(True) by hand


@pytest.mark.parametrize("wf", [False, True])
@pytest.mark.parametrize("attrs, expected", [
    ({}, WORKED_NEXT),
    ({"sex_ratio": 0.3}, [0.0, 6.0, 0.0, 14.0]),
    ({"eggs_per_female": 3.0}, [0.0, 15.0, 0.0, 15.0]),
    ({"mating_rates": np.array([[1.0, 0.5], [1.0, 1.0]])}, [0.0, 5.0, 0.0, 5.0]),
    ({"survival_rates": np.array([[0.5, 1.0], [0.25, 1.0]])}, [0.0, 5.0, 0.0, 2.5]),
    ({"zygote_viability_fitness": np.array([[0.5], [1.0]])}, [0.0, 5.0, 0.0, 10.0]),
    ({"growth_mode": 1, "carrying_capacity": 10.0}, [0.0, 5.0, 0.0, 5.0]),
    ({"growth_mode": 7}, WORKED_NEXT),  # an unknown mode regulates nothing
    ({"fertility": np.zeros(2), "sperm_displacement_rate": 1.0}, WORKED_NEXT),  # not read
    ({"mating_rates": np.array([[1.0, 1.0], [1.0, 0.0]])}, [0.0, 0.0, 0.0, 0.0]),
])
def test_one_generation_by_hand(discrete, wf, attrs, expected):
    s = discrete(**attrs)
    assert s.tick(wf) == 0
    assert counts(s) == expected
    assert s.current_tick() == 1
    assert s.execution_state() == ("Ready", 0)


@pytest.mark.parametrize("attrs, tick_false, tick_true", [
    # The fused tick reads these rates as stored; the lifecycle tick clamps them.
    ({"reproduction_rates": np.array([0.0, 2.0])}, WORKED_NEXT, [0.0, 20.0, 0.0, 20.0]),
    ({"mating_rates": np.array([[1.0, 2.0], [1.0, 1.0]])}, WORKED_NEXT, [0.0, 20.0, 0.0, 20.0]),
])
def test_the_fused_tick_reads_rates_unclamped(discrete, attrs, tick_false, tick_true):
    a, b = discrete(**attrs), discrete(**attrs)
    a.tick(False)
    b.tick(True)
    assert counts(a) == tick_false
    assert counts(b) == tick_true


def test_without_adult_females_the_newborns_become_the_adults(discrete):
    s = discrete(counts=np.array([[[3.0], [0.0]], [[2.0], [5.0]]]))
    assert s.tick(False) == 0
    # Nobody breeds; the newborns already there survive and replace the adults.
    assert counts(s) == [0.0, 3.0, 0.0, 2.0]
    s.tick(False)
    assert counts(s) == [0.0, 3.0, 0.0, 3.0]


@pytest.mark.parametrize("mode", [0, 7, -1])
@pytest.mark.parametrize("stochastic", [False, True])
def test_an_unknown_speed_mode_fails_the_fused_tick(discrete, mode, stochastic):
    s = discrete(extreme_speed_mode=mode, stochastic=stochastic)  # constructs
    with pytest.raises(RuntimeError, match=rf"^unrecognised extreme_speed_mode={mode}$"):
        s.tick(True)
    assert s.execution_state() == ("Failed", 0)
    assert counts(s) == [0.0, 10.0, 0.0, 5.0]
    assert s.current_tick() == 0
    with pytest.raises(RuntimeError, match=f"^{NOT_READY}$"):
        s.tick(False)


def test_the_speed_mode_is_checked_after_the_first_hooks(discrete, build_program):
    s = discrete(extreme_speed_mode=0)
    s.set_hook_program(build_program(hook_at(build_program, "first", "add", 2.0),
                                     set_param(build_program, "first", 1, 3.0)))
    with pytest.raises(RuntimeError, match="^unrecognised extreme_speed_mode=0$"):
        s.tick(True)
    assert counts(s) == [2.0, 12.0, 2.0, 7.0]
    assert s.get_scalar("eggs_per_female") == 3.0
    assert s.drain_eco_journal() == []  # a failed run keeps none of its rows


@pytest.mark.parametrize("wf, flags", [
    (False, (False, False, False, 0)),
    (True, (False, False, False, 1)),
    (True, (False, True, True, 2)),
    (True, (True, False, False, 3)),
    (True, (True, True, False, 3)),
])
def test_draw_free_ticks_leave_the_stream(discrete, wf, flags):
    s = discrete(seed=11)
    s.set_execution_flags(*flags)
    before = words(s)
    s.tick(wf)
    assert words(s) == before
    assert counts(s) == WORKED_NEXT


def test_mode_one_below_half_an_individual_draws_nothing(discrete):
    s = discrete(seed=3, stochastic=True, extreme_speed_mode=1, eggs_per_female=0.02)
    before = words(s)
    s.tick(True)  # expected total 0.2
    assert counts(s) == [0.0, 0.0, 0.0, 0.0]
    assert words(s) == before


# ---------------------------------------------------------------------------
# Stochastic ticks: reproducibility and distributions

TWO = dict(n_ztypes=2, counts=np.array([[[0.0, 0.0], [30.0, 20.0]], [[0.0, 0.0], [25.0, 15.0]]]),
           survival_rates=np.array([[0.6, 1.0], [0.8, 1.0]]))


def expected_generation(discrete):
    s = discrete(**TWO)
    s.tick(True)  # mode 3: the expected values
    return np.array(counts(s))


@pytest.mark.parametrize("wf, mode", [(True, 1), (True, 2), (False, 0)])
def test_seeded_ticks_reproduce(discrete, wf, mode):
    runs = []
    for _ in range(2):
        s = discrete(seed=42, stochastic=True, extreme_speed_mode=mode, **TWO)
        for _ in range(3):
            s.tick(wf)
        runs.append((counts(s), words(s)))
    assert runs[0] == runs[1]
    other = discrete(seed=43, stochastic=True, extreme_speed_mode=mode, **TWO)
    for _ in range(3):
        other.tick(wf)
    assert counts(other) != runs[0][0]


def drawn_generations(discrete, n, wf, mode, **attrs):
    out = []
    for seed in range(n):
        s = discrete(seed=seed, stochastic=True, extreme_speed_mode=mode, **attrs)
        s.tick(wf)
        out.append(counts(s))
    return np.array(out)


def test_mode_one_draws_one_multinomial_of_the_rounded_total(discrete):
    mean = expected_generation(discrete)
    total = mean.sum()
    draws = drawn_generations(discrete, 400, True, 1, **TWO)
    assert np.all(draws.sum(axis=1) == np.floor(total + 0.5))
    assert np.all(draws[:, [0, 1, 4, 5]] == 0.0)
    shares = mean / total
    expected = np.floor(total + 0.5) * shares
    sd = np.sqrt(np.floor(total + 0.5) * shares * (1 - shares) / len(draws))
    live = shares > 0
    assert np.all(np.abs(draws.mean(axis=0)[live] - expected[live]) < 5 * sd[live])


def test_mode_two_draws_poisson_classes(discrete):
    mean = expected_generation(discrete)
    draws = drawn_generations(discrete, 400, True, 2, **TWO)
    assert np.all(draws == np.floor(draws))
    live = mean > 0
    se = np.sqrt(mean[live] / len(draws))
    assert np.all(np.abs(draws.mean(axis=0)[live] - mean[live]) < 5 * se)
    variance = draws.var(axis=0, ddof=1)[live]
    assert np.all(np.abs(variance / mean[live] - 1.0) < 0.35)
    # Every class is its own draw: the total varies.
    assert draws.sum(axis=1).std() > 0


def test_integer_lifecycle_ticks_keep_their_expected_mean(discrete):
    # 10 mating females lay Poisson(20) eggs; growth mode 0 keeps the total,
    # every newborn survives, half of them on average female.
    draws = drawn_generations(discrete, 400, False, 0)
    assert np.all(draws[:, [0, 2]] == 0.0)
    totals = draws.sum(axis=1)
    assert abs(totals.mean() - 20.0) < 5 * np.sqrt(20.0 / 400)
    assert abs(draws[:, 1].mean() - 10.0) < 5 * np.sqrt(10.0 / 400)
    assert np.all(totals == np.floor(totals))


def test_continuous_lifecycle_ticks_reproduce_and_stay_finite(discrete):
    a = discrete(seed=5, stochastic=True, continuous_sampling=True, **TWO)
    b = discrete(seed=5, stochastic=True, continuous_sampling=True, **TWO)
    for s in (a, b):
        for _ in range(4):
            s.tick(False)
    assert counts(a) == counts(b)
    assert np.all(np.isfinite(counts(a))) and min(counts(a)) >= 0.0


# ---------------------------------------------------------------------------
# Runs


@pytest.mark.parametrize("wf", [False, True])
@pytest.mark.parametrize("n_ticks", [0, -1, -2 ** 63])
def test_no_tick_runs_below_one_tick(discrete, wf, n_ticks):
    s = discrete()
    s.set_state([0.0, 10.0, 0.0, 5.0], 4)
    tick, rows, stopped = s.run(n_ticks, 1, wf)
    assert (tick, stopped) == (4, False)
    assert rows.tolist() == [[4.0, 0.0, 10.0, 0.0, 5.0]]
    tick, rows, stopped = s.run(n_ticks, 0, wf)
    assert (tick, rows.shape, stopped) == (4, (0, 0), False)
    assert counts(s) == [0.0, 10.0, 0.0, 5.0]


@pytest.mark.parametrize("wf", [False, True])
def test_a_run_records_every_interval(discrete, wf):
    s = discrete()
    tick, rows, stopped = s.run(3, 1, wf)
    assert (tick, stopped) == (3, False)
    assert rows.flags.c_contiguous and rows.dtype == np.float64
    assert rows.tolist() == [[0.0, 0.0, 10.0, 0.0, 5.0]] + [
        [float(t), 0.0, 10.0, 0.0, 10.0] for t in (1, 2, 3)]
    assert s.run(4, 3, wf)[1][:, 0].tolist() == [3.0, 6.0]
    assert s.execution_state() == ("Ready", 0)


@pytest.mark.parametrize("wf, mode", [(False, 0), (True, 1), (True, 2)])
def test_a_run_equals_its_ticks(discrete, wf, mode):
    a = discrete(seed=9, stochastic=True, extreme_speed_mode=mode, **TWO)
    b = discrete(seed=9, stochastic=True, extreme_speed_mode=mode, **TWO)
    rows = a.run(4, 1, wf)[1]
    for t in range(4):
        assert b.tick(wf) == 0
        assert rows[t + 1].tolist() == [float(t + 1)] + counts(b)
    assert words(a) == words(b)


@pytest.mark.parametrize("wf, mode", [(False, 0), (True, 1), (True, 2)])
def test_a_restored_checkpoint_continues_the_stream(discrete, wf, mode):
    s = discrete(seed=21, stochastic=True, extreme_speed_mode=mode, **TWO)
    first = s.run(6, 1, wf, checkpoint_every=3)[1]
    assert s.restore_from_checkpoint(4) is None  # exactly a captured tick, no fallback
    tick, ecology = s.restore_from_checkpoint(3)
    assert tick == 3 and ecology["growth_mode"] == 0.0 and len(ecology) == 15
    assert s.current_tick() == 3
    assert counts(s) == first[3, 1:].tolist()
    again = s.run(3, 1, wf)[1]
    assert again.tolist() == first[3:].tolist()


@pytest.mark.parametrize("every, interval, expected", [
    (3, 2, [0, 6]),
    (2, 1, [0, 2, 4, 6]),
    (0, 1, []),
    (1, 0, []),
])
def test_checkpoints_without_a_bound_store(discrete, every, interval, expected):
    s = discrete()
    s.run(6, interval, True, checkpoint_every=every)
    held = [t for t in range(6, -1, -1) if s.restore_from_checkpoint(t) is not None]
    assert sorted(held) == expected


def test_an_unbound_mask_records_observations(discrete):
    s = discrete()
    mask = np.ones((1, 2, 2, 1))
    tick, rows, _ = s.run(1, 1, True, observation_mask=mask)
    # Per sex and age, summed over ztypes: (f0, f1, m0, m1).
    assert rows.tolist() == [[0.0, 0.0, 10.0, 0.0, 5.0], [1.0, 0.0, 10.0, 0.0, 10.0]]


@pytest.mark.parametrize("wf, phase", [(False, 5), (True, 0)])
def test_a_failed_recording_leaves_the_phase_of_the_last_tick(discrete, wf, phase):
    # The row of tick 2 is refused after one tick from tick 1: the run is
    # Failed at the phase that tick ended in, aging or the fused generation.
    s = discrete()
    s.tick(wf)
    wide = core.HistoryStore(1 + 4 + 1, (1, 2, 2, 1), True)
    s.bind_history(wide)
    with pytest.raises(ValueError, match="^History row has an invalid width or tick$"):
        s.run(3, 2, wf)
    assert s.execution_state() == ("Failed", phase)
    assert s.current_tick() == 2 and wide.ticks() == []
    assert s.restore_from_checkpoint(2) is None


@pytest.mark.parametrize("bound", [False, True])
def test_a_non_contiguous_mask_fails_the_run(discrete, bound):
    s = discrete()
    if bound:
        bound_store(s)
    mask = np.ones((1, 2, 2, 2))[..., ::2]
    with pytest.raises(ValueError, match=f"^{NOT_CONTIGUOUS}$"):
        s.run(2, 1, False, observation_mask=mask)
    assert s.execution_state() == ("Failed", 0)
    assert s.current_tick() == 0


def test_a_bound_store_takes_rows_checkpoints_and_audit_rows(discrete, build_program):
    s = discrete()
    h, log = bound_store(s)
    s.set_hook_program(build_program(set_param(build_program, "first", 1, 3.0, tick=1)))
    tick, rows, stopped = s.run(2, 1, True, checkpoint_every=5)
    assert (tick, rows.shape, stopped) == (2, (0, 0), False)
    assert h.ticks() == [0, 1, 2]
    assert h.row(1).tolist() == [1.0, 0.0, 10.0, 0.0, 10.0]
    # The fused tick runs only the `first` boundary: its rows say "first".
    assert log.details() == [(1, "first", 0, "eggs_per_female", 2.0, 3.0)]
    assert s.drain_eco_journal() == []
    restored = [t for t in (2, 1, 0) if s.restore_from_checkpoint(t) is not None]
    assert restored == [2, 1, 0]
    assert h.ticks() == [0]


@pytest.mark.parametrize("wf", [True, False])
def test_tick_sends_its_audit_rows_like_a_one_tick_run(discrete, build_program, wf):
    program = build_program(set_param(build_program, "first", 2, 0.25),
                            set_param(build_program, "late", 1, 4.0))
    s = discrete()
    s.set_hook_program(program)
    assert s.tick(wf) == 0
    # The fused tick runs only the `first` boundary.
    late = [] if wf else [(0, 1, 2.0, 4.0)]
    assert s.drain_eco_journal() == [(0, 2, 0.5, 0.25)] + late
    s = discrete()
    s.set_hook_program(program)
    h, log = bound_store(s)
    assert s.tick(wf) == 0
    assert s.drain_eco_journal() == []
    assert log.details() == [(0, "first", 0, "sex_ratio", 0.5, 0.25)] + (
        [] if wf else [(0, "late", 0, "eggs_per_female", 2.0, 4.0)])
    assert h.ticks() == []


def test_a_failed_unbound_run_journals_none_of_its_rows(discrete, build_program):
    s = discrete()
    s.set_hook_program(build_program(set_param(build_program, "first", 1, 3.0, tick=0),
                                     set_param(build_program, "first", 2, 5.0, tick=2)))
    with pytest.raises(RuntimeError, match=r"^set_param value out of bounds: 'sex_ratio'"):
        s.run(5, 1, True)
    assert s.drain_eco_journal() == []
    assert s.execution_state() == ("Failed", 0)
    assert s.current_tick() == 2


def test_run_argument_errors_change_nothing(discrete):
    s = discrete()
    with pytest.raises(TypeError, match="^argument 'wf': "):
        s.run(1, 1, 1)
    with pytest.raises(TypeError, match="^argument 'wf': "):
        s.tick(None)
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        s.run(1, 1)
    with pytest.raises(TypeError, match="^argument 'observation_mask': "):
        s.run(1, 1, True, np.ones((2, 2)))
    assert s.execution_state() == ("Ready", 0) and s.current_tick() == 0
    assert s.tick(np.bool_(True)) == 0


# ---------------------------------------------------------------------------
# Hooks and stops


def test_a_first_stop_in_a_wright_fisher_run(discrete, build_program):
    s = discrete()
    s.set_hook_program(build_program(stop_at(build_program, "first", tick=1)))
    tick, rows, stopped = s.run(5, 1, True)
    assert (tick, stopped) == (1, True)
    assert rows[:, 0].tolist() == [0.0, 1.0]
    assert s.execution_state() == ("Stopped", 0)
    assert counts(s) == WORKED_NEXT  # no reproduction in tick 1


@pytest.mark.parametrize("event", ["early", "late"])
def test_early_and_late_hooks_never_run_in_a_wright_fisher_run(discrete, build_program, event):
    s = discrete()
    s.set_hook_program(build_program(stop_at(build_program, event)))
    assert s.run(3, 0, True)[0::2] == (3, False)
    assert s.tick(False) == 1
    assert s.execution_state() == ("Stopped", 2 if event == "early" else 4)


def test_a_late_stop_leaves_newborns_and_parents(discrete, build_program):
    s = discrete(survival_rates=np.array([[0.5, 1.0], [0.5, 1.0]]))
    s.set_hook_program(build_program(stop_at(build_program, "late")))
    assert s.tick(False) == 1
    assert counts(s) == [5.0, 10.0, 5.0, 5.0]
    assert s.current_tick() == 0
    assert s.execution_state() == ("Stopped", 4)
    with pytest.raises(RuntimeError, match=f"^{NOT_READY}$"):
        s.run(1, 0, False)


def test_a_first_set_param_is_seen_by_the_same_tick(discrete, build_program):
    for wf in (False, True):
        s = discrete()
        s.set_hook_program(build_program(set_param(build_program, "first", 1, 3.0)))
        s.tick(wf)
        assert counts(s) == [0.0, 15.0, 0.0, 15.0]


def test_explicit_events(discrete, build_program):
    s = discrete()
    with pytest.raises(ValueError, match="^unknown hook event$"):
        s.trigger_event(4)
    s.set_hook_program(build_program(
        set_param(build_program, "finish", 2, 0.25),
        build_program.hook("first", build_program.op("add", 1.0, ages=(1,)),
                           selector="single", demes=(7,))))
    h, log = bound_store(s)
    assert s.trigger_event(3) == 0
    assert log.details() == [(0, "finish", 0, "sex_ratio", 0.5, 0.25)]
    assert s.trigger_event(0) == 0
    assert counts(s) == [0.0, 10.0, 0.0, 5.0]
    assert s.trigger_event(0, deme_id=7) == 0
    assert counts(s) == [0.0, 11.0, 0.0, 6.0]
    assert s.current_tick() == 0 and s.execution_state() == ("Ready", 0)


def test_stop_and_the_guard(discrete):
    s = discrete()
    s.stop()
    assert s.execution_state() == ("Stopped", 0)
    for call in (lambda: s.tick(False), lambda: s.run(1, 0, True)):
        with pytest.raises(RuntimeError, match=f"^{NOT_READY}$"):
            call()
    assert s.trigger_event(0) == 0
    s.set_state([0.0, 1.0, 0.0, 1.0], 3)
    assert s.execution_state() == ("Ready", 0)
    assert s.tick(True) == 0 and s.current_tick() == 4


# ---------------------------------------------------------------------------
# State exchange


def test_state_snapshots_and_counts(discrete):
    s = discrete(n_ztypes=2, counts=np.array([[[1e16, 1.0], [3.0, 1.0]], [[0.0, 2.0], [5.0, 1e-3]]]))
    tick, ind = s.state_snapshot()
    expected = np.array([1e16, 1.0, 3.0, 1.0, 0.0, 2.0, 5.0, 1e-3])
    assert tick == 0 and ind.tolist() == expected.tolist()
    ind[:] = -1.0
    assert s.state_snapshot()[1].tolist() == expected.tolist()
    assert s.counts() == (expected.sum(), expected[:4].sum(), expected[4:].sum())
    snap = s.snapshot_state()
    assert len(snap) == 4 and snap[0] == 0 and snap[1].tolist() == expected.tolist()
    assert len(snap[2]) == 4 and set(snap[3]) >= {"carrying_capacity", "custom_slots"}


def test_snapshot_and_restore_continue_the_stream(discrete):
    s = discrete(seed=4, stochastic=True, extreme_speed_mode=2, **TWO)
    snap = s.snapshot_state()
    s.tick(True)
    after = counts(s), words(s)
    s.apply({"sex_ratio": 0.25})
    assert s.restore_state(*snap) == 0
    assert s.get_scalar("sex_ratio") == 0.5
    s.tick(True)
    assert (counts(s), words(s)) == after


@pytest.mark.parametrize("ind, tick, message", [
    ([1.0, 2.0, 3.0], 0, "ind_flat must contain 4 values, got 3"),
    ([1.0, 2.0, 3.0], -1, "ind_flat must contain 4 values, got 3"),
    ([np.nan, 0.0, 0.0, 0.0], -1, "tick must be nonnegative"),
    ([0.0, -1e-300, 0.0, 0.0], 0, "state counts must be finite and nonnegative"),
    ([0.0, np.inf, 0.0, 0.0], 0, "state counts must be finite and nonnegative"),
])
def test_set_state_refusals_change_nothing(discrete, ind, tick, message):
    s = discrete()
    s.stop()
    with pytest.raises(ValueError, match=f"^{message}$"):
        s.set_state(ind, tick)
    assert counts(s) == [0.0, 10.0, 0.0, 5.0]
    assert s.execution_state() == ("Stopped", 0)


def test_set_state_takes_any_sequence(discrete):
    s = discrete()
    s.set_state((0.0, -0.0, 2.0, 3.0), 9)
    assert s.state_snapshot()[0] == 9 and counts(s) == [0.0, 0.0, 2.0, 3.0]
    s.set_state(np.array([1.0, 2.0, 3.0, 4.0]), 1)
    assert counts(s) == [1.0, 2.0, 3.0, 4.0]
    with pytest.raises(TypeError, match="^argument 'ind_flat': "):
        s.set_state("abcd", 0)


@pytest.mark.parametrize("container", [list, tuple])
def test_set_state_converts_every_value_before_the_length_is_checked(discrete, container):
    s = discrete()
    with pytest.raises(TypeError, match="^argument 'ind_flat': must be real number, not str$"):
        s.set_state(container([0.0] * 6 + ["x"]), 0)
    assert counts(s) == [0.0, 10.0, 0.0, 5.0]


@pytest.mark.parametrize("change, exc, message", [
    (lambda t: (t[0], t[1], t[2][:3], t[3]), ValueError,
     "^rng_words must contain 4 state words, got 3$"),
    (lambda t: (t[0], np.zeros(8)[::2], t[2], t[3]), ValueError, f"^{NOT_CONTIGUOUS}$"),
    (lambda t: (t[0], np.zeros(5), t[2], t[3]), ValueError,
     "^checkpoint array does not match the live state size$"),
    (lambda t: (t[0], np.array([0.0, np.nan, 0.0, 0.0]), t[2], t[3]), ValueError,
     "^state counts must be finite and nonnegative$"),
    (lambda t: (t[0], t[1].tolist(), t[2], t[3]), TypeError, "^argument 'ind_flat': "),
    (lambda t: (t[0], t[1], t[2], {k: v for k, v in t[3].items() if k != "custom_slots"}),
     KeyError, "custom_slots"),
])
def test_restore_state_refusals_change_nothing(discrete, change, exc, message):
    s = discrete(seed=2)
    snap = s.snapshot_state()
    s.tick(False)
    before = s.snapshot_state()
    with pytest.raises(exc, match=message):
        s.restore_state(*change(snap))
    after = s.snapshot_state()
    assert after[0] == before[0] and after[1].tolist() == before[1].tolist()
    assert after[2] == before[2]


def test_restore_state_of_zero_words_is_the_stream_of_seed_zero(discrete):
    s = discrete(seed=8)
    snap = s.snapshot_state()
    s.stop()
    assert s.restore_state(snap[0], snap[1], [0, 0, 0, 0], snap[3]) == 0
    assert words(s) == words(discrete(seed=0))
    assert s.execution_state() == ("Ready", 0)


def test_observe_current(discrete):
    s = discrete()
    tick, obs = s.observe_current(np.ones(4), [0], False, False)
    assert tick == 0 and obs.tolist() == [0.0, 10.0, 0.0, 5.0]
    with pytest.raises(ValueError, match="population layout"):
        s.observe_current(np.ones(4), [1], False, False)
    with pytest.raises(TypeError, match=f"^{NOT_CONTIGUOUS}$"):
        s.observe_current(np.ones(8)[::2], [0], False, False)


def test_record_history_and_checkpoint_maintenance(discrete):
    s = discrete()
    with pytest.raises(ValueError, match="^History is not initialized$"):
        s.record_history(False)
    h, _ = bound_store(s)
    s.record_history(False)
    assert h.ticks() == [0]
    for _ in range(3):
        s.tick(False)
        s.record_history(False)
    assert h.ticks() == [0, 1, 2, 3]
    s.truncate_checkpoints(2)
    s.retain_checkpoints_from(1)
    assert [t for t in (3, 2, 1, 0) if s.restore_from_checkpoint(t) is not None] == [2, 1]
    assert h.ticks() == [0, 1]  # the last restore cut the history back
    s.clear_checkpoints()
    assert s.restore_from_checkpoint(1) is None


# ---------------------------------------------------------------------------
# Parameters and switches


def test_parameter_access(discrete):
    s = discrete()
    s.apply({"eggs_per_female": 3.0, "growth_mode": 1.0})
    assert (s.get_scalar("eggs_per_female"), s.get_scalar("growth_mode")) == (3.0, 1.0)
    with pytest.raises(ValueError, match=r"^'carrying_capacity' requires a value in"):
        s.apply({"sex_ratio": 0.3, "carrying_capacity": -1.0})
    assert s.get_scalar("sex_ratio") == 0.5
    s.tensor_write("fecundity_fitness", [0.5, 1.0])
    assert s.get_tensor("fecundity_fitness").tolist() == [0.5, 1.0]
    with pytest.raises(KeyError):
        s.tensor_write("carrying_capacity", [1.0])
    s.set_custom_slots({"k": 1, "x": 2.5})
    assert s.get_custom_slots() == {"k": 1, "x": 2.5}
    source = type("Source", (), {"sex_ratio": 0.25})()
    s.refresh_params(["sex_ratio"], source)
    assert s.get_scalar("sex_ratio") == 0.25
    s.tick(False)  # 10 females x 3 eggs x 0.5 fecundity, a quarter female
    assert counts(s) == [0.0, 3.75, 0.0, 11.25]
    assert s.drain_eco_journal() == []


@pytest.mark.parametrize("name, message", [
    ("fertility", "fertility requires finite nonnegative values"),
    ("fecundity_fitness", "fecundity_fitness requires finite nonnegative values"),
])
@pytest.mark.parametrize("container", [list, tuple, np.array])
def test_a_bad_value_is_reported_before_the_length_of_a_long_tensor(discrete, name, message,
                                                                   container):
    # Every value is checked before the length, wherever the bad one stands.
    s = discrete()
    before = s.get_tensor(name).tolist()
    with pytest.raises(ValueError, match=f"^{message}$"):
        s.tensor_write(name, container([1.0] * 8 + [-1.0]))
    assert s.get_tensor(name).tolist() == before


def test_set_execution_flags_and_reseed(discrete):
    s = discrete()
    for mode in (4, -1):
        with pytest.raises(ValueError, match="^extreme_speed_mode must be between 0 and 3$"):
            s.set_execution_flags(True, False, False, mode)
    s.set_execution_flags(True, False, False, 2)
    a = discrete(seed=1)
    a.set_execution_flags(True, False, False, 2)
    s.reseed(1)
    a.reseed(1)
    s.tick(True)
    a.tick(True)
    assert counts(s) == counts(a) and words(s) == words(a)
    assert words(s) != words(discrete(seed=1))


# ---------------------------------------------------------------------------
# Edges of the fused tick and of the boundary


def test_mode_one_saturates_a_huge_expected_total(discrete):
    # 1e306 expected offspring: the multinomial draws 2**63 - 1 of them.
    s = discrete(seed=1, stochastic=True, extreme_speed_mode=1, eggs_per_female=1e6,
                 counts=np.array([[[0.0], [1e300]], [[0.0], [1e300]]]))
    assert s.tick(True) == 0
    ind = s.state_snapshot()[1]
    assert np.all(np.isfinite(ind)) and ind[0] == ind[2] == 0.0
    assert ind[1] + ind[3] == float(2 ** 63 - 1)
    assert min(ind[1], ind[3]) > 4e18


def test_a_checkpoint_whose_ecology_is_refused_changes_nothing(discrete):
    # A sex ratio admitted at construction without a range check is captured
    # by record_history and refused by the restore's gated writes.
    s = discrete(sex_ratio=1.5)
    h, _ = bound_store(s)
    s.record_history(False)
    s.set_state([1.0, 2.0, 3.0, 4.0], 6)
    s.stop()
    with pytest.raises(ValueError, match=r"^'sex_ratio' requires a value in \[0, 1\], got 1.5$"):
        s.restore_from_checkpoint(0)
    assert counts(s) == [1.0, 2.0, 3.0, 4.0] and s.current_tick() == 6
    assert s.execution_state() == ("Stopped", 0)
    assert s.get_scalar("sex_ratio") == 1.5
    assert h.ticks() == [0]


@pytest.mark.parametrize("wf, mode, adults", [
    # (f z0, f z1, m z0, m z1) of the adults after generations 1 to 3, seed 2024
    (True, 1, [[22, 11, 23, 14], [20, 3, 13, 10], [10, 3, 14, 5]]),
    (True, 2, [[20, 12, 26, 14], [11, 7, 27, 10], [3, 2, 11, 2]]),
    (False, 0, [[19, 12, 37, 10], [10, 1, 14, 2], [6, 1, 9, 1]]),
])
def test_seeded_generations_keep_their_values(discrete, wf, mode, adults):
    # Pins the draw order of the fused modes and of the integer lifecycle.
    s = discrete(seed=2024, stochastic=True, extreme_speed_mode=mode, **TWO)
    rows = s.run(3, 1, wf)[1]
    assert rows[1:, [3, 4, 7, 8]].tolist() == adults
    assert np.all(rows[1:, [1, 2, 5, 6]] == 0.0)


# ---------------------------------------------------------------------------
# Python callbacks in the two ticks


@pytest.mark.parametrize("wf", [True, False])
def test_a_callback_stop_code_is_reported_as_one(discrete, wf):
    s = discrete()
    s.set_python_callbacks([lambda counts, sperm, tick, deme: 5], [], [])
    assert s.tick(wf) == 1
    assert s.execution_state() == ("Stopped", 0)
    assert s.current_tick() == 0
    assert counts(s) == [0.0, 10.0, 0.0, 5.0]
    assert s.trigger_event(0) == 5


def test_early_and_late_callbacks_never_run_in_a_wright_fisher_run(discrete):
    seen = []

    def record(event):
        return lambda counts, sperm, tick, deme: seen.append((event, tick)) or 0

    s = discrete()
    s.set_python_callbacks([record("first")], [record("early")], [record("late")])
    assert s.run(2, 0, True)[0::2] == (2, False)
    assert seen == [("first", 0), ("first", 1)]
    seen.clear()
    s.tick(False)
    assert seen == [("first", 2), ("early", 2), ("late", 2)]


def test_a_raising_callback_fails_the_run_and_drops_its_rows(discrete, build_program):
    def explode(counts, sperm, tick, deme):
        if tick == 1:
            raise LookupError("no habitat")
        return 0

    s = discrete()
    s.set_hook_program(build_program(set_param(build_program, "first", 1, 3.0),
                                     build_program.hook("first", slot=0)))
    s.set_python_callbacks([explode], [], [])
    with pytest.raises(LookupError, match="^no habitat$"):
        s.run(4, 1, True)
    assert s.execution_state() == ("Failed", 0)
    assert s.current_tick() == 1
    assert s.drain_eco_journal() == []
    assert counts(s) == [0.0, 15.0, 0.0, 15.0]  # tick 0 ran with 3 eggs per female


# ---------------------------------------------------------------------------
# The fused generation against a plain reference of its arithmetic and draws
#
# `fused_reference` recomputes one Wright-Fisher generation in expected values
# from the contract objects, in the stated association and summation order;
# `sampled_reference` then draws modes 1 and 2 from the stream words with a
# reference of the samplers for small means (the product method for Poisson,
# inversion for the binomials of the multinomial), so that every count and the
# stream left behind can be compared bit for bit.


def fused_reference(bp, p, adults, metrics):
    Z = bp.n_ztypes
    flat = lambda a: np.asarray(a, dtype=np.float64).ravel().tolist()  # noqa: E731
    ind = flat(adults)
    mating, survival = flat(p.mating_rates), flat(p.survival_rates)
    mf, mm, rr = mating[1], mating[3], flat(p.reproduction_rates)[1]
    E, sr = float(p.eggs_per_female), float(p.sex_ratio)
    fec, via = flat(p.fecundity_fitness), flat(p.viability_fitness)
    choice, child = flat(p.sexual_selection_fitness), flat(p.offspring_tensor)
    zygote = flat(p.zygote_viability_fitness)
    fcomp, mcomp = flat(p.female_ztype_compatibility), flat(p.male_ztype_compatibility)
    fa, mv = ind[Z:2 * Z], [ind[3 * Z + m] * mm for m in range(Z)]
    F, M = [0.0] * Z, [0.0] * Z
    for f in range(Z):
        ef = (fa[f] * fec[f]) * mf
        if ef <= 0:
            continue
        S = choice[f * Z] * mv[0]
        for m in range(1, Z):
            S = S + choice[f * Z + m] * mv[m]
        if S <= 0:
            continue
        for m in range(Z):
            if mv[m] <= 0:
                continue
            pairs = ((mv[m] / S) * ef) * choice[f * Z + m]
            if pairs <= 0:
                continue
            for c in range(Z):
                o = child[(f * Z + m) * Z + c]
                if o <= 0:
                    continue
                x = (((o * pairs) * E) * rr) * fec[Z + m]
                if not bp.has_sex_chromosomes:
                    F[c] += sr * x
                    M[c] += x * (1.0 - sr)
                elif bp.female_only_by_sex_chrom[c]:
                    F[c] += x
                elif bp.male_only_by_sex_chrom[c]:
                    M[c] += x
                else:
                    w = fcomp[c] + mcomp[c]
                    share = min(max(fcomp[c] / w, 0.0), 1.0) if w > 1e-10 else 0.5
                    F[c] += x * share
                    M[c] += x * (1.0 - share)
    F = [F[c] * zygote[c] for c in range(Z)]
    M = [M[c] * zygote[Z + c] for c in range(Z)]
    gm = int(p.growth_mode)
    if gm > 0:
        N = -0.0
        for v in F + M:
            N = N + v
        C, s = metrics
        r = float(p.low_density_growth_rate)
        if gm == 1:
            C = float(p.carrying_capacity)
            g = min(C / N, 1.0) if N > 0 else 1.0
        elif gm in (2, 3, 4):
            x = N / C if C > 0 else 0.0
            e = x * (r - 1.0)
            g = (0.0 if not C > 0 else s * max(r - e, 0.0) if gm == 2
                 else s * (r / (e + 1.0)) if gm == 3 else s * math.pow(r, 1.0 - x))
        else:
            g = 1.0  # a growth mode the factor does not know regulates nothing
        F, M = [v * g for v in F], [v * g for v in M]
    F = [(via[c] * survival[0]) * F[c] for c in range(Z)]
    M = [(via[2 * Z + c] * survival[2]) * M[c] for c in range(Z)]
    return F, M


def product_poisson(stream, mean):
    e, u, k = math.exp(-mean), ref_unit(stream), 0
    while u > e:
        u, k = u * ref_unit(stream), k + 1
    return k


def sampled_reference(F, M, mode, words):
    Z, stream = len(F), Stream(words)
    if mode == 2:
        assert max(F + M) < 12  # the product method only
        drawn = [[float(product_poisson(stream, max(v, 0.0))) if max(v, 0.0) > 1e-10 else 0.0
                  for v in (F[c], M[c])] for c in range(Z)]
        return [d[0] for d in drawn], [d[1] for d in drawn], stream.s
    T = -0.0
    for v in F + M:
        T = T + v
    out = [0.0] * (2 * Z)
    n = int(math.floor(T + 0.5)) if T > 0 else 0
    mass = 1.0
    for i, pi in enumerate([v / T for v in F + M][:-1] if n > 0 else []):
        if n <= 0:
            break
        if mass > 0 and pi > 0:
            k = ref_binomial(stream, n, min(max(pi / mass, 0.0), 1.0))
            out[i], n = float(k), n - k
        mass = mass - pi
    if n > 0:
        out[-1] = float(n)
    return out[:Z], out[Z:], stream.s


def random_generation(seed, Z=3, *, scale=50.0, **attrs):
    """A (Blueprint, Params, counts) triple of the two-age model with every
    rate, fitness and tensor entry drawn from `seed` (a third of the
    offspring cells 0); `attrs` go to the Blueprint when it has them."""
    rng = np.random.default_rng(seed)
    counts = np.zeros((2, 2, Z))
    counts[:, 1, :] = rng.uniform(0.0, scale, (2, Z))
    counts[:, 0, :] = rng.uniform(0.0, 5.0, (2, Z))  # newborns: replaced, never read
    offspring = rng.uniform(0.0, 1.0, (Z, Z, Z))
    offspring[offspring < 0.3] = 0.0
    bp = _blueprint(n_ages=2, n_ztypes=Z, n_gtypes=2, new_adult_age=1, discrete_generation=True,
                    initial_individual_count=counts, extreme_speed_mode=3,
                    female_only_by_sex_chrom=np.arange(Z) == 0,
                    male_only_by_sex_chrom=np.arange(Z) == 1)
    p = _params(n_ages=2, n_ztypes=Z, n_gtypes=2,
                survival_rates=rng.uniform(0.0, 1.0, (2, 2)),
                mating_rates=rng.uniform(0.0, 1.5, (2, 2)),
                reproduction_rates=np.array([0.0, rng.uniform(0.0, 2.0)]),
                fertility=np.array([0.0, 1.0]), eggs_per_female=float(rng.uniform(0.0, 20.0)),
                sex_ratio=float(rng.uniform(0.0, 1.0)),
                carrying_capacity=float(rng.uniform(1.0, 200.0)),
                low_density_growth_rate=float(rng.uniform(1.0, 5.0)),
                viability_fitness=rng.uniform(0.0, 1.2, (2, 2, Z)),
                fecundity_fitness=rng.uniform(0.0, 1.2, (2, Z)),
                sexual_selection_fitness=rng.uniform(0.0, 1.0, (Z, Z)),
                zygote_viability_fitness=rng.uniform(0.0, 1.0, (2, Z)),
                offspring_tensor=offspring,
                female_ztype_compatibility=rng.uniform(0.0, 1.0, Z),
                male_ztype_compatibility=rng.uniform(0.0, 1.0, Z))
    for key, value in attrs.items():
        setattr(bp if hasattr(bp, key) else p, key, value)
    return bp, p, counts


@pytest.mark.parametrize("growth_mode", [0, 1, 2, 3, 4, 7, -1])
@pytest.mark.parametrize("sex_chromosomes", [False, True])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_the_fused_generation_follows_the_reference_bit_for_bit(growth_mode, sex_chromosomes,
                                                                 seed):
    bp, p, counts = random_generation(seed, growth_mode=growth_mode,
                                      has_sex_chromosomes=sex_chromosomes)
    if seed == 3:
        # Both compatibilities 0 for the shared genotype: split evenly.
        p.female_ztype_compatibility[2] = p.male_ztype_compatibility[2] = 0.0
        counts[1, 1, 1] = 0.0  # a male genotype without available males
    s = core.DiscreteEngineSession(bp, p)
    F, M = fused_reference(bp, p, counts, core.equilibrium_metrics(bp, p))
    assert s.tick(True) == 0
    Z = bp.n_ztypes
    assert s.state_snapshot()[1].tolist() == [0.0] * Z + F + [0.0] * Z + M


@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("seed", [5, 6, 10, 16])
def test_the_fused_draws_follow_the_reference_stream(mode, seed):
    # Small expected totals keep every Poisson mean below 12 and every
    # binomial of the multinomial on the inversion path.
    bp, p, counts = random_generation(seed, scale=12.0, stochastic=True, extreme_speed_mode=mode,
                                      eggs_per_female=6.0, growth_mode=0)
    s = core.DiscreteEngineSession(bp, p, seed=1000 + seed)
    before = s.snapshot_state()[2]
    F, M = fused_reference(bp, p, counts, None)
    Fd, Md, after = sampled_reference(F, M, mode, before)
    assert s.tick(True) == 0
    Z = bp.n_ztypes
    assert s.state_snapshot()[1].tolist() == [0.0] * Z + Fd + [0.0] * Z + Md
    assert s.snapshot_state()[2] == after
    assert after != before


def test_a_transactional_first_callback_changes_the_genetics_of_its_own_generation(discrete):
    # The fused step reads the genetics in force of the tick, the candidate
    # committed by the `first` callback included, and the run installs it.
    def halve_female_zygotes(counts, sperm, tick, deme, tx):
        tx.tensor_write("zygote_viability_fitness", [0.5, 1.0])
        return 0

    halve_female_zygotes.__vessa_transaction__ = True
    s = discrete()
    s.set_python_callbacks([halve_female_zygotes], [], [])
    assert s.tick(True) == 0
    assert counts(s) == [0.0, 5.0, 0.0, 10.0]
    assert s.get_tensor("zygote_viability_fitness").tolist() == [0.5, 1.0]

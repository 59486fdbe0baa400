"""EngineSession: construction, the execution state machine, single ticks with
hooks, explicit events, the count readers, switches, reseeding, the journal and
the instance access flags.

The deterministic cases use a tiny model (2 ages, 1 genotype, adults at age 1)
whose values stay exact in binary, so expected counts are computed by hand:
every female of age 1 mates, lays 2 eggs, half the newborns are female, every
class survives with probability 1/2 and aging moves age 0 up.
"""
import numpy as np
import pytest

import _vessa_core as core
from conftest import BLUEPRINT_ATTRIBUTES, NOT_READY, ReadLog



def tiny_blueprint(make_blueprint, females=8.0, males=4.0, **kw):
    counts = np.array([[[0.0], [females]], [[0.0], [males]]])
    return make_blueprint(n_ages=2, n_ztypes=1, n_gtypes=1, new_adult_age=1,
                          initial_individual_count=counts, **kw)


def tiny_params(make_params, **kw):
    base = dict(survival_rates=np.full((2, 2), 0.5), eggs_per_female=2.0,
                sperm_displacement_rate=0.0, growth_mode=0, carrying_capacity=100.0)
    base.update(kw)
    return make_params(n_ages=2, n_ztypes=1, n_gtypes=1, **base)


@pytest.fixture
def tiny(make_blueprint, make_params):
    """Factory of tiny sessions: tiny(seed=0, stochastic=False, ..., **param_overrides)."""
    def build(seed=0, stochastic=False, continuous_sampling=False, females=8.0, males=4.0,
              **params):
        bp = tiny_blueprint(make_blueprint, females, males, stochastic=stochastic,
                            continuous_sampling=continuous_sampling)
        return core.EngineSession(bp, tiny_params(make_params, **params), seed=seed)
    return build


def state(session):
    tick, ind, sperm = session.state_snapshot()
    return tick, ind.tolist(), sperm.tolist()


def stop_program(build_program, event, selector="all", demes=()):
    """A program whose only hook stops at `event` (a total below 1e18 always is)."""
    return build_program(build_program.hook(
        event, build_program.op("stop_if_below", 1e18, ages=(0, 1)), selector=selector,
        demes=demes))


def set_param_program(build_program, event, param_id, value):
    return build_program(build_program.hook(
        event, build_program.op("set_param", param_id=param_id, rpn=(float(value),))))


# ---------------------------------------------------------------------------
# Construction


def test_new_session_is_ready_at_tick_zero(blueprint, params):
    s = core.EngineSession(blueprint, params)
    assert s.execution_state() == ("Ready", 0)
    assert s.current_tick() == 0
    tick, ind, sperm = s.state_snapshot()
    assert tick == 0
    assert ind.tolist() == blueprint.initial_individual_count.ravel().tolist()
    assert sperm.tolist() == [0.0] * (3 * 2 * 2)  # empty initial storage: none stored


def test_initial_sperm_storage_is_copied(make_blueprint, params):
    sperm = np.arange(12, dtype=np.float64).reshape(3, 2, 2)
    s = core.EngineSession(make_blueprint(initial_sperm_storage=sperm), params)
    assert s.state_snapshot()[2].tolist() == sperm.ravel().tolist()


def test_omitted_seed_is_seed_zero(make_blueprint, params):
    bp = make_blueprint(stochastic=True)
    a = core.EngineSession(bp, params)
    b = core.EngineSession(bp, params, seed=0)
    c = core.EngineSession(bp, params, seed=1)
    assert a.snapshot_state()[3] == b.snapshot_state()[3] != c.snapshot_state()[3]
    for s in (a, b, c):
        s.tick(0)
    assert state(a) == state(b)
    assert state(a) != state(c)


@pytest.mark.parametrize("seed, exc, text", [
    (-1, OverflowError, None),
    (2 ** 64, OverflowError, None),
    ("1", TypeError, "argument 'seed': "),
    (None, TypeError, "argument 'seed': "),
    (1.0, TypeError, "argument 'seed': "),
])
def test_bad_seed_is_refused_before_anything_is_read(blueprint, params, seed, exc, text):
    log_bp, log_params = ReadLog(blueprint), ReadLog(params)
    with pytest.raises(exc) as info:
        core.EngineSession(log_bp, log_params, seed=seed)
    if text:
        assert str(info.value).startswith(text)
    assert log_bp.names == [] and log_params.names == []


def test_bad_attribute_aborts_reading_at_first_failure(blueprint, params):
    log_bp, log_params = ReadLog(blueprint, raise_on="n_gtypes"), ReadLog(params)
    with pytest.raises(LookupError, match="refused read of n_gtypes"):
        core.EngineSession(log_bp, log_params)
    assert log_bp.names == BLUEPRINT_ATTRIBUTES[:BLUEPRINT_ATTRIBUTES.index("n_gtypes") + 1]
    assert log_params.names == []


def test_blueprint_conversion_error_is_unprefixed(make_blueprint, params):
    with pytest.raises(TypeError) as info:
        core.EngineSession(make_blueprint(stochastic=1), params)
    assert not str(info.value).startswith("argument")


def test_params_import_runs_before_blueprint_validation(make_blueprint, make_params):
    bad_bp = make_blueprint(adult_ages=np.array([0], dtype=np.int64))
    p = make_params()
    del p.fertility
    with pytest.raises(AttributeError, match="fertility"):
        core.EngineSession(bad_bp, p)


@pytest.mark.parametrize("bp_kw, params_kw, message", [
    # every part invalid: the blueprint is validated first
    (dict(adult_ages=np.array([0], dtype=np.int64), new_adult_age=7),
     dict(survival_rates=np.ones(3), offspring_tensor=np.ones(2)),
     "Blueprint.adult_ages: expected [], got [0]"),
    # then the ecology ...
    (dict(new_adult_age=7), dict(survival_rates=np.ones(3), offspring_tensor=np.ones(2)),
     "Params.survival_rates: expected 6 elements, got 3"),
    # ... then the genetics ...
    (dict(new_adult_age=7), dict(offspring_tensor=np.ones(2)),
     "genetics offspring_tensor: expected 8 elements, got 2"),
    (dict(), dict(low_density_growth_rate=0.5),
     "low_density_growth_rate must be finite and at least 1.0"),
    # ... and the range of new_adult_age after everything else
    (dict(new_adult_age=7), dict(), "Blueprint.new_adult_age 7 is outside [0, 3]"),
    (dict(new_adult_age=-1), dict(), "Blueprint.new_adult_age -1 is outside [0, 3]"),
])
def test_validation_order(make_blueprint, make_params, bp_kw, params_kw, message):
    # The blueprint factory derives adult_ages from new_adult_age (an empty run
    # above n_ages), so only the first case has a bad blueprint before the
    # new_adult_age range check.
    with pytest.raises(ValueError) as info:
        core.EngineSession(make_blueprint(**bp_kw), make_params(**params_kw))
    assert str(info.value) == message


@pytest.mark.parametrize("new_adult_age", [0, 3])
def test_new_adult_age_at_the_range_ends_is_accepted(make_blueprint, params, new_adult_age):
    s = core.EngineSession(make_blueprint(new_adult_age=new_adult_age), params)
    assert s.tick(0) == 0


def test_nothing_else_is_checked_at_construction(make_blueprint, params):
    counts = np.full((2, 3, 2), -1.0)
    counts[0, 0, 0] = np.nan
    s = core.EngineSession(make_blueprint(initial_individual_count=counts), params)
    assert np.isnan(s.state_snapshot()[1][0])


def test_class_signatures_and_method_order():
    cls = core.EngineSession
    assert cls.__text_signature__ == "(blueprint, params, seed=0)"
    assert "frozen blueprint" in cls.__doc__
    table = [
        "trigger_event", "execution_state", "stop", "refresh_params", "apply",
        "set_custom_slots", "get_custom_slots", "get_scalar", "get_tensor", "tensor_write",
        "set_execution_flags", "set_hook_program", "clear_hook_program",
        "set_python_callbacks", "clear_python_callbacks", "reseed", "drain_eco_journal",
        "reproduction", "survival", "aging", "tick", "run", "set_state", "state_snapshot",
        "counts", "current_tick", "adult_counts", "snapshot_state", "restore_state",
        "restore_from_checkpoint", "observe_current", "bind_history", "record_history",
        "clear_checkpoints", "retain_checkpoints_from", "truncate_checkpoints",
    ]
    present = [name for name in vars(cls) if not name.startswith("_")]
    assert present == [name for name in table if name in present]
    assert {"tick", "trigger_event", "restore_state", "drain_eco_journal"} <= set(present)
    signatures = {
        "stop": "($self)", "execution_state": "($self)", "current_tick": "($self)",
        "tick": "($self, deme_id)", "trigger_event": "($self, event, deme_id=0)",
        "set_state": "($self, ind_flat, sperm_flat, tick)",
        "restore_state": "($self, tick, ind_flat, sperm_flat, rng_words, ecology)",
        "set_execution_flags":
            "($self, stochastic, continuous_sampling, fixed_egg_count, extreme_speed_mode)",
        "refresh_params": "($self, fields, source)", "tensor_write": "($self, field, values)",
        "reseed": "($self, seed)", "set_hook_program": "($self, program)",
    }
    for name, sig in signatures.items():
        assert getattr(cls, name).__text_signature__ == sig, name
    assert cls.stop.__doc__ == "Mark an explicit user finish without discarding state or history."
    assert cls.execution_state.__doc__ == (
        "Read native execution state and its within-tick phase cursor.")
    assert cls.current_tick.__doc__ == (
        "Read the authoritative session tick without exporting state arrays.")
    assert cls.survival.__doc__ == "Run the survival stage in place."


# ---------------------------------------------------------------------------
# Execution state machine


def test_stop_blocks_tick_until_state_is_installed(tiny):
    s = tiny()
    s.stop()
    assert s.execution_state() == ("Stopped", 0)
    with pytest.raises(RuntimeError, match=f"^{NOT_READY}$"):
        s.tick(0)
    assert s.current_tick() == 0
    s.stop()
    assert s.execution_state() == ("Stopped", 0)
    tick, ind, sperm = s.state_snapshot()
    s.set_state(ind, sperm, 5)
    assert s.execution_state() == ("Ready", 0)
    assert s.tick(0) == 0
    assert s.current_tick() == 6


def test_tick_refused_at_the_largest_tick(tiny):
    s = tiny()
    _, ind, sperm = s.state_snapshot()
    s.set_state(ind, sperm, 2 ** 63 - 1)
    with pytest.raises(OverflowError):
        s.tick(0)
    assert s.execution_state() == ("Ready", 0)
    assert state(s) == (2 ** 63 - 1, ind.tolist(), sperm.tolist())


def failing_session(tiny):
    """Integer mode; stored sperm (3.5) exceeds the females of age 1 (3) and no
    males are available, so reproduction changes nothing and survival fails."""
    s = tiny(stochastic=True, females=3.0, males=0.0)
    s.set_state([0.0, 3.0, 0.0, 0.0], [0.0, 3.5], 4)
    return s


N_VIRGINS = ("Invalid state: n_virgins < 0 in sample_survival_with_sperm_storage "
             "(age=1, g=0, n_f_raw=3, total_sperm=3.5)")


def test_kernel_failure_leaves_session_failed_in_survival_phase(tiny):
    s = failing_session(tiny)
    with pytest.raises(RuntimeError) as info:
        s.tick(0)
    assert str(info.value) == N_VIRGINS
    assert s.execution_state() == ("Failed", 3)
    assert s.current_tick() == 4
    with pytest.raises(RuntimeError, match=f"^{NOT_READY}$"):
        s.tick(0)
    s.stop()
    assert s.execution_state() == ("Stopped", 3)
    snap = s.snapshot_state()
    assert s.restore_state(*snap) == 4
    assert s.execution_state() == ("Ready", 0)


def test_stage_failure_does_not_touch_the_execution_state(tiny):
    s = failing_session(tiny)
    with pytest.raises(RuntimeError) as info:
        s.survival()
    assert str(info.value) == N_VIRGINS
    assert s.execution_state() == ("Ready", 0)


# ---------------------------------------------------------------------------
# Deterministic ticks


def test_ticks_of_the_tiny_model(tiny):
    s = tiny()
    assert s.tick(0) == 0
    # 8 females mate, 16 eggs: 8 + 8 newborns; survival halves every class
    # (the stored sperm with its females); aging: newborns become adults and
    # the old adults die with their sperm.
    assert state(s) == (1, [0.0, 4.0, 0.0, 4.0], [0.0, 0.0])
    assert s.execution_state() == ("Ready", 0)
    assert s.tick(0) == 0
    assert state(s) == (2, [0.0, 2.0, 0.0, 2.0], [0.0, 0.0])
    assert s.tick(3) == 0
    assert state(s) == (3, [0.0, 1.0, 0.0, 1.0], [0.0, 0.0])


@pytest.mark.parametrize("growth_mode, capacity, expected", [
    (0, 4.0, [0.0, 4.0, 0.0, 4.0]),
    # 16 newborns against a capacity of 4: factor 1/4, so 2 + 2 survive
    # regulation and 1 + 1 the survival stage.
    (1, 4.0, [0.0, 1.0, 0.0, 1.0]),
    (1, 100.0, [0.0, 4.0, 0.0, 4.0]),
])
def test_density_regulation_in_a_tick(tiny, growth_mode, capacity, expected):
    s = tiny(growth_mode=growth_mode, carrying_capacity=capacity)
    s.tick(0)
    assert state(s)[1] == expected


def test_parameter_write_takes_effect_in_the_next_tick(tiny):
    s = tiny()
    s.tensor_write("offspring_tensor", [0.5])
    s.tick(0)
    # Half the 16 eggs are viable: 4 + 4 newborns, 2 + 2 after survival.
    assert state(s)[1] == [0.0, 2.0, 0.0, 2.0]


@pytest.mark.parametrize("event, phase, expected_ind, expected_sperm", [
    # Stop at `first`: nothing ran but the hooks.
    ("first", 0, [0.0, 8.0, 0.0, 4.0], [0.0, 0.0]),
    # Stop at `early`: after reproduction.
    ("early", 2, [8.0, 8.0, 8.0, 4.0], [0.0, 8.0]),
    # Stop at `late`: after survival, before aging.
    ("late", 4, [4.0, 4.0, 4.0, 2.0], [0.0, 4.0]),
])
def test_hook_stop_freezes_the_tick_at_its_boundary(tiny, build_program, event, phase,
                                                    expected_ind, expected_sperm):
    s = tiny()
    s.set_hook_program(stop_program(build_program, event))
    assert s.tick(0) == 1
    assert s.execution_state() == ("Stopped", phase)
    assert state(s) == (0, expected_ind, expected_sperm)
    with pytest.raises(RuntimeError, match=f"^{NOT_READY}$"):
        s.tick(0)
    # Back to Ready without the hook: the same tick runs again to the end.
    s.clear_hook_program()
    s.set_state([0.0, 8.0, 0.0, 4.0], [0.0, 0.0], 0)
    assert s.tick(0) == 0
    assert state(s) == (1, [0.0, 4.0, 0.0, 4.0], [0.0, 0.0])


def test_deme_id_is_only_what_the_hooks_see(tiny, build_program):
    s = tiny()
    s.set_hook_program(stop_program(build_program, "first", selector="single", demes=(7,)))
    assert s.tick(0) == 0
    assert s.tick(7) == 1
    assert s.execution_state() == ("Stopped", 0)
    assert s.current_tick() == 1
    assert s.trigger_event(0) == 0
    assert s.trigger_event(0, deme_id=7) == 1


def test_set_param_committed_after_first_is_seen_by_survival(tiny, build_program):
    s = tiny(growth_mode=1, carrying_capacity=100.0)
    s.set_hook_program(set_param_program(build_program, "first", 0, 4.0))
    assert s.tick(0) == 0
    assert s.get_scalar("carrying_capacity") == 4.0
    assert state(s)[1] == [0.0, 1.0, 0.0, 1.0]
    # The change is journaled once: the next tick writes the same value.
    s.tick(0)
    assert s.drain_eco_journal() == [(0, 0, 100.0, 4.0)]
    assert s.drain_eco_journal() == []


def test_set_param_out_of_bounds_fails_the_tick(tiny, build_program):
    s = tiny()
    s.set_hook_program(set_param_program(build_program, "early", 2, 5.0))
    with pytest.raises(RuntimeError) as info:
        s.tick(0)
    assert str(info.value) == (
        "set_param value out of bounds: 'sex_ratio' requires a value in [0, 1], got 5 (tick 0)")
    assert s.execution_state() == ("Failed", 2)
    assert s.current_tick() == 0
    assert s.get_scalar("sex_ratio") == 0.5
    # Reproduction ran before the failing boundary.
    assert state(s)[1] == [8.0, 8.0, 8.0, 4.0]


def test_failed_program_import_keeps_the_installed_program(tiny, build_program):
    s = tiny()
    s.set_hook_program(stop_program(build_program, "first"))
    broken = stop_program(build_program, "first")
    del broken.python_callback_slots
    with pytest.raises(ValueError) as info:
        s.set_hook_program(broken)
    assert str(info.value) == ("hook program is missing 'python_callback_slots'; rebuild the "
                               "population program with the current vessa version")
    bad_every = stop_program(build_program, "first")
    bad_every.sp_every = np.array([0], dtype=np.int64)
    with pytest.raises(ValueError, match="^sp_every must be positive, got 0 at operation 0$"):
        s.set_hook_program(bad_every)
    assert s.tick(0) == 1  # the first program still stops


# ---------------------------------------------------------------------------
# Explicit events


def test_trigger_event_checks_the_event(tiny):
    s = tiny()
    with pytest.raises(ValueError, match="^unknown hook event$"):
        s.trigger_event(4)
    with pytest.raises(OverflowError):
        s.trigger_event(-1)
    assert s.trigger_event(3) == 0
    assert s.execution_state() == ("Ready", 0)


def test_trigger_event_runs_finish_hooks_with_their_own_phase(tiny, build_program):
    s = tiny()
    s.set_hook_program(build_program(
        build_program.hook("finish", build_program.op("set_param", param_id=1, rpn=(3.0,))),
        build_program.hook("finish", build_program.op("add", 1.0, ages=(1,)))))
    s.tick(0)  # a tick never runs `finish`
    assert s.get_scalar("eggs_per_female") == 2.0
    assert s.trigger_event(3) == 0
    assert s.get_scalar("eggs_per_female") == 3.0
    assert state(s) == (1, [0.0, 5.0, 0.0, 5.0], [0.0, 0.0])
    assert s.execution_state() == ("Ready", 0)
    assert s.drain_eco_journal() == [(1, 1, 2.0, 3.0)]


def test_trigger_event_stop_and_state(tiny, build_program):
    s = tiny()
    s.set_hook_program(stop_program(build_program, "late"))
    assert s.trigger_event(0) == 0  # no `first` hooks
    assert s.trigger_event(2) == 1
    assert s.execution_state() == ("Stopped", 0)  # the phase cursor is not changed
    assert s.current_tick() == 0
    # On a Stopped session an event that neither stops nor fails keeps it Stopped.
    assert s.trigger_event(1) == 0
    assert s.execution_state() == ("Stopped", 0)


def test_trigger_event_failure_marks_failed_and_keeps_rows(tiny, build_program):
    s = tiny()
    s.set_hook_program(build_program(build_program.hook(
        "early", build_program.op("set_param", param_id=0, rpn=(-1.0,)))))
    with pytest.raises(RuntimeError, match="set_param value out of bounds"):
        s.trigger_event(1)
    assert s.execution_state() == ("Failed", 0)
    assert s.get_scalar("carrying_capacity") == 100.0
    assert s.drain_eco_journal() == []


# ---------------------------------------------------------------------------
# Counts


@pytest.mark.parametrize("n_ages, n_ztypes", [(1, 1), (3, 2), (20, 10), (7, 37)])
def test_counts_equal_numpy_sums_bit_for_bit(make_blueprint, make_params, n_ages, n_ztypes):
    rng = np.random.default_rng(n_ages * 100 + n_ztypes)
    bp = make_blueprint(n_ages=n_ages, n_ztypes=n_ztypes, new_adult_age=min(2, n_ages))
    s = core.EngineSession(bp, make_params(n_ages=n_ages, n_ztypes=n_ztypes))
    ind = rng.random(2 * n_ages * n_ztypes) * 10.0 ** rng.integers(-8, 9, 2 * n_ages * n_ztypes)
    s.set_state(ind, np.zeros(n_ages * n_ztypes * n_ztypes), 0)
    plane = n_ages * n_ztypes
    total, female, male = s.counts()
    assert (total, female, male) == (np.sum(ind), np.sum(ind[:plane]), np.sum(ind[plane:]))
    a = min(2, n_ages) * n_ztypes
    f, m = np.sum(ind[a:plane]), np.sum(ind[plane + a:])
    assert s.adult_counts() == (f + m, f, m)


def test_counts_total_is_one_pairwise_sum(make_blueprint, make_params):
    # Values where the grouping decides the result: NumPy's pairwise total
    # differs both from a left-to-right sum and from female + male.
    A, Z = 1, 9
    bp = make_blueprint(n_ages=A, n_ztypes=Z, new_adult_age=0)
    s = core.EngineSession(bp, make_params(n_ages=A, n_ztypes=Z))
    ind = np.array([1e16] + [1.0] * 8 + [1e16] + [1.0] * 8)
    s.set_state(ind, np.zeros(A * Z * Z), 0)
    total, female, male = s.counts()
    assert total == np.sum(ind) == 2.0000000000000012e16
    assert total != sum(ind.tolist())
    assert (female, male) == (np.sum(ind[:9]), np.sum(ind[9:]))
    assert total != female + male
    assert s.adult_counts() == (female + male, female, male)


@pytest.mark.parametrize("new_adult_age, expected", [
    (0, (20.0, 13.0, 7.0)), (1, (12.0, 8.0, 4.0)), (2, (0.0, 0.0, 0.0))])
def test_adult_counts_by_new_adult_age(make_blueprint, make_params, new_adult_age, expected):
    bp = make_blueprint(n_ages=2, n_ztypes=1, n_gtypes=1, new_adult_age=new_adult_age)
    s = core.EngineSession(bp, make_params(n_ages=2, n_ztypes=1, n_gtypes=1))
    s.set_state([5.0, 8.0, 3.0, 4.0], [0.0, 0.0], 0)
    assert s.adult_counts() == expected
    assert s.counts() == (20.0, 13.0, 7.0)


# ---------------------------------------------------------------------------
# Sampling modes, seeds and switches


@pytest.mark.parametrize("continuous", [False, True])
def test_same_seed_gives_the_same_stream(make_blueprint, params, continuous):
    bp = make_blueprint(stochastic=True, continuous_sampling=continuous)
    runs = []
    for seed in (11, 11, 12):
        s = core.EngineSession(bp, params, seed=seed)
        for _ in range(5):
            assert s.tick(0) == 0
        runs.append(s.snapshot_state())
    assert [runs[0][i].tolist() for i in (1, 2)] == [runs[1][i].tolist() for i in (1, 2)]
    assert runs[0][3] == runs[1][3]
    assert runs[0][1].tolist() != runs[2][1].tolist()
    integral = np.all(runs[0][1] == np.round(runs[0][1]))
    assert integral == (not continuous)


@pytest.mark.parametrize("continuous", [False, True])
def test_restore_continues_the_identical_stream(make_blueprint, params, continuous):
    s = core.EngineSession(make_blueprint(stochastic=True, continuous_sampling=continuous),
                           params, seed=99)
    for _ in range(3):
        s.tick(0)
    snap = s.snapshot_state()
    for _ in range(4):
        s.tick(0)
    after = s.snapshot_state()
    s.reseed(12345)  # the restore overwrites the reseeded stream
    assert s.restore_state(*snap) == 3
    for _ in range(4):
        s.tick(0)
    again = s.snapshot_state()
    assert again[0] == after[0] == 7
    assert again[1].tolist() == after[1].tolist()
    assert again[2].tolist() == after[2].tolist()
    assert again[3] == after[3]


def test_reseed_makes_streams_equal(make_blueprint, params):
    bp = make_blueprint(stochastic=True)
    a = core.EngineSession(bp, params, seed=1)
    b = core.EngineSession(bp, params, seed=2)
    a.reseed(77)
    b.reseed(77)
    a.tick(0)
    b.tick(0)
    assert state(a) == state(b)
    assert a.snapshot_state()[3] == b.snapshot_state()[3]
    with pytest.raises(OverflowError):
        a.reseed(-1)
    with pytest.raises(TypeError, match="^argument 'seed': "):
        a.reseed("7")


def test_zero_rng_words_restore_the_stream_of_seed_zero(make_blueprint, params):
    bp = make_blueprint(stochastic=True)
    zero = core.EngineSession(bp, params, seed=0)
    s = core.EngineSession(bp, params, seed=5)
    snap = list(s.snapshot_state())
    snap[3] = [0, 0, 0, 0]
    s.restore_state(*snap)
    assert s.snapshot_state()[3] == zero.snapshot_state()[3]


def test_expected_mode_draws_nothing(blueprint, params):
    s = core.EngineSession(blueprint, params, seed=3)
    words = s.snapshot_state()[3]
    s.tick(0)
    s.reproduction()
    s.survival()
    assert s.snapshot_state()[3] == words


def test_execution_flags_switch_the_sampling_mode(tiny):
    s = tiny(seed=4)
    for mode in (4, -1):
        with pytest.raises(ValueError, match="^extreme_speed_mode must be between 0 and 3$"):
            s.set_execution_flags(True, False, False, mode)
    with pytest.raises(TypeError, match="^argument 'continuous_sampling': "):
        s.set_execution_flags(True, 1, False, 0)
    s.tick(0)  # still expected mode: nothing was written
    assert state(s) == (1, [0.0, 4.0, 0.0, 4.0], [0.0, 0.0])
    words = s.snapshot_state()[3]
    s.set_execution_flags(True, True, False, 3)
    s.set_state([0.0, 800.0, 0.0, 400.0], [0.0, 0.0], 1)
    s.tick(0)
    _, ind, _ = state(s)
    assert s.snapshot_state()[3] != words
    assert any(x != round(x) for x in ind)  # continuous draws
    assert 300.0 < ind[1] < 500.0  # 1600 eggs, half female, 1/4 survive to age 1


# ---------------------------------------------------------------------------
# Hook programs


def test_clear_hook_program_leaves_only_the_stages(tiny, build_program):
    s = tiny()
    s.set_hook_program(build_program(
        build_program.hook("late", build_program.op("set_count", 0.0, ages=(0, 1)))))
    s.tick(0)
    assert state(s)[1] == [0.0, 0.0, 0.0, 0.0]
    s.set_state([0.0, 8.0, 0.0, 4.0], [0.0, 0.0], 0)
    s.clear_hook_program()
    s.tick(0)
    assert state(s)[1] == [0.0, 4.0, 0.0, 4.0]


@pytest.mark.parametrize("stochastic, continuous, low, high", [
    (False, False, 100.0, 100.0), (True, False, 50.0, 200.0), (True, True, 50.0, 200.0)])
def test_hooks_run_in_every_sampling_mode(tiny, build_program, stochastic, continuous, low,
                                          high):
    s = tiny(seed=8, stochastic=stochastic, continuous_sampling=continuous,
             females=400.0, males=200.0)
    s.set_hook_program(build_program(
        build_program.hook("first", build_program.op("scale", 0.5, ages=(1,), female=False)),
        build_program.hook("late", build_program.op("stop_if_above", 1e9, ages=(0, 1)))))
    # Each tick the adult males are halved before mating; females mate all
    # the same, so the population halves per tick: 800 -> 400 -> 200 -> 100
    # in expected mode.
    for _ in range(3):
        assert s.tick(0) == 0
    assert s.current_tick() == 3
    assert low <= s.counts()[0] <= high


# ---------------------------------------------------------------------------
# Access flags


class Reentrant:
    """A Params-like source whose attribute calls back into the session."""

    def __init__(self, call):
        self.call = call

    @property
    def carrying_capacity(self):
        self.call()
        return 5.0


@pytest.mark.parametrize("call, message", [
    (lambda s: s.current_tick(), "Already mutably borrowed"),
    (lambda s: s.counts(), "Already mutably borrowed"),
    (lambda s: s.state_snapshot(), "Already mutably borrowed"),
    (lambda s: s.stop(), "Already borrowed"),
    (lambda s: s.tick(0), "Already borrowed"),
    (lambda s: s.apply({"carrying_capacity": 1.0}), "Already borrowed"),
    # the access clash is reported before the bad argument
    (lambda s: s.tick("not an int"), "Already borrowed"),
])
def test_calls_back_into_an_exclusively_held_session(tiny, call, message):
    s = tiny()
    source = Reentrant(lambda: call(s))
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        s.refresh_params(["carrying_capacity"], source)
    assert s.get_scalar("carrying_capacity") == 100.0
    assert s.execution_state() == ("Ready", 0)
    # The flag is released on the way out.
    s.refresh_params(["carrying_capacity"], Reentrant(lambda: None))
    assert s.get_scalar("carrying_capacity") == 5.0


def test_ecology_mapping_calling_back_during_restore_is_refused(tiny):
    s = tiny()
    snap = list(s.snapshot_state())

    class Mapping(dict):
        def __getitem__(self, key):
            s.current_tick()  # restore_state holds the session exclusively
            return super().__getitem__(key)

    snap[4] = Mapping(snap[4])
    snap[0] = 9
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.restore_state(*snap)
    assert s.current_tick() == 0


def test_session_methods_refuse_other_instances(tiny):
    s = tiny()
    with pytest.raises(TypeError):
        core.EngineSession.current_tick(object())
    with pytest.raises(TypeError):
        core.EngineSession.tick(core.HistoryStore(1, (1, 1, 1, 1), True), 0)
    assert s.current_tick() == 0

"""What the user documentation says of several modes, classes and inputs,
checked in each of them rather than in the one model its examples use."""
import threading

import numpy as np
import pytest

from conftest import SANITIZED, _blueprint, _params, _spatial, genetics_of, run_isolated

core = pytest.importorskip("_vessa_core")

KINDS = ["engine", "discrete", "spatial"]
MODES = {"expected": (False, False), "integer": (True, False), "continuous": (True, True)}


def session_of(kind, n_callables=0, **bp):
    """A session of `kind` on the conftest model (two demes for the spatial one)."""
    if kind == "engine":
        return core.EngineSession(_blueprint(**bp), _params())
    if kind == "discrete":
        return core.DiscreteEngineSession(_blueprint(n_ages=2, **bp), _params(n_ages=2))
    return _spatial(2, bp_kwargs=bp)


def tick_of(kind):
    return {"engine": lambda s: s.tick(0), "discrete": lambda s: s.tick(False),
            "spatial": lambda s: s.run_tick()}[kind]


# ---------------------------------------------------------------------------
# Which failure a spatial tick raises


def failing_spatial(raising, *, n_demes=2, bank=None, ids=None, model="age_structured"):
    """A spatial session whose `first` callable raises ValueError('d{deme}') in
    the demes of `raising`; returns it and the list of demes it ran for."""
    ran = []

    def first(counts, sperm, tick, deme_id):
        ran.append(deme_id)
        if deme_id in raising:
            raise ValueError(f"d{deme_id}")
        return 0

    kwargs = {"bp_kwargs": {"n_ages": 2}} if model == "discrete_generation" else {}
    s = _spatial(n_demes, bank=bank, ids=None if ids is None else np.array(ids, dtype=np.int64),
                 model=model, **kwargs)
    s.set_python_callbacks([first], [], [])
    return s, ran


RUNS = {"run_tick": lambda s: s.run_tick(), "run_steps": lambda s: s.run_steps(1, 0)}


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("model", ["age_structured", "discrete_generation"])
@pytest.mark.parametrize("n_demes, raising, raised", [
    (2, {0, 1}, "d1"), (2, {0}, "d0"), (2, {1}, "d1"),
    (3, {0, 1, 2}, "d2"), (3, {0, 2}, "d2"), (3, {0, 1}, "d1"), (3, {1}, "d1"),
])
def test_spatial_raises_the_last_failing_callbacks_exception(run, model, n_demes, raising,
                                                             raised):
    s, ran = failing_spatial(raising, n_demes=n_demes, model=model)
    with pytest.raises(ValueError) as caught:
        RUNS[run](s)
    assert str(caught.value) == raised
    assert ran == list(range(n_demes))          # every deme's callable ran
    assert s.execution_state() == ("Failed", 0)
    assert s.current_tick() == 0


NAN_SURVIVAL = {"viability_fitness": np.full((2, 3, 2), np.nan)}
NAN_ZYGOTES = {"zygote_viability_fitness": np.full((2, 2), np.nan)}


def variant(**nan):
    return genetics_of(_params()) | nan


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("bank, raising, error, text", [
    # a callback failure wins over a kernel failure before or after it
    ([variant(**NAN_SURVIVAL), variant()], {1}, ValueError, "d1"),
    ([variant(), variant(**NAN_SURVIVAL)], {0}, ValueError, "d0"),
    # kernels only: the first failing deme's error, whatever its stage
    ([variant(**NAN_SURVIVAL), variant(**NAN_ZYGOTES)], set(), RuntimeError,
     "population counts are no longer finite after survival at tick 0"),
    ([variant(**NAN_ZYGOTES), variant(**NAN_SURVIVAL)], set(), RuntimeError,
     "population counts are no longer finite after reproduction at tick 0"),
])
def test_spatial_callback_failures_win_over_kernel_failures(run, bank, raising, error, text):
    s, ran = failing_spatial(raising, bank=bank, ids=[0, 1])
    with pytest.raises(error) as caught:
        RUNS[run](s)
    assert str(caught.value) == text
    assert ran == [0, 1]


HOOK_STATE = "Hook state must preserve shape and contain finite nonnegative counts"


@pytest.mark.parametrize("nan_deme, raised", [(0, "d1"), (1, HOOK_STATE)])
def test_spatial_refused_callback_arrays_count_as_a_callback_failure(nan_deme, raised):
    """A callable whose arrays are refused as it returns is a failed callback:
    of it and a raising one, the later deme's is raised."""
    def first(counts, sperm, tick, deme_id):
        if deme_id == nan_deme:
            counts[:] = np.nan
            return 0
        raise ValueError(f"d{deme_id}")

    s = _spatial(2)
    s.set_python_callbacks([first], [], [])
    with pytest.raises(ValueError) as caught:
        s.run_tick()
    assert str(caught.value) == raised


def inner_session(kind):
    """A session of `kind` whose `first` callable raises KeyError('inner')."""
    def boom(*args):
        raise KeyError("inner")

    s = session_of(kind)
    s.set_python_callbacks([boom], [], [])
    return s


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("via", ["callback", "finaliser"])
def test_a_later_demes_caught_nested_failure_keeps_the_earlier_exception(run, kind, via):
    inner = inner_session(kind)
    call_inner = tick_of(kind)

    def nested():
        try:
            call_inner(inner)
        except KeyError:
            pass

    class Code(int):
        def __del__(self):
            nested()

    def first(counts, sperm, tick, deme_id):
        if deme_id == 0:
            raise ValueError("d0")
        if via == "callback":
            nested()
            return 0
        return Code(0)

    s = _spatial(2)
    s.set_python_callbacks([first], [], [])
    with pytest.raises(ValueError) as caught:
        RUNS[run](s)
    assert str(caught.value) == "d0"
    assert inner.execution_state()[0] == "Failed"   # the nested call did run and fail


# ---------------------------------------------------------------------------
# The order in which a call releases what a freed session held


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("release", ["clear_python_callbacks", "set_python_callbacks",
                                     "clear_hook_program"])
def test_a_session_freed_by_a_finaliser_is_released_after_the_outer_calls_objects(kind,
                                                                                  release):
    order = []

    class Named:
        def __init__(self, name, frees=None):
            self.name, self.frees = name, frees

        def __call__(self, *args):
            return 0

        def __del__(self):
            order.append(self.name)
            if self.frees is not None:
                self.frees.clear()

    holder = [session_of(kind)]
    holder[0].set_python_callbacks([Named("T1"), Named("T2")], [], [])
    outer = session_of(kind)
    outer.set_python_callbacks([Named("F1", holder), Named("F2"), Named("F3")], [], [])
    if release == "set_python_callbacks":
        outer.set_python_callbacks([], [], [])
    else:
        getattr(outer, release)()
    assert order == ["F1", "F2", "F3", "T1", "T2"]


# ---------------------------------------------------------------------------
# What a callback's arrays hold and must keep in the stochastic modes


def three_ticks_counts(mode):
    stochastic, continuous = MODES[mode]
    seen = []

    def early(counts, sperm, tick, deme_id):
        seen.append(counts.copy())
        return 0

    s = core.EngineSession(_blueprint(stochastic=stochastic, continuous_sampling=continuous),
                           _params(), seed=1)
    s.set_python_callbacks([], [early], [])
    s.run(3, 0)
    return seen


@pytest.mark.parametrize("mode, whole", [("integer", True), ("continuous", False)])
def test_callback_counts_are_whole_in_the_integer_mode_only(mode, whole):
    seen = three_ticks_counts(mode)
    assert len(seen) == 3
    assert all(bool((c == np.round(c)).all()) for c in seen) is whole
    if not whole:
        assert not any(bool((c == np.round(c)).all()) for c in seen)


def culled_run(mode, share, cull_sperm, seed=1):
    """Three ticks whose `early` callable keeps `share` of the oldest females
    (of every genotype) and, with `cull_sperm`, the same share of their sperm."""
    stochastic, continuous = MODES[mode]
    A, Z = 3, 2

    def early(counts, sperm, tick, deme_id):
        counts.reshape(2, A, Z)[0, A - 1] *= share
        if cull_sperm:
            sperm.reshape(A, Z, Z)[A - 1] *= share
        return 0

    s = core.EngineSession(_blueprint(stochastic=stochastic, continuous_sampling=continuous),
                           _params(), seed=seed)
    s.set_python_callbacks([], [early], [])
    return s


@pytest.mark.parametrize("mode", ["integer", "continuous"])
@pytest.mark.parametrize("share", [0.0, 0.37, 0.5, 0.999])
def test_culling_part_of_an_age_runs_when_its_sperm_is_scaled_alike(mode, share):
    s = culled_run(mode, share, cull_sperm=True)
    assert s.run(3, 0)[0] == 3
    assert s.execution_state() == ("Ready", 0)


@pytest.mark.parametrize("mode", ["integer", "continuous"])
@pytest.mark.parametrize("share", [0.0, 0.37, 0.5])
def test_culling_females_without_their_sperm_fails_the_next_survival(mode, share):
    s = culled_run(mode, share, cull_sperm=False)
    with pytest.raises(RuntimeError, match=r"^Invalid state: n_virgins < 0 in "
                                           r"sample_survival_with_sperm_storage \(age=2, g=0"):
        s.run(3, 0)
    assert s.execution_state() == ("Failed", 3)


@pytest.mark.parametrize("mode", list(MODES))
def test_counts_a_callback_leaves_unwhole_fail_nothing(mode):
    """Every count times 0.37 (and the sperm alike) at every boundary."""
    stochastic, continuous = MODES[mode]

    def thin(counts, sperm, tick, deme_id):
        counts *= 0.37
        sperm *= 0.37
        return 0

    s = core.EngineSession(_blueprint(stochastic=stochastic, continuous_sampling=continuous),
                           _params(), seed=2)
    s.set_python_callbacks([thin], [thin], [thin])
    assert s.run(4, 0)[0] == 4
    assert s.counts()[0] > 0


# ---------------------------------------------------------------------------
# Single NaN entries and NaN initial counts


def two_ticks(bp=None, **changes):
    s = core.EngineSession(bp or _blueprint(), _params(**changes), seed=1)
    s.tick(0)
    s.tick(0)
    return s.state_snapshot()[1]


@pytest.mark.parametrize("n_ages", [3, 4])
def test_a_nan_female_mating_rate_counts_as_zero_in_expected_mode(n_ages):
    bp = _blueprint(n_ages=n_ages)
    for age in range(1, n_ages):
        rates = {}
        for value in (np.nan, 0.0, 1.0):
            m = np.ones((2, n_ages))
            m[0, age] = value
            s = core.EngineSession(bp, _params(n_ages=n_ages, mating_rates=m,
                                               carrying_capacity=1e9))
            s.tick(0)
            s.tick(0)
            rates[value if value == value else "nan"] = s.state_snapshot()[1]
        assert np.array_equal(rates["nan"], rates[0.0])
        assert rates[1.0].sum() > rates[0.0].sum()


@pytest.mark.parametrize("n_ages", [3, 4, 5])
def test_a_nan_adult_reproduction_rate_lays_nothing_while_its_age_holds_females(n_ages):
    """In expected mode every adult age holds females at tick 0, so no newborn
    is counted whichever adult age's rate is NaN; age 0's rate is not read."""
    clean = core.EngineSession(_blueprint(n_ages=n_ages), _params(n_ages=n_ages))
    clean.tick(0)
    for age in range(n_ages):
        rates = _params(n_ages=n_ages).reproduction_rates.copy()
        rates[age] = np.nan
        s = core.EngineSession(_blueprint(n_ages=n_ages),
                               _params(n_ages=n_ages, reproduction_rates=rates))
        s.tick(0)
        newborns = s.state_snapshot()[1].reshape(2, n_ages, 2)[:, 1].sum()  # aged to 1
        if age == 0:
            assert np.array_equal(s.state_snapshot()[1], clean.state_snapshot()[1])
        else:
            assert newborns == 0.0


def start_with(kind, age, value, mode, speed_mode=1, **bp):
    n_ages = 3 if kind == "engine" else 2
    stochastic, continuous = MODES[mode]
    start = np.zeros((2, n_ages, 2))
    start[:, 1:, 0] = 100.0
    start[:, 1:, 1] = 10.0
    start[0, age, 0] = value
    blueprint = _blueprint(n_ages=n_ages, initial_individual_count=start, stochastic=stochastic,
                           continuous_sampling=continuous, extreme_speed_mode=speed_mode, **bp)
    cls = core.EngineSession if kind == "engine" else core.DiscreteEngineSession
    return cls(blueprint, _params(n_ages=n_ages), seed=3)


TICKS = {"engine": lambda s: s.tick(0), "lifecycle": lambda s: s.tick(False),
         "wright_fisher": lambda s: s.tick(True)}


@pytest.mark.parametrize("tick, speed_mode", [("engine", 1), ("lifecycle", 1),
                                              ("wright_fisher", 1), ("wright_fisher", 2),
                                              ("wright_fisher", 3)])
@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("value", [np.nan, np.inf, 500.0])
def test_an_age0_start_count_is_replaced_by_the_first_ticks_newborns(tick, speed_mode, mode,
                                                                     value):
    kind = "engine" if tick == "engine" else "discrete"
    s = start_with(kind, 0, value, mode, speed_mode)
    clean = start_with(kind, 0, 0.0, mode, speed_mode)
    for _ in range(2):
        TICKS[tick](s)
        TICKS[tick](clean)
    assert s.state_snapshot()[1].tobytes() == clean.state_snapshot()[1].tobytes()


@pytest.mark.parametrize("tick, speed_mode, stage, phase", [
    ("engine", 1, "reproduction", 1), ("lifecycle", 1, "reproduction", 1),
    ("wright_fisher", 1, "the Wright-Fisher generation", 0),
    ("wright_fisher", 2, "the Wright-Fisher generation", 0),
    ("wright_fisher", 3, "the Wright-Fisher generation", 0)])
@pytest.mark.parametrize("mode", list(MODES))
def test_a_nan_start_count_above_age0_fails_the_first_tick(tick, speed_mode, stage, phase,
                                                           mode):
    kind = "engine" if tick == "engine" else "discrete"
    s = start_with(kind, 1, np.nan, mode, speed_mode)
    words = s.snapshot_state()[2 if kind == "discrete" else 3]
    with pytest.raises(RuntimeError) as caught:
        TICKS[tick](s)
    assert str(caught.value) == f"population counts are no longer finite after {stage} at tick 0"
    assert s.execution_state() == ("Failed", phase)
    if tick == "wright_fisher":                 # it failed before it drew
        assert s.snapshot_state()[2] == words


@pytest.mark.parametrize("mode", list(MODES))
def test_a_nan_age0_count_of_an_adult_age0_lays_nothing(mode):
    adult_0 = dict(new_adult_age=0, adult_ages=np.arange(3, dtype=np.int64))
    p = _params(reproduction_rates=np.ones(3), fertility=np.ones(3), carrying_capacity=1e9)
    results = {}
    for value in (np.nan, 0.0, 500.0):
        start = _blueprint().initial_individual_count.copy()
        start[:, 0] = 0.0
        start[0, 0, 0] = value
        stochastic, continuous = MODES[mode]
        s = core.EngineSession(_blueprint(initial_individual_count=start, stochastic=stochastic,
                                          continuous_sampling=continuous, **adult_0), p, seed=1)
        s.tick(0)
        results[value if value == value else "nan"] = s.state_snapshot()[1]
    assert results["nan"].tobytes() == results[0.0].tobytes()
    assert results[500.0].sum() > results[0.0].sum()     # the given females of age 0 laid


@pytest.mark.parametrize("speed_mode", [1, 2])
@pytest.mark.parametrize("mode", ["integer", "continuous"])
@pytest.mark.parametrize("name, shape", [("survival_rates", (2, 2)),
                                         ("viability_fitness", (2, 2, 2)),
                                         ("mating_rates", (2, 2)),
                                         ("fecundity_fitness", (2, 2)),
                                         ("zygote_viability_fitness", (2, 2))])
def test_the_stochastic_fused_tick_fails_where_its_expected_form_does(speed_mode, mode, name,
                                                                      shape):
    stochastic, continuous = MODES[mode]
    bp = _blueprint(n_ages=2, stochastic=stochastic, continuous_sampling=continuous,
                    extreme_speed_mode=speed_mode)
    s = core.DiscreteEngineSession(bp, _params(n_ages=2, **{name: np.full(shape, np.nan)}),
                                   seed=1)
    words = s.snapshot_state()[2]
    with pytest.raises(RuntimeError, match="^population counts are no longer finite after "
                                           "the Wright-Fisher generation at tick 0$"):
        s.tick(True)
    assert s.execution_state() == ("Failed", 0)
    assert s.snapshot_state()[2] == words


@pytest.mark.parametrize("stochastic, speed_mode", [(False, 3), (True, 1), (True, 2)])
def test_an_overflowing_fused_generation_fails_in_every_mode(stochastic, speed_mode):
    start = np.zeros((2, 2, 2))
    start[:, 1, 0] = 1e305                      # 1e305 females lay 1e311 eggs: no float holds it
    bp = _blueprint(n_ages=2, stochastic=stochastic, extreme_speed_mode=speed_mode,
                    initial_individual_count=start)
    s = core.DiscreteEngineSession(bp, _params(n_ages=2, growth_mode=0, eggs_per_female=1e6))
    with pytest.raises(RuntimeError, match="^population counts are no longer finite after "
                                           "the Wright-Fisher generation at tick 0$"):
        s.tick(True)
    assert s.execution_state() == ("Failed", 0)
    assert np.array_equal(s.state_snapshot()[1], start.ravel())   # not written


OVERFLOWING_TOTAL = [0.0, 0.0, 1.2e308, 0.0, 0.0, 0.0, 1.2e308, 0.0]   # F = M = [1.2e308, 0]


@pytest.mark.parametrize("mode, speed_mode, fails", [
    ("integer", 1, True), ("continuous", 1, True),   # the multinomial draws from the total
    ("integer", 2, False), ("continuous", 2, False), ("integer", 3, False),
    ("expected", 1, False), ("expected", 3, False)])
def test_a_fused_generation_of_finite_cells_and_an_infinite_total(mode, speed_mode, fails):
    """1.2e302 WW females and one WW male lay 1.2e308 eggs; newborn survival 2
    makes each sex's WW offspring 1.2e308, finite, and their total infinite."""
    start = np.zeros((2, 2, 2))
    start[0, 1, 0] = 1.2e302
    start[1, 1, 0] = 1.0
    stochastic, continuous = MODES[mode]
    bp = _blueprint(n_ages=2, stochastic=stochastic, continuous_sampling=continuous,
                    extreme_speed_mode=speed_mode, initial_individual_count=start)
    s = core.DiscreteEngineSession(bp, _params(n_ages=2, growth_mode=0, eggs_per_female=1e6,
                                               survival_rates=np.full((2, 2), 2.0)), seed=1)
    words = s.snapshot_state()[2]
    if fails:
        with pytest.raises(RuntimeError, match="^population counts are no longer finite after "
                                               "the Wright-Fisher generation at tick 0$"):
            s.tick(True)
        assert s.execution_state() == ("Failed", 0)
        assert s.state_snapshot()[1].tolist() == start.ravel().tolist()   # not written
    else:                                       # the expected counts, kept as they are
        s.tick(True)
        assert s.execution_state() == ("Ready", 0)
        assert s.state_snapshot()[1].tolist() == OVERFLOWING_TOTAL
    assert s.snapshot_state()[2] == words       # nothing was drawn


def test_a_finite_fused_generation_past_the_largest_count_draws_that_many():
    start = np.zeros((2, 2, 2))
    start[:, 1, 0] = 1e17
    bp = _blueprint(n_ages=2, stochastic=True, extreme_speed_mode=1,
                    initial_individual_count=start)
    s = core.DiscreteEngineSession(bp, _params(n_ages=2, growth_mode=0, eggs_per_female=1e3),
                                   seed=1)
    s.tick(True)
    drawn = s.state_snapshot()[1]
    assert drawn.sum() == float(2**63 - 1)
    assert bool((drawn == np.round(drawn)).all())


# ---------------------------------------------------------------------------
# A failed session's NaN arrays and a callback that mends them


@pytest.mark.parametrize("kind", ["engine", "discrete"])
@pytest.mark.parametrize("mended, passes", [((), False), (("counts",), None),
                                            (("sperm",), False), (("counts", "sperm"), True)])
def test_a_callback_that_writes_finite_values_over_the_nan_clears_them(kind, mended, passes):
    discrete = kind == "discrete"
    n_ages = 2 if discrete else 3
    failed = (core.DiscreteEngineSession if discrete else core.EngineSession)(
        _blueprint(n_ages=n_ages), _params(n_ages=n_ages,
                                           survival_rates=np.full((2, n_ages), np.nan)))
    with pytest.raises(RuntimeError, match="after survival"):
        failed.tick(False) if discrete else failed.tick(0)
    sperm_has_nan = not discrete and bool(np.isnan(failed.state_snapshot()[2]).any())
    if passes is None:                          # the counts alone do when no sperm is NaN
        passes = not sperm_has_nan

    def mend(counts, sperm, tick, deme_id):
        for name, array in (("counts", counts), ("sperm", sperm)):
            if name in mended:
                array[np.isnan(array)] = 1.0
        return 0

    failed.set_python_callbacks([mend], [], [])
    if passes:
        assert failed.trigger_event(0) == 0
        state = failed.state_snapshot()
        assert not any(np.isnan(a).any() for a in state[1:])
        assert failed.execution_state()[0] == "Failed"
    else:
        with pytest.raises(ValueError, match=HOOK_STATE):
            failed.trigger_event(0)


# ---------------------------------------------------------------------------
# Objects a call pulls from Python are released after it gives the session back


class Valued:
    """A source whose `carrying_capacity` is a new float subclass on each read,
    held by the call alone, whose finaliser ticks the session."""

    def __init__(self, value, on_release):
        self.value, self.on_release = value, on_release

    @property
    def carrying_capacity(self):
        on_release = self.on_release

        class Capacity(float):
            def __del__(self):
                on_release()
        return Capacity(self.value)


REFRESHES = {
    "engine": lambda s, fields, src: s.refresh_params(fields, src),
    "discrete": lambda s, fields, src: s.refresh_params(fields, src),
    "spatial": lambda s, fields, src: s.refresh_deme_ecology(0, fields, src),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("value, fields, error", [
    (800.0, ["carrying_capacity"], None),
    (-1.0, ["carrying_capacity"], ValueError),
    (800.0, ["carrying_capacity", "no_such_field"], KeyError),
])
def test_a_contract_value_only_the_call_holds_is_released_after_the_session_is_free(
        kind, value, fields, error):
    s = session_of(kind)
    ticked = []
    source = Valued(value, lambda: ticked.append(tick_of(kind)(s)))
    if error is None:
        REFRESHES[kind](s, fields, source)
    else:
        with pytest.raises(error):
            REFRESHES[kind](s, fields, source)
    assert len(ticked) == 1 and s.current_tick() == 1  # the finaliser's tick ran


# ---------------------------------------------------------------------------
# Refusal order of a recording above 2**53


ABOVE = 2**53 + 1


def population_at(kind, tick):
    s = session_of(kind)
    snapshot = s.state_snapshot()
    s.set_state(*snapshot[1:], tick)
    return s


def run_of(kind):
    if kind == "engine":
        return lambda s, n, k, **kw: s.run(n, k, **kw)
    return lambda s, n, k, **kw: s.run(n, k, False, **kw)


@pytest.mark.parametrize("kind", ["engine", "discrete"])
@pytest.mark.parametrize("fault", ["mask_size", "store_width"])
def test_row_tick_refusal_comes_before_the_mask_and_the_store(kind, fault):
    def call(tick):
        s = population_at(kind, tick)
        kwargs = {}
        if fault == "mask_size":
            kwargs["observation_mask"] = np.ones((1, 1, 1, 3))
        else:
            s.bind_history(core.HistoryStore(3, (1, 2, 2, 2), True))
        return s, lambda: run_of(kind)(s, 1, 1, **kwargs)

    high, run_high = call(ABOVE)
    with pytest.raises(OverflowError, match="^history row tick 9007199254740993 is above 2"):
        run_high()
    assert high.execution_state() == ("Ready", 0) and high.current_tick() == ABOVE
    low, run_low = call(100)
    with pytest.raises(ValueError):
        run_low()
    assert low.execution_state()[0] == "Failed"


@pytest.mark.parametrize("kind", ["engine", "discrete"])
@pytest.mark.parametrize("tick, interval, refused", [
    (ABOVE, 1, True), (ABOVE, 2, False), (ABOVE - 1, 1, False), (ABOVE + 1, 2, True)])
def test_a_negative_run_is_refused_for_its_start_row_only(kind, tick, interval, refused):
    s = population_at(kind, tick)
    if refused:
        with pytest.raises(OverflowError, match=f"^history row tick {tick} is above 2"):
            run_of(kind)(s, -1, interval)
    else:
        final_tick, rows, _ = run_of(kind)(s, -1, interval)
        assert final_tick == tick
        assert rows.shape[0] == (1 if tick % interval == 0 else 0)
    assert s.current_tick() == tick and s.execution_state() == ("Ready", 0)


@pytest.mark.parametrize("n_ticks, interval, error, text, reached", [
    (2, 2**40, OverflowError, "session tick cannot advance past 2**63 - 1", 2**63 - 1),
    (2, 1, ValueError, "History is not initialized", 2**63 - 2),
    (0, 2**40, None, None, 2**63 - 2),
])
def test_an_unbound_spatial_run_that_records_nothing_needs_no_store(n_ticks, interval, error,
                                                                   text, reached):
    s = _spatial(2, tick=2**63 - 2)
    if error is None:
        assert s.run_steps(n_ticks, interval) == (reached, False)
    else:
        with pytest.raises(error, match=f"^{text}$".replace("*", r"\*")):
            s.run_steps(n_ticks, interval)
    assert s.current_tick() == reached and s.execution_state() == ("Ready", 0)


# ---------------------------------------------------------------------------
# Following a run from another thread


@pytest.mark.parametrize("kind", KINDS)
def test_a_run_is_followed_through_what_its_callback_publishes(kind):
    s = session_of(kind)
    published, met = [], []
    reached, go_on = threading.Event(), threading.Event()

    def publish(counts, sperm, tick, deme_id):
        published.append(tick)
        if tick == 2 and deme_id == 0:
            reached.set()
            go_on.wait(30)
        return 0

    s.set_python_callbacks([publish], [], [])
    run = {"engine": lambda: s.run(5, 0), "discrete": lambda: s.run(5, 0, False),
           "spatial": lambda: s.run_steps(5, 0)}[kind]
    worker = threading.Thread(target=run)
    worker.start()
    assert reached.wait(30)
    for read in (s.current_tick, s.execution_state, s.state_snapshot):
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            read()
    met.append(published[-1])
    go_on.set()
    worker.join(30)
    assert met == [2]
    assert s.current_tick() == 5


# ---------------------------------------------------------------------------
# Stack room of nested calls on a thread


CHAIN_IN_A_THREAD = """
import sys, threading
import _vessa_core as core
from conftest import _blueprint, _params
n, size = int(sys.argv[1]), int(sys.argv[2])
sessions = [core.EngineSession(_blueprint(), _params()) for _ in range(n)]
for here, after in zip(sessions, sessions[1:] + [None]):
    def step(counts, sperm, tick, deme, after=after):
        if after is not None:
            after.tick(0)
        return 0
    here.set_python_callbacks([step], [], [])
threading.stack_size(size)
done = []
worker = threading.Thread(target=lambda: done.append(sessions[0].tick(0)))
worker.start()
worker.join()
print("ran", sum(s.current_tick() for s in sessions))
"""


def chain_in_a_thread(n, stack_size):
    code = CHAIN_IN_A_THREAD.replace("int(sys.argv[1]), int(sys.argv[2])",
                                     f"{n}, {stack_size}")
    return run_isolated(code, memory_mb=0)


def test_a_thread_with_a_megabyte_of_stack_runs_the_longest_chain():
    # Sanitizer instrumentation makes every frame larger.
    done = chain_in_a_thread(100, (8 << 20) if SANITIZED else (1 << 20))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ran", "100"]


def test_a_thread_with_a_small_stack_overflows_long_before_the_limit():
    done = chain_in_a_thread(100, 128 * 1024)
    assert done.returncode != 0
    assert "ran" not in done.stdout


# ---------------------------------------------------------------------------
# Going on after a NaN input failed a tick


POPULATIONS = {"engine": (core.EngineSession, 3, lambda s: s.tick(0)),
               "discrete": (core.DiscreteEngineSession, 2, lambda s: s.tick(False))}


def failed_by_nan(kind, mode, nan_in):
    """A session whose first tick fails on a NaN `nan_in` ("rate", "genetics",
    "start"), with the checkpoint of tick 0 that a run of no tick took."""
    cls, n_ages, tick = POPULATIONS[kind]
    stochastic, continuous = MODES[mode]
    bp = dict(n_ages=n_ages, stochastic=stochastic, continuous_sampling=continuous)
    p = {}
    if nan_in == "rate":
        p["survival_rates"] = np.full((2, n_ages), np.nan)
    elif nan_in == "genetics":
        p["viability_fitness"] = np.full((2, n_ages, 2), np.nan)
    else:
        start = _blueprint(n_ages=n_ages).initial_individual_count.copy()
        start[0, 1, 0] = np.nan
        bp["initial_individual_count"] = start
    s = cls(_blueprint(**bp), _params(n_ages=n_ages, **p), seed=1)
    if kind == "engine":
        s.run(0, 1, checkpoint_every=1)
    else:
        s.run(0, 1, False, checkpoint_every=1)
    with pytest.raises(BaseException) as caught:      # the panic class is no Exception
        tick(s)
    assert type(caught.value).__name__ in ("RuntimeError", "PanicException")
    assert s.execution_state()[0] == "Failed"
    return s, tick


def finite_state(kind):
    cls, n_ages, _ = POPULATIONS[kind]
    return cls(_blueprint(n_ages=n_ages), _params(n_ages=n_ages)).state_snapshot()


def install(s, kind, snapshot):
    if kind == "engine":
        s.set_state(snapshot[1], snapshot[2], snapshot[0])
    else:
        s.set_state(snapshot[1], snapshot[0])


def replace_input(s, kind, nan_in):
    n_ages = POPULATIONS[kind][1]
    if nan_in == "rate":
        s.tensor_write("survival_rates", np.full(2 * n_ages, 0.9))
    elif nan_in == "genetics":
        s.tensor_write("viability_fitness", np.ones(2 * n_ages * 2))


@pytest.mark.parametrize("kind", list(POPULATIONS))
@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("nan_in, state_alone_goes_on", [
    ("rate", False), ("genetics", False), ("start", True)])
def test_finite_counts_alone_go_on_only_after_a_nan_start_count(kind, mode, nan_in,
                                                                state_alone_goes_on):
    s, tick = failed_by_nan(kind, mode, nan_in)
    install(s, kind, finite_state(kind))
    assert s.execution_state() == ("Ready", 0)
    if state_alone_goes_on:
        tick(s)
        assert s.current_tick() == 1
    else:                                       # the NaN input is still in force
        with pytest.raises(BaseException):
            tick(s)
        assert s.execution_state()[0] == "Failed"


@pytest.mark.parametrize("kind", list(POPULATIONS))
@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("nan_in", ["rate", "genetics"])
def test_replacing_the_nan_input_then_the_counts_goes_on(kind, mode, nan_in):
    s, tick = failed_by_nan(kind, mode, nan_in)
    replace_input(s, kind, nan_in)
    install(s, kind, finite_state(kind))
    for _ in range(3):
        tick(s)
    assert s.current_tick() == 3 and s.execution_state() == ("Ready", 0)
    assert np.isfinite(s.state_snapshot()[1]).all() and s.counts()[0] > 0


@pytest.mark.parametrize("kind", list(POPULATIONS))
@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("nan_in, replaced, outcome", [
    ("rate", False, "refused"), ("rate", True, "refused"),
    ("genetics", False, "fails again"), ("genetics", True, "goes on"),
    ("start", False, "fails again")])
def test_what_a_checkpoint_does_after_a_nan_failed_the_tick(kind, mode, nan_in, replaced,
                                                            outcome):
    s, tick = failed_by_nan(kind, mode, nan_in)
    if replaced:
        replace_input(s, kind, nan_in)
    if outcome == "refused":                    # the checkpoint's ecology holds the NaN rates
        before = s.state_snapshot()[1]
        with pytest.raises(ValueError, match="^survival_rates requires finite nonnegative "
                                             "values$"):
            s.restore_from_checkpoint(0)
        assert s.execution_state()[0] == "Failed"
        assert np.array_equal(s.state_snapshot()[1], before, equal_nan=True)
        return
    assert s.restore_from_checkpoint(0)[0] == 0
    assert s.execution_state() == ("Ready", 0)
    if outcome == "goes on":
        tick(s)
        assert s.current_tick() == 1
    else:
        with pytest.raises(BaseException):
            tick(s)


@pytest.mark.parametrize("kind", list(POPULATIONS))
def test_a_checkpoint_brings_back_nan_counts_that_restore_state_refuses(kind):
    cls, n_ages, _ = POPULATIONS[kind]
    start = _blueprint(n_ages=n_ages).initial_individual_count.copy()
    start[0, 1, 0] = np.nan
    s = cls(_blueprint(n_ages=n_ages, initial_individual_count=start), _params(n_ages=n_ages))
    snapshot = s.snapshot_state()
    if kind == "engine":
        s.run(0, 1, checkpoint_every=1)
    else:
        s.run(0, 1, False, checkpoint_every=1)
    with pytest.raises(ValueError, match="^state counts must be finite and nonnegative$"):
        s.restore_state(*snapshot)
    s.stop()
    assert s.restore_from_checkpoint(0)[0] == 0
    assert s.execution_state() == ("Ready", 0)
    assert np.isnan(s.state_snapshot()[1]).sum() == 1


# ---------------------------------------------------------------------------
# Counts a callback leaves that are not whole, and a cull in the integer mode


def survivors_of(mode, sex, value, sperm_row=(0.0, 0.0)):
    """What survival at rate 1 makes of the count `value` that an `early`
    callable leaves in class (sex, age 2, genotype 0), with `sperm_row` stored."""
    stochastic, continuous = MODES[mode]
    seen = {}

    def early(counts, sperm, tick, deme_id):
        counts.reshape(2, 3, 2)[sex, 2, 0] = value
        sperm.reshape(3, 2, 2)[2, 0] = sperm_row
        return 0

    def late(counts, sperm, tick, deme_id):
        seen["count"] = float(counts.reshape(2, 3, 2)[sex, 2, 0])
        return 0

    s = core.EngineSession(_blueprint(stochastic=stochastic, continuous_sampling=continuous),
                           _params(survival_rates=np.ones((2, 3))), seed=1)
    s.set_python_callbacks([], [early], [late])
    s.tick(0)
    return seen["count"]


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("sex", [0, 1])
@pytest.mark.parametrize("value, rounded", [(10.4, 10.0), (10.5, 11.0), (0.3, 0.0), (2.5, 3.0),
                                            (7.0, 7.0)])
def test_survival_draws_a_count_left_unwhole_rounded_in_the_integer_mode_only(mode, sex, value,
                                                                              rounded):
    assert survivors_of(mode, sex, value) == (rounded if mode == "integer" else value)


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("value, sperm_row, integer", [
    (5.0, (2.5, 2.5), 6.0),     # each stored cell rounds up: one female more
    (10.4, (3.2, 0.0), 10.0),   # 3 and the 7 virgins
    (4.0, (1.5, 0.0), 5.0),     # round(1.5) = 2 stored and round(2.5) = 3 virgins
])
def test_survival_rounds_each_stored_cell_and_the_virgins_of_a_female_class(mode, value,
                                                                            sperm_row,
                                                                            integer):
    got = survivors_of(mode, 0, value, sperm_row)
    assert got == (integer if mode == "integer" else value)


def newborns_of(mode, females, sperm_row=(0.0, 0.0)):
    """The newborns of a tick whose `first` callable leaves `females` of age
    2 and genotype 0 (the only adult females) holding `sperm_row`."""
    stochastic, continuous = MODES[mode]
    seen = {}

    def first(counts, sperm, tick, deme_id):
        c = counts.reshape(2, 3, 2)
        c[0, 1:] = 0.0
        c[0, 2, 0] = females
        stored = sperm.reshape(3, 2, 2)
        stored[...] = 0.0
        stored[2, 0] = sperm_row
        return 0

    def early(counts, sperm, tick, deme_id):
        seen["born"] = counts.reshape(2, 3, 2)[:, 0].tolist()
        return 0

    s = core.EngineSession(_blueprint(stochastic=stochastic, continuous_sampling=continuous),
                           _params(), seed=1)
    s.set_python_callbacks([first], [early], [])
    s.tick(0)
    return seen["born"]


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("females, sperm_row, rounded", [
    (12.4, (0.0, 0.0), 12.0),    # virgins mate from their rounded count
    (12.6, (0.0, 0.0), 12.0),    # one less where rounding went up
    (10.4, (10.4, 0.0), 10.0),   # a stored cell lays from its rounded count
    (10.5, (10.5, 0.0), 11.0),   # half away from zero
])
def test_reproduction_draws_from_counts_left_unwhole_rounded_in_the_integer_mode_only(
        mode, females, sperm_row, rounded):
    whole_row = tuple(rounded if x else 0.0 for x in sperm_row)
    same = newborns_of(mode, females, sperm_row) == newborns_of(mode, rounded, whole_row)
    assert same == (mode == "integer")


def discrete_newborns_of(mode, females):
    """The newborns of a lifecycle tick of the discrete model whose `first`
    callable leaves `females` adult females of genotype 0 (the only ones)."""
    stochastic, continuous = MODES[mode]
    seen = {}

    def first(counts, sperm, tick, deme_id):
        c = counts.reshape(2, 2, 2)
        c[0, 1] = 0.0
        c[0, 1, 0] = females
        return 0

    def early(counts, sperm, tick, deme_id):
        seen["born"] = counts.reshape(2, 2, 2)[:, 0].tolist()
        return 0

    s = core.DiscreteEngineSession(
        _blueprint(n_ages=2, stochastic=stochastic, continuous_sampling=continuous),
        _params(n_ages=2), seed=1)
    s.set_python_callbacks([first], [early], [])
    s.tick(False)
    return seen["born"]


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("females, rounded", [(12.4, 12.0), (12.5, 13.0), (2.5, 3.0)])
def test_discrete_reproduction_mates_a_count_left_unwhole_rounded_in_the_integer_mode_only(
        mode, females, rounded):
    same = discrete_newborns_of(mode, females) == discrete_newborns_of(mode, rounded)
    assert same == (mode == "integer")


def cull_bias(mode, recipe, share, replicates, ticks=10):
    """An `early` callable keeps `share` of the oldest females each tick, by
    `recipe`; returns the mean and standard error, over every tick of
    `replicates` seeded runs, of the survivors the `late` callable counts in
    that class minus their expected number 0.9 x share x (count before)."""
    stochastic, continuous = MODES[mode]
    A, Z = 3, 2
    gaps = []
    for seed in range(replicates):
        draws = np.random.default_rng(seed)
        before = {}

        def early(counts, sperm, tick, deme_id):
            females = counts.reshape(2, A, Z)[0, A - 1]
            rows = sperm.reshape(A, Z, Z)[A - 1]
            before[tick] = females.sum()
            if recipe == "proportional":
                females *= share
                rows *= share
            else:                               # whole counts drawn here
                kept = draws.binomial(females.astype(np.int64), share).astype(float)
                rows *= np.divide(kept, females, out=np.zeros(Z), where=females > 0)[:, None]
                females[:] = kept
            return 0

        def late(counts, sperm, tick, deme_id):
            gaps.append(counts.reshape(2, A, Z)[0, A - 1].sum() - 0.9 * share * before[tick])
            return 0

        s = core.EngineSession(_blueprint(stochastic=stochastic, continuous_sampling=continuous),
                               _params(), seed=seed)
        s.set_python_callbacks([], [early], [late])
        assert s.run(ticks, 0)[0] == ticks
    gaps = np.array(gaps)
    return gaps.mean(), gaps.std(ddof=1) / np.sqrt(len(gaps))


CULL_REPLICATES = 300 if SANITIZED else 1500


@pytest.mark.parametrize("share", [0.5, 1 / 3, 0.7])
def test_a_cull_drawn_as_whole_counts_is_unbiased_in_the_integer_mode(share):
    mean, error = cull_bias("integer", "binomial", share, CULL_REPLICATES)
    assert abs(mean) < 4 * error


def test_a_proportional_cull_is_biased_in_the_integer_mode():
    # Half of an odd count rounds up: about +0.9 survivors per tick in this model.
    mean, error = cull_bias("integer", "proportional", 0.5, CULL_REPLICATES)
    assert mean > 10 * error and 0.6 < mean < 1.3


@pytest.mark.parametrize("share", [0.5, 1 / 3, 0.7])
def test_a_proportional_cull_is_exact_in_expected_mode_and_unbiased_in_continuous_mode(share):
    mean, error = cull_bias("expected", "proportional", share, 3)
    assert abs(mean) < 1e-9
    mean, error = cull_bias("continuous", "proportional", share, CULL_REPLICATES)
    assert abs(mean) < 4 * error


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("left_by", ["start", "late"])
def test_counts_reach_a_callback_unwhole_when_a_start_count_or_a_callback_left_them(mode,
                                                                                    left_by):
    stochastic, continuous = MODES[mode]
    start = _blueprint().initial_individual_count.copy()
    if left_by == "start":
        start[1, 1, 0] = 20.25
    seen = []

    def late(counts, sperm, tick, deme_id):
        if left_by == "late" and tick == 0:
            counts.reshape(2, 3, 2)[1, 1, 0] = 20.25   # aging moves it to age 2
        return 0

    def first(counts, sperm, tick, deme_id):
        seen.append(float(counts.reshape(2, 3, 2)[1, 1 + tick, 0]))
        return 0

    s = core.EngineSession(_blueprint(stochastic=stochastic, continuous_sampling=continuous,
                                      initial_individual_count=start), _params(), seed=1)
    s.set_python_callbacks([first], [], [late])
    s.run(1 if left_by == "start" else 2, 0)
    assert seen[-1] == 20.25


def boundary_cull(mode, event, age, seed=1):
    """Two ticks whose callable at `event` halves the females of `age`, leaving
    their stored sperm as it is."""
    stochastic, continuous = MODES[mode]

    def cull(counts, sperm, tick, deme_id):
        counts.reshape(2, 3, 2)[0, age] *= 0.5
        return 0

    s = core.EngineSession(_blueprint(stochastic=stochastic, continuous_sampling=continuous),
                           _params(), seed=seed)
    lists = [[], [], []]
    lists[event] = [cull]
    s.set_python_callbacks(*lists)
    return s


@pytest.mark.parametrize("mode", ["integer", "continuous"])
@pytest.mark.parametrize("event, age, failing_age", [
    (0, 1, None),       # `first`: age 1 are newborns of the last tick, with no stored sperm
    (0, 2, 2),
    (1, 1, 1),          # `early`: reproduction has just stored sperm in every adult age
    (1, 2, 2),
    (2, 1, 2),          # `late`: age 1 ages into 2 with its sperm; the next survival fails
    (2, 2, None),       # the last age leaves at aging, its sperm with it
])
def test_culling_females_without_their_sperm_fails_only_where_they_hold_stored_sperm(
        mode, event, age, failing_age):
    s = boundary_cull(mode, event, age)
    if failing_age is not None:
        with pytest.raises(RuntimeError, match=r"^Invalid state: n_virgins < 0 in "
                                               r"sample_survival_with_sperm_storage "
                                               rf"\(age={failing_age}, "):
            s.run(3, 0)
        assert s.execution_state() == ("Failed", 3)
    else:
        assert s.run(3, 0)[0] == 3


@pytest.mark.parametrize("event, age", [(0, 2), (1, 1), (1, 2), (2, 1)])
def test_culling_females_without_their_sperm_fails_nothing_in_expected_mode(event, age):
    assert boundary_cull("expected", event, age).run(3, 0)[0] == 3


# ---------------------------------------------------------------------------
# A NaN reproduction rate in the stochastic modes


@pytest.mark.parametrize("kind", list(POPULATIONS))
@pytest.mark.parametrize("mode", ["integer", "continuous"])
@pytest.mark.parametrize("rate", [0.5, 0.25])
@pytest.mark.parametrize("ages", ["adults", "age 1", "age 2"])
def test_a_nan_reproduction_rate_acts_as_1_whatever_the_models_rate(kind, mode, rate, ages):
    cls, n_ages, tick = POPULATIONS[kind]
    if kind == "discrete" and ages == "age 2":
        pytest.skip("the discrete model has no age 2")
    stochastic, continuous = MODES[mode]
    bp = _blueprint(n_ages=n_ages, stochastic=stochastic, continuous_sampling=continuous)
    entries = {"adults": slice(1, None), "age 1": 1, "age 2": 2}[ages]
    results = {}
    for value in (np.nan, 1.0, rate):
        rates = np.full(n_ages, rate)
        rates[entries] = value
        s = cls(bp, _params(n_ages=n_ages, reproduction_rates=rates), seed=4)
        for _ in range(2):
            tick(s)
        results["nan" if value != value else value] = s.state_snapshot()[1].tobytes()
    assert results["nan"] == results[1.0]
    assert results["nan"] != results[rate]


# ---------------------------------------------------------------------------
# A Poisson-drawn fused generation past the sampler's ceiling


@pytest.mark.parametrize("females, drawn", [(1e17, False), (1e13, True)])
def test_a_poisson_fused_generation_of_huge_classes_is_kept_undrawn(females, drawn):
    """Each class of 1e17 x 1e3 / 4 expected adults lies above 1.844e19, where
    the Poisson draw gives its mean; 1e13 females give classes below it."""
    start = np.zeros((2, 2, 2))
    start[:, 1, 0] = females
    results = {}
    for mode, stochastic in ((2, True), (3, False)):
        bp = _blueprint(n_ages=2, stochastic=stochastic, extreme_speed_mode=mode,
                        initial_individual_count=start)
        s = core.DiscreteEngineSession(bp, _params(n_ages=2, growth_mode=0,
                                                   eggs_per_female=1e3), seed=1)
        s.tick(True)
        results[mode] = s.state_snapshot()[1]
    assert (results[2].tobytes() != results[3].tobytes()) is drawn
    if not drawn:
        assert results[2].max() > 2**64 and results[2].sum() > 2**63


# ---------------------------------------------------------------------------
# Reading a bound store while a run waits in a callback


@pytest.mark.parametrize("kind", KINDS)
def test_a_bound_store_is_read_from_another_thread_while_a_callback_waits(kind):
    s = session_of(kind)
    width = {"engine": 1 + 12 + 12, "discrete": 1 + 8, "spatial": 1 + 2 * (12 + 12)}[kind]
    store = core.HistoryStore(width, (2 if kind == "spatial" else 1, 2, 2 if kind == "discrete"
                                      else 3, 2), True)
    s.bind_history(store)
    reached, go_on = threading.Event(), threading.Event()

    def wait_at_3(counts, sperm, tick, deme_id):
        if tick == 3 and deme_id == 0:
            reached.set()
            go_on.wait(30)
        return 0

    s.set_python_callbacks([wait_at_3], [], [])
    run = {"engine": lambda: s.run(5, 1), "discrete": lambda: s.run(5, 1, False),
           "spatial": lambda: s.run_steps(5, 1)}[kind]
    worker = threading.Thread(target=run)
    worker.start()
    assert reached.wait(30)
    seen = store.ticks(), store.row(3)[0]
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.current_tick()
    go_on.set()
    worker.join(30)
    assert seen == ([0, 1, 2, 3], 3.0)          # the row of tick 3 is there before `first`
    assert store.ticks() == [0, 1, 2, 3, 4, 5]


# ---------------------------------------------------------------------------
# What Python itself releases while a call converts an argument


def probe_of(s, met):
    def probe():
        try:
            met.append(s.current_tick())
        except RuntimeError as e:
            met.append(str(e))
    return probe


def sequences(probe, n):
    """Sequences of `n` values, each with an object Python frees as it is read."""
    class Tracked:
        def __del__(self):
            probe()

    class GeneratorFrame:                   # a local of the generator's frame
        def __len__(self):
            return n

        def __getitem__(self, i):
            return 0.5

        def __iter__(self):
            local = Tracked()  # noqa: F841
            for _ in range(n):
                yield 0.5

    class FloatLocal:
        def __float__(self):
            local = Tracked()  # noqa: F841
            return 0.5

    class End(IndexError):
        def __del__(self):
            probe()

    class Stop(StopIteration):
        def __del__(self):
            probe()

    class EndsByIndexError:
        def __len__(self):
            return n

        def __getitem__(self, i):
            if i >= n:
                raise End(i)
            return 0.5

    class Steps:
        def __init__(self):
            self.n = 0

        def __next__(self):
            self.n += 1
            if self.n > n:
                raise Stop()
            return 0.5

    class EndsByStopIteration(EndsByIndexError):
        def __iter__(self):
            return Steps()

    return {"generator frame": GeneratorFrame(), "__float__ locals": [FloatLocal()] + [0.5] * (n - 1),
            "IndexError": EndsByIndexError(), "StopIteration": EndsByStopIteration()}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("what", ["generator frame", "__float__ locals", "IndexError",
                                  "StopIteration"])
def test_what_python_lets_go_during_a_conversion_is_released_there(kind, what):
    s = session_of(kind)
    met = []
    seq = sequences(probe_of(s, met), 4 if kind == "discrete" else 6)[what]
    if kind == "spatial":
        s.tensor_write_deme(0, "survival_rates", seq)
    else:
        s.tensor_write("survival_rates", seq)
        assert set(s.get_tensor("survival_rates").tolist()) == {0.5}
    assert met == ["Already mutably borrowed"]      # freed while the call held the session


# ---------------------------------------------------------------------------
# restore_state reads its arrays before its ecology


@pytest.mark.parametrize("kind", list(POPULATIONS))
@pytest.mark.parametrize("change", ["values", "resize"])
def test_restore_state_restores_what_its_arrays_held_before_the_ecology_was_read(kind, change):
    cls, n_ages, tick = POPULATIONS[kind]
    s = cls(_blueprint(n_ages=n_ages), _params(n_ages=n_ages), seed=1)
    snapshot = list(s.snapshot_state())
    held = snapshot[1].copy()
    counts = snapshot[1]

    class Ecology(dict):
        def __getitem__(self, key):
            if key == "carrying_capacity":
                if change == "values":
                    counts[:] = 7.0
                else:
                    counts.resize(0, refcheck=False)
            return dict.__getitem__(self, key)

    snapshot[-1] = Ecology(snapshot[-1])
    tick(s)
    assert s.restore_state(*snapshot) == 0
    assert s.state_snapshot()[1].tobytes() == held.tobytes()
    assert s.execution_state() == ("Ready", 0)


# ---------------------------------------------------------------------------
# A sampler's fatal exception in a spatial tick


NAN_VIABILITY = {"age_structured": {"viability_fitness": np.full((2, 3, 2), np.nan)},
                 "discrete_generation": {"viability_fitness": np.full((2, 2, 2), np.nan)}}


def fatal_spatial(model, fatal, raising, with_callables=True, sperm_over=(), kind=ValueError):
    """Three integer-mode demes: those in `fatal` on a NaN viability (the
    sampler's fatal exception at survival), those in `raising` with a `late`
    callable that raises kind('d{deme}'), those in `sperm_over` with
    more stored sperm than females (a survival RuntimeError); returns the
    session, the (event, deme) calls made and the state before the tick."""
    n_ages = 2 if model == "discrete_generation" else 3
    p = _params(n_ages=n_ages)
    bank = [genetics_of(p), genetics_of(p) | NAN_VIABILITY[model]]
    ids = np.array([1 if d in fatal else 0 for d in range(3)], dtype=np.int64)
    sperm = None
    if model == "age_structured":
        sperm = np.zeros((3, 3, 2, 2))
        for d in sperm_over:
            sperm[d, 2, 0, 0] = 1000.0
    s = _spatial(3, bank=bank, ids=ids, model=model, sperm=sperm,
                 bp_kwargs={"n_ages": n_ages, "stochastic": True})
    calls = []

    def at(event):
        def callback(counts, sperm, tick, deme_id):
            calls.append((event, deme_id))
            if event == "late" and deme_id in raising:
                raise kind(f"d{deme_id}")
            return 0
        return callback

    if with_callables:
        s.set_python_callbacks([at("first")], [at("early")], [at("late")])
    return s, calls, s.state_snapshot()[1].reshape(3, -1).copy()


def changed_demes(s, before):
    after = s.state_snapshot()[1].reshape(3, -1)
    return [d for d in range(3) if not np.array_equal(before[d], after[d])]


FATAL = "clamped binomial parameters must be valid"


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("model", ["age_structured", "discrete_generation"])
@pytest.mark.parametrize("fatal_deme, raising", [
    (0, set()), (1, set()), (2, set()), (1, {0}), (2, {0, 1}), (0, {2}), (1, {2})])
def test_a_fatal_sampler_exception_stops_the_demes_after_it(run, model, fatal_deme, raising):
    s, calls, before = fatal_spatial(model, {fatal_deme}, raising)
    with pytest.raises(BaseException) as caught:
        RUNS[run](s)
    assert type(caught.value).__name__ == "PanicException" and str(caught.value) == FATAL
    later_events = ["first", "early", "late"] if model == "age_structured" else ["first"]
    ran = [d for d in range(3) if d <= fatal_deme]
    assert sorted({d for _, d in calls}) == ran          # no callback after the fatal deme
    assert all((e, d) in calls for d in ran[:-1] for e in later_events)
    assert changed_demes(s, before) == ran               # no lifecycle after it either
    assert s.execution_state() == ("Failed", 0)


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("fatal, sperm_over", [({0}, ()), ({1}, ()), ({1}, (0,)), ({0}, (2,))])
def test_without_callables_every_deme_runs_and_the_fatal_exception_is_raised(run, fatal,
                                                                             sperm_over):
    s, calls, before = fatal_spatial("age_structured", fatal, set(), with_callables=False,
                                     sperm_over=sperm_over)
    with pytest.raises(BaseException) as caught:
        RUNS[run](s)
    assert type(caught.value).__name__ == "PanicException" and str(caught.value) == FATAL
    assert changed_demes(s, before) == [0, 1, 2]
    assert s.execution_state() == ("Failed", 0)


def test_more_stored_sperm_than_females_fails_a_spatial_survival_as_a_kernel_failure():
    s, calls, before = fatal_spatial("age_structured", set(), set(), with_callables=False,
                                     sperm_over=(1,))
    with pytest.raises(RuntimeError, match=r"^Invalid state: n_virgins < 0"):
        s.run_tick()


@pytest.mark.parametrize("run", RUNS)
def test_a_fatal_sampler_exception_is_raised_over_an_earlier_demes_kernel_failure(run):
    s, calls, before = fatal_spatial("age_structured", {1}, set(), sperm_over=(0,))
    with pytest.raises(BaseException) as caught:
        RUNS[run](s)
    assert type(caught.value).__name__ == "PanicException" and str(caught.value) == FATAL
    assert calls == [("first", 0), ("early", 0), ("first", 1), ("early", 1)]


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, MemoryError])
def test_a_fatal_sampler_exception_is_raised_over_an_earlier_demes_interrupt(run, kind):
    s, calls, before = fatal_spatial("age_structured", {1}, {0}, kind=kind)
    with pytest.raises(BaseException) as caught:
        RUNS[run](s)
    assert type(caught.value).__name__ == "PanicException" and str(caught.value) == FATAL
    assert ("late", 0) in calls and ("late", 1) not in calls


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, MemoryError])
def test_a_callbacks_interrupt_exit_or_out_of_memory_is_not_replaced_by_a_later_demes(run,
                                                                                     kind):
    def first(counts, sperm, tick, deme_id):
        if deme_id == 0:
            raise kind("d0")
        raise ValueError("d1")

    s = _spatial(2)
    s.set_python_callbacks([first], [], [])
    with pytest.raises(kind):
        RUNS[run](s)
    assert s.execution_state()[0] == "Failed"

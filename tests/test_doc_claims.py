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

"""How ticks, runs and events end when the state or the parameters break
them: overflow of unregulated growth, broken sampler preconditions (the
fatal exception), and a run interrupted by a signal. Each ends with the
session "Failed" (recoverable by set_state, restore_state or a checkpoint)
and the state as the failing tick left it."""
import json
import math

import numpy as np
import pytest

import _vessa_core as core
from conftest import run_isolated


def fatal_class():
    """The engine's fatal exception class (a BaseException, not an Exception)."""
    s = nan_survival_session()
    with pytest.raises(BaseException) as info:
        s.tick(0)
    return type(info.value)


def nan_survival_session(make_blueprint=None, make_params=None, **bp):
    from conftest import _blueprint, _params
    params = _params()
    params.survival_rates = np.full(np.shape(params.survival_rates), np.nan)
    return core.EngineSession(_blueprint(stochastic=True, **bp), params, 1)


# ---------------------------------------------------------------------------
# Overflow of unregulated growth

def growing(make_blueprint, make_params, stochastic, continuous):
    return core.EngineSession(make_blueprint(stochastic=stochastic, continuous_sampling=continuous),
                              make_params(growth_mode=0, eggs_per_female=50.0), 5)


OVERFLOW = "population counts are no longer finite after reproduction at tick 223"


@pytest.mark.parametrize("stochastic, continuous", [(False, False), (True, True)])
def test_overflowing_growth_fails_the_run_naming_stage_and_tick(make_blueprint, make_params,
                                                                stochastic, continuous):
    s = growing(make_blueprint, make_params, stochastic, continuous)
    with pytest.raises(RuntimeError) as info:
        s.run(1000, 0)
    assert str(info.value) == OVERFLOW
    assert s.execution_state()[0] == "Failed"
    assert s.current_tick() == 223
    # The state is the last one that completed a stage; everything is finite.
    ind = s.state_snapshot()[1]
    assert np.isfinite(ind).all() and ind.max() > 1e307
    with pytest.raises(RuntimeError, match="^Session is not Ready"):
        s.tick(0)
    s.set_state(np.ones(12), np.zeros(12), 0)
    assert s.execution_state() == ("Ready", 0)
    assert s.tick(0) == 0


@pytest.mark.parametrize("stochastic, continuous", [(False, False), (True, True)])
def test_overflowing_growth_fails_a_single_tick_the_same_way(make_blueprint, make_params,
                                                             stochastic, continuous):
    s = growing(make_blueprint, make_params, stochastic, continuous)
    s.run(223, 0)
    with pytest.raises(RuntimeError) as info:
        s.tick(0)
    assert str(info.value) == OVERFLOW
    assert s.execution_state()[0] == "Failed" and s.current_tick() == 223


@pytest.mark.parametrize("stochastic, continuous", [(False, False), (True, True)])
def test_overflowing_discrete_growth_fails_before_the_newborns_are_placed(make_discrete,
                                                                          stochastic, continuous):
    # Fifty eggs per female overflow float64 at tick 219; in continuous mode
    # the egg number would otherwise reach the Poisson draw as infinity.
    bp, p = make_discrete(stochastic=stochastic, continuous_sampling=continuous,
                          eggs_per_female=50.0)
    s = core.DiscreteEngineSession(bp, p, 5)
    with pytest.raises(RuntimeError) as info:
        s.run(1000, 0, False)
    assert str(info.value) == ("population counts are no longer finite after reproduction "
                               "at tick 219")
    assert s.execution_state() == ("Failed", 1) and s.current_tick() == 219
    ind = s.state_snapshot()[1]
    assert np.isfinite(ind).all() and ind.max() > 1e300


@pytest.mark.parametrize("stochastic, mode", [(False, 1), (True, 3), (True, 2)])
def test_an_overflowing_wright_fisher_generation_is_not_written(make_discrete, stochastic, mode):
    # Fifty eggs per female overflow float64 in the generation of tick 219.
    # Written, the infinite adults would become NaN in the next generation
    # (or, drawn as Poisson means, an empty population).
    bp, p = make_discrete(stochastic=stochastic, extreme_speed_mode=mode, eggs_per_female=50.0)
    s = core.DiscreteEngineSession(bp, p, 5)
    twin = core.DiscreteEngineSession(bp, p, 5)
    twin.run(219, 0, True)
    with pytest.raises(RuntimeError) as info:
        s.run(1000, 0, True)
    assert str(info.value) == ("population counts are no longer finite after the "
                               "Wright-Fisher generation at tick 219")
    assert s.execution_state() == ("Failed", 0) and s.current_tick() == 219
    # The adults of tick 219 stay as the last completed generation left them.
    assert s.state_snapshot()[1].tolist() == twin.state_snapshot()[1].tolist()
    assert np.isfinite(s.state_snapshot()[1]).all()
    with pytest.raises(RuntimeError) as info:
        twin.tick(True)  # a single tick the same way
    assert str(info.value).endswith("generation at tick 219")
    assert twin.execution_state() == ("Failed", 0)


# An adult count that is not finite makes the generation's expected counts
# not finite, in every sampling mode: the stochastic forms fail as the
# expected form does, before any draw, so neither the counts nor the stream
# move. (A multinomial of a NaN total would empty the population, Poisson
# means of NaN would count as 0, an infinite total would saturate.)
@pytest.mark.parametrize("stochastic, mode", [(False, 1), (True, 3), (True, 1), (True, 2)])
@pytest.mark.parametrize("cell, value", [((0, 1, 0), math.nan), ((1, 1, 1), math.nan),
                                         ((0, 1, 1), math.inf), ((1, 1, 0), math.inf)])
@pytest.mark.parametrize("call", ["tick", "run"])
def test_a_wright_fisher_generation_from_a_count_that_is_not_finite_fails_before_drawing(
        make_discrete, stochastic, mode, cell, value, call):
    counts = np.zeros((2, 2, 2))
    counts[:, 1, :] = [[300.0, 200.0], [100.0, 250.0]]
    counts[cell] = value
    bp, p = make_discrete(n_ztypes=2, counts=counts, stochastic=stochastic,
                          extreme_speed_mode=mode, growth_mode=1, carrying_capacity=900.0)
    s = core.DiscreteEngineSession(bp, p, 5)
    words = s.snapshot_state()[2]
    with pytest.raises(RuntimeError) as info:
        s.tick(True) if call == "tick" else s.run(3, 1, True)
    assert str(info.value) == ("population counts are no longer finite after the "
                               "Wright-Fisher generation at tick 0")
    assert s.execution_state() == ("Failed", 0) and s.current_tick() == 0
    assert s.state_snapshot()[1].tobytes() == counts.ravel().tobytes()
    assert s.snapshot_state()[2] == words


def test_a_multinomial_wright_fisher_generation_saturates_instead(make_discrete):
    # Mode 1 draws a whole number of offspring, saturated at 2**63 - 1: the
    # counts stay finite however large the expected total grows.
    bp, p = make_discrete(stochastic=True, extreme_speed_mode=1, eggs_per_female=50.0)
    s = core.DiscreteEngineSession(bp, p, 5)
    assert s.run(300, 0, True)[0::2] == (300, False)
    ind = s.state_snapshot()[1]
    assert ind[0] == ind[2] == 0.0 and ind[1] + ind[3] == float(2 ** 63 - 1)


def test_the_reproduction_stage_method_reports_overflow(make_blueprint, make_params):
    s = growing(make_blueprint, make_params, False, False)
    s.run(223, 0)
    before = s.state_snapshot()[1]
    with pytest.raises(RuntimeError) as info:
        s.reproduction()
    assert str(info.value) == OVERFLOW
    # The stage methods leave the execution state alone, and a refused one
    # puts the counts back.
    assert s.execution_state() == ("Ready", 0)
    assert np.isfinite(before).all()
    np.testing.assert_array_equal(s.state_snapshot()[1], before)


def test_integer_counts_beyond_two_to_the_53_pass_the_virgin_check(make_blueprint, make_params):
    s = growing(make_blueprint, make_params, True, False)
    s.run(300, 0)
    assert s.execution_state() == ("Ready", 0) and s.current_tick() == 300
    ind = s.state_snapshot()[1]
    assert ind.max() > 2.0**53
    np.testing.assert_array_equal(ind, np.round(ind))


def test_survival_above_one_in_expected_mode_overflows_in_survival(make_blueprint, make_params):
    params = make_params(growth_mode=0)
    params.survival_rates = np.full(np.shape(params.survival_rates), 1e200)
    s = core.EngineSession(make_blueprint(), params)
    with pytest.raises(RuntimeError) as info:
        s.run(100, 0)
    tick = s.current_tick()
    assert str(info.value) == f"population counts are no longer finite after survival at tick {tick}"
    assert 0 < tick < 100 and s.execution_state()[0] == "Failed"


# ---------------------------------------------------------------------------
# Broken invariants (the fatal exception) end the session Failed

@pytest.mark.parametrize("call", ["tick", "run"])
def test_a_fatal_failure_in_a_tick_leaves_the_session_failed(call):
    fatal = fatal_class()
    assert not issubclass(fatal, Exception)
    s = nan_survival_session()
    with pytest.raises(fatal, match="^clamped binomial parameters must be valid$"):
        s.tick(0) if call == "tick" else s.run(5, 1)
    assert s.execution_state()[0] == "Failed"
    assert s.current_tick() == 0
    with pytest.raises(RuntimeError, match="^Session is not Ready"):
        s.run(1, 1)
    # set_state recovers it; with valid rates the session runs again.
    s.set_state(np.ones(12), np.zeros(12), 0)
    s.tensor_write("survival_rates", [0.5] * 6)
    assert s.execution_state() == ("Ready", 0)
    assert s.run(3, 1)[0] == 3


class FatalAt:
    """A callback that raises the engine's fatal class on its `n`-th call."""

    def __init__(self, n):
        self.n = n
        self.calls = 0
        self.fatal = fatal_class()

    def __call__(self, *args):
        self.calls += 1
        if self.calls == self.n:
            raise self.fatal("broken invariant in a nested call")
        return 0


def callback_session(make_blueprint, make_params, build_program, callback, event="first"):
    from conftest import hook
    s = core.EngineSession(make_blueprint(stochastic=True), make_params(), 1)
    s.set_hook_program(build_program(hook(event, slot=0)))
    s.set_python_callbacks([callback], [], [])
    return s


def test_a_fatal_failure_after_completed_ticks_keeps_the_reached_tick(make_blueprint,
                                                                      make_params,
                                                                      build_program):
    twin = core.EngineSession(make_blueprint(stochastic=True), make_params(), 1)
    twin.run(2, 1)
    boom = FatalAt(3)  # the first hooks of tick 2
    s = callback_session(make_blueprint, make_params, build_program, boom)
    with pytest.raises(boom.fatal, match="^broken invariant in a nested call$"):
        s.run(5, 1, None, 1)
    assert s.execution_state()[0] == "Failed" and s.current_tick() == 2
    np.testing.assert_array_equal(s.state_snapshot()[1], twin.state_snapshot()[1])
    # A checkpoint the run took recovers it.
    assert s.restore_from_checkpoint(2) is not None
    assert s.execution_state() == ("Ready", 0)


def test_a_fatal_failure_in_an_event_leaves_the_session_failed(make_blueprint, make_params,
                                                               build_program):
    boom = FatalAt(1)
    s = callback_session(make_blueprint, make_params, build_program, boom)
    with pytest.raises(boom.fatal):
        s.trigger_event(0)
    assert s.execution_state()[0] == "Failed"
    s.set_state(np.ones(12), np.zeros(12), 0)
    assert s.execution_state() == ("Ready", 0)
    assert s.trigger_event(0) == 0


# ---------------------------------------------------------------------------
# Signals during a long run

INTERRUPTED = r"""
import json, signal
import numpy as np
import _vessa_core as core
from conftest import _blueprint, _params, _spatial

SPATIAL = {spatial}


class Interrupt(Exception):
    pass


def handler(*args):
    raise Interrupt()


def make():
    if SPATIAL:
        return _spatial(3)
    return core.EngineSession(_blueprint(), _params(), 3)


def run(s, n_ticks, record_interval):
    if SPATIAL:
        return s.run_steps(n_ticks, record_interval)
    return s.run(n_ticks, record_interval)


s = make()
demes = 3 if SPATIAL else 1
store = core.HistoryStore(1 + demes * 24, (demes, 2, 3, 2), True)
s.bind_history(store)
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.3)
out = {{}}
try:
    run(s, 10**12, 100)
    out["raised"] = None
except Interrupt:
    out["raised"] = "Interrupt"
signal.setitimer(signal.ITIMER_REAL, 0)
tick = s.current_tick()
ticks = store.ticks()
out.update(state=list(s.execution_state()), tick=tick, last_row=ticks[-1], rows=len(ticks))
# The state is that of the reached tick: the same seed run that far agrees.
twin = make()
run(twin, tick, 0)
out["same_state"] = all(np.array_equal(a, b)
                        for a, b in zip(twin.state_snapshot(), s.state_snapshot()))
restored = s.restore_from_checkpoint(ticks[-1])
out["restored"] = restored if SPATIAL or restored is None else restored[0]
out["after_restore"] = list(s.execution_state())
print(json.dumps(out))
"""


@pytest.mark.parametrize("spatial", [False, True], ids=["population", "spatial"])
def test_a_signal_ends_a_long_run_at_a_tick_boundary(spatial):
    done = run_isolated(INTERRUPTED.format(spatial=spatial), timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout)
    assert out["raised"] == "Interrupt"
    assert out["state"][0] == "Failed"
    assert out["tick"] > 100
    # Rows were recorded every 100 ticks up to the boundary the run reached.
    assert out["last_row"] == out["tick"] // 100 * 100
    assert out["rows"] == out["tick"] // 100 + 1
    assert out["same_state"]
    assert out["restored"] == out["last_row"] and out["after_restore"] == ["Ready", 0]

"""Runs of both population classes (EngineSession and DiscreteEngineSession)
where the outcome does not depend on the model: each case runs once per class
through the conftest's ``population`` fixture. What a run records, checkpoints
and settles on each class's own tiny model is in test_engine_run.py and
test_discrete_session.py."""
import numpy as np
import pytest

from conftest import Index, hook_at, set_param


@pytest.mark.parametrize("call, message", [
    # run holds the session exclusively while it converts its arguments
    (lambda p, s: p.run(s, Index(s.current_tick), 1), "Already mutably borrowed"),
    (lambda p, s: p.run(s, 1, Index(s.current_tick)), "Already mutably borrowed"),
    (lambda p, s: p.run(s, Index(lambda: p.tick(s)), 1), "Already borrowed"),
    # the clash is reported before a bad argument value
    (lambda p, s: p.run(s, Index(lambda: p.run(s, "x", 1)), 1), "Already borrowed"),
], ids=["shared-call", "shared-call-second-argument", "exclusive-call", "before-a-bad-value"])
def test_access_clashes(population, call, message):
    s = population.session()
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(population, s)
    assert s.execution_state() == ("Ready", 0)
    assert s.current_tick() == 0
    assert population.run(s, 1, 0)[0] == 1


# ---------------------------------------------------------------------------
# A refused restore_from_checkpoint changes nothing


def everything(population, s, h, log):
    """What a refused call must leave as it was: tick, counts, sperm, stream
    words and ecology (snapshot_state), the execution state, the custom slots,
    the bound store's rows and its log's entries."""
    snap = s.snapshot_state()
    plain = [x.tolist() if hasattr(x, "tolist") else x for x in snap[:-1]]
    ecology = {k: (v.tolist() if hasattr(v, "tolist") else v) for k, v in snap[-1].items()}
    return (plain, ecology, s.execution_state(), s.get_custom_slots(), h.ticks(),
            h.query().tolist(), log.details())


@pytest.mark.parametrize("refused, first_run, restored, message", [
    # Neither value is range-checked by the constructor; every checkpoint
    # carries the tensor, the one of tick 0 the scalar.
    ({"competition_weights": "negative"}, 4, 2,
     "competition_weights requires finite nonnegative values"),
    ({"carrying_capacity": 2e12}, 0, 0,
     "'carrying_capacity' requires a value in [0, 1000000000000], got 2000000000000"),
], ids=["tensor", "scalar"])
def test_a_refused_restore_changes_nothing(population, build_program, refused, first_run,
                                           restored, message):
    attrs = dict(refused, custom_slots={"k": 1.0})
    if attrs.get("competition_weights") == "negative":
        attrs["competition_weights"] = np.array([1.0] * (population.n_ages - 1) + [-0.5])
    s = population.session(params=population.params(**attrs))
    h = population.core.HistoryStore(1 + population.n_counts + population.n_sperm,
                                     (1, 2, population.n_ages, population.n_ztypes), True)
    h.bind_log(log := population.core.ParameterLog())
    s.bind_history(h)
    # Audit rows of later ticks in the bound log.
    s.set_hook_program(build_program(set_param(build_program, "first", 1, 40.0, tick=5),
                                     set_param(build_program, "first", 1, 30.0, tick=7)))
    population.run(s, first_run, 1)
    s.apply({"carrying_capacity": 300.0})
    s.set_custom_slots({"k": 2.0})
    population.run(s, 8 - first_run, 1)  # rows up to tick 8
    s.stop()
    before = everything(population, s, h, log)
    assert len(before[4]) == 9 and len(before[6]) == 2
    with pytest.raises(ValueError) as info:
        s.restore_from_checkpoint(restored)
    assert str(info.value) == message
    assert everything(population, s, h, log) == before
    # The live state goes on from tick 8, recording after the store's rows.
    population.set_counts(s, population.counts(s))
    population.run(s, 1, 1)
    assert h.ticks() == list(range(10))


# ---------------------------------------------------------------------------
# run and tick end alike after the same failure


@pytest.mark.parametrize("stochastic, raised, tick", [
    # A NaN binomial probability breaks the sampler's invariant: the panic
    # class, in tick 1, when the genotype first appears.
    (True, "PanicException", 1),
    # In expected values the NaN reaches the counts at tick 0 and the
    # finiteness check after survival refuses them.
    (False, "RuntimeError", 0),
], ids=["panic", "error"])
def test_run_and_tick_keep_the_phase_of_the_failing_stage(population, build_program, stochastic,
                                                          raised, tick):
    def session():
        counts = np.zeros((2, population.n_ages, 2))
        counts[:, :, 0] = 100.0
        viability = np.ones((2, population.n_ages, 2))
        viability[:, :, 1] = np.nan
        s = population.session(
            seed=3,
            blueprint=population.blueprint(stochastic=stochastic, initial_individual_count=counts),
            params=population.params(viability_fitness=viability))
        s.set_hook_program(build_program(hook_at(build_program, "first", "add", 5.0, tick=1,
                                                 zs=(1,))))
        return s

    ticked, ran = session(), session()
    with pytest.raises(BaseException) as by_tick:
        for _ in range(3):
            population.tick(ticked)
    with pytest.raises(BaseException) as by_run:
        population.run(ran, 5, 1)
    assert type(by_tick.value).__name__ == type(by_run.value).__name__ == raised
    for s in (ticked, ran):
        assert s.execution_state() == ("Failed", 3)  # survival
        assert s.current_tick() == tick
    np.testing.assert_array_equal(population.counts(ticked), population.counts(ran))
    assert population.rng_words(ticked) == population.rng_words(ran)

"""States that used to break a later stage: each ends in sound counts or a clear error."""
import numpy as np
import pytest

import _vessa_core as core


def one_genotype(make_blueprint, make_params, n_ages=2, new_adult_age=1, **params):
    bp_flags = {k: params.pop(k) for k in ("stochastic", "continuous_sampling") if k in params}
    bp = make_blueprint(n_ages=n_ages, n_ztypes=1, n_gtypes=1, new_adult_age=new_adult_age,
                        **bp_flags)
    base = dict(reproduction_rates=np.ones(n_ages), fertility=np.ones(n_ages),
                eggs_per_female=2.0, sperm_displacement_rate=0.0, growth_mode=0)
    base.update(params)
    return bp, make_params(n_ages=n_ages, n_ztypes=1, n_gtypes=1, **base)


def test_newborns_replacing_mated_age_zero_females_take_their_sperm(make_blueprint, make_params):
    bp, p = one_genotype(make_blueprint, make_params, new_adult_age=0)
    s = core.EngineSession(bp, p)
    # Ten age-0 females, four of them already mated; five age-0 males.
    s.set_state(np.array([10.0, 0.0, 5.0, 0.0]), np.array([4.0, 0.0]), 0)
    s.reproduction()
    _, ind, sperm = s.state_snapshot()
    # 20 eggs replace age 0 with 10 + 10 newborns, who store no sperm yet.
    assert ind.tolist() == [10.0, 0.0, 10.0, 0.0]
    assert sperm.tolist() == [0.0, 0.0]


@pytest.mark.parametrize("seed", range(5))
def test_integer_mode_after_expected_ticks_keeps_sperm_within_females(
        make_blueprint, make_params, seed):
    # Expected-mode ticks leave fractional counts; switching to integer draws
    # must not mate more females than there are.
    bp = make_blueprint(n_ages=3, n_ztypes=2, n_gtypes=2)
    s = core.EngineSession(bp, make_params(), seed=seed)
    for _ in range(3):
        s.tick(0)
    _, ind, _ = s.state_snapshot()
    assert not np.allclose(ind, np.round(ind))
    s.set_execution_flags(True, False, False, 0)
    for _ in range(5):
        s.tick(0)
        _, ind, sperm = s.state_snapshot()
        females = ind.reshape(2, 3, 2)[0]
        stored = sperm.reshape(3, 2, 2).sum(axis=2)
        assert (stored <= females + 1e-10).all()


@pytest.mark.parametrize("mode", [2, 3, 4])
def test_vanishing_external_eggs_never_give_non_finite_counts(make_blueprint, make_params, mode):
    bp = make_blueprint()
    p = make_params(growth_mode=mode, external_expected_eggs=1e-310)
    s = core.EngineSession(bp, p)
    for _ in range(3):
        s.tick(0)
    _, ind, sperm = s.state_snapshot()
    assert np.isfinite(ind).all() and (ind >= 0).all()
    assert np.isfinite(sperm).all()


def test_large_continuous_population_survives_many_ticks(make_blueprint, make_params):
    bp = make_blueprint(stochastic=True, continuous_sampling=True)
    bp.initial_individual_count = bp.initial_individual_count * 1e6
    s = core.EngineSession(bp, make_params(carrying_capacity=1e8), seed=11)
    for _ in range(10):
        s.tick(0)
    _, ind, _ = s.state_snapshot()
    assert ind.sum() > 1e7


def test_single_age_class_under_calibrated_growth_is_an_error(make_blueprint, make_params):
    bp, p = one_genotype(make_blueprint, make_params, n_ages=1, new_adult_age=0, growth_mode=2)
    s = core.EngineSession(bp, p)
    with pytest.raises(RuntimeError, match="^equilibrium calibration needs n_ages >= 2, got 1$"):
        s.tick(0)
    assert s.execution_state() == ("Failed", 3) and s.current_tick() == 0

"""The lifecycle stages run one at a time through EngineSession.reproduction(),
survival() and aging(), on tiny models whose results are computed by hand.

Unless a test says otherwise: expected mode, every rate and fitness 1, two
eggs per female, an even sex ratio, no sperm displacement, growth mode 0, and
offspring of a pair all of genotype 0 (Z = 1) or the fixture's Mendelian
tables (Z = 2).
"""
import numpy as np
import pytest

import _vessa_core as core


@pytest.fixture
def model(make_blueprint, make_params):
    def build(n_ages=2, n_ztypes=1, new_adult_age=1, seed=0, stochastic=False,
              continuous_sampling=False, fixed_egg_count=False, has_sex_chromosomes=False,
              female_only=None, male_only=None, **params):
        bp = make_blueprint(
            n_ages=n_ages, n_ztypes=n_ztypes, n_gtypes=n_ztypes, new_adult_age=new_adult_age,
            stochastic=stochastic, continuous_sampling=continuous_sampling,
            fixed_egg_count=fixed_egg_count, has_sex_chromosomes=has_sex_chromosomes)
        if female_only is not None:
            bp.female_only_by_sex_chrom = np.array(female_only, dtype=np.bool_)
            bp.male_only_by_sex_chrom = np.array(male_only, dtype=np.bool_)
        base = dict(survival_rates=np.ones((2, n_ages)), eggs_per_female=2.0,
                    sperm_displacement_rate=0.0, growth_mode=0)
        base.update(params)
        p = make_params(n_ages=n_ages, n_ztypes=n_ztypes, n_gtypes=n_ztypes, **base)
        return core.EngineSession(bp, p, seed=seed)
    return build


def put(session, females, males, sperm=None):
    """Install counts given per sex as [age][ztype] nested lists."""
    ind = np.array([females, males], dtype=np.float64)
    A, Z = ind.shape[1], ind.shape[2]
    s = np.zeros(A * Z * Z) if sperm is None else np.asarray(sperm, dtype=np.float64).ravel()
    session.set_state(ind.ravel(), s, session.current_tick())


def counts(session):
    _, ind, sperm = session.state_snapshot()
    return ind.tolist(), sperm.tolist()


# ---------------------------------------------------------------------------
# Reproduction


def test_reproduction_mates_virgins_and_replaces_age_zero(model):
    s = model()
    put(s, [[3.0], [10.0]], [[7.0], [5.0]])
    s.reproduction()
    # 10 virgins mate (S = 10), 20 eggs, 10 + 10 newborns replace age 0.
    assert counts(s) == ([10.0, 10.0, 10.0, 5.0], [0.0, 10.0])
    # No virgins left: nobody mates again, the stored sperm lays the same eggs.
    s.reproduction()
    assert counts(s) == ([10.0, 10.0, 10.0, 5.0], [0.0, 10.0])


def test_displaced_sperm_is_remated(model):
    s = model(sperm_displacement_rate=0.5)
    put(s, [[0.0], [10.0]], [[0.0], [5.0]], sperm=[0.0, 10.0])
    s.reproduction()
    # Half of the stored loads (5) are displaced and remated with the same male.
    assert counts(s) == ([10.0, 10.0, 10.0, 5.0], [0.0, 10.0])


@pytest.mark.parametrize("males, male_mating", [(0.0, 1.0), (5.0, 0.0)])
def test_no_available_male_changes_nothing(model, males, male_mating):
    s = model(mating_rates=np.array([[1.0, 1.0], [1.0, male_mating]]))
    put(s, [[3.0], [10.0]], [[2.0], [males]], sperm=[0.0, 4.0])
    before = counts(s)
    s.reproduction()
    assert counts(s) == before


def test_sex_ratio_is_clamped(model):
    s = model(sex_ratio=1.2)
    put(s, [[0.0], [10.0]], [[0.0], [5.0]])
    s.reproduction()
    assert counts(s)[0] == [20.0, 10.0, 0.0, 5.0]


def test_offspring_row_below_one_adds_its_share(model):
    s = model(offspring_tensor=np.array([[[0.6]]]))
    put(s, [[0.0], [10.0]], [[0.0], [5.0]])
    s.reproduction()
    f0, _, m0, _ = counts(s)[0]
    assert (f0, m0) == (0.5 * (0.6 * 20.0), 0.5 * (0.6 * 20.0))


def test_sex_chromosome_flags_and_compatibilities(model):
    # Z = 2: genotype 0 is flagged female-only and male-only (female wins);
    # genotype 1 has compatibilities summing to 0, so it splits half and half.
    s = model(n_ztypes=2, has_sex_chromosomes=True, female_only=[True, False],
              male_only=[True, False], female_ztype_compatibility=np.array([1.0, 0.0]),
              male_ztype_compatibility=np.array([1.0, 0.0]))
    put(s, [[0.0, 0.0], [10.0, 0.0]], [[0.0, 0.0], [5.0, 0.0]])
    s.reproduction()
    # 20 eggs of (WW x WW) mothers and fathers: the fixture's tensor gives all
    # to genotype 0; mate choice is even but only genotype-0 males exist.
    ind, sperm = counts(s)
    assert ind[0:2] == [20.0, 0.0] and ind[4:6] == [0.0, 0.0]
    s2 = model(n_ztypes=2, has_sex_chromosomes=True, female_only=[True, False],
               male_only=[True, False], female_ztype_compatibility=np.array([1.0, 0.0]),
               male_ztype_compatibility=np.array([1.0, 0.0]),
               offspring_tensor=np.full((2, 2, 2), 0.5))
    put(s2, [[0.0, 0.0], [10.0, 0.0]], [[0.0, 0.0], [5.0, 0.0]])
    s2.reproduction()
    ind, _ = counts(s2)
    # 10 eggs per child genotype: genotype 0 all female, genotype 1 5 + 5.
    assert (ind[0], ind[1], ind[4], ind[5]) == (10.0, 5.0, 0.0, 5.0)


def test_fixed_egg_count_removes_the_poisson_draw(model):
    totals = {True: set(), False: set()}
    for fixed in (True, False):
        for seed in range(6):
            s = model(stochastic=True, fixed_egg_count=fixed, seed=seed)
            put(s, [[0.0], [10.0]], [[0.0], [5.0]])
            s.reproduction()
            ind, _ = counts(s)
            assert all(x == round(x) for x in ind)
            totals[fixed].add(ind[0] + ind[2])
    assert totals[True] == {20.0}
    assert len(totals[False]) > 1


def test_reproduction_is_reproducible_and_hook_free(model, build_program):
    runs = []
    for _ in range(2):
        s = model(n_ztypes=2, stochastic=True, continuous_sampling=True, seed=5)
        s.set_hook_program(build_program(build_program.hook(
            "first", build_program.op("set_count", 0.0, ages=(0, 1), zs=(0, 1)))))
        put(s, [[1.0, 2.0], [30.0, 20.0]], [[0.0, 1.0], [10.0, 10.0]])
        s.reproduction()
        runs.append(s.snapshot_state())
    assert runs[0][1].tolist() == runs[1][1].tolist()
    assert runs[0][3] == runs[1][3]
    assert sum(runs[0][1][2:4]) > 0.0  # the set_count hook did not run


# ---------------------------------------------------------------------------
# Survival


def test_growth_mode_zero_redraws_the_age_zero_split(model):
    seen = set()
    for seed in range(8):
        s = model(n_ztypes=2, stochastic=True, seed=seed)
        put(s, [[3.0, 1.0], [0.0, 0.0]], [[0.0, 2.0], [0.0, 0.0]])
        s.survival()
        ind, _ = counts(s)
        age0 = (ind[0], ind[1], ind[4], ind[5])
        assert sum(age0) == 6.0 and ind[4] == 0.0
        seen.add(age0)
    assert len(seen) > 1


@pytest.mark.parametrize("age0_f, age0_m, capacity, expected_f, expected_m", [
    (120.0, 80.0, 100.0, 60.0, 40.0),  # 200 newborns against 100: halved
    (20.0, 30.0, 100.0, 20.0, 30.0),   # below the capacity: kept
    (0.0, 0.0, 100.0, 0.0, 0.0),
])
def test_growth_mode_one_regulates_age_zero(model, age0_f, age0_m, capacity, expected_f,
                                            expected_m):
    s = model(growth_mode=1, carrying_capacity=capacity)
    put(s, [[age0_f], [7.0]], [[age0_m], [9.0]])
    s.survival()
    assert counts(s)[0] == [expected_f, 7.0, expected_m, 9.0]


def test_unknown_growth_mode_regulates_nothing(model):
    s = model(growth_mode=7, carrying_capacity=1.0)
    put(s, [[50.0], [7.0]], [[50.0], [9.0]])
    s.survival()
    assert counts(s)[0] == [50.0, 7.0, 50.0, 9.0]


def test_expected_survival_is_unclamped_and_shrinks_sperm_with_females(model):
    s = model(survival_rates=np.array([[1.0, 0.5], [1.0, 0.25]]),
              viability_fitness=np.array([[[1.5], [1.0]], [[1.0], [1.0]]]))
    put(s, [[4.0], [8.0]], [[4.0], [8.0]], sperm=[0.0, 6.0])
    s.survival()
    assert counts(s) == ([6.0, 4.0, 4.0, 2.0], [0.0, 3.0])


@pytest.mark.parametrize("continuous", [False, True])
def test_stochastic_survival_clamps_probabilities(model, continuous):
    s = model(stochastic=True, continuous_sampling=continuous, seed=2,
              viability_fitness=np.full((2, 2, 1), 1.5))
    put(s, [[4.0], [8.0]], [[0.0], [8.0]], sperm=[0.0, 6.0])
    s.survival()
    # Probability 1: every class survives whole (age 0 is redrawn, but all
    # of it lies in one class).
    assert counts(s) == ([4.0, 8.0, 0.0, 8.0], [0.0, 6.0])


def test_continuous_survival_drops_negligible_sperm(model):
    s = model(stochastic=True, continuous_sampling=True, survival_rates=np.full((2, 2), 0.5))
    put(s, [[0.0], [5.0]], [[0.0], [0.0]], sperm=[0.0, 1e-11])
    s.survival()
    assert counts(s)[1] == [0.0, 0.0]


def test_survival_failure_names_the_class(model):
    s = model(stochastic=True, n_ztypes=2)
    put(s, [[0.0, 0.0], [1.0, 3.0]], [[0.0, 0.0], [0.0, 0.0]],
        sperm=[[[0, 0], [0, 0]], [[0, 0], [2.5, 1.0]]])
    with pytest.raises(RuntimeError) as info:
        s.survival()
    assert str(info.value) == ("Invalid state: n_virgins < 0 in sample_survival_with_sperm_storage "
                               "(age=1, g=1, n_f_raw=3, total_sperm=3.5)")


# Counts per sex as [age][ztype]: every class of age 0 is drawn (or scaled)
# before the stage meets the class that fails.
BUSY_FEMALES = [[40.0, 30.0], [7.0, 5.0]]
BUSY_MALES = [[40.0, 30.0], [20.0, 3.0]]


@pytest.mark.parametrize("stage, params, sperm, message", [
    # Five females of age 1, genotype 1, holding ten stored sperm: set_state
    # accepts it, the integer survival cannot.
    ("survival", dict(stochastic=True),
     [[[0, 0], [0, 0]], [[0, 0], [10.0, 0]]],
     "Invalid state: n_virgins < 0 in sample_survival_with_sperm_storage "
     "(age=1, g=1, n_f_raw=5, total_sperm=10)"),
    ("survival", dict(survival_rates=np.array([[0.5, np.nan], [0.5, 0.5]])), None,
     "population counts are no longer finite after survival at tick 3"),
    ("reproduction", dict(stochastic=True, eggs_per_female=1e308,
                          fecundity_fitness=np.full((2, 2), 10.0)), None,
     "population counts are no longer finite after reproduction at tick 3"),
    # A NaN probability breaks the binomial sampler's invariant: the panic
    # class, raised out of the middle of the stage.
    ("survival", dict(stochastic=True,
                      viability_fitness=np.array([[[1.0, 1.0], [np.nan, 1.0]],
                                                  [[1.0, 1.0], [1.0, 1.0]]])), None,
     "clamped binomial parameters must be valid"),
], ids=["virgins", "nan-rate", "egg-overflow", "panic"])
def test_a_refused_stage_changes_nothing(model, stage, params, sperm, message):
    s = model(n_ztypes=2, seed=4, survival_rates=params.pop("survival_rates", np.full((2, 2), 0.5)),
              **params)
    s.set_state(np.array([BUSY_FEMALES, BUSY_MALES]).ravel(),
                np.zeros(8) if sperm is None else np.array(sperm).ravel(), 3)
    s.stop()
    before = s.snapshot_state()
    with pytest.raises(BaseException) as info:
        getattr(s, stage)()
    assert str(info.value) == message
    # Only the panic is not an Exception.
    assert isinstance(info.value, RuntimeError) == ("binomial" not in message)
    after = s.snapshot_state()
    assert after[0] == 3
    np.testing.assert_array_equal(after[1], before[1])  # counts
    np.testing.assert_array_equal(after[2], before[2])  # stored sperm
    assert after[3] == before[3]  # stream words
    assert s.execution_state() == ("Stopped", 0)


def test_sperm_shortfall_within_tolerance_is_accepted(model):
    s = model(stochastic=True)
    put(s, [[0.0], [3.0]], [[0.0], [0.0]], sperm=[0.0, 3.0 + 5e-11])
    s.survival()
    ind, sperm = counts(s)
    assert ind[1] == 3.0 and sperm[1] == 3.0


# ---------------------------------------------------------------------------
# Aging and the stage methods' independence from the state machine


def test_aging_twice_moves_two_classes(model, build_program):
    s = model(n_ages=3, new_adult_age=1)
    s.set_hook_program(build_program(build_program.hook(
        "first", build_program.op("set_count", 0.0, ages=(0, 1, 2)))))
    put(s, [[1.0], [2.0], [3.0]], [[10.0], [20.0], [30.0]], sperm=[5.0, 6.0, 7.0])
    s.aging()
    assert counts(s) == ([0.0, 1.0, 2.0, 0.0, 10.0, 20.0], [0.0, 5.0, 6.0])
    s.aging()
    assert counts(s) == ([0.0, 0.0, 1.0, 0.0, 0.0, 10.0], [0.0, 0.0, 5.0])
    assert s.current_tick() == 0
    assert s.execution_state() == ("Ready", 0)


def test_stage_methods_work_in_every_state(model):
    s = model()
    put(s, [[0.0], [10.0]], [[0.0], [5.0]])
    s.stop()
    s.reproduction()
    s.survival()
    s.aging()
    assert counts(s) == ([0.0, 10.0, 0.0, 10.0], [0.0, 0.0])
    assert s.execution_state() == ("Stopped", 0)
    assert s.drain_eco_journal() == []


def test_a_tick_equals_its_stages_without_hooks(model):
    """With no hooks a tick is reproduction, survival and aging in order, and
    draws the same stream."""
    a = model(n_ztypes=2, n_ages=3, stochastic=True, seed=13)
    b = model(n_ztypes=2, n_ages=3, stochastic=True, seed=13)
    for s in (a, b):
        put(s, [[5.0, 1.0], [20.0, 4.0], [9.0, 3.0]], [[5.0, 1.0], [8.0, 8.0], [2.0, 0.0]])
    a.tick(0)
    b.reproduction()
    b.survival()
    b.aging()
    assert counts(a) == counts(b)
    assert a.snapshot_state()[3] == b.snapshot_state()[3]


# ---------------------------------------------------------------------------
# States that used to break a later stage: each ends in sound counts or a clear error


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

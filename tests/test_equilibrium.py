"""The equilibrium calibration through equilibrium_metrics_flat and equilibrium_metrics."""
import inspect
import math

import numpy as np
import pytest

import _vessa_core as core
from conftest import ConversionHook, changed_array, resize, set_layout

flat = core.equilibrium_metrics_flat


# ---------------------------------------------------------------------------
# A plain-Python port of the calibration, statement for statement. Python
# floats are IEEE doubles evaluated one operation at a time, so the engine must
# agree with it bit for bit.

def _unit(x):
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    return x


def reference(K, E, c, sr, rr, fert, cw, declared, ext, a, A, discrete):
    r = [0.0] * A
    for j in range(a, A):
        r[j] = _unit(rr[j])
    sf, sm = sr[0], sr[A]
    if declared is not None:
        P = list(declared)
        k_prime = P[1] + P[A + 1]
    else:
        P = [0.0] * (2 * A)
        k_prime = K
        h = None
        if sf != sm:
            h = sf * c + sm * (1.0 - c)
        if sf == sm or h <= 0.0:
            P[1] = K * c
            P[A + 1] = (1.0 - c) * K
        else:
            P[1] = ((sf * c) / h) * K
            P[A + 1] = ((sm * (1.0 - c)) / h) * K
        for k in range(1, A - 1):
            P[k + 1] = P[k] * sr[k]
            P[A + k + 1] = P[A + k] * sr[A + k]
    eggs = 0.0
    for j in range(a, A):
        if discrete:
            eggs += (P[j] * r[j]) * E
        else:
            eggs += ((P[j] * r[j]) * _unit(fert[j])) * E
    comp = cw[0] * eggs
    for k in range(1, a):
        comp += (P[k] + P[A + k]) * cw[k]
    v = eggs if ext < 0.0 else ext
    w = (1.0 - c) * sm + sf * c
    s = k_prime / (v * w) if (v > 0.0 and w > 1e-10) else 1.0
    return comp, s


# ---------------------------------------------------------------------------
# Hand-computed cases (A = 3)

def base(**over):
    """Keyword arguments of a small age-structured case; override per test."""
    kw = dict(
        carrying_capacity=100.0,
        eggs_per_female=10.0,
        sex_ratio=0.5,
        survival_rates=np.array([[0.5, 0.8, 0.9], [0.5, 0.7, 0.6]]),
        reproduction_rates=np.array([0.0, 1.0, 1.0]),
        fertility=np.array([0.0, 1.0, 0.5]),
        competition_weights=np.array([1.0, 0.5, 0.2]),
        new_adult_age=1,
        n_ages=3,
        has_sex_chromosomes=False,
        discrete_generation=False,
    )
    kw.update(over)
    return kw


def test_result_is_a_tuple_of_floats():
    out = flat(**base())
    assert type(out) is tuple and len(out) == 2
    assert all(type(x) is float for x in out)


@pytest.mark.parametrize(
    "over, expected",
    [
        # Equal age-0 survival: age 1 holds 50/50; eggs 50*10 + 40*0.5*10.
        ({}, (700.0, 100.0 / 350.0)),
        # First adult age 2: eggs 200, pre-adult competition (50+50)*0.5.
        ({"new_adult_age": 2}, (250.0, 1.0)),
        # First adult age 0: age 0 of the profile is empty and adds nothing.
        ({"new_adult_age": 0}, (700.0, 100.0 / 350.0)),
        # First adult age == n_ages: no eggs, so no survival calibration.
        ({"new_adult_age": 3}, (0.0 + 100.0 * 0.5 + 75.0 * 0.2, 1.0)),
        # Unequal age-0 survival: split by (sf*c)/h and (sm*(1-c))/h.
        ({"survival_rates": np.array([[0.75, 0.5, 1.0], [0.25, 0.5, 1.0]]),
          "fertility": np.array([0.0, 1.0, 1.0]), "eggs_per_female": 2.0,
          "competition_weights": np.array([2.0, 0.0, 0.0])},
         (450.0, 100.0 / (225.0 * 0.5))),
        # h <= 0 (survival enters unclamped): the plain split K*c, (1-c)*K.
        ({"survival_rates": np.array([[0.5, 1.0, 1.0], [-1.5, 1.0, 1.0]]),
          "fertility": np.array([0.0, 1.0, 1.0]), "eggs_per_female": 1.0}, (100.0, 1.0)),
        # No age-0 survival at all: the plain split, w = 0, survival rate 1.
        ({"survival_rates": np.array([[0.0, 0.8, 0.9], [0.0, 0.7, 0.6]])}, (700.0, 1.0)),
        # Clamps: a reproduction rate of 1.7 counts as 1, negative fertility as 0.
        ({"reproduction_rates": np.array([5.0, 1.7, 1.0]),
          "fertility": np.array([3.0, -0.5, 0.5])}, (200.0, 100.0 / 100.0)),
        # Discrete generation: fertility is not read (NaN does not propagate).
        ({"discrete_generation": True, "fertility": np.array([np.nan] * 3)},
         (900.0, 100.0 / 450.0)),
        # A female share of 0.25 without sex chromosomes.
        ({"sex_ratio": 0.25}, (25.0 * 10 + 20.0 * 0.5 * 10, 100.0 / (350.0 * 0.5))),
    ],
)
def test_hand_computed(over, expected):
    assert flat(**base(**over)) == expected


def test_positional_call_matches_keywords():
    kw = base()
    assert flat(*kw.values()) == flat(**kw)


def test_sex_chromosomes_fix_the_share_at_one_half():
    with_chrom = [flat(**base(has_sex_chromosomes=True, sex_ratio=s,
                              survival_rates=np.array([[0.75, 0.5, 1.0], [0.25, 0.5, 1.0]])))
                  for s in (0.5, 0.3, 0.9)]
    assert with_chrom[0] == with_chrom[1] == with_chrom[2]
    assert flat(**base(has_sex_chromosomes=False, sex_ratio=0.3)) != flat(**base(sex_ratio=0.5))


@pytest.mark.parametrize("none_given", [None, -1.0, -0.5, -math.inf])
def test_negative_external_eggs_mean_none_given(none_given):
    assert flat(**base(external_expected_eggs=none_given)) == (700.0, 100.0 / 350.0)


def test_external_eggs_change_survival_only():
    assert flat(**base(external_expected_eggs=50.0)) == (700.0, 100.0 / 25.0)
    assert flat(**base(external_expected_eggs=0.0)) == (700.0, 1.0)
    # An int is taken through the float conversion.
    assert flat(**base(external_expected_eggs=50)) == (700.0, 100.0 / 25.0)


def test_declared_distribution_replaces_profile_and_capacity():
    declared = np.array([[7.0, 30.0, 10.0], [9.0, 20.0, 5.0]])
    # K' = 30 + 20; eggs 30*10 + 10*0.5*10; carrying_capacity is ignored.
    expected = (350.0, 50.0 / (350.0 * 0.5))
    assert flat(**base(declared_distribution=declared)) == expected
    assert flat(**base(declared_distribution=declared, carrying_capacity=1e9)) == expected
    # Pre-adult competition reads the declared profile too (age 1: 30 + 20).
    assert flat(**base(declared_distribution=declared, new_adult_age=2)) == (
        50.0 + 50.0 * 0.5, 50.0 / (50.0 * 0.5))


def test_declared_distribution_is_read_at_age_zero_when_adult():
    declared = np.array([[4.0, 30.0, 10.0], [9.0, 20.0, 5.0]])
    kw = base(declared_distribution=declared, new_adult_age=0,
              reproduction_rates=np.ones(3), fertility=np.ones(3))
    assert flat(**kw) == (440.0, 50.0 / (440.0 * 0.5))


@pytest.mark.parametrize("empty", [np.zeros((2, 0)), np.zeros((0, 3)), np.zeros((0, 0))])
def test_declared_distribution_without_elements_counts_as_not_given(empty):
    assert flat(**base(declared_distribution=empty)) == flat(**base())


def test_agrees_bit_for_bit_with_reference_port():
    rng = np.random.default_rng(20240611)
    for _ in range(400):
        A = int(rng.integers(2, 7))
        a = int(rng.integers(0, A + 1))
        sr = rng.uniform(-0.2, 1.3, size=(2, A))
        if rng.random() < 0.2:
            sr[1, 0] = sr[0, 0]
        rr = rng.uniform(-0.5, 1.5, size=A)
        fert = rng.uniform(-0.5, 1.5, size=A)
        cw = rng.uniform(0.0, 2.0, size=A)
        K = float(rng.uniform(0, 1e4))
        E = float(rng.uniform(0, 100))
        ratio = float(rng.uniform(0, 1))
        sex_chrom = bool(rng.random() < 0.3)
        discrete = bool(rng.random() < 0.3)
        declared = rng.uniform(0, 500, size=(2, A)) if rng.random() < 0.3 else None
        ext = float(rng.choice([-1.0, rng.uniform(0, 1000)]))
        got = flat(K, E, ratio, sr, rr, fert, cw, a, A, sex_chrom, discrete, declared, ext)
        c = 0.5 if sex_chrom else ratio
        want = reference(K, E, c, sr.ravel().tolist(), rr.tolist(), fert.tolist(), cw.tolist(),
                         None if declared is None else declared.ravel().tolist(), ext, a, A,
                         discrete)
        assert got == want


def test_nan_propagates_into_the_pair():
    comp, s = flat(**base(eggs_per_female=math.nan))
    assert math.isnan(comp)
    assert s == 1.0  # v > 0 is false for NaN


# ---------------------------------------------------------------------------
# Argument errors, in their order of precedence

def T(a, b):
    """The transpose of a C-ordered (a, b) array: right shape (b, a), wrong layout."""
    return np.arange(a * b, dtype=np.float64).reshape(a, b).T


@pytest.mark.parametrize(
    "over, exc, message",
    [
        # Conversions, in declaration order, with the argument prefix for TypeError.
        ({"carrying_capacity": "x", "survival_rates": [0.0]}, TypeError,
         "argument 'carrying_capacity': must be real number, not str"),
        ({"sex_ratio": None}, TypeError, "argument 'sex_ratio': must be real number, not NoneType"),
        ({"survival_rates": [[0.5] * 3] * 2}, TypeError,
         "argument 'survival_rates': 'list' object cannot be converted to 'ndarray[float64, ndim=2]'"),
        ({"survival_rates": np.zeros(6)}, TypeError,
         "argument 'survival_rates': 'ndarray' object cannot be converted to 'ndarray[float64, ndim=2]'"),
        ({"survival_rates": np.zeros((2, 3), dtype=np.float32)}, TypeError,
         "argument 'survival_rates': 'ndarray' object cannot be converted to 'ndarray[float64, ndim=2]'"),
        ({"fertility": np.zeros((1, 3))}, TypeError,
         "argument 'fertility': 'ndarray' object cannot be converted to 'ndarray[float64, ndim=1]'"),
        ({"new_adult_age": -1, "has_sex_chromosomes": 1}, OverflowError,
         "can't convert negative int to unsigned"),
        ({"has_sex_chromosomes": 1}, TypeError,
         "argument 'has_sex_chromosomes': 'int' object cannot be converted to 'bool'"),
        ({"declared_distribution": [[1.0] * 3] * 2}, TypeError,
         "argument 'declared_distribution': 'list' object cannot be converted to 'ndarray[float64, ndim=2]'"),
        ({"external_expected_eggs": "5"}, TypeError,
         "argument 'external_expected_eggs': must be real number, not str"),
        # Survival shape before the per-age lengths.
        ({"survival_rates": np.zeros((3, 3)), "fertility": np.zeros(2)}, ValueError,
         "survival_rates shape must be (2, 3), got [3, 3]"),
        ({"survival_rates": np.zeros((2, 4))}, ValueError,
         "survival_rates shape must be (2, 3), got [2, 4]"),
        # Lengths in order: reproduction_rates, fertility, competition_weights.
        ({"fertility": np.zeros(2), "reproduction_rates": np.zeros(4)}, ValueError,
         "reproduction_rates must have length 3, got 4"),
        ({"fertility": np.zeros(2), "competition_weights": np.zeros(0)}, ValueError,
         "fertility must have length 3, got 2"),
        ({"competition_weights": np.zeros(0)}, ValueError,
         "competition_weights must have length 3, got 0"),
        # Lengths before layout.
        ({"fertility": np.zeros(2), "survival_rates": T(3, 2)}, ValueError,
         "fertility must have length 3, got 2"),
        # Layout in order: survival, reproduction, fertility, competition.
        ({"survival_rates": T(3, 2), "fertility": np.zeros(6)[::2]}, ValueError,
         "survival_rates must be C-contiguous"),
        ({"survival_rates": np.asfortranarray(np.zeros((2, 3)))}, ValueError,
         "survival_rates must be C-contiguous"),
        ({"reproduction_rates": np.zeros(3)[::-1], "fertility": np.zeros(6)[::2]}, ValueError,
         "reproduction_rates must be C-contiguous"),
        ({"fertility": np.zeros(6)[::2]}, ValueError, "fertility must be C-contiguous"),
        ({"competition_weights": np.zeros(6)[::2]}, ValueError,
         "competition_weights must be C-contiguous"),
        # Layout before the declared distribution.
        ({"competition_weights": np.zeros(6)[::2], "declared_distribution": np.zeros((2, 4))},
         ValueError, "competition_weights must be C-contiguous"),
        ({"declared_distribution": np.zeros((2, 4))}, ValueError,
         "declared_distribution shape must be (2, 3), got [2, 4]"),
        ({"declared_distribution": np.zeros((1, 6))}, ValueError,
         "declared_distribution shape must be (2, 3), got [1, 6]"),
        ({"declared_distribution": T(3, 2)}, ValueError,
         "declared_distribution must be C-contiguous"),
    ],
)
def test_argument_errors(over, exc, message):
    with pytest.raises(exc) as info:
        flat(**base(**over))
    assert str(info.value) == message


def test_missing_and_unknown_arguments():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'discrete_generation'"):
        kw = base()
        del kw["discrete_generation"]
        flat(**kw)
    with pytest.raises(TypeError, match="unexpected keyword argument 'wf'"):
        flat(**base(wf=True))


def test_numpy_scalars_are_accepted():
    kw = base(carrying_capacity=np.float64(100.0), new_adult_age=np.int64(1), n_ages=np.uint64(3),
              has_sex_chromosomes=np.False_, discrete_generation=np.bool_(False))
    assert flat(**kw) == (700.0, 100.0 / 350.0)


def test_length_one_and_empty_axes_place_no_demand_on_strides():
    # Strided views of one element or none are contiguous: the layout checks
    # pass and the n_ages guard is what refuses these calls.
    one = np.zeros(3)[::3]
    assert one.strides == (24,)
    with pytest.raises(ValueError, match=r"^equilibrium calibration needs n_ages >= 2, got 1$"):
        flat(**base(n_ages=1, new_adult_age=1, survival_rates=np.ones((2, 1)),
                    reproduction_rates=one, fertility=one, competition_weights=one))
    none = np.zeros(4)[::2][:0]
    with pytest.raises(ValueError, match=r"^equilibrium calibration needs n_ages >= 2, got 0$"):
        flat(**base(n_ages=0, new_adult_age=0, survival_rates=np.zeros((2, 4))[:, 4:],
                    reproduction_rates=none, fertility=none, competition_weights=none))
    # A (2, 1) view with a gap between its rows is not.
    with pytest.raises(ValueError, match="^survival_rates must be C-contiguous$"):
        flat(**base(n_ages=1, new_adult_age=1, survival_rates=np.zeros((2, 3))[:, :1],
                    reproduction_rates=one, fertility=one, competition_weights=one))


# ---------------------------------------------------------------------------
# Guards: inputs the calculation cannot index, refused before computing

@pytest.mark.parametrize(
    "over, message",
    [
        ({"n_ages": 0, "new_adult_age": 0, "survival_rates": np.zeros((2, 0)),
          "reproduction_rates": np.zeros(0), "fertility": np.zeros(0),
          "competition_weights": np.zeros(0)},
         "equilibrium calibration needs n_ages >= 2, got 0"),
        ({"n_ages": 1, "new_adult_age": 0, "survival_rates": np.ones((2, 1)),
          "reproduction_rates": np.ones(1), "fertility": np.ones(1),
          "competition_weights": np.ones(1)},
         "equilibrium calibration needs n_ages >= 2, got 1"),
        ({"new_adult_age": 4}, "equilibrium calibration: new_adult_age 4 is outside [0, 3]"),
        ({"new_adult_age": 2**64 - 1},
         "equilibrium calibration: new_adult_age 18446744073709551615 is outside [0, 3]"),
    ],
)
def test_guards(over, message):
    with pytest.raises(ValueError) as info:
        flat(**base(**over))
    assert str(info.value) == message


def test_huge_n_ages_is_a_shape_error():
    with pytest.raises(ValueError, match=r"survival_rates shape must be \(2, 18446744073709551615\)"):
        flat(**base(n_ages=2**64 - 1))


def test_inputs_are_not_changed():
    kw = base(declared_distribution=np.array([[1.0, 30.0, 10.0], [1.0, 20.0, 5.0]]))
    before = {k: v.copy() for k, v in kw.items() if isinstance(v, np.ndarray)}
    flat(**kw)
    for k, v in before.items():
        assert np.array_equal(kw[k], v)


# ---------------------------------------------------------------------------
# Docstrings and signatures

def test_signatures_and_docstrings():
    assert str(inspect.signature(flat)) == (
        "(carrying_capacity, eggs_per_female, sex_ratio, survival_rates, reproduction_rates, "
        "fertility, competition_weights, new_adult_age, n_ages, has_sex_chromosomes, "
        "discrete_generation, declared_distribution=None, external_expected_eggs=None)")
    assert flat.__doc__.startswith("Flat-signature equilibrium metrics for the Python sync channel.")
    # The summary, then the two paragraphs on the parity with the Python
    # reference and on the two forwarded model facts, and nothing else.
    summary, parity, facts = flat.__doc__.split("\n\n")
    assert summary == "Flat-signature equilibrium metrics for the Python sync channel."
    assert "compute_equilibrium_metrics" in parity and "O(n_ages)" in parity
    assert facts.startswith("`has_sex_chromosomes` and `discrete_generation`")
    assert facts.endswith("this entry point only forwards them.")
    assert str(inspect.signature(core.equilibrium_metrics)) == "(blueprint, params)"
    doc = core.equilibrium_metrics.__doc__
    # The whole summary, the name of the Python reference included, is its
    # first line.
    first = doc.split("\n")[0]
    assert first.startswith("Python-exposed equilibrium-metric calibration")
    assert first.endswith("`compute_equilibrium_metrics`.")
    assert "The frozen blueprint (dimensions)." in doc
    assert "Current runtime parameters." in doc
    assert "(expected_competition_strength, expected_survival_rate)" in doc


# ---------------------------------------------------------------------------
# From the contract objects: equilibrium_metrics(blueprint, params)

from conftest import BLUEPRINT_ATTRIBUTES, ECOLOGY_ATTRIBUTES, ReadLog  # noqa: E402

metrics = core.equilibrium_metrics


def setting(obj, **attrs):
    """`obj` with attributes replaced after it was built (so that a dimension
    can disagree with the arrays the factory sized for it)."""
    for key, value in attrs.items():
        setattr(obj, key, value)
    return obj


def flat_of(bp, p):
    """The flat call with the values the contract objects hold."""
    A = bp.n_ages
    declared = p.equilibrium_distribution
    return flat(p.carrying_capacity, p.eggs_per_female, p.sex_ratio,
                np.asarray(p.survival_rates).reshape(2, A), p.reproduction_rates, p.fertility,
                p.competition_weights, bp.new_adult_age, A, bp.has_sex_chromosomes,
                bp.discrete_generation, declared.reshape(2, A) if declared.size else None,
                p.external_expected_eggs)


def test_contract_default_model(blueprint, params):
    # K 1000, E 50, all survival 0.9: ages 1 and 2 hold 500 and 450 females.
    assert metrics(blueprint, params) == (47500.0, 1000.0 / (47500.0 * 0.9))


@pytest.mark.parametrize(
    "bp_over, p_over",
    [
        ({}, {}),
        ({"has_sex_chromosomes": True}, {"sex_ratio": 0.2}),
        ({}, {"sex_ratio": 0.2, "survival_rates": np.array([[0.6, 0.9, 0.8], [0.3, 0.7, 0.5]])}),
        ({"new_adult_age": 2, "adult_ages": np.array([2], dtype=np.int64)},
         {"competition_weights": np.array([1.0, 0.25, 0.5])}),
        ({"discrete_generation": True}, {"fertility": np.array([np.nan, -1.0, 2.0])}),
        ({}, {"external_expected_eggs": 120.0}),
        ({}, {"equilibrium_distribution": np.array([[0.0, 30.0, 10.0], [0.0, 20.0, 5.0]])}),
        ({}, {"reproduction_rates": np.array([0.0, 1.7, 0.4]), "fertility": np.array([0.0, -0.5, 0.9])}),
    ],
)
def test_contract_matches_flat(make_blueprint, make_params, bp_over, p_over):
    bp = make_blueprint(**bp_over)
    p = make_params(**p_over)
    assert metrics(bp, p) == flat_of(bp, p)


def test_declared_distribution_from_params(make_blueprint, make_params):
    p = make_params(equilibrium_distribution=np.array([[0.0, 30.0, 10.0], [0.0, 20.0, 5.0]]),
                    carrying_capacity=1e9)
    # K' = 50; eggs 30*50 + 10*50.
    assert metrics(make_blueprint(), p) == (2000.0, 50.0 / (2000.0 * 0.9))


def test_blueprint_is_not_validated(make_blueprint, params):
    bp = make_blueprint(ztype_names=["only one"], n_demes=5,
                        adult_ages=np.array([7, 8], dtype=np.int64))
    assert metrics(bp, params) == metrics(make_blueprint(), params)


def test_params_columns_are_not_validated_beyond_the_calibration(blueprint, make_params):
    # Values and columns the calibration does not read are taken as they stand.
    p = make_params(low_density_growth_rate=0.0, growth_mode=99, mating_rates=np.zeros(1),
                    sperm_displacement_rate=-5.0, migration_rate=np.zeros(7))
    assert metrics(blueprint, p) == metrics(blueprint, make_params())


def test_genetics_tensors_are_not_read(blueprint, make_params):
    p = make_params()
    del p.viability_fitness, p.meiosis_map
    assert metrics(blueprint, p) == (47500.0, 1000.0 / (47500.0 * 0.9))


def test_attribute_read_order(blueprint, params):
    bp_log, p_log = ReadLog(blueprint), ReadLog(params)
    metrics(bp_log, p_log)
    assert bp_log.names == BLUEPRINT_ATTRIBUTES
    assert p_log.names == ECOLOGY_ATTRIBUTES


@pytest.mark.parametrize("name", ["adult_ages", "n_gtypes", "has_sex_chromosomes",
                                  "initial_sperm_storage", "migration_weights"])
def test_failing_blueprint_read_stops_everything(blueprint, params, name):
    bp_log, p_log = ReadLog(blueprint, raise_on=name), ReadLog(params)
    with pytest.raises(LookupError, match=f"^refused read of {name}$"):
        metrics(bp_log, p_log)
    assert bp_log.names == BLUEPRINT_ATTRIBUTES[:BLUEPRINT_ATTRIBUTES.index(name) + 1]
    assert p_log.names == []


@pytest.mark.parametrize("name", ["survival_rates", "equilibrium_distribution", "sex_ratio",
                                  "growth_mode", "migration_rate", "custom_slots"])
def test_failing_params_read_stops_the_import(blueprint, params, name):
    p_log = ReadLog(params, raise_on=name, error=KeyError(name))
    with pytest.raises(KeyError):
        metrics(blueprint, p_log)
    assert p_log.names == ECOLOGY_ATTRIBUTES[:ECOLOGY_ATTRIBUTES.index(name) + 1]


@pytest.mark.parametrize("name", ["n_glabs", "n_sexes", "migration_indptr"])
def test_missing_blueprint_attribute(make_blueprint, params, name):
    bp = make_blueprint()
    delattr(bp, name)
    with pytest.raises(AttributeError, match=name):
        metrics(bp, params)


@pytest.mark.parametrize("name", ["mating_rates", "sperm_displacement_rate", "custom_slots"])
def test_missing_params_attribute(blueprint, make_params, name):
    p = make_params()
    delattr(p, name)
    with pytest.raises(AttributeError, match=name):
        metrics(blueprint, p)


def test_blueprint_error_comes_before_params_error(make_blueprint, make_params):
    bp, p = make_blueprint(), make_params()
    del bp.n_demes, p.survival_rates
    with pytest.raises(AttributeError, match="n_demes"):
        metrics(bp, p)


DEFAULT_PAIR = (47500.0, 1000.0 / (47500.0 * 0.9))


@pytest.mark.parametrize(
    "target, over",
    [
        ("params", {"carrying_capacity": 1000}),                  # int through float conversion
        ("params", {"eggs_per_female": np.float64(50.0)}),
        ("params", {"eggs_per_female": np.array(50.0)}),          # 0-d array converts
        ("params", {"sex_ratio": np.float32(0.5)}),
        ("params", {"growth_mode": np.array([1])}),               # item() of a 1-element array
        ("params", {"growth_mode": True}),
        ("params", {"survival_rates": np.full((1, 2, 3), 0.9)}),  # any ndim, read flat
        ("params", {"survival_rates": np.asfortranarray(np.full((2, 3), 0.9))}),
        ("params", {"reproduction_rates": np.array([0.0, 1.0, 1.0], dtype=">f8").astype("=f8")}),
        ("blueprint", {"n_ages": np.int64(3)}),
        ("blueprint", {"new_adult_age": np.array([1], dtype=np.int64)}),
        ("blueprint", {"has_sex_chromosomes": np.False_}),
        ("blueprint", {"ztype_names": ("WW", "WD")}),
    ],
)
def test_reader_coercions(make_blueprint, make_params, target, over):
    bp = setting(make_blueprint(), **over) if target == "blueprint" else make_blueprint()
    p = setting(make_params(), **over) if target == "params" else make_params()
    assert metrics(bp, p) == DEFAULT_PAIR


def test_fortran_ordered_survival_is_read_in_row_major_order(blueprint, make_params):
    rows = np.array([[0.6, 0.9, 0.8], [0.3, 0.7, 0.5]])
    assert (metrics(blueprint, make_params(survival_rates=np.asfortranarray(rows)))
            == metrics(blueprint, make_params(survival_rates=rows)))


@pytest.mark.parametrize(
    "target, over, exc, message",
    [
        ("params", {"carrying_capacity": None}, AttributeError, "item"),
        ("params", {"growth_mode": 1.0}, AttributeError, "item"),
        ("params", {"growth_mode": np.float64(1.0)}, TypeError, None),
        ("params", {"growth_mode": 2**63}, AttributeError, "item"),
        ("params", {"survival_rates": np.full((2, 3), 0.9, dtype=np.float32)}, TypeError, None),
        ("params", {"survival_rates": [[0.9] * 3] * 2}, TypeError, None),
        ("params", {"survival_rates": np.full((2, 6), 0.9)[:, ::2]}, TypeError,
         "^The given array is not contiguous$"),
        ("params", {"custom_slots": []}, TypeError, None),
        ("blueprint", {"n_ages": 3.0}, AttributeError, "item"),
        ("blueprint", {"has_sex_chromosomes": 1}, TypeError, None),
        ("blueprint", {"adult_ages": np.array([1, 2], dtype=np.int32)}, TypeError, None),
        ("blueprint", {"ztype_names": "WW"}, TypeError, None),
    ],
)
def test_reader_refusals(make_blueprint, make_params, target, over, exc, message):
    bp = setting(make_blueprint(), **over) if target == "blueprint" else make_blueprint()
    p = setting(make_params(), **over) if target == "params" else make_params()
    with pytest.raises(exc) as info:
        metrics(bp, p)
    if message:
        assert info.match(message)


# Inputs that would make the calibration read outside the contract's arrays.
@pytest.mark.parametrize(
    "bp_over, p_over, message",
    [
        ({"n_ages": 1}, {}, "equilibrium calibration needs n_ages >= 2, got 1"),
        ({"n_ages": 0}, {}, "equilibrium calibration needs n_ages >= 2, got 0"),
        ({"n_ages": -3}, {}, "equilibrium calibration needs n_ages >= 2, got -3"),
        ({"new_adult_age": 4}, {}, "equilibrium calibration: new_adult_age 4 is outside [0, 3]"),
        ({"new_adult_age": -1}, {}, "equilibrium calibration: new_adult_age -1 is outside [0, 3]"),
        ({}, {"survival_rates": np.full(5, 0.9)},
         "equilibrium calibration: survival_rates holds 5 values, deme 0 needs 6"),
        ({}, {"reproduction_rates": np.ones(2)},
         "equilibrium calibration: reproduction_rates holds 2 values, deme 0 needs 3"),
        ({}, {"fertility": np.zeros(0)},
         "equilibrium calibration: fertility holds 0 values, deme 0 needs 3"),
        ({}, {"competition_weights": np.ones(1)},
         "equilibrium calibration: competition_weights holds 1 values, deme 0 needs 3"),
        ({}, {"equilibrium_distribution": np.ones(3)},
         "equilibrium calibration: equilibrium_distribution holds 3 values, deme 0 needs 6"),
        ({"n_ages": 2**40}, {},
         "equilibrium calibration: survival_rates holds 6 values, deme 0 needs 2199023255552"),
        ({"n_ages": 2**62}, {},
         "equilibrium calibration: survival_rates holds 6 values, deme 0 needs 9223372036854775808"),
    ],
)
def test_contract_guards(make_blueprint, make_params, bp_over, p_over, message):
    with pytest.raises(ValueError) as info:
        metrics(setting(make_blueprint(), **bp_over), setting(make_params(), **p_over))
    assert str(info.value) == message


def test_discrete_model_does_not_need_fertility(make_blueprint, make_params):
    bp = make_blueprint(discrete_generation=True)
    short = metrics(bp, make_params(fertility=np.zeros(0)))
    assert short == metrics(bp, make_params())
    assert short == (47500.0, 1000.0 / (47500.0 * 0.9))


# ---------------------------------------------------------------------------
# Arrays relaid by a later argument's conversion


def eq_args(survival, reproduction, new_adult_age=1, n_ages=3):
    return (100.0, 10.0, 0.5, survival, reproduction, np.ones(3), np.ones(3),
            new_adult_age, n_ages, False, False)


def fresh_survival():
    return np.array([[0.9, 0.8, 0.7], [0.85, 0.75, 0.65]])


LATER_CHANGES = {
    "shape": lambda arr: set_layout(arr, shape=(6,)),
    "shape with ones": lambda arr: set_layout(arr, shape=(1,) * 8 + (6,)),
    "strides": lambda arr: set_layout(arr, strides=(0, 0)),
    "dtype": lambda arr: set_layout(arr, dtype=np.float32),
    "resize": lambda arr: resize(arr),
}


@pytest.mark.parametrize("change", sorted(LATER_CHANGES))
def test_equilibrium_refuses_an_array_changed_by_a_later_argument(change):
    expected = core.equilibrium_metrics_flat(*eq_args(fresh_survival(), np.ones(3)))
    survival = fresh_survival()
    hooked = eq_args(survival, np.ones(3),
                     new_adult_age=ConversionHook(LATER_CHANGES[change](survival), 1))
    with pytest.raises(ValueError, match=changed_array("survival_rates")):
        core.equilibrium_metrics_flat(*hooked)
    assert core.equilibrium_metrics_flat(*eq_args(fresh_survival(), np.ones(3))) == expected


def test_equilibrium_declared_distribution_reshaped_by_external_eggs():
    declared = np.full((2, 3), 0.1)
    with pytest.raises(ValueError, match=changed_array("declared_distribution")):
        core.equilibrium_metrics_flat(*eq_args(fresh_survival(), np.ones(3)), declared,
                                      ConversionHook(set_layout(declared, shape=(6,)), 2.0))



"""HeterogeneousSpatialEngineSession: construction, the spatial tick, stacked
state exchange and the ecology columns snapshot."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _vessa_core as core
from conftest import (GENETICS_ATTRIBUTES, SCALAR_COLUMNS, TENSOR_COLUMNS, OnRead, _blueprint,
                      _build_program, _params, _spatial, _spatial_blueprint, changed_array,
                      ecology_columns_from, genetics_of, resize, ring_graph, set_layout)

Spatial = core.HeterogeneousSpatialEngineSession


def args_of(n_demes=3, **over):
    """Positional constructor inputs of the default 3-deme session."""
    params = _params()
    bp = over.pop("blueprint", None) or _spatial_blueprint(n_demes)
    shaped = bp if hasattr(bp, "n_ages") else _spatial_blueprint(n_demes)
    A, Z = shaped.n_ages, shaped.n_ztypes
    inputs = dict(
        blueprint=bp,
        ecology_columns=ecology_columns_from(params, shaped.n_demes),
        tensor_bank=[genetics_of(params)],
        deme_variant_ids=np.zeros(n_demes, dtype=np.int64),
        individual_count_all=np.zeros((n_demes, 2, A, Z)) + shaped.initial_individual_count,
        sperm_storage_all=np.zeros((n_demes, A, Z, Z)),
        tick=0,
    )
    inputs.update(over)
    return inputs


def build(**over):
    kw = args_of(**over)
    return Spatial(*[kw.pop(k) for k in list(kw)[:7]], **kw)


# ---------------------------------------------------------------------------
# Construction


def test_class_docstring_and_signature():
    assert Spatial.__text_signature__ == (
        "(blueprint, ecology_columns, tensor_bank, deme_variant_ids, individual_count_all, "
        "sperm_storage_all, tick, model=..., stay_after_send=False, seed=0)")
    assert Spatial.__doc__.startswith("A session for heterogeneous spatial multi-deme runs.")
    assert "seed ^ deme" in Spatial.__doc__
    assert Spatial.run_tick.__text_signature__ == "($self)"
    assert Spatial.set_state.__text_signature__ == (
        "($self, individual_count_all, sperm_storage_all, tick)")
    assert Spatial.ecology_columns_snapshot.__doc__.splitlines()[0] == (
        "Export the current ecology columns for Python-side rollback.")


def test_registered_in_order():
    assert core.__all__.index("HeterogeneousSpatialEngineSession") == 5
    assert core.__all__[4:7] == ["DiscreteEngineSession", "HeterogeneousSpatialEngineSession",
                                 "equilibrium_metrics"]


def test_fresh_session_state():
    s = build(tick=7)
    assert s.current_tick() == 7
    assert s.execution_state() == ("Ready", 0)
    tick, ind, sperm = s.state_snapshot()
    assert tick == 7 and ind.shape == (3 * 2 * 3 * 2,) and sperm.shape == (3 * 3 * 2 * 2,)
    np.testing.assert_array_equal(ind, np.tile(_blueprint().initial_individual_count.ravel(), 3))


def test_negative_tick_comes_before_reading_the_blueprint():
    with pytest.raises(ValueError, match="^state tick must be nonnegative$"):
        build(tick=-1, blueprint=object())


def test_blueprint_errors_pass_unchanged():
    with pytest.raises(AttributeError):
        build(blueprint=object())
    bad = _spatial_blueprint(3)
    bad.migration_indptr = np.array([0, 1, 1, 0], dtype=np.int64)
    with pytest.raises(ValueError, match=r"^Blueprint.migration_indptr must be non-decreasing"):
        build(blueprint=bad)


@pytest.mark.parametrize("columns, exc, message", [
    ([], TypeError, "'list' object cannot be converted to 'dict'"),
    ({1: np.zeros(2)}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"sex_ratio": np.full(3, 0.5)}, ValueError,
     "ecology column sex_ratio: expected 2 entries, got 3"),
    ({"survival_rates": np.full(3, 0.5)}, ValueError,
     "ecology column survival_rates: length 3 is not a multiple of 2 demes"),
    ({"custom_slots": np.zeros(2)}, KeyError, "'unknown ecology column custom_slots'"),
    ({"custom_slots": {}}, TypeError, "cannot be converted to"),
    ({"growth_mode": np.zeros(2)}, TypeError, "cannot be converted to"),
    ({"sex_ratio": np.zeros((2, 2))[:, 0]}, TypeError, "^The given array is not contiguous$"),
    ({"equilibrium_declared": np.array([0, 2])}, ValueError,
     "equilibrium_declared must contain 0 or 1"),
    ({"equilibrium_declared": np.array([-1, 0])}, ValueError,
     "equilibrium_declared must contain 0 or 1"),
    ({"equilibrium_declared": np.array([1, 0])}, ValueError,
     "equilibrium declaration presence does not match its columns"),
    ({}, ValueError, "low_density_growth_rate must be finite and at least 1.0"),
])
def test_ecology_column_errors(columns, exc, message):
    bp = _spatial_blueprint(2)
    with pytest.raises(exc, match=message) as info:
        build(n_demes=2, blueprint=bp, ecology_columns=columns)
    if exc is KeyError:
        assert str(info.value) == message


def test_ecology_first_offending_key_wins():
    cols = {"sex_ratio": np.zeros(5), "fertility": np.zeros(5)}
    with pytest.raises(ValueError, match="sex_ratio"):
        build(ecology_columns=cols)
    cols = {"fertility": np.zeros(5), "sex_ratio": np.zeros(5)}
    with pytest.raises(ValueError, match="fertility"):
        build(ecology_columns=cols)


def test_tensor_column_with_wrong_per_deme_extent_fails_in_validation():
    bp = _spatial_blueprint(2)
    cols = {"low_density_growth_rate": np.full(2, 2.0), "survival_rates": np.full(4, 0.5)}
    with pytest.raises(ValueError, match=r"^Params.survival_rates: expected 12 elements, got 4$"):
        build(n_demes=2, blueprint=bp, ecology_columns=cols)


def test_minimal_columns_take_defaults():
    bp = _spatial_blueprint(2)
    cols = {"low_density_growth_rate": np.full(2, 2.0), "survival_rates": np.full(12, 0.5),
            "mating_rates": np.ones(12), "reproduction_rates": np.ones(6),
            "fertility": np.ones(6), "competition_weights": np.ones(6)}
    s = build(n_demes=2, blueprint=bp, ecology_columns=cols)
    snap = dict(s.ecology_columns_snapshot())
    expected = {"carrying_capacity": 0.0, "eggs_per_female": 0.0, "sex_ratio": 0.5,
                "sperm_displacement_rate": 0.0, "external_expected_eggs": -1.0}
    for name, value in expected.items():
        np.testing.assert_array_equal(snap[name], [value, value])
    np.testing.assert_array_equal(snap["growth_mode"], [0, 0])
    assert snap["growth_mode"].dtype == np.int64
    np.testing.assert_array_equal(snap["equilibrium_declared"], [0, 0])
    assert snap["equilibrium_distribution"].size == 0 and snap["migration_rate"].size == 0


def test_shaped_column_arrays_and_unchecked_values():
    cols = ecology_columns_from(_params(), 3)
    cols["carrying_capacity"] = np.array([[1.0], [2.0], [3.0]])
    cols["growth_mode"] = np.array([9, 0, -4], dtype=np.int64)
    cols["migration_rate"] = np.zeros(0)
    s = build(ecology_columns=cols)
    snap = dict(s.ecology_columns_snapshot())
    np.testing.assert_array_equal(snap["carrying_capacity"], [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(snap["growth_mode"], [9, 0, -4])
    assert snap["migration_rate"].size == 0


@pytest.mark.parametrize("order", ["dist_first", "declared_first"])
def test_explicit_declaration_wins_whatever_the_order(order):
    cols = ecology_columns_from(_params(), 3)
    dist = np.arange(18, dtype=np.float64)
    if order == "dist_first":
        cols["equilibrium_distribution"] = dist
        cols["equilibrium_declared"] = np.array([0, 1, 0])
    else:
        cols = {"equilibrium_declared": np.array([0, 1, 0]), **cols,
                "equilibrium_distribution": dist}
    snap = dict(build(ecology_columns=cols).ecology_columns_snapshot())
    np.testing.assert_array_equal(snap["equilibrium_declared"], [0, 1, 0])
    np.testing.assert_array_equal(snap["equilibrium_distribution"], dist)
    cols = ecology_columns_from(_params(), 3)
    cols["equilibrium_distribution"] = dist
    snap = dict(build(ecology_columns=cols).ecology_columns_snapshot())
    np.testing.assert_array_equal(snap["equilibrium_declared"], [1, 1, 1])


def test_duplicate_column_from_a_dict_subclass():
    class Twice(dict):
        pass

    cols = Twice(ecology_columns_from(_params(), 3))
    s = build(ecology_columns=cols)
    assert s.current_tick() == 0


def variant(**over):
    g = genetics_of(_params())
    g.update(over)
    return g


@pytest.mark.parametrize("bank, exc, message", [
    ([], ValueError, "^tensor_bank must contain at least one genetics variant$"),
    (5, TypeError, "not iterable"),
    ([[1, 2]], TypeError, "'list' object cannot be converted to 'dict'"),
    ([{"viability": np.ones(12)}], KeyError, "unknown genetics tensor viability"),
    ([{"viability_fitness": [1.0] * 12}], TypeError, "cannot be converted to"),
    ([{"viability_fitness": np.ones((12, 2))[:, 0]}], TypeError,
     "^The given array is not contiguous$"),
    ([{k: v for k, v in variant().items() if k != "meiosis_map"}], ValueError,
     "^genetics meiosis_map: expected 8 elements, got 0$"),
    ([variant(), variant(offspring_tensor=np.ones(7))], ValueError,
     "^genetics offspring_tensor: expected 8 elements, got 7$"),
])
def test_tensor_bank_errors(bank, exc, message):
    with pytest.raises(exc, match=message):
        build(tensor_bank=bank)


def test_tensor_bank_any_iterable_and_shaped_arrays():
    s = build(tensor_bank=(variant(viability_fitness=np.ones((2, 3, 2))) for _ in range(2)),
              deme_variant_ids=np.array([1, 0, 1]))
    assert s.current_tick() == 0


@pytest.mark.parametrize("ids, message", [
    ([0, 1, 0], "deme 1 variant id 1 out of range for a bank of 1 entries"),
    ([-1, 0, 0], "deme 0 variant id 18446744073709551615 out of range for a bank of 1 entries"),
])
def test_variant_id_out_of_range(ids, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        build(deme_variant_ids=np.array(ids, dtype=np.int64))


def test_variant_ids_not_contiguous_is_a_value_error():
    with pytest.raises(ValueError, match="^The given array is not contiguous$"):
        build(deme_variant_ids=np.zeros(6, dtype=np.int64)[::2])


@pytest.mark.parametrize("model", ["Age_Structured", "", "wf"])
def test_unknown_model(model):
    with pytest.raises(ValueError) as info:
        build(model=model)
    assert str(info.value) == (
        f'unknown spatial model {model} (expected "age_structured" or "discrete_generation")')


@pytest.mark.parametrize("name", ["model", "stay_after_send", "seed"])
def test_none_is_refused_for_defaults(name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        build(**{name: None})


@pytest.mark.parametrize("name, value", [
    ("deme_variant_ids", np.zeros(3)), ("deme_variant_ids", [0, 0, 0]),
    ("individual_count_all", np.zeros((3, 2, 3))), ("sperm_storage_all", np.zeros((3, 3, 2, 2),
                                                                                  dtype=np.int64)),
    ("tick", 1.5), ("seed", -1),
])
def test_argument_conversion_errors(name, value):
    exc = OverflowError if name == "seed" else TypeError
    with pytest.raises(exc) as info:
        build(**{name: value})
    if exc is TypeError:
        assert str(info.value).startswith(f"argument '{name}': ")


def _bank_running(action):
    """The one-variant bank as a generator that runs `action` before its item."""
    action()
    yield genetics_of(_params())


@pytest.mark.parametrize("name", ["deme_variant_ids", "individual_count_all",
                                  "sperm_storage_all"])
@pytest.mark.parametrize("when", ["bank", "blueprint"])
@pytest.mark.parametrize("change", ["resize", "dtype"])
def test_arrays_changed_by_the_blueprint_or_the_bank_are_refused(name, when, change):
    # The arrays are converted first and read only after the blueprint's
    # attribute reads and the bank's iteration, which may free or retype them.
    kw = args_of()
    arr = kw[name]
    if change == "resize":
        action = resize(arr, 4096)
    else:
        action = set_layout(arr, dtype=np.float64 if arr.dtype == np.int64 else np.int64)
    if when == "bank":
        kw["tensor_bank"] = _bank_running(action)
    else:
        kw["blueprint"] = OnRead(kw["blueprint"], "n_demes", action)
    with pytest.raises(ValueError, match=changed_array(name)):
        Spatial(*[kw.pop(k) for k in list(kw)[:7]], **kw)


def test_state_shape_and_value_errors():
    with pytest.raises(ValueError) as info:
        build(individual_count_all=np.zeros((2, 2, 3, 2)))
    assert str(info.value) == "individual_count_all must have shape (3, 2, 3, 2), got [2, 2, 3, 2]"
    with pytest.raises(ValueError) as info:
        build(sperm_storage_all=np.zeros((3, 3, 2)).reshape(3, 3, 2, 1))
    assert str(info.value) == "sperm_storage_all must have shape (3, 3, 2, 2), got [3, 3, 2, 1]"
    for bad in (np.nan, -1.0, np.inf):
        ind = np.ones((3, 2, 3, 2))
        ind[2, 1, 0, 1] = bad
        with pytest.raises(ValueError, match="^individual_count_all must contain finite "
                                             "nonnegative values$"):
            build(individual_count_all=ind)
    sperm = np.zeros((3, 3, 2, 2))
    sperm[0, 0, 0, 0] = -2.0
    with pytest.raises(ValueError, match="^sperm_storage_all must contain finite nonnegative"):
        build(sperm_storage_all=sperm)
    strided = np.zeros((3, 2, 3, 4))[..., ::2]
    with pytest.raises(ValueError, match="^The given array is not contiguous$"):
        build(individual_count_all=strided)
    build(individual_count_all=np.full((3, 2, 3, 2), -0.0))


def test_fortran_ordered_state_is_read_in_logical_order():
    ind = np.arange(36, dtype=np.float64).reshape(3, 2, 3, 2)
    sperm = np.arange(36, dtype=np.float64).reshape(3, 3, 2, 2)
    a = build(individual_count_all=ind, sperm_storage_all=sperm)
    b = build(individual_count_all=np.asfortranarray(ind),
              sperm_storage_all=np.asfortranarray(sperm))
    for x, y in zip(a.state_snapshot(), b.state_snapshot()):
        np.testing.assert_array_equal(x, y)
    np.testing.assert_array_equal(b.state_snapshot()[1], ind.ravel())


def test_dimension_checks_after_the_state():
    bp = _spatial_blueprint(3, n_ages=3)
    with pytest.raises(ValueError, match=r"^discrete blueprint must have n_ages == 2, got 3$"):
        build(blueprint=bp, model="discrete_generation")
    # The state shapes are tested against A = 3 first.
    with pytest.raises(ValueError, match="individual_count_all must have shape"):
        build(blueprint=bp, model="discrete_generation",
              individual_count_all=np.zeros((3, 2, 2, 2)))
    with pytest.raises(ValueError) as info:
        build(blueprint=_spatial_blueprint(3, new_adult_age=0))
    assert str(info.value) == "new_adult_age must be in [1, 3], got 0"
    with pytest.raises(ValueError) as info:
        build(blueprint=_spatial_blueprint(3, new_adult_age=4))
    assert str(info.value) == "new_adult_age must be in [1, 3], got 4"


def test_stream_seeding_follows_seed_xor_deme():
    # Deme d of seed s draws like deme 0 of seed s ^ d: with identical demes and
    # integer sampling, deme 2 of seed 5 equals deme 0 of seed 7.
    bp = _spatial_blueprint(3, stochastic=True)
    a = build(blueprint=bp, seed=5)
    b = build(blueprint=bp, seed=7)
    a.run_tick()
    b.run_tick()
    assert a.state_snapshot_deme(2)[1].tolist() == b.state_snapshot_deme(0)[1].tolist()
    assert a.state_snapshot_deme(0)[1].tolist() != a.state_snapshot_deme(2)[1].tolist()


def test_stay_after_send_changes_nothing():
    bp = _spatial_blueprint(3, ring_graph(3), stochastic=True)
    cols = ecology_columns_from(_params(), 3)
    cols["migration_rate"] = np.full(18, 0.2)
    a = build(blueprint=bp, ecology_columns=cols, stay_after_send=True, seed=3)
    b = build(blueprint=bp, ecology_columns=cols, stay_after_send=False, seed=3)
    for _ in range(3):
        a.run_tick()
        b.run_tick()
    np.testing.assert_array_equal(a.state_snapshot()[1], b.state_snapshot()[1])


def test_zero_demes_build_and_every_tick_fails():
    bp = _spatial_blueprint(0)
    s = build(n_demes=0, blueprint=bp, ecology_columns={})
    snap = s.ecology_columns_snapshot()
    assert len(snap) == 15 and all(arr.size == 0 for _, arr in snap)
    with pytest.raises(RuntimeError, match="^heterogeneous spatial run requires at least one deme$"):
        s.run_tick()
    assert s.execution_state() == ("Failed", 0)


# ---------------------------------------------------------------------------
# The tick: equal to independent population sessions without migration


def engine_for(params, bp, seed):
    one = _blueprint(**{k: getattr(bp, k) for k in ("stochastic", "continuous_sampling")})
    return core.EngineSession(one, params, seed)


@pytest.mark.parametrize("mode", ["expected", "integer", "continuous"])
def test_each_deme_evolves_like_a_population_session(mode):
    flags = dict(stochastic=mode != "expected", continuous_sampling=mode == "continuous")
    params = _params()
    seed = 11
    s = _spatial(4, params=params, bp_kwargs=flags, seed=seed)
    engines = [engine_for(params, _blueprint(**flags), seed ^ d) for d in range(4)]
    for t in range(5):
        assert s.run_tick() == t + 1
        for e in engines:
            assert e.tick(0) == 0
    for d, e in enumerate(engines):
        tick, ind, sperm = s.state_snapshot_deme(d)
        _, e_ind, e_sperm = e.state_snapshot()
        assert tick == 5
        assert ind.tobytes() == e_ind.tobytes(), d
        assert sperm.tobytes() == e_sperm.tobytes(), d
        assert s.counts(d) == e.counts()


def unequal_demes(n_ages, n=4, seed=5):
    """Per-deme Params that differ in every ecology field and in their genetics
    (two of the demes with a declared equilibrium), the ecology columns and the
    one-variant-per-deme bank they make, and a start state."""
    rng = np.random.default_rng(seed)
    A = n_ages
    per = []
    for d in range(n):
        per.append(_params(
            n_ages=A,
            carrying_capacity=[300.0, 1000.0, 5000.0, 80.0][d],
            eggs_per_female=[20.0, 50.0, 80.0, 35.0][d], sex_ratio=[0.5, 0.4, 0.6, 0.55][d],
            sperm_displacement_rate=[0.05, 0.2, 0.0, 0.5][d],
            low_density_growth_rate=[2.0, 1.5, 3.0, 6.0][d], growth_mode=[1, 2, 3, 4][d],
            external_expected_eggs=[-1.0, -1.0, 40.0, -1.0][d],
            survival_rates=rng.uniform(0.5, 1.0, (2, A)), mating_rates=rng.uniform(0.5, 1.0, (2, A)),
            reproduction_rates=np.r_[0.0, rng.uniform(0.5, 1.0, A - 1)],
            fertility=np.r_[0.0, rng.uniform(0.5, 1.0, A - 1)],
            competition_weights=rng.uniform(0.5, 1.5, A),
            equilibrium_distribution=rng.uniform(10.0, 100.0, (2, A)) if d in (1, 3)
            else np.zeros(0),
            fecundity_fitness=rng.uniform(0.5, 1.0, (2, 2)),
            viability_fitness=rng.uniform(0.5, 1.0, (2, A, 2))))
    cols = {name: np.array([float(getattr(p, name)) for p in per]) for name in SCALAR_COLUMNS}
    cols["growth_mode"] = np.array([p.growth_mode for p in per], dtype=np.int64)
    for name in TENSOR_COLUMNS:
        cols[name] = np.concatenate([np.ravel(getattr(p, name)) for p in per])
    cols["equilibrium_distribution"] = np.concatenate(
        [np.ravel(p.equilibrium_distribution) if p.equilibrium_distribution.size
         else np.zeros(2 * A) for p in per])
    cols["equilibrium_declared"] = np.array([int(p.equilibrium_distribution.size > 0)
                                             for p in per], dtype=np.int64)
    ind = rng.uniform(0.0, 200.0, (n, 2, A, 2))
    return per, cols, [genetics_of(p) for p in per], ind


# A hook that selects no deme: the demes take the context path with no effect.
NO_DEME = _build_program(_build_program.hook("early", _build_program.op("scale", 0.0),
                                             selector="list", demes=[99]))


@pytest.mark.parametrize("path", ["hook_free", "context"])
@pytest.mark.parametrize("mode", ["expected", "integer", "continuous"])
def test_unequal_demes_each_read_their_own_parameters(mode, path):
    # Every deme on its own ecology entries and its own variant evolves like
    # a population session built from that deme's parameters (seed ^ deme).
    flags = dict(stochastic=mode != "expected", continuous_sampling=mode == "continuous")
    per, cols, bank, ind = unequal_demes(3)
    sperm = ind[:, 0, :, :, None] * np.full((4, 3, 2, 2), 0.2)
    s = _spatial(4, columns=cols, bank=bank, ids=np.arange(4, dtype=np.int64), ind=ind,
                 sperm=sperm, bp_kwargs=flags, seed=3)
    if path == "context":
        s.set_hook_program(NO_DEME)
    engines = []
    for d in range(4):
        e = core.EngineSession(_blueprint(**flags), per[d], 3 ^ d)
        e.set_state(ind[d].ravel(), sperm[d].ravel(), 0)
        engines.append(e)
    for t in range(4):
        assert s.run_tick() == t + 1
        for e in engines:
            assert e.tick(0) == 0
    for d, e in enumerate(engines):
        _, e_ind, e_sperm = e.state_snapshot()
        _, ind_d, sperm_d = s.state_snapshot_deme(d)
        assert ind_d.tobytes() == e_ind.tobytes(), d
        assert sperm_d.tobytes() == e_sperm.tobytes(), d
    # The demes really differ.
    assert len({s.counts(d) for d in range(4)}) == 4


@pytest.mark.parametrize("path", ["hook_free", "context"])
@pytest.mark.parametrize("stochastic", [False, True])
def test_unequal_discrete_demes_each_read_their_own_parameters(stochastic, path):
    per, cols, bank, ind = unequal_demes(2)
    flags = dict(n_ages=2, discrete_generation=True, stochastic=stochastic)
    s = _spatial(4, columns=cols, bank=bank, ids=np.arange(4, dtype=np.int64), ind=ind,
                 bp_kwargs=flags, model="discrete_generation", seed=8)
    if path == "context":
        s.set_hook_program(NO_DEME)
    engines = []
    for d in range(4):
        e = core.DiscreteEngineSession(_blueprint(**flags), per[d], 8 ^ d)
        e.set_state(ind[d].ravel(), 0)
        engines.append(e)
    for t in range(4):
        assert s.run_tick() == t + 1
        for e in engines:
            assert e.tick(False) == 0
    for d, e in enumerate(engines):
        assert s.state_snapshot_deme(d)[1].tobytes() == e.state_snapshot()[1].tobytes(), d
    assert len({s.counts(d) for d in range(4)}) == 4


def test_counts_are_numpy_pairwise_sums():
    rng = np.random.default_rng(4)
    ind = rng.random((3, 2, 3, 2)) * 1e6
    s = _spatial(3, ind=ind)
    for d in range(3):
        total, female, male = s.counts(d)
        assert total == ind[d].ravel().sum()
        assert female == ind[d, 0].ravel().sum()
        assert male == ind[d, 1].ravel().sum()
    assert _spatial(3, ind=np.zeros((3, 2, 3, 2))).counts(1) == (0.0, 0.0, 0.0)


@pytest.mark.parametrize("call", ["state_snapshot_deme", "counts"])
def test_deme_out_of_range(call):
    s = _spatial(3)
    with pytest.raises(ValueError, match="^deme 3 out of range for 3 demes$"):
        getattr(s, call)(3)
    with pytest.raises(OverflowError):
        getattr(s, call)(-1)


# ---------------------------------------------------------------------------
# Migration


def migrating(n=4, mode="expected", rate=0.3, seed=9):
    flags = dict(stochastic=mode != "expected", continuous_sampling=mode == "continuous")
    params = _params()
    graph = ring_graph(n, 1.0)
    cols = ecology_columns_from(params, n)
    rates = np.full(n * 2 * 3, rate)
    cols["migration_rate"] = rates
    return _spatial(n, params=params, graph=graph, columns=cols, bp_kwargs=flags, seed=seed), \
        graph, rates


def test_migration_equals_the_deterministic_function():
    n = 4
    s, graph, rates = migrating(n, "expected")
    # The same tick without migration: the deme phase alone.
    still, _, _ = migrating(n, "expected", rate=0.0)
    still.run_tick()
    _, ind, sperm = still.state_snapshot()
    ind = ind.reshape(n, 2, 3, 2)
    sperm = sperm.reshape(n, 3, 2, 2)
    ind[0] *= 3.0  # unequal demes, so that migration moves something
    still.set_state(ind, sperm, 0)
    s.set_state(ind, sperm, 0)
    s.run_tick()
    still2, _, _ = migrating(n, "expected", rate=0.0)
    still2.set_state(ind, sperm, 0)
    still2.run_tick()
    ind2 = still2.state_snapshot()[1].reshape(n, 2, 3, 2)
    sperm2 = still2.state_snapshot()[2].reshape(n, 3, 2, 2)
    want = core.migrate_csr_deterministic(ind2, sperm2, *graph, rates, False)
    got_ind, got_sperm = s.state_snapshot()[1:]
    assert got_ind.tobytes() == want[0].ravel().tobytes()
    assert got_sperm.tobytes() == want[1].ravel().tobytes()
    assert got_ind.tobytes() != ind2.ravel().tobytes()
    assert s.current_tick() == 1 and s.execution_state() == ("Ready", 0)


def test_stochastic_migration_draws_from_the_deme_streams_after_the_lifecycle():
    # Adult females only (no mates), certain survival: the deme phase draws
    # nothing and only ages the classes, so the tick is the seeded migration
    # function (deme g on stream seed ^ g) applied to the aged state.
    n = 3
    params = _params(eggs_per_female=0.0, survival_rates=np.ones((2, 3)), growth_mode=0)
    cols = ecology_columns_from(params, n)
    rates = np.full(n * 2 * 3, 0.25)
    cols["migration_rate"] = rates
    graph = ring_graph(n)
    ind = np.zeros((n, 2, 3, 2))
    ind[:, 0, 1, 0] = [40.0, 20.0, 7.0]
    seed = 21
    for continuous in (False, True):
        s = _spatial(n, params=params, columns=cols, graph=graph, ind=ind,
                     bp_kwargs=dict(stochastic=True, continuous_sampling=continuous), seed=seed)
        still = _spatial(n, params=params, columns=ecology_columns_from(params, n), ind=ind,
                         bp_kwargs=dict(stochastic=True, continuous_sampling=continuous))
        still.run_tick()
        aged = np.zeros_like(ind)
        aged[:, :, 2, :] = ind[:, :, 1, :]
        assert still.state_snapshot()[1].tobytes() == aged.tobytes()
        s.run_tick()
        want = core.migrate_csr_stochastic(aged, np.zeros((n, 3, 2, 2)), *graph, rates, seed,
                                           continuous)
        assert s.state_snapshot()[1].tobytes() == want[0].ravel().tobytes()
        assert s.state_snapshot()[1].tobytes() != aged.tobytes()


def test_continuous_migration_state_round_trips_with_a_callback():
    # High migration rates in continuous mode: the split used to leave a class at -ulp
    # after a few ticks, and the session then refused its own state and failed the tick
    # of a plain callback that changes nothing. What stays is never negative now.
    n, A, Z = 300, 5, 4
    rng = np.random.default_rng(2)
    cols = ecology_columns_from(_params(n_ages=A, n_ztypes=Z, n_gtypes=Z), n)
    cols["migration_rate"] = rng.uniform(0.8, 1.0, n * 2 * A)
    s = _spatial(n, columns=cols, graph=ring_graph(n), seed=2,
                 bp_kwargs=dict(n_ages=A, n_ztypes=Z, n_gtypes=Z, stochastic=True,
                                continuous_sampling=True))
    s.set_python_callbacks([lambda counts, sperm, tick, deme: 0], [], [])
    for _ in range(12):
        s.run_tick()
        tick, ind, sperm = s.state_snapshot()
        assert (ind >= 0).all() and (sperm >= 0).all()
        s.set_state(ind.reshape(n, 2, A, Z), sperm.reshape(n, A, Z, Z), tick)
    assert s.execution_state() == ("Ready", 0) and s.current_tick() == 12


def test_zero_or_empty_rates_skip_migration_and_nan_runs_it():
    s, graph, rates = migrating(rate=0.0)
    s.run_tick()
    assert s.current_tick() == 1
    bp = _spatial_blueprint(1, migration_indptr=np.zeros(0, dtype=np.int64))  # no graph at all
    cols = ecology_columns_from(_params(), 1)
    cols["migration_rate"] = np.zeros(6)
    s = _spatial(1, blueprint=bp, columns=cols)
    assert s.run_tick() == 1
    for bad in (0.5, np.nan):
        cols["migration_rate"] = np.array([0.0] * 5 + [bad])
        s = _spatial(1, blueprint=bp, columns=cols)
        before = s.state_snapshot()[1]
        with pytest.raises(RuntimeError,
                           match=r"^migration indptr length 0 does not match n_demes \+ 1 \(2\)$"):
            s.run_tick()
        # The deme phase's changes stay; the tick does not advance.
        assert s.current_tick() == 0
        assert s.execution_state() == ("Failed", 0)
        assert s.state_snapshot()[1].tobytes() != before.tobytes()


def test_rates_are_not_range_checked():
    n = 3
    cols = ecology_columns_from(_params(), n)
    cols["migration_rate"] = np.full(n * 6, 1.5)
    ind = np.zeros((n, 2, 3, 2))
    ind[0] = 50.0
    s = _spatial(n, columns=cols, graph=ring_graph(n), ind=ind)
    s.run_tick()
    assert s.current_tick() == 1
    assert (s.state_snapshot()[1] < 0).any()


# ---------------------------------------------------------------------------
# Consistency checks


def test_blueprint_deme_count_differs_from_the_variant_ids():
    bp = _spatial_blueprint(2)
    s = build(n_demes=3, blueprint=bp)
    with pytest.raises(RuntimeError) as info:
        s.run_tick()
    # The third figure is the number of variant ids.
    assert str(info.value) == ("heterogeneous spatial run requires 3 ecology columns, variant ids, "
                               "and RNG streams, got 2, 3, and 3")
    assert s.execution_state() == ("Failed", 0)
    with pytest.raises(RuntimeError, match="^Session is not Ready"):
        s.run_tick()


def test_not_ready_changes_nothing():
    s = _spatial(2)
    s.stop()
    before = s.state_snapshot()
    with pytest.raises(RuntimeError,
                       match="^Session is not Ready; restore a checkpoint or reset before run$"):
        s.run_tick()
    assert s.execution_state() == ("Stopped", 0)
    assert s.state_snapshot()[1].tobytes() == before[1].tobytes()


def test_tick_overflow_is_refused_before_the_deme_phase():
    s = _spatial(2, tick=2**63 - 1)
    before = s.state_snapshot()[1]
    with pytest.raises(OverflowError, match=r"^session tick cannot advance past 2\*\*63 - 1$"):
        s.run_tick()
    assert s.execution_state() == ("Ready", 0)
    assert s.current_tick() == 2**63 - 1
    assert s.state_snapshot()[1].tobytes() == before.tobytes()


# ---------------------------------------------------------------------------
# Hooks: stops and failures at the boundaries


def stop_hook(build_program, event, demes):
    return build_program.hook(event, build_program.op("stop_if_above", -1.0),
                              selector="list", demes=demes)


@pytest.mark.parametrize("event, phase", [("first", 0), ("early", 2), ("late", 4)])
def test_stop_in_one_deme(build_program, event, phase):
    s = _spatial(5)
    s.set_hook_program(build_program(stop_hook(build_program, event, [3])))
    free = _spatial(5)
    assert s.run_tick() == 0
    assert s.execution_state() == ("Stopped", phase)
    free.run_tick()
    # Every other deme ran its whole lifecycle.
    for d in (0, 1, 2, 4):
        assert s.state_snapshot_deme(d)[1].tobytes() == free.state_snapshot_deme(d)[1].tobytes()
    assert s.state_snapshot_deme(3)[1].tobytes() != free.state_snapshot_deme(3)[1].tobytes()
    with pytest.raises(RuntimeError, match="^Session is not Ready"):
        s.run_tick()
    s.set_state(*[a.reshape(shape) for a, shape in zip(s.state_snapshot()[1:],
                                                       [(5, 2, 3, 2), (5, 3, 2, 2)])], 0)
    assert s.execution_state() == ("Ready", 0)


def set_param_hook(build_program, event, value, demes, param_id=0):
    return build_program.hook(event, build_program.op("set_param", param_id=param_id,
                                                      rpn=[float(value)]),
                              selector="list", demes=demes)


def test_set_param_is_written_back_and_journaled(build_program):
    s = _spatial(3)
    s.set_hook_program(build_program(set_param_hook(build_program, "early", 777.0, [1])))
    assert s.run_tick() == 1
    snap = dict(s.ecology_columns_snapshot())
    np.testing.assert_array_equal(snap["carrying_capacity"], [1000.0, 777.0, 1000.0])
    assert s.execution_state() == ("Ready", 0)


def test_first_error_wins_and_later_rows_are_dropped(build_program):
    # Deme 1 fails (carrying capacity out of bounds), deme 2 stops and commits.
    prog = build_program(
        set_param_hook(build_program, "first", 5.0, [0]),
        set_param_hook(build_program, "first", -1.0, [1]),
        set_param_hook(build_program, "first", 9.0, [2]),
        stop_hook(build_program, "early", [2]),
    )
    s = _spatial(3)
    s.set_hook_program(prog)
    with pytest.raises(RuntimeError, match=r"^set_param value out of bounds: 'carrying_capacity' "
                                           r"requires a value in \[0, 1000000000000\], got -1 \(tick 0\)$"):
        s.run_tick()
    assert s.execution_state() == ("Failed", 0)
    # Not written back after an error.
    np.testing.assert_array_equal(dict(s.ecology_columns_snapshot())["carrying_capacity"],
                                  [1000.0] * 3)


def test_hook_free_and_context_paths_agree(build_program):
    # A program whose hooks never select any deme runs the context path with
    # no effect: the same states as the hook-free path.
    never = build_program(build_program.hook("early", build_program.op("scale", 0.0),
                                             selector="list", demes=[99]))
    for flags in (dict(), dict(stochastic=True)):
        a = _spatial(4, bp_kwargs=flags, seed=2)
        b = _spatial(4, bp_kwargs=flags, seed=2)
        b.set_hook_program(never)
        for _ in range(3):
            a.run_tick()
            b.run_tick()
        assert a.state_snapshot()[1].tobytes() == b.state_snapshot()[1].tobytes()


# ---------------------------------------------------------------------------
# Byte-identical results for every worker count

WORKER_SCRIPT = textwrap.dedent("""
    import hashlib, sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    from conftest import _spatial, _params, ecology_columns_from, ring_graph
    n = 37
    out = []
    for mode in ("expected", "integer", "continuous"):
        flags = dict(stochastic=mode != "expected", continuous_sampling=mode == "continuous")
        params = _params()
        cols = ecology_columns_from(params, n)
        cols["carrying_capacity"] = np.linspace(50.0, 5000.0, n)
        cols["migration_rate"] = np.full(n * 6, 0.1)
        s = _spatial(n, params=params, columns=cols, graph=ring_graph(n), bp_kwargs=flags,
                     seed=1234)
        for _ in range(6):
            s.run_tick()
        t, ind, sperm = s.state_snapshot()
        out.append(hashlib.sha256(ind.tobytes() + sperm.tobytes()).hexdigest())
    for stochastic in (False, True):
        params = _params(n_ages=2)
        cols = ecology_columns_from(params, n)
        cols["migration_rate"] = np.full(n * 4, 0.2)
        s = _spatial(n, params=params, columns=cols, graph=ring_graph(n),
                     bp_kwargs=dict(n_ages=2, discrete_generation=True, stochastic=stochastic),
                     model="discrete_generation", seed=77)
        for _ in range(6):
            s.run_tick()
        out.append(hashlib.sha256(s.state_snapshot()[1].tobytes()).hexdigest())
    print(" ".join(out))
""")


def run_with_workers(script, workers):
    env = dict(os.environ, VESSA_NUM_THREADS=str(workers))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_byte_identical_for_any_worker_count():
    script = WORKER_SCRIPT.format(tests=os.path.dirname(__file__))
    results = {w: run_with_workers(script, w) for w in (1, 2, 4, 8)}
    assert len(set(results.values())) == 1, results


FORK_SCRIPT = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, {tests!r})
    from conftest import _spatial
    s = _spatial(64, bp_kwargs=dict(stochastic=True), seed=5)
    s.run_tick()              # the parent starts the pool
    ref = _spatial(64, bp_kwargs=dict(stochastic=True), seed=5)
    ref.run_tick(); ref.run_tick()
    pid = os.fork()
    if pid == 0:
        s.run_tick()          # the child has no pool threads: it must build its own
        ok = s.state_snapshot()[1].tobytes() == ref.state_snapshot()[1].tobytes()
        os._exit(0 if ok else 3)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
""")


def test_fork_child_runs_ticks_after_the_parent_used_the_pool():
    script = FORK_SCRIPT.format(tests=os.path.dirname(__file__))
    assert run_with_workers(script, 4) == "0"


# ---------------------------------------------------------------------------
# Stacked state exchange


def test_set_state_checks_then_installs():
    s = _spatial(2)
    s.stop()
    with pytest.raises(ValueError, match="^state tick must be nonnegative$"):
        s.set_state(np.zeros((5, 2, 3, 2)), np.zeros((2, 3, 2, 2)), -1)
    with pytest.raises(ValueError, match=r"^individual_count_all must have shape \(2, 2, 3, 2\), "
                                         r"got \[5, 2, 3, 2\]$"):
        s.set_state(np.zeros((5, 2, 3, 2)), np.zeros((2, 3, 2, 2)), 3)
    with pytest.raises(ValueError, match="^sperm_storage_all must contain finite nonnegative"):
        s.set_state(np.zeros((2, 2, 3, 2)), np.full((2, 3, 2, 2), np.nan), 3)
    with pytest.raises(TypeError, match="^argument 'sperm_storage_all': "):
        s.set_state(np.zeros((2, 2, 3, 2)), [0.0], 3)
    assert s.execution_state() == ("Stopped", 0) and s.current_tick() == 0
    ind = np.arange(24, dtype=np.float64).reshape(2, 2, 3, 2)
    sperm = np.arange(24, dtype=np.float64).reshape(2, 3, 2, 2)
    assert s.set_state(np.asfortranarray(ind), sperm, 4) is None
    assert s.execution_state() == ("Ready", 0)
    tick, got_ind, got_sperm = s.state_snapshot()
    assert tick == 4
    np.testing.assert_array_equal(got_ind, ind.ravel())
    np.testing.assert_array_equal(got_sperm, sperm.ravel())
    t, d_ind, d_sperm = s.state_snapshot_deme(1)
    np.testing.assert_array_equal(d_ind, ind[1].ravel())
    np.testing.assert_array_equal(d_sperm, sperm[1].ravel())
    # Copies: later ticks do not show in them.
    s.run_tick()
    np.testing.assert_array_equal(got_ind, ind.ravel())


def test_set_state_on_a_failed_session_makes_it_runnable():
    s = build(n_demes=3, blueprint=_spatial_blueprint(2))
    with pytest.raises(RuntimeError):
        s.run_tick()
    s.set_state(np.zeros((3, 2, 3, 2)), np.zeros((3, 3, 2, 2)), 0)
    assert s.execution_state() == ("Ready", 0)


# ---------------------------------------------------------------------------
# Ecology columns snapshot

SNAPSHOT_ORDER = ["carrying_capacity", "eggs_per_female", "sex_ratio", "sperm_displacement_rate",
                  "low_density_growth_rate", "growth_mode", "equilibrium_declared",
                  "external_expected_eggs", "survival_rates", "mating_rates",
                  "reproduction_rates", "fertility", "competition_weights",
                  "equilibrium_distribution", "migration_rate"]


def test_snapshot_order_types_and_round_trip():
    cols = ecology_columns_from(_params(), 3)
    cols["carrying_capacity"] = np.array([1.0, -0.0, np.nan])
    cols["equilibrium_distribution"] = np.arange(18, dtype=np.float64)
    cols["equilibrium_declared"] = np.array([0, 1, 0])
    cols["migration_rate"] = np.full(18, 0.1)
    s = build(ecology_columns=cols)
    snap = s.ecology_columns_snapshot()
    assert isinstance(snap, list) and [name for name, _ in snap] == SNAPSHOT_ORDER
    for name, arr in snap:
        assert isinstance(arr, np.ndarray) and arr.ndim == 1
        assert arr.dtype == (np.int64 if name in ("growth_mode", "equilibrium_declared")
                             else np.float64)
    as_dict = dict(snap)
    assert as_dict["carrying_capacity"].tobytes() == cols["carrying_capacity"].tobytes()
    np.testing.assert_array_equal(as_dict["equilibrium_declared"], [0, 1, 0])
    rebuilt = build(ecology_columns=dict(snap))
    for (n1, a1), (n2, a2) in zip(snap, rebuilt.ecology_columns_snapshot()):
        assert n1 == n2 and a1.tobytes() == a2.tobytes()
    # Fresh arrays every call; changing one does not reach the session.
    again = dict(s.ecology_columns_snapshot())
    assert again["sex_ratio"] is not as_dict["sex_ratio"]
    as_dict["sex_ratio"][:] = 0.0
    np.testing.assert_array_equal(dict(s.ecology_columns_snapshot())["sex_ratio"], [0.5] * 3)


# ---------------------------------------------------------------------------
# The discrete-generation model


def discrete_session(n=4, rate=0.0, sperm=None, **bp_kwargs):
    params = _params(n_ages=2, growth_mode=1)
    cols = ecology_columns_from(params, n)
    if rate:
        cols["migration_rate"] = np.full(n * 4, rate)
    flags = dict(n_ages=2, discrete_generation=True, **bp_kwargs)
    ind = np.zeros((n, 2, 2, 2))
    ind[:, :, 1, 0] = np.arange(1, n + 1)[:, None] * [30.0, 20.0]
    ind[:, :, 1, 1] = 5.0
    return _spatial(n, params=params, columns=cols, graph=ring_graph(n) if rate else None,
                    bp_kwargs=flags, ind=ind, sperm=sperm, model="discrete_generation", seed=3)


@pytest.mark.parametrize("stochastic", [False, True])
def test_discrete_model_ticks_each_deme_on_its_own(stochastic):
    s = discrete_session(stochastic=stochastic)
    for t in range(4):
        assert s.run_tick() == t + 1
    assert s.execution_state() == ("Ready", 0)
    # Deme d of seed 3 runs like deme 0 of seed 3 ^ d with the same start.
    for d in range(4):
        one = discrete_session(stochastic=stochastic)
        ind = one.state_snapshot()[1].reshape(4, 2, 2, 2)
        ind[:] = ind[d]
        solo = _spatial(4, params=_params(n_ages=2, growth_mode=1),
                        bp_kwargs=dict(n_ages=2, discrete_generation=True, stochastic=stochastic),
                        ind=ind, model="discrete_generation", seed=3 ^ d)
        for _ in range(4):
            solo.run_tick()
        assert solo.state_snapshot_deme(0)[1].tobytes() == s.state_snapshot_deme(d)[1].tobytes()
    _, ind, _ = s.state_snapshot()
    assert ind.reshape(4, 2, 2, 2)[:, :, 1, :].sum() > 0


def test_discrete_model_migrates_its_stored_sperm_untouched_by_the_steps():
    n = 4
    sperm = np.zeros((n, 2, 2, 2))
    sperm[0, 1, 0, 1] = 12.0
    s = discrete_session(n, rate=0.5, sperm=sperm)
    still = discrete_session(n, sperm=sperm)
    still.run_tick()
    tick, ind, still_sperm = still.state_snapshot()
    assert still_sperm.tobytes() == sperm.tobytes()  # the steps never touch it
    s.run_tick()
    want = core.migrate_csr_deterministic(ind.reshape(n, 2, 2, 2), sperm, *ring_graph(n),
                                          np.full(n * 4, 0.5), False)
    got_ind, got_sperm = s.state_snapshot()[1:]
    assert got_ind.tobytes() == want[0].ravel().tobytes()
    assert got_sperm.tobytes() == want[1].ravel().tobytes()
    assert got_sperm.reshape(n, 2, 2, 2)[1].sum() > 0


def test_discrete_model_hooks_see_two_ages(build_program):
    s = discrete_session()
    # Set adult females of ztype 0 to 7 in deme 2 at "first".
    prog = build_program(build_program.hook(
        "first", build_program.op("set_count", 7.0, ages=[1], zs=[0], male=False),
        selector="list", demes=[2]))
    s.set_hook_program(prog)
    free = discrete_session()
    s.run_tick()
    free.run_tick()
    for d in (0, 1, 3):
        assert s.state_snapshot_deme(d)[1].tobytes() == free.state_snapshot_deme(d)[1].tobytes()
    assert s.state_snapshot_deme(2)[1].tobytes() != free.state_snapshot_deme(2)[1].tobytes()


def test_discrete_model_consistency_message():
    bp = _spatial_blueprint(2, n_ages=2, discrete_generation=True)
    s = _spatial(3, blueprint=bp, params=_params(n_ages=2), model="discrete_generation")
    with pytest.raises(RuntimeError) as info:
        s.run_tick()
    assert str(info.value) == ("discrete spatial run requires 3 ecology columns, variant ids, and "
                               "RNG streams, got 2, 3, and 3")
    empty = _spatial(0, blueprint=_spatial_blueprint(0, n_ages=2), params=_params(n_ages=2),
                     columns={}, model="discrete_generation")
    with pytest.raises(RuntimeError, match="^discrete spatial run requires at least one deme$"):
        empty.run_tick()


# ---------------------------------------------------------------------------
# Construction: which check wins when several inputs are bad

# One bad input per construction step, in the order the steps run. "bp" holds
# blueprint attributes.
BAD_STEPS = [
    (dict(tick=-1), "state tick must be nonnegative"),
    (dict(bp=dict(migration_indptr=np.array([0, 1, 1, 0], dtype=np.int64))),
     "Blueprint.migration_indptr must be non-decreasing (1 > 0)"),
    (dict(ecology_columns={"sex_ratio": np.zeros(5)}),
     "ecology column sex_ratio: expected 3 entries, got 5"),
    (dict(ecology_columns={}), "low_density_growth_rate must be finite and at least 1.0"),
    (dict(tensor_bank=[]), "tensor_bank must contain at least one genetics variant"),
    (dict(deme_variant_ids=np.array([0, 1, 0], dtype=np.int64)),
     "deme 1 variant id 1 out of range for a bank of 1 entries"),
    (dict(model="wf"), 'unknown spatial model wf (expected "age_structured" or '
                       '"discrete_generation")'),
    (dict(individual_count_all=np.zeros((2, 2, 3, 2))),
     "individual_count_all must have shape (3, 2, 3, 2), got [2, 2, 3, 2]"),
    (dict(sperm_storage_all=np.zeros((3, 3, 2, 1))),
     "sperm_storage_all must have shape (3, 3, 2, 2), got [3, 3, 2, 1]"),
    (dict(bp=dict(new_adult_age=0)), "new_adult_age must be in [1, 3], got 0"),
]


@pytest.mark.parametrize("first", range(len(BAD_STEPS)))
def test_construction_reports_the_earliest_failing_step(first):
    # Every input from step `first` on is bad: the earliest step's error wins.
    over, bp_over = {}, {}
    for bad, _ in reversed(BAD_STEPS[first:]):
        bad = dict(bad)
        bp_over.update(bad.pop("bp", {}))
        over.update(bad)
    kw = args_of(**over)
    if bp_over:
        kw["blueprint"] = _spatial_blueprint(3, **bp_over)
    with pytest.raises(ValueError) as info:
        Spatial(*[kw.pop(k) for k in list(kw)[:7]], **kw)
    assert str(info.value) == BAD_STEPS[first][1]


def test_two_keys_that_convert_to_one_name_are_a_duplicate():
    class Twin(str):
        # Unequal to the plain "sex_ratio" key, so the dict holds both.
        def __hash__(self):
            return 12345

        def __eq__(self, other):
            return self is other

    cols = ecology_columns_from(_params(), 3)
    cols[Twin("sex_ratio")] = np.full(3, 0.3)
    with pytest.raises(ValueError) as info:
        build(ecology_columns=cols)
    assert str(info.value) == "duplicate ecology column sex_ratio"


# ---------------------------------------------------------------------------
# A failed tick: what the merge keeps


def test_a_failed_tick_keeps_rows_up_to_the_failing_deme_and_installs_candidates(
        build_program):
    # Deme 0 commits; deme 1 commits at "first" and fails at "early"; deme 2
    # commits, queues a transactional candidate and stops at "early".
    prog = build_program(set_param_hook(build_program, "first", 5.0, [0]),
                         set_param_hook(build_program, "first", 9.0, [1]),
                         set_param_hook(build_program, "early", -1.0, [1]),
                         set_param_hook(build_program, "first", 11.0, [2]),
                         stop_hook(build_program, "early", [2]))

    def candidate(counts, sperm, tick, deme, txn):
        if deme == 2:
            txn.apply({"sex_ratio": 0.3})
        return 0

    candidate.__vessa_transaction__ = True
    s = _spatial(3)
    s.set_hook_program(prog)
    s.set_python_callbacks([candidate], [], [])
    with pytest.raises(RuntimeError) as info:
        s.run_tick()
    assert str(info.value) == ("set_param value out of bounds: 'carrying_capacity' requires a "
                               "value in [0, 1000000000000], got -1 (tick 0)")
    # Both failing and stopping demes pushed phase 2.
    assert s.execution_state() == ("Failed", 2)
    assert s.current_tick() == 0
    # Rows of demes 0 and 1 only; deme 2's row is dropped with its outcome.
    assert s.drain_eco_journal() == [(0, 0, 0, 1000.0, 5.0), (1, 0, 0, 1000.0, 9.0)]
    snap = dict(s.ecology_columns_snapshot())
    # No scratch write-back after a failure, but deme 2's candidate (its view
    # at the end of the tick, its set_param commit included) is installed.
    assert snap["carrying_capacity"].tolist() == [1000.0, 1000.0, 11.0]
    assert snap["sex_ratio"].tolist() == [0.5, 0.5, 0.3]
    assert s.n_variants() == 1


def sperm_overflow_session(**constructor):
    """Integer mode, A = 2, Z = 1: deme 1 stores more sperm (3.5) than it has
    adult females (3) and has no males, so its survival stage fails."""
    dims = dict(n_ages=2, n_ztypes=1, n_gtypes=1)
    params = _params(survival_rates=np.full((2, 2), 0.5), eggs_per_female=2.0,
                     sperm_displacement_rate=0.0, growth_mode=0, carrying_capacity=100.0, **dims)
    ind = np.zeros((3, 2, 2, 1))
    ind[:, 0, 1, 0] = 8.0
    ind[:, 1, 1, 0] = 4.0
    ind[1] = 0.0
    ind[1, 0, 1, 0] = 3.0
    sperm = np.zeros((3, 2, 1, 1))
    sperm[1, 1, 0, 0] = 3.5
    return _spatial(3, params=params, bp_kwargs=dict(dims, stochastic=True), ind=ind,
                    sperm=sperm, **constructor)


@pytest.mark.parametrize("path, state, rows", [
    ("hook_free", ("Failed", 0), []),
    ("context", ("Failed", 3), [(0, 0, 0, 100.0, 50.0), (1, 0, 0, 100.0, 50.0)]),
])
def test_a_stage_failure_pushes_its_phase_only_on_the_context_path(build_program, path, state,
                                                                    rows):
    s = sperm_overflow_session()
    if path == "context":
        s.set_hook_program(build_program(set_param_hook(build_program, "first", 50.0,
                                                        [0, 1, 2])))
    with pytest.raises(RuntimeError) as info:
        s.run_tick()
    assert str(info.value) == ("Invalid state: n_virgins < 0 in sample_survival_with_sperm_storage "
                               "(age=1, g=0, n_f_raw=3, total_sperm=3.5)")
    assert s.execution_state() == state
    assert s.drain_eco_journal() == rows
    assert dict(s.ecology_columns_snapshot())["carrying_capacity"].tolist() == [100.0] * 3


@pytest.mark.parametrize("stochastic, phases", [
    # The finiteness check of expected mode: phase 3 where the demes keep
    # phases (a hook program or callables), 0 where they keep none.
    (False, {"hook_free": 0, "hooks": 3, "callables": 3}),
    # A sampler's broken precondition (the panic class) leaves 0 on every path.
    (True, {"hook_free": 0, "hooks": 0, "callables": 0}),
])
def test_the_phase_a_nan_survival_rate_leaves(build_program, stochastic, phases):
    for path, phase in phases.items():
        columns = ecology_columns_from(_params(), 3)
        columns["survival_rates"] = np.full(columns["survival_rates"].shape, np.nan)
        s = _spatial(3, columns=columns, bp_kwargs=dict(stochastic=stochastic))
        if path == "hooks":  # a hook of the finish event, which no tick runs
            s.set_hook_program(build_program(set_param_hook(build_program, "finish", 5.0, [0])))
        elif path == "callables":
            s.set_python_callbacks([lambda *args: 0], [], [])
        with pytest.raises(BaseException) as info:
            s.run_tick()
        if stochastic:
            assert type(info.value).__name__ == "PanicException"
            assert str(info.value) == "clamped binomial parameters must be valid"
        else:
            assert type(info.value) is RuntimeError
            assert str(info.value) == ("population counts are no longer finite after survival "
                                       "at tick 0")
        assert (path, s.execution_state()) == (path, ("Failed", phase))
        assert s.current_tick() == 0


def test_a_stop_keeps_the_write_back_and_the_rows(build_program):
    # Deme 3 of 5 stops at "early", deme 1 at "late": every deme ran, the
    # lowest stop position wins, and the commits of the tick reach the columns.
    s = _spatial(5)
    s.set_hook_program(build_program(set_param_hook(build_program, "first", 5.0, [0, 3, 4]),
                                     stop_hook(build_program, "early", [3]),
                                     stop_hook(build_program, "late", [1])))
    assert s.run_tick() == 0
    assert s.execution_state() == ("Stopped", 2)
    assert dict(s.ecology_columns_snapshot())["carrying_capacity"].tolist() == [
        5.0, 1000.0, 1000.0, 5.0, 5.0]
    assert s.drain_eco_journal() == [(0, 0, 0, 1000.0, 5.0), (3, 0, 0, 1000.0, 5.0),
                                     (4, 0, 0, 1000.0, 5.0)]


@pytest.mark.parametrize("columns, message", [
    ({"survival_rates": np.zeros(0)}, "ecology column survival_rates: length 0 is not a multiple "
                                      "of 0 demes"),
    ({"migration_rate": np.zeros(3)}, "ecology column migration_rate: length 3 is not a multiple "
                                      "of 0 demes"),
    ({"migration_rate": np.zeros(0)}, None),
    ({"equilibrium_distribution": np.zeros(0)}, None),
    ({"sex_ratio": np.zeros(0), "equilibrium_declared": np.zeros(0, dtype=np.int64)}, None),
])
def test_zero_deme_columns(columns, message):
    # Without demes every tensor column but the two optional empty ones is
    # refused, since no length is a multiple of 0 demes.
    kw = dict(n_demes=0, blueprint=_spatial_blueprint(0), ecology_columns=columns)
    if message is None:
        assert len(build(**kw).ecology_columns_snapshot()) == 15
    else:
        with pytest.raises(ValueError) as info:
            build(**kw)
        assert str(info.value) == message


# ---------------------------------------------------------------------------
# NaN inputs: the constructors take them, the stages use them as they are


NAN_MODES = {"expected": (False, False), "integer": (True, False), "continuous": (True, True)}
MODELS = ("age_structured", "discrete_generation")


def nan_params(n_ages, name):
    p = _params(n_ages=n_ages)
    value = getattr(p, name)
    setattr(p, name, np.full(np.shape(value), np.nan) if np.ndim(value) else np.nan)
    return p


def two_tick_outcome(run, s, clean):
    """R: the finiteness RuntimeError; B: another RuntimeError (the commit's
    range check); P: the panic class; 0: an empty population without error;
    =: the counts of `clean`, bit for bit; ≠: other counts."""
    for _ in range(2):
        try:
            run(s)
        except BaseException as e:
            if type(e).__name__ == "PanicException":
                return "P"
            assert type(e) is RuntimeError
            return "R" if "no longer finite" in str(e) else "B"
        run(clean)
    counts = s.state_snapshot()[1]
    if counts.sum() == 0:
        return "0"
    return "=" if counts.tobytes() == clean.state_snapshot()[1].tobytes() else "≠"


def nan_outcomes(name, spatial):
    found = []
    for model in MODELS:
        discrete = model == "discrete_generation"
        n_ages = 2 if discrete else 3
        for stochastic, continuous in NAN_MODES.values():
            flags = dict(n_ages=n_ages, stochastic=stochastic, continuous_sampling=continuous,
                         **({"discrete_generation": True} if discrete else {}))
            if spatial:
                def make(p):
                    return _spatial(2, params=p, bp_kwargs=flags, model=model, seed=1)
                def run(s):
                    s.run_tick()
            else:
                cls = core.DiscreteEngineSession if discrete else core.EngineSession
                def make(p):
                    return cls(_blueprint(**flags), p, 1)
                run = (lambda s: s.tick(False)) if discrete else (lambda s: s.tick(0))
            found.append(two_tick_outcome(run, make(nan_params(n_ages, name)),
                                          make(_params(n_ages=n_ages))))
    return found


@pytest.mark.parametrize("name", ["survival_rates", "viability_fitness", "mating_rates",
                                  "reproduction_rates", "fertility", "fecundity_fitness",
                                  "sexual_selection_fitness", "zygote_viability_fitness",
                                  "offspring_tensor"])
def test_a_nan_rate_or_fitness_does_in_the_demes_what_it_does_in_a_population(name):
    assert nan_outcomes(name, spatial=True) == nan_outcomes(name, spatial=False)


@pytest.mark.parametrize("name, outcomes", [
    # Without hooks no commit checks the scalar columns: the NaN runs.
    ("carrying_capacity", ["≠", "≠", "≠", "≠", "≠", "≠"]),
    ("eggs_per_female", ["0", "0", "0", "0", "0", "0"]),
    ("sex_ratio", ["R", "P", "P", "R", "P", "P"]),
    ("sperm_displacement_rate", ["0", "≠", "≠", "=", "=", "="]),
])
def test_a_nan_scalar_column_runs_where_a_population_refuses_it(name, outcomes):
    assert nan_outcomes(name, spatial=False) == ["B"] * 6
    assert nan_outcomes(name, spatial=True) == outcomes

"""The six module functions under valid and malformed arguments.

Property: every call returns or raises an ordinary exception with a message
(never the panic class, never a crash or hang); the input arrays are left
bit-identical, and result arrays share no memory with them.
"""
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _vessa_core as core
from fuzz_support import (RAISING, _blueprint, _params, array_variants, bad_scalar, bool_arg,
                          blueprint_malformations, examples, finite, freeze, hang_guard,
                          huge_int, malformed_contract, noncontiguous, outcome,
                          params_malformations)


def either(valid, malformed, weight=3):
    """Mostly valid values, sometimes a malformed one."""
    return st.one_of(*([valid] * weight), malformed)


def bind(draw, strategies, required):
    """Draw one call's arguments from ``strategies`` (name -> strategy): positional,
    by keyword, or bound wrongly (missing, duplicated, unknown)."""
    values = [(name, draw(strategy)) for name, strategy in strategies]
    form = draw(st.sampled_from(["pos", "pos", "kw", "mixed", "missing", "extra", "dup",
                                 "unknown"]))
    names = [n for n, _ in values]
    if form == "pos":
        return [v for _, v in values], {}
    if form == "kw":
        return [], dict(values)
    if form == "mixed":
        k = draw(st.integers(0, len(values)))
        return [v for _, v in values[:k]], dict(values[k:])
    if form == "missing":
        k = draw(st.integers(0, max(required - 1, 0)))
        return [v for _, v in values[:k]], {}
    if form == "extra":
        return [v for _, v in values] + [0], {}
    if form == "dup":
        return [v for _, v in values], {names[0]: values[0][1]}
    return [v for _, v in values], {"no_such_argument": 1}


def check_call(fn, args, kwargs):
    inputs = [a for a in list(args) + list(kwargs.values()) if isinstance(a, np.ndarray)]
    before = [freeze(a) for a in inputs]
    with hang_guard():
        got = outcome(lambda: fn(*args, **kwargs))
    assert [freeze(a) for a in inputs] == before, "an input array was written"
    if got.ok:
        results = got.value if isinstance(got.value, tuple) else (got.value,)
        for r in results:
            if isinstance(r, np.ndarray):
                assert r.flags.owndata or r.base is not None
                assert not any(np.shares_memory(r, a) for a in inputs)
                assert r.flags.c_contiguous
    return got


# ---------------------------------------------------------------------------
# compute_offspring_tensor


@st.composite
def offspring_call(draw):
    Z = draw(st.integers(0, 4))
    G = draw(st.integers(0, 3))
    meiosis = draw(st.one_of(
        st.just(np.full((2, Z, G), 0.5)),
        st.just(np.zeros((2, Z + 1, G))),
        array_variants(np.full((2, max(Z, 1), max(G, 1)), 0.25)),
        bad_scalar()))
    fusion = draw(st.one_of(
        st.just(np.full((G, G, Z), 0.5)),
        st.just(np.zeros((G, G, Z + 1))),
        array_variants(np.full((max(G, 1), max(G, 1), max(Z, 1)), 0.25)),
        bad_scalar()))
    return bind(draw, [("meiosis", st.just(meiosis)), ("fusion", st.just(fusion))], 2)


@examples(60)
@given(offspring_call())
def test_compute_offspring_tensor(call):
    got = check_call(core.compute_offspring_tensor, *call)
    if got.ok:
        assert got.value.dtype == np.float64 and got.value.ndim == 1


# ---------------------------------------------------------------------------
# equilibrium_metrics


@st.composite
def contract_pair(draw):
    A = draw(st.integers(1, 4))
    bp = _blueprint(n_ages=A, new_adult_age=draw(st.integers(0, A)))
    p = _params(n_ages=A)
    bp = draw(either(st.just(bp), malformed_contract(bp, blueprint_malformations(bp)), 1))
    p = draw(either(st.just(p), malformed_contract(p, params_malformations(p)), 1))
    return bind(draw, [("blueprint", st.just(bp)), ("params", st.just(p))], 2)


@examples(80)
@given(contract_pair())
def test_equilibrium_metrics(call):
    got = check_call(core.equilibrium_metrics, *call)
    if got.ok:
        assert isinstance(got.value, tuple) and len(got.value) == 2
        assert all(type(v) is float for v in got.value)


# ---------------------------------------------------------------------------
# equilibrium_metrics_flat


@st.composite
def flat_call(draw):
    A = draw(st.integers(0, 4))
    num = either(finite, bad_scalar())
    vec = lambda n: either(st.just(np.full(n, 0.8)), array_variants(np.full(max(n, 1), 0.8)))
    strategies = [
        ("carrying_capacity", num), ("eggs_per_female", num), ("sex_ratio", num),
        ("survival_rates", either(st.just(np.full((2, A), 0.9)),
                                  array_variants(np.full((2, max(A, 1)), 0.9)))),
        ("reproduction_rates", vec(A)), ("fertility", vec(A)), ("competition_weights", vec(A)),
        ("new_adult_age", either(st.integers(0, A + 1), st.one_of(huge_int, bad_scalar()))),
        ("n_ages", either(st.just(A), st.one_of(st.integers(0, 6), huge_int, bad_scalar()))),
        ("has_sex_chromosomes", bool_arg()), ("discrete_generation", bool_arg()),
        ("declared_distribution", st.one_of(st.none(), st.just(np.full(2 * A, 1.0)),
                                            array_variants(np.ones(2 * max(A, 1))))),
        ("external_expected_eggs", st.one_of(st.none(), finite, bad_scalar())),
    ]
    return bind(draw, strategies, 11)


@examples(120)
@given(flat_call())
def test_equilibrium_metrics_flat(call):
    got = check_call(core.equilibrium_metrics_flat, *call)
    if got.ok:
        assert len(got.value) == 2 and all(type(v) is float for v in got.value)


# ---------------------------------------------------------------------------
# project_observation


@st.composite
def observation_call(draw):
    D, A, Z = draw(st.integers(0, 3)), draw(st.integers(0, 3)), draw(st.integers(0, 3))
    block = 2 * A * Z
    ind = np.arange(D * block, dtype=np.float64)
    mask = np.ones(block * draw(st.integers(0, 3)))
    dims = (D, 2, A, Z)
    strategies = [
        ("ind", either(st.just(ind), array_variants(np.ones(max(ind.size, 1))))),
        ("mask", either(st.just(mask), array_variants(np.ones(max(mask.size, 1))))),
        ("dimensions", either(st.just(dims), st.sampled_from(
            [list(dims), dims[:3], dims + (1,), "abcd", (D, 2, A, -1), (2**64, 2, A, Z),
             (2**63, 2**63, 2, 2), (D, 2, A, 1.5), None, RAISING]))),
        ("selected", either(st.lists(st.integers(0, max(D - 1, 0)), max_size=4),
                            st.sampled_from([[D], [-1], "0", None, [2**64], [1.5], (0,),
                                             np.array([0]), RAISING]))),
        ("collapse_age", bool_arg()), ("aggregate", bool_arg()),
    ]
    return bind(draw, strategies, 6)


@examples(120)
@given(observation_call())
def test_project_observation(call):
    got = check_call(core.project_observation, *call)
    if got.ok:
        assert got.value.dtype == np.float64 and got.value.ndim == 1


# ---------------------------------------------------------------------------
# migrate_csr_deterministic / migrate_csr_stochastic


@st.composite
def migration_call(draw, stochastic):
    D, A, Z = draw(st.integers(0, 3)), draw(st.integers(0, 3)), draw(st.integers(0, 3))
    counts = np.full((D, 2, A, Z), 4.0)
    sperm = np.full((D, A, Z, Z), 1.0)
    edges = [draw(st.lists(st.integers(-1, D), max_size=3)) for _ in range(D)]
    indptr = np.cumsum([0] + [len(e) for e in edges]).astype(np.int64)
    dest = np.array([d for e in edges for d in e], dtype=np.int64)
    weights = np.array(draw(st.lists(st.floats(0, 2), min_size=dest.size, max_size=dest.size)),
                       dtype=np.float64)
    rate = np.full(D * 2 * A, draw(st.floats(0, 1)))
    strategies = [
        ("individual_count_all", either(st.just(counts), st.one_of(
            array_variants(np.full((max(D, 1), 2, max(A, 1), max(Z, 1)), 4.0)),
            st.just(np.full((D, 2, A, Z), np.nan)), st.just(np.full((D, 2, A, Z), -3.0)),
            st.just(np.full((D, 2, A, Z), 1e308))))),
        ("sperm_storage_all", either(st.just(sperm), st.one_of(
            array_variants(np.full((max(D, 1), max(A, 1), max(Z, 1), max(Z, 1)), 1.0)),
            st.just(np.full((D, A, Z, Z), np.inf))))),
        ("indptr", either(st.just(indptr), st.one_of(
            array_variants(np.array([0, 1], dtype=np.int64), np.int64),
            st.just(indptr[::-1].copy()), st.just(indptr + 2**62)))),
        ("dest_idx", either(st.just(dest), array_variants(np.array([0, 2**40], dtype=np.int64),
                                                          np.int64))),
        ("weights", either(st.just(weights), st.one_of(
            array_variants(np.array([0.5, 0.5])), st.just(np.full(dest.size, np.nan)),
            st.just(np.full(dest.size, -1.0))))),
        ("rate", either(st.just(rate), st.one_of(
            array_variants(np.full(max(rate.size, 1), 0.3)), st.just(np.full(rate.size, np.nan)),
            st.just(np.full(rate.size, 7.0))))),
    ]
    if stochastic:
        strategies += [("seed", either(st.integers(0, 2**64 - 1), st.one_of(huge_int, bad_scalar()))),
                 ("continuous_sampling", bool_arg())]
    else:
        strategies += [("stay_after", bool_arg())]
    return bind(draw, strategies, len(strategies))


@examples(120)
@given(migration_call(stochastic=False))
def test_migrate_csr_deterministic(call):
    got = check_call(core.migrate_csr_deterministic, *call)
    if got.ok:
        assert len(got.value) == 2


@examples(120)
@given(migration_call(stochastic=True))
def test_migrate_csr_stochastic(call):
    got = check_call(core.migrate_csr_stochastic, *call)
    if got.ok:
        assert len(got.value) == 2


@pytest.mark.parametrize("where", ["individual_count_all", "sperm_storage_all", "weights", "rate"])
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_migrate_csr_stochastic_refuses_non_finite_inputs(where, value):
    args = dict(individual_count_all=np.full((2, 2, 1, 1), 4.0),
                sperm_storage_all=np.ones((2, 1, 1, 1)),
                indptr=np.array([0, 1, 2], dtype=np.int64), dest_idx=np.array([1, 0], dtype=np.int64),
                weights=np.ones(2), rate=np.full(4, 0.5), seed=3, continuous_sampling=False)
    args[where] = np.full_like(args[where], value)
    got = check_call(core.migrate_csr_stochastic, [], args)
    assert not got.ok and isinstance(got.exc, ValueError)


def test_noncontiguous_helper_really_is():
    view = noncontiguous(np.ones((2, 3)))
    assert not view.flags.c_contiguous and not view.flags.f_contiguous

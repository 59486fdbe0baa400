"""Bit-identity guard for speed work.

A fixed set of models (both population classes, the three sampling modes, the
benchmark's three sizes, diverse and sparse states, every growth mode, hook
programs with set_param next to transactional callbacks, the spatial session
with migration at one and at eight pool workers) runs a few dozen ticks. The
bytes of every tick's counts and stored sperm, and the population sessions'
final stream words, are hashed and compared with the values recorded from
the engine before its tick was reworked for speed. A change that alters one
bit of one tick fails here.

    PYTHONPATH=build/release .venv/bin/python tests/test_bit_identity.py

prints the current hashes in the form of the table below.
"""
import hashlib
import json
import os
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "bench"))
sys.path.insert(0, str(HERE))

TICKS = 40
SIZES = {"4x3": (4, 2), "8x10": (8, 4), "16x36": (16, 8)}
MODES = {"expected": (False, False), "integer": (True, False), "continuous": (True, True)}


def digest():
    return hashlib.sha256()


def add_state(h, *arrays):
    for a in arrays:
        h.update(np.ascontiguousarray(a, dtype=np.float64).tobytes())


def initial_state(A, Z, kind):
    """Diverse: every genotype present at every adult age. Sparse: only the
    first two genotypes, so most counts, matings and stored sperm are zero."""
    initial = np.zeros((2, A, Z))
    if kind == "diverse":
        initial[:, 1:, :] = 1000.0 / Z + np.arange(Z) * 0.37
    else:
        initial[:, 1:, :2] = [600.0, 400.0]
    return initial


def population_model(size, mode, state="diverse", discrete=False, bp=(), params=()):
    from bench import single_locus_model

    A, n_alleles = SIZES[size]
    if discrete:
        A = 2
    Z = n_alleles * (n_alleles + 1) // 2
    stochastic, continuous = MODES[mode]
    bp_attrs = dict(stochastic=stochastic, continuous_sampling=continuous)
    if discrete:
        bp_attrs.update(discrete_generation=True)
    bp_attrs.update(dict(bp))
    model_bp, model_params, _, _ = single_locus_model(
        A, n_alleles, initial_state(A, Z, state), bp_attrs, dict(params))
    return model_bp, model_params


def session_words(s, discrete):
    return np.asarray(s.snapshot_state()[2 if discrete else 3], dtype=np.uint64)


def run_population(s, discrete, step, ticks=TICKS):
    h = digest()
    for _ in range(ticks):
        step(s)
        snap = s.state_snapshot()
        add_state(h, *snap[1:])
    h.update(session_words(s, discrete).tobytes())
    return h.hexdigest()[:16]


def engine_case(size, mode, state):
    import _vessa_core as core

    bp, params = population_model(size, mode, state)
    return run_population(core.EngineSession(bp, params, seed=11), False, lambda s: s.tick(0))


def discrete_case(size, mode, state, speed_mode):
    """speed_mode 0 is the lifecycle tick; 1 to 3 the fused Wright-Fisher tick."""
    import _vessa_core as core

    bp, params = population_model(size, mode, state, discrete=True,
                                  bp=dict(extreme_speed_mode=max(speed_mode, 1)))
    s = core.DiscreteEngineSession(bp, params, seed=12)
    return run_population(s, True, lambda s: s.tick(speed_mode > 0))


def growth_case(discrete, growth_mode, mode):
    import _vessa_core as core

    A = 2 if discrete else 4
    params = dict(growth_mode=growth_mode, low_density_growth_rate=3.0, eggs_per_female=2.5)
    if growth_mode == 3:
        eq = np.zeros((2, A))
        eq[:, 1:] = 800.0
        params["equilibrium_distribution"] = eq
    bp, p = population_model("4x3", mode, discrete=discrete, params=params)
    cls = core.DiscreteEngineSession if discrete else core.EngineSession
    s = cls(bp, p, seed=13)
    program = hook_program(discrete)
    s.set_hook_program(program)
    s.set_python_callbacks(*callbacks(discrete))
    step = (lambda s: s.tick(False)) if discrete else (lambda s: s.tick(0))
    return run_population(s, discrete, step)


def hook_program(discrete):
    """A program that rewrites parameters as it runs: carrying capacity scaled by
    0.93 every third tick, eggs per female set from an expression, a harvest of
    the adult males, and a set_param of the displacement rate."""
    from conftest import _build_program, hook, hook_op

    ages = (1,)
    return _build_program(
        hook("first", hook_op("set_param", param_id=0, rpn=[("scalar", 0), 0.93, "*"],
                              when=[("tick_every", 3)])),
        hook("early", hook_op("remove_fraction", 0.05, ages=ages, zs=(0, 1), female=False)),
        hook("late", hook_op("set_param", param_id=1, rpn=[("scalar", 1), 0.05, "+"]),
             *(() if discrete else (hook_op("set_param", param_id=3, rpn=[0.2]),))),
    )


def callbacks(discrete):
    """A transactional first-boundary callback that draws and writes a
    parameter, and a plain late one that returns 0."""
    def first(counts, sperm, tick, deme, txn):
        u = txn.sample("binomial", 10, 0.5)
        txn.apply({"sex_ratio": 0.45 + 0.01 * (float(np.asarray(u).ravel()[0]) % 5)})
        return 0

    first.__vessa_transaction__ = True

    def late(counts, sperm, tick, deme):
        return 0

    return [first], [], [late], []


def spatial_case(size, mode, model):
    import _vessa_core as core
    from bench import single_locus_model
    from conftest import GENETICS_ATTRIBUTES

    D = 24
    A, n_alleles = SIZES[size]
    discrete = model == "discrete_generation"
    if discrete:
        A = 2
    Z = n_alleles * (n_alleles + 1) // 2
    stochastic, continuous = MODES[mode]
    indptr = np.arange(0, 2 * D + 1, 2, dtype=np.int64)
    dest = np.empty(2 * D, dtype=np.int64)
    dest[0::2] = (np.arange(D) + 1) % D
    dest[1::2] = (np.arange(D) + 5) % D
    weights = np.tile([0.7, 0.3], D)
    initial = initial_state(A, Z, "diverse")
    bp_attrs = dict(stochastic=stochastic, continuous_sampling=continuous, n_demes=D,
                    migration_indptr=indptr, migration_dest_idx=dest, migration_weights=weights)
    if discrete:
        bp_attrs.update(discrete_generation=True)
    bp, params, _, _ = single_locus_model(A, n_alleles, initial, bp_attrs)
    rng = np.random.default_rng(7)
    columns = {
        "carrying_capacity": np.linspace(2000.0, 40000.0, D),
        "eggs_per_female": np.full(D, 10.0),
        "sex_ratio": np.full(D, 0.5),
        "sperm_displacement_rate": np.full(D, 0.1),
        "low_density_growth_rate": np.full(D, 2.0),
        "external_expected_eggs": np.full(D, -1.0),
        "growth_mode": np.ones(D, dtype=np.int64),
        "migration_rate": rng.uniform(0.0, 0.4, D * 2 * A),
    }
    for name in ("survival_rates", "mating_rates", "reproduction_rates", "fertility",
                 "competition_weights"):
        columns[name] = np.tile(np.asarray(getattr(params, name), dtype=np.float64).ravel(), D)
    bank = [{name: np.array(getattr(params, name), dtype=np.float64)
             for name in GENETICS_ATTRIBUTES}]
    ind = np.stack([initial] * D) * rng.uniform(0.2, 1.5, (D, 1, 1, 1))
    s = core.HeterogeneousSpatialEngineSession(
        bp, columns, bank, np.zeros(D, dtype=np.int64), ind, np.zeros((D, A, Z, Z)), 0,
        model=model, seed=21)
    s.set_hook_program(hook_program(discrete))
    s.set_python_callbacks(*callbacks(discrete)[:3])
    h = digest()
    for _ in range(TICKS):
        s.run_tick()
        add_state(h, *s.state_snapshot()[1:])
    return h.hexdigest()[:16]


ENGINE_CASES = [(size, mode, state) for size in SIZES for mode in MODES
                for state in ("diverse", "sparse")]
DISCRETE_CASES = [(size, mode, state, speed) for size in SIZES for mode in MODES
                  for state in ("diverse", "sparse") for speed in range(4)]
GROWTH_CASES = [(discrete, growth, mode) for discrete in (False, True) for growth in range(4)
                for mode in MODES]
SPATIAL_CASES = [(size, mode, model) for size in ("4x3", "8x10") for mode in MODES
                 for model in ("age_structured", "discrete_generation")]


def key(*parts):
    return "/".join(str(p) for p in parts)


def current_hashes():
    out = {}
    for c in ENGINE_CASES:
        out[key("engine", *c)] = engine_case(*c)
    for c in DISCRETE_CASES:
        out[key("discrete", *c)] = discrete_case(*c)
    for c in GROWTH_CASES:
        out[key("growth", *c)] = growth_case(*c)
    for c in SPATIAL_CASES:
        out[key("spatial", *c)] = spatial_case(*c)
    return out


RECORDED = json.loads((HERE / "bit_identity.json").read_text()) \
    if (HERE / "bit_identity.json").exists() else {}


@pytest.mark.parametrize("case", ENGINE_CASES, ids=lambda c: key(*c))
def test_engine_session(case):
    assert engine_case(*case) == RECORDED[key("engine", *case)]


@pytest.mark.parametrize("case", DISCRETE_CASES, ids=lambda c: key(*c))
def test_discrete_session(case):
    assert discrete_case(*case) == RECORDED[key("discrete", *case)]


@pytest.mark.parametrize("case", GROWTH_CASES, ids=lambda c: key(*c))
def test_growth_modes_with_hooks_and_callbacks(case):
    assert growth_case(*case) == RECORDED[key("growth", *case)]


@pytest.mark.parametrize("workers", [1, 8])
def test_spatial_session_for_any_worker_count(workers):
    # One child process per worker count: the pool takes its size when it starts.
    code = "\n".join(["import sys", f"sys.path.insert(0, {str(HERE)!r})",
                      "from test_bit_identity import SPATIAL_CASES, spatial_case, key",
                      "import json",
                      "print(json.dumps({key('spatial', *c): spatial_case(*c) "
                      "for c in SPATIAL_CASES}))"])
    env = dict(os.environ, VESSA_NUM_THREADS=str(workers))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    want = {k: v for k, v in RECORDED.items() if k.startswith("spatial/")}
    assert got == want


if __name__ == "__main__":
    print(json.dumps(current_hashes(), indent=1, sort_keys=True))

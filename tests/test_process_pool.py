"""Sessions built and run inside process-pool workers (fork and spawn start
methods) give the parent's results bit for bit, also when the parent used the
spatial thread pool before it forked; examples/sweep.py equals a serial loop."""
import os
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "examples"))
import sweep  # noqa: E402

import _vessa_core as core  # noqa: E402

METHODS = ["fork", "spawn"]
TASKS = sweep.grid([0, 1, 2], [600.0, 1500.0], n_ticks=60)
SPATIAL_TASKS = [(seed, k, 12, 8) for seed in (3, 4) for k in (800.0, 1200.0)]


@pytest.fixture(autouse=True)
def quiet_fork():
    # Forking a process that runs pool threads is what is being tested here.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*fork.*", category=DeprecationWarning)
        yield


@pytest.mark.parametrize("method", METHODS)
def test_sweep_on_a_process_pool_equals_the_serial_loop(method):
    serial = sweep.sweep_serial(TASKS)
    pooled = sweep.sweep_pool(TASKS, max_workers=2, start_method=method)
    assert sweep.same(serial, pooled)
    assert [r["task"] for r in pooled] == TASKS
    assert len({r["counts"].tobytes() for r in serial}) == len(TASKS)  # tasks really differ


@pytest.mark.skipif(not hasattr(core, "HeterogeneousSpatialEngineSession"),
                    reason="no spatial session in this build")
@pytest.mark.parametrize("method", METHODS)
def test_spatial_workers_after_the_parent_used_the_thread_pool(method):
    serial = sweep.sweep_serial(SPATIAL_TASKS, fn=sweep.simulate_spatial)  # starts the pool here
    pooled = sweep.sweep_pool(SPATIAL_TASKS, fn=sweep.simulate_spatial, max_workers=2,
                              start_method=method)
    assert sweep.same(serial, pooled)
    # and the parent's pool still serves after its children came and went
    assert sweep.same(serial, sweep.sweep_serial(SPATIAL_TASKS, fn=sweep.simulate_spatial))


def simulate_discrete(task):
    """A Wright-Fisher run of the discrete session, built inside the worker."""
    seed, carrying_capacity, wf = task
    bp = sweep.blueprint()
    bp.n_ages, bp.adult_ages, bp.discrete_generation, bp.extreme_speed_mode = (
        2, np.array([1], dtype=np.int64), True, 2)
    bp.initial_individual_count = bp.initial_individual_count[:, :2].copy()
    p = sweep.params(carrying_capacity)
    for name in ("survival_rates", "mating_rates"):
        setattr(p, name, getattr(p, name)[:, :2].copy())
    for name in ("reproduction_rates", "fertility", "competition_weights"):
        setattr(p, name, getattr(p, name)[:2].copy())
    p.viability_fitness = p.viability_fitness[:, :2].copy()
    s = core.DiscreteEngineSession(bp, p, seed=seed)
    final_tick, history, _ = s.run(40, 5, wf)
    tick, ind, words, _ = s.snapshot_state()
    return {"task": task, "history": history, "counts": ind, "rng_words": words}


@pytest.mark.skipif(not hasattr(core, "DiscreteEngineSession"),
                    reason="no discrete session in this build")
@pytest.mark.parametrize("method", METHODS)
def test_discrete_workers_equal_the_parent(method):
    tasks = [(seed, k, wf) for seed in (1, 2) for k in (700.0,) for wf in (False, True)]
    serial = sweep.sweep_serial(tasks, fn=simulate_discrete)
    assert sweep.same(serial, sweep.sweep_pool(tasks, fn=simulate_discrete, max_workers=2,
                                               start_method=method))


def test_the_example_runs(capsys):
    assert sweep.main(["--seeds", "2", "--ticks", "30", "--workers", "2"]) == 0
    assert "identical to the serial loop: True" in capsys.readouterr().out

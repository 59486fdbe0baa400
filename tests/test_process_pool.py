"""Sessions built and run inside process-pool workers (fork and spawn start
methods) give the parent's results bit for bit, also when the parent used the
spatial thread pool before it forked; examples/sweep.py equals a serial loop."""
import os
import sys
import warnings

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


def test_the_example_runs(capsys):
    assert sweep.main(["--seeds", "2", "--ticks", "30", "--workers", "2"]) == 0
    assert "identical to the serial loop: True" in capsys.readouterr().out

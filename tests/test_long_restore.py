"""Long restores: a seeded run of 10^4 ticks with hooks, restored from a
checkpoint at tick 5,000 and run again, ends bit-identical (state, stream
words, ecology, history rows and boundaries, parameter-log entries) for every
sampling mode.

A bound store under ``max_rows`` keeps evicting rows and their checkpoints
during the run, so the checkpoint at 5,000 must survive that too.
"""
import numpy as np
import pytest

import _vessa_core as core

TICKS, MIDDLE, INTERVAL, MAX_ROWS = 10_000, 5_000, 25, 300
MODES = {"expected": (False, False), "integer": (True, False), "continuous": (True, True)}

pytestmark = pytest.mark.long_restore


def hooked_program(build_program):
    op, hook = build_program.op, build_program.hook
    return build_program(
        # carrying capacity drifts up and is pulled back: many audit rows
        hook("first", op("set_param", param_id=0, rpn=[("scalar", 0), 1.001, "*"], every=7)),
        hook("early", op("set_param", param_id=0, rpn=[900.0], when=[("tick_every", 500)])),
        hook("early", op("set_param", param_id=2, rpn=[0.45], when=[("tick_every", 3)]),
             op("set_param", param_id=2, rpn=[0.55], when=[("tick_every", 5)])),
        hook("late", op("scale", 0.98, ages=(1, 2), zs=(0, 1))),
        hook("late", op("add", 2.0, ages=(0,), zs=(1,), when=[("tick_every", 11)])),
        hook("late", op("convert", 0.01, ages=(2,), source_z=0, target_z=1,
                        pairs=[((1, 2, 0), (1, 2, 1))])),
    )


def everything(s, h, log):
    tick, ind, sperm, words, ecology = s.snapshot_state()
    return {
        "tick": tick, "ind": ind.tobytes(), "sperm": sperm.tobytes(), "words": words,
        "ecology": {k: (v.tobytes() if isinstance(v, np.ndarray) else v) for k, v in ecology.items()},
        "state": s.execution_state(),
        "rows": h.query().tobytes(), "ticks": h.ticks(), "boundaries": h.boundaries(),
        "log": log.details(),
    }


@pytest.fixture
def engine(make_blueprint, params, build_program):
    def build(mode):
        stochastic, continuous = MODES[mode]
        s = core.EngineSession(make_blueprint(stochastic=stochastic, continuous_sampling=continuous),
                               params, seed=2024)
        s.set_hook_program(hooked_program(build_program))
        h = core.HistoryStore(25, (1, 2, 3, 2), True, max_rows=MAX_ROWS)
        log = core.ParameterLog()
        h.bind_log(log)
        s.bind_history(h)
        return s, h, log
    return build


@pytest.mark.parametrize("mode", MODES)
def test_restore_at_the_middle_of_a_long_bound_run(engine, mode):
    s, h, log = engine(mode)
    final_tick, rows, stopped = s.run(TICKS, INTERVAL)
    assert (final_tick, rows.shape, stopped) == (TICKS, (0, 0), False)
    first = everything(s, h, log)
    assert len(first["log"]) > 1000 and len(h) == MAX_ROWS
    assert s.drain_eco_journal() == []

    tick, ecology = s.restore_from_checkpoint(MIDDLE)
    assert tick == MIDDLE and h.ticks()[-1] == MIDDLE
    s.truncate_checkpoints(MIDDLE)
    assert s.run(TICKS - MIDDLE, INTERVAL)[0] == TICKS
    assert everything(s, h, log) == first


@pytest.mark.parametrize("mode", MODES)
def test_restore_of_an_unbound_run_and_of_a_memory_checkpoint(make_blueprint, params,
                                                              build_program, mode):
    stochastic, continuous = MODES[mode]
    s = core.EngineSession(make_blueprint(stochastic=stochastic, continuous_sampling=continuous),
                           params, seed=77)
    s.set_hook_program(hooked_program(build_program))
    rows = s.run(TICKS, INTERVAL, checkpoint_every=MIDDLE)[1]
    journal, final = s.drain_eco_journal(), s.snapshot_state()

    assert s.restore_from_checkpoint(MIDDLE)[0] == MIDDLE
    again = s.run(TICKS - MIDDLE, INTERVAL)[1]
    assert again.tobytes() == rows[MIDDLE // INTERVAL:].tobytes()
    assert s.drain_eco_journal() == [r for r in journal if r[0] >= MIDDLE]
    assert repr(s.snapshot_state()) == repr(final)

    # The same through a memory checkpoint taken by the Python layer.
    s.restore_from_checkpoint(MIDDLE)
    memory = s.snapshot_state()
    s.run(TICKS - MIDDLE, 0)
    assert s.restore_state(*memory) == MIDDLE
    s.run(TICKS - MIDDLE, 0)
    assert repr(s.snapshot_state()) == repr(final)


@pytest.mark.skipif(getattr(core, "DiscreteEngineSession", None) is None,
                    reason="no discrete session in this build")
@pytest.mark.parametrize("wf", [False, True], ids=["lifecycle", "wright_fisher"])
@pytest.mark.parametrize("mode", MODES)
def test_discrete_restore_at_the_middle_of_a_long_bound_run(make_blueprint, make_params,
                                                            build_program, mode, wf):
    stochastic, continuous = MODES[mode]
    s = core.DiscreteEngineSession(
        make_blueprint(n_ages=2, discrete_generation=True, stochastic=stochastic,
                       continuous_sampling=continuous,
                       # the fused tick takes its sampling step from the speed mode
                       extreme_speed_mode=list(MODES).index(mode) + 1 if wf else 0),
        make_params(n_ages=2), seed=99)
    op, hook = build_program.op, build_program.hook
    s.set_hook_program(build_program(
        hook("first", op("set_param", param_id=0, rpn=[("scalar", 0), 1.001, "*"], every=7)),
        hook("early", op("set_param", param_id=0, rpn=[900.0], when=[("tick_every", 500)])),
        hook("late", op("scale", 0.98, ages=(1,), zs=(0, 1))),
        hook("late", op("add", 2.0, ages=(0,), zs=(1,), when=[("tick_every", 11)]))))
    h = core.HistoryStore(1 + 8, (1, 2, 2, 2), True, max_rows=MAX_ROWS)
    log = core.ParameterLog()
    h.bind_log(log)
    s.bind_history(h)

    def everything():
        tick, ind, words, ecology = s.snapshot_state()
        return (tick, ind.tobytes(), words, repr(ecology), s.execution_state(),
                h.query().tobytes(), h.boundaries(), log.details())

    assert s.run(TICKS, INTERVAL, wf)[0] == TICKS
    first = everything()
    assert len(h) == MAX_ROWS and len(first[-1]) > 100 and s.counts()[0] > 0
    assert s.restore_from_checkpoint(MIDDLE)[0] == MIDDLE
    s.truncate_checkpoints(MIDDLE)
    assert s.run(TICKS - MIDDLE, INTERVAL, wf)[0] == TICKS
    assert everything() == first


@pytest.mark.skipif(not hasattr(getattr(core, "HeterogeneousSpatialEngineSession", None),
                                "run_steps"), reason="no spatial runs in this build")
@pytest.mark.parametrize("mode", MODES)
def test_spatial_restore_at_the_middle_of_a_long_bound_run(build_program, mode):
    from conftest import _spatial, ring_graph

    stochastic, continuous = MODES[mode]
    D, A, Z = 2, 3, 2
    s = _spatial(D, graph=ring_graph(D, 0.5), seed=31,
                 bp_kwargs=dict(stochastic=stochastic, continuous_sampling=continuous))
    s.set_hook_program(hooked_program(build_program))
    # A Python callback runs the demes in order on this thread, which for two
    # demes is much quicker than a pool dispatch per tick; the declarative
    # hooks still run around it.
    s.set_python_callbacks([lambda counts, sperm, tick, deme: 0], [], [])
    h = core.HistoryStore(1 + D * 2 * A * Z + D * A * Z * Z, (D, 2, A, Z), True, max_rows=MAX_ROWS)
    logs = [core.ParameterLog() for _ in range(D)]
    h.bind_logs(logs)
    s.bind_history(h)

    def everything():
        return (s.state_snapshot()[0], s.state_snapshot()[1].tobytes(),
                s.state_snapshot()[2].tobytes(), repr(s.ecology_columns_snapshot()),
                s.execution_state(), h.query().tobytes(), h.boundaries(),
                [log.details() for log in logs])

    s.run_steps(TICKS, INTERVAL)
    first = everything()
    assert first[0] == TICKS and len(h) == MAX_ROWS and all(len(d) > 100 for d in first[-1])
    assert s.restore_from_checkpoint(MIDDLE) is not None
    s.truncate_checkpoints(MIDDLE)
    s.run_steps(TICKS - MIDDLE, INTERVAL)
    assert everything() == first

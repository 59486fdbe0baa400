"""The density-regulated growth modes reuse their equilibrium calibration
while its inputs stay the same. Whatever writes a parameter the calibration
reads, the session must go on exactly as a session built with the new
parameter from the same state: the same bytes, tick after tick.
"""
import numpy as np
import pytest

from conftest import (_blueprint, _build_program, _discrete_model, _params, _spatial,
                      ecology_columns_from, hook, hook_op)

import _vessa_core as core

K0, K1 = 1000.0, 1500.0
WARM_TICKS = 3  # the calibration is in use before the write
TICKS = 4


def engine(mode=3, **params):
    counts = np.zeros((2, 3, 2))
    counts[:, 1:, 0] = 300.0
    counts[:, 1:, 1] = 40.0
    return core.EngineSession(_blueprint(initial_individual_count=counts),
                              _params(growth_mode=mode, **{"carrying_capacity": K0, **params}), 0)


def state_bytes(s):
    return [a.tobytes() for a in s.state_snapshot()[1:]]


def continue_both(s, fresh, ticks=TICKS):
    for _ in range(ticks):
        s.tick(0)
        fresh.tick(0)
        assert state_bytes(s) == state_bytes(fresh)


def fresh_from(s, mode=3, **params):
    """A new session of growth `mode` with `params`, holding the state of `s`."""
    fresh = engine(mode, **params)
    tick, ind, sperm = s.state_snapshot()
    fresh.set_state(ind, sperm, tick)
    return fresh


NEW_SURVIVAL = np.array([[0.7, 0.9, 0.9], [0.8, 0.9, 0.9]])


def params_with_k1():
    return _params(growth_mode=3, carrying_capacity=K1)


# Each writer and the parameters a fresh session needs to match it.
WRITERS = {
    "apply": (lambda s: s.apply({"carrying_capacity": K1}), {"carrying_capacity": K1}),
    "apply eggs": (lambda s: s.apply({"eggs_per_female": 20.0}), {"eggs_per_female": 20.0}),
    "apply sex ratio": (lambda s: s.apply({"sex_ratio": 0.4}), {"sex_ratio": 0.4}),
    "apply external eggs": (lambda s: s.apply({"external_expected_eggs": 9000.0}),
                            {"external_expected_eggs": 9000.0}),
    "tensor_write survival": (lambda s: s.tensor_write("survival_rates", NEW_SURVIVAL.ravel()),
                              {"survival_rates": NEW_SURVIVAL}),
    "tensor_write fertility": (lambda s: s.tensor_write("fertility", [0.0, 0.5, 1.0]),
                               {"fertility": np.array([0.0, 0.5, 1.0])}),
    "tensor_write reproduction": (lambda s: s.tensor_write("reproduction_rates", [0.0, 0.5, 1.0]),
                                  {"reproduction_rates": np.array([0.0, 0.5, 1.0])}),
    "tensor_write declared equilibrium": (
        lambda s: s.tensor_write("equilibrium_distribution", [500.0, 300.0, 100.0] * 2),
        {"equilibrium_distribution": np.array([500.0, 300.0, 100.0] * 2)}),
    "refresh_params": (lambda s: s.refresh_params(["carrying_capacity"], params_with_k1()),
                       {"carrying_capacity": K1}),
    "restore_state": (lambda s: s.restore_state(*restored_with_k1(s)), {"carrying_capacity": K1}),
}


def restored_with_k1(s):
    snapshot = list(s.snapshot_state())
    snapshot[4]["carrying_capacity"] = K1
    return snapshot


@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_direct_write_is_seen_by_the_next_tick(writer):
    write, params = WRITERS[writer]
    s = engine()
    for _ in range(WARM_TICKS):
        s.tick(0)
    unwritten = fresh_from(s)
    write(s)
    continue_both(s, fresh_from(s, **params))
    for _ in range(TICKS):
        unwritten.tick(0)
    assert state_bytes(unwritten) != state_bytes(s)  # the write mattered


def test_a_set_param_hook_is_seen_by_the_same_tick():
    # carrying_capacity := K1 at the `first` boundary from tick WARM_TICKS on.
    program = _build_program(hook("first", hook_op("set_param", param_id=0, rpn=[K1],
                                                   start=WARM_TICKS)))
    s = engine()
    s.set_hook_program(program)
    for _ in range(WARM_TICKS):
        s.tick(0)
    assert s.get_scalar("carrying_capacity") == K0
    fresh = fresh_from(s, carrying_capacity=K1)
    continue_both(s, fresh)
    assert [row[:4] for row in s.drain_eco_journal()] == [(WARM_TICKS, 0, K0, K1)]


def test_a_transactional_callback_is_seen_by_the_same_tick():
    def callback(counts, sperm, tick, deme_id, txn):
        if tick == WARM_TICKS:
            txn.apply({"carrying_capacity": K1})
        return 0
    callback.__vessa_transaction__ = True
    s = engine()
    s.set_python_callbacks([], [callback], [], [])  # at `early`, before survival
    for _ in range(WARM_TICKS):
        s.tick(0)
    fresh = fresh_from(s, carrying_capacity=K1)
    continue_both(s, fresh)
    assert s.get_scalar("carrying_capacity") == K1


def test_restore_from_checkpoint_brings_the_old_calibration_back():
    s = engine()
    s.run(4, 1, checkpoint_every=2)
    back = engine()
    back.run(2, 0)
    s.apply({"carrying_capacity": K1})
    s.tick(0)
    s.tick(0)
    s.stop()
    tick, _ = s.restore_from_checkpoint(2)
    assert tick == 2 and state_bytes(s) == state_bytes(back)
    continue_both(s, fresh_from(back))


@pytest.mark.parametrize("mode", [2, 3, 4])
def test_a_run_journals_and_regulates_like_ticks(mode):
    # The same run as one call and as single ticks, with a set_param hook at
    # `late` only: the empty `first` and `early` boundaries write nothing.
    program = _build_program(hook("late", hook_op("set_param", param_id=0,
                                                  rpn=[("scalar", 0), 100.0, "+"])))
    a, b = engine(mode), engine(mode)
    for s in (a, b):
        s.set_hook_program(program)
    a.run(5, 0)
    for _ in range(5):
        b.tick(0)
    assert state_bytes(a) == state_bytes(b)
    want = [(t, 0, K0 + 100.0 * t, K0 + 100.0 * (t + 1)) for t in range(5)]
    assert [row[:4] for row in a.drain_eco_journal()] == want
    assert [row[:4] for row in b.drain_eco_journal()] == want
    # Against sessions built with each tick's carrying capacity.
    c = engine(mode)
    for t in range(5):
        fresh = fresh_from(c, mode, carrying_capacity=K0 + 100.0 * t)
        fresh.tick(0)
        c = fresh
    assert state_bytes(a) == state_bytes(c)


def test_discrete_session_sees_a_write():
    def discrete(**params):
        bp, p = _discrete_model(2, **{"growth_mode": 3, "carrying_capacity": K0,
                                      "eggs_per_female": 6.0, **params})
        return core.DiscreteEngineSession(bp, p, 0)

    for wf in (False, True):
        s = discrete()
        for _ in range(WARM_TICKS):
            s.tick(wf)
        s.apply({"carrying_capacity": K1})
        fresh = discrete(carrying_capacity=K1)
        tick, ind = s.state_snapshot()
        fresh.set_state(ind, tick)
        unwritten = discrete()
        unwritten.set_state(ind, tick)
        for _ in range(TICKS):
            s.tick(wf)
            fresh.tick(wf)
            unwritten.tick(wf)
            assert s.state_snapshot()[1].tobytes() == fresh.state_snapshot()[1].tobytes()
        assert s.state_snapshot()[1].tobytes() != unwritten.state_snapshot()[1].tobytes()


SPATIAL_WRITERS = {
    "apply_deme": lambda s: s.apply_deme(1, {"carrying_capacity": K1}),
    "refresh_deme_ecology": lambda s: s.refresh_deme_ecology(
        1, ["carrying_capacity"], _params(growth_mode=3, carrying_capacity=K1)),
}


@pytest.mark.parametrize("writer", list(SPATIAL_WRITERS))
def test_spatial_per_deme_writes(writer):
    params = _params(growth_mode=3, carrying_capacity=K0)

    def columns(k1):
        cols = ecology_columns_from(params, 3)
        cols["carrying_capacity"] = np.array([K0, k1, K0])
        return cols
    s = _spatial(3, params=params, columns=columns(K0))
    for _ in range(WARM_TICKS):
        s.run_tick()
    SPATIAL_WRITERS[writer](s)
    tick, ind, sperm = s.state_snapshot()
    fresh = _spatial(3, params=params, columns=columns(K1), tick=tick,
                     ind=ind.reshape(3, 2, 3, 2), sperm=sperm.reshape(3, 3, 2, 2))
    for _ in range(TICKS):
        s.run_tick()
        fresh.run_tick()
        assert [a.tobytes() for a in s.state_snapshot()[1:]] == \
            [a.tobytes() for a in fresh.state_snapshot()[1:]]
    # Demes 0 and 2 kept K0, deme 1 took K1: they differ.
    _, ind, _ = s.state_snapshot()
    ind = ind.reshape(3, -1)
    assert ind[0].tobytes() == ind[2].tobytes() != ind[1].tobytes()

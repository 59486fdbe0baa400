"""A boundary recorded again at the newest row's tick: the sessions' runs and
record_history skip it when it is the same state, NaN for NaN at the same
place, and still refuse one that differs."""
import numpy as np
import pytest

import _vessa_core as core
from conftest import _blueprint, _params, _spatial, ecology_columns_from, ring_graph

PAYLOAD = "Kernel History boundary payload does not match the latest recorded state"


def engine(females_0=0.0, females_1=8.0, males_0=0.0):
    """The tiny model of test_engine_run (2 ages, 1 genotype, 8 adult females
    and 4 adult males; each female of age 1 lays 2 eggs, half of them female,
    every class survives with probability 1/2) with the given counts."""
    counts = np.array([[[females_0], [females_1]], [[males_0], [4.0]]])
    bp = _blueprint(n_ages=2, n_ztypes=1, n_gtypes=1, new_adult_age=1,
                    initial_individual_count=counts)
    p = _params(n_ages=2, n_ztypes=1, n_gtypes=1, survival_rates=np.full((2, 2), 0.5),
                eggs_per_female=2.0, sperm_displacement_rate=0.0, growth_mode=0)
    return core.EngineSession(bp, p)


def discrete(females_0=0.0):
    """The conftest model in two ages (discrete generations), female WW of age 0 given."""
    start = _blueprint(n_ages=2).initial_individual_count.copy()
    start[0, 0, 0] = females_0
    return core.DiscreteEngineSession(_blueprint(n_ages=2, initial_individual_count=start),
                                      _params(n_ages=2))


def nan_moves():
    """Two demes in a ring whose migration rate is NaN everywhere, after one
    tick: in expected mode the NaN rate has made every count NaN, with no error."""
    columns = ecology_columns_from(_params(), 2) | {"migration_rate": np.full(2 * 2 * 3, np.nan)}
    s = _spatial(2, columns=columns, graph=ring_graph(2))
    assert s.run_tick() == 1
    return s


DIMS = {core.EngineSession: (1, 2, 2, 1), core.DiscreteEngineSession: (1, 2, 2, 2),
        core.HeterogeneousSpatialEngineSession: (2, 2, 3, 2)}


def raw_store_of(s):
    """A raw store of the session's layout, bound to it."""
    width = 1 + sum(values.size for values in s.state_snapshot()[1:])   # counts (and sperm)
    store = core.HistoryStore(width, DIMS[type(s)], True)
    s.bind_history(store)
    return store


def has_nan(store):
    return bool(np.isnan(store.query()).any())


SESSIONS = {
    "engine, NaN females of age 0": lambda: engine(females_0=np.nan),
    "discrete, NaN females of age 0": lambda: discrete(females_0=np.nan),
    "spatial, NaN counts from NaN moves": nan_moves,
}


@pytest.mark.parametrize("make", SESSIONS.values(), ids=SESSIONS)
def test_record_history_repeats_a_state_holding_a_nan(make):
    s = make()
    store = raw_store_of(s)
    tick = s.current_tick()
    s.record_history(False)
    stored = store.query().tobytes()
    assert has_nan(store)
    s.record_history(True)                      # the same state: nothing stored
    assert store.ticks() == [tick]
    assert store.query().tobytes() == stored
    assert s.execution_state() == ("Ready", 0)
    with pytest.raises(ValueError, match=f"^History already contains tick {tick}.$"):
        s.record_history(False)


def test_a_bound_run_continues_from_a_recorded_start_holding_a_nan():
    """The first tick replaces the NaN of age 0 with its newborns, so the run
    goes on as the same model without the NaN."""
    s, clean = engine(females_0=np.nan), engine()
    store, clean_store = raw_store_of(s), raw_store_of(clean)
    for session in (s, clean):
        session.run(0, 1)                       # records tick 0 only
        session.run(2, 1)                       # starts at the recorded tick 0
    assert s.execution_state() == ("Ready", 0) and s.current_tick() == 2
    assert store.ticks() == clean_store.ticks() == [0, 1, 2]
    rows, clean_rows = store.query(), clean_store.query()
    assert np.isnan(rows[0, 1]) and rows[0, 2:].tolist() == clean_rows[0, 2:].tolist()
    assert rows[1:].tolist() == clean_rows[1:].tolist() == [
        [1.0, 0.0, 4.0, 0.0, 4.0, 0.0, 0.0], [2.0, 0.0, 2.0, 0.0, 2.0, 0.0, 0.0]]


def test_a_spatial_run_repeats_its_start_boundary_holding_nans():
    s = nan_moves()
    store = raw_store_of(s)
    assert s.run_steps(0, 1) == (1, False)
    stored = store.query().tobytes()
    assert s.run_steps(0, 1) == (1, False)
    assert store.ticks() == [1] and store.query().tobytes() == stored
    assert s.execution_state() == ("Ready", 0)


RERUNS = {
    # NaN adult females fail the first tick after reproduction (phase 1).
    "engine": (lambda: engine(females_1=np.nan), lambda s: s.run(2, 1), 0, 1),
    # The NaN counts fail the next tick's stages; a failed spatial tick goes
    # back to phase 0.
    "spatial": (nan_moves, lambda s: s.run_steps(2, 1), 1, 0),
}


@pytest.mark.parametrize("make, run, tick, phase", RERUNS.values(), ids=RERUNS)
def test_a_run_restored_after_a_nan_failed_it_fails_again_the_same_way(make, run, tick, phase):
    s = make()
    store = raw_store_of(s)
    outcomes = []
    for _ in range(2):
        with pytest.raises(RuntimeError) as caught:
            run(s)
        _, counts, sperm = s.state_snapshot()
        outcomes.append((str(caught.value), s.execution_state(), store.ticks(),
                         counts.tobytes(), sperm.tobytes()))
        s.restore_from_checkpoint(tick)
        assert s.execution_state() == ("Ready", 0) and s.current_tick() == tick
    assert outcomes[0][:3] == (
        f"population counts are no longer finite after reproduction at tick {tick}",
        ("Failed", phase), [tick])
    assert outcomes[1] == outcomes[0]
    assert has_nan(store)


# Sessions at tick 0 whose state is not the stored row of engine(females_0=NaN).
DIFFERENT = {
    "a number for the NaN": lambda: engine(),
    "the NaN elsewhere": lambda: engine(males_0=np.nan),
    "another number beside the NaN": lambda: engine(females_0=np.nan, females_1=6.0),
}


@pytest.mark.parametrize("make", DIFFERENT.values(), ids=DIFFERENT)
def test_a_state_that_differs_from_a_stored_row_holding_a_nan_is_refused(make):
    recorder = engine(females_0=np.nan)
    store = raw_store_of(recorder)
    recorder.record_history(False)
    stored = store.query().tobytes()
    s = make()
    s.bind_history(store)
    with pytest.raises(ValueError, match=f"^{PAYLOAD}$"):
        s.record_history(True)
    assert s.execution_state() == ("Ready", 0)
    with pytest.raises(ValueError, match=f"^{PAYLOAD}$"):
        s.run(1, 1)
    assert s.execution_state() == ("Failed", 0) and s.current_tick() == 0
    assert store.ticks() == [0] and store.query().tobytes() == stored

"""Row ticks: element 0 of a history row is the tick as a float64, exact up to
2**53. A recording whose row would carry a larger tick is refused before
anything is written, in every session class and recording call; ticks
themselves stay valid above the bound."""
import numpy as np
import pytest

import _vessa_core as core
from conftest import NOT_READY, _blueprint, _discrete_model, _params, _spatial

B = 2 ** 53
LAST = 2 ** 63 - 1
# The row and checkpoint every session holds before the call under test: a
# store that keeps one row would lose them to any row the call stored.
EARLIER = B - 10
OVERFLOW = r"^session tick cannot advance past 2\*\*63 - 1$"
N = 3  # demes of the spatial session (A = 3, Z = 2)


def row_refusal(tick):
    return rf"^history row tick {tick} is above 2\*\*53, the largest tick a float64 row holds exactly$"


class Model:
    """One session of `kind` with an optional bound store ("raw" or
    "observed", keeping one row), brought to a tick with its state unchanged."""

    def __init__(self, kind, store):
        self.kind = kind
        if kind == "EngineSession":
            counts = np.array([[[0.0], [8.0]], [[0.0], [4.0]]])
            bp = _blueprint(n_ages=2, n_ztypes=1, n_gtypes=1, new_adult_age=1,
                            initial_individual_count=counts)
            params = _params(n_ages=2, n_ztypes=1, n_gtypes=1, survival_rates=np.full((2, 2), 0.5),
                             eggs_per_female=2.0, sperm_displacement_rate=0.0, growth_mode=0,
                             carrying_capacity=100.0)
            self.s = core.EngineSession(bp, params, seed=3)
            dims, raw_width = (1, 2, 2, 1), 7
        elif kind == "spatial":
            self.s = _spatial(N, seed=3)
            dims, raw_width = (N, 2, 3, 2), 1 + N * 24
        else:
            self.s = core.DiscreteEngineSession(*_discrete_model(), seed=3)
            dims, raw_width = (1, 2, 2, 1), 5
        self.h = None
        if store == "raw":
            self.h = core.HistoryStore(raw_width, dims, True, 1)
        elif store == "observed":
            # One block of ones, every deme, per sex and age.
            D, S, A, Z = dims
            self.h = core.HistoryStore(1 + D * S * A, dims, False, 1)
            self.h.configure_observation(np.ones(S * A * Z), list(range(D)), False, False)
        self.set_tick(EARLIER)
        if self.h is not None:
            self.s.bind_history(self.h)
            self.s.record_history(False)

    def set_tick(self, tick):
        s = self.s
        if self.kind == "EngineSession":
            _, ind, sperm = s.state_snapshot()
            s.set_state(ind, sperm, tick)
        elif self.kind == "spatial":
            _, ind, sperm = s.state_snapshot()
            s.set_state(ind.reshape(N, 2, 3, 2), sperm.reshape(N, 3, 2, 2), tick)
        else:
            _, ind = s.state_snapshot()
            s.set_state(ind, tick)

    def run(self, n_ticks, interval):
        s = self.s
        if self.kind == "spatial":
            return s.run_steps(n_ticks, interval)
        if self.kind == "EngineSession":
            return s.run(n_ticks, interval, checkpoint_every=1)
        return s.run(n_ticks, interval, self.kind == "wf", checkpoint_every=1)

    def observed(self):
        s = self.s
        if self.kind == "spatial":
            _, ind, sperm = s.state_snapshot()
            live = [s.current_tick(), ind.tobytes(), sperm.tobytes()]
        else:
            # The tick, the counts (and the sperm) and the stream words.
            live = [np.asarray(part).tobytes() for part in s.snapshot_state()[:-1]]
        live += [s.execution_state(), s.drain_eco_journal()]
        if self.h is not None:
            live += [self.h.ticks(), self.h.boundaries(), self.h.query().tobytes()]
        return live


KINDS = ["EngineSession", "DiscreteEngineSession", "wf", "spatial"]
STORES = [None, "raw", "observed"]

# (start tick, n_ticks, record_interval, the first row tick above the bound)
REFUSED_RUNS = [
    (B - 2, 4, 1, B + 1),
    (B - 2, 4, 2, B + 2),    # the rows at 2**53 - 2 and 2**53 are exact, the third is not
    (B + 1, 0, 1, B + 1),    # the start row alone
    (B + 1, 0, 3, B + 1),    # 2**53 + 1 is a multiple of 3
    (B + 1, 1, 2, B + 2),    # a row after the first tick
    (B + 1, 2, 1, B + 1),
    (LAST - 2, 1, 1, LAST - 2),
    (LAST - 2, 5, 2, LAST - 1),  # refused before the tick that cannot be counted
    # Runs whose end would pass 2**63 - 1: the first row above the bound.
    (0, LAST, 1, B + 1),
    (0, LAST, 2 ** 62, 2 ** 62),
    (B - 2, LAST, LAST, LAST),
]


# run_steps records only into a bound store; without one it is refused
# before (test_the_existing_refusals_come_first).
@pytest.mark.parametrize("kind, store", [(k, st) for k in KINDS for st in STORES
                                         if not (k == "spatial" and st is None)])
def test_a_run_that_would_record_a_row_above_the_bound_changes_nothing(kind, store):
    m = Model(kind, store)
    for start, n_ticks, interval, first in REFUSED_RUNS:
        m.set_tick(start)
        before = m.observed()
        with pytest.raises(OverflowError, match=row_refusal(first)):
            m.run(n_ticks, interval)
        assert m.observed() == before, (start, n_ticks, interval)
        if kind != "spatial":  # no checkpoint captured at the start boundary
            assert m.s.restore_from_checkpoint(start) is None
    if store is not None:
        # The earlier row and (raw) its checkpoint are still held.
        assert m.h.ticks() == [EARLIER]
        restored = m.s.restore_from_checkpoint(EARLIER)
        assert (restored is not None) == (store == "raw")


@pytest.mark.parametrize("store", ["raw", "observed"])
@pytest.mark.parametrize("kind", KINDS)
def test_record_history_above_the_bound_changes_nothing(kind, store):
    m = Model(kind, store)
    for start in [B + 1, B + 2, LAST - 2, LAST]:
        m.set_tick(start)
        before = m.observed()
        for continuation in (False, True):
            with pytest.raises(OverflowError, match=row_refusal(start)):
                m.s.record_history(continuation)
            assert m.observed() == before
    # 2**53 itself is exact.
    m.set_tick(B)
    m.s.record_history(False)
    assert m.h.ticks() == [B] and m.h.query()[0, 0] == float(B)


@pytest.mark.parametrize("kind", KINDS)
def test_the_existing_refusals_come_first(kind):
    # Not Ready, then the last tick, then "History is not initialized", then
    # the row tick.
    m = Model(kind, None)
    m.set_tick(B + 1)
    with pytest.raises(ValueError, match="^History is not initialized$"):
        m.s.record_history(False)
    if kind == "spatial":
        with pytest.raises(ValueError, match="^History is not initialized$"):
            m.run(0, 1)
    m.set_tick(LAST)
    with pytest.raises(OverflowError, match=OVERFLOW):
        m.run(1, 1)
    m.s.stop()
    with pytest.raises(RuntimeError, match=f"^{NOT_READY}$"):
        m.run(1, 1)
    assert m.s.execution_state() == ("Stopped", 0)


@pytest.mark.parametrize("kind", KINDS)
def test_a_run_up_to_the_bound_records_exact_ticks(kind):
    m = Model(kind, "raw")
    m.h.max_rows = None
    m.set_tick(B - 2)
    assert m.run(2, 1)[0] == B
    assert m.h.ticks() == [EARLIER, B - 2, B - 1, B]
    assert m.h.query(0, 1).ravel().tolist() == [float(EARLIER), B - 2.0, B - 1.0, float(B)]
    # Every boundary has its own checkpoint and row to restore to.
    assert m.s.restore_from_checkpoint(B - 1) is not None
    assert m.h.ticks() == [EARLIER, B - 2, B - 1] and m.s.current_tick() == B - 1
    # The same run's boundary again, then one row too far.
    m.run(1, 1)
    assert m.h.ticks() == [EARLIER, B - 2, B - 1, B]
    with pytest.raises(OverflowError, match=row_refusal(B + 1)):
        m.run(1, 1)


@pytest.mark.parametrize("kind", ["EngineSession", "DiscreteEngineSession", "wf"])
def test_an_unbound_run_up_to_the_bound_returns_exact_ticks(kind):
    m = Model(kind, None)
    m.set_tick(B - 2)
    tick, history, stopped = m.run(2, 1)
    assert (tick, stopped) == (B, False)
    assert history[:, 0].tolist() == [B - 2.0, B - 1.0, float(B)]
    assert [m.s.restore_from_checkpoint(t) is not None for t in (B - 2, B - 1, B)] == [True] * 3


@pytest.mark.parametrize("kind", KINDS)
def test_ticks_go_on_above_the_bound_when_nothing_is_recorded(kind):
    m = Model(kind, "raw")
    m.set_tick(B + 1)
    assert m.run(3, 0)[0] == B + 4
    m.set_tick(B + 1)
    assert m.run(0, 2)[0] == B + 1  # 2**53 + 1 is odd: no row
    assert m.run(1, -1)[0] == B + 2
    if kind == "spatial":
        assert m.s.run_tick() == B + 3
    elif kind == "EngineSession":
        assert m.s.tick(0) == 0 and m.s.current_tick() == B + 3
    else:
        assert m.s.tick(kind == "wf") == 0 and m.s.current_tick() == B + 3
    assert m.s.execution_state() == ("Ready", 0)
    assert m.h.ticks() == [EARLIER]  # no row was recorded


@pytest.mark.parametrize("kind", KINDS)
def test_a_run_that_records_nothing_still_meets_the_last_tick(kind):
    # From 2**63 - 3 every 4th tick (2**63 - 4, 2**63) lies outside the run:
    # it records nothing, so only the tick that cannot be counted stops it.
    m = Model(kind, None if kind != "spatial" else "raw")
    m.set_tick(LAST - 2)
    with pytest.raises(OverflowError, match=OVERFLOW):
        m.run(5, 4)
    assert m.s.current_tick() == LAST
    # A population run ends Failed at the phase its last tick ended in; the
    # spatial run stays Ready with the ticks it ran.
    expected = {"EngineSession": ("Failed", 5), "DiscreteEngineSession": ("Failed", 5),
                "wf": ("Failed", 0), "spatial": ("Ready", 0)}[kind]
    assert m.s.execution_state() == expected


# (start tick, n_ticks, record_interval, what the run ends with). Ticks end
# at 2**63 - 1: a multiple of the interval past it is no recording, so an
# unbound run that meets none before it goes on to the last tick, where its
# next tick is refused and the session stays Ready; one that meets a
# multiple is refused before it runs.
NEAR_THE_LAST_TICK = [
    (LAST - 1, 1, 2 ** 40, "returns"),
    (LAST - 1, 2, 2 ** 40, "last tick"),  # the next multiple is 2**63
    (LAST - 1, 4, 5, "last tick"),        # 2**63 + 2 is the next multiple of 5
    (LAST - 1, LAST, 5, "last tick"),
    (LAST - 2, 5, 4, "last tick"),
    (LAST - 1, 2 ** 62, 2 ** 62, "last tick"),
    (LAST - 2, 2, 2, "not initialized"),   # 2**63 - 2 is even
    (LAST - 2, LAST, 7, "not initialized"),  # 7 divides 2**63 - 1
]


@pytest.mark.parametrize("start, n_ticks, interval, ending", NEAR_THE_LAST_TICK)
def test_an_unbound_spatial_run_near_the_last_tick_records_only_real_ticks(start, n_ticks,
                                                                           interval, ending):
    m = Model("spatial", None)
    m.set_tick(start)
    before = m.observed()
    if ending == "last tick":
        with pytest.raises(OverflowError, match=OVERFLOW):
            m.run(n_ticks, interval)
        assert m.s.current_tick() == LAST and m.s.execution_state() == ("Ready", 0)
    elif ending == "returns":
        assert m.run(n_ticks, interval) == (LAST, False)
    else:
        with pytest.raises(ValueError, match="^History is not initialized$"):
            m.run(n_ticks, interval)
        assert m.observed() == before

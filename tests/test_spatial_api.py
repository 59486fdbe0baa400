"""HeterogeneousSpatialEngineSession: runs, recording and checkpoints, the
variant bank, per-deme ecology access, deme events, callbacks, reseeding and
the journal."""
import numpy as np
import pytest

import _vessa_core as core
from conftest import (GENETICS_ATTRIBUTES, _params, _spatial, _spatial_blueprint,
                      ecology_columns_from, genetics_of, ring_graph)

N = 3  # demes of the default session (A = 3, Z = 2, G = 2)
WIDTH = 1 + N * 12 + N * 12


def raw_store(max_rows=None, demes=N):
    return core.HistoryStore(1 + demes * 24, (demes, 2, 3, 2), True, max_rows)


def bound(**kw):
    s = _spatial(N, **kw)
    store = raw_store()
    s.bind_history(store)
    return s, store


def state_of(s):
    _, ind, sperm = s.state_snapshot()
    return ind.tobytes() + sperm.tobytes()


# ---------------------------------------------------------------------------
# run_steps and recording


def test_run_steps_argument_and_store_errors():
    s = _spatial(N)
    with pytest.raises(ValueError, match="^n_steps must be >= 0$"):
        s.run_steps(-1, 0)
    assert s.run_steps(0, 0) == (0, False)
    assert s.run_steps(2, 0) == (2, False)
    # Refused before any tick when a recording is among the ticks it would
    # reach, here tick 4 from tick 2 (and tick 3 from tick 2, interval 3).
    before = s.state_snapshot()
    for n, k in [(3, 2), (1, 3), (1, 2)]:
        with pytest.raises(ValueError, match="^History is not initialized$"):
            s.run_steps(n, k)
        assert s.current_tick() == 2  # nothing ran
    for a, b in zip(s.state_snapshot()[1:], before[1:]):
        np.testing.assert_array_equal(a, b)
    # A run that meets no multiple needs no store.
    assert s.run_steps(1, 5) == (3, False)
    with pytest.raises(ValueError, match="^History is not initialized$"):
        s.record_history(True)


def test_run_steps_records_the_multiples():
    s, store = bound()
    assert s.run_steps(5, 2) == (5, False)
    assert store.ticks() == [0, 2, 4]
    assert store.boundaries() == [(0, 0, "Ready"), (2, 0, "Ready"), (4, 0, "Ready")]
    # A second call continues: its start boundary is not a multiple here.
    assert s.run_steps(1, 2) == (6, False)
    assert store.ticks() == [0, 2, 4, 6]
    # Starting on a recorded multiple accepts the identical row once.
    assert s.run_steps(2, 3) == (8, False)
    assert store.ticks() == [0, 2, 4, 6]
    row = store.row(6)
    assert row[0] == 6.0
    twin = _spatial(N)
    twin.run_steps(6, 0)
    np.testing.assert_array_equal(row[1:], np.concatenate(twin.state_snapshot()[1:]))


def test_run_steps_stop_is_not_recorded(build_program):
    s, store = bound()
    stop_at_2 = build_program.hook("early", build_program.op("stop_if_above", -1.0,
                                                             when=[("tick_eq", 2)]))
    s.set_hook_program(build_program(stop_at_2))
    assert s.run_steps(5, 2) == (2, True)
    assert store.ticks() == [0, 2]
    assert s.execution_state() == ("Stopped", 2)
    with pytest.raises(RuntimeError, match="^Session is not Ready"):
        s.run_steps(1, 0)


def test_run_steps_zero_on_a_failed_session_records_a_failed_row():
    bp = _spatial_blueprint(2)
    s = _spatial(3, blueprint=bp, columns=ecology_columns_from(_params(), 2))
    store = raw_store()
    s.bind_history(store)
    with pytest.raises(RuntimeError):
        s.run_steps(1, 0)
    # A run of ticks is refused before its start row is recorded.
    with pytest.raises(RuntimeError, match="^Session is not Ready"):
        s.run_steps(3, 5)
    assert store.ticks() == []
    assert s.run_steps(0, 5) == (0, False)
    assert store.boundaries() == [(0, 0, "Failed")]


def observation_store(dims):
    store = core.HistoryStore(1 + 6, dims, False)
    store.configure_observation(np.ones(12), [0], False, False)
    return store


def later_rows_store():
    store = raw_store()
    ahead = _spatial(N)
    ahead.bind_history(store)
    ahead.run_steps(6, 3)
    return store


@pytest.mark.parametrize("make_store, message", [
    (lambda: core.HistoryStore(WIDTH + 1, (N, 2, 3, 2), True),
     "History row has an invalid width or tick"),
    (lambda: observation_store((1, 2, 3, 2)),
     "Observation dimensions or deme selection do not match the population layout"),
    (later_rows_store, "Kernel History starts before the latest recorded tick"),
], ids=["too_wide", "other_dimensions", "later_rows"])
def test_a_failed_recording_of_run_steps_changes_no_state(make_store, message):
    # From tick 1, interval 2: one tick runs, then the row of tick 2 is
    # refused. The session keeps that tick and stays Ready; the store keeps
    # its rows and the session gains no checkpoint.
    s = _spatial(N)
    s.run_steps(1, 0)
    store = make_store()
    s.bind_history(store)
    rows = (store.ticks(), store.boundaries())
    with pytest.raises(ValueError, match=f"^{message}$"):
        s.run_steps(3, 2)
    twin = _spatial(N)
    twin.run_steps(2, 0)
    assert (s.current_tick(), s.execution_state()) == (2, ("Ready", 0))
    assert state_of(s) == state_of(twin)
    assert (store.ticks(), store.boundaries()) == rows
    assert s.restore_from_checkpoint(2) is None
    assert s.run_steps(1, 0) == (3, False)
    # A run of no tick on a stopped session: its state stays too.
    s.stop()
    with pytest.raises(ValueError, match=f"^{message}$"):
        s.run_steps(0, 1)
    assert s.execution_state() == ("Stopped", 0)


LAST = 2**63 - 1
# The tick of the older row: the largest a row holds exactly.
EARLIER = 2**53


def test_run_steps_at_the_last_tick_changes_nothing(build_program):
    # A store that keeps one row, holding the row, checkpoint and deme-log
    # entry of an earlier tick: a start row at the last tick would evict the
    # row and drop its checkpoint.
    s = _spatial(N, tick=EARLIER)
    store = raw_store(max_rows=1)
    logs = [core.ParameterLog() for _ in range(N)]
    store.bind_logs(logs)
    s.bind_history(store)
    s.set_hook_program(set_param_program(build_program, "early", 5.0, demes=[1]))
    s.trigger_deme_event(1, 1)
    s.record_history(False)
    _, ind, sperm = s.state_snapshot()
    s.set_state(ind.reshape(N, 2, 3, 2), sperm.reshape(N, 3, 2, 2), LAST)

    def observed():
        return (s.current_tick(), s.execution_state(), state_of(s), store.ticks(),
                store.boundaries(), store.row(EARLIER).tobytes(),
                [log.details() for log in logs], s.drain_eco_journal())

    before = observed()
    assert before[3] == [EARLIER] and before[6][1] != []
    # 2**63 - 1 is a multiple of 1 and of 7: the start row would be recorded.
    for n_ticks, interval in [(1, 1), (3, 7), (1, 2), (1, 0), (2, -1)]:
        with pytest.raises(OverflowError, match=r"^session tick cannot advance past 2\*\*63 - 1$"):
            s.run_steps(n_ticks, interval)
        assert observed() == before
    assert s.restore_from_checkpoint(LAST) is None  # no checkpoint was captured
    # A run of no tick passes the tick's refusal, but its start row would
    # carry a tick above 2**53 and is refused too.
    with pytest.raises(OverflowError, match=r"^history row tick 9223372036854775807 is above"):
        s.run_steps(0, 1)
    assert observed() == before
    assert s.restore_from_checkpoint(EARLIER) == EARLIER

    # The tick's own order of refusals: not Ready first; and the tick's
    # refusal comes before that of a run that would record without a store.
    s.stop()
    with pytest.raises(RuntimeError, match="^Session is not Ready"):
        s.run_steps(1, 1)
    unbound = _spatial(N, tick=LAST)
    with pytest.raises(OverflowError, match=r"^session tick cannot advance past 2\*\*63 - 1$"):
        unbound.run_steps(1, 1)
    assert unbound.execution_state() == ("Ready", 0) and unbound.current_tick() == LAST


def test_raw_rows_checkpoint_and_eviction_prunes_them():
    s = _spatial(N)
    store = raw_store(max_rows=2)
    s.bind_history(store)
    s.run_steps(4, 1)
    assert store.ticks() == [3, 4]
    # Checkpoints of evicted rows are gone, the retained ones restore.
    assert s.restore_from_checkpoint(2) is None
    assert s.restore_from_checkpoint(3) == 3
    assert s.current_tick() == 3 and store.ticks() == [3]


def test_observation_mode_stores_rows_without_checkpoints():
    s = _spatial(N)
    mask = np.ones(12)
    width = 1 + core.project_observation(s.state_snapshot()[1], mask, (N, 2, 3, 2), [0, 1, 2],
                                         True, True).size
    obs = core.HistoryStore(width, (N, 2, 3, 2), False)
    obs.configure_observation(mask, [0, 1, 2], True, True)
    s.bind_history(obs)
    s.record_history(False)
    assert obs.ticks() == [0]
    want = core.project_observation(s.state_snapshot()[1], mask, (N, 2, 3, 2), [0, 1, 2], True,
                                    True)
    np.testing.assert_array_equal(obs.row(0)[1:], want)
    assert s.restore_from_checkpoint(0) is None


def test_record_history_errors_and_continuation():
    s, store = bound()
    s.record_history(False)
    with pytest.raises(ValueError, match=r"^History already contains tick 0\.$"):
        s.record_history(False)
    s.record_history(True)  # the same state: accepted, nothing added
    assert store.ticks() == [0]
    s.set_state(np.zeros((N, 2, 3, 2)), np.zeros((N, 3, 2, 2)), 0)
    with pytest.raises(ValueError, match="^Kernel History boundary payload does not match"):
        s.record_history(True)
    narrow = core.HistoryStore(5, (N, 2, 3, 2), True)
    s.bind_history(narrow)
    with pytest.raises(ValueError, match="^History row has an invalid width or tick$"):
        s.record_history(False)


# ---------------------------------------------------------------------------
# Checkpoints


def test_capture_and_restore_continue_the_same_streams():
    s = _spatial(N, bp_kwargs=dict(stochastic=True), seed=4)
    s.run_tick()
    assert s.capture_checkpoint() == 1
    s.run_steps(3, 0)
    after = state_of(s)
    assert s.restore_from_checkpoint(1) == 1
    assert s.current_tick() == 1 and s.execution_state() == ("Ready", 0)
    s.run_steps(3, 0)
    assert state_of(s) == after


def test_restore_uses_the_newest_of_one_tick_and_drops_later_ones():
    s = _spatial(N)
    first = state_of(s)
    s.capture_checkpoint()
    s.set_state(np.full((N, 2, 3, 2), 5.0), np.zeros((N, 3, 2, 2)), 0)
    second = state_of(s)
    s.capture_checkpoint()
    s.run_steps(2, 0)
    s.capture_checkpoint()  # tick 2, captured after both
    assert s.restore_from_checkpoint(0) == 0
    assert state_of(s) == second
    assert s.restore_from_checkpoint(2) is None  # dropped by position
    s.set_state(np.zeros((N, 2, 3, 2)), np.zeros((N, 3, 2, 2)), 0)
    assert s.restore_from_checkpoint(0) == 0
    assert state_of(s) == second  # the restored one stays
    assert state_of(s) != first


def test_restore_of_an_unknown_tick_changes_nothing():
    s, store = bound()
    s.run_steps(2, 1)
    before = state_of(s)
    assert s.restore_from_checkpoint(7) is None
    assert state_of(s) == before and store.ticks() == [0, 1, 2]


def test_restore_cuts_the_bound_timeline_first():
    s = _spatial(N)
    s.capture_checkpoint()
    store = raw_store()
    s.bind_history(store)
    s.run_steps(2, 1)
    before = state_of(s)
    store.clear()
    with pytest.raises(ValueError, match=r"^Tick 0 not found in history\.$"):
        s.restore_from_checkpoint(0)
    assert state_of(s) == before and s.current_tick() == 2


def test_restore_makes_a_failed_session_runnable_and_keeps_the_bank():
    s = _spatial(N)
    s.capture_checkpoint()
    before = state_of(s)
    s.fork_variant(1)
    s.apply_deme(0, {"carrying_capacity": 5.0})
    s.stop()
    assert s.restore_from_checkpoint(0) == 0
    assert s.execution_state() == ("Ready", 0)
    assert state_of(s) == before
    # Columns come back; the bank and the ids stay as they are.
    assert s.get_deme_scalar(0, "carrying_capacity") == 1000.0
    assert s.n_variants() == 2
    s.tensor_write_deme(1, "viability_fitness", [0.5] * 12)
    s.restore_from_checkpoint(0)
    assert s.n_variants() == 3
    s.run_tick()
    plain = _spatial(N)
    plain.run_tick()
    # A run whose genetics changed after the capture does not repeat.
    assert s.state_snapshot_deme(1)[1].tobytes() != plain.state_snapshot_deme(1)[1].tobytes()
    assert s.state_snapshot_deme(0)[1].tobytes() == plain.state_snapshot_deme(0)[1].tobytes()


def test_checkpoint_trimming():
    s = _spatial(N)
    for _ in range(4):
        s.capture_checkpoint()
        s.run_tick()
    s.retain_checkpoints_from(1)
    assert s.restore_from_checkpoint(0) is None
    s.set_state(np.zeros((N, 2, 3, 2)), np.zeros((N, 3, 2, 2)), 9)
    s.truncate_checkpoints(2)
    assert s.restore_from_checkpoint(3) is None
    assert s.restore_from_checkpoint(2) == 2
    s.clear_checkpoints()
    assert s.restore_from_checkpoint(1) is None


# ---------------------------------------------------------------------------
# observe_current


def test_observe_current_matches_the_projection_function():
    s = _spatial(N)
    s.run_tick()
    mask = np.arange(12, dtype=np.float64)
    tick, got = s.observe_current(mask, [2, 0], False, False)
    want = core.project_observation(s.state_snapshot()[1], mask, (N, 2, 3, 2), [2, 0], False,
                                    False)
    assert tick == 1
    np.testing.assert_array_equal(got, want)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        s.observe_current(np.zeros(24)[::2], [0], False, False)
    with pytest.raises(TypeError, match="^argument 'selected': "):
        s.observe_current(mask, "0", False, False)
    # The deme dimension is the blueprint's n_demes.
    odd = _spatial(3, blueprint=_spatial_blueprint(2), columns=ecology_columns_from(_params(), 2))
    with pytest.raises(ValueError, match="^Observation dimensions or deme selection do not "
                                         "match the population layout$"):
        odd.observe_current(mask, [0], False, False)


# ---------------------------------------------------------------------------
# The variant bank


def fecundity(s, d):
    return s.get_deme_tensor(d, "fecundity_fitness").tolist()


def test_fork_variant():
    s = _spatial(N)
    assert s.n_variants() == 1
    assert s.fork_variant(1) == 1
    assert s.n_variants() == 2
    assert s.fork_variant(1) == 2
    with pytest.raises(ValueError, match="^deme 3 out of range for 3 variant ids$"):
        s.fork_variant(3)
    assert s.n_variants() == 3
    # Deme 1 is on variant 2 now: a refresh of variant 1 reaches no deme.
    src = _params(fecundity_fitness=np.full((2, 2), 0.25))
    s.refresh_variant_tensors(1, ["fecundity_fitness"], src)
    assert [fecundity(s, d) for d in range(3)] == [[1.0] * 4] * 3
    s.refresh_variant_tensors(2, ["fecundity_fitness"], src)
    assert fecundity(s, 1) == [0.25] * 4 and fecundity(s, 0) == [1.0] * 4
    s.refresh_variant_tensors(0, ["fecundity_fitness"], src)
    assert [fecundity(s, d) for d in range(3)] == [[0.25] * 4] * 3


def test_tensor_write_deme_interns():
    s = _spatial(N)
    s.fork_variant(1)
    s.tensor_write_deme(1, "fertility", [0.0, 2.0, 2.0])
    assert s.get_deme_tensor(1, "fertility").tolist() == [0.0, 2.0, 2.0]
    assert s.get_deme_tensor(0, "fertility").tolist() == [0.0, 1.0, 1.0]
    assert s.n_variants() == 2
    # deme 1 went back to variant 0: refreshing variant 1 does not reach it
    s.refresh_variant_tensors(1, ["fecundity_fitness"],
                              _params(fecundity_fitness=np.full((2, 2), 0.5)))
    assert fecundity(s, 1) == [1.0] * 4
    s.tensor_write_deme(0, "fecundity_fitness", (0.1, 0.2, 0.3, 0.4))
    assert s.n_variants() == 3 and fecundity(s, 0) == [0.1, 0.2, 0.3, 0.4]
    s.tensor_write_deme(0, "fecundity_fitness", [0.1, 0.2, 0.3, 0.4])
    assert s.n_variants() == 3
    # Equal to variant 1's values: repointed without growing the bank.
    s.tensor_write_deme(2, "fecundity_fitness", [0.5] * 4)
    assert s.n_variants() == 3 and fecundity(s, 2) == [0.5] * 4


@pytest.mark.parametrize("deme, name, values, exc, message", [
    (3, "fertility", [1.0] * 3, ValueError, "^deme out of range$"),
    (0, "fecundity_fitness", [1.0] * 3, ValueError,
     "^genetics fecundity_fitness: expected 4 elements, got 3$"),
    (0, "fecundity_fitness", [1.0, -1.0, 0, 0], ValueError,
     "^fecundity_fitness requires finite nonnegative values$"),
    (0, "fertility", [1.0] * 4, ValueError, r"^Params.fertility: expected 3 elements, got 4$"),
    (0, "nope", [1.0], KeyError, "unknown params field nope"),
    (0, "fertility", "abc", TypeError, "^argument 'values': "),
])
def test_tensor_write_deme_errors_change_nothing(deme, name, values, exc, message):
    s = _spatial(N)
    before = s.ecology_columns_snapshot()
    with pytest.raises(exc, match=message):
        s.tensor_write_deme(deme, name, values)
    assert s.n_variants() == 1
    for (_, a), (_, b) in zip(before, s.ecology_columns_snapshot()):
        assert a.tobytes() == b.tobytes()


def test_nan_variant_equals_nothing():
    v = genetics_of(_params())
    v["viability_fitness"] = np.full((2, 3, 2), np.nan)
    s = _spatial(N, bank=[v])
    s.tensor_write_deme(0, "fertility", [0.0, 1.0, 1.0])
    assert s.n_variants() == 2
    s.tensor_write_deme(0, "fertility", [0.0, 1.0, 1.0])
    assert s.n_variants() == 3


def test_refresh_variant_tensors_errors():
    s = _spatial(N)
    with pytest.raises(ValueError, match="^variant_id 1 out of range for a bank of 1 entries$"):
        s.refresh_variant_tensors(1, [], _params())
    with pytest.raises(KeyError) as info:
        s.refresh_variant_tensors(0, ["fecundity_fitness", "carrying_capacity"], _params())
    assert info.value.args[0] == (
        'carrying_capacity is not a genetics tensor (expected one of ["viability_fitness", '
        '"fecundity_fitness", "sexual_selection_fitness", "zygote_viability_fitness", '
        '"offspring_tensor", "meiosis_map", "female_ztype_compatibility", '
        '"male_ztype_compatibility"])')
    with pytest.raises(TypeError, match="^argument 'fields': "):
        s.refresh_variant_tensors(0, "meiosis_map", _params())
    bad = [
        (_params(fecundity_fitness=[1.0] * 4), TypeError, "cannot be converted to"),
        (_params(fecundity_fitness=np.ones(5)), ValueError,
         "^genetics fecundity_fitness: expected 4 elements, got 5$"),
        (_params(fecundity_fitness=np.ones(8)[::2]), TypeError,
         "^The given array is not contiguous$"),
        (_params(fecundity_fitness=np.array([1.0, np.inf, 1, 1])), ValueError,
         "^fecundity_fitness requires finite nonnegative values$"),
    ]
    for src, exc, message in bad:
        src.viability_fitness = np.full((2, 3, 2), 0.5)
        with pytest.raises(exc, match=message):
            s.refresh_variant_tensors(0, ["viability_fitness", "fecundity_fitness"], src)
        # Atomic: the first field was not written either.
        assert s.get_deme_tensor(0, "viability_fitness").tolist() == [1.0] * 12
    with pytest.raises(AttributeError):
        s.refresh_variant_tensors(0, ["meiosis_map"], object())
    s.refresh_variant_tensors(0, [], object())
    s.refresh_variant_tensors(0, ["sexual_selection_fitness"],
                              _params(sexual_selection_fitness=np.full((2, 2), 0.5)))
    assert s.get_deme_tensor(2, "sexual_selection_fitness").tolist() == [0.5] * 4


def test_refresh_variant_tensors_reads_each_attribute_once():
    class Source:
        reads = 0

        @property
        def fecundity_fitness(self):
            Source.reads += 1
            # A first read that passes the checks, a later one that would not.
            return np.full(4, 0.5) if Source.reads == 1 else np.full(99, -1.0)

    s = _spatial(N)
    s.refresh_variant_tensors(0, ["fecundity_fitness"], Source())
    assert Source.reads == 1
    assert fecundity(s, 0) == [0.5] * 4


# ---------------------------------------------------------------------------
# Per-deme ecology access


def test_deme_reads():
    cols = ecology_columns_from(_params(), N)
    cols["growth_mode"] = np.array([0, 2, 1], dtype=np.int64)
    s = _spatial(N, columns=cols)
    assert s.get_deme_scalar(1, "growth_mode") == 2.0
    assert isinstance(s.get_deme_scalar(1, "growth_mode"), float)
    with pytest.raises(KeyError, match="unknown or non-scalar params field fertility"):
        s.get_deme_scalar(0, "fertility")
    with pytest.raises(KeyError, match="unknown or non-tensor params field sex_ratio"):
        s.get_deme_tensor(0, "sex_ratio")
    assert s.get_deme_tensor(0, "equilibrium_distribution").size == 0
    assert s.get_deme_tensor(2, "survival_rates").tolist() == [0.9] * 6
    assert s.get_deme_custom_slots(1) == {}
    for call, args in [("get_deme_scalar", ("sex_ratio",)), ("get_deme_tensor", ("fertility",)),
                       ("get_deme_custom_slots", ())]:
        with pytest.raises(ValueError, match="^deme out of range$"):
            getattr(s, call)(3, *args)


def test_demes_without_a_column_entry_are_refused():
    # Columns for 2 demes, 3 variant ids: deme 2 has no column entry.
    s = _spatial(3, blueprint=_spatial_blueprint(2), columns=ecology_columns_from(_params(), 2))
    calls = [("get_deme_scalar", (2, "sex_ratio")), ("get_deme_tensor", (2, "fertility")),
             ("get_deme_custom_slots", (2,)), ("apply_deme", (2, {"sex_ratio": 0.1})),
             ("set_deme_custom_slots", (2, {})),
             ("refresh_deme_parameters", (2, ["sex_ratio"], _params())),
             ("tensor_write_deme", (2, "fertility", [1.0] * 3))]
    for name, args in calls:
        with pytest.raises(ValueError, match="^deme out of range$"):
            getattr(s, name)(*args)
    with pytest.raises(ValueError, match="^deme 2 out of range for 2 ecology columns$"):
        s.refresh_deme_ecology(2, ["sex_ratio"], _params())
    with pytest.raises(ValueError, match="^unknown deme or hook event$"):
        s.trigger_deme_event(2, 0)
    assert s.get_deme_scalar(1, "sex_ratio") == 0.5


def test_apply_deme():
    s = _spatial(N)
    s.apply_deme(1, {"carrying_capacity": 50.0, "growth_mode": 3.0})
    snap = dict(s.ecology_columns_snapshot())
    assert snap["carrying_capacity"].tolist() == [1000.0, 50.0, 1000.0]
    assert snap["growth_mode"].tolist() == [1, 3, 1]
    for writes, exc, message in [
        ({"sex_ratio": 1.5}, ValueError, r"^'sex_ratio' requires a value in \[0, 1\], got 1.5$"),
        ({"low_density_growth_rate": 0.5}, ValueError,
         r"^'low_density_growth_rate' requires a value in \[1, 1000000\], got 0.5$"),
        ({"fertility": 1.0}, ValueError, "^fertility is a tensor field; use tensor_write$"),
        ({"bogus": 1.0}, KeyError, "unknown params field bogus"),
    ]:
        with pytest.raises(exc, match=message):
            s.apply_deme(0, writes)
    assert dict(s.ecology_columns_snapshot())["sex_ratio"].tolist() == [0.5] * 3
    # The arguments are converted before the deme is checked.
    with pytest.raises(TypeError, match="^argument 'writes': "):
        s.apply_deme(9, [1.0])


def test_deme_custom_slots():
    s = _spatial(N)
    s.set_deme_custom_slots(1, {"flag": True, "n": 3, "x": 0.5, "t": np.ones((2, 2))})
    slots = s.get_deme_custom_slots(1)
    assert slots["flag"] is True and slots["n"] == 3 and slots["x"] == 0.5
    assert slots["t"].shape == (2, 2)
    assert s.get_deme_custom_slots(0) == {}
    s.set_deme_custom_slots(1, {})
    assert s.get_deme_custom_slots(1) == {}
    with pytest.raises(ValueError, match="^deme out of range$"):
        s.set_deme_custom_slots(3, "not even a dict")
    with pytest.raises(TypeError):
        s.set_deme_custom_slots(0, [1])


def test_refresh_deme_ecology_and_parameters():
    s = _spatial(N)
    src = _params(carrying_capacity=123.0, fertility=np.array([0.0, 0.5, 0.5]),
                  equilibrium_distribution=np.full(6, 2.0))
    s.refresh_deme_ecology(1, ["carrying_capacity", "fertility"], src)
    assert s.get_deme_scalar(1, "carrying_capacity") == 123.0
    assert s.get_deme_tensor(1, "fertility").tolist() == [0.0, 0.5, 0.5]
    with pytest.raises(KeyError, match="viability_fitness is a genetics tensor; this channel "
                                       "carries ecology only"):
        s.refresh_deme_ecology(0, ["viability_fitness"], src)
    # One deme of an undeclared column: refused before anything is written
    # (the parameter model judges it in its validation phase).
    with pytest.raises(ValueError) as info:
        s.refresh_deme_ecology(2, ["sex_ratio", "equilibrium_distribution"],
                               _params(sex_ratio=0.25, equilibrium_distribution=np.ones(6)))
    assert str(info.value) == (
        "Params.equilibrium_distribution: column holds 0 elements, expected 18; cannot write one "
        "deme of an undeclared column \u2014 declare equilibrium_distribution at build time to "
        "enable per-deme writes")
    assert s.get_deme_scalar(2, "sex_ratio") == 0.5
    # refresh_deme_parameters creates the column zero-filled and interns genetics.
    s.refresh_deme_parameters(1, ["equilibrium_distribution", "fecundity_fitness"],
                              _params(equilibrium_distribution=np.full(6, 2.0),
                                      fecundity_fitness=np.full((2, 2), 0.5)))
    snap = dict(s.ecology_columns_snapshot())
    assert snap["equilibrium_declared"].tolist() == [0, 1, 0]
    assert snap["equilibrium_distribution"].tolist() == [0.0] * 6 + [2.0] * 6 + [0.0] * 6
    assert s.n_variants() == 2 and fecundity(s, 1) == [0.5] * 4 and fecundity(s, 0) == [1.0] * 4
    with pytest.raises(ValueError, match="^deme out of range$"):
        s.refresh_deme_parameters(3, [], src)
    with pytest.raises(ValueError, match=r"^genetics meiosis_map: expected 8 elements, got 3$"):
        s.refresh_deme_parameters(0, ["sex_ratio", "meiosis_map"],
                                  _params(sex_ratio=0.0, meiosis_map=np.ones(3)))
    assert s.get_deme_scalar(0, "sex_ratio") == 0.5


def test_set_migration_rate():
    s = _spatial(N, graph=ring_graph(N))
    with pytest.raises(ValueError, match="^The given array is not contiguous$"):
        s.set_migration_rate(np.zeros(36)[::2])
    with pytest.raises(TypeError, match="^argument 'values': "):
        s.set_migration_rate(np.zeros((3, 6)))
    with pytest.raises(ValueError, match=r"^migration_rate must hold \(n_demes, 2, n_ages\) = 18 "
                                         r"values, got 17$"):
        s.set_migration_rate(np.zeros(17))
    rates = np.full(18, -0.5)
    rates[3] = np.nan
    s.set_migration_rate(rates)
    assert dict(s.ecology_columns_snapshot())["migration_rate"].tobytes() == rates.tobytes()
    s.set_migration_rate(np.zeros(18))
    a = _spatial(N, graph=ring_graph(N))
    s.run_tick()
    a.run_tick()
    assert state_of(s) == state_of(a)


# ---------------------------------------------------------------------------
# Deme events, reseeding, the journal


def set_param_program(build_program, event="early", value=777.0, demes=(1,), param_id=0):
    return build_program(build_program.hook(
        event, build_program.op("set_param", param_id=param_id, rpn=[float(value)]),
        selector="list", demes=list(demes)))


def test_trigger_deme_event_errors():
    s = _spatial(N)
    for deme, event in [(0, 4), (3, 0)]:
        with pytest.raises(ValueError, match="^unknown deme or hook event$"):
            s.trigger_deme_event(deme, event)
    with pytest.raises(OverflowError):
        s.trigger_deme_event(-1, 0)
    assert s.execution_state() == ("Ready", 0)


def test_trigger_deme_event_commits_and_journals(build_program):
    s = _spatial(N, tick=4)
    s.set_hook_program(set_param_program(build_program, "early", 777.0, demes=[1]))
    assert s.trigger_deme_event(1, 1) == 0
    assert s.get_deme_scalar(1, "carrying_capacity") == 777.0
    assert s.trigger_deme_event(0, 1) == 0  # not selected
    assert s.drain_eco_journal() == [(1, 4, 0, 1000.0, 777.0)]
    assert s.drain_eco_journal() == []
    # An event the program does not have runs the commit and returns 0.
    assert s.trigger_deme_event(1, 3) == 0
    assert s.current_tick() == 4 and s.execution_state() == ("Ready", 0)


def test_trigger_deme_event_rows_go_to_the_deme_logs(build_program):
    s = _spatial(4)
    store = core.HistoryStore(1 + 4 * 24, (4, 2, 3, 2), True)
    logs = [core.ParameterLog() for _ in range(4)]
    store.bind_logs(logs)
    s.bind_history(store)
    s.set_hook_program(set_param_program(build_program, "early", 5.0, demes=[3]))
    s.trigger_deme_event(3, 1)
    assert logs[3].details() == [(0, "early", 3, "carrying_capacity", 1000.0, 5.0)]
    assert s.drain_eco_journal() == []
    short = core.HistoryStore(1 + 4 * 24, (4, 2, 3, 2), True)
    short.bind_logs(logs[:3])
    s.bind_history(short)
    s.apply_deme(3, {"carrying_capacity": 1000.0})
    s.trigger_deme_event(3, 1)
    assert len(logs[3].details()) == 1 and s.drain_eco_journal() == []


def test_trigger_deme_event_failures_and_stops(build_program):
    s = _spatial(N)
    s.set_hook_program(set_param_program(build_program, "first", -3.0, demes=[0]))
    with pytest.raises(RuntimeError, match=r"^set_param value out of bounds: "):
        s.trigger_deme_event(0, 0)
    assert s.execution_state() == ("Failed", 0)
    assert s.get_deme_scalar(0, "carrying_capacity") == 1000.0
    # A success without stop leaves the state; a stop sets Stopped.
    s.set_hook_program(build_program(build_program.hook("late", build_program.op(
        "stop_if_above", -1.0))))
    assert s.trigger_deme_event(0, 0) == 0
    assert s.execution_state() == ("Failed", 0)
    s.set_state(np.zeros((N, 2, 3, 2)) + 1.0, np.zeros((N, 3, 2, 2)), 0)
    assert s.trigger_deme_event(2, 2) == 1
    assert s.execution_state() == ("Stopped", 0)


def test_trigger_deme_event_passes_the_sperm_block_in_the_discrete_model(build_program):
    sperm = np.zeros((N, 2, 2, 2))
    sperm[1, 1, 0, 0] = 4.0
    s = _spatial(N, params=_params(n_ages=2), bp_kwargs=dict(n_ages=2, discrete_generation=True),
                 sperm=sperm, model="discrete_generation")
    s.set_hook_program(build_program(build_program.hook("first", build_program.op(
        "clear_sperm", clears=[(0, 1, 0)]), selector="list", demes=[1])))
    s.trigger_deme_event(1, 0)
    assert s.state_snapshot_deme(1)[2].tolist() == [0.0] * 8


def test_reseed_matches_construction():
    flags = dict(stochastic=True)
    s = _spatial(N, bp_kwargs=flags, seed=1)
    s.run_tick()
    s.reseed(9)
    s.set_state(np.zeros((N, 2, 3, 2)) + 50.0, np.zeros((N, 3, 2, 2)), 0)
    fresh = _spatial(N, bp_kwargs=flags, seed=9, ind=np.zeros((N, 2, 3, 2)) + 50.0)
    s.run_tick()
    fresh.run_tick()
    assert state_of(s) == state_of(fresh)
    with pytest.raises(OverflowError):
        s.reseed(-1)


def test_tick_rows_to_deme_logs_and_the_journal(build_program):
    s = _spatial(N)
    s.set_hook_program(set_param_program(build_program, "early", 300.0, demes=[0, 2]))
    s.run_tick()
    assert s.drain_eco_journal() == [(0, 0, 0, 1000.0, 300.0), (2, 0, 0, 1000.0, 300.0)]
    store = raw_store()
    logs = [core.ParameterLog(), core.ParameterLog()]
    store.bind_logs(logs)
    s.bind_history(store)
    s.set_hook_program(set_param_program(build_program, "late", 400.0, demes=[0, 2]))
    s.run_tick()
    assert logs[0].details() == [(1, "late", 0, "carrying_capacity", 300.0, 400.0)]
    assert logs[1].details() == []
    assert s.drain_eco_journal() == []  # deme 2 has no log: dropped


# ---------------------------------------------------------------------------
# Python callbacks


def noop(counts, sperm, tick, deme):
    return 0


@pytest.mark.parametrize("stochastic", [False, True])
def test_callbacks_run_sequentially_with_the_same_results(stochastic):
    flags = dict(stochastic=stochastic)
    graph = ring_graph(5)
    cols = ecology_columns_from(_params(), 5)
    cols["migration_rate"] = np.full(30, 0.1)
    a = _spatial(5, bp_kwargs=flags, graph=graph, columns=cols, seed=8)
    b = _spatial(5, bp_kwargs=flags, graph=graph, columns=cols, seed=8)
    seen = []

    def watch(counts, sperm, tick, deme):
        seen.append((tick, deme))
        return 0

    b.set_python_callbacks([watch], [], [noop])
    for _ in range(3):
        a.run_tick()
        b.run_tick()
    assert state_of(a) == state_of(b)
    assert seen == [(t, d) for t in range(3) for d in range(5)]  # deme order
    b.clear_python_callbacks()
    a.run_tick()
    b.run_tick()
    assert state_of(a) == state_of(b)


def test_a_callback_calling_back_into_the_session_meets_the_borrow():
    s = _spatial(N)
    errors = []

    def reenter(counts, sperm, tick, deme):
        for call in (s.current_tick, s.stop):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))
        return 0

    s.set_python_callbacks([reenter], [], [])
    s.run_tick()
    assert errors[:2] == ["Already mutably borrowed", "Already borrowed"]


def test_callback_stop_and_write_back():
    s = _spatial(N)

    def halve_and_stop(counts, sperm, tick, deme):
        counts[:] = counts * 0.5
        return 7 if deme == 1 else 0

    s.set_python_callbacks([], [], [halve_and_stop])
    assert s.run_tick() == 0
    assert s.execution_state() == ("Stopped", 4)


def test_the_last_raising_callback_is_raised_and_the_first_error_decides():
    s = _spatial(4)

    class Boom(Exception):
        pass

    def fail(counts, sperm, tick, deme):
        if deme in (1, 3):
            raise Boom(f"deme {deme}")
        return 0

    s.set_python_callbacks([fail], [], [])
    with pytest.raises(Boom, match="^deme 3$"):
        s.run_tick()
    assert s.execution_state() == ("Failed", 0)
    assert s.current_tick() == 0


@pytest.mark.parametrize("run", [lambda s: s.run_tick(), lambda s: s.run_steps(1, 0)],
                         ids=["run_tick", "run_steps"])
@pytest.mark.parametrize("failures, raised, deme", [
    # an interrupt, an exit or a MemoryError is not replaced by a later ordinary one
    ({0: KeyboardInterrupt, 1: ValueError, 2: ValueError}, KeyboardInterrupt, 0),
    ({0: SystemExit, 2: ValueError}, SystemExit, 0),
    ({1: MemoryError, 2: ValueError}, MemoryError, 1),
    ({0: ValueError, 1: KeyboardInterrupt, 2: ValueError}, KeyboardInterrupt, 1),
    # among them, and among ordinary ones, the last deme's is raised
    ({0: KeyboardInterrupt, 1: SystemExit, 2: ValueError}, SystemExit, 1),
    ({0: ValueError, 1: LookupError}, LookupError, 1),
])
def test_an_interrupt_exit_or_memory_error_outranks_later_failures(failures, raised, deme, run):
    s = _spatial(N)
    ran = []

    def fail(counts, sperm, tick, deme_id):
        ran.append(deme_id)
        if deme_id in failures:
            raise failures[deme_id](f"deme {deme_id}")
        return 0

    s.set_python_callbacks([fail], [], [])
    with pytest.raises(raised, match=f"^deme {deme}$") as info:
        run(s)
    assert type(info.value) is raised
    assert ran == [0, 1, 2]  # every deme's callbacks still run
    assert s.execution_state() == ("Failed", 0)


def transactional(fn):
    fn.__vessa_transaction__ = True
    return fn


def test_transactional_candidates_are_merged_and_interned(build_program):
    s = _spatial(4)

    @transactional
    def change(counts, sperm, tick, deme, txn):
        if deme in (1, 2):
            txn.tensor_write("fecundity_fitness", [0.5, 0.5, 1.0, 1.0])
        if deme == 3:
            txn.apply({"carrying_capacity": 42.0})
        return 0

    s.set_hook_program(set_param_program(build_program, "late", 99.0, demes=[1]))
    s.set_python_callbacks([change], [], [])
    assert s.run_tick() == 1
    # Two demes with equal new genetics share one new variant.
    assert s.n_variants() == 2
    assert fecundity(s, 1) == fecundity(s, 2) == [0.5, 0.5, 1.0, 1.0]
    assert fecundity(s, 0) == [1.0] * 4
    # The queued entry carries the set_param commit after the callback.
    assert s.get_deme_scalar(1, "carrying_capacity") == 99.0
    assert s.get_deme_scalar(3, "carrying_capacity") == 42.0
    # Equal to the deme's own variant: no growth.
    s.clear_python_callbacks()

    @transactional
    def same(counts, sperm, tick, deme, txn):
        txn.tensor_write("fecundity_fitness", [1.0] * 4)
        return 0

    s.set_python_callbacks([same], [], [])
    s.run_tick()
    assert s.n_variants() == 2
    assert fecundity(s, 1) == [1.0] * 4


def test_trigger_deme_event_interns_the_callback_candidate():
    s = _spatial(N)

    @transactional
    def change(counts, sperm, tick, deme, txn):
        txn.tensor_write("fecundity_fitness", [0.25] * 4)
        txn.apply({"sex_ratio": 0.3})
        return 0

    s.set_python_callbacks([], [change], [])
    assert s.trigger_deme_event(2, 1) == 0
    assert s.n_variants() == 2 and fecundity(s, 2) == [0.25] * 4
    assert s.get_deme_scalar(2, "sex_ratio") == 0.3
    assert s.trigger_deme_event(0, 1) == 0
    assert s.n_variants() == 2 and fecundity(s, 0) == [0.25] * 4


def test_set_hook_program_drops_the_callables(build_program):
    s = _spatial(N)
    calls = []
    s.set_python_callbacks([lambda c, sp, t, d: calls.append(d) or 0], [], [])
    s.set_hook_program(build_program())
    s.run_tick()
    assert calls == []


METHODS = [
    ("run_tick", "($self)", "Run one complete spatial tick for all demes."),
    ("run_steps", "($self, n_ticks, record_interval)",
     "Advance and retain spatial boundaries entirely inside the session."),
    ("capture_checkpoint", "($self)", "Capture one restorable boundary from the owned runtime."),
    ("restore_from_checkpoint", "($self, tick)", "Restore the checkpoint recorded at exactly *tick*."),
    ("retain_checkpoints_from", "($self, from_tick)",
     "Drop checkpoints older than *from_tick* (history eviction pair)."),
    ("truncate_checkpoints", "($self, retain_until_tick)",
     "Truncate checkpoints newer than *retain_until_tick*."),
    ("clear_checkpoints", "($self)", "Clear all checkpoints (history cleared)."),
    ("bind_history", "($self, history)",
     "Bind the native store owned by the public History adapter."),
    ("record_history", "($self, continuation)",
     "Record directly from native stacked state without Python snapshots."),
    ("observe_current", "($self, mask, selected, collapse_age, aggregate)",
     "Project the current engine-owned state without exporting raw arrays."),
    ("set_state", "($self, individual_count_all, sperm_storage_all, tick)",
     "Install a full stacked live state (build/import handoff)."),
    ("state_snapshot", "($self)", "Snapshot the session-owned state for Python reads."),
    ("state_snapshot_deme", "($self, deme)",
     "Copy one deme's state planes without exporting the whole stack."),
    ("counts", "($self, deme)",
     "Sum one deme's live per-sex counts without exporting state arrays."),
    ("current_tick", "($self)",
     "Read the authoritative shared tick without exporting state arrays."),
    ("n_variants", "($self)", "Number of genetics variants in the bank (read-only introspection)."),
    ("fork_variant", "($self, deme)",
     "Fork the genetics variant of one deme into a private bank entry."),
    ("tensor_write_deme", "($self, deme, name, values)",
     "Commit a validated whole tensor, forking only changed genetic values."),
    ("refresh_variant_tensors", "($self, variant_id, fields, source)",
     "Pull exactly the named genetics tensors for one bank variant."),
    ("get_deme_scalar", "($self, deme, name)",
     "Read one current scalar from the selected deme's native column."),
    ("get_deme_tensor", "($self, deme, name)",
     "Read a detached ecology or genetics tensor for one deme."),
    ("get_deme_custom_slots", "($self, deme)", "Read detached custom values for a managed deme."),
    ("apply_deme", "($self, deme, writes)",
     "Validate one deme's scalar candidates before replacing its column."),
    ("set_deme_custom_slots", "($self, deme, source)",
     "Validate custom values before replacing the selected deme candidate."),
    ("refresh_deme_ecology", "($self, deme, fields, source)",
     "Pull exactly the named ecology fields for one deme."),
    ("refresh_deme_parameters", "($self, deme, fields, source)",
     "Validate and atomically merge an explicit compiled deme update."),
    ("set_migration_rate", "($self, values)",
     "Replace the live migration-rate column used by the migration stage."),
    ("trigger_deme_event", "($self, deme, event)",
     "Execute one explicit event against a managed deme's native state."),
    ("stop", "($self)", "Mark an explicit user finish without discarding state or history."),
    ("execution_state", "($self)", "Read native execution state and its within-tick phase cursor."),
    ("set_hook_program", "($self, program)",
     "Replace the declarative CSR hook program used by deme ticks."),
    ("clear_hook_program", "($self)", "Clear all declarative hooks."),
    ("set_python_callbacks", "($self, first, early, late, finish=None)",
     "Register Python callables interleaved with the CSR hooks at the"),
    ("clear_python_callbacks", "($self)", "Clear all Python callbacks."),
    ("reseed", "($self, seed)", "Reseed every per-deme RNG stream from the new base seed."),
    ("drain_eco_journal", "($self)", "Drain the accumulated per-deme set_param audit journal."),
    ("ecology_columns_snapshot", "($self)",
     "Export the current ecology columns for Python-side rollback."),
]


def test_methods_in_table_order_with_signatures_and_docstrings():
    cls = core.HeterogeneousSpatialEngineSession
    names = [n for n in cls.__dict__ if not n.startswith("__")]
    assert names == [m[0] for m in METHODS]
    for name, signature, summary in METHODS:
        method = getattr(cls, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__.splitlines()[0] == summary, name
    assert cls.set_python_callbacks.__doc__.splitlines()[1] == "deme-tick event boundaries."
    for name in ("fork_variant", "refresh_variant_tensors"):
        doc = getattr(cls, name).__doc__
        assert "## Parameters" in doc and "## Errors" in doc
    assert "## Returns" in cls.fork_variant.__doc__


# ---------------------------------------------------------------------------
# More on the intern rule, restores and the journal hand-over


def test_negative_zero_matches_and_the_lowest_equal_variant_wins():
    s = _spatial(N)
    s.tensor_write_deme(0, "fecundity_fitness", [0.0, 1.0, 1.0, 1.0])
    assert s.n_variants() == 2
    # -0.0 == +0.0: deme 1 joins variant 1, whose +0.0 it then reads.
    s.tensor_write_deme(1, "fecundity_fitness", [-0.0, 1.0, 1.0, 1.0])
    assert s.n_variants() == 2
    value = s.get_deme_tensor(1, "fecundity_fitness")[0]
    assert value == 0.0 and not np.signbit(value)
    # Two equal variants: a forked copy of variant 1 (deme 2 on it) is left
    # for variant 1 by any write that keeps its values.
    s.tensor_write_deme(2, "fecundity_fitness", [0.0, 1.0, 1.0, 1.0])
    assert s.fork_variant(2) == 2 and s.n_variants() == 3
    s.tensor_write_deme(2, "fertility", [0.0, 1.0, 1.0])
    s.refresh_variant_tensors(2, ["fecundity_fitness"],
                              _params(fecundity_fitness=np.full((2, 2), 0.5)))
    assert fecundity(s, 2) == [0.0, 1.0, 1.0, 1.0]  # on variant 1, not on 2
    assert fecundity(s, 0) == [0.0, 1.0, 1.0, 1.0]


def test_restore_keeps_earlier_checkpoints_of_later_ticks_and_their_state():
    s = _spatial(N)
    s.run_steps(3, 0)
    assert s.capture_checkpoint() == 3  # earlier in the list, later tick
    at_three = state_of(s)
    s.set_state(np.full((N, 2, 3, 2), 2.0), np.zeros((N, 3, 2, 2)), 1)
    s.stop()
    assert s.capture_checkpoint() == 1  # captured Stopped
    s.set_state(np.full((N, 2, 3, 2), 4.0), np.zeros((N, 3, 2, 2)), 5)
    s.capture_checkpoint()
    assert s.restore_from_checkpoint(1) == 1
    assert s.execution_state() == ("Stopped", 0) and s.current_tick() == 1
    assert s.restore_from_checkpoint(5) is None  # captured after the restored one
    assert s.restore_from_checkpoint(3) == 3
    assert state_of(s) == at_three and s.execution_state() == ("Ready", 0)


def test_a_stopped_checkpoint_keeps_its_phase_cursor(build_program):
    s = _spatial(N)
    s.set_hook_program(build_program(build_program.hook(
        "late", build_program.op("stop_if_above", -1.0), selector="list", demes=[1])))
    assert s.run_tick() == 0
    assert s.execution_state() == ("Stopped", 4)
    s.capture_checkpoint()
    s.set_state(np.zeros((N, 2, 3, 2)), np.zeros((N, 3, 2, 2)), 0)
    assert s.execution_state() == ("Ready", 0)
    assert s.restore_from_checkpoint(0) == 0
    assert s.execution_state() == ("Stopped", 4)


def test_a_bound_store_takes_only_the_rows_of_its_tick(build_program):
    s = _spatial(N)
    s.set_hook_program(set_param_program(build_program, "early", 300.0, demes=[0, 2]))
    s.run_tick()  # no store: both rows stay in the journal
    store = raw_store()
    logs = [core.ParameterLog() for _ in range(N)]
    store.bind_logs(logs)
    s.bind_history(store)
    s.set_hook_program(set_param_program(build_program, "first", 400.0, demes=[2]))
    s.run_tick()
    assert logs[2].details() == [(1, "first", 2, "carrying_capacity", 300.0, 400.0)]
    assert logs[0].details() == []
    assert s.drain_eco_journal() == [(0, 0, 0, 1000.0, 300.0), (2, 0, 0, 1000.0, 300.0)]


def test_a_failed_migration_keeps_the_tick_write_back_and_its_rows(build_program):
    # One deme, no graph, a positive rate: the migration stage fails after the
    # set_param values were written back and before the rows are handed over.
    bp = _spatial_blueprint(1, migration_indptr=np.zeros(0, dtype=np.int64))
    cols = ecology_columns_from(_params(), 1)
    cols["migration_rate"] = np.full(6, 0.1)
    s = _spatial(1, blueprint=bp, columns=cols)
    store = core.HistoryStore(1 + 24, (1, 2, 3, 2), True)
    logs = [core.ParameterLog()]
    store.bind_logs(logs)
    s.bind_history(store)
    s.set_hook_program(set_param_program(build_program, "late", 250.0, demes=[0]))
    with pytest.raises(RuntimeError) as info:
        s.run_tick()
    assert str(info.value) == "migration indptr length 0 does not match n_demes + 1 (2)"
    assert s.execution_state() == ("Failed", 0) and s.current_tick() == 0
    assert s.get_deme_scalar(0, "carrying_capacity") == 250.0
    assert logs[0].details() == [(0, "late", 0, "carrying_capacity", 1000.0, 250.0)]


class LateFailure(Exception):
    pass


@transactional
def commit_then_continue(counts, sperm, tick, deme, txn):
    txn.apply({"sex_ratio": 0.3})
    txn.tensor_write("fecundity_fitness", [0.25] * 4)
    return 0


def raise_late(counts, sperm, tick, deme):
    raise LateFailure(f"deme {deme}")


@pytest.mark.parametrize("call", ["trigger_deme_event", "run_tick"])
def test_a_committed_candidate_survives_a_later_failing_callback(call):
    s = _spatial(N)
    s.set_python_callbacks([], [commit_then_continue, raise_late], [])
    with pytest.raises(LateFailure) as info:
        s.trigger_deme_event(1, 1) if call == "trigger_deme_event" else s.run_tick()
    assert s.current_tick() == 0
    # The view (deme event) or the queued candidate (tick) still reaches the
    # columns, and the committed genetics the bank.
    assert s.n_variants() == 2
    assert fecundity(s, 1) == [0.25] * 4
    if call == "trigger_deme_event":
        assert str(info.value) == "deme 1"
        assert s.execution_state() == ("Failed", 0)
        assert dict(s.ecology_columns_snapshot())["sex_ratio"].tolist() == [0.5, 0.3, 0.5]
        assert fecundity(s, 0) == [1.0] * 4
    else:
        assert str(info.value) == "deme 2"  # the last raising deme's exception
        assert s.execution_state() == ("Failed", 2)
        assert dict(s.ecology_columns_snapshot())["sex_ratio"].tolist() == [0.3] * 3
        assert all(fecundity(s, d) == [0.25] * 4 for d in range(N))


@pytest.mark.parametrize("call, exc, message", [
    (lambda s: s.trigger_deme_event("x", 0), RuntimeError, "Already borrowed"),
    (lambda s: s.reseed(-1), RuntimeError, "Already borrowed"),
    (lambda s: s.refresh_deme_ecology(0, "x", None), RuntimeError, "Already borrowed"),
    (lambda s: s.set_migration_rate(5), RuntimeError, "Already borrowed"),
    (lambda s: s.get_deme_scalar("x", 1), RuntimeError, "Already mutably borrowed"),
    (lambda s: s.observe_current(5, 5, 5, 5), RuntimeError, "Already mutably borrowed"),
    (lambda s: s.ecology_columns_snapshot(), RuntimeError, "Already mutably borrowed"),
    # The arguments are matched to the names before the instance is taken.
    (lambda s: s.trigger_deme_event(), TypeError,
     "HeterogeneousSpatialEngineSession.trigger_deme_event() missing 2 required positional "
     "arguments: 'deme' and 'event'"),
])
def test_inside_a_callback_the_access_clash_comes_before_conversion(call, exc, message):
    s = _spatial(N)
    seen = []

    def reenter(counts, sperm, tick, deme):
        if deme == 0:
            try:
                call(s)
            except BaseException as e:  # noqa: B036 - recorded, then checked
                seen.append((type(e), str(e)))
        return 0

    s.set_python_callbacks([reenter], [], [])
    assert s.run_tick() == 1
    assert seen == [(exc, message)]


def test_refused_hook_and_callback_installs_keep_what_was_there():
    s = _spatial(N)
    calls = []

    def watch(counts, sperm, tick, deme):
        calls.append((tick, deme))
        return 0

    with pytest.raises(TypeError) as info:
        s.set_python_callbacks([watch], [], "x")
    assert str(info.value) == "argument 'late': a str cannot be taken as a list"
    s.run_tick()
    assert calls == []  # nothing was installed
    s.set_python_callbacks((watch,), [], [])
    with pytest.raises(AttributeError):
        s.set_hook_program(5)
    s.run_tick()
    assert calls == [(1, 0), (1, 1), (1, 2)]  # the program and its callables stay

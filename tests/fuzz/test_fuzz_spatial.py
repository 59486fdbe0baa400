"""HeterogeneousSpatialEngineSession under hostile constructor inputs and
random call sequences (the methods of this build; new ones join through
``SPATIAL_METHODS`` as they appear).

Construction with any input wrong (blueprint attribute, ecology column key,
value, dtype, shape or layout, bank item, variant ids, stacked state, tick,
model, switches, seed) is refused with an ordinary exception. A refused call
on a built session leaves its stacked state, tick, execution state and
ecology columns exactly as they were; a twin that replays the calls that took
effect ends bit-identical, per-deme streams included.
"""
import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _vessa_core as core
from conftest import (OnRead, _spatial_blueprint, ecology_columns_from, genetics_of, ring_graph,
                      set_layout)
from fuzz_support import (RAISING, SAMPLER_PRECONDITIONS, Call, World, _params, array_variants,
                          bad_scalar, bool_arg, blueprint_malformations, examples, freeze,
                          hang_guard, huge_int, int_arg, malformed_contract, noncontiguous,
                          outcome, run_with_twin)
from session_catalogue import FAILING_PROGRAMS, GOOD_PROGRAMS, GUARD, MALFORMED_PROGRAMS

Spatial = getattr(core, "HeterogeneousSpatialEngineSession", None)
pytestmark = pytest.mark.skipif(Spatial is None, reason="no spatial session in this build")

DEMES, A, Z = 3, 3, 2


def inputs(stochastic=False, continuous=False, n=DEMES):
    p = _params()
    bp = _spatial_blueprint(n, ring_graph(n, 0.5), stochastic=stochastic,
                            continuous_sampling=continuous)
    columns = ecology_columns_from(p, n)
    columns["migration_rate"] = np.full(n * 2 * A, 0.1)
    return dict(blueprint=bp, ecology_columns=columns, tensor_bank=[genetics_of(p)],
                deme_variant_ids=np.zeros(n, dtype=np.int64),
                individual_count_all=np.stack([bp.initial_individual_count] * n).astype(np.float64),
                sperm_storage_all=np.zeros((n, A, Z, Z)), tick=0)


def column_malformations():
    good = inputs()["ecology_columns"]
    out = []
    for key, value in good.items():
        for bad in (value[:-1], np.concatenate([value, value[:1]]), value.astype(np.float32),
                    noncontiguous(value), value.tolist(), value.reshape(1, -1)[:, ::1],
                    np.full_like(value, np.nan) if value.dtype == np.float64 else value + 99,
                    np.full_like(value, -1), None, RAISING):
            out.append((key, bad))
    out += [("custom_slots", np.ones(3)), ("custom_slots", {}), ("nope", np.ones(3)),
            (3, np.ones(3)), ("equilibrium_declared", np.array([0, 2, 1])),
            ("equilibrium_declared", np.array([1, 1, 1])),
            ("equilibrium_distribution", np.ones(DEMES * 2 * A))]
    return out


@st.composite
def spatial_construction(draw):
    kw = inputs(stochastic=draw(st.booleans()), continuous=draw(st.booleans()))
    extra = {}
    what = draw(st.sampled_from(["blueprint", "columns", "columns", "bank", "ids", "ind", "sperm",
                                 "tick", "model", "switch", "seed", "changed", "valid"]))
    if what == "blueprint":
        bp = kw["blueprint"]
        kw["blueprint"] = draw(malformed_contract(bp, blueprint_malformations(bp)))
    elif what == "columns":
        key, value = draw(st.sampled_from(column_malformations()))
        cols = dict(kw["ecology_columns"])
        cols[key] = value
        kw["ecology_columns"] = draw(st.sampled_from([cols, list(cols.items()), None, "cols"]))
    elif what == "bank":
        g = kw["tensor_bank"][0]
        kw["tensor_bank"] = draw(st.sampled_from([
            [], None, "bank", [None], [{**g, "viability": g["meiosis_map"]}],
            [{k: v for k, v in g.items() if k != "offspring_tensor"}],
            [{**g, "offspring_tensor": g["offspring_tensor"].astype(np.float32)}],
            [{**g, "offspring_tensor": noncontiguous(g["offspring_tensor"])}],
            [{**g, "offspring_tensor": np.full(3, math.nan)}], iter([g, g]), (g for _ in range(2)),
            [g] * 2000]))
    elif what == "ids":
        kw["deme_variant_ids"] = draw(st.one_of(
            array_variants(np.zeros(DEMES, dtype=np.int64), np.int64),
            st.sampled_from([np.array([0, 1, 0]), np.array([-1, 0, 0]), np.array([0, 2**62, 0]),
                             np.zeros(2, dtype=np.int64), np.zeros(0, dtype=np.int64)])))
    elif what == "ind":
        kw["individual_count_all"] = draw(array_variants(kw["individual_count_all"]))
    elif what == "sperm":
        kw["sperm_storage_all"] = draw(array_variants(np.ones((DEMES, A, Z, Z))))
    elif what == "tick":
        kw["tick"] = draw(int_arg())
    elif what == "model":
        extra["model"] = draw(st.sampled_from(["Age_Structured", "", None, 3, "discrete_generation",
                                               "age_structured"]))
    elif what == "switch":
        extra["stay_after_send"] = draw(bool_arg())
    elif what == "seed":
        extra["seed"] = draw(st.one_of(huge_int, bad_scalar()))
    elif what == "changed":
        # One of the converted arrays changed in place by Python code the
        # constructor runs later: the blueprint's attribute reads or the
        # bank's iteration.
        name = draw(st.sampled_from(["deme_variant_ids", "individual_count_all",
                                     "sperm_storage_all"]))
        action = draw(st.sampled_from(LAYOUT_CHANGES))
        arr = kw[name]
        change = lambda: action(arr)  # noqa: E731
        if draw(st.booleans()):
            kw["tensor_bank"] = _bank_after(change, kw["tensor_bank"])
        else:
            kw["blueprint"] = OnRead(kw["blueprint"], draw(st.sampled_from(
                ["n_demes", "n_ages", "migration_weights", "initial_individual_count"])), change)
    return kw, extra


LAYOUT_CHANGES = [
    lambda a: a.resize(4096, refcheck=False),
    lambda a: a.resize(a.size, refcheck=False),
    lambda a: set_layout(a, dtype=np.float64 if a.dtype == np.int64 else np.int64)(),
    lambda a: set_layout(a, shape=(a.size,))(),
    lambda a: set_layout(a, strides=tuple(0 for _ in a.shape))(),
]


def _bank_after(action, bank):
    action()
    yield from bank


@examples(150)
@given(spatial_construction())
def test_spatial_construction_refuses_cleanly(case):
    kw, extra = case
    with hang_guard():
        got = outcome(lambda: Spatial(*kw.values(), **extra))
    if got.ok:
        assert got.value.execution_state() == ("Ready", 0)
        outcome(got.value.run_tick, fatal=SAMPLER_PRECONDITIONS)


# ---------------------------------------------------------------------------
# Call sequences


def stacked(shape, value):
    return st.one_of(st.just(np.full(shape, value)), array_variants(np.full(shape, value)))


SPATIAL_METHODS = {
    "run_tick": st.just(((), {})),
    "stop": st.just(((), {})),
    "execution_state": st.just(((), {})),
    "current_tick": st.just(((), {})),
    "state_snapshot": st.just(((), {})),
    "ecology_columns_snapshot": st.just(((), {})),
    "clear_hook_program": st.just(((), {})),
    "counts": st.tuples(st.one_of(st.integers(0, DEMES), int_arg())).map(lambda t: (t, {})),
    "state_snapshot_deme": st.tuples(st.one_of(st.integers(0, DEMES), int_arg())).map(
        lambda t: (t, {})),
    "set_state": st.tuples(stacked((DEMES, 2, A, Z), 30.0), stacked((DEMES, A, Z, Z), 1.0),
                           st.one_of(st.integers(0, 9), int_arg())).map(lambda t: (t, {})),
    "set_hook_program": st.tuples(st.sampled_from(GOOD_PROGRAMS + FAILING_PROGRAMS
                                                  + MALFORMED_PROGRAMS)).map(lambda t: (t, {})),
}
deme = st.one_of(st.integers(0, DEMES), int_arg())
_pos = lambda *strats: st.tuples(*strats).map(lambda t: (t, {}))  # noqa: E731
SPATIAL_METHODS.update({
    "run_steps": st.one_of(_pos(st.integers(-1, 5), st.integers(-1, 3)),
                           _pos(st.integers(-(2**63), 0), int_arg())),
    "apply_deme": _pos(deme, st.one_of(
        st.fixed_dictionaries({}, optional={"sex_ratio": st.floats(0, 1),
                                            "carrying_capacity": st.floats(0, 5000)}),
        st.sampled_from([{"sex_ratio": 2.0}, {"nope": 1.0}, {"fertility": 1.0}, None]))),
    "tensor_write_deme": _pos(deme, st.sampled_from(["fertility", "survival_rates", "nope",
                                                     "offspring_tensor", 3]),
                              st.sampled_from([[0.0, 1.0, 1.0], [0.5] * 6, [np.nan] * 3, [],
                                               "abc", [1.0] * 8])),
    "get_deme_scalar": _pos(deme, st.sampled_from(["sex_ratio", "fertility", "nope", 1])),
    "get_deme_tensor": _pos(deme, st.sampled_from(["fertility", "meiosis_map", "sex_ratio"])),
    "get_deme_custom_slots": _pos(deme),
    "set_deme_custom_slots": _pos(deme, st.sampled_from([{}, {"a": 1}, {"a": np.ones(2)},
                                                         {"a": "x"}, None])),
    "reseed": _pos(st.one_of(st.integers(0, 2**64 - 1), int_arg())),
    "n_variants": st.just(((), {})),
    "fork_variant": _pos(deme),
    "drain_eco_journal": st.just(((), {})),
    "trigger_deme_event": _pos(deme, st.one_of(st.integers(0, 4), int_arg())),
    "set_migration_rate": _pos(st.one_of(st.just(np.full(DEMES * 2 * A, 0.2)),
                                         array_variants(np.full(DEMES * 2 * A, 0.2)))),
    "capture_checkpoint": st.just(((), {})),
    "record_history": _pos(bool_arg()),
    "restore_from_checkpoint": _pos(st.one_of(st.integers(-1, 8), int_arg())),
    "clear_checkpoints": st.just(((), {})),
    "retain_checkpoints_from": _pos(st.one_of(st.integers(-1, 8), int_arg())),
    "truncate_checkpoints": _pos(st.one_of(st.integers(-1, 8), int_arg())),
})
WEIGHTS = {"run_tick": 5, "run_steps": 3, "set_state": 2, "set_hook_program": 3,
           "capture_checkpoint": 2, "restore_from_checkpoint": 2}


def make_world(stochastic, continuous):
    def build():
        kw = inputs(stochastic, continuous)
        s = Spatial(*kw.values(), seed=11)
        objects = {"s": s}
        if hasattr(s, "bind_history"):
            h = core.HistoryStore(1 + DEMES * 2 * A * Z + DEMES * A * Z * Z, (DEMES, 2, A, Z),
                                  True, max_rows=4)
            logs = [core.ParameterLog() for _ in range(DEMES)]
            h.bind_logs(logs)
            s.bind_history(h)
            objects.update(h=h, **{f"log{d}": log for d, log in enumerate(logs)})
        return World(objects, fatal_ok=SPATIAL_STAGES)
    return build


def snapshot(world):
    s = world.objects["s"]
    snap = {n: freeze(getattr(s, n)()) for n in ("state_snapshot", "execution_state",
                                                 "current_tick", "ecology_columns_snapshot")}
    for d in range(DEMES):
        snap[f"counts{d}"] = freeze(s.counts(d))
        if hasattr(s, "get_deme_custom_slots"):
            snap[f"slots{d}"] = freeze(s.get_deme_custom_slots(d))
    if hasattr(s, "n_variants"):
        snap["n_variants"] = s.n_variants()
    if "h" in world.objects:
        h = world.objects["h"]
        snap["h"] = (freeze(h.query()), freeze(h.boundaries()))
        snap["logs"] = freeze([world.objects[f"log{d}"].details() for d in range(DEMES)])
    return snap


def fingerprint(world):
    """The streams and the hook program show in the ticks after a reset."""
    s = world.objects["s"]
    out = [outcome(lambda: s.set_state(np.full((DEMES, 2, A, Z), 25.0),
                                       np.zeros((DEMES, A, Z, Z)), 1)).key()]
    for _ in range(3):
        out.append(outcome(s.run_tick, fatal=SAMPLER_PRECONDITIONS).key())
        out.append(snapshot(world))
    return out


SPATIAL_STAGES = ("run_tick", "run_steps", "trigger_deme_event", "refresh_deme_ecology")


def keeps_partial(call, exc):
    """A tick or run that failed after the Ready check leaves the session
    Failed with whatever the demes did; a deme event writes back the deme's
    view after a failure too; a checkpoint restore restores its ecology last."""
    msg = str(exc)
    if call.method == "run_steps":
        # The start boundary is recorded before the first tick's Ready guard,
        # so even the guard's refusal keeps that row.
        return not (msg == "n_steps must be >= 0" or msg.startswith("argument '")
                    or isinstance(exc, OverflowError) or msg == "hostile conversion")
    if call.method in SPATIAL_STAGES:
        return not (msg == GUARD or msg.startswith("argument '") or "out of range" in msg
                    or isinstance(exc, OverflowError) or msg == "hostile conversion")
    if call.method == "restore_from_checkpoint":
        return isinstance(exc, ValueError) and not msg.startswith("Tick ")
    return False


@st.composite
def spatial_calls(draw):
    names = [n for n in sorted(SPATIAL_METHODS) if hasattr(Spatial, n)
             for _ in range(WEIGHTS.get(n, 1))]
    return [Call("s", name, *draw(SPATIAL_METHODS[name]))
            for name in [draw(st.sampled_from(names)) for _ in range(draw(st.integers(3, 14)))]]


@pytest.mark.parametrize("mode", ["expected", "integer", "continuous"])
def test_spatial_call_sequences(mode):
    world = make_world(mode != "expected", mode == "continuous")

    @examples(30)
    @given(spatial_calls())
    def prop(calls):
        run_with_twin(world, calls, snapshot, fingerprint, keeps_partial)

    prop()


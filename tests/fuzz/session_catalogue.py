"""Argument strategies for every method of the population sessions, the
worlds they run in, their snapshots and the paths that keep partial results.

A world holds one session ``s`` with a bound raw history ``h`` (bounded by
``max_rows``) whose primary log is ``log``, and a spare observation-mode
store ``hobs``. Calls are drawn from ``session_calls``; each method mixes
valid arguments (so that the sequence reaches interesting states) with the
malformed values of ``fuzz_support``.
"""
import math

import numpy as np
from hypothesis import strategies as st

import _vessa_core as core
from fuzz_support import (ECO_TENSORS, SAMPLER_PRECONDITIONS, Boom, GEN_TENSORS, PARAM_SCALARS, RAISING, Call, Hooked, Ref,
                          World, _blueprint, _build_program, _params, array_variants, bad_scalar,
                          bool_arg, freeze, huge_int, int_arg, noncontiguous, outcome,
                          params_malformations, replace_attr)

A, Z = 3, 2
IND, SPERM = 2 * A * Z, A * Z * Z
WIDTH = 1 + IND + SPERM
GUARD = "Session is not Ready; restore a checkpoint or reset before run"

op, hook = _build_program.op, _build_program.hook


def _programs():
    """Well-formed hook programs of every operation family, and malformed ones."""
    every = lambda *ops, event="first": _build_program(hook(event, *ops))
    good = [
        every(op("scale", 0.9, ages=(0, 1), zs=(0, 1))),
        every(op("add", 3.0, ages=(1,), zs=(1,)), event="early"),
        every(op("subtract", 1.0, ages=(2,), zs=(0,)), event="late"),
        every(op("remove_fraction", 0.2, ages=(1, 2), zs=(0,), male=False)),
        every(op("cap", 50.0, ages=(0, 1, 2), zs=(0, 1))),
        every(op("set_count", 7.0, ages=(0,), zs=(1,), when=[("tick_every", 2)])),
        every(op("set_param", param_id=0, rpn=[("scalar", 0), 0.95, "*"]), event="early"),
        every(op("set_param", param_id=2, rpn=[0.4], when=[("tick_ge", 2)]), event="late"),
        every(op("set_param", param_id=4, rpn=[("scalar", 4), 0.5, "+"], every=2)),
        every(op("convert", 0.5, ages=(1,), source_z=0, target_z=1,
                 pairs=[((0, 1, 0), (0, 1, 1))])),
        every(op("clear_sperm", clears=[(0, 1, 0)]), event="late"),
        every(op("stop_if_above", 1e18), op("stop_if_below", 1.0, when=[("tick_eq", 3)]),
              event="late"),
        every(op("stop_if_extinct")),
        _build_program(hook("first", op("scale", 1.1, zs=(0,))),
                       hook("finish", op("set_param", param_id=1, rpn=[20.0]))),
        _build_program(hook("early", op("add", 1.0, zs=(0,)), selector="single", demes=[3])),
    ]
    failing = [  # import fine, the tick refuses
        every(op("set_param", param_id=2, rpn=[7.0])),
        every(op("set_param", param_id=4, rpn=[0.5])),
        _build_program(hook("first", slot=0)),
        every(op("set_param", param_id=0, rpn=[1.0, 0.0, "/"])),
    ]
    base = every(op("scale", 0.5))
    malformed = [
        replace_attr(base, "python_callback_slots", np.zeros(0, dtype=np.int64)),
        replace_attr(base, "sp_every", np.zeros(1, dtype=np.int64)),
        replace_attr(base, "op_types_data", np.array([99], dtype=np.int64)),
        replace_attr(base, "op_types_data", np.array([0.0])),
        replace_attr(base, "sex_masks_data", np.array([1, 1], dtype=np.int64)),
        replace_attr(base, "hook_offsets", np.array([0, 5, 5, 5, 5], dtype=np.int64)),
        replace_attr(base, "op_offsets", np.array([0, 2**40], dtype=np.int64)),
        replace_attr(base, "zidx_data", np.array([9], dtype=np.int64)),
        replace_attr(base, "age_data", np.array([-1], dtype=np.int64)),
        replace_attr(base, "n_events", -1),
        replace_attr(base, "n_hooks", 2**63),
        replace_attr(base, "zidx_data", noncontiguous(np.array([0, 1], dtype=np.int64))),
        replace_attr(base, "params_data", np.array([np.nan])),
        replace_attr(base, "has_set_param", 1),
        None, 5, "program",
    ]
    return good, failing, malformed


GOOD_PROGRAMS, FAILING_PROGRAMS, MALFORMED_PROGRAMS = _programs()


def _valid_ecology():
    s = core.EngineSession(_blueprint(), _params())
    return s.snapshot_state()[4]


ECOLOGY = _valid_ecology()


def ecology_dicts():
    def with_(key, value):
        d = dict(ECOLOGY)
        d[key] = value
        return d

    def without(key):
        d = dict(ECOLOGY)
        del d[key]
        return d

    keys = list(ECOLOGY)
    bad_values = [math.nan, -1.0, 1e13, "x", None, [1.0] * 6, np.ones(6, dtype=np.float32),
                  noncontiguous(np.ones(6)), np.ones((2, 3)), np.ones(5), RAISING, {"a": [1]}]
    return st.one_of(
        st.just(ECOLOGY),
        st.builds(with_, st.sampled_from(["sex_ratio", "carrying_capacity"]), st.floats(0, 1)),
        st.builds(with_, st.sampled_from(keys), st.sampled_from(bad_values)),
        st.builds(without, st.sampled_from(keys)),
        st.sampled_from([None, [], "ecology", 3]),
    )


def state_values(n):
    return st.one_of(
        st.lists(st.floats(0, 500), min_size=n, max_size=n).map(lambda v: np.array(v)),
        st.lists(st.floats(0, 500), min_size=n, max_size=n),
        st.lists(st.integers(0, 50), min_size=n, max_size=n).map(tuple),
        array_variants(np.full(n, 10.0)),
        st.sampled_from(["x" * n, None, 7, [RAISING] * n, [1.0] * (n - 1), [-0.0] * n,
                         [5e-324] * n, [-5e-324] * n, Hooked(lambda: None, items=[1.0] * n)]),
    )


def masks():
    return st.one_of(st.none(), st.sampled_from([
        np.ones((1, 2, A, Z)), np.ones((2, 2, A, Z)), np.ones((1, 1, A, Z)),
        noncontiguous(np.ones((1, 2, A, Z))), np.ones(IND), np.ones((1, 2, A, Z), np.float32),
        np.asfortranarray(np.ones((1, 2, A, Z))), "mask", 3,
    ]))


def slot_dicts():
    value = st.one_of(st.booleans(), st.integers(-5, 5), st.floats(allow_nan=True, width=64),
                      st.sampled_from([np.ones(3), np.ones((2, 2)), np.float64(2.5), np.zeros(0)]),
                      st.sampled_from([[1.0], "s", None, np.arange(3), 2**70, RAISING,
                                       noncontiguous(np.ones(4)), np.int64(3)]))
    return st.one_of(st.dictionaries(st.sampled_from(["a", "b", "c"]), value, max_size=3),
                     st.sampled_from([None, [], "slots", {1: 1.0}, {"a": object()}]))


def field_names():
    return st.one_of(st.sampled_from(PARAM_SCALARS + ECO_TENSORS + GEN_TENSORS + ["custom_slots"]),
                     st.sampled_from(["", "nope", "Carrying_capacity", "n_ages"]))


TENSOR_LEN = {**{n: 2 * A for n in ("survival_rates", "mating_rates", "equilibrium_distribution",
                                    "migration_rate")},
              **{n: A for n in ("reproduction_rates", "fertility", "competition_weights")},
              "viability_fitness": 2 * A * Z, "fecundity_fitness": 2 * Z,
              "sexual_selection_fitness": Z * Z, "zygote_viability_fitness": 2 * Z,
              "offspring_tensor": Z ** 3, "meiosis_map": 2 * Z * 2,
              "female_ztype_compatibility": Z, "male_ztype_compatibility": Z}


@st.composite
def tensor_write_args(draw):
    name = draw(st.one_of(st.sampled_from(sorted(TENSOR_LEN)), field_names(), bad_scalar()))
    n = TENSOR_LEN.get(name, 4) if isinstance(name, str) else 4
    values = draw(st.one_of(
        st.lists(st.floats(0, 1), min_size=n, max_size=n),
        st.lists(st.floats(0, 1), min_size=n, max_size=n).map(np.array),
        st.just([]), state_values(n)))
    return (name, values)


@st.composite
def refresh_args(draw):
    fields = draw(st.one_of(st.lists(field_names(), max_size=4),
                            st.sampled_from(["carrying_capacity", None, 3, [1], RAISING])))
    p = _params(carrying_capacity=draw(st.floats(0, 2000)), sex_ratio=draw(st.floats(0, 1)))
    source = draw(st.one_of(
        st.just(p),
        st.sampled_from(params_malformations(_params())).map(lambda nv: replace_attr(p, *nv)),
        st.sampled_from([None, object()])))
    return (fields, source)


def scalar_writes():
    good = st.fixed_dictionaries({}, optional={
        "carrying_capacity": st.floats(0, 1e12), "eggs_per_female": st.floats(0, 1e6),
        "sex_ratio": st.floats(0, 1), "sperm_displacement_rate": st.floats(0, 1),
        "low_density_growth_rate": st.floats(1, 10), "growth_mode": st.sampled_from([0, 1, 2.0]),
        "external_expected_eggs": st.sampled_from([-1.0, 0.0, 30.0])})
    bad = st.dictionaries(st.one_of(field_names(), st.sampled_from([1, None])),
                          st.one_of(st.floats(width=64), bad_scalar()), max_size=3)
    return st.one_of(good, good, bad, st.sampled_from([None, [], "x", [("sex_ratio", 0.5)]]))


def seq_of(n, elem):
    return st.lists(elem, min_size=n, max_size=n)


def callbacks_list():
    def returns(v):
        return lambda *a: v

    def raising(*a):
        raise Boom("callback raised")

    def writes_nan(counts, sperm, tick, deme):
        counts[0] = math.nan
        return 0

    def halves(counts, sperm, tick, deme):
        counts *= 0.5
        return 0

    def tx_apply(_c, _s, tick, deme, tx):
        tx.apply({"carrying_capacity": 800.0 + tick})
        return 0

    def tx_bad(_c, _s, tick, deme, tx):
        tx.apply({"sex_ratio": 3.0})
        return 0

    def tx_state(_c, _s, tick, deme, tx):
        counts, sperm = tx.state_arrays()[:2]
        counts += 1.0
        return 0

    for f in (tx_apply, tx_bad, tx_state):
        f.__vessa_transaction__ = True
    items = st.sampled_from([returns(0), returns(0), returns(1), returns(5), returns(None),
                             returns(2**40), returns("0"), raising, 3, None, writes_nan, halves,
                             tx_apply, tx_bad, tx_state])
    return st.one_of(st.lists(items, max_size=2), st.sampled_from(["f", None, 3, RAISING]))


def session_methods():
    """method name -> strategy of (args, kwargs) for EngineSession."""
    noargs = st.just(((), {}))
    pos = lambda *strats: st.tuples(*strats).map(lambda t: (t, {}))
    methods = {
        "execution_state": noargs, "stop": noargs, "current_tick": noargs, "counts": noargs,
        "adult_counts": noargs, "state_snapshot": noargs, "snapshot_state": noargs,
        "get_custom_slots": noargs, "clear_hook_program": noargs, "drain_eco_journal": noargs,
        "reproduction": noargs, "survival": noargs, "aging": noargs, "clear_checkpoints": noargs,
        "trigger_event": st.one_of(pos(st.integers(0, 3)), pos(int_arg()),
                                   pos(st.integers(0, 3), int_arg())),
        "tick": st.one_of(pos(st.just(0)), pos(st.just(0)), pos(int_arg())),
        "run": st.one_of(
            pos(st.integers(-1, 6), st.integers(-1, 3)),
            pos(st.integers(-1, 6), st.integers(0, 3), masks(), st.integers(-1, 4)),
            st.tuples(st.integers(0, 4), st.integers(1, 2)).map(
                lambda t: ((), {"n_ticks": t[0], "record_interval": t[1], "checkpoint_every": 2})),
            # Huge tick counts would run for ever: only their refusals are drawn.
            pos(st.one_of(st.integers(-(2**63), 0), bad_scalar().filter(
                lambda v: not (isinstance(v, int) and v > 6))), int_arg())),
        "set_state": st.one_of(
            pos(state_values(IND), state_values(SPERM), st.integers(0, 20)),
            pos(state_values(IND), state_values(SPERM), int_arg())),
        "restore_state": pos(
            st.one_of(st.integers(0, 20), int_arg()),
            st.one_of(st.just(np.full(IND, 12.0)), array_variants(np.full(IND, 12.0))),
            st.one_of(st.just(np.full(SPERM, 1.0)), array_variants(np.full(SPERM, 1.0))),
            st.one_of(seq_of(4, st.integers(0, 2**64 - 1)), st.just([0, 0, 0, 0]),
                      st.sampled_from([[1, 2, 3], [1] * 5, [-1, 0, 0, 0], [2**64, 0, 0, 0],
                                       "abcd", None, (1.0, 2, 3, 4)])),
            ecology_dicts()),
        "refresh_params": refresh_args().map(lambda t: (t, {})),
        "apply": pos(scalar_writes()),
        "set_custom_slots": pos(slot_dicts()),
        "get_scalar": pos(st.one_of(field_names(), bad_scalar())),
        "get_tensor": pos(st.one_of(field_names(), bad_scalar())),
        "tensor_write": tensor_write_args().map(lambda t: (t, {})),
        "set_execution_flags": st.one_of(
            pos(st.booleans(), st.booleans(), st.booleans(), st.integers(0, 3)),
            pos(bool_arg(), bool_arg(), bool_arg(), st.one_of(st.integers(-2, 5), int_arg()))),
        "set_hook_program": pos(st.sampled_from(GOOD_PROGRAMS + GOOD_PROGRAMS + FAILING_PROGRAMS
                                                + MALFORMED_PROGRAMS)),
        "reseed": pos(st.one_of(st.integers(0, 2**64 - 1), int_arg())),
        "restore_from_checkpoint": pos(st.one_of(st.integers(-1, 12), int_arg())),
        "observe_current": pos(
            st.one_of(st.just(np.ones(IND)), st.just(np.ones(2 * IND)), array_variants(np.ones(IND))),
            st.one_of(st.just([0]), st.sampled_from([[], [1], [0, 0], "0", None, [-1], [2**64]])),
            bool_arg(), bool_arg()),
        "bind_history": pos(st.sampled_from([Ref("h"), Ref("h"), Ref("hobs"), Ref("log"), None, 3])),
        "record_history": pos(bool_arg()),
        "retain_checkpoints_from": pos(st.one_of(st.integers(-1, 12), int_arg())),
        "truncate_checkpoints": pos(st.one_of(st.integers(-1, 12), int_arg())),
    }
    if hasattr(core.EngineSession, "set_python_callbacks"):
        methods["set_python_callbacks"] = pos(callbacks_list(), callbacks_list(), callbacks_list())
        methods["clear_python_callbacks"] = noargs
    return methods


# Methods that move the session on are drawn more often, so that sequences
# reach recorded, checkpointed, stopped and failed sessions.
WEIGHTS = {"run": 6, "tick": 4, "set_hook_program": 4, "set_state": 2, "record_history": 3,
           "restore_from_checkpoint": 3, "apply": 2, "tensor_write": 2, "trigger_event": 2,
           "restore_state": 2, "set_python_callbacks": 3, "set_execution_flags": 2}


@st.composite
def session_calls(draw, methods, min_calls=4, max_calls=16):
    names = [n for n in sorted(methods) for _ in range(WEIGHTS.get(n, 1))]
    calls = []
    for _ in range(draw(st.integers(min_calls, max_calls))):
        name = draw(st.sampled_from(names))
        args, kwargs = draw(methods[name])
        calls.append(Call("s", name, args, kwargs))
    return calls


# ---------------------------------------------------------------------------
# Worlds, snapshots, partial paths


def make_engine_world(stochastic=False, continuous=False, seed=5, max_rows=4):
    def build():
        s = core.EngineSession(_blueprint(stochastic=stochastic, continuous_sampling=continuous),
                               _params(), seed=seed)
        h = core.HistoryStore(WIDTH, (1, 2, A, Z), True, max_rows=max_rows)
        log = core.ParameterLog()
        h.bind_log(log)
        hobs = core.HistoryStore(1 + 2 * A, (1, 2, A, Z), False)
        hobs.configure_observation(np.ones(IND), [0], False, True)
        s.bind_history(h)
        return World({"s": s, "h": h, "log": log, "hobs": hobs}, fatal_ok=STAGES)
    return build


def store_snapshot(h):
    return (freeze(h.query()), freeze(h.ticks()), freeze(h.boundaries()), len(h), h.max_rows)


def session_snapshot(s):
    snap = {name: freeze(getattr(s, name)()) for name in (
        "state_snapshot", "snapshot_state", "get_custom_slots", "execution_state",
        "current_tick", "counts")}
    if hasattr(s, "adult_counts"):
        snap["adult_counts"] = freeze(s.adult_counts())
    for t in GEN_TENSORS:
        snap[t] = freeze(s.get_tensor(t))
    return snap


def world_snapshot(world):
    snap = session_snapshot(world.objects["s"])
    for name in ("h", "hobs"):
        snap[name] = store_snapshot(world.objects[name])
    snap["log"] = freeze(world.objects["log"].details())
    return snap


def world_fingerprint(world):
    """Destructive probes of what snapshots cannot see: the journal, the
    checkpoint store, the hook program, the switches and the stream."""
    s = world.objects["s"]
    out = [outcome(s.drain_eco_journal).key()]
    tick_outcome = lambda fn: outcome(fn, fatal=SAMPLER_PRECONDITIONS)  # noqa: E731
    out.append(freeze(s.drain_eco_journal()))
    top = s.current_tick()
    candidates = set(range(-1, 30)) | {top - 1, top, top + 1} | set(world.objects["h"].ticks())
    for t in sorted(candidates, reverse=True):
        got = outcome(lambda: s.restore_from_checkpoint(t))
        out.append((t, got.key(), freeze(got.value) if got.ok else None))
    if hasattr(s, "adult_counts"):
        out.append(outcome(lambda: s.set_state(np.full(IND, 20.0), np.full(SPERM, 2.0), 1)).key())
    else:
        out.append(outcome(lambda: s.set_state(np.full(2 * 2 * Z, 20.0), 1)).key())
    for _ in range(2):
        got = tick_outcome(lambda: s.tick(0) if hasattr(s, "adult_counts") else s.tick(False))
        out.append(got.key())
        out.append(freeze(s.snapshot_state()))
        out.append(freeze(s.drain_eco_journal()))
    out.append(freeze(world.objects["log"].details()))
    return out


STAGES = ("run", "tick", "trigger_event", "reproduction", "survival")
CLEAN_RESTORE = ("checkpoint arrays do not match the live state size",
                 "checkpoint array does not match the live state size")


CONVERSION_OVERFLOW = ("can't convert negative int to unsigned", "int too big to convert",
                       "Python int too large to convert to C long")


def type_prefix(call):
    return ("EngineSession.", "DiscreteEngineSession.", "HeterogeneousSpatialEngineSession.")


def keeps_partial(call, exc):
    """Paths that may keep partial results when they fail: a run or tick that
    failed after it became Running (it ends Failed), an explicit event, a
    stage, and the ecology part of a checkpoint restore."""
    msg = str(exc)
    if call.method in STAGES:
        # Refusals before any work: binding, argument conversion, the Ready
        # guard. Anything else (a callback's own exception or bad return
        # value included) came from a tick or event that had started.
        return not (msg in (GUARD, "unknown hook event", "Already borrowed")
                    or msg.startswith(("argument '",) + type_prefix(call))
                    or msg in CONVERSION_OVERFLOW or msg == "hostile conversion")
    if isinstance(exc, (TypeError, OverflowError, Boom)):
        return False
    if call.method == "restore_from_checkpoint":
        return not (msg in CLEAN_RESTORE or msg.startswith("Tick "))
    return False


# ---------------------------------------------------------------------------
# DiscreteEngineSession: two ages, no sperm storage, the `wf` switch

DA = 2
DIND = 2 * DA * Z
DWIDTH = 1 + DIND
Discrete = getattr(core, "DiscreteEngineSession", None)


def _discrete_ecology():
    s = Discrete(_blueprint(n_ages=DA, discrete_generation=True), _params(n_ages=DA))
    return s.snapshot_state()[3]


def discrete_methods():
    """EngineSession's strategies with the discrete signatures and sizes."""
    methods = {k: v for k, v in session_methods().items() if hasattr(Discrete, k)}
    pos = lambda *strats: st.tuples(*strats).map(lambda t: (t, {}))  # noqa: E731
    eco = _discrete_ecology()
    ecologies = st.one_of(st.just(eco), st.sampled_from([
        {**eco, "sex_ratio": 0.25}, {**eco, "sex_ratio": math.nan},
        {k: v for k, v in eco.items() if k != "fertility"}, {**eco, "fertility": np.ones(5)},
        None]))
    dmask = st.one_of(st.none(), st.sampled_from([
        np.ones((1, 2, DA, Z)), np.ones((1, 2, A, Z)), noncontiguous(np.ones((1, 2, DA, Z)))]))
    wf = st.one_of(st.booleans(), bool_arg())
    methods.update({
        "tick": pos(wf),
        "run": st.one_of(
            pos(st.integers(-1, 6), st.integers(-1, 3), st.booleans()),
            pos(st.integers(-1, 6), st.integers(0, 3), wf, dmask, st.integers(-1, 4)),
            pos(st.one_of(st.integers(-(2**63), 0), bad_scalar().filter(
                lambda v: not (isinstance(v, int) and v > 6))), int_arg(), wf)),
        "set_state": st.one_of(pos(state_values(DIND), st.integers(0, 20)),
                               pos(state_values(DIND), int_arg())),
        "restore_state": pos(
            st.one_of(st.integers(0, 20), int_arg()),
            st.one_of(st.just(np.full(DIND, 12.0)), array_variants(np.full(DIND, 12.0))),
            st.one_of(seq_of(4, st.integers(0, 2**64 - 1)), st.sampled_from([[1, 2, 3], "abcd"])),
            ecologies),
        "observe_current": pos(
            st.one_of(st.just(np.ones(DIND)), array_variants(np.ones(DIND))),
            st.one_of(st.just([0]), st.sampled_from([[1], "0", None])), bool_arg(), bool_arg()),
    })
    return methods


def make_discrete_world(stochastic=False, continuous=False, seed=5, max_rows=4):
    def build():
        s = Discrete(_blueprint(n_ages=DA, discrete_generation=True, stochastic=stochastic,
                                continuous_sampling=continuous), _params(n_ages=DA), seed=seed)
        h = core.HistoryStore(DWIDTH, (1, 2, DA, Z), True, max_rows=max_rows)
        log = core.ParameterLog()
        h.bind_log(log)
        hobs = core.HistoryStore(1 + 2 * DA, (1, 2, DA, Z), False)
        hobs.configure_observation(np.ones(DIND), [0], False, True)
        s.bind_history(h)
        return World({"s": s, "h": h, "log": log, "hobs": hobs}, fatal_ok=STAGES)
    return build

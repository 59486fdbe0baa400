"""Shared fixtures: minimal Blueprint and Params contract objects.

Both are plain ``types.SimpleNamespace`` objects carrying every attribute the
engine reads, with the exact Python/NumPy types it expects. The default model
is small: A=3 age classes, Z=2 genotypes, G=2 gamete types, one deme.

Factories rebuild consistent shapes for other dimensions and replace any
attribute by keyword::

    bp = make_blueprint()                      # A=3, Z=2, G=2
    bp = make_blueprint(n_ages=4, new_adult_age=2)
    p = make_params(carrying_capacity=500.0, n_ages=4)

``ReadLog`` wraps a contract object to record the order of attribute reads
or to make one attribute raise.
"""
import math
import os
import resource
import subprocess
import sys
import textwrap
import types
import warnings

import numpy as np
import pytest


def _blueprint(n_ages=3, n_ztypes=2, n_gtypes=2, new_adult_age=1, **overrides):
    A, Z, G = n_ages, n_ztypes, n_gtypes
    ztype_names = ["WW", "WD", "DD", "WX", "DX"][:Z] if Z <= 5 else [f"z{i}" for i in range(Z)]
    gtype_names = ["W", "D", "X"][:G] if G <= 3 else [f"g{i}" for i in range(G)]
    counts = np.zeros((2, A, Z), dtype=np.float64)
    counts[:, :, 0] = 100.0
    if Z > 1:
        counts[:, :, 1] = 10.0
    ns = types.SimpleNamespace(
        adult_ages=np.arange(new_adult_age, A, dtype=np.int64),
        n_sexes=2,
        n_ages=A,
        n_ztypes=Z,
        n_gtypes=G,
        n_glabs=1,
        new_adult_age=new_adult_age,
        stochastic=False,
        continuous_sampling=False,
        fixed_egg_count=False,
        has_sex_chromosomes=False,
        discrete_generation=False,
        extreme_speed_mode=0,
        ztype_names=list(ztype_names),
        gtype_names=list(gtype_names),
        female_only_by_sex_chrom=np.zeros(Z, dtype=np.bool_),
        male_only_by_sex_chrom=np.zeros(Z, dtype=np.bool_),
        initial_individual_count=counts,
        initial_sperm_storage=np.zeros(0, dtype=np.float64),
        n_demes=1,
        migration_indptr=np.zeros(0, dtype=np.int64),
        migration_dest_idx=np.zeros(0, dtype=np.int64),
        migration_weights=np.zeros(0, dtype=np.float64),
    )
    for key, value in overrides.items():
        setattr(ns, key, value)
    return ns


def _mendelian_tables(Z, G):
    """A meiosis table (2, Z, G) and offspring tensor (Z, Z, Z) of plausible
    values: genotype 0 makes only gamete 0, the others split evenly."""
    meiosis = np.zeros((2, Z, G), dtype=np.float64)
    for z in range(Z):
        if G == 0:
            continue
        if z == 0 or G == 1:
            meiosis[:, z, 0] = 1.0
        else:
            meiosis[:, z, 0] = 0.5
            meiosis[:, z, min(z, G - 1)] += 0.5
    offspring = np.zeros((Z, Z, Z), dtype=np.float64)
    for m in range(Z):
        for f in range(Z):
            if m == 0 and f == 0:
                offspring[m, f, 0] = 1.0
            else:
                offspring[m, f, 0] = 0.5
                offspring[m, f, min(max(m, f), Z - 1)] += 0.5
    return meiosis, offspring


def _params(n_ages=3, n_ztypes=2, n_gtypes=2, **overrides):
    A, Z, G = n_ages, n_ztypes, n_gtypes
    meiosis, offspring = _mendelian_tables(Z, G)
    ns = types.SimpleNamespace(
        # ecology tensors
        survival_rates=np.full((2, A), 0.9, dtype=np.float64),
        mating_rates=np.ones((2, A), dtype=np.float64),
        reproduction_rates=np.array([0.0] + [1.0] * (A - 1), dtype=np.float64)[:A],
        fertility=np.array([0.0] + [1.0] * (A - 1), dtype=np.float64)[:A],
        competition_weights=np.ones(A, dtype=np.float64),
        equilibrium_distribution=np.zeros(0, dtype=np.float64),
        # ecology scalars
        carrying_capacity=1000.0,
        eggs_per_female=50.0,
        sex_ratio=0.5,
        sperm_displacement_rate=0.05,
        low_density_growth_rate=2.0,
        growth_mode=1,
        external_expected_eggs=-1.0,
        migration_rate=np.zeros(0, dtype=np.float64),
        custom_slots={},
        # genetics tensors
        viability_fitness=np.ones((2, A, Z), dtype=np.float64),
        fecundity_fitness=np.ones((2, Z), dtype=np.float64),
        sexual_selection_fitness=np.ones((Z, Z), dtype=np.float64),
        zygote_viability_fitness=np.ones((2, Z), dtype=np.float64),
        offspring_tensor=offspring,
        meiosis_map=meiosis,
        female_ztype_compatibility=np.ones(Z, dtype=np.float64),
        male_ztype_compatibility=np.ones(Z, dtype=np.float64),
    )
    for key, value in overrides.items():
        setattr(ns, key, value)
    return ns


class ReadLog:
    """Proxy over a contract object that logs attribute reads in order.

    ``ReadLog(obj, raise_on="n_gtypes")`` raises ``LookupError`` for that one
    name (after logging it); ``log.names`` lists the names read so far.
    """

    def __init__(self, target, raise_on=None, error=None):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_raise_on", raise_on)
        object.__setattr__(self, "_error", error or LookupError(f"refused read of {raise_on}"))
        object.__setattr__(self, "names", [])

    def __getattribute__(self, name):
        if name in ("names", "__class__", "__dict__"):
            return object.__getattribute__(self, name)
        object.__getattribute__(self, "names").append(name)
        if name == object.__getattribute__(self, "_raise_on"):
            raise object.__getattribute__(self, "_error")
        return getattr(object.__getattribute__(self, "_target"), name)


def with_raising_module(exc):
    """An instance of a class whose `__module__` read (through its metaclass)
    raises `exc("module read failed")`: what a check of the value's type that
    reads the module meets."""

    class Meta(type):
        @property
        def __module__(cls):
            raise exc("module read failed")

    return Meta("Opaque", (), {})()


class OnRead:
    """Proxy over a contract object whose first read of `name` runs
    `action()` before it answers (Python code the engine runs mid-call)."""

    def __init__(self, target, name, action):
        self._target, self._name, self._action = target, name, action

    def __getattr__(self, name):
        if name == self._name and self._action:
            self._action, action = None, self._action
            action()
        return getattr(self._target, name)


BLUEPRINT_ATTRIBUTES = [
    "adult_ages", "n_sexes", "n_ages", "n_ztypes", "n_gtypes", "n_glabs", "new_adult_age",
    "stochastic", "continuous_sampling", "fixed_egg_count", "has_sex_chromosomes",
    "discrete_generation", "extreme_speed_mode", "ztype_names", "gtype_names",
    "female_only_by_sex_chrom", "male_only_by_sex_chrom", "initial_individual_count",
    "initial_sperm_storage", "n_demes", "migration_indptr", "migration_dest_idx",
    "migration_weights",
]
ECOLOGY_ATTRIBUTES = [
    "survival_rates", "mating_rates", "reproduction_rates", "fertility", "competition_weights",
    "equilibrium_distribution", "carrying_capacity", "eggs_per_female", "sex_ratio",
    "sperm_displacement_rate", "low_density_growth_rate", "growth_mode",
    "external_expected_eggs", "migration_rate", "custom_slots",
]
GENETICS_ATTRIBUTES = [
    "viability_fitness", "fecundity_fitness", "sexual_selection_fitness",
    "zygote_viability_fitness", "offspring_tensor", "meiosis_map",
    "female_ztype_compatibility", "male_ztype_compatibility",
]


@pytest.fixture
def make_blueprint():
    """Factory: make_blueprint(n_ages=3, n_ztypes=2, n_gtypes=2, new_adult_age=1, **attrs)."""
    return _blueprint


@pytest.fixture
def make_params():
    """Factory: make_params(n_ages=3, n_ztypes=2, n_gtypes=2, **attrs)."""
    return _params


@pytest.fixture
def blueprint():
    return _blueprint()


@pytest.fixture
def params():
    return _params()


# ---------------------------------------------------------------------------
# Hook programs

HOOK_PROGRAM_ATTRIBUTES = [
    "n_hooks", "op_types_data", "has_set_param", "python_callback_slots", "sp_every",
    "n_events", "hook_offsets", "op_offsets", "zidx_offsets_data", "zidx_data",
    "age_offsets_data", "age_data", "sex_masks_data", "params_data",
    "condition_offsets_data", "condition_types_data", "condition_params_data",
    "deme_selector_types", "deme_selector_offsets", "deme_selector_data", "sp_param_ids",
    "sp_start", "rpn_offsets", "rpn_kinds", "rpn_payload", "sp_literals",
    "convert_source_z", "convert_target_z", "convert_offsets", "convert_source_coords",
    "convert_target_coords", "clear_offsets", "clear_coords",
]
HOOK_OP_CODES = {
    "scale": 0, "set_count": 1, "add": 2, "subtract": 3, "remove_fraction": 4, "cap": 5,
    "stop_if_empty": 6, "stop_if_below": 7, "stop_if_above": 8, "stop_if_extinct": 9,
    "set_param": 10, "convert": 11, "clear_sperm": 12,
}
HOOK_CONDITION_CODES = {
    "always": 0, "tick_eq": 1, "tick_every": 2, "tick_ge": 3, "tick_lt": 4, "tick_le": 5,
    "tick_gt": 6, "and": 100, "or": 101, "not": 102,
}
HOOK_EVENT_CODES = {"first": 0, "early": 1, "late": 2, "finish": 3}
HOOK_SELECTOR_CODES = {"all": 0, "single": 1, "range": 2, "list": 3}
RPN_OPERATOR_CODES = {"+": 2, "-": 3, "*": 4, "/": 5}


def hook_op(kind, p=0.0, *, ages=(0,), zs=(0,), female=True, male=True, when=(), param_id=0,
            every=1, start=0, rpn=(), source_z=0, target_z=0, pairs=(), clears=()):
    """One operation. ``kind``: a name of HOOK_OP_CODES or a raw code.

    ``when``: condition tokens as (kind, param) pairs or bare kind names
    ("and", "or", "not"). ``rpn``: value-expression tokens: a float is a
    literal, ("scalar", id) reads a settable scalar, "+", "-", "*", "/" or an
    int are operators. ``pairs``: ((sex, age, z), (sex, age, z)) source and
    target cells of a convert; ``clears``: (sex, age, z) cells of clear_sperm.
    """
    code = HOOK_OP_CODES[kind] if isinstance(kind, str) else int(kind)
    tokens = []
    for tok in when:
        name, param = (tok, 0) if isinstance(tok, str) else tok
        tokens.append((HOOK_CONDITION_CODES[name] if isinstance(name, str) else int(name), int(param)))
    return dict(kind=code, p=float(p), ages=list(ages), zs=list(zs), female=female, male=male,
                when=tokens, param_id=param_id, every=every, start=start, rpn=list(rpn),
                source_z=source_z, target_z=target_z, pairs=[tuple(s) + tuple(t) for s, t in pairs],
                clears=[tuple(c) for c in clears])


def hook(event, *ops, selector="all", demes=(), slot=-1):
    """One hook of ``event`` (a name or a code) running ``ops`` (or, with
    ``slot`` >= 0, the callable of that slot) for the demes its selector admits."""
    return dict(event=HOOK_EVENT_CODES[event] if isinstance(event, str) else int(event),
                ops=list(ops),
                selector=HOOK_SELECTOR_CODES[selector] if isinstance(selector, str) else int(selector),
                demes=list(demes), slot=slot)


def _build_program(*hooks, n_events=4, **overrides):
    """A well-formed Python HookProgram contract object (all 33 attributes,
    int64/bool/float64 columns) holding ``hooks`` in event order. Keyword
    overrides replace attributes after the build."""
    hooks = sorted(hooks, key=lambda h: h["event"])  # stable: keeps order within an event
    cols = {name: [] for name in HOOK_PROGRAM_ATTRIBUTES}
    for name in ("op_offsets", "zidx_offsets_data", "age_offsets_data", "condition_offsets_data",
                 "deme_selector_offsets", "rpn_offsets", "convert_offsets", "clear_offsets"):
        cols[name] = [0]
    cols["hook_offsets"] = [0]
    for e in range(n_events):
        cols["hook_offsets"].append(cols["hook_offsets"][-1] + sum(h["event"] == e for h in hooks))

    def close(name, n):
        cols[name].append(cols[name][-1] + n)

    for h in hooks:
        cols["deme_selector_types"].append(h["selector"])
        cols["deme_selector_data"].extend(h["demes"])
        close("deme_selector_offsets", len(h["demes"]))
        cols["python_callback_slots"].append(h["slot"])
        close("op_offsets", len(h["ops"]))
        for op in h["ops"]:
            cols["op_types_data"].append(op["kind"])
            cols["params_data"].append(op["p"])
            cols["zidx_data"].extend(op["zs"])
            close("zidx_offsets_data", len(op["zs"]))
            cols["age_data"].extend(op["ages"])
            close("age_offsets_data", len(op["ages"]))
            cols["sex_masks_data"].extend([op["female"], op["male"]])
            for k, v in op["when"]:
                cols["condition_types_data"].append(k)
                cols["condition_params_data"].append(v)
            close("condition_offsets_data", len(op["when"]))
            cols["sp_param_ids"].append(op["param_id"])
            cols["sp_every"].append(op["every"])
            cols["sp_start"].append(op["start"])
            for tok in op["rpn"]:
                if isinstance(tok, float):
                    cols["rpn_kinds"].append(0)
                    cols["rpn_payload"].append(len(cols["sp_literals"]))
                    cols["sp_literals"].append(tok)
                elif isinstance(tok, tuple):
                    cols["rpn_kinds"].append(1)
                    cols["rpn_payload"].append(int(tok[1]))
                else:
                    cols["rpn_kinds"].append(RPN_OPERATOR_CODES.get(tok, tok))
                    cols["rpn_payload"].append(0)
            close("rpn_offsets", len(op["rpn"]))
            cols["convert_source_z"].append(op["source_z"])
            cols["convert_target_z"].append(op["target_z"])
            for pair in op["pairs"]:
                cols["convert_source_coords"].extend(pair[:3])
                cols["convert_target_coords"].extend(pair[3:])
            close("convert_offsets", len(op["pairs"]))
            for c in op["clears"]:
                cols["clear_coords"].extend(c)
            close("clear_offsets", len(op["clears"]))

    ns = types.SimpleNamespace()
    for name in HOOK_PROGRAM_ATTRIBUTES:
        if name == "n_hooks":
            value = len(hooks)
        elif name == "n_events":
            value = n_events
        elif name == "has_set_param":
            value = HOOK_OP_CODES["set_param"] in cols["op_types_data"]
        elif name == "sex_masks_data":
            value = np.array(cols[name], dtype=np.bool_)
        elif name in ("params_data", "sp_literals"):
            value = np.array(cols[name], dtype=np.float64)
        else:
            value = np.array(cols[name], dtype=np.int64)
        setattr(ns, name, value)
    for key, value in overrides.items():
        setattr(ns, key, value)
    return ns


_build_program.op = hook_op
_build_program.hook = hook


@pytest.fixture
def build_program():
    """Factory: build_program(*hooks, n_events=4, **attrs); ``build_program.hook(event,
    *ops, selector=, demes=, slot=)`` and ``build_program.op(kind, p, ages=, zs=, ...)``
    make the pieces."""
    return _build_program


def hook_at(build_program, event, kind, p=0.0, tick=None, **op):
    """One hook at `event` whose op acts on ages 0 and 1 (at `tick` only, when given)."""
    when = [("tick_eq", tick)] if tick is not None else []
    return build_program.hook(event, build_program.op(kind, p, ages=(0, 1), when=when, **op))


def set_param(build_program, event, param_id, value, tick=None):
    return hook_at(build_program, event, "set_param", param_id=param_id, rpn=(float(value),),
                   tick=tick)


def stop_at(build_program, event, tick=None):
    return hook_at(build_program, event, "stop_if_below", 1e18, tick=tick)


# ---------------------------------------------------------------------------
# Spatial sessions

SCALAR_COLUMNS = ["carrying_capacity", "eggs_per_female", "sex_ratio", "sperm_displacement_rate",
                  "low_density_growth_rate", "external_expected_eggs"]
TENSOR_COLUMNS = ["survival_rates", "mating_rates", "reproduction_rates", "fertility",
                  "competition_weights"]


def ring_graph(n, weight=1.0):
    """CSR arrays of a ring: deme d sends to d + 1 (mod n) with ``weight``;
    no edges at all for n < 2."""
    if n < 2:
        return (np.zeros(n + 1, dtype=np.int64), np.zeros(0, dtype=np.int64),
                np.zeros(0, dtype=np.float64))
    return (np.arange(n + 1, dtype=np.int64), (np.arange(n, dtype=np.int64) + 1) % n,
            np.full(n, weight, dtype=np.float64))


def _spatial_blueprint(n_demes, graph=None, **bp_kwargs):
    indptr, dest, weights = graph if graph is not None else (
        np.zeros(n_demes + 1, dtype=np.int64), np.zeros(0, dtype=np.int64),
        np.zeros(0, dtype=np.float64))
    attrs = dict(n_demes=n_demes, migration_indptr=indptr, migration_dest_idx=dest,
                 migration_weights=weights)
    attrs.update(bp_kwargs)
    return _blueprint(**attrs)


def ecology_columns_from(params, n_demes):
    """Every deme with the ecology of ``params``; no equilibrium, no migration."""
    cols = {name: np.full(n_demes, float(getattr(params, name))) for name in SCALAR_COLUMNS}
    cols["growth_mode"] = np.full(n_demes, int(params.growth_mode), dtype=np.int64)
    for name in TENSOR_COLUMNS:
        cols[name] = np.tile(np.asarray(getattr(params, name), dtype=np.float64).ravel(), n_demes)
    return cols


def genetics_of(params):
    return {name: np.array(getattr(params, name), dtype=np.float64) for name in GENETICS_ATTRIBUTES}


def _spatial(n_demes=3, *, params=None, blueprint=None, columns=None, bank=None, ids=None,
             ind=None, sperm=None, tick=0, graph=None, bp_kwargs=None, **kwargs):
    """A HeterogeneousSpatialEngineSession of ``n_demes`` copies of the default
    model (every deme on variant 0, the blueprint's initial counts, no stored
    sperm). Any input can be replaced; other keywords go to the constructor."""
    import _vessa_core as core

    bp_kwargs = dict(bp_kwargs or {})
    params = params if params is not None else _params(
        **{k: bp_kwargs[k] for k in ("n_ages", "n_ztypes", "n_gtypes") if k in bp_kwargs})
    bp = blueprint if blueprint is not None else _spatial_blueprint(n_demes, graph, **bp_kwargs)
    A, Z = bp.n_ages, bp.n_ztypes
    columns = columns if columns is not None else ecology_columns_from(params, bp.n_demes)
    bank = bank if bank is not None else [genetics_of(params)]
    ids = ids if ids is not None else np.zeros(n_demes, dtype=np.int64)
    if ind is None:
        ind = np.stack([np.asarray(bp.initial_individual_count, dtype=np.float64)] * n_demes) \
            if n_demes else np.zeros((0, 2, A, Z))
    if sperm is None:
        sperm = np.zeros((n_demes, A, Z, Z))
    return core.HeterogeneousSpatialEngineSession(bp, columns, bank, ids, ind, sperm, tick,
                                                  **kwargs)


@pytest.fixture
def make_spatial():
    """Factory: make_spatial(n_demes=3, params=, blueprint=, columns=, bank=, ids=, ind=,
    sperm=, tick=0, graph=, bp_kwargs=, **constructor keywords)."""
    return _spatial


@pytest.fixture
def spatial_blueprint():
    """Factory: spatial_blueprint(n_demes, graph=None, **blueprint attributes)."""
    return _spatial_blueprint


# ---------------------------------------------------------------------------
# Population sessions of both kinds

NOT_READY = "Session is not Ready; restore a checkpoint or reset before run"
NOT_CONTIGUOUS = "The given array is not contiguous"


class Index:
    """An integer whose conversion calls back into a session."""

    def __init__(self, call):
        self.call = call

    def __index__(self):
        self.call()
        return 1



class Population:
    """One kind of population session with the calls that differ by kind.

    ``kind`` is "engine" (EngineSession, A=3 ages with sperm storage) or
    "discrete" (DiscreteEngineSession, A=2 ages, no sperm storage); both have
    Z=2 genotypes. ``tick`` and ``run`` call the kind's own signature with
    the hook-driven tick (deme 0, or wf=False)."""

    def __init__(self, core, kind):
        self.core = core
        self.kind = kind
        self.discrete = kind == "discrete"
        self.n_ages = 2 if self.discrete else 3
        self.n_ztypes = 2
        self.n_counts = 2 * self.n_ages * self.n_ztypes
        self.n_sperm = 0 if self.discrete else self.n_ages * self.n_ztypes * self.n_ztypes

    def blueprint(self, **attrs):
        return _blueprint(n_ages=self.n_ages, n_ztypes=self.n_ztypes,
                          **({"discrete_generation": True} if self.discrete else {}), **attrs)

    def params(self, **attrs):
        return _params(n_ages=self.n_ages, n_ztypes=self.n_ztypes, **attrs)

    def session(self, seed=0, blueprint=None, params=None):
        cls = self.core.DiscreteEngineSession if self.discrete else self.core.EngineSession
        return cls(blueprint or self.blueprint(), params or self.params(), seed)

    def tick(self, s):
        return s.tick(False) if self.discrete else s.tick(0)

    def run(self, s, n_ticks, record_interval=0):
        if self.discrete:
            return s.run(n_ticks, record_interval, False)
        return s.run(n_ticks, record_interval)

    def counts(self, s):
        return s.state_snapshot()[1]

    def sperm(self, s):
        return np.zeros(0) if self.discrete else s.state_snapshot()[2]

    def set_counts(self, s, counts, tick=None):
        snap = s.state_snapshot()
        tick = snap[0] if tick is None else tick
        counts = np.asarray(counts, dtype=np.float64).ravel()
        if self.discrete:
            s.set_state(counts, tick)
        else:
            s.set_state(counts, snap[2], tick)

    def rng_words(self, s):
        return list(s.snapshot_state()[2 if self.discrete else 3])


@pytest.fixture(params=["engine", "discrete"])
def population(request):
    """Each population session kind in turn (a kind not in this build is skipped)."""
    core = pytest.importorskip("_vessa_core")
    name = "DiscreteEngineSession" if request.param == "discrete" else "EngineSession"
    cls = getattr(core, name, None)
    if cls is None or not hasattr(cls, "set_python_callbacks"):
        pytest.skip(f"{name} with Python callbacks is not in this build")
    return Population(core, request.param)


# ---------------------------------------------------------------------------
# Array layouts and conversion-time side effects


def misaligned(a):
    """A C-ordered copy of `a` one byte into a raw buffer: not aligned for its dtype."""
    buf = bytearray(a.nbytes + 1)
    out = np.frombuffer(buf, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned and out.flags.c_contiguous
    return out


class ConversionHook:
    """An integer/float argument that runs `action` when it is converted.

    Such an argument converted after an array can resize the array (freeing
    its buffer) or set its ``shape``, ``strides`` or ``dtype`` in place; the
    call must refuse the changed array before anything reads it.
    """

    def __init__(self, action, value):
        self.action = action
        self.value = value

    def __index__(self):
        self.action()
        return self.value

    def __float__(self):
        self.action()
        return float(self.value)


def resize(arr, n=1 << 20):
    """An action that resizes `arr` in place, which frees its old buffer."""
    return lambda: arr.resize(n, refcheck=False)


def changed_array(name):
    """The refusal (a regex) of an array argument changed by a later conversion."""
    return f"^argument '{name}': the array was changed while the arguments were converted$"


def set_layout(arr, **attrs):
    """An action that sets the given layout attributes of `arr` in place."""
    def action():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for name, value in attrs.items():
                setattr(arr, name, value)
    return action


# ---------------------------------------------------------------------------
# Isolated runs

SANITIZED = os.environ.get("VESSA_SANITIZED") == "1"
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


class Seq:
    """A sequence that is neither a list, a tuple nor an array."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def run_isolated(code, *, memory_mb=2048, timeout=120):
    """Run `code` in a fresh interpreter with the module importable.

    For faults that could crash or exhaust memory: the child's address space
    is limited to `memory_mb` (not under AddressSanitizer, whose shadow memory
    needs a huge reservation) and it is killed after `timeout` seconds. The
    code can ``from conftest import _blueprint, _params``. Returns the
    completed process (text output).
    """
    def limit():
        if memory_mb and not SANITIZED:
            size = memory_mb * 1024 * 1024
            resource.setrlimit(resource.RLIMIT_AS, (size, size))

    prelude = f"import sys\nsys.path.insert(0, {TESTS_DIR!r})\n"
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout, preexec_fn=limit)


# ---------------------------------------------------------------------------
# Discrete-generation models


def _discrete_model(n_ztypes=1, counts=None, **overrides):
    """A (Blueprint, Params) pair of the two-age model with neutral values:
    every rate and fitness 1, two eggs per female, an even sex ratio, growth
    mode 0, extreme_speed_mode 3. ``counts`` gives the initial (2, 2, Z)
    counts (default: 10 adult females and 5 adult males of genotype 0).
    Keyword overrides go to the Blueprint when it has the attribute, else to
    the Params."""
    Z = n_ztypes
    if counts is None:
        counts = np.zeros((2, 2, Z), dtype=np.float64)
        counts[0, 1, 0] = 10.0
        counts[1, 1, 0] = 5.0
    bp = _blueprint(n_ages=2, n_ztypes=Z, n_gtypes=Z, new_adult_age=1,
                    initial_individual_count=np.asarray(counts, dtype=np.float64),
                    discrete_generation=True, extreme_speed_mode=3)
    p = _params(n_ages=2, n_ztypes=Z, n_gtypes=Z, survival_rates=np.ones((2, 2)),
                reproduction_rates=np.array([0.0, 1.0]), fertility=np.array([0.0, 1.0]),
                eggs_per_female=2.0, sperm_displacement_rate=0.0, growth_mode=0,
                carrying_capacity=1000.0)
    for key, value in overrides.items():
        setattr(bp if hasattr(bp, key) else p, key, value)
    return bp, p


@pytest.fixture
def make_discrete():
    """Factory: make_discrete(n_ztypes=1, counts=None, **attrs) -> (Blueprint, Params)."""
    return _discrete_model


# ---------------------------------------------------------------------------
# A reference of the engine's random stream (xoshiro256++ seeded by SplitMix64)

MASK = (1 << 64) - 1


def seed_words(seed):
    words = []
    for _ in range(4):
        seed = (seed + 0x9E3779B97F4A7C15) & MASK
        z = seed
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        words.append(z ^ (z >> 31))
    return words


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK


class Stream:
    def __init__(self, words):
        self.s = list(words)

    def next(self):
        s0, s1, s2, s3 = self.s
        result = (rotl((s0 + s3) & MASK, 23) + s0) & MASK
        t = (s1 << 17) & MASK
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        s3 = rotl(s3, 45)
        self.s = [s0, s1, s2, s3]
        return result

    def after(self, n):
        for _ in range(n):
            self.next()
        return self.s


def ref_unit(stream):
    return (stream.next() >> 11) * 2.0**-53


def ref_binomial(stream, n, p):
    """The integer binomial for means below 10, word by word: no word for n <= 0,
    p <= 0 or p >= 1; drawn on min(p, 1 - p); Knuth's product when 1 - p' rounds
    to 1, else inversion restarting after 110 steps."""
    if n <= 0 or p <= 0.0:
        return 0
    if p >= 1.0:
        return n
    flip = p > 0.5
    pp = 1.0 - p if flip else p
    q = 1.0 - pp
    big_n = float(n)
    m = pp * big_n
    assert m < 10.0, "the reference covers the inversion range only"
    if q == 1.0:
        e, u, x = math.exp(-m), ref_unit(stream), 0
        while u > e:
            u, x = u * ref_unit(stream), x + 1
    else:
        r, s = math.pow(q, big_n), pp / q
        a, u, x = (big_n + 1.0) * s, ref_unit(stream), 0
        while u > r:
            if x == 110:
                x, r, u = 0, math.pow(q, big_n), ref_unit(stream)
                continue
            u, x = u - r, x + 1
            r = (a / x - s) * r
    return n - x if flip else x

"""Shared machinery of the fuzz suite.

* Hypothesis profiles: ``ci`` (bounded and derandomized, the default, run by
  ``make test`` and ``make sanitize``) and ``long`` (``make fuzz``). The profile
  is chosen by ``VESSA_FUZZ_PROFILE``.
* ``outcome(fn)``: runs one call and classifies it. Every exception must be
  an ordinary ``Exception`` of a class the caller admits, with a message; a
  ``BaseException`` that is not an ``Exception`` (the module's panic class)
  fails the test at once.
* ``freeze(obj)``: a hashable, bit-exact image of a result (NaN-safe, dict
  order ignored), so that "nothing changed" compares whole snapshots.
* ``Boom`` and ``Hooked``: objects whose conversion raises, or runs code that
  calls back into the object being used.
* ``World``: named live objects (sessions, stores, logs) with a snapshot and a
  call journal, so that a twin world can replay the calls that took effect and
  must end bit-identical to the world that also saw the refused ones.
"""
import faulthandler
import math
import os
import struct
import sys

import numpy as np
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)

from conftest import _blueprint, _build_program, _params  # noqa: E402

SANITIZED = os.environ.get("VESSA_SANITIZED") == "1"

# ---------------------------------------------------------------------------
# Profiles

settings.register_profile(
    "ci",
    max_examples=40,
    derandomize=True,
    database=None,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.filter_too_much],
)
settings.register_profile(
    "long",
    max_examples=500,
    derandomize=False,
    database=None,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.filter_too_much],
)
PROFILE = os.environ.get("VESSA_FUZZ_PROFILE", "ci")
settings.load_profile(PROFILE)


def examples(n):
    """A per-test example count for the bounded profile, scaled up under ``long``."""
    if PROFILE == "long":
        return settings(max_examples=max(settings.default.max_examples, 8 * n))
    return settings(max_examples=n)


# ---------------------------------------------------------------------------
# Hang guard: a call that never returns dumps every thread's stack and ends
# the process instead of stalling CI.

HANG_SECONDS = 600 if SANITIZED or PROFILE == "long" else 120


class hang_guard:
    def __enter__(self):
        faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
        return self

    def __exit__(self, *exc):
        faulthandler.cancel_dump_traceback_later()
        return False


# ---------------------------------------------------------------------------
# Outcomes

ORDINARY = (ValueError, TypeError, KeyError, OverflowError, RuntimeError, AttributeError)


class Boom(Exception):
    """Raised by the hostile objects below; must come out of a call unchanged."""


class Outcome:
    __slots__ = ("ok", "value", "exc")

    def __init__(self, ok, value=None, exc=None):
        self.ok, self.value, self.exc = ok, value, exc

    def key(self):
        if self.ok:
            return ("ok",)
        return ("err", type(self.exc).__name__, str(self.exc))

    def __repr__(self):
        return f"Outcome{self.key()}"


# The samplers' preconditions: a stochastic stage that meets a NaN rate or
# fitness (the imports accept NaN) breaks one of them, which is defined as a
# broken internal invariant and raised as the fatal class.
SAMPLER_PRECONDITIONS = (
    "clamped binomial parameters must be valid", "positive lambda must be valid",
    "positive gamma shape must be valid", "continuous_binomial(): n and p must be finite",
    "continuous_poisson(): lambda must be finite")


def outcome(fn, allowed=ORDINARY, fatal=()):
    """Run ``fn()``; an exception must be one of ``allowed`` (or ``Boom``) and
    carry a message. Anything outside ``Exception`` is a fault of the engine,
    unless its message is one of ``fatal`` (the sampler preconditions, for the
    calls that run stages)."""
    try:
        return Outcome(True, fn())
    except (KeyboardInterrupt, SystemExit):
        raise
    except Boom as e:
        return Outcome(False, exc=e)
    except Exception as e:  # noqa: BLE001 - classified below
        assert isinstance(e, allowed), f"undocumented exception class {type(e).__name__}: {e}"
        assert str(e), f"{type(e).__name__} without a message"
        return Outcome(False, exc=e)
    except BaseException as e:  # the panic class derives from BaseException only
        if type(e).__name__ == "PanicException" and str(e) in fatal:
            return Outcome(False, exc=e)
        raise AssertionError(f"native failure surfaced as {type(e).__name__}: {e}") from e


CLASH_MESSAGES = ("Already borrowed", "Already mutably borrowed")


def is_clash(exc):
    return isinstance(exc, RuntimeError) and str(exc) in CLASH_MESSAGES


# ---------------------------------------------------------------------------
# Bit-exact images


def freeze(obj):
    if isinstance(obj, np.ndarray):
        return ("nd", obj.dtype.str, obj.shape, np.ascontiguousarray(obj).tobytes())
    if isinstance(obj, bool) or obj is None:
        return obj
    if isinstance(obj, float):
        return ("f", struct.pack("<d", obj))
    if isinstance(obj, int):
        return ("i", obj)
    if isinstance(obj, (np.floating, np.integer, np.bool_)):
        return ("np", type(obj).__name__, freeze(obj.item()))
    if isinstance(obj, str):
        return obj
    if isinstance(obj, dict):
        return ("dict", tuple(sorted((k, freeze(v)) for k, v in obj.items())))
    if isinstance(obj, (list, tuple)):
        return (type(obj).__name__, tuple(freeze(v) for v in obj))
    raise TypeError(f"cannot freeze {type(obj).__name__}")


def diff(a, b, path="snapshot"):
    """First differing path of two frozen images (for a readable assertion)."""
    if a == b:
        return None
    if isinstance(a, dict) and isinstance(b, dict):
        for k in sorted(set(a) | set(b)):
            if a.get(k) != b.get(k):
                return f"{path}[{k!r}]"
    return path


# ---------------------------------------------------------------------------
# Hostile objects


class Hooked:
    """A number or sequence whose conversion runs ``action`` first.

    As an integer (``__index__``) or a float (``__float__``) it stands for
    ``value``; as a sequence it has ``items``. ``action`` may raise (the error
    must come out of the call unchanged) or call back into the object the call
    is working on.
    """

    def __init__(self, action, value=0, items=()):
        self.action, self.value, self.items = action, value, list(items)

    def __index__(self):
        self.action()
        return int(self.value)

    def __float__(self):
        self.action()
        return float(self.value)

    def __len__(self):
        self.action()
        return len(self.items)

    def __getitem__(self, i):
        self.action()
        return self.items[i]

    def __iter__(self):
        self.action()
        return iter(self.items)

    def __repr__(self):
        return f"Hooked({self.value!r})"


def boom(*_):
    raise Boom("hostile conversion")


RAISING = Hooked(boom, 1, [1.0])


class RaisingAttrs:
    """A contract object proxy whose attribute ``name`` raises ``Boom``, or runs
    ``action`` before returning the real value."""

    def __init__(self, target, name, action=None):
        object.__setattr__(self, "_t", target)
        object.__setattr__(self, "_n", name)
        object.__setattr__(self, "_a", action)

    def __getattr__(self, name):
        if name == object.__getattribute__(self, "_n"):
            action = object.__getattribute__(self, "_a")
            if action is None:
                raise Boom(f"property {name} raised")
            action()
        return getattr(object.__getattribute__(self, "_t"), name)


def noncontiguous(arr):
    """A view of ``arr`` with its values but neither C nor F contiguous."""
    arr = np.asarray(arr)
    wide = np.zeros(arr.shape + (2,), dtype=arr.dtype)
    wide[..., 0] = arr
    view = wide[..., 0]
    if view.size > 1:
        assert not view.flags.c_contiguous and not view.flags.f_contiguous
    return view


def misaligned(arr):
    """A copy of ``arr`` whose data pointer is not aligned for its dtype."""
    arr = np.ascontiguousarray(arr)
    raw = np.zeros(arr.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(arr.dtype).reshape(arr.shape)
    view[...] = arr
    return view


# ---------------------------------------------------------------------------
# Strategies: numbers and generic malformed values

finite = st.floats(allow_nan=False, allow_infinity=False, width=64)
any_float = st.floats(width=64)
special_float = st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 1e308, -1e308,
                                 5e-324, -5e-324])
huge_int = st.sampled_from([2**31, 2**32, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1, 2**64,
                            2**100, -(2**63), -(2**63) - 1, -(2**64)])
small_int = st.integers(-3, 12)


def bad_scalar():
    """Values no numeric parameter accepts, or that push its edges."""
    return st.one_of(
        st.sampled_from([None, "3", b"3", [], {}, (1,), object(), np.zeros(2), 1j,
                         np.int64(3), np.float32(2.5), np.True_, True, RAISING]),
        huge_int, special_float,
    )


def int_arg():
    return st.one_of(small_int, huge_int, bad_scalar(), st.just(1.5))


def bool_arg():
    return st.one_of(st.booleans(), st.sampled_from([np.True_, np.False_, 0, 1, None, "yes",
                                                     RAISING]))


def float_list(n, elements=None):
    return st.lists(elements or st.floats(0, 1e3, width=64), min_size=n, max_size=n)


def array_variants(good, dtype=np.float64):
    """A valid array and its malformations: dtype, dimensions, layout,
    alignment, a list in its place, values made NaN/negative/inf, size off by one."""
    good = np.asarray(good, dtype=dtype)
    flat = good.ravel()
    variants = [
        good,
        good.astype(np.float32) if dtype == np.float64 else good.astype(np.int32),
        good.astype(np.int64) if dtype == np.float64 else good.astype(np.float64),
        good.reshape((1,) + good.shape),
        flat[:-1] if flat.size else np.zeros(1, dtype=dtype),
        np.concatenate([flat, flat[:1] if flat.size else np.zeros(1, dtype=dtype)]),
        noncontiguous(good),
        misaligned(good),
        np.asfortranarray(good.reshape(good.shape + (1,))),
        good.tolist(),
        np.zeros(0, dtype=dtype),
    ]
    if dtype == np.float64 and flat.size:
        for v in (math.nan, math.inf, -1.0, 1e300):
            bad = good.copy()
            bad.flat[0] = v
            variants.append(bad)
    return st.sampled_from(variants)


# ---------------------------------------------------------------------------
# Contract objects


def blueprint_malformations(bp):
    """(attribute, bad value) pairs for a valid Blueprint ``bp``."""
    A, Z = bp.n_ages, bp.n_ztypes
    out = []
    for name in ("n_sexes", "n_ages", "n_ztypes", "n_gtypes", "n_glabs", "new_adult_age",
                 "n_demes", "extreme_speed_mode"):
        for v in (-1, 0, 2**40, 2**63 - 1, 2**64, 1.5, "3", None, np.float64(2.0)):
            out.append((name, v))
    for name in ("stochastic", "continuous_sampling", "fixed_egg_count",
                 "has_sex_chromosomes", "discrete_generation"):
        for v in (1, 0, None, "True", np.array([True])):
            out.append((name, v))
    for name in ("ztype_names", "gtype_names"):
        for v in ("WW", ["a"], [1, 2], None, ["a"] * 1000, ("W", "D")):
            out.append((name, v))
    arrays = {
        "adult_ages": np.asarray(bp.adult_ages), "female_only_by_sex_chrom": bp.female_only_by_sex_chrom,
        "male_only_by_sex_chrom": bp.male_only_by_sex_chrom,
        "initial_individual_count": bp.initial_individual_count,
        "initial_sperm_storage": np.zeros((A, Z, Z)),
        "migration_indptr": np.array([0, 1], dtype=np.int64),
        "migration_dest_idx": np.array([5], dtype=np.int64),
        "migration_weights": np.array([1.0]),
    }
    for name, good in arrays.items():
        dtype = good.dtype.type
        good = np.asarray(good)
        for v in (good.astype(np.float32), good.astype(np.int32), noncontiguous(good),
                  good.tolist(), np.zeros(0, dtype=dtype), np.ones(7, dtype=dtype), None):
            out.append((name, v))
    neg = np.array(bp.initial_individual_count, dtype=np.float64)
    neg.flat[0] = -5.0
    out.append(("initial_individual_count", neg))
    nan = neg.copy()
    nan.flat[0] = math.nan
    out.append(("initial_individual_count", nan))
    out.append(("migration_indptr", np.array([1, 0], dtype=np.int64)))
    out.append(("migration_indptr", np.array([0, -3], dtype=np.int64)))
    out.append(("migration_dest_idx", np.array([-1], dtype=np.int64)))
    return out


PARAM_SCALARS = ["carrying_capacity", "eggs_per_female", "sex_ratio", "sperm_displacement_rate",
                 "low_density_growth_rate", "growth_mode", "external_expected_eggs"]
ECO_TENSORS = ["survival_rates", "mating_rates", "reproduction_rates", "fertility",
               "competition_weights", "equilibrium_distribution", "migration_rate"]
GEN_TENSORS = ["viability_fitness", "fecundity_fitness", "sexual_selection_fitness",
               "zygote_viability_fitness", "offspring_tensor", "meiosis_map",
               "female_ztype_compatibility", "male_ztype_compatibility"]


def params_malformations(p):
    out = []
    for name in PARAM_SCALARS:
        for v in (math.nan, math.inf, -1.0, -2.0, 1e13, 2.5, "1", None, [1.0], 2**64, RAISING):
            out.append((name, v))
    for name in ECO_TENSORS + GEN_TENSORS:
        good = np.asarray(getattr(p, name), dtype=np.float64)
        if good.size == 0:
            good = np.ones(2 * 3)
        for v in (good.astype(np.float32), noncontiguous(good), good.tolist(), good.ravel()[:-1],
                  np.ones(good.size + 1), None, np.full(good.shape, math.nan),
                  np.full(good.shape, -1.0)):
            out.append((name, v))
    for v in (None, [], "slots", {1: 2.0}, {"a": [1.0]}, {"a": "x"}, {"a": np.arange(3)},
              {"a": 2**70}, {"a": RAISING}, {"a": noncontiguous(np.ones(4))}):
        out.append(("custom_slots", v))
    return out


def replace_attr(obj, name, value):
    clone = type(obj)(**vars(obj)) if hasattr(obj, "__dict__") else obj
    setattr(clone, name, value)
    return clone


def without_attr(obj, name):
    clone = type(obj)(**vars(obj))
    delattr(clone, name)
    return clone


def rewriting_proxy(valid, name):
    """A copy of ``valid`` whose attribute ``name``, when read, first sets every
    other attribute of the same object to None: values read before must have
    been copied, values read after must be refused cleanly."""
    clone = type(valid)(**vars(valid))

    def act():
        for other in list(vars(clone)):
            if other != name:
                setattr(clone, other, None)
    return RaisingAttrs(clone, name, act)


def malformed_contract(valid, table):
    """A strategy over copies of ``valid`` with one attribute wrong, missing or
    raising, or rewriting the object it belongs to while it is read."""
    names = sorted(vars(valid))
    return st.one_of(
        st.sampled_from(table).map(lambda nv: replace_attr(valid, *nv)),
        st.sampled_from(names).map(lambda n: without_attr(valid, n)),
        st.sampled_from(names).map(lambda n: RaisingAttrs(valid, n)),
        st.sampled_from(names).map(lambda n: rewriting_proxy(valid, n)),
    )


# ---------------------------------------------------------------------------
# Worlds and twin replay


class Ref:
    """An argument that names an object of the world, resolved at call time."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Ref({self.name!r})"


class Call:
    __slots__ = ("target", "method", "args", "kwargs")

    def __init__(self, target, method, args=(), kwargs=None):
        self.target, self.method, self.args, self.kwargs = target, method, tuple(args), kwargs or {}

    def __repr__(self):
        a = ", ".join([repr(x) for x in self.args] + [f"{k}={v!r}" for k, v in self.kwargs.items()])
        return f"{self.target}.{self.method}({a})"


_outcome = outcome


class World:
    """Named objects plus the calls made on them."""

    def __init__(self, objects, fatal_ok=()):
        self.objects = dict(objects)
        self.fatal_ok = set(fatal_ok)  # methods that may meet a sampler precondition

    def resolve(self, value):
        if isinstance(value, Ref):
            return self.objects[value.name]
        if isinstance(value, tuple) and value and isinstance(value[0], Ref):
            return tuple(self.resolve(v) for v in value)
        if isinstance(value, list) and value and all(isinstance(v, Ref) for v in value):
            return [self.resolve(v) for v in value]
        return value

    def invoke(self, call, allowed=ORDINARY):
        fatal = SAMPLER_PRECONDITIONS if call.method in self.fatal_ok else ()
        outcome = lambda fn, allowed: _outcome(fn, allowed, fatal)  # noqa: E731
        obj = self.objects[call.target]
        args = [self.resolve(a) for a in call.args]
        kwargs = {k: self.resolve(v) for k, v in call.kwargs.items()}
        if call.method == "__setattr__":
            return outcome(lambda: setattr(obj, *args), allowed)
        if call.method == "__delattr__":
            return outcome(lambda: delattr(obj, *args), allowed)
        if call.method == "__len__":
            return outcome(lambda: len(obj), allowed)
        return outcome(lambda: getattr(obj, call.method)(*args, **kwargs), allowed)


def run_with_twin(make_world, calls, snapshot, fingerprint, keeps_partial):
    """Run ``calls`` on a fresh world. A refused call (that does not belong to
    a path named as keeping partial results) must leave the world's
    ``snapshot`` exactly as it was. Then a twin world replays only the calls
    that took effect (or kept partial results) and must reach the same
    outcomes, the same snapshot and the same destructive ``fingerprint``."""
    with hang_guard():
        world = make_world()
        kept = []
        for call in calls:
            before = snapshot(world)
            got = world.invoke(call)
            if got.ok or keeps_partial(call, got.exc):
                kept.append((call, got.key()))
                continue
            after = snapshot(world)
            where = diff(before, after)
            assert where is None, f"refused {call!r} ({got!r}) changed {where}"
        twin = make_world()
        for call, key in kept:
            again = twin.invoke(call)
            assert again.key() == key, f"replay of {call!r}: {again!r} != {key}"
        a, b = snapshot(world), snapshot(twin)
        assert diff(a, b) is None, f"twin differs at {diff(a, b)}"
        assert fingerprint(world) == fingerprint(twin)

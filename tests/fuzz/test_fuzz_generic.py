"""Every public method of every exposed class, with generic junk arguments.

This sweep needs no knowledge of a method, so methods and classes added to the
module are covered the moment they exist. A call either succeeds or raises an
ordinary exception with a message; one refused by its argument conversion or
binding (``TypeError``, ``OverflowError``) leaves the object exactly as it was.
"""
import inspect

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _vessa_core as core
from fuzz_support import RAISING, diff, examples, freeze, hang_guard, noncontiguous, outcome
from session_catalogue import make_engine_world, session_snapshot, store_snapshot

# No positive integer above 2: a tick count of 2**63 would legitimately run for ever.
JUNK = [None, "x", "", b"x", 1.5, -1, 0, 1, 2, -(2**64), True, np.True_, [], [0], (0, 0, 0, 0),
        {}, {"sex_ratio": "a"}, object(), np.zeros(2), np.zeros((2, 2), dtype=np.int64),
        noncontiguous(np.ones(4)), np.float32(1.0), float("nan"), RAISING, core]


def instances():
    """One live instance of each constructible class, with a snapshot function."""
    world = make_engine_world(stochastic=True)().objects
    out = {
        "EngineSession": (world["s"], session_snapshot),
        "HistoryStore": (world["h"], store_snapshot),
        "ParameterLog": (world["log"], lambda log: freeze(log.details())),
    }
    if hasattr(core, "HeterogeneousSpatialEngineSession"):
        from test_fuzz_spatial import inputs, snapshot as spatial_snapshot

        class Holder:
            objects = {}

        s = core.HeterogeneousSpatialEngineSession(*inputs().values())
        Holder.objects = {"s": s}
        out["HeterogeneousSpatialEngineSession"] = (s, lambda _s, w=Holder: spatial_snapshot(w))
    if hasattr(core, "DiscreteEngineSession"):
        from fuzz_support import _blueprint, _params
        s = core.DiscreteEngineSession(_blueprint(n_ages=2, discrete_generation=True),
                                       _params(n_ages=2))
        out["DiscreteEngineSession"] = (s, session_snapshot)
    return out


def public_methods(obj):
    return sorted(n for n in dir(type(obj)) if not n.startswith("_")
                  and callable(getattr(type(obj), n, None)))


CASES = [(cls, name) for cls, (obj, _) in instances().items() for name in public_methods(obj)]


@pytest.mark.parametrize("cls, name", CASES, ids=[f"{c}.{n}" for c, n in CASES])
def test_junk_arguments(cls, name):
    obj, snap = instances()[cls]

    @examples(12)
    @given(st.lists(st.sampled_from(JUNK), max_size=5),
           st.dictionaries(st.sampled_from(["tick", "seed", "deme", "x", "n_ticks"]),
                           st.sampled_from(JUNK), max_size=2))
    def prop(args, kwargs):
        before = snap(obj)
        with hang_guard():
            got = outcome(lambda: getattr(obj, name)(*args, **kwargs))
        if not got.ok and isinstance(got.exc, (TypeError, OverflowError)):
            assert diff(before, snap(obj)) is None, f"{cls}.{name} refused {got!r} and changed state"

    prop()


def test_every_class_has_a_live_instance():
    constructible = {n for n in core.__all__ if inspect.isclass(getattr(core, n))}
    assert constructible <= set(instances())

"""Objects a call pulls from Python (the items of a sequence that is not a
list, an iterator, the results of `__len__`, `__index__` and `__float__`, an
exception a conversion raised and that the call replaces or passes over) are
released after the call has given its session back. A finaliser that calls the
session then gets the ordinary result, on valid and refused calls alike."""
import numpy as np
import pytest

core = pytest.importorskip("_vessa_core")
from conftest import _blueprint, _discrete_model, _params, _spatial  # noqa: E402

# Returning an instance of an int or float subclass from `__index__` or
# `__float__` is deprecated in CPython, which says so; the engine keeps that
# warning, and these tests need such results (a plain int or float has no
# finaliser).
pytestmark = pytest.mark.filterwarnings(
    "ignore:__index__ returned non-int:DeprecationWarning",
    "ignore:.*__float__ returned non-float:DeprecationWarning")

SPATIAL = "HeterogeneousSpatialEngineSession"
POPULATION = ("EngineSession", "DiscreteEngineSession")
ALL = POPULATION + (SPATIAL,)
SESSIONS = {
    "EngineSession": lambda: core.EngineSession(_blueprint(), _params()),
    "DiscreteEngineSession": lambda: core.DiscreteEngineSession(*_discrete_model()),
    SPATIAL: lambda: _spatial(2),
}
NEGATIVE_CAPACITY = "'carrying_capacity' requires a value in [0, 1000000000000], got -1"


class Probe:
    """Makes objects whose finaliser calls `call` and notes what it returned
    (or the error it raised): Float, Int and Str values, and a plain Thing."""

    def __init__(self, call):
        self.call, self.seen = call, []
        probe = self

        class Float(float):
            def __del__(self):
                probe.note()

        class Int(int):
            def __del__(self):
                probe.note()

        class Str(str):
            def __del__(self):
                probe.note()

        class Thing:
            def __del__(self):
                probe.note()

        self.Float, self.Int, self.Str, self.Thing = Float, Int, Str, Thing

    def note(self):
        try:
            self.seen.append(self.call())
        except Exception as e:  # the fault shows as "Already mutably borrowed"
            self.seen.append(f"{type(e).__name__}: {e}")


class Items:
    """A sequence that is not a list: item i is made when it is asked for.
    `sized` gives it a `__len__`."""

    def __init__(self, make, values, sized=True):
        self.make, self.values, self.sized = make, list(values), sized

    def __getitem__(self, i):
        if i >= len(self.values):
            raise IndexError(i)
        return self.make(self.values[i])

    def __len__(self):
        if not self.sized:
            raise TypeError("no length")
        return len(self.values)


class LengthFrom(Items):
    """Plain float items; `__len__` returns what `length` makes of the count."""

    def __init__(self, length, values):
        super().__init__(float, values)
        self.length = length

    def __len__(self):
        return self.length(len(self.values))


class LengthRaises(Items):
    """Plain float items; `__len__` raises a TypeError that holds a Thing (the
    sequence is then read without a length)."""

    def __init__(self, thing, values):
        super().__init__(float, values)
        self.thing = thing

    def __len__(self):
        thing, self.thing = self.thing, None
        raise TypeError("no length", thing)


class OwnIterator:
    """Plain float items, through an iterator of the probe's Thing class."""

    def __init__(self, probe, values):
        self.values = list(values)

        class Iterator(probe.Thing):
            def __init__(self, items):
                self.items = iter(items)

            def __next__(self):
                return next(self.items)

        self.iterator = Iterator

    def __getitem__(self, i):
        return self.values[i]

    def __len__(self):
        return len(self.values)

    def __iter__(self):
        return self.iterator(self.values)


class Index:
    """`__index__` returns a new `make(*args)` each time."""

    def __init__(self, make, *args):
        self.make, self.args = make, args

    def __index__(self):
        return self.make(*self.args)


class Real:
    """`__float__` returns a new `make(*args)` each time."""

    def __init__(self, make, *args):
        self.make, self.args = make, args

    def __float__(self):
        return self.make(*self.args)


class RaisesThenItem:
    """A value whose float conversion fails with an exception that holds a
    Thing; the contract reader then takes its `item()`."""

    def __init__(self, thing, value):
        self.thing, self.value = thing, value

    def __float__(self):
        thing, self.thing = self.thing, None
        raise ValueError("no float", thing)

    def item(self):
        return self.value


class RaisesTypeError:
    def __init__(self, thing):
        self.thing = thing

    def __index__(self):
        thing, self.thing = self.thing, None
        raise TypeError("no index", thing)


def state_of(s):
    """The session's state arguments for set_state, as lists (population) or
    its stacked arrays (spatial)."""
    snap = s.state_snapshot()
    return [list(part) for part in snap[1:]]


def spatial_state(s):
    _, ind, sperm = s.state_snapshot()
    return ind.reshape(2, 2, 3, 2), sperm.reshape(2, 3, 2, 2)


def capacity(s):
    """How many values the session's survival_rates tensor takes."""
    if isinstance(s, core.HeterogeneousSpatialEngineSession):
        return s.get_deme_tensor(0, "survival_rates").size
    return s.get_tensor("survival_rates").size


def tensor_write(s, values):
    if isinstance(s, core.HeterogeneousSpatialEngineSession):
        return s.tensor_write_deme(0, "survival_rates", values)
    return s.tensor_write("survival_rates", values)


def run(s, n_ticks):
    if isinstance(s, core.HeterogeneousSpatialEngineSession):
        return s.run_steps(n_ticks, 0)[0]
    if isinstance(s, core.DiscreteEngineSession):
        return s.run(n_ticks, 0, False)[0]
    return s.run(n_ticks, 0)[0]


def apply(s, writes):
    if isinstance(s, core.HeterogeneousSpatialEngineSession):
        return s.apply_deme(0, writes)
    return s.apply(writes)


def refresh(s, source, fields=("carrying_capacity",)):
    fields = list(fields) if isinstance(fields, tuple) else fields
    if isinstance(s, core.HeterogeneousSpatialEngineSession):
        return s.refresh_deme_ecology(0, fields, source)
    return s.refresh_params(fields, source)


def restore_with_words(s, make, extra=()):
    snap = list(s.snapshot_state())
    snap[-2] = Items(make, list(snap[-2]) + list(extra))
    return s.restore_state(*snap)


def words(s):
    return len(s.snapshot_state()[-2])


def set_state_from_items(s, p, extra=()):
    parts = state_of(s)
    parts[0] += list(extra)
    return s.set_state(*[Items(p.Float, part) for part in parts], 5)


def set_state_tick(s, tick):
    if isinstance(s, core.HeterogeneousSpatialEngineSession):
        return s.set_state(*spatial_state(s), tick)
    return s.set_state(*state_of(s), tick)


# Each case: the classes that have the call, the call (given the session and
# the probe), what it returns or raises, and how many pulled objects it frees.
# The finalisers must all see the session's tick after the call.
CASES = {
    "set_state items": (
        POPULATION, lambda s, p: set_state_from_items(s, p), None,
        lambda s: sum(len(part) for part in state_of(s))),
    "set_state items refused": (
        POPULATION, lambda s, p: set_state_from_items(s, p, extra=[1.0]),
        (ValueError, lambda s: f"ind_flat must contain {s.state_snapshot()[1].size} values, "
                               f"got {s.state_snapshot()[1].size + 1}"),
        lambda s: sum(len(part) for part in state_of(s)) + 1),
    "set_state tick": (ALL, lambda s, p: set_state_tick(s, Index(p.Int, 5)), None, 1),
    "set_state tick refused": (
        (SPATIAL,), lambda s, p: set_state_tick(s, Index(p.Int, -1)),
        (ValueError, "state tick must be nonnegative"), 1),
    "tensor_write items": (
        ALL, lambda s, p: tensor_write(s, Items(p.Float, [0.5] * capacity(s))), None, capacity),
    "tensor_write items refused": (
        ALL, lambda s, p: tensor_write(s, Items(p.Float, [-1.0] * capacity(s))),
        (ValueError, "survival_rates requires finite nonnegative values"), capacity),
    "tensor_write __len__ result": (
        ALL, lambda s, p: tensor_write(s, LengthFrom(p.Int, [0.5] * capacity(s))), None, 1),
    "tensor_write own iterator": (
        ALL, lambda s, p: tensor_write(s, OwnIterator(p, [0.5] * capacity(s))), None, 1),
    "run __index__": (ALL, lambda s, p: run(s, Index(p.Int, 2)), 2, 1),
    "run __index__ refused": (
        ALL, lambda s, p: run(s, Index(p.Int, 2**70)), (OverflowError, "int too big to convert"),
        1),
    "reseed __index__": (ALL, lambda s, p: s.reseed(Index(p.Int, 7)), None, 1),
    "reseed __index__ refused": (
        ALL, lambda s, p: s.reseed(Index(p.Int, -1)),
        (OverflowError, "can't convert negative int to unsigned"), 1),
    "reseed __index__ non-int": (
        ALL, lambda s, p: s.reseed(Index(p.Thing)),
        (TypeError, "argument 'seed': __index__ returned non-int (type Thing)"), 1),
    "reseed __index__ raising": (
        ALL, lambda s, p: s.reseed(RaisesTypeError(p.Thing())),
        (TypeError, "argument 'seed': ('no index', <"), 1),
    "apply __float__": (ALL, lambda s, p: apply(s, {"carrying_capacity": Real(p.Float, 500.0)}),
                        None, 1),
    "apply __float__ refused": (
        ALL, lambda s, p: apply(s, {"carrying_capacity": Real(p.Float, -1.0)}),
        (ValueError, NEGATIVE_CAPACITY), 1),
    "apply __float__ non-float": (
        ALL, lambda s, p: apply(s, {"carrying_capacity": Real(p.Thing)}),
        (TypeError, "argument 'writes': Real.__float__ returned non-float (type Thing)"), 1),
    "contract source __float__": (
        ALL, lambda s, p: refresh(s, _params(carrying_capacity=Real(p.Float, 500.0))), None, 1),
    "contract source __float__ refused": (
        ALL, lambda s, p: refresh(s, _params(carrying_capacity=Real(p.Float, -1.0))),
        (ValueError, NEGATIVE_CAPACITY), 1),
    "tensor_write __len__ raising": (
        ALL, lambda s, p: tensor_write(s, LengthRaises(p.Thing(), [0.5] * capacity(s))), None, 1),
    "refresh fields items": (
        ALL, lambda s, p: refresh(s, _params(), Items(p.Str, ["carrying_capacity"] * 3)), None, 3),
    "refresh fields items refused": (
        ALL, lambda s, p: refresh(s, _params(), Items(p.Str, ["carrying_capacity", "nothing"])),
        (KeyError, "'unknown params field nothing'"), 2),
    "restore_state words items": (
        POPULATION, lambda s, p: restore_with_words(s, p.Int), 0, words),
    "restore_state words items refused": (
        POPULATION, lambda s, p: restore_with_words(s, p.Int, extra=[1]),
        (ValueError, "rng_words must contain 4 state words, got 5"),
        lambda s: words(s) + 1),
    "contract source item() after a failed __float__": (
        ALL, lambda s, p: refresh(s, _params(carrying_capacity=RaisesThenItem(p.Thing(), 500.0))),
        None, 1),
}


CASE_PARAMS = [pytest.param(name, kind, id=f"{name}-{kind}")
               for name, (kinds, *_) in CASES.items() for kind in kinds]


def observed(s):
    """What the calls above can change: the state, the stream, a tensor and a
    scalar."""
    if isinstance(s, core.HeterogeneousSpatialEngineSession):
        return (*s.state_snapshot(), s.get_deme_tensor(0, "survival_rates"),
                s.get_deme_scalar(0, "carrying_capacity"))
    return (*s.snapshot_state()[:-1], s.get_tensor("survival_rates"),
            s.get_scalar("carrying_capacity"))


@pytest.mark.parametrize("case, kind", CASE_PARAMS)
def test_a_pulled_object_is_released_after_the_call_gives_the_session_back(case, kind):
    _, call, expected, count = CASES[case]
    s = SESSIONS[kind]()
    p = Probe(s.current_tick)
    n = count(s) if callable(count) else count
    if isinstance(expected, tuple):
        error, text = expected
        before = observed(s)
        text = text(s) if callable(text) else text
        with pytest.raises(error) as raised:
            call(s, p)
        assert str(raised.value).startswith(text)
        # The refusal changed nothing.
        for was, now in zip(before, observed(s), strict=True):
            np.testing.assert_array_equal(was, now)
    else:
        assert call(s, p) == expected
    tick = s.current_tick()
    assert p.seen == [tick] * n
    assert s.execution_state() == ("Ready", 0)


@pytest.mark.parametrize("kind", ALL)
def test_a_refused_write_whose_items_run_the_session_runs_it_after_the_refusal(kind):
    # Seven items and no length: all seven are read, the write is refused by
    # its length, and each item's finaliser then runs the session one tick.
    s = SESSIONS[kind]()
    p = Probe(lambda: run(s, 1))
    rates = s.get_deme_tensor(0, "survival_rates") if kind == SPATIAL \
        else s.get_tensor("survival_rates")
    with pytest.raises(ValueError, match=f"expected {rates.size} elements, got 7"):
        tensor_write(s, Items(p.Float, [0.5] * 7, sized=False))
    assert p.seen == [1, 2, 3, 4, 5, 6, 7]
    assert s.current_tick() == 7
    after = s.get_deme_tensor(0, "survival_rates") if kind == SPATIAL \
        else s.get_tensor("survival_rates")
    np.testing.assert_array_equal(after, rates)


@pytest.mark.parametrize("kind", ALL)
def test_values_read_through_the_held_conversions_are_the_values_given(kind):
    # What the conversions now hold changes no value they read.
    s = SESSIONS[kind]()
    p = Probe(s.current_tick)
    n = capacity(s)
    values = [0.25 * (i + 1) for i in range(n)]
    tensor_write(s, Items(p.Float, values))
    read = s.get_deme_tensor(0, "survival_rates") if kind == SPATIAL \
        else s.get_tensor("survival_rates")
    assert list(read) == values
    apply(s, {"carrying_capacity": Real(p.Float, 512.5)})
    scalar = s.get_deme_scalar(0, "carrying_capacity") if kind == SPATIAL \
        else s.get_scalar("carrying_capacity")
    assert scalar == 512.5
    assert run(s, Index(p.Int, 3)) == 3
    assert p.seen == [0] * (n + 1) + [3]

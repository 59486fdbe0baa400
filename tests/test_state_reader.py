"""The two readers behind set_state (and tensor_write) of the population
sessions, and the stacked set_state of the spatial session.

A one-dimensional numpy.ndarray (exactly that class) of native float64 is
copied from its buffer, whatever its strides or alignment; everything else
(lists, subclasses, other dtypes, byte-swapped float64, other shapes) is read
item by item. The reference for the direct reader is the item reader given
the array's own items (``list(arr)``: the np.float64 scalars that iterating
the array yields): the same values to the bit, the same exception type and
text, the same session afterwards.
"""
import warnings

import numpy as np
import pytest

from conftest import _blueprint, _params, _spatial

import _vessa_core as core

NAN = float("nan")
INF = float("inf")
NEG_NAN = np.frombuffer(np.array([0xFFF8000000000001], dtype=np.uint64).tobytes())[0]


class Sub(np.ndarray):
    pass


def misaligned(a):
    """A copy of `a` (C order) one byte into a raw buffer."""
    buf = bytearray(a.nbytes + 1)
    out = np.frombuffer(buf, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    out[...] = a
    assert out.size == 0 or not out.flags.aligned
    return out


def read_only(a):
    a.flags.writeable = False
    return a


# Every layout gives an exact ndarray holding `values` in index order.
def strided(v, step):
    base = np.full(len(v) * abs(step) + 1, 99.0)
    view = base[1::step] if step > 0 else base[-1::step][:len(v)]
    view[:] = v
    return view


LAYOUTS = {
    "contiguous": lambda v: np.array(v, dtype=np.float64),
    "reversed": lambda v: np.array(v[::-1], dtype=np.float64)[::-1],
    "step 3": lambda v: strided(v, 3),
    "step -2": lambda v: strided(v, -2),
    "misaligned": lambda v: misaligned(np.array(v, dtype=np.float64)),
    "misaligned step 2": lambda v: misaligned(np.array([x for y in v for x in (y, 7.0)]))[::2],
    "read-only": lambda v: read_only(np.array(v, dtype=np.float64)),
    "column of a C matrix": lambda v: np.ascontiguousarray(np.stack([v, v[::-1]], axis=1))[:, 0],
    "row of a Fortran matrix": lambda v: np.asfortranarray(np.stack([v[::-1], v]))[1],
    "metadata dtype": lambda v: np.array(v, dtype=np.dtype(np.float64, metadata={"k": 1})),
}


def cases(n_ind, n_sperm):
    """(ind, sperm, tick) inputs: accepted ones and each refusal, with the
    refusals that compete for first place."""
    ind = [1.5 * i for i in range(n_ind)]
    ind[1] = -0.0
    ind[2] = 5e-324
    ind[3] = np.finfo(np.float64).max
    sperm = [0.25 * i for i in range(n_sperm)]

    def put(values, at, x):
        out = list(values)
        out[at] = x
        return out
    return {
        "accepted": (ind, sperm, 4),
        "all negative zero": ([-0.0] * n_ind, [-0.0] * n_sperm, 0),
        "NaN count": (put(ind, 5, NAN), sperm, 0),
        "negative NaN count": (put(ind, 0, NEG_NAN), sperm, 0),
        "infinite count": (put(ind, n_ind - 1, INF), sperm, 0),
        "minus infinity": (put(ind, 2, -INF), sperm, 0),
        "negative count": (put(ind, 4, -1.0), sperm, 0),
        "negative subnormal": (put(ind, 6, -5e-324), sperm, 0),
        "bad sperm": (ind, put(sperm, n_sperm - 1, NAN) if n_sperm else [NAN], 0),
        "short counts and NaN and bad tick": (put(ind, 0, NAN)[:-1], sperm, -1),
        "long counts": (ind + [1.0], sperm, 0),
        "NaN and bad tick": (put(ind, 0, NAN), sperm, -1),
        "bad tick": (ind, sperm, -3),
        "empty": ([], sperm, 0),
    }


def set_state(population, s, ind, sperm, tick):
    if population.discrete:
        return s.set_state(ind, tick)
    return s.set_state(ind, sperm, tick)


def fresh(population):
    """A session one tick on, then stopped."""
    s = population.session(seed=3)
    population.tick(s)
    s.stop()
    return s


def state_of(s):
    """Everything set_state may change, as bytes."""
    snap = s.state_snapshot()
    return snap[0], [a.tobytes() for a in snap[1:]], s.execution_state()


def outcome(population, make_input, ind, sperm, tick):
    """The result of set_state on a fresh session: the exception (type and
    text) or None, then `state_of` the session."""
    s = fresh(population)
    try:
        set_state(population, s, make_input(ind), make_input(sperm), tick)
        error = None
    except Exception as e:  # the exact exception is the point
        error = (type(e), str(e))
    return (error,) + state_of(s)


def by_items(layout):
    return lambda v: list(LAYOUTS[layout](v))


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("case", list(cases(8, 8)))
def test_direct_read_equals_the_item_reader(population, layout, case):
    ind, sperm, tick = cases(population.n_counts, population.n_sperm)[case]
    direct = outcome(population, LAYOUTS[layout], ind, sperm, tick)
    assert direct == outcome(population, by_items(layout), ind, sperm, tick)
    if case in ("accepted", "all negative zero"):
        assert direct == (None, tick, [np.array(ind).tobytes()] +
                          ([] if population.discrete else [np.array(sperm).tobytes()]),
                          ("Ready", 0))
    elif not (case == "bad sperm" and population.discrete):
        assert direct == (direct[0],) + state_of(fresh(population))
        assert direct[0][0] is ValueError


EXPECTED_ERRORS = {
    "NaN count": "state counts must be finite and nonnegative",
    "negative subnormal": "state counts must be finite and nonnegative",
    "bad sperm": "state counts must be finite and nonnegative",
    "NaN and bad tick": "tick must be nonnegative",
    "bad tick": "tick must be nonnegative",
}


@pytest.mark.parametrize("case, message", list(EXPECTED_ERRORS.items()))
def test_direct_read_refusals(population, case, message):
    ind, sperm, tick = cases(population.n_counts, population.n_sperm)[case]
    if case == "bad sperm" and population.discrete:
        pytest.skip("no sperm storage")
    assert outcome(population, LAYOUTS["contiguous"], ind, sperm, tick) == \
        ((ValueError, message),) + state_of(fresh(population))


def test_length_refusals_name_the_counts(population):
    n = population.n_counts
    ind, sperm, _ = cases(n, population.n_sperm)["accepted"]
    error = outcome(population, LAYOUTS["step -2"], ind[:-1] + [NAN, 1.0], sperm, -1)[0]
    assert error == (ValueError, f"ind_flat must contain {n} values, got {n + 1}")
    if not population.discrete:
        error = outcome(population, LAYOUTS["step 3"], ind, sperm[:-1], 0)[0]
        assert error == (ValueError, f"sperm_flat must contain {population.n_sperm} values, "
                                     f"got {population.n_sperm - 1}")


def test_zero_stride_views(population):
    n, m = population.n_counts, population.n_sperm
    for value in (2.5, -0.0, NAN, -1.0):
        views = [np.broadcast_to(np.float64(value), (k,)) for k in (n, m)]
        assert views[0].strides == (0,)
        direct = outcome(population, lambda v: v, *views, 1)
        items = outcome(population, lambda v: list(v), *views, 1)
        assert direct == items
        assert (direct[0] is None) == (value in (2.5, -0.0))
    accepted = outcome(population, lambda v: v, *[np.broadcast_to(2.5, (k,)) for k in (n, m)], 1)
    assert accepted[2][0] == np.full(n, 2.5).tobytes()


def narrowed(v, dtype):
    with np.errstate(over="ignore"):  # the largest double becomes inf
        return np.array(v, dtype=dtype)


# Inputs that are read item by item: the reader must give what their items give.
OTHER_INPUTS = {
    "subclass": lambda v: np.array(v, dtype=np.float64).view(Sub),
    "big-endian float64": lambda v: np.array(v, dtype=">f8"),
    "float32": lambda v: narrowed(v, np.float32),
    "float16": lambda v: narrowed(v, np.float16),
    "longdouble": lambda v: np.array(v, dtype=np.longdouble),
    "object": lambda v: np.array(v, dtype=object),
}


@pytest.mark.parametrize("kind", list(OTHER_INPUTS))
@pytest.mark.parametrize("case", ["accepted", "NaN count", "negative subnormal", "long counts",
                                  "NaN and bad tick"])
def test_other_arrays_read_as_their_items(population, kind, case):
    ind, sperm, tick = cases(population.n_counts, population.n_sperm)[case]
    make = OTHER_INPUTS[kind]
    assert outcome(population, make, ind, sperm, tick) == \
        outcome(population, lambda v: list(make(v)), ind, sperm, tick)


def test_big_endian_values_are_converted(population):
    ind, sperm, tick = cases(population.n_counts, population.n_sperm)["accepted"]
    got = outcome(population, lambda v: np.array(v, dtype=">f8"), ind, sperm, tick)
    assert got[0] is None and got[2][0] == np.array(ind).tobytes()


@pytest.mark.parametrize("shape", ["C", "F", "column"])
def test_two_dimensional_arrays_are_read_by_rows(population, shape):
    # Their items are rows: one-element rows convert as the float protocol
    # lets them, longer rows are refused, exactly as a list of those rows.
    ind, sperm, tick = cases(population.n_counts, population.n_sperm)["accepted"]
    def make(v):
        a = np.array(v, dtype=np.float64)
        if shape == "column":
            return a.reshape(-1, 1)
        a = a.reshape(2, -1) if a.size % 2 == 0 and a.size else a.reshape(1, -1)
        return np.asfortranarray(a) if shape == "F" else a
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        direct = outcome(population, make, ind, sperm, tick)
        items = outcome(population, lambda v: list(make(v)), ind, sperm, tick)
    assert direct == items
    if shape != "column":
        assert direct[0][0] is TypeError
        assert direct[0][1].startswith("argument 'ind_flat': ")


def test_zero_dimensional_array_is_refused(population):
    ind, sperm, tick = cases(population.n_counts, population.n_sperm)["accepted"]
    error = outcome(population, lambda v: np.array(1.0), ind, sperm, tick)[0]
    assert error[0] is TypeError and error[1].startswith("argument 'ind_flat': ")


def test_direct_read_copies_the_buffer(population):
    s = population.session()
    a = np.arange(population.n_counts, dtype=np.float64)
    b = np.zeros(population.n_sperm)
    set_state(population, s, a, b, 2)
    a[:] = 7.0
    assert s.state_snapshot()[1].tolist() == list(map(float, range(population.n_counts)))


@pytest.mark.parametrize("layout", ["contiguous", "step -2", "misaligned step 2"])
def test_tensor_write_reads_arrays_as_their_items(layout):
    results = []
    for make in (LAYOUTS[layout], by_items(layout)):
        s = core.EngineSession(_blueprint(), _params(), 0)
        got = []
        for field, values in [("survival_rates", [0.1, 0.2, -0.0, 0.4, 0.5, 0.6]),
                              ("fecundity_fitness", [0.5, 0.25, 1.0, 2.0]),
                              ("offspring_tensor", [NAN] * 8),
                              ("survival_rates", [0.5] * 5)]:
            try:
                s.tensor_write(field, make(values))
                got.append(s.get_tensor(field).tobytes())
            except Exception as e:
                got.append((type(e), str(e)))
        results.append(got)
    assert results[0] == results[1]
    assert results[0][0] == np.array([0.1, 0.2, -0.0, 0.4, 0.5, 0.6]).tobytes()
    assert results[0][2] == (ValueError, "offspring_tensor requires finite nonnegative values")


# ---------------------------------------------------------------------------
# The spatial session's stacked arrays

SPATIAL_LAYOUTS = {
    "C": lambda a: np.ascontiguousarray(a),
    "F": lambda a: np.asfortranarray(a),
    "misaligned C": lambda a: misaligned(a),
    "misaligned F": lambda a: misaligned(a.T.copy()).T,
}


def spatial_state(n=3, A=3, Z=2, seed=5):
    rng = np.random.default_rng(seed)
    ind = rng.random((n, 2, A, Z)) * 100.0
    ind[0, 0, 0, 0] = -0.0
    sperm = rng.random((n, A, Z, Z))
    return ind, sperm


@pytest.mark.parametrize("layout", list(SPATIAL_LAYOUTS))
def test_spatial_set_state_reads_row_major_whatever_the_layout(layout):
    ind, sperm = spatial_state()
    s = _spatial(3)
    make = SPATIAL_LAYOUTS[layout]
    assert s.set_state(make(ind), make(sperm), 6) is None
    tick, got_ind, got_sperm = s.state_snapshot()
    assert tick == 6
    assert got_ind.tobytes() == ind.tobytes()
    assert got_sperm.tobytes() == sperm.tobytes()


@pytest.mark.parametrize("layout", list(SPATIAL_LAYOUTS))
@pytest.mark.parametrize("which, at, value, message", [
    ("ind", (2, 1, 2, 1), NAN, "individual_count_all must contain finite nonnegative values"),
    ("ind", (0, 0, 0, 0), -5e-324, "individual_count_all must contain finite nonnegative values"),
    ("ind", (1, 0, 1, 0), NEG_NAN, "individual_count_all must contain finite nonnegative values"),
    ("sperm", (0, 2, 1, 1), INF, "sperm_storage_all must contain finite nonnegative values"),
    ("sperm", (2, 0, 0, 0), -1.0, "sperm_storage_all must contain finite nonnegative values"),
])
def test_spatial_set_state_value_refusals(layout, which, at, value, message):
    ind, sperm = spatial_state()
    (ind if which == "ind" else sperm)[at] = value
    s = _spatial(3)
    before = [a.tobytes() for a in s.state_snapshot()[1:]]
    make = SPATIAL_LAYOUTS[layout]
    with pytest.raises(ValueError) as info:
        s.set_state(make(ind), make(sperm), 1)
    assert str(info.value) == message
    assert [a.tobytes() for a in s.state_snapshot()[1:]] == before


def test_spatial_set_state_refuses_strided_views():
    ind, sperm = spatial_state()
    s = _spatial(3)
    wide = np.zeros((3, 2, 3, 4))
    wide[..., ::2] = ind
    with pytest.raises(ValueError, match="^The given array is not contiguous$"):
        s.set_state(wide[..., ::2], sperm, 0)
    with pytest.raises(ValueError, match="^The given array is not contiguous$"):
        s.set_state(ind, sperm[::-1], 0)

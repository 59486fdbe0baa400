"""The two readers behind set_state (and tensor_write) of the population
sessions, the same readers behind the spatial session's tensor_write_deme and
HookTransaction.tensor_write, and the stacked set_state of the spatial
session.

A one-dimensional numpy.ndarray (exactly that class) of native float64,
float32 or integer elements is copied from its buffer, whatever its strides
or alignment; everything else (lists, subclasses, other dtypes, byte-swapped
arrays, other shapes) is read item by item. The reference for the direct reader is the item reader given
the array's own items (``list(arr)``: the np.float64 scalars that iterating
the array yields): the same values to the bit, the same exception type and
text, the same session afterwards.

An array longer than the call can take is not copied: its length refuses it
at the point the length check stands, with the later arguments converted
first and, for a tensor write, every value checked before (in place), after
the deme of a deme's write or the liveness of a transaction's.
"""
import json
import warnings

import numpy as np
import pytest

from conftest import Seq, _blueprint, _params, _spatial, run_isolated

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


# Inputs of other kinds (a float32 array is read in its buffer, the rest item
# by item): the reader must give what their items give.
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


# The real dtypes read in place like native float64, each against its own
# items: integers round to the nearest double (2**53 + 1, 2**63 - 1 and the
# largest uint64 do not fit), a float32 widens exactly (a NaN keeps its sign).
IN_PLACE_DTYPES = {
    "float32": (np.float32, [0.1, -0.0, 3.4e38, 1e-45, float("nan")]),
    "int8": (np.int8, [0, 1, 127, -128]),
    "uint8": (np.uint8, [0, 1, 255]),
    "int16": (np.int16, [0, 3, 32767, -32768]),
    "uint16": (np.uint16, [0, 65535]),
    "int32": (np.int32, [0, 7, 2**31 - 1, -2**31]),
    "uint32": (np.uint32, [0, 2**32 - 1]),
    "int64": (np.int64, [0, 2**53 + 1, 2**63 - 1, -2**63, 2**62 + 2**9 + 1]),
    "uint64": (np.uint64, [0, 2**64 - 1, 2**53 + 1, 2**63 + 2**10 + 1]),
    "intp": (np.intp, [5, 2**60 + 1]),
    "longlong": (np.longlong, [2**63 - 1]),
}


def dtype_values(dtype, extremes, n):
    """n values of `dtype`: the extremes, then small whole numbers."""
    with np.errstate(over="ignore"):
        return np.array((extremes + [i % 5 for i in range(n)])[:n], dtype=dtype)


@pytest.mark.parametrize("dtype", list(IN_PLACE_DTYPES))
@pytest.mark.parametrize("layout", ["contiguous", "step -2", "misaligned step 2", "long"])
def test_real_arrays_read_in_place_as_their_items(population, dtype, layout):
    kind, extremes = IN_PLACE_DTYPES[dtype]
    n, m = population.n_counts, population.n_sperm
    ind = dtype_values(kind, extremes, n + (layout == "long"))
    sperm = dtype_values(kind, extremes[::-1], m)

    def make(v):
        if layout == "step -2":
            base = np.zeros(2 * len(v), dtype=v.dtype)
            base[::-2] = v
            return base[::-2]
        if layout == "misaligned step 2":
            doubled = np.repeat(v, 2)
            return (misaligned(doubled) if v.itemsize > 1 else doubled)[::2]
        return v
    direct = outcome(population, make, ind, sperm, 1)
    items = outcome(population, lambda v: list(make(v)), ind, sperm, 1)
    assert direct == items
    negative = bool((ind < 0).any() or (not population.discrete and (sperm < 0).any()))
    if layout == "long":
        assert direct[0] == (ValueError, f"ind_flat must contain {n} values, got {n + 1}")
    elif negative or np.isnan(ind).any() or (not population.discrete and np.isnan(sperm).any()):
        assert direct[0] == (ValueError, "state counts must be finite and nonnegative")
    else:
        assert direct[0] is None
        assert direct[2][0] == ind.astype(np.float64).tobytes()


def test_an_overlong_float32_tensor_write_is_refused_by_its_length_unread():
    # A zero-stride float32 view of 2**31 items is refused as a float64 one
    # is, without the memory its items would take read one by one.
    s = core.EngineSession(_blueprint(), _params(), 0)
    before = s.get_tensor("survival_rates").tobytes()
    for value, message in [(0.5, "Params.survival_rates: expected 6 elements, got 2147483648"),
                           (float("nan"), "survival_rates requires finite nonnegative values")]:
        view = np.broadcast_to(np.float32(value), (2**31,))
        with pytest.raises(ValueError) as caught:
            s.tensor_write("survival_rates", view)
        assert str(caught.value) == message
    assert s.get_tensor("survival_rates").tobytes() == before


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
# Arrays longer than the call can take

LONG = 5000  # past several of the blocks an uncopied array is checked in


def long_values(n, bad_at=None, bad=NAN):
    values = [1.0 + (i % 7) for i in range(n)]
    if bad_at is not None:
        values[bad_at] = bad
    return values


OVERLONG_LAYOUTS = {name: LAYOUTS[name] for name in ("contiguous", "step -2", "misaligned step 2")}
OVERLONG_LAYOUTS["zero stride"] = lambda v: np.broadcast_to(np.float64(v[-1] if v else 0.0),
                                                             (len(v),))


@pytest.mark.parametrize("layout", list(OVERLONG_LAYOUTS))
@pytest.mark.parametrize("which, bad_at, tick", [
    ("ind", None, 2), ("ind", LONG - 1, 2), ("ind", None, -1), ("sperm", None, 2),
    ("both", LONG - 1, -1),
])
def test_overlong_state_arrays_equal_the_item_reader(population, layout, which, bad_at, tick):
    n, m = population.n_counts, population.n_sperm
    ind, sperm = long_values(n), long_values(m)
    if which in ("ind", "both"):
        ind = long_values(LONG, bad_at)
    if which in ("sperm", "both") and not population.discrete:
        sperm = long_values(LONG, bad_at)
    make = OVERLONG_LAYOUTS[layout]
    direct = outcome(population, make, ind, sperm, tick)
    assert direct == outcome(population, lambda v: list(make(v)), ind, sperm, tick)
    name, expected = ("sperm_flat", m) if which == "sperm" and m else ("ind_flat", n)
    got = LONG if which != "sperm" or m else n
    if got != expected:
        assert direct == ((ValueError, f"{name} must contain {expected} values, got {got}"),) + \
            state_of(fresh(population))


TENSOR_FIELDS = {
    "fecundity_fitness": lambda p: "genetics fecundity_fitness: expected 4 elements, got 5000",
    "fertility": lambda p: f"Params.fertility: expected {p.n_ages} elements, got 5000",
    "no_such_field": lambda p: "unknown params field no_such_field",
}


@pytest.mark.parametrize("layout", list(OVERLONG_LAYOUTS))
@pytest.mark.parametrize("field", list(TENSOR_FIELDS))
@pytest.mark.parametrize("bad_at", [None, 0, 511, 512, LONG - 1])
def test_overlong_tensor_writes_check_every_value_first(population, layout, field, bad_at):
    values = long_values(LONG, bad_at, -1.0 if bad_at == 512 else NAN)
    make = OVERLONG_LAYOUTS[layout]

    def write(v):
        s = population.session()
        try:
            s.tensor_write(field, v)
            error = None
        except Exception as e:  # the exact exception is the point
            error = (type(e), str(e))
        return error, s.get_tensor("fertility").tobytes(), s.get_tensor("fecundity_fitness").tobytes()

    direct = write(make(values))
    assert direct == write(list(make(values)))
    fresh_tensors = write([])[1:]
    assert direct[1:] == fresh_tensors
    if bad_at is not None and (layout != "zero stride" or bad_at == LONG - 1):
        assert direct[0] == (ValueError, f"{field} requires finite nonnegative values")
    elif field == "no_such_field":
        assert direct[0] == (KeyError, repr(TENSOR_FIELDS[field](population)))
    else:
        assert direct[0] == (ValueError, TENSOR_FIELDS[field](population))


# A zero-stride view of 2**31 items holds 8 bytes; a copy would take 16 GB.
# Under an address space of 3 GB each call must refuse it as it would the
# copy, without the copy, and leave the session as it was.
HUGE_ARRAYS = r"""
import json
import numpy as np
import _vessa_core as core
from conftest import _blueprint, _params, _spatial

N = 2**31


def huge(value=0.0, shape=(N,)):
    return np.lib.stride_tricks.as_strided(np.array([value]), shape=shape,
                                           strides=(0,) * len(shape))


class Refused:
    def __index__(self):
        raise TypeError("refused")


engine = core.EngineSession(_blueprint(), _params())
discrete = core.DiscreteEngineSession(_blueprint(n_ages=2, discrete_generation=True),
                                      _params(n_ages=2))
spatial = _spatial(3)
hooked = core.EngineSession(_blueprint(), _params())
sessions = {"engine": engine, "discrete": discrete, "spatial": spatial, "hooked": hooked}
good = np.zeros(12)
words = [1, 2, 3, 4]
kept = []


def candidate(txn):
    return [txn.get_tensor(f).tolist() for f in ("fertility", "viability_fitness")]


# write(txn) in a transactional callback of `hooked`, which must leave the
# candidate as it was; what write raised is raised again.
def in_transaction(write):
    seen = {}

    def callback(counts, sperm, tick, deme, txn):
        kept.append(txn)
        before = candidate(txn)
        try:
            write(txn)
        except BaseException as e:
            seen["error"] = e
        assert candidate(txn) == before
        return 0
    callback.__vessa_transaction__ = True
    hooked.set_python_callbacks([callback], [], [], [])
    hooked.trigger_event(0, deme_id=0)
    hooked.clear_python_callbacks()
    if "error" in seen:
        raise seen["error"]


in_transaction(lambda txn: None)
expired = kept[0]


def state(name):
    s = sessions[name]
    snap = s.state_snapshot()
    out = [snap[0], [a.tolist() for a in snap[1:]], list(s.execution_state())]
    if name == "spatial":
        return out + [[[k, v.tolist()] for k, v in s.ecology_columns_snapshot()],
                      s.get_deme_tensor(0, "viability_fitness").tolist(), s.n_variants()]
    return out + [s.get_tensor(f).tolist() for f in ("fertility", "viability_fitness")]


CASES = {
    "engine set_state ind": lambda: engine.set_state(huge(), good, 0),
    "engine set_state sperm": lambda: engine.set_state(good, huge(), 0),
    "engine set_state both": lambda: engine.set_state(huge(), huge(), 0),
    "engine set_state bad tick": lambda: engine.set_state(huge(), good, -1),
    "engine set_state tick refused": lambda: engine.set_state(huge(), good, Refused()),
    "engine set_state sperm refused": lambda: engine.set_state(huge(), ["x"], 0),
    "discrete set_state": lambda: discrete.set_state(huge(), 0),
    "discrete set_state tick refused": lambda: discrete.set_state(huge(), Refused()),
    "engine tensor_write genetics": lambda: engine.tensor_write("viability_fitness", huge()),
    "engine tensor_write ecology": lambda: engine.tensor_write("fertility", huge()),
    "engine tensor_write unknown": lambda: engine.tensor_write("no_such_field", huge()),
    "engine tensor_write NaN": lambda: engine.tensor_write("fertility", huge(float("nan"))),
    "discrete tensor_write": lambda: discrete.tensor_write("fecundity_fitness", huge()),
    "engine restore_state": lambda: engine.restore_state(0, huge(), good, words, {}),
    "discrete restore_state": lambda: discrete.restore_state(0, huge(), words, {}),
    # 2 GB of zero pages, which a copy would double past the limit.
    "engine restore_state contiguous": lambda: engine.restore_state(0, np.zeros(2**28), good,
                                                                    words, {}),
    "spatial set_state": lambda: spatial.set_state(huge(shape=(N, 2, 3, 2)),
                                                   np.zeros((3, 3, 2, 2)), 0),
    "spatial set_migration_rate": lambda: spatial.set_migration_rate(huge()),
    "spatial tensor_write_deme genetics":
        lambda: spatial.tensor_write_deme(0, "viability_fitness", huge()),
    "spatial tensor_write_deme ecology": lambda: spatial.tensor_write_deme(0, "fertility", huge()),
    "spatial tensor_write_deme unknown":
        lambda: spatial.tensor_write_deme(0, "no_such_field", huge()),
    "spatial tensor_write_deme NaN":
        lambda: spatial.tensor_write_deme(0, "fertility", huge(float("nan"))),
    "spatial tensor_write_deme bad deme":
        lambda: spatial.tensor_write_deme(3, "fertility", huge(float("nan"))),
    "spatial tensor_write_deme range":
        lambda: spatial.tensor_write_deme(0, "fertility", range(2**40)),
    "spatial tensor_write_deme range bad deme":
        lambda: spatial.tensor_write_deme(3, "fertility", range(-1, 2**40)),
    "hooked tensor_write genetics":
        lambda: in_transaction(lambda t: t.tensor_write("viability_fitness", huge())),
    "hooked tensor_write ecology":
        lambda: in_transaction(lambda t: t.tensor_write("fertility", huge())),
    "hooked tensor_write unknown":
        lambda: in_transaction(lambda t: t.tensor_write("no_such_field", huge())),
    "hooked tensor_write NaN":
        lambda: in_transaction(lambda t: t.tensor_write("fertility", huge(float("nan")))),
    "hooked tensor_write range":
        lambda: in_transaction(lambda t: t.tensor_write("fertility", range(2**40))),
    "hooked tensor_write range negative first":
        lambda: in_transaction(lambda t: t.tensor_write("fertility", range(-1, 2**40))),
    "hooked tensor_write expired": lambda: expired.tensor_write("fertility", huge(float("nan"))),
    "hooked tensor_write expired range": lambda: expired.tensor_write("fertility", range(2**40)),
}
out = {}
for case, call in CASES.items():
    name = case.split()[0]
    before = state(name)
    try:
        call()
        error = ["no error"]
    except BaseException as e:  # the panic class too, so that every case reports
        error = [type(e).__name__, str(e)]
    out[case] = error + [state(name) == before]
print(json.dumps(out))
"""

HUGE = 2**31


@pytest.fixture(scope="module")
def huge_array_results():
    done = run_isolated(HUGE_ARRAYS, memory_mb=3072, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("case, kind, message", [
    ("engine set_state ind", "ValueError", f"ind_flat must contain 12 values, got {HUGE}"),
    ("engine set_state sperm", "ValueError", f"sperm_flat must contain 12 values, got {HUGE}"),
    ("engine set_state both", "ValueError", f"ind_flat must contain 12 values, got {HUGE}"),
    ("engine set_state bad tick", "ValueError", f"ind_flat must contain 12 values, got {HUGE}"),
    # The later arguments are still converted first.
    ("engine set_state tick refused", "TypeError", "argument 'tick': refused"),
    ("engine set_state sperm refused", "TypeError",
     "argument 'sperm_flat': must be real number, not str"),
    ("discrete set_state", "ValueError", f"ind_flat must contain 8 values, got {HUGE}"),
    ("discrete set_state tick refused", "TypeError", "argument 'tick': refused"),
    ("engine tensor_write genetics", "ValueError",
     f"genetics viability_fitness: expected 12 elements, got {HUGE}"),
    ("engine tensor_write ecology", "ValueError", f"Params.fertility: expected 3 elements, got {HUGE}"),
    ("engine tensor_write unknown", "KeyError", "'unknown params field no_such_field'"),
    # A tensor write checks the values before the length: all of them.
    ("engine tensor_write NaN", "ValueError", "fertility requires finite nonnegative values"),
    ("discrete tensor_write", "ValueError",
     f"genetics fecundity_fitness: expected 4 elements, got {HUGE}"),
    # The arrays of the other state methods are read in place: a view with
    # a zero stride is refused by its layout or shape, a contiguous array of
    # the wrong size by its size before it is copied.
    ("engine restore_state", "ValueError", "The given array is not contiguous"),
    ("discrete restore_state", "ValueError", "The given array is not contiguous"),
    ("engine restore_state contiguous", "ValueError",
     "checkpoint arrays do not match the live state size"),
    ("spatial set_state", "ValueError",
     f"individual_count_all must have shape (3, 2, 3, 2), got [{HUGE}, 2, 3, 2]"),
    ("spatial set_migration_rate", "ValueError", "The given array is not contiguous"),
    # A deme's tensor write checks the deme, then every value, then the name
    # and the length; a sequence other than a list, a tuple or an array is
    # read no further than one item past the length the name takes.
    ("spatial tensor_write_deme genetics", "ValueError",
     f"genetics viability_fitness: expected 12 elements, got {HUGE}"),
    ("spatial tensor_write_deme ecology", "ValueError",
     f"Params.fertility: expected 3 elements, got {HUGE}"),
    ("spatial tensor_write_deme unknown", "KeyError", "'unknown params field no_such_field'"),
    ("spatial tensor_write_deme NaN", "ValueError", "fertility requires finite nonnegative values"),
    ("spatial tensor_write_deme bad deme", "ValueError", "deme out of range"),
    ("spatial tensor_write_deme range", "ValueError",
     f"Params.fertility: expected 3 elements, got {2**40}"),
    ("spatial tensor_write_deme range bad deme", "ValueError", "deme out of range"),
    # A transaction's: its liveness, then every value, the name, the length.
    ("hooked tensor_write genetics", "ValueError",
     f"genetics viability_fitness: expected 12 elements, got {HUGE}"),
    ("hooked tensor_write ecology", "ValueError", f"Params.fertility: expected 3 elements, got {HUGE}"),
    ("hooked tensor_write unknown", "KeyError", "'unknown params field no_such_field'"),
    ("hooked tensor_write NaN", "ValueError", "fertility requires finite nonnegative values"),
    ("hooked tensor_write range", "ValueError", f"Params.fertility: expected 3 elements, got {2**40}"),
    ("hooked tensor_write range negative first", "ValueError",
     "fertility requires finite nonnegative values"),
    ("hooked tensor_write expired", "RuntimeError", "Hook context has expired"),
    ("hooked tensor_write expired range", "RuntimeError", "Hook context has expired"),
])
def test_huge_arrays_are_refused_without_a_copy(huge_array_results, case, kind, message):
    assert huge_array_results[case] == [kind, message, True]


# ---------------------------------------------------------------------------
# A deme's tensor write and a transaction's read the same way


def deme_write(deme):
    """tensor_write_deme(deme, ...) on a fresh spatial session: the exception
    (type and text) or None, then all a deme's write may change."""
    def write(name, values):
        s = _spatial(3)
        try:
            s.tensor_write_deme(deme, name, values)
            error = None
        except Exception as e:  # the exact exception is the point
            error = (type(e), str(e))
        return (error, s.n_variants(), [a.tobytes() for _, a in s.ecology_columns_snapshot()],
                s.get_deme_tensor(0, "fecundity_fitness").tobytes())
    return write


def transaction_write(live):
    """HookTransaction.tensor_write(...) in a callback of a fresh session (or
    on the transaction kept after it): the exception or None, then the
    candidate's two tensors and the session's after the callback."""
    def write(name, values):
        s = core.EngineSession(_blueprint(), _params(), 0)
        seen = {}

        def callback(counts, sperm, tick, deme, txn):
            seen["txn"] = txn
            if live:
                seen["error"] = attempt(txn)
                seen["candidate"] = candidate(txn)
            return 0
        callback.__vessa_transaction__ = True

        def attempt(txn):
            try:
                txn.tensor_write(name, values)
            except Exception as e:  # the exact exception is the point
                return (type(e), str(e))
            return None

        def candidate(t):
            return [t.get_tensor(f).tobytes() for f in ("fertility", "fecundity_fitness")]
        s.set_python_callbacks([callback], [], [], [])
        s.trigger_event(0, deme_id=0)
        if not live:
            seen["error"], seen["candidate"] = attempt(seen["txn"]), None
        return seen["error"], seen["candidate"], candidate(s)
    return write


WRITERS = {"deme 0": deme_write(0), "deme out of range": deme_write(3),
           "transaction": transaction_write(True), "expired transaction": transaction_write(False)}


@pytest.mark.parametrize("writer", list(WRITERS))
@pytest.mark.parametrize("layout", list(OVERLONG_LAYOUTS))
@pytest.mark.parametrize("field", list(TENSOR_FIELDS))
@pytest.mark.parametrize("bad_at", [None, 0, 512, LONG - 1])
def test_overlong_deme_and_transaction_writes_equal_the_item_reader(writer, layout, field,
                                                                     bad_at):
    values = long_values(LONG, bad_at, -1.0 if bad_at == 512 else NAN)
    make = OVERLONG_LAYOUTS[layout]
    write = WRITERS[writer]
    direct = write(field, make(values))
    assert direct == write(field, list(make(values)))
    assert direct[1:] == write(field, [])[1:]
    if writer == "deme out of range":
        assert direct[0] == (ValueError, "deme out of range")
    elif writer == "expired transaction":
        assert direct[0] == (RuntimeError, "Hook context has expired")
    elif bad_at is not None and (layout != "zero stride" or bad_at == LONG - 1):
        assert direct[0] == (ValueError, f"{field} requires finite nonnegative values")
    elif field == "no_such_field":
        assert direct[0] == (KeyError, "'unknown params field no_such_field'")
    else:
        expected = {"fecundity_fitness": "genetics fecundity_fitness: expected 4 elements, got 5000",
                    "fertility": "Params.fertility: expected 3 elements, got 5000"}
        assert direct[0] == (ValueError, expected[field])


WRITE_FORMS = {
    "list": list,
    "tuple": tuple,
    "float64 array": lambda v: np.array(v, dtype=np.float64),
    "float64 array, step -2": lambda v: strided(v, -2),
    "object array": lambda v: np.array(v, dtype=object),
    "sequence": Seq,
}

FOUR = "genetics fecundity_fitness: expected 4 elements, got {}"
NOT_FINITE = "fecundity_fitness requires finite nonnegative values"
NOT_REAL = "argument 'values': must be real number, not str"

# fecundity_fitness takes 4 values; the item one past them is still read.
DEME_WRITES = [
    (0, "fecundity_fitness", [0.5, 0.25, 1.0, 2.0], None),
    (0, "fecundity_fitness", [0.5] * 5, (ValueError, FOUR.format(5))),
    (0, "fecundity_fitness", [0.5] * 3, (ValueError, FOUR.format(3))),
    (0, "fecundity_fitness", [], (ValueError, FOUR.format(0))),
    (0, "fecundity_fitness", [0.5] * 4 + [NAN], (ValueError, NOT_FINITE)),
    (0, "fecundity_fitness", [NAN, 0.5, 0.5], (ValueError, NOT_FINITE)),
    (0, "fecundity_fitness", ["x"] + [0.5] * 4, (TypeError, NOT_REAL)),
    (0, "fecundity_fitness", [0.5] * 4 + ["x"], (TypeError, NOT_REAL)),
    (0, "fertility", [0.5] * 4, (ValueError, "Params.fertility: expected 3 elements, got 4")),
    (0, "fertility", [0.0, 1.0, -1.0], (ValueError, "fertility requires finite nonnegative values")),
    (0, "nope", [0.5] * 5, (KeyError, "'unknown params field nope'")),
    (0, "nope", [0.5] * 4 + [NAN], (ValueError, "nope requires finite nonnegative values")),
    # The deme after the conversion, before the values.
    (3, "fecundity_fitness", [NAN] * 5, (ValueError, "deme out of range")),
    (3, "nope", [0.5], (ValueError, "deme out of range")),
    (3, "fecundity_fitness", [0.5, "x"], (TypeError, NOT_REAL)),
]


@pytest.mark.parametrize("form, deme, name, values, error", [
    (form, *case) for case in DEME_WRITES for form in WRITE_FORMS
    # A float64 array cannot hold the cases' str items.
    if not ("x" in case[-2] and "float64" in form)])
def test_deme_tensor_writes_of_every_form(form, deme, name, values, error):
    got = deme_write(deme)(name, WRITE_FORMS[form](values))
    assert got[0] == error
    unchanged = deme_write(deme)(name, None)[1:]
    if error is None:
        assert got[1:] != unchanged
        assert got[1] == 2 and got[3] == np.array(values).tobytes()
    else:
        assert got[1:] == unchanged


@pytest.mark.parametrize("values, whole, bounded", [
    ([0.5] * 5 + [NAN], (ValueError, NOT_FINITE), (ValueError, FOUR.format(6))),
    ([0.5] * 5 + ["x"], (TypeError, NOT_REAL), (ValueError, FOUR.format(6))),
    ([0.5] * 4 + [-1.0] + ["x"] * 10, (TypeError, NOT_REAL), (ValueError, NOT_FINITE)),
])
def test_deme_tensor_write_reads_other_sequences_one_item_past_the_length(values, whole, bounded):
    for form in ("list", "tuple", "object array"):
        assert deme_write(0)("fecundity_fitness", WRITE_FORMS[form](values))[0] == whole
    assert deme_write(0)("fecundity_fitness", Seq(values))[0] == bounded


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

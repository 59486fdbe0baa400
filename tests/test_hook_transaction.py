"""Transactional Python callbacks and the HookTransaction they receive,
through both population sessions: every method with its errors and its
expiry, draws against the known words of the session's stream, the commit
of a successful callback and how each session call settles the candidates
that callbacks queued."""
import inspect
import types

import numpy as np
import pytest

from conftest import MASK, Seq, Stream, seed_words, with_raising_module

core = pytest.importorskip("_vessa_core")

EXPIRED = "Hook context has expired"
INVALID = "invalid distribution or sampling arguments"
NOT_FINITE = "sampling arguments must be finite"
BAD_STATE = "Hook state must preserve shape and contain finite nonnegative counts"
GENE = "female_ztype_compatibility"  # a genetics tensor of Z = 2 values
NAN = float("nan")
INF = float("inf")

# ---------------------------------------------------------------------------
# The session's random stream: the reference Stream of conftest

SEED0_WORDS = [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F, 0xF88BB8A8724C81EC]


def unit(w):
    return (w >> 11) * 2.0**-53


def integer_draw(stream, lo, hi):
    r = hi - lo
    m = stream.next() * r
    high, low = m >> 64, m & MASK
    if low <= (1 << 64) - r:
        return lo + high, 1
    high2 = (stream.next() * r) >> 64
    return lo + high + (1 if low + high2 > MASK else 0), 2


def test_reference_stream_matches_the_seed_words():
    assert seed_words(0) == SEED0_WORDS


# ---------------------------------------------------------------------------
# Helpers


def transactional(fn):
    fn.__vessa_transaction__ = True
    return fn


def in_transaction(population, body, session=None, event=0, deme=0, seed=0):
    """Runs body(txn) as the one transactional callable of `event` through
    trigger_event; returns (session, body's result)."""
    s = session or population.session(seed=seed)
    out = {}

    @transactional
    def callback(counts, sperm, tick, deme_id, txn):
        out["value"] = body(txn)
        return 0

    lists = [[], [], [], []]
    lists[event] = [callback]
    s.set_python_callbacks(*lists)
    s.trigger_event(event, deme_id=deme)
    return s, out.get("value")


def gene(s):
    return list(s.get_tensor(GENE))


def writer(values):
    """A transactional callable that writes the genetics tensor GENE."""
    @transactional
    def write(counts, sperm, tick, deme, txn):
        txn.tensor_write(GENE, values)
        return 0
    return write


def failing_run(population, s):
    """A run whose first event fails before any transaction commits."""
    def boom(*args):
        raise LookupError("fail the run")
    s.set_python_callbacks([boom], [], [])
    with pytest.raises(LookupError):
        population.run(s, 2)


# ---------------------------------------------------------------------------
# The class


def expired_transaction(population):
    kept = []
    in_transaction(population, kept.append)
    return kept[0]


def test_the_class_is_made_on_first_use_and_not_constructible(population):
    txn = expired_transaction(population)
    cls = type(txn)
    assert (cls.__module__, cls.__qualname__) == ("builtins", "HookTransaction")
    assert not hasattr(core, "HookTransaction")
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == "No constructor defined for HookTransaction"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__doc__.startswith("An owned transaction for exactly one Python callback.")
    # One paragraph, naming the candidate stream and its commit on success.
    assert "\n\n" not in cls.__doc__
    flat = " ".join(cls.__doc__.split())
    assert "random stream is a candidate of the current stream" in flat
    assert "committed with the parameters and state when the callback succeeds" in flat
    assert cls.__text_signature__ is None


def test_methods_in_table_order_with_signatures_and_docstrings(population):
    cls = type(expired_transaction(population))
    methods = {
        "state_arrays": ("($self)", "Materialize detached NumPy state only on the callback's "
                                    "first state read."),
        "validate_state": ("($self)", "Check the candidate before Python publishes its buffered "
                                      "audit metadata."),
        "ecology": ("($self)", "Read current candidate ecology, detached from the session."),
        "get_custom_slots": ("($self)", "Read isolated custom values from this event candidate."),
        "set_custom_slots": ("($self, source)",
                             "Validate and replace the complete event custom-slot candidate."),
        "get_scalar": ("($self, name)", "Read one scalar candidate value."),
        "get_tensor": ("($self, name)", "Read one isolated tensor candidate."),
        "apply": ("($self, writes)", "Validate and apply one scalar transaction."),
        "tensor_write": ("($self, name, values)", "Replace one tensor candidate after validation."),
        "refresh_params": ("($self, fields, source)",
                           "Import explicitly changed compiled fields into this candidate."),
        "sample": ("($self, kind, a, b)", "Sample from this event's candidate copy of the owning "
                                          "deme's random stream."),
    }
    assert [n for n in vars(cls) if not n.startswith("_")] == list(methods)
    for name, (sig, doc) in methods.items():
        method = getattr(cls, name)
        assert method.__text_signature__ == sig, name
        assert method.__doc__.split("\n\n")[0] == doc, name
    assert str(inspect.signature(cls.sample)) == "(self, /, kind, a, b)"


@pytest.mark.parametrize("call", [
    lambda t: t.state_arrays(), lambda t: t.validate_state(), lambda t: t.ecology(),
    lambda t: t.get_custom_slots(), lambda t: t.set_custom_slots({}),
    lambda t: t.set_custom_slots(5), lambda t: t.get_scalar("sex_ratio"),
    lambda t: t.get_tensor("fertility"), lambda t: t.apply({"sex_ratio": 0.4}),
    lambda t: t.tensor_write("fertility", [0.0, 1.0]),
    lambda t: t.refresh_params(["sex_ratio"], None), lambda t: t.sample("uniform", 0.0, 1.0),
])
def test_every_method_of_a_kept_transaction_has_expired(population, call):
    txn = expired_transaction(population)
    with pytest.raises(RuntimeError) as info:
        call(txn)
    assert str(info.value) == EXPIRED


@pytest.mark.parametrize("call, name", [
    (lambda t: t.get_scalar(5), "name"), (lambda t: t.apply([1]), "writes"),
    (lambda t: t.sample("uniform", "0", 1.0), "a"), (lambda t: t.tensor_write("x", "ab"), "values"),
    (lambda t: t.refresh_params("sex_ratio", None), "fields"),
])
def test_arguments_are_converted_before_the_liveness_test(population, call, name):
    txn = expired_transaction(population)
    with pytest.raises(TypeError) as info:
        call(txn)
    assert str(info.value).startswith(f"argument '{name}': ")


# ---------------------------------------------------------------------------
# Which callables are transactional


class Flagged:
    def __init__(self, flag):
        if flag is not Ellipsis:
            self.__vessa_transaction__ = flag
        self.calls = []

    def __call__(self, *args):
        self.calls.append(len(args))
        return 0


class RaisingFlag:
    calls = []

    @property
    def __vessa_transaction__(self):
        raise ValueError("lookup fails")

    def __call__(self, *args):
        self.calls.append(len(args))
        return 0


@pytest.mark.parametrize("callable_, n_args", [
    (Flagged(True), 5), (Flagged(np.True_), 5), (Flagged(False), 4), (Flagged(1), 4),
    (Flagged("yes"), 4), (Flagged(...), 4), (RaisingFlag(), 4),
])
def test_the_transaction_indicator(population, callable_, n_args):
    callable_.calls.clear()
    s = population.session()
    s.set_python_callbacks([callable_], [], [])
    assert s.trigger_event(0) == 0
    assert callable_.calls == [n_args]


class FlagRaises:
    """Its `__vessa_transaction__` read raises `exc("flag unreadable")`."""

    def __init__(self, exc):
        self.exc = exc
        self.calls = []

    @property
    def __vessa_transaction__(self):
        raise self.exc("flag unreadable")

    def __call__(self, *args):
        self.calls.append(len(args))
        return 0


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError, ValueError])
@pytest.mark.parametrize("flagged", [
    pytest.param(FlagRaises, id="lookup"),
    # a flag whose type's module cannot be read: no NumPy bool
    pytest.param(lambda exc: Flagged(with_raising_module(exc)), id="flag-type"),
])
def test_an_interrupt_exit_or_memory_error_from_the_indicator_fails_the_step(population,
                                                                             flagged, exc):
    callable_ = flagged(exc)
    s = population.session()
    s.set_python_callbacks([callable_], [], [])
    before = s.state_snapshot()
    if exc is ValueError:  # an ordinary failure selects the plain convention
        assert s.trigger_event(0) == 0
        assert callable_.calls == [4]
        return
    with pytest.raises(exc, match="^(flag unreadable|module read failed)$"):
        s.trigger_event(0)
    assert callable_.calls == []
    after = s.state_snapshot()
    assert after[0] == before[0]
    np.testing.assert_array_equal(after[1], before[1])


def test_transactional_arguments(population):
    s = population.session()
    got = []

    @transactional
    def callback(*args):
        got.append(args)
        return 0

    s.set_python_callbacks([], [], [], [callback])
    s.trigger_event(3, deme_id=4)
    counts, sperm, tick, deme, txn = got[0]
    assert (counts, sperm, tick, deme) == (None, None, 0, 4)
    assert type(txn).__name__ == "HookTransaction"


# ---------------------------------------------------------------------------
# State arrays


def test_state_arrays_are_made_once_and_written_back(population):
    seen = {}

    def body(txn):
        first = txn.state_arrays()
        second = txn.state_arrays()
        seen["same"] = first[0] is second[0] and first[1] is second[1]
        seen["shapes"] = (first[0].shape, first[1].shape, first[0].dtype)
        first[0][0] = 42.0
        seen["visible"] = second[0][0]
        return first

    s = population.session()
    before = population.counts(s)
    s, arrays = in_transaction(population, body, session=s)
    assert seen == {"same": True, "shapes": ((population.n_counts,), (population.n_sperm,),
                                             np.float64), "visible": 42.0}
    expected = before.copy()
    expected[0] = 42.0
    np.testing.assert_array_equal(population.counts(s), expected)
    # No longer read by the engine afterwards.
    arrays[0][0] = 1.0
    np.testing.assert_array_equal(population.counts(s), expected)


def test_without_state_arrays_the_state_is_left_alone(population):
    s = population.session()
    before = population.counts(s)
    in_transaction(population, lambda t: t.apply({"sex_ratio": 0.25}), session=s)
    np.testing.assert_array_equal(population.counts(s), before)
    assert s.get_scalar("sex_ratio") == 0.25


def test_validate_state(population):
    results = []

    def body(txn):
        results.append(txn.validate_state())
        counts, _ = txn.state_arrays()
        results.append(txn.validate_state())
        counts[1] = np.nan
        with pytest.raises(ValueError) as info:
            txn.validate_state()
        results.append(str(info.value))
        counts[1] = 3.0
        results.append(txn.validate_state())

    s, _ = in_transaction(population, body)
    assert results == [None, None, BAD_STATE, None]
    assert population.counts(s)[1] == 3.0


def retype(counts):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        counts.dtype = np.int64  # same item size, still contiguous


@pytest.mark.parametrize("edit", [
    lambda c: c.__setitem__(0, -1.0),
    lambda c: c.__setitem__(0, np.inf),
    lambda c: c.resize(c.size + 2, refcheck=False),
    retype,
])
def test_a_bad_state_left_in_the_arrays_commits_nothing(population, edit):
    s = population.session()
    before = population.counts(s)
    words = population.rng_words(s)

    @transactional
    def callback(counts, sperm, tick, deme, txn):
        txn.apply({"sex_ratio": 0.25})
        txn.sample("uniform", 0.0, 1.0)
        arr, _ = txn.state_arrays()
        arr[2] = 1.0
        edit(arr)
        return 0

    s.set_python_callbacks([callback], [], [])
    with pytest.raises(ValueError) as info:
        s.trigger_event(0)
    assert str(info.value) == BAD_STATE
    np.testing.assert_array_equal(population.counts(s), before)
    assert population.rng_words(s) == words
    assert s.get_scalar("sex_ratio") == 0.5


# ---------------------------------------------------------------------------
# Parameter methods


def test_reads_see_the_candidate_and_the_session_only_after_success(population):
    seen = {}

    def body(txn):
        seen["before"] = txn.get_scalar("carrying_capacity")
        txn.apply({"carrying_capacity": 50.0, "eggs_per_female": 3.0})
        seen["after"] = txn.get_scalar("carrying_capacity")
        eco = txn.ecology()
        seen["eco"] = (list(eco)[:3], eco["carrying_capacity"], eco["custom_slots"])
        seen["len"] = len(eco)

    s, _ = in_transaction(population, body)
    assert seen == {"before": 1000.0, "after": 50.0, "len": 15,
                    "eco": (["carrying_capacity", "eggs_per_female", "sex_ratio"], 50.0, {})}
    assert (s.get_scalar("carrying_capacity"), s.get_scalar("eggs_per_female")) == (50.0, 3.0)
    # The scratch took the callback's values: the commit after the event wrote no row.
    assert s.drain_eco_journal() == []


def test_a_callback_that_writes_and_raises_commits_nothing(population):
    s = population.session()
    words = population.rng_words(s)
    error = KeyError("after the write")

    @transactional
    def callback(counts, sperm, tick, deme, txn):
        txn.apply({"carrying_capacity": 50.0})
        txn.tensor_write(GENE, [0.25, 0.5])
        txn.sample("uniform", 0.0, 1.0)
        txn.state_arrays()[0][:] = 0.0
        raise error

    s.set_python_callbacks([callback], [], [])
    with pytest.raises(KeyError) as info:
        s.trigger_event(0)
    assert info.value is error
    assert s.get_scalar("carrying_capacity") == 1000.0
    assert gene(s) == [1.0, 1.0]
    assert population.rng_words(s) == words
    assert population.counts(s)[0] == 100.0


@pytest.mark.parametrize("result, exc", [(None, TypeError), (2**33, OverflowError)])
def test_a_bad_return_value_commits_nothing(population, result, exc):
    s = population.session()

    @transactional
    def callback(counts, sperm, tick, deme, txn):
        txn.apply({"carrying_capacity": 50.0})
        return result

    s.set_python_callbacks([callback], [], [])
    with pytest.raises(exc):
        s.trigger_event(0)
    assert s.get_scalar("carrying_capacity") == 1000.0


def test_a_stop_code_commits_and_stops(population):
    s = population.session()

    @transactional
    def callback(counts, sperm, tick, deme, txn):
        txn.apply({"sex_ratio": 0.2})
        return 9

    s.set_python_callbacks([], [], [], [callback])
    assert s.trigger_event(3) == 9
    assert s.get_scalar("sex_ratio") == 0.2
    assert s.execution_state()[0] == "Stopped"


def test_custom_slots(population):
    seen = {}

    def body(txn):
        seen["initial"] = txn.get_custom_slots()
        txn.set_custom_slots({"flag": True, "n": 3, "x": 0.5, "t": np.arange(3.0)})
        got = txn.get_custom_slots()
        seen["kinds"] = {k: type(v).__name__ for k, v in got.items()}
        got["n"] = 99  # a new dict: the candidate keeps its own values
        seen["n"] = txn.get_custom_slots()["n"]
        with pytest.raises(TypeError):
            txn.set_custom_slots({"bad": None})
        seen["after_refusal"] = sorted(txn.get_custom_slots())

    s, _ = in_transaction(population, body)
    assert seen["initial"] == {}
    assert seen["kinds"] == {"flag": "bool", "n": "int", "x": "float", "t": "ndarray"}
    assert seen["n"] == 3
    assert seen["after_refusal"] == ["flag", "n", "t", "x"]
    slots = s.get_custom_slots()
    assert (slots["flag"], slots["n"], slots["x"]) == (True, 3, 0.5)
    np.testing.assert_array_equal(slots["t"], np.arange(3.0))


def test_tensor_writes_go_to_genetics_or_ecology_by_name(population):
    a = population.n_ages
    fertility = [0.0] + [0.5] * (a - 1)
    seen = {}

    def body(txn):
        txn.tensor_write(GENE, [0.5, 0.75])
        txn.tensor_write("fertility", fertility)
        seen["gene"] = list(txn.get_tensor(GENE))
        seen["fertility"] = list(txn.get_tensor("fertility"))
        with pytest.raises(ValueError):
            txn.tensor_write(GENE, [1.0])
        with pytest.raises(KeyError):
            txn.tensor_write("no_such_tensor", [1.0])
        seen["kept"] = list(txn.get_tensor(GENE))

    s, _ = in_transaction(population, body)
    assert seen == {"gene": [0.5, 0.75], "fertility": fertility, "kept": [0.5, 0.75]}
    assert gene(s) == [0.5, 0.75]
    assert list(s.get_tensor("fertility")) == fertility


WRITE_FORMS = {
    "list": list,
    "tuple": tuple,
    "float64 array": lambda v: np.array(v, dtype=np.float64),
    "float64 array, reversed": lambda v: np.array(v[::-1], dtype=np.float64)[::-1],
    "object array": lambda v: np.array(v, dtype=object),
    "sequence": Seq,
}

TWO = f"genetics {GENE}: expected 2 elements, got {{}}"
GENE_NOT_FINITE = f"{GENE} requires finite nonnegative values"
NOT_REAL = "argument 'values': must be real number, not str"

# GENE takes 2 values; the item one past them is still read.
TRANSACTION_WRITES = [
    (GENE, [0.5, 0.25], None),
    (GENE, [0.5] * 3, (ValueError, TWO.format(3))),
    (GENE, [0.5], (ValueError, TWO.format(1))),
    (GENE, [], (ValueError, TWO.format(0))),
    (GENE, [0.5, 0.5, NAN], (ValueError, GENE_NOT_FINITE)),
    (GENE, [-1.0], (ValueError, GENE_NOT_FINITE)),
    (GENE, ["x", 0.5, 0.5], (TypeError, NOT_REAL)),
    (GENE, [0.5, 0.5, "x"], (TypeError, NOT_REAL)),
    ("fertility", [0.5] * 4, (ValueError, "Params.fertility: expected {} elements, got 4")),
    ("no_such_tensor", [0.5] * 3, (KeyError, "'unknown params field no_such_tensor'")),
    ("no_such_tensor", [INF], (ValueError, "no_such_tensor requires finite nonnegative values")),
]


@pytest.mark.parametrize("form, name, values, error", [
    (form, *case) for case in TRANSACTION_WRITES for form in WRITE_FORMS
    # A float64 array cannot hold the cases' str items.
    if not ("x" in case[-2] and "float64" in form)])
def test_tensor_write_of_every_form(population, form, name, values, error):
    if error is not None:
        error = (error[0], error[1].format(population.n_ages))
    given = WRITE_FORMS[form](values)

    def body(txn):
        before = list(txn.get_tensor(GENE)), list(txn.get_tensor("fertility"))
        try:
            txn.tensor_write(name, given)
        except Exception as e:  # the exact exception is the point
            return (type(e), str(e)), before == (list(txn.get_tensor(GENE)),
                                                 list(txn.get_tensor("fertility")))
        return None, list(txn.get_tensor(GENE))

    s, got = in_transaction(population, body)
    if error is None:
        assert got == (None, values) and gene(s) == values
    else:
        assert got == (error, True)
        assert gene(s) == gene(population.session())
    # The arguments are converted before the liveness test; nothing else is.
    txn = expired_transaction(population)
    with pytest.raises(Exception) as info:
        txn.tensor_write(name, given)
    expected = error if error and error[0] is TypeError else (RuntimeError, EXPIRED)
    assert (type(info.value), str(info.value)) == expected


@pytest.mark.parametrize("values, whole, bounded", [
    ([0.5] * 3 + [NAN], (ValueError, GENE_NOT_FINITE), (ValueError, TWO.format(4))),
    ([0.5] * 3 + ["x"], (TypeError, NOT_REAL), (ValueError, TWO.format(4))),
    ([0.5] * 2 + [-1.0] + ["x"] * 10, (TypeError, NOT_REAL), (ValueError, GENE_NOT_FINITE)),
])
def test_tensor_write_reads_other_sequences_one_item_past_the_length(population, values, whole,
                                                                      bounded):
    def attempt(given):
        def body(txn):
            with pytest.raises(Exception) as info:
                txn.tensor_write(GENE, given)
            return type(info.value), str(info.value)
        return in_transaction(population, body)[1]

    for form in ("list", "tuple", "object array"):
        assert attempt(WRITE_FORMS[form](values)) == whole
    assert attempt(Seq(values)) == bounded
    # An expired transaction reads no further either: no item fails.
    with pytest.raises(RuntimeError, match=f"^{EXPIRED}$"):
        expired_transaction(population).tensor_write(GENE, Seq(values))


def test_refresh_params_reads_the_named_fields(population):
    source = population.params(carrying_capacity=321.0, sex_ratio=0.3,
                               female_ztype_compatibility=np.array([0.2, 0.4]))
    s, _ = in_transaction(population, lambda t: t.refresh_params(
        ["carrying_capacity", GENE], source))
    assert s.get_scalar("carrying_capacity") == 321.0
    assert s.get_scalar("sex_ratio") == 0.5
    assert gene(s) == [0.2, 0.4]


@pytest.mark.parametrize("call, exc", [
    (lambda t: t.get_scalar("no_such_field"), KeyError),
    (lambda t: t.get_tensor("no_such_field"), KeyError),
    (lambda t: t.apply({"no_such_field": 1.0}), KeyError),
    (lambda t: t.apply({"sex_ratio": 1.5}), ValueError),
    (lambda t: t.apply({"fertility": 1.0}), ValueError),
    (lambda t: t.refresh_params(["no_such_field"], types.SimpleNamespace()), KeyError),
])
def test_failed_writes_leave_the_transaction_untouched(population, call, exc):
    s = population.session()
    errors = []

    def body(txn):
        with pytest.raises(exc) as info:
            call(txn)
        errors.append(info.type)

    in_transaction(population, body, session=s)
    assert errors == [exc]
    # Untouched: nothing was queued. A queued candidate would carry the old
    # genetics back in when the next run fails.
    s.tensor_write(GENE, [0.5, 0.5])
    failing_run(population, s)
    assert gene(s) == [0.5, 0.5]


def test_a_method_called_from_inside_another_meets_the_access_errors(population):
    seen = []

    class Source:
        def __init__(self, txn, base):
            self.txn, self.base = txn, base

        def __getattr__(self, name):
            for call in (lambda: self.txn.get_scalar("sex_ratio"),
                         lambda: self.txn.sample("uniform", 0.0, 1.0)):
                try:
                    call()
                except RuntimeError as e:
                    seen.append(str(e))
            return getattr(self.base, name)

    in_transaction(population, lambda t: t.refresh_params(
        ["sex_ratio"], Source(t, population.params(sex_ratio=0.4))))
    assert seen == ["Already mutably borrowed", "Already borrowed"]


def test_parameter_changes_from_a_callback_go_through_its_transaction(population):
    s = population.session()
    seen = []

    @transactional
    def callback(counts, sperm, tick, deme, txn):
        try:
            s.apply({"sex_ratio": 0.1})
        except RuntimeError as e:
            seen.append(str(e))
        txn.apply({"sex_ratio": 0.1})
        return 0

    s.set_python_callbacks([callback], [], [])
    s.trigger_event(0)
    assert seen == ["Already borrowed"]
    assert s.get_scalar("sex_ratio") == 0.1


# ---------------------------------------------------------------------------
# Draws from the candidate stream


@pytest.mark.parametrize("kind, a, b, words", [
    ("uniform", 0.0, 1.0, 1), ("uniform", -3.0, 5.0, 1), ("uniform", 2.0, 2.0, 1),
    ("integers", 0.0, 10.0, 1), ("integers", -5.0, 5.0, 1), ("integers", 0.0, 1.0, 1),
    ("normal", 5.0, 0.0, 0), ("binomial", 0.0, 0.3, 0), ("binomial", 10.0, 0.0, 0),
    ("binomial", 10.0, 1.0, 0),
])
def test_draws_against_the_stream_words(population, kind, a, b, words):
    s, value = in_transaction(population, lambda t: t.sample(kind, a, b))
    ref = Stream(SEED0_WORDS)
    w = Stream(SEED0_WORDS).next()
    if kind == "uniform":
        assert value == a + unit(w) * (b - a)
    elif kind == "integers":
        assert value == float(integer_draw(Stream(SEED0_WORDS), int(a), int(b))[0])
    elif kind == "normal":
        assert value == a
    else:
        assert value == (0.0 if b == 0.0 or a == 0.0 else a)
    assert type(value) is float
    assert population.rng_words(s) == ref.after(words)


def seed_needing_a_second_word(lo, hi, first=1):
    for seed in range(first, 200000):
        m = Stream(seed_words(seed)).next() * (hi - lo)
        if m & MASK > (1 << 64) - (hi - lo):
            return seed
    raise AssertionError("no seed found")


def test_an_integer_draw_in_the_biased_part_takes_a_second_word(population):
    # A range that is no power of two (for one, every product lands below the
    # bound), as wide as the draw allows: about one word in 1024 needs a second.
    lo, hi = -2**53, 2**53 - 1
    seed = seed_needing_a_second_word(lo, hi)
    s, value = in_transaction(population, lambda t: t.sample("integers", float(lo), float(hi)),
                              seed=seed)
    expected, n_words = integer_draw(Stream(seed_words(seed)), lo, hi)
    assert n_words == 2
    assert value == float(expected)
    assert population.rng_words(s) == Stream(seed_words(seed)).after(2)


def test_a_binomial_and_a_normal_draw_hand_the_stream_back(population):
    # Two draws in one callback equal one draw per callback in two events.
    s1, both = in_transaction(population, lambda t: (t.sample("normal", 1.0, 2.0),
                                                     t.sample("binomial", 40.0, 0.3)))
    s2, first = in_transaction(population, lambda t: t.sample("normal", 1.0, 2.0))
    _, second = in_transaction(population, lambda t: t.sample("binomial", 40.0, 0.3), session=s2)
    assert both == (first, second)
    assert population.rng_words(s1) == population.rng_words(s2)
    assert second == int(second) and 0 <= second <= 40


@pytest.mark.parametrize("kind, a, b, message", [
    ("uniform", 3.0, 2.0, INVALID), ("Uniform", 0.0, 1.0, INVALID), ("gamma", 1.0, 1.0, INVALID),
    ("uniform", -1e308, 1e308, INVALID), ("uniform", 0.0, float("inf"), NOT_FINITE),
    ("normal", 0.0, float("nan"), NOT_FINITE), ("normal", 0.0, -1.0, INVALID),
    ("integers", 0.5, 3.0, INVALID), ("integers", 3.0, 3.0, INVALID),
    ("integers", -2.0**53 - 2, 0.0, INVALID), ("integers", 0.0, 2.0**53 + 2, INVALID),
    ("binomial", 10.0, 1.5, INVALID), ("binomial", -1.0, 0.5, INVALID),
    ("binomial", 2.5, 0.5, INVALID), ("binomial", 2.0**63, 0.5, INVALID),
    ("binomial", 5.0, -0.1, INVALID),
])
def test_refused_draws_take_no_word(population, kind, a, b, message):
    errors = []

    def body(txn):
        with pytest.raises(ValueError) as info:
            txn.sample(kind, a, b)
        errors.append(str(info.value))

    s, _ = in_transaction(population, body)
    assert errors == [message]
    assert population.rng_words(s) == SEED0_WORDS


def test_a_callable_that_only_samples_queues_nothing(population):
    s, _ = in_transaction(population, lambda t: t.sample("uniform", 0.0, 1.0))
    assert population.rng_words(s) == Stream(SEED0_WORDS).after(1)
    s.tensor_write(GENE, [0.5, 0.5])
    failing_run(population, s)
    assert gene(s) == [0.5, 0.5]


# ---------------------------------------------------------------------------
# Commit order within an event


def test_set_param_before_a_callback_is_committed_first(population, build_program):
    h, op = build_program.hook, build_program.op
    s = population.session()
    s.set_hook_program(build_program(h("first", op("set_param", param_id=0, rpn=[500.0]))))
    seen = []

    @transactional
    def callback(counts, sperm, tick, deme, txn):
        seen.append(txn.get_scalar("carrying_capacity"))
        txn.apply({"carrying_capacity": 600.0})
        return 0

    s.set_python_callbacks([callback], [], [])
    s.trigger_event(0)
    assert seen == [500.0]
    assert s.get_scalar("carrying_capacity") == 600.0
    # One row: the set_param value committed before the callback ran.
    assert s.drain_eco_journal() == [(0, 0, 1000.0, 500.0)]


def test_a_failing_callback_keeps_what_the_event_did_before_it(population, build_program):
    h, op = build_program.hook, build_program.op
    s = population.session()
    s.set_hook_program(build_program(h("first", op("set_param", param_id=2, rpn=[0.25]),
                                       op("set_count", 8.0, ages=[0], zs=[0]))))

    def boom(*args):
        raise CustomError()

    s.set_python_callbacks([boom], [], [])
    with pytest.raises(CustomError):
        s.trigger_event(0)
    assert population.counts(s)[0] == 8.0
    assert s.get_scalar("sex_ratio") == 0.25
    assert s.drain_eco_journal() == [(0, 2, 0.5, 0.25)]
    assert s.execution_state()[0] == "Failed"


class CustomError(Exception):
    pass


# ---------------------------------------------------------------------------
# Settlement of the queued candidates


def test_trigger_event_installs_its_candidate_and_leaves_the_queue(population):
    s = population.session()
    s.set_python_callbacks([writer([0.25, 0.25])], [], [])
    s.trigger_event(0)
    assert gene(s) == [0.25, 0.25]
    s.tensor_write(GENE, [0.5, 0.5])
    failing_run(population, s)
    # The failed run installed the candidate the event left queued.
    assert gene(s) == [0.25, 0.25]


def test_a_successful_run_drops_the_queue(population):
    s = population.session()
    s.set_python_callbacks([writer([0.25, 0.25])], [], [])
    s.trigger_event(0)
    s.tensor_write(GENE, [0.5, 0.5])
    s.set_python_callbacks([], [], [])
    population.run(s, 1)
    assert gene(s) == [0.5, 0.5]
    failing_run(population, s)
    assert gene(s) == [0.5, 0.5]


def test_a_run_installs_the_genetics_its_callbacks_committed(population):
    s = population.session()
    s.set_python_callbacks([writer([0.25, 0.75])], [], [])
    population.run(s, 2)
    assert gene(s) == [0.25, 0.75]


def test_a_failed_run_installs_the_queue_in_order_with_one_entry_per_deme(population):
    s = population.session()
    for deme, values in ((3, [0.1, 0.1]), (5, [0.2, 0.2]), (3, [0.3, 0.3])):
        s.set_python_callbacks([writer(values)], [], [])
        s.trigger_event(0, deme_id=deme)
    s.tensor_write(GENE, [0.9, 0.9])
    failing_run(population, s)
    # Deme 3's later candidate replaced its first one in place: deme 5 comes last.
    assert gene(s) == [0.2, 0.2]


def test_a_failed_run_keeps_the_genetics_of_its_earlier_callbacks(population):
    s = population.session()
    calls = []

    @transactional
    def write_then_fail(counts, sperm, tick, deme, txn):
        calls.append(tick)
        if tick == 1:
            raise CustomError("second tick")
        txn.tensor_write(GENE, [0.4, 0.6])
        return 0

    s.set_python_callbacks([write_then_fail], [], [])
    with pytest.raises(CustomError):
        population.run(s, 5)
    assert calls == [0, 1]
    assert gene(s) == [0.4, 0.6]
    assert s.current_tick() == 1
    assert s.execution_state()[0] == "Failed"


def test_the_age_structured_tick_drops_the_queue(population):
    s = population.session()
    s.set_python_callbacks([writer([0.25, 0.25])], [], [])
    population.tick(s)
    assert gene(s) == [0.25, 0.25]
    s.tensor_write(GENE, [0.5, 0.5])
    failing_run(population, s)
    assert gene(s) == [0.5, 0.5]


def test_a_failed_tick_settles_like_the_kind_says(population):
    s = population.session()
    s.set_python_callbacks([writer([0.25, 0.25])], [], [])
    s.trigger_event(0)
    s.tensor_write(GENE, [0.5, 0.5])

    def boom(*args):
        raise CustomError()

    s.set_python_callbacks([boom], [], [])
    with pytest.raises(CustomError):
        population.tick(s)
    # The discrete tick is a one-tick run: after a failure it installs the
    # queued genetics. The age-structured tick drops them.
    assert gene(s) == ([0.25, 0.25] if population.discrete else [0.5, 0.5])


@pytest.mark.parametrize("with_ops", [False, True])
def test_clearing_the_callbacks_drops_the_queue_only_with_the_whole_program(population,
                                                                            build_program,
                                                                            with_ops):
    h, op = build_program.hook, build_program.op
    s = population.session()
    hooks = [h("first", slot=0)]
    if with_ops:
        hooks.append(h("early", op("add", 0.0, ages=[0], zs=[0])))
    s.set_hook_program(build_program(*hooks))
    s.set_python_callbacks([writer([0.25, 0.25])], [], [])
    s.trigger_event(0)
    s.clear_python_callbacks()
    s.tensor_write(GENE, [0.5, 0.5])
    failing_run(population, s)
    # A program of callback hooks alone went back to the empty program, queue
    # and all; a program with ops kept its queued candidate.
    assert gene(s) == ([0.25, 0.25] if with_ops else [0.5, 0.5])


@pytest.mark.parametrize("replacement", ["set", "clear", "failed_import"])
def test_a_program_replacement_takes_the_callables_and_queued_candidates_along(
        population, build_program, replacement):
    from conftest import ReadLog

    import_fails = replacement == "failed_import"

    s = population.session()
    calls = []

    @transactional
    def write_once(counts, sperm, tick, deme, txn):
        calls.append(tick)
        if len(calls) == 1:
            txn.tensor_write(GENE, [0.25, 0.25])
        return 0

    s.set_python_callbacks([write_once], [], [])
    s.trigger_event(0)  # leaves its candidate queued
    s.tensor_write(GENE, [0.5, 0.5])
    if import_fails:
        with pytest.raises(LookupError):
            s.set_hook_program(ReadLog(build_program(), raise_on="clear_coords"))
    elif replacement == "clear":
        s.clear_hook_program()
    else:
        s.set_hook_program(build_program())
    # A failed import leaves the callable registered; a new program has none.
    assert s.trigger_event(0) == 0
    assert calls == ([0, 0] if import_fails else [0])
    # The queued candidate stays only with the program it was queued on: a
    # failed run installs it, or finds nothing to install.
    failing_run(population, s)
    assert gene(s) == ([0.25, 0.25] if import_fails else [0.5, 0.5])

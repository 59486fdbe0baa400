"""Limits the call boundary keeps against hostile arguments: over-long
sequences, exceptions raised by ``__len__``, and nesting deep enough to
exhaust the C stack."""
import json

import numpy as np
import pytest

import _vessa_core as core
from conftest import SANITIZED, run_isolated


# ---------------------------------------------------------------------------
# Over-long sequences are refused without being read whole

OVERLONG = r"""
import json, math
import _vessa_core as core
from conftest import _blueprint, _params

HUGE = 2**40


class NoLength:
    # A sequence without __len__: its items are counted, not kept.
    def __init__(self, n):
        self.n = n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        return 1.0


session = core.EngineSession(_blueprint(), _params())
good = [0.0] * 12
cases = {
    "set_state ind": lambda: session.set_state(range(HUGE), good, 0),
    "set_state sperm": lambda: session.set_state(good, range(HUGE), 0),
    "set_state counted": lambda: session.set_state(NoLength(100000), good, 0),
    "fertility": lambda: session.tensor_write("fertility", range(HUGE)),
    "meiosis_map": lambda: session.tensor_write("meiosis_map", range(HUGE)),
    "unknown": lambda: session.tensor_write("no_such_field", range(HUGE)),
    "nan first": lambda: session.tensor_write("fertility", [math.nan] + [1.0] * 10**6),
    "bad item first": lambda: session.set_state(["x"] + [0.0] * 10**6, good, 0),
}
out = {}
for name, call in cases.items():
    try:
        call()
        out[name] = ["no error"]
    except Exception as e:
        out[name] = [type(e).__name__, str(e)]
out["state"] = [session.current_tick(), list(session.state_snapshot()[1])]
out["fertility now"] = list(session.get_tensor("fertility"))
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def overlong_results():
    done = run_isolated(OVERLONG, memory_mb=1024, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("case, kind, message", [
    ("set_state ind", "ValueError", f"ind_flat must contain 12 values, got {2**40}"),
    ("set_state sperm", "ValueError", f"sperm_flat must contain 12 values, got {2**40}"),
    ("set_state counted", "ValueError", "ind_flat must contain 12 values, got 100000"),
    ("fertility", "ValueError", f"Params.fertility: expected 3 elements, got {2**40}"),
    ("meiosis_map", "ValueError", f"genetics meiosis_map: expected 8 elements, got {2**40}"),
    ("unknown", "KeyError", "'unknown params field no_such_field'"),
    # The values that are read are still checked first, in the usual order.
    ("nan first", "ValueError", "fertility requires finite nonnegative values"),
    ("bad item first", "TypeError", "argument 'ind_flat': must be real number, not str"),
])
def test_overlong_sequences_are_refused_without_reading_them_whole(overlong_results, case, kind,
                                                                   message):
    assert overlong_results[case] == [kind, message]


def test_overlong_sequences_change_nothing(overlong_results, make_blueprint, make_params):
    tick, ind = overlong_results["state"]
    assert tick == 0
    fresh = core.EngineSession(make_blueprint(), make_params())
    assert ind == list(fresh.state_snapshot()[1])
    assert overlong_results["fertility now"] == list(fresh.get_tensor("fertility"))


@pytest.mark.parametrize("n", [11, 12, 13])
def test_sequences_around_the_expected_length(session_and_sizes, n):
    session, _ = session_and_sizes
    values = [1.0] * n
    if n == 12:
        session.set_state(values, [0.0] * 12, 3)
        assert session.current_tick() == 3
    else:
        with pytest.raises(ValueError, match=f"^ind_flat must contain 12 values, got {n}$"):
            session.set_state(values, [0.0] * 12, 3)


@pytest.fixture
def session_and_sizes(make_blueprint, make_params):
    return core.EngineSession(make_blueprint(), make_params()), (12, 12)


def test_a_sequence_that_lies_about_its_length_is_counted(session_and_sizes):
    session, _ = session_and_sizes

    class Short(list):
        def __len__(self):
            return 3

    with pytest.raises(ValueError, match="^ind_flat must contain 12 values, got 20$"):
        session.set_state(Short([0.0] * 20), [0.0] * 12, 0)
    session.set_state(Short([0.5] * 12), [0.0] * 12, 0)
    assert list(session.state_snapshot()[1]) == [0.5] * 12


# ---------------------------------------------------------------------------
# Exceptions raised by __len__

def raising_len(exc):
    class Raises(list):
        def __len__(self):
            raise exc

    return Raises


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError, ValueError])
def test_exceptions_from_len_propagate(session_and_sizes, exc):
    session, _ = session_and_sizes
    seq = raising_len(exc)
    before = session.state_snapshot()[1].copy()
    with pytest.raises(exc):
        session.set_state(seq([0.0] * 12), [0.0] * 12, 0)
    with pytest.raises(exc):
        session.tensor_write("fertility", seq([1.0] * 3))
    with pytest.raises(exc):
        session.observe_current(np.ones(12), seq([0]), False, False)
    with pytest.raises(exc):
        session.refresh_params(seq(["fertility"]), object())
    np.testing.assert_array_equal(session.state_snapshot()[1], before)
    assert list(session.get_tensor("fertility")) != [1.0] * 3


def test_a_type_error_from_len_means_no_length(session_and_sizes):
    session, _ = session_and_sizes
    seq = raising_len(TypeError)
    session.set_state(seq([0.25] * 12), seq([0.0] * 12), 4)
    assert session.current_tick() == 4
    assert list(session.state_snapshot()[1]) == [0.25] * 12


# ---------------------------------------------------------------------------
# Nesting depth

NESTING = r"""
import sys, threading
import _vessa_core as core
from conftest import _blueprint, _params
import numpy as np

sys.setrecursionlimit(100000)
kind = sys.argv[1] if len(sys.argv) > 1 else "{kind}"
depth = [0]


class Nested:
    # A contract object whose attribute read enters the engine again.
    def __init__(self, target):
        self.target = target

    def __getattr__(self, name):
        if name == "n_sexes":
            depth[0] += 1
            enter()
        return getattr(self.target, name)


class Index:
    def __index__(self):
        depth[0] += 1
        enter()
        return 1


def enter():
    if kind == "constructor":
        core.EngineSession(Nested(_blueprint()), _params())
    else:
        core.equilibrium_metrics_flat(100.0, 10.0, 0.5, np.ones((2, 3)), np.ones(3), np.ones(3),
                                      np.ones(3), Index(), 3, False, False)


def go():
    try:
        enter()
        print("no error", depth[0])
    except RecursionError as e:
        print("RecursionError", depth[0], e)


threading.stack_size({stack})
t = threading.Thread(target=go)
t.start()
t.join()
"""


@pytest.mark.parametrize("kind", ["constructor", "module function"])
def test_nesting_beyond_the_cap_is_a_recursion_error(kind):
    # A 2 MiB thread stack holds the whole allowed depth (the sanitized build's
    # frames are several times larger, so it gets more).
    stack = 32 * 1024 * 1024 if SANITIZED else 2 * 1024 * 1024
    done = run_isolated(NESTING.format(kind=kind, stack=stack), memory_mb=None, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    # The outermost call is entry 1; the entry that would be the 201st refuses.
    assert done.stdout.split(None, 2) == [
        "RecursionError", "200", "maximum nesting depth of engine calls exceeded\n"]


def test_moderate_nesting_still_works():
    levels = []

    def flat(new_adult_age):
        return core.equilibrium_metrics_flat(100.0, 10.0, 0.5, np.full((2, 3), 0.5), np.ones(3),
                                             np.ones(3), np.ones(3), new_adult_age, 3, False,
                                             False)

    class Index:
        def __init__(self, n):
            self.n = n

        def __index__(self):
            levels.append(self.n)
            if self.n < 50:
                assert flat(Index(self.n + 1)) == expected
            return 1

    expected = flat(1)
    assert flat(Index(1)) == expected
    assert levels == list(range(1, 51))

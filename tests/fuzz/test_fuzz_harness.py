"""The fuzz harness itself: it must notice a refusal that changed something,
a replay that diverges, and a failure outside the ordinary exception classes."""
import pytest

from fuzz_support import Call, World, outcome, run_with_twin


class Counter:
    def __init__(self):
        self.n = 0

    def bump(self):
        self.n += 1

    def bump_then_refuse(self):
        self.n += 1
        raise ValueError("refused after writing")

    def panic(self):
        raise BaseException("native failure")


def world():
    return World({"c": Counter()})


def snap(w):
    return {"n": w.objects["c"].n}


def never_partial(call, exc):
    return False


def test_a_clean_sequence_passes():
    run_with_twin(world, [Call("c", "bump"), Call("c", "bump")], snap, snap, never_partial)


def test_a_refusal_that_writes_is_caught():
    with pytest.raises(AssertionError, match="changed"):
        run_with_twin(world, [Call("c", "bump_then_refuse")], snap, snap, never_partial)


def test_a_base_exception_is_a_failure():
    with pytest.raises(AssertionError, match="native failure"):
        outcome(Counter().panic)


def test_an_undocumented_class_is_a_failure():
    def f():
        raise ZeroDivisionError("x")
    with pytest.raises(AssertionError, match="undocumented"):
        outcome(f)

"""A call keeps for its release point only the objects whose release can run
Python code. NumPy's numeric scalars, which a call pulls one per item when it
reads an array of another dtype or an iterator that yields them, are released
as soon as the call is done with each: the memory such a call holds stays that
of one item, however many it reads or counts."""
import itertools
import tracemalloc

import numpy as np
import pytest

core = pytest.importorskip("_vessa_core")
from conftest import _blueprint, _params  # noqa: E402

N = 10**5
# Each NumPy scalar is a separate Python allocation of 24 to 48 bytes, so N of
# them kept until the call ends would hold more than 2 MB at its peak.
PEAK_BOUND = 200_000


def session():
    return core.EngineSession(_blueprint(), _params())


def write_survival(s, values):
    return s.tensor_write("survival_rates", values)


def set_counts(s, values):
    return s.set_state(values, np.zeros(s.get_tensor("survival_rates").size * 2), 0)


CALLS = {"tensor_write": write_survival, "set_state": set_counts}


def traced_peak(call):
    """The peak of Python's traced allocations during `call()`, and what it
    raised."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        try:
            call()
            raised = None
        except BaseException as e:  # noqa: BLE001 - the interrupt is what is awaited
            raised = (type(e), str(e))
        return tracemalloc.get_traced_memory()[1], raised
    finally:
        tracemalloc.stop()


class Understated:
    """A sequence whose `__len__` says 1 and whose iteration yields `n` fresh
    NumPy float64 values, and then, with `interrupt`, raises KeyboardInterrupt
    (standing in for Ctrl-C) instead of ending."""

    def __init__(self, n, interrupt=False):
        self.n, self.interrupt = n, interrupt

    def __len__(self):
        return 1

    def __getitem__(self, i):
        return np.float64(0.5)

    def __iter__(self):
        for i in itertools.count():
            if i == self.n:
                if self.interrupt:
                    raise KeyboardInterrupt
                return
            yield np.float64(0.5 + i % 2)


@pytest.mark.parametrize("call", CALLS)
# float16, long double and bool arrays are read item by item, as NumPy
# scalars; float32 and integer arrays are read in their buffer.
@pytest.mark.parametrize("dtype", [np.float32, np.float16, np.longdouble, np.int8, np.int64,
                                   np.uint64, np.bool_])
def test_an_array_of_another_dtype_is_read_without_keeping_its_items(call, dtype):
    s = session()
    before = s.get_tensor("survival_rates").copy(), s.counts()
    values = np.ones(N, dtype=dtype)
    peak, raised = traced_peak(lambda: CALLS[call](s, values))
    assert raised is not None and raised[0] is ValueError and str(N) in raised[1]
    assert peak < PEAK_BOUND
    assert np.array_equal(s.get_tensor("survival_rates"), before[0]) and s.counts() == before[1]


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("interrupt, raised_type", [(False, ValueError),
                                                    (True, KeyboardInterrupt)],
                         ids=["ends", "interrupted"])
def test_an_iteration_past_its_length_counts_numpy_scalars_without_keeping_them(
        call, interrupt, raised_type):
    s = session()
    values = Understated(N, interrupt)
    peak, raised = traced_peak(lambda: CALLS[call](s, values))
    assert raised[0] is raised_type
    if not interrupt:
        assert str(N) in raised[1]  # every item was counted
    assert peak < PEAK_BOUND


def test_numpy_scalars_still_convert_as_python_numbers_do():
    s = session()
    n = s.get_tensor("survival_rates").size
    values = [np.float32(0.25), np.float16(0.5), np.int64(1), np.uint8(0), np.longdouble(0.75),
              np.float64(0.125)][:n]
    values += [np.float32(0.5)] * (n - len(values))
    assert write_survival(s, values) is None
    assert s.get_tensor("survival_rates").tolist() == [float(v) for v in values]

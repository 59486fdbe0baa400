"""Reproduction walks the entries each offspring row holds through an index
kept with the genetics. Whoever writes the offspring tensor (a transactional
callback within a tick, tensor_write or refresh_params between ticks) must
leave the session contracting exactly what a session built with that tensor
contracts: the same counts, stored sperm and stream words, bit for bit."""
import numpy as np
import pytest

core = pytest.importorskip("_vessa_core")

MODES = {"expected": (False, False), "integer": (True, False), "continuous": (True, True)}

# Z = 2: each row sends its eggs elsewhere than the default Mendelian table,
# with empty cells in the first and in the last child genotype and a row
# that sums below 1 (thinned in the stochastic modes).
OTHER_TENSOR = np.array([[[0.0, 1.0], [0.3, 0.7]],
                         [[1.0, 0.0], [0.0, 0.8]]])


def transactional(fn):
    fn.__vessa_transaction__ = True
    return fn


def writes_tensor(values):
    @transactional
    def write(counts, sperm, tick, deme, txn):
        txn.tensor_write("offspring_tensor", values)
        return 0
    return write


@transactional
def does_nothing(counts, sperm, tick, deme, txn):
    return 0


def same_state(population, a, b):
    for read in (population.counts, population.sperm, population.rng_words):
        x, y = np.asarray(read(a)), np.asarray(read(b))
        assert x.dtype == y.dtype and x.shape == y.shape
        assert x.tobytes() == y.tobytes()


def sessions(population, mode, seed=11, **params):
    stochastic, continuous = MODES[mode]
    bp = population.blueprint(stochastic=stochastic, continuous_sampling=continuous)
    return population.session(seed=seed, blueprint=bp, params=population.params(**params))


@pytest.mark.parametrize("mode", MODES)
def test_a_tensor_written_by_a_callback_is_contracted_within_its_tick(population, mode):
    # The callback at `first` commits the tensor as the tick's candidate;
    # reproduction of the same tick must use that candidate's own entries.
    written = sessions(population, mode)
    built = sessions(population, mode, offspring_tensor=OTHER_TENSOR)
    unchanged = sessions(population, mode)
    written.set_python_callbacks([writes_tensor(OTHER_TENSOR.ravel())], [], [])
    for s in (built, unchanged):
        s.set_python_callbacks([does_nothing], [], [])
    for _ in range(6):
        for s in (written, built, unchanged):
            population.tick(s)
        same_state(population, written, built)
    assert list(written.get_tensor("offspring_tensor")) == list(OTHER_TENSOR.ravel())
    assert population.counts(written).sum() > 0
    # The tensor matters: the session that kept its own differs.
    assert population.counts(unchanged).tobytes() != population.counts(written).tobytes()


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("writer", ["tensor_write", "refresh_params"])
def test_a_tensor_written_between_ticks_is_contracted_like_a_built_one(population, mode, writer):
    written = sessions(population, mode)
    for _ in range(2):
        population.tick(written)
    snapshot = written.snapshot_state()
    if writer == "tensor_write":
        written.tensor_write("offspring_tensor", OTHER_TENSOR.ravel())
    else:
        written.refresh_params(["offspring_tensor"],
                               population.params(offspring_tensor=OTHER_TENSOR))
    built = sessions(population, mode, offspring_tensor=OTHER_TENSOR)
    built.restore_state(*snapshot)
    for _ in range(6):
        population.tick(written)
        population.tick(built)
        same_state(population, written, built)
    assert population.counts(written).sum() > 0

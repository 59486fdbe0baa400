"""Cost of set_state by input kind.

For the population session at (4 x 3), (8 x 10) and (16 x 36) (age classes x
genotypes) and for the spatial session at (16 x 36) over 8 demes, set_state
is called with the session's own state in several containers: a C-ordered
float64 array, a reversed view, a view of every second element of a longer
array, a list and a tuple. Each call installs the same values, so every call
starts from the same state. The table gives the median microseconds per
call over many repeats.

Timings are wall-clock on whatever machine runs this; nothing is asserted.
"""
import statistics
import time

import numpy as np

import _vessa_core as core
from bench import make_session

SIZES = [(4, 2), (8, 4), (16, 8)]  # (age classes, alleles)
REPEATS = 21


def median_us(fn, number):
    fn()
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - start) / number * 1e6)
    return statistics.median(samples)


def kinds(values):
    """The same values in each container set_state takes."""
    strided = np.zeros(2 * values.size)
    strided[::2] = values
    reversed_base = values[::-1].copy()
    return [
        ("float64 array", values.copy()),
        ("reversed view", reversed_base[::-1]),
        ("strided view", strided[::2]),
        ("list", values.tolist()),
        ("tuple", tuple(values.tolist())),
    ]


def population_table():
    print("EngineSession.set_state(ind, sperm, tick), us per call")
    header = f"{'ages x genotypes':>17} {'values':>7} " + " ".join(
        f"{label:>14}" for label, _ in kinds(np.zeros(1)))
    print(header)
    print("-" * len(header))
    for n_ages, n_alleles in SIZES:
        session, Z = make_session(n_ages, n_alleles, False, False)
        for _ in range(3):
            session.tick(0)
        tick, ind, sperm = session.state_snapshot()
        cells = []
        for (_, ind_in), (_, sperm_in) in zip(kinds(ind), kinds(sperm)):
            number = max(3, 2_000_000 // (ind.size + sperm.size) // 10)
            cells.append(median_us(lambda: session.set_state(ind_in, sperm_in, tick), number))
        print(f"{f'{n_ages} x {Z}':>17} {ind.size + sperm.size:>7} " + " ".join(
            f"{c:>14.2f}" for c in cells))


def spatial_table():
    from spatial_bench import make_session as make_spatial

    print()
    print("HeterogeneousSpatialEngineSession.set_state(ind_all, sperm_all, tick), us per call")
    header = f"{'demes x ages x genotypes':>25} {'values':>7} {'C order':>10} {'F order':>10}"
    print(header)
    print("-" * len(header))
    for D, n_ages, n_alleles in [(8, 16, 8), (1024, 4, 2)]:
        s = make_spatial(core, D, n_ages, n_alleles, False, migrate=False)
        tick, ind, sperm = s.state_snapshot()
        Z = n_alleles * (n_alleles + 1) // 2
        ind = ind.reshape(D, 2, n_ages, Z)
        sperm = sperm.reshape(D, n_ages, Z, Z)
        number = max(3, 2_000_000 // (ind.size + sperm.size) // 10)
        c_order = median_us(lambda: s.set_state(ind, sperm, tick), number)
        ind_f, sperm_f = np.asfortranarray(ind), np.asfortranarray(sperm)
        f_order = median_us(lambda: s.set_state(ind_f, sperm_f, tick), number)
        print(f"{f'{D} x {n_ages} x {Z}':>25} {ind.size + sperm.size:>7} {c_order:>10.2f} "
              f"{f_order:>10.2f}")


if __name__ == "__main__":
    population_table()
    spatial_table()

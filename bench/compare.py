"""Engine tick against the same tick written as vectorised NumPy (numpy_tick.py).

For each size of the benchmark model (age classes x genotypes 4 x 3, 8 x 10,
16 x 36) and each of the expected and integer modes, ticks per second of
EngineSession.tick() and of the NumPy tick, each the median of REPEATS timed
runs, and their ratio. Before timing, the expected-mode NumPy tick is checked
against the engine (20 ticks, relative difference below 1e-9): the two are
the same model.

    PYTHONPATH=build/release .venv/bin/python bench/compare.py
"""
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench import SIZES, locus_tables, make_session  # noqa: E402
from numpy_tick import NumpyTick  # noqa: E402

REPEATS = 5
MIN_SECONDS = 0.2


def numpy_model(n_ages, n_alleles, seed=1):
    _, offspring, Z = locus_tables(n_alleles)
    initial = np.zeros((2, n_ages, Z))
    initial[:, 1:, :] = 1000.0 / Z
    return NumpyTick(n_ages, offspring, initial, seed=seed)


def rate(step, warm=3):
    for _ in range(warm):
        step()
    n, start = 0, time.perf_counter()
    while True:
        for _ in range(5):
            step()
        n += 5
        elapsed = time.perf_counter() - start
        if elapsed >= MIN_SECONDS:
            return n / elapsed


def median_rate(make_step):
    return statistics.median(rate(make_step()) for _ in range(REPEATS))


def check_same_model(n_ages, n_alleles):
    session, Z = make_session(n_ages, n_alleles, False, False)
    model = numpy_model(n_ages, n_alleles)
    for _ in range(20):
        session.tick(0)
        model.tick_expected()
    _, ind, sperm = session.state_snapshot()
    ours = np.concatenate([model.F.ravel(), model.M.ravel()])
    scale = max(np.abs(ind).max(), 1.0)
    diff = np.abs(ind - ours).max() / scale
    sdiff = np.abs(sperm - model.S.ravel()).max() / max(np.abs(sperm).max(), 1.0)
    if not (diff < 1e-9 and sdiff < 1e-9):
        raise SystemExit(f"NumPy tick differs from the engine at {n_ages} x {Z}: {diff:.3g}, {sdiff:.3g}")


def main():
    for n_ages, n_alleles in SIZES:
        check_same_model(n_ages, n_alleles)
    print(f"EngineSession.tick() against a vectorised NumPy tick (ticks/s, median of {REPEATS})")
    header = f"{'ages x genotypes':>17} {'mode':>9} {'engine':>10} {'numpy':>9} {'ratio':>7}"
    print(header)
    print("-" * len(header))
    for n_ages, n_alleles in SIZES:
        _, _, Z = locus_tables(n_alleles)
        for name, stochastic in (("expected", False), ("integer", True)):
            def engine_step():
                session, _ = make_session(n_ages, n_alleles, stochastic, False)
                return lambda: session.tick(0)

            def numpy_step():
                model = numpy_model(n_ages, n_alleles)
                return model.tick_integer if stochastic else model.tick_expected

            engine = median_rate(engine_step)
            numpy = median_rate(numpy_step)
            print(f"{f'{n_ages} x {Z}':>17} {name:>9} {engine:>10.0f} {numpy:>9.0f} "
                  f"{engine / numpy:>6.1f}x")


if __name__ == "__main__":
    main()

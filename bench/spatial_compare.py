"""HeterogeneousSpatialEngineSession.run_tick() at all cores against the same
many-deme tick written as vectorised NumPy (numpy_tick.NumpyDemesTick).

The model is spatial_bench.py's: D demes of the population bench's single
locus model (age classes x genotypes 4 x 3 and 8 x 10), carrying capacities
spread from 2,000 to 40,000 over the demes, every class sending 10 % of itself
to the two ring neighbours (half to each), expected mode. The engine runs on
the process-wide pool (VESSA_NUM_THREADS workers, or every core the process
may use); the NumPy tick runs on one thread.

Both sides tick from one fixed state: 20 ticks after a start where every
deme holds every genotype. Every timed batch of BATCH ticks restarts from it,
the restore left out of the timing (the engine: restore_from_checkpoint() of
one capture_checkpoint(), which brings back the stacked state, every deme's
stream and the ecology columns; NumPy: copies of its arrays). One repeat sums
the timed batches until MIN_SECONDS; a point is the median of REPEATS.

Before timing, every configuration checks that the two are the same model:
from the fixed state, CHECK_TICKS ticks on each side agree to a relative
difference below 1e-9 in the counts and the stored sperm.

    PYTHONPATH=build/release .venv/bin/python bench/spatial_compare.py
"""
import os
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import _vessa_core as core  # noqa: E402
from bench import locus_tables  # noqa: E402
from compare import fixed_state_rate as shared_fixed_state_rate  # noqa: E402
from numpy_tick import NumpyDemesTick  # noqa: E402
from spatial_bench import make_session  # noqa: E402

DEMES = [1024, 4096]
SIZES = [(4, 2), (8, 4)]  # (age classes, alleles): Z = 3 and Z = 10
TARGETS = {3: 25, 10: 30}  # engine / NumPy ratio to reach, per Z
REPEATS = 5
MIN_SECONDS = 0.2
BATCH = 3
START_TICKS = 20
CHECK_TICKS = 5


class EngineSide:
    def __init__(self, D, A, alleles):
        self.session = make_session(core, D, A, alleles, False, migrate=True)
        for _ in range(START_TICKS):
            self.session.run_tick()
        self.tick = self.session.capture_checkpoint()

    def restore(self):
        self.session.restore_from_checkpoint(self.tick)

    def batch(self, n):
        step = self.session.run_tick
        for _ in range(n):
            step()

    def state(self):
        _, ind, sperm = self.session.state_snapshot()
        return ind, sperm


class NumpySide:
    def __init__(self, D, A, alleles, engine):
        _, offspring, Z = locus_tables(alleles)
        ind, sperm = engine.state()
        indptr = np.arange(0, 2 * D + 1, 2, dtype=np.int64)
        dest = np.empty(2 * D, dtype=np.int64)
        dest[0::2] = (np.arange(D) + 1) % D
        dest[1::2] = (np.arange(D) - 1) % D
        self.model = NumpyDemesTick(
            A, offspring, ind.reshape(D, 2, A, Z), sperm.reshape(D, A, Z, Z),
            np.linspace(2000.0, 40000.0, D), indptr, dest, np.full(2 * D, 0.5),
            np.full(D * 2 * A, 0.1))
        self.fixed = (self.model.F.copy(), self.model.M.copy(), self.model.S.copy())

    def restore(self):
        F, M, S = self.fixed
        self.model.F, self.model.M, self.model.S = F.copy(), M.copy(), S.copy()

    def batch(self, n):
        for _ in range(n):
            self.model.tick_expected()

    def state(self):
        return self.model.counts().ravel(), self.model.S.ravel()


def fixed_state_rate(side):
    return shared_fixed_state_rate(side, batch=BATCH, min_seconds=MIN_SECONDS, repeats=REPEATS)


def check_same_model(engine, numpy_side, label):
    engine.restore()
    numpy_side.restore()
    engine.batch(CHECK_TICKS)
    numpy_side.batch(CHECK_TICKS)
    diffs = []
    for ours, theirs in zip(engine.state(), numpy_side.state()):
        diffs.append(np.abs(ours - theirs).max() / max(np.abs(ours).max(), 1.0))
    if not all(d < 1e-9 for d in diffs):
        raise SystemExit(f"many-deme NumPy tick differs from the engine at {label}: "
                         + ", ".join(f"{d:.3g}" for d in diffs))


def main():
    if not hasattr(core, "HeterogeneousSpatialEngineSession"):
        print("spatial comparison skipped: this module has no HeterogeneousSpatialEngineSession")
        return
    workers = os.environ.get("VESSA_NUM_THREADS") or f"all ({len(os.sched_getaffinity(0))})"
    print(f"HeterogeneousSpatialEngineSession.run_tick() on {workers} workers against a "
          f"vectorised many-deme NumPy tick, expected mode, from a fixed state")
    print(f"(ticks/s, median of {REPEATS} repeats; batches of {BATCH} ticks, each restarted "
          f"from the state, restore untimed)")
    header = (f"{'D':>5} {'A x Z':>6} {'engine':>9} {'numpy':>8} {'ns/deme-tick':>13} "
              f"{'ratio':>8} {'target':>7}")
    print(header)
    print("-" * len(header))
    for D in DEMES:
        for A, alleles in SIZES:
            Z = alleles * (alleles + 1) // 2
            engine = EngineSide(D, A, alleles)
            numpy_side = NumpySide(D, A, alleles, engine)
            check_same_model(engine, numpy_side, f"D = {D}, {A} x {Z}")
            e = fixed_state_rate(engine)
            n = fixed_state_rate(numpy_side)
            print(f"{D:>5} {f'{A}x{Z}':>6} {e:>9.0f} {n:>8.1f} {1e9 / (e * D):>13.0f} "
                  f"{e / n:>7.1f}x {'>= ' + str(TARGETS[Z]) + 'x':>7}", flush=True)


if __name__ == "__main__":
    main()

"""Engine tick against the same tick written as vectorised NumPy (numpy_tick.py),
both timed from fixed states, and the time of set_state.

For each size of the benchmark model (age classes x genotypes 4 x 3, 8 x 10,
16 x 36) and each of the expected and integer modes, ticks per second of
EngineSession.tick() and of the NumPy tick, their ratio, and the target for
that point. Both sides tick from the same two fixed states of each size:

  diverse  20 integer-mode ticks after a start where every genotype is
           present (1000 individuals of each sex spread evenly over the adult
           ages and genotypes).
  evolved  the diverse state after 3,000 more integer-mode ticks of the same
           model at a small carrying capacity (DRIFT below), so that drift
           loses most alleles: about 3/4 of the counts are zero (the table
           shows the share). The counts and stored sperm are then scaled up
           to the diverse state's total (counts rounded, sperm rounded down,
           so no class stores more sperm than it holds), which keeps every
           lost genotype at zero while the ticks run at the population size
           of the benchmark model.

How a point is timed: a batch is BATCH ticks from the fixed state. Before
every batch the state is restored outside the timed region (the engine: its
counts, stored sperm, tick AND random stream, by restore_state() of one
snapshot_state(); NumPy: copies of its arrays and of its generator's state),
so the restore costs nothing in the figures and every batch does the same
work. BATCH is short enough that the state stays close to the fixed one (an
evolved state keeps its lost genotypes; a diverse one stays diverse). One
repeat sums the timed batches until MIN_SECONDS of ticking; a point is the
median of REPEATS repeats.

Before timing, the expected-mode NumPy tick is checked against the engine
from both fixed states of each size (20 ticks, relative difference below
1e-9): the two are the same model.

The set_state table times EngineSession.set_state(ind_flat, sperm_flat, tick)
with float64 arrays (contiguous, and strided views), with float32 arrays,
and a plain NumPy copy of the same values for scale.

    PYTHONPATH=build/release .venv/bin/python bench/compare.py
        [--save-states FILE] [--load-states FILE]
        [--save-rates FILE] [--baseline-rates FILE]

--save-states writes the fixed states to an .npz file and --load-states reads
them back instead of building them, so that another build of the module (an
older commit, say) is timed from exactly the same states. --save-rates writes
the engine's ticks/s per point to a JSON file; --baseline-rates reads such a
file (from another build, timed from the same states) and adds a column with
this engine's rate over that one's, which does not depend on the NumPy side.
"""
import argparse
import json
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import _vessa_core as core  # noqa: E402
from bench import SIZES, locus_tables, make_session, single_locus_model  # noqa: E402
from numpy_tick import NumpyTick  # noqa: E402

REPEATS = 5
MIN_SECONDS = 0.1
BATCH = 20
DIVERSE_TICKS = 20
EVOLVE_TICKS = 3000
# (age classes, alleles) -> (carrying capacity, seed) of the drift that makes
# the evolved state; picked so that about 3/4 of the counts end at zero with
# this engine's draws (another build may draw otherwise: --load-states).
DRIFT = {(4, 2): (300.0, 2), (8, 4): (400.0, 2), (16, 8): (400.0, 7)}
STATES = ("diverse", "evolved")
MODES = (("expected", False), ("integer", True))
# Engine / NumPy ratio to reach, per (mode, Z, state); a point not listed has
# no target.
TARGETS = {
    ("expected", 3, "diverse"): 55, ("expected", 3, "evolved"): 55,
    ("expected", 10, "diverse"): 15, ("expected", 10, "evolved"): 20,
    ("expected", 36, "diverse"): 4, ("expected", 36, "evolved"): 7,
    ("integer", 10, "diverse"): 2.5, ("integer", 36, "diverse"): 5,
}
SET_STATE_TARGET_US = {36: 20.0}


def start_counts(n_ages, Z):
    initial = np.zeros((2, n_ages, Z))
    initial[:, 1:, :] = 1000.0 / Z
    return initial


def integer_session(n_ages, n_alleles, capacity=None, seed=1):
    Z = n_alleles * (n_alleles + 1) // 2
    params = {} if capacity is None else dict(carrying_capacity=capacity)
    bp, params, _, _ = single_locus_model(n_ages, n_alleles, start_counts(n_ages, Z),
                                          dict(stochastic=True), params)
    return core.EngineSession(bp, params, seed=seed)


def advance(session, n):
    if hasattr(session, "run"):
        session.run(n, 0)
    else:
        for _ in range(n):
            session.tick(0)


def build_states(n_ages, n_alleles):
    """The diverse and evolved states of one size: {name: (ind, sperm)},
    ind of shape (2, A, Z) and sperm of shape (A, Z, Z)."""
    Z = n_alleles * (n_alleles + 1) // 2
    shape_ind, shape_sperm = (2, n_ages, Z), (n_ages, Z, Z)
    session = integer_session(n_ages, n_alleles)
    advance(session, DIVERSE_TICKS)
    _, ind, sperm = session.state_snapshot()
    diverse = (ind.reshape(shape_ind).copy(), sperm.reshape(shape_sperm).copy())
    capacity, seed = DRIFT[n_ages, n_alleles]
    drift = integer_session(n_ages, n_alleles, capacity, seed)
    drift.set_state(ind, sperm, DIVERSE_TICKS)
    advance(drift, EVOLVE_TICKS)
    _, ind_e, sperm_e = drift.state_snapshot()
    scale = diverse[0].sum() / ind_e.sum()
    evolved = (np.rint(ind_e * scale).reshape(shape_ind),
               np.floor(sperm_e * scale).reshape(shape_sperm))
    return {"diverse": diverse, "evolved": evolved}


def all_states(load=None):
    if load is not None:
        data = np.load(load)
        return {(A, a, name): (data[f"{A}_{a}_{name}_ind"], data[f"{A}_{a}_{name}_sperm"])
                for A, a in SIZES for name in STATES}
    states = {}
    for A, a in SIZES:
        for name, value in build_states(A, a).items():
            states[A, a, name] = value
    return states


def save_states(path, states):
    arrays = {}
    for (A, a, name), (ind, sperm) in states.items():
        arrays[f"{A}_{a}_{name}_ind"] = ind
        arrays[f"{A}_{a}_{name}_sperm"] = sperm
    np.savez(path, **arrays)


# -- the two sides, each restorable to its fixed state -----------------------

class EngineSide:
    def __init__(self, n_ages, n_alleles, stochastic, state):
        self.session, _ = make_session(n_ages, n_alleles, stochastic, False)
        ind, sperm = state
        self.session.set_state(ind.ravel().copy(), sperm.ravel().copy(), DIVERSE_TICKS)
        self.snapshot = self.session.snapshot_state()
        self.step = self.session.tick

    def restore(self):
        self.session.restore_state(*self.snapshot)

    def batch(self, n):
        step = self.step
        for _ in range(n):
            step(0)


class NumpySide:
    def __init__(self, n_ages, n_alleles, stochastic, state, seed=1):
        _, offspring, Z = locus_tables(n_alleles)
        ind, sperm = state
        self.model = NumpyTick(n_ages, offspring, ind, seed=seed)
        self.fixed = (ind[0].copy(), ind[1].copy(), sperm.copy(),
                      self.model.rng.bit_generator.state)
        self.stochastic = stochastic
        self.restore()

    def restore(self):
        F, M, S, rng_state = self.fixed
        self.model.F, self.model.M, self.model.S = F.copy(), M.copy(), S.copy()
        self.model.rng.bit_generator.state = rng_state

    def batch(self, n):
        step = self.model.tick_integer if self.stochastic else self.model.tick_expected
        for _ in range(n):
            step()


def fixed_state_rate(side, batch=BATCH, min_seconds=MIN_SECONDS, repeats=REPEATS):
    """Median over repeats of ticks per timed second, every batch restarted
    from the fixed state with the restore left out of the timing."""
    side.restore()
    side.batch(batch)  # warm-up: buffers grow, code and data come into cache
    rates = []
    for _ in range(repeats):
        timed, ticks = 0.0, 0
        while timed < min_seconds:
            side.restore()
            start = time.perf_counter()
            side.batch(batch)
            timed += time.perf_counter() - start
            ticks += batch
        rates.append(ticks / timed)
    return statistics.median(rates)


def check_same_model(n_ages, n_alleles, name, state, ticks=20):
    engine = EngineSide(n_ages, n_alleles, False, state)
    numpy_side = NumpySide(n_ages, n_alleles, False, state)
    engine.batch(ticks)
    numpy_side.batch(ticks)
    model = numpy_side.model
    _, ind, sperm = engine.session.state_snapshot()
    ours = np.concatenate([model.F.ravel(), model.M.ravel()])
    diff = np.abs(ind - ours).max() / max(np.abs(ind).max(), 1.0)
    sdiff = np.abs(sperm - model.S.ravel()).max() / max(np.abs(sperm).max(), 1.0)
    if not (diff < 1e-9 and sdiff < 1e-9):
        raise SystemExit(f"NumPy tick differs from the engine at {n_ages} x {model.Z} "
                         f"({name}): {diff:.3g}, {sdiff:.3g}")


def comparison_table(states, baseline=None):
    """Prints the table; returns the engine's ticks/s per point."""
    for (A, a, name), state in states.items():
        check_same_model(A, a, name, state)
    print(f"EngineSession.tick() against a vectorised NumPy tick, from fixed states "
          f"(ticks/s, median of {REPEATS} repeats; batches of {BATCH} ticks, each restarted "
          f"from the state, restore untimed)")
    header = (f"{'ages x genotypes':>17} {'mode':>9} {'state':>8} {'zeros':>6} {'engine':>10} "
              f"{'numpy':>9} {'ratio':>8} {'target':>7}")
    if baseline is not None:
        header += f" {'x base':>7}"
    rates = {}
    print(header)
    print("-" * len(header))
    for A, a in SIZES:
        _, _, Z = locus_tables(a)
        for mode, stochastic in MODES:
            for name in STATES:
                state = states[A, a, name]
                zeros = float(np.mean(state[0] == 0.0))
                try:
                    engine = fixed_state_rate(EngineSide(A, a, stochastic, state))
                except (AttributeError, TypeError) as e:  # an older module
                    print(f"{f'{A} x {Z}':>17} {mode:>9} {name:>8} {zeros:>6.0%}  "
                          f"skipped: {e}")
                    continue
                numpy = fixed_state_rate(NumpySide(A, a, stochastic, state))
                key = f"{A}x{Z} {mode} {name}"
                rates[key] = engine
                target = TARGETS.get((mode, Z, name))
                mark = "-" if target is None else f">= {target:g}x"
                line = (f"{f'{A} x {Z}':>17} {mode:>9} {name:>8} {zeros:>6.0%} {engine:>10.0f} "
                        f"{numpy:>9.0f} {engine / numpy:>7.2f}x {mark:>7}")
                if baseline is not None:
                    line += (f" {engine / baseline[key]:>6.2f}x" if key in baseline
                             else f" {'-':>7}")
                print(line, flush=True)
    return rates


# -- set_state ----------------------------------------------------------------

def per_call_us(fn, repeats=REPEATS, min_seconds=0.05):
    fn()
    number, start = 1, time.perf_counter()
    while time.perf_counter() - start < 0.01:  # calibrate a timed loop of ~10 ms
        fn()
        number += 1
    times = []
    for _ in range(repeats):
        calls, start = 0, time.perf_counter()
        while True:
            for _ in range(number):
                fn()
            calls += number
            elapsed = time.perf_counter() - start
            if elapsed >= min_seconds:
                break
        times.append(elapsed / calls * 1e6)
    return statistics.median(times)


def set_state_table(states):
    print()
    print(f"EngineSession.set_state(ind_flat, sperm_flat, tick) from the diverse state "
          f"(us per call, median of {REPEATS} repeats)")
    header = (f"{'ages x genotypes':>17} {'values':>7} {'float64':>9} {'strided':>9} "
              f"{'float32':>9} {'np copy':>9} {'target':>9}")
    print(header)
    print("-" * len(header))
    for A, a in SIZES:
        _, _, Z = locus_tables(a)
        session, _ = make_session(A, a, False, False)
        ind, sperm = (x.ravel().copy() for x in states[A, a, "diverse"])
        # Every other element of a twice-as-long array: same values, stride 16.
        ind_s = np.repeat(ind, 2)[::2]
        sperm_s = np.repeat(sperm, 2)[::2]
        ind32, sperm32 = ind.astype(np.float32), sperm.astype(np.float32)
        out_i, out_s = np.empty_like(ind), np.empty_like(sperm)

        def copy():
            np.copyto(out_i, ind)
            np.copyto(out_s, sperm)

        try:
            cells = [per_call_us(lambda: session.set_state(ind, sperm, 5)),
                     per_call_us(lambda: session.set_state(ind_s, sperm_s, 5)),
                     per_call_us(lambda: session.set_state(ind32, sperm32, 5)),
                     per_call_us(copy)]
        except (AttributeError, TypeError, ValueError) as e:  # an older module
            print(f"{f'{A} x {Z}':>17} {ind.size + sperm.size:>7}  skipped: {e}")
            continue
        target = SET_STATE_TARGET_US.get(Z)
        mark = "-" if target is None else f"<= {target:g}"
        print(f"{f'{A} x {Z}':>17} {ind.size + sperm.size:>7} " +
              " ".join(f"{c:>9.2f}" for c in cells) + f" {mark:>9}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--save-states", metavar="FILE")
    parser.add_argument("--load-states", metavar="FILE")
    parser.add_argument("--save-rates", metavar="FILE")
    parser.add_argument("--baseline-rates", metavar="FILE")
    args = parser.parse_args()
    states = all_states(args.load_states)
    if args.save_states:
        save_states(args.save_states, states)
    baseline = None
    if args.baseline_rates:
        with open(args.baseline_rates) as f:
            baseline = json.load(f)
    rates = comparison_table(states, baseline)
    if args.save_rates:
        with open(args.save_rates, "w") as f:
            json.dump(rates, f, indent=1)
    set_state_table(states)


if __name__ == "__main__":
    main()

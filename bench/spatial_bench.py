"""Scaling of HeterogeneousSpatialEngineSession.run_tick() over pool workers.

For D demes (64, 1024, 4096) of two model sizes (age classes x genotypes:
4 x 3 and 8 x 10, one locus with 2 and 4 alleles) in expected and integer
sampling mode, each configuration is timed in a fresh subprocess per worker
count (VESSA_NUM_THREADS = 1, 2, 4, 8). Demes differ in carrying capacity, so
their costs differ too; every deme sends 10 % of each class to its two ring
neighbours.

Every configuration ticks from a fixed state: batches of BATCH ticks, each
restarted from one checkpoint taken after a warm-up tick (restore untimed);
a time is the median of REPEATS repeats.

The table gives nanoseconds per deme-tick, the parallel efficiency
t(1) / (w * t(w)) (at 8 workers set against its target at 4 x 3), the share
of the tick spent in migration (the same
session with all rates zero skips the migration stage; the share is
1 - t(no migration) / t(with migration)), and whether the final states are
byte-identical across worker counts (a hash of the stacked state after a
fixed number of ticks).

Timings are wall-clock on whatever machine runs this, which may be shared
with other work; nothing is asserted.
"""
import hashlib
import itertools
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

DEMES = [64, 1024, 4096]
SIZES = [(4, 2), (8, 4)]  # (age classes, alleles): Z = 3 and Z = 10
MODES = [("expected", False), ("integer", True)]
WORKERS = [1, 2, 4, 8]
MIN_SECONDS = 0.3  # per configuration, over all repeats
MIN_TICKS = 1      # per repeat
REPEATS = 3
BATCH = 1
EFFICIENCY_TARGET = 0.65  # at 8 workers, 4 x 3
HASH_TICKS = 3
GENETICS = ["viability_fitness", "fecundity_fitness", "sexual_selection_fitness",
            "zygote_viability_fitness", "offspring_tensor", "meiosis_map",
            "female_ztype_compatibility", "male_ztype_compatibility"]


def make_session(core, D, A, n_alleles, stochastic, migrate, seed=1):
    from bench import single_locus_model  # the population bench's model, over D demes

    Z = n_alleles * (n_alleles + 1) // 2
    indptr = np.arange(0, 2 * D + 1, 2, dtype=np.int64)
    dest = np.empty(2 * D, dtype=np.int64)
    dest[0::2] = (np.arange(D) + 1) % D
    dest[1::2] = (np.arange(D) - 1) % D
    weights = np.full(2 * D, 0.5)
    initial = np.zeros((2, A, Z))
    initial[:, 1:, :] = 1000.0 / Z
    bp, params, _, Z = single_locus_model(
        A, n_alleles, initial,
        dict(stochastic=stochastic, n_demes=D, migration_indptr=indptr, migration_dest_idx=dest,
             migration_weights=weights))
    columns = {
        "carrying_capacity": np.linspace(2000.0, 40000.0, D),
        "eggs_per_female": np.full(D, 10.0),
        "sex_ratio": np.full(D, 0.5),
        "sperm_displacement_rate": np.full(D, 0.1),
        "low_density_growth_rate": np.full(D, 2.0),
        "growth_mode": np.ones(D, dtype=np.int64),
        "survival_rates": np.full(D * 2 * A, 0.8),
        "mating_rates": np.ones(D * 2 * A),
        "reproduction_rates": np.tile([0.0] + [1.0] * (A - 1), D),
        "fertility": np.tile([0.0] + [1.0] * (A - 1), D),
        "competition_weights": np.ones(D * A),
        "migration_rate": np.full(D * 2 * A, 0.1 if migrate else 0.0),
    }
    bank = [{name: getattr(params, name) for name in GENETICS}]
    ind = np.broadcast_to(initial, (D, 2, A, Z)).copy()
    sperm = np.zeros((D, A, Z, Z))
    return core.HeterogeneousSpatialEngineSession(bp, columns, bank, np.zeros(D, dtype=np.int64),
                                                  ind, sperm, 0, seed=seed)


def time_ticks(session):
    """Median over REPEATS of the seconds per tick, every batch of BATCH
    ticks restarted from one checkpoint (state, streams and ecology), the
    restore left out of the timing."""
    session.run_tick()  # warm-up: the pool starts, buffers grow
    tick = session.capture_checkpoint()
    per_tick = []
    for _ in range(REPEATS):
        timed, ticks = 0.0, 0
        while ticks < MIN_TICKS or timed < MIN_SECONDS / REPEATS:
            session.restore_from_checkpoint(tick)
            start = time.perf_counter()
            for _ in range(BATCH):
                session.run_tick()
            timed += time.perf_counter() - start
            ticks += BATCH
        per_tick.append(timed / ticks)
    return statistics.median(per_tick)


def worker():
    """Runs in a subprocess with VESSA_NUM_THREADS set; prints JSON lines."""
    import _vessa_core as core

    for D, (A, alleles), (mode, stochastic) in itertools.product(DEMES, SIZES, MODES):
        s = make_session(core, D, A, alleles, stochastic, migrate=True)
        for _ in range(HASH_TICKS):
            s.run_tick()
        _, ind, sperm = s.state_snapshot()
        digest = hashlib.sha256(ind.tobytes() + sperm.tobytes()).hexdigest()[:16]
        with_mig = time_ticks(s)
        without = time_ticks(make_session(core, D, A, alleles, stochastic, migrate=False))
        print(json.dumps(dict(D=D, A=A, alleles=alleles, mode=mode, with_mig=with_mig,
                              without=without, digest=digest)), flush=True)


def main():
    import _vessa_core as core

    if not hasattr(core, "HeterogeneousSpatialEngineSession"):
        print("worker scaling skipped: this module has no HeterogeneousSpatialEngineSession")
        return
    results = {}
    for w in WORKERS:
        env = dict(os.environ, VESSA_NUM_THREADS=str(w))
        done = subprocess.run([sys.executable, __file__, "--worker"], env=env,
                              capture_output=True, text=True, check=True)
        for line in done.stdout.splitlines():
            r = json.loads(line)
            results[(r["D"], r["A"], r["alleles"], r["mode"], w)] = r
    print(f"{'D':>5} {'A x Z':>6} {'mode':>9} | " +
          " | ".join(f"w={w}: ns/deme-tick  eff" for w in WORKERS) +
          f" | eff(8) target | migration share (w=1, w=8) | identical")
    for D, (A, alleles), (mode, _) in itertools.product(DEMES, SIZES, MODES):
        Z = alleles * (alleles + 1) // 2
        rows = [results[(D, A, alleles, mode, w)] for w in WORKERS]
        t1 = rows[0]["with_mig"]
        cells = []
        for w, r in zip(WORKERS, rows):
            ns = r["with_mig"] / D * 1e9
            cells.append(f"{ns:>16.0f} {t1 / (w * r['with_mig']):>4.2f}")
        share = [1.0 - r["without"] / r["with_mig"] for r in (rows[0], rows[-1])]
        same = "yes" if len({r["digest"] for r in rows}) == 1 else "NO"
        target = f">= {EFFICIENCY_TARGET:.2f}" if (A, Z) == (4, 3) and 8 in WORKERS else "-"
        print(f"{D:>5} {f'{A}x{Z}':>6} {mode:>9} | " + " | ".join(cells) +
              f" | {target:>13} | {share[0]:>9.1%} {share[1]:>9.1%}      | {same}")


if __name__ == "__main__":
    if "--worker" in sys.argv:
        worker()
    else:
        main()

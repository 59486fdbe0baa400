"""Throughput of EngineSession.tick() and run(), the memory of recorded
history, the cost of a trivial method call, and the generations per second
of DiscreteEngineSession.

Sessions of growing size (age classes x genotypes: 4 x 3, 8 x 10, 16 x 36,
the genotypes of one locus with 2, 4 and 8 alleles) are ticked in each
sampling mode; the table gives ticks per second and nanoseconds per
genotype cell (one sex, age and genotype count) per tick.

The run table sets the ticks per second of run(n, 1) and run(n, 10) against
tick(): without a bound history (the rows come back as one array per call),
and with a bound raw history of max_rows 1000 (a row and a checkpoint per
tick, the oldest evicted). The memory table gives the heap that a run of
10,000 recorded rows leaves allocated, against the raw payload of the rows
(width x 8 bytes each). The callback table sets the tick rate with one no-op
Python callback at the `first` boundary, plain or transactional, against the
hook-free tick, with the cost of the callback per tick. Then the per-call
time of current_tick() is set against a C built-in method call.

The discrete-generation table gives generations per second of tick(False)
(the lifecycle tick, integer draws), tick(True) and run(n, 0, True) (the
fused Wright-Fisher tick, speed mode 1) for the same three genotype counts,
and sets the run's time per generation against one vectorised NumPy
Wright-Fisher generation of the same model (expected offspring by einsum
over the offspring tensor, then one multinomial over the 2Z classes).

Timings are wall-clock on whatever machine runs this; nothing is asserted.
"""
import ctypes
import gc
import itertools
import time
import timeit
import types

import numpy as np

import _vessa_core as core

SIZES = [(4, 2), (8, 4), (16, 8)]  # (age classes, alleles)
MODES = [("expected", False, False), ("integer", True, False), ("continuous", True, True)]
MIN_SECONDS = 0.25


def locus_tables(n_alleles):
    """Meiosis and offspring tensor of one diploid locus with n alleles."""
    genotypes = list(itertools.combinations_with_replacement(range(n_alleles), 2))
    Z = len(genotypes)
    index = {g: i for i, g in enumerate(genotypes)}
    meiosis = np.zeros((2, Z, n_alleles))
    for z, (i, j) in enumerate(genotypes):
        meiosis[:, z, i] += 0.5
        meiosis[:, z, j] += 0.5
    fusion = np.zeros((n_alleles, n_alleles, Z))
    for i in range(n_alleles):
        for j in range(n_alleles):
            fusion[i, j, index[(min(i, j), max(i, j))]] = 1.0
    return meiosis, core.compute_offspring_tensor(meiosis, fusion), Z


def single_locus_model(n_ages, n_alleles, initial, bp_attrs=(), params_attrs=()):
    """Blueprint and Params namespaces of one diploid locus with n alleles:
    adults from age 1, survival 0.8, ten eggs per female, logistic growth.
    ``bp_attrs`` and ``params_attrs`` replace attributes."""
    meiosis, offspring, Z = locus_tables(n_alleles)
    A = n_ages
    bp = types.SimpleNamespace(
        adult_ages=np.arange(1, A, dtype=np.int64), n_sexes=2, n_ages=A, n_ztypes=Z,
        n_gtypes=n_alleles, n_glabs=1, new_adult_age=1, stochastic=False,
        continuous_sampling=False, fixed_egg_count=False, has_sex_chromosomes=False,
        discrete_generation=False, extreme_speed_mode=0, ztype_names=[f"z{i}" for i in range(Z)],
        gtype_names=[f"g{i}" for i in range(n_alleles)],
        female_only_by_sex_chrom=np.zeros(Z, dtype=np.bool_),
        male_only_by_sex_chrom=np.zeros(Z, dtype=np.bool_), initial_individual_count=initial,
        initial_sperm_storage=np.zeros(0), n_demes=1,
        migration_indptr=np.zeros(0, dtype=np.int64),
        migration_dest_idx=np.zeros(0, dtype=np.int64), migration_weights=np.zeros(0))
    params = types.SimpleNamespace(
        survival_rates=np.full((2, A), 0.8), mating_rates=np.ones((2, A)),
        reproduction_rates=np.array([0.0] + [1.0] * (A - 1)),
        fertility=np.array([0.0] + [1.0] * (A - 1)), competition_weights=np.ones(A),
        equilibrium_distribution=np.zeros(0), carrying_capacity=20000.0, eggs_per_female=10.0,
        sex_ratio=0.5, sperm_displacement_rate=0.1, low_density_growth_rate=2.0, growth_mode=1,
        external_expected_eggs=-1.0, migration_rate=np.zeros(0), custom_slots={},
        viability_fitness=np.ones((2, A, Z)), fecundity_fitness=np.ones((2, Z)),
        sexual_selection_fitness=np.ones((Z, Z)), zygote_viability_fitness=np.ones((2, Z)),
        offspring_tensor=offspring, meiosis_map=meiosis, female_ztype_compatibility=np.ones(Z),
        male_ztype_compatibility=np.ones(Z))
    for key, value in dict(bp_attrs).items():
        setattr(bp, key, value)
    for key, value in dict(params_attrs).items():
        setattr(params, key, value)
    return bp, params, offspring, Z


def make_session(n_ages, n_alleles, stochastic, continuous, seed=1):
    Z = n_alleles * (n_alleles + 1) // 2
    initial = np.zeros((2, n_ages, Z))
    initial[:, 1:, :] = 1000.0 / Z
    bp, params, _, Z = single_locus_model(
        n_ages, n_alleles, initial, dict(stochastic=stochastic, continuous_sampling=continuous))
    return core.EngineSession(bp, params, seed=seed), Z


def ticks_per_second(session):
    tick = session.tick
    for _ in range(3):  # warm up: fill the age classes
        tick(0)
    n, start = 0, time.perf_counter()
    while True:
        for _ in range(10):
            tick(0)
        n += 10
        elapsed = time.perf_counter() - start
        if elapsed >= MIN_SECONDS:
            return n / elapsed


def per_call_ns(fn, number=200_000, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e9


def run_rate(session, interval, target_seconds=MIN_SECONDS):
    """Ticks per second of run(n, interval), n sized to take ~1/20 of the budget."""
    start = time.perf_counter()
    session.run(3, interval)  # warm up and estimate
    estimate = 3 / max(time.perf_counter() - start, 1e-9)
    n = max(5, int(estimate * target_seconds / 20))
    done, start = 0, time.perf_counter()
    while True:
        final_tick = session.current_tick()
        tick, _, _ = session.run(n, interval)
        done += tick - final_tick
        elapsed = time.perf_counter() - start
        if elapsed >= target_seconds:
            return done / elapsed


def bound_raw(session, Z, n_ages, max_rows=None):
    history = core.HistoryStore(1 + 2 * n_ages * Z + n_ages * Z * Z, (1, 2, n_ages, Z), True,
                                max_rows)
    session.bind_history(history)
    return history


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def heap_meter():
    """Bytes in use on the C heap (glibc's mallinfo2), or None elsewhere."""
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallinfo2.restype = _MallInfo2
    except (OSError, AttributeError):
        return None

    def in_use():
        gc.collect()
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd
    return in_use


def memory_table(rows=10_000):
    meter = heap_meter()
    print()
    print(f"heap left allocated by a run of {rows:,} recorded rows")
    if meter is None:
        print("  (needs glibc's mallinfo2; skipped)")
        return
    header = (f"{'ages x genotypes':>17} {'width':>6} {'kept':>34} {'MB':>8} "
              f"{'bytes/row':>10} {'x payload':>10}")
    print(header)
    print("-" * len(header))
    for n_ages, n_alleles in SIZES[:2]:
        _, _, Z = locus_tables(n_alleles)
        width = 1 + 2 * n_ages * Z + n_ages * Z * Z
        payload = rows * width * 8

        def measure(label, setup):
            session, _ = make_session(n_ages, n_alleles, False, False)
            before = meter()
            kept = setup(session)
            del session  # only what `setup` kept stays alive
            used = meter() - before
            print(f"{f'{n_ages} x {Z}':>17} {width:>6} {label:>34} {used / 1e6:>8.2f} "
                  f"{used / rows:>10.0f} {used / payload:>10.2f}")
            del kept

        measure("returned array (no history bound)",
                lambda s: s.run(rows - 1, 1)[1])

        def bound(s, keep_session):
            h = bound_raw(s, Z, n_ages)
            s.run(rows - 1, 1)
            return (h, s) if keep_session else h  # the session owns the checkpoints

        measure("bound raw history + checkpoints", lambda s: bound(s, True))
        measure("bound raw history alone", lambda s: bound(s, False))

        def observed(s):
            h = core.HistoryStore(1 + 2 * n_ages, (1, 2, n_ages, Z), False)
            h.configure_observation(np.ones(2 * n_ages * Z), [0], False, False)
            s.bind_history(h)
            s.run(rows - 1, 1)
            return h, s

        measure("bound observation history", observed)


def noop_plain(counts, sperm, tick, deme):
    return 0


def noop_transactional(counts, sperm, tick, deme, txn):
    return 0


noop_transactional.__vessa_transaction__ = True


def callback_table():
    print()
    print("cost of one no-op Python callback per tick (expected mode)")
    header = (f"{'ages x genotypes':>17} {'hook-free':>11} {'plain':>11} {'us/tick':>8} "
              f"{'transactional':>14} {'us/tick':>8}")
    print(header)
    print("-" * len(header))
    for n_ages, n_alleles in SIZES:
        rates = []
        for callback in (None, noop_plain, noop_transactional):
            session, Z = make_session(n_ages, n_alleles, False, False)
            if callback:
                session.set_python_callbacks([callback], [], [])
            rates.append(ticks_per_second(session))
        base, plain, txn = rates
        cost = lambda rate: (1.0 / rate - 1.0 / base) * 1e6  # noqa: E731
        print(f"{f'{n_ages} x {Z}':>17} {base:>11.0f} {plain:>11.0f} {cost(plain):>8.2f} "
              f"{txn:>14.0f} {cost(txn):>8.2f}")


def make_discrete_session(n_alleles, seed=1):
    """Two age classes, one locus of n alleles, 1000 adults spread evenly;
    carrying capacity 2000 for the newborns, survival 0.8."""
    Z = n_alleles * (n_alleles + 1) // 2
    initial = np.zeros((2, 2, Z))
    initial[:, 1, :] = 1000.0 / Z
    bp, params, offspring, Z = single_locus_model(
        2, n_alleles, initial,
        dict(stochastic=True, discrete_generation=True, extreme_speed_mode=1),
        dict(survival_rates=np.array([[0.8, 1.0], [0.8, 1.0]]), carrying_capacity=2000.0,
             sperm_displacement_rate=0.0))
    return core.DiscreteEngineSession(bp, params, seed=seed), offspring.reshape(Z, Z, Z), Z


def numpy_wright_fisher(offspring, fa, ma, rng, eggs=10.0, capacity=2000.0, survival=0.8):
    """One generation of the same model in vectorised NumPy."""
    Z = len(fa)
    pairs = np.outer(fa, ma / ma.sum())  # mothers x fathers, every rate 1
    x = np.einsum("fm,fmc->c", pairs, offspring) * eggs
    females, males = 0.5 * x, 0.5 * x
    g = min(capacity / (females.sum() + males.sum()), 1.0)
    classes = np.concatenate([females, males]) * (g * survival)
    total = classes.sum()
    drawn = rng.multinomial(int(np.floor(total + 0.5)), classes / total)
    return drawn[:Z].astype(np.float64), drawn[Z:].astype(np.float64)


def generations_per_second(step):
    for _ in range(3):
        step()
    n, start = 0, time.perf_counter()
    while True:
        for _ in range(10):
            step()
        n += 10
        elapsed = time.perf_counter() - start
        if elapsed >= MIN_SECONDS:
            return n / elapsed


def discrete_table():
    print()
    print("DiscreteEngineSession generations/s (run: x NumPy = NumPy time / run time per generation)")
    header = (f"{'genotypes':>10} {'tick(False)':>12} {'tick(True)':>12} {'run(n, 0, True)':>16} "
              f"{'NumPy WF':>10} {'x NumPy':>8}")
    print(header)
    print("-" * len(header))
    for _, n_alleles in SIZES:
        session, offspring, Z = make_discrete_session(n_alleles)
        lifecycle = generations_per_second(lambda: session.tick(False))
        session, _, _ = make_discrete_session(n_alleles)
        fused = generations_per_second(lambda: session.tick(True))
        session, _, _ = make_discrete_session(n_alleles)
        n = 200
        run = generations_per_second(lambda: session.run(n, 0, True)) * n
        rng = np.random.default_rng(1)
        state = [np.full(Z, 1000.0 / Z), np.full(Z, 1000.0 / Z)]

        def numpy_step():
            state[0], state[1] = numpy_wright_fisher(offspring, state[0], state[1], rng)
        numpy_rate = generations_per_second(numpy_step)
        print(f"{Z:>10} {lifecycle:>12.0f} {fused:>12.0f} {run:>16.0f} {numpy_rate:>10.0f} "
              f"{run / numpy_rate:>8.1f}")


def main():
    print("EngineSession.tick() throughput")
    header = f"{'ages x genotypes':>17} {'cells':>6} {'mode':>11} {'ticks/s':>11} {'ns/cell/tick':>13}"
    print(header)
    print("-" * len(header))
    tick_rates = {}
    for n_ages, n_alleles in SIZES:
        for name, stochastic, continuous in MODES:
            session, Z = make_session(n_ages, n_alleles, stochastic, continuous)
            rate = ticks_per_second(session)
            tick_rates[n_ages, n_alleles, name] = rate
            cells = 2 * n_ages * Z
            print(f"{f'{n_ages} x {Z}':>17} {cells:>6} {name:>11} {rate:>11.0f} "
                  f"{1e9 / rate / cells:>13.1f}")

    print()
    print("EngineSession.run() throughput, ticks/s (x tick(): relative to tick() calls)")
    header = (f"{'ages x genotypes':>17} {'mode':>11} {'tick()':>10} {'run(n, 1)':>16} "
              f"{'run(n, 10)':>16} {'bound run(n, 1)':>16}")
    print(header)
    print("-" * len(header))
    for n_ages, n_alleles in SIZES:
        for name, stochastic, continuous in MODES[:2]:
            base = tick_rates[n_ages, n_alleles, name]
            cells = []
            for interval, bound in [(1, False), (10, False), (1, True)]:
                session, Z = make_session(n_ages, n_alleles, stochastic, continuous)
                for _ in range(3):
                    session.tick(0)
                if bound:
                    bound_raw(session, Z, n_ages, max_rows=1000)
                rate = run_rate(session, interval)
                cells.append(f"{rate:>9.0f} ({rate / base:4.2f})")
            _, _, Z = locus_tables(n_alleles)
            print(f"{f'{n_ages} x {Z}':>17} {name:>11} {base:>10.0f} " + " ".join(
                f"{c:>16}" for c in cells))

    memory_table()
    callback_table()
    discrete_table()

    session, _ = make_session(4, 2, False, False)
    value = 123456789
    rows = [
        ("session.current_tick()", per_call_ns(session.current_tick)),
        ("int.bit_length() (C built-in)", per_call_ns(value.bit_length)),
    ]
    print()
    print("per-call overhead of a trivial method")
    header = f"{'call':>30} {'ns/call':>9}"
    print(header)
    print("-" * len(header))
    for label, ns in rows:
        print(f"{label:>30} {ns:>9.1f}")
    print(f"{'difference':>30} {rows[0][1] - rows[1][1]:>9.1f}")


if __name__ == "__main__":
    main()

"""A seed-and-parameter sweep on many cores, or many machines.

Sessions are not shared between processes: each task is a few plain numbers
(seed, carrying capacity, ...), the worker builds its session from plain
contract objects, runs it, and sends back only NumPy arrays and numbers. Every
draw comes from the session's own seeded streams, so a task gives the same
bits wherever it runs; the sweep over a process pool equals the serial loop.

    python examples/sweep.py                       # ProcessPoolExecutor, all cores
    python examples/sweep.py --workers 4 --start-method spawn
    python examples/sweep.py --dask                # dask.distributed LocalCluster
    python examples/sweep.py --dask tcp://scheduler:8786

The Dask path needs ``pip install "dask[distributed]"`` (an optional
dependency of this example only); the workers must be able to import this
file and ``_vessa_core``.
"""
import argparse
import concurrent.futures
import multiprocessing
import sys
import time
import types

import numpy as np

import _vessa_core as core

N_AGES, N_ZTYPES = 3, 2


def blueprint(stochastic=True, n_demes=1, graph=None):
    """A plain Blueprint contract object: 3 ages, genotypes WW and WD."""
    A, Z = N_AGES, N_ZTYPES
    counts = np.zeros((2, A, Z))
    counts[:, :, 0], counts[:, :, 1] = 100.0, 10.0
    indptr, dest, weights = graph if graph is not None else (
        np.zeros(n_demes + 1, dtype=np.int64), np.zeros(0, dtype=np.int64), np.zeros(0))
    return types.SimpleNamespace(
        adult_ages=np.arange(1, A, dtype=np.int64), n_sexes=2, n_ages=A, n_ztypes=Z, n_gtypes=2,
        n_glabs=1, new_adult_age=1, stochastic=stochastic, continuous_sampling=False,
        fixed_egg_count=False, has_sex_chromosomes=False, discrete_generation=False,
        extreme_speed_mode=0, ztype_names=["WW", "WD"], gtype_names=["W", "D"],
        female_only_by_sex_chrom=np.zeros(Z, dtype=bool),
        male_only_by_sex_chrom=np.zeros(Z, dtype=bool), initial_individual_count=counts,
        initial_sperm_storage=np.zeros(0), n_demes=n_demes, migration_indptr=indptr,
        migration_dest_idx=dest, migration_weights=weights)


def params(carrying_capacity=1000.0, eggs_per_female=50.0):
    """A plain Params contract object. WD carriers transmit the driving allele
    D to 3 of 4 gametes; with two genotypes every zygote carrying D is WD."""
    A, Z = N_AGES, N_ZTYPES
    meiosis = np.array([[[1.0, 0.0], [0.25, 0.75]]] * 2)  # (sex, genotype, gamete)
    fusion = np.zeros((2, 2, Z))                          # (gamete, gamete, zygote)
    fusion[0, 0, 0] = 1.0
    fusion[0, 1, 1] = fusion[1, 0, 1] = fusion[1, 1, 1] = 1.0
    offspring = core.compute_offspring_tensor(meiosis, fusion)
    return types.SimpleNamespace(
        survival_rates=np.full((2, A), 0.9), mating_rates=np.ones((2, A)),
        reproduction_rates=np.array([0.0, 1.0, 1.0]), fertility=np.array([0.0, 1.0, 1.0]),
        competition_weights=np.ones(A), equilibrium_distribution=np.zeros(0),
        carrying_capacity=carrying_capacity, eggs_per_female=eggs_per_female, sex_ratio=0.5,
        sperm_displacement_rate=0.05, low_density_growth_rate=2.0, growth_mode=1,
        external_expected_eggs=-1.0, migration_rate=np.zeros(0), custom_slots={},
        viability_fitness=np.ones((2, A, Z)), fecundity_fitness=np.ones((2, Z)),
        sexual_selection_fitness=np.ones((Z, Z)), zygote_viability_fitness=np.ones((2, Z)),
        offspring_tensor=offspring, meiosis_map=meiosis,
        female_ztype_compatibility=np.ones(Z), male_ztype_compatibility=np.ones(Z))


def simulate(task):
    """One age-structured run: (seed, carrying_capacity, n_ticks) -> results."""
    seed, carrying_capacity, n_ticks = task
    s = core.EngineSession(blueprint(), params(carrying_capacity), seed=seed)
    final_tick, history, _ = s.run(n_ticks, 10)
    _, ind, sperm, words, _ = s.snapshot_state()
    return {"task": task, "final_tick": final_tick, "history": history, "counts": ind,
            "sperm": sperm, "rng_words": words}


def simulate_spatial(task):
    """One spatial run of a ring of demes on the thread pool:
    (seed, carrying_capacity, n_ticks, n_demes) -> results."""
    seed, carrying_capacity, n_ticks, n_demes = task
    indptr = np.arange(n_demes + 1, dtype=np.int64)
    dest = (np.arange(n_demes, dtype=np.int64) + 1) % n_demes
    bp = blueprint(n_demes=n_demes, graph=(indptr, dest, np.ones(n_demes)))
    p = params(carrying_capacity)
    columns = {name: np.full(n_demes, float(getattr(p, name))) for name in (
        "carrying_capacity", "eggs_per_female", "sex_ratio", "sperm_displacement_rate",
        "low_density_growth_rate", "external_expected_eggs")}
    columns["growth_mode"] = np.full(n_demes, 1, dtype=np.int64)
    for name in ("survival_rates", "mating_rates", "reproduction_rates", "fertility",
                 "competition_weights"):
        columns[name] = np.tile(np.asarray(getattr(p, name), dtype=np.float64).ravel(), n_demes)
    columns["migration_rate"] = np.full(n_demes * 2 * N_AGES, 0.05)
    genetics = {name: np.asarray(getattr(p, name), dtype=np.float64) for name in (
        "viability_fitness", "fecundity_fitness", "sexual_selection_fitness",
        "zygote_viability_fitness", "offspring_tensor", "meiosis_map",
        "female_ztype_compatibility", "male_ztype_compatibility")}
    ind = np.stack([bp.initial_individual_count] * n_demes)
    s = core.HeterogeneousSpatialEngineSession(
        bp, columns, [genetics], np.zeros(n_demes, dtype=np.int64), ind,
        np.zeros((n_demes, N_AGES, N_ZTYPES, N_ZTYPES)), 0, seed=seed)
    for _ in range(n_ticks):
        s.run_tick()
    tick, ind, sperm = s.state_snapshot()
    return {"task": task, "final_tick": tick, "counts": ind, "sperm": sperm}


def grid(seeds, capacities, n_ticks=200):
    return [(seed, k, n_ticks) for k in capacities for seed in seeds]


def sweep_serial(tasks, fn=simulate):
    return [fn(t) for t in tasks]


def sweep_pool(tasks, fn=simulate, max_workers=None, start_method=None):
    """The same sweep on a ProcessPoolExecutor; results come back in task order."""
    context = multiprocessing.get_context(start_method) if start_method else None
    with concurrent.futures.ProcessPoolExecutor(max_workers=max_workers,
                                                mp_context=context) as pool:
        return list(pool.map(fn, tasks))


def sweep_dask(tasks, fn=simulate, address=None):
    """The same sweep on a Dask cluster: a LocalCluster unless a scheduler
    address is given. Needs the optional ``dask[distributed]``."""
    from dask.distributed import Client, LocalCluster

    if address:
        with Client(address) as client:
            return client.gather(client.map(fn, tasks, pure=False))
    with LocalCluster(processes=True) as cluster, Client(cluster) as client:
        return client.gather(client.map(fn, tasks, pure=False))


def dask_available():
    """Whether dask.distributed can be imported (checked before any work)."""
    try:
        import dask.distributed  # noqa: F401
    except ImportError:
        return False
    return True


def same(a, b):
    """Bit-for-bit equality of two result lists."""
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if x.keys() != y.keys():
            return False
        for k in x:
            u, v = x[k], y[k]
            if isinstance(u, np.ndarray):
                if u.shape != v.shape or u.tobytes() != v.tobytes():
                    return False
            elif u != v:
                return False
    return True


def main(argv=None):
    ap = argparse.ArgumentParser(description="seed-and-parameter sweep of _vessa_core sessions")
    ap.add_argument("--workers", type=int, default=None)
    ap.add_argument("--start-method", choices=multiprocessing.get_all_start_methods())
    ap.add_argument("--seeds", type=int, default=8)
    ap.add_argument("--ticks", type=int, default=200)
    ap.add_argument("--dask", nargs="?", const="", default=None, metavar="ADDRESS",
                    help="run on dask.distributed (a LocalCluster, or the scheduler at ADDRESS)")
    args = ap.parse_args(argv)
    if args.dask is not None and not dask_available():
        print('--dask needs Dask: pip install "dask[distributed]"', file=sys.stderr)
        return 2

    tasks = grid(range(args.seeds), [500.0, 1000.0, 2000.0], args.ticks)
    t = time.perf_counter()
    serial = sweep_serial(tasks)
    t_serial = time.perf_counter() - t
    t = time.perf_counter()
    if args.dask is not None:
        parallel, how = sweep_dask(tasks, address=args.dask or None), "dask"
    else:
        parallel = sweep_pool(tasks, max_workers=args.workers, start_method=args.start_method)
        how = f"process pool ({args.start_method or 'default'} start)"
    t_parallel = time.perf_counter() - t

    print(f"{'K':>8} {'seed':>5} {'final N':>10} {'WD share':>9}")
    for r in parallel:
        counts = r["counts"].reshape(2, N_AGES, N_ZTYPES)
        total = counts.sum()
        carriers = counts[:, :, 1].sum() / total if total else 0.0
        print(f"{r['task'][1]:>8.0f} {r['task'][0]:>5} {total:>10.1f} {carriers:>9.3f}")
    ok = same(serial, parallel)
    print(f"{len(tasks)} tasks: serial {t_serial:.2f}s, {how} {t_parallel:.2f}s, "
          f"identical to the serial loop: {ok}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

"""A small example: one locus with two alleles A and a.

First the Mendelian offspring tensor of the three genotypes, then an
age-structured population of those genotypes advanced tick by tick. Zygotes
carrying allele a survive better, so a spreads while the carrying capacity
caps the newborns.

Then a real scenario through EngineSession.run(): a wild-type population
(all AA) receives a release of aa males at tick 5, scheduled by a hook
program; the run records every fifth boundary into a bound HistoryStore, and
the table follows the frequency of allele a, once with expected values and
once with seeded random draws. A checkpoint of the random run is restored and
the rest of the run repeated, which reproduces it bit for bit.

Then the same release made by a Python callback instead of the compiled hook
(a plain callback receives copies of the counts and writes them back), and a
transactional callback that halves the carrying capacity through its
HookTransaction at tick 20.

Last, Wright-Fisher drift through DiscreteEngineSession.run(..., wf=True):
the same locus without selection in a population of 200 adults, whose
allele frequency stays put in expected values and drifts under seeded draws.

And a spatial run through HeterogeneousSpatialEngineSession: a ring of demes
of the wild-type population, aa adults released into deme 0 only; migration
to the neighbours on the ring carries allele a around it, shown as its
frequency per deme over time.
"""
import types

import numpy as np

import _vessa_core as core

NAMES = ["AA", "Aa", "aa"]
A_AGES, Z, G = 4, 3, 2  # age classes 0..3 (adults from age 1), genotypes, gametes

# ---------------------------------------------------------------------------
# The offspring tensor

# Each genotype's gametes (A, a), the same for eggs and sperm.
per_genotype = np.array([[1.0, 0.0], [0.5, 0.5], [0.0, 1.0]])
meiosis = np.stack([per_genotype, per_genotype])
# Zygote genotype from an egg gamete and a sperm gamete.
fusion = np.zeros((2, 2, 3))
fusion[0, 0, 0] = 1.0  # A + A -> AA
fusion[0, 1, 1] = 1.0  # A + a -> Aa
fusion[1, 0, 1] = 1.0  # a + A -> Aa
fusion[1, 1, 2] = 1.0  # a + a -> aa
offspring = core.compute_offspring_tensor(meiosis, fusion).reshape(Z, Z, Z)

print("offspring shares (mother x father -> AA, Aa, aa)")
for m, f in [(0, 0), (0, 2), (1, 1)]:
    shares = "  ".join(f"{x:.2f}" for x in offspring[m, f])
    print(f"  {NAMES[m]} x {NAMES[f]}: {shares}")

# ---------------------------------------------------------------------------
# An age-structured population

# Adults of age 1: mostly AA, some aa, in both sexes.
initial = np.zeros((2, A_AGES, Z))
initial[:, 1] = [90.0, 0.0, 10.0]


def blueprint(stochastic):
    return types.SimpleNamespace(
        adult_ages=np.arange(1, A_AGES, dtype=np.int64), n_sexes=2, n_ages=A_AGES, n_ztypes=Z,
        n_gtypes=G, n_glabs=1, new_adult_age=1, stochastic=stochastic,
        continuous_sampling=False, fixed_egg_count=False, has_sex_chromosomes=False,
        discrete_generation=False, extreme_speed_mode=0, ztype_names=NAMES,
        gtype_names=["A", "a"], female_only_by_sex_chrom=np.zeros(Z, dtype=np.bool_),
        male_only_by_sex_chrom=np.zeros(Z, dtype=np.bool_), initial_individual_count=initial,
        initial_sperm_storage=np.zeros(0), n_demes=1,
        migration_indptr=np.zeros(0, dtype=np.int64),
        migration_dest_idx=np.zeros(0, dtype=np.int64), migration_weights=np.zeros(0))


params = types.SimpleNamespace(
    # juveniles survive less well than adults; only adults reproduce
    survival_rates=np.array([[0.4, 0.8, 0.8, 0.6], [0.4, 0.8, 0.8, 0.6]]),
    mating_rates=np.ones((2, A_AGES)),
    reproduction_rates=np.array([0.0, 1.0, 1.0, 1.0]),
    fertility=np.array([0.0, 1.0, 1.0, 1.0]),
    competition_weights=np.ones(A_AGES),
    equilibrium_distribution=np.zeros(0),
    carrying_capacity=400.0, eggs_per_female=6.0, sex_ratio=0.5,
    sperm_displacement_rate=0.1, low_density_growth_rate=2.0,
    growth_mode=1,  # newborns are capped at the carrying capacity
    external_expected_eggs=-1.0, migration_rate=np.zeros(0), custom_slots={},
    viability_fitness=np.ones((2, A_AGES, Z)), fecundity_fitness=np.ones((2, Z)),
    sexual_selection_fitness=np.ones((Z, Z)),
    # allele a helps its carriers' zygotes survive, so it spreads
    zygote_viability_fitness=np.array([[0.7, 0.85, 1.0], [0.7, 0.85, 1.0]]),
    offspring_tensor=offspring, meiosis_map=meiosis,
    female_ztype_compatibility=np.ones(Z), male_ztype_compatibility=np.ones(Z))


def show(title, session, n_ticks=5):
    print()
    print(title)
    print("  tick " + "".join(f"{n:>9}" for n in NAMES) + "    total")
    for _ in range(n_ticks + 1):
        tick, ind, _ = session.state_snapshot()
        per_genotype = ind.reshape(2, A_AGES, Z).sum(axis=(0, 1))
        cells = "".join(f"{x:9.1f}" for x in per_genotype)
        print(f"  {tick:4d} {cells} {session.counts()[0]:8.1f}")
        if tick < n_ticks:
            session.tick(0)


show("ticks one at a time (expected values)", core.EngineSession(blueprint(False), params))

# ---------------------------------------------------------------------------
# A release of allele a into a wild-type population, through run()

RELEASE_TICK, RELEASED_MALES = 5, 60.0
N_TICKS, EVERY = 40, 5


def release_program():
    """A hook program of one operation: at the `first` boundary of tick
    RELEASE_TICK, add RELEASED_MALES aa males to age class 1. The columns are
    the compiled CSR form the package builds from its declarative hooks."""
    i64 = lambda values: np.array(values, dtype=np.int64)  # noqa: E731
    f64 = lambda values: np.array(values, dtype=np.float64)  # noqa: E731
    empty, zero_one = i64([]), i64([0, 0])
    return types.SimpleNamespace(
        n_events=4, n_hooks=1, has_set_param=False,
        hook_offsets=i64([0, 1, 1, 1, 1]),  # the one hook belongs to event 0, `first`
        op_offsets=i64([0, 1]), op_types_data=i64([2]),  # operation 2: add
        python_callback_slots=i64([-1]),
        deme_selector_types=i64([0]), deme_selector_offsets=zero_one, deme_selector_data=empty,
        zidx_offsets_data=i64([0, 1]), zidx_data=i64([NAMES.index("aa")]),
        age_offsets_data=i64([0, 1]), age_data=i64([1]),
        sex_masks_data=np.array([False, True]),  # males only
        params_data=f64([RELEASED_MALES]),
        condition_offsets_data=i64([0, 1]), condition_types_data=i64([1]),  # 1: tick ==
        condition_params_data=i64([RELEASE_TICK]),
        sp_param_ids=i64([0]), sp_every=i64([1]), sp_start=i64([0]),
        rpn_offsets=zero_one, rpn_kinds=empty, rpn_payload=empty, sp_literals=f64([]),
        convert_source_z=i64([0]), convert_target_z=i64([0]), convert_offsets=zero_one,
        convert_source_coords=empty, convert_target_coords=empty,
        clear_offsets=zero_one, clear_coords=empty)


def wild_type_session(stochastic, seed=0):
    bp = blueprint(stochastic)
    wild = np.zeros((2, A_AGES, Z))
    wild[:, 1:, 0] = [120.0, 80.0, 40.0]  # adults of ages 1..3, all AA
    bp.initial_individual_count = wild
    session = core.EngineSession(bp, params, seed=seed)
    session.set_hook_program(release_program())
    width = 1 + 2 * A_AGES * Z + A_AGES * Z * Z  # tick, counts, stored sperm
    history = core.HistoryStore(width, (1, 2, A_AGES, Z), True)
    session.bind_history(history)
    return session, history


def allele_a(row):
    """Total and frequency of allele a in one recorded row."""
    per_genotype = row[1:1 + 2 * A_AGES * Z].reshape(2, A_AGES, Z).sum(axis=(0, 1))
    total = per_genotype.sum()
    return total, (per_genotype[1] + 2.0 * per_genotype[2]) / (2.0 * total)


runs = {}
for label, stochastic, seed in [("expected", False, 0), ("random", True, 7)]:
    session, history = wild_type_session(stochastic, seed)
    session.run(N_TICKS, EVERY)  # rows go to the bound history, not the result
    runs[label] = (session, history, history.query())

print()
print(f"release of {RELEASED_MALES:.0f} aa males at tick {RELEASE_TICK}: frequency of allele a")
print("  tick   N expected  q(a) expected   N random  q(a) random")
for row_e, row_r in zip(runs["expected"][2], runs["random"][2]):
    (n_e, q_e), (n_r, q_r) = allele_a(row_e), allele_a(row_r)
    print(f"  {int(row_e[0]):4d} {n_e:12.1f} {q_e:14.3f} {n_r:10.1f} {q_r:12.3f}")

session, history, rows = runs["random"]
tick, _ = session.restore_from_checkpoint(20)  # also cuts the history back to tick 20
session.truncate_checkpoints(20)
session.run(N_TICKS - 20, EVERY)
same = history.query().tobytes() == rows.tobytes()
print(f"\nrandom run restored at tick {tick} and run again: identical rows = {same}")

# ---------------------------------------------------------------------------
# Python callbacks


def release_callback(counts, sperm, tick, deme):
    """A plain callback at the `first` boundary: the same release as the
    compiled hook. It edits its copy of the counts; the engine writes it back."""
    if tick == RELEASE_TICK:
        counts.reshape(2, A_AGES, Z)[1, 1, NAMES.index("aa")] += RELEASED_MALES
    return 0  # continue; any other integer stops the run at this boundary


session, history = wild_type_session(False)
session.clear_hook_program()
session.set_python_callbacks([release_callback], [], [])
session.run(N_TICKS, EVERY)
same = history.query().tobytes() == runs["expected"][2].tobytes()
print(f"\nthe release made by a plain Python callback: rows identical to the hook's = {same}")

LOSS_TICK = 20


def habitat_loss(counts, sperm, tick, deme, txn):
    """A transactional callback: it changes the parameters only through its
    transaction, which the engine commits when the callback returns."""
    if tick == LOSS_TICK:
        txn.apply({"carrying_capacity": txn.get_scalar("carrying_capacity") / 2})
    return 0


habitat_loss.__vessa_transaction__ = True

session, history = wild_type_session(False)
session.set_python_callbacks([habitat_loss], [], [])
session.run(N_TICKS, EVERY)
print(f"habitat loss at tick {LOSS_TICK}: carrying capacity now "
      f"{session.get_scalar('carrying_capacity'):.0f}")
print("  tick   N with loss   N without")
for row_l, row_e in zip(history.query(), runs["expected"][2]):
    print(f"  {int(row_l[0]):4d} {allele_a(row_l)[0]:13.1f} {allele_a(row_e)[0]:11.1f}")


# ---------------------------------------------------------------------------
# Wright-Fisher drift of allele a, through DiscreteEngineSession

WF_GENERATIONS, WF_EVERY = 50, 5


def wright_fisher_session(stochastic, seed=0):
    """Two age classes (newborns, breeding adults), neutral genotypes, 100
    adults of each sex in Hardy-Weinberg proportions at q(a) = 0.5; the
    carrying capacity caps every generation's newborns at 200."""
    bp = blueprint(stochastic)
    bp.n_ages, bp.adult_ages = 2, np.array([1], dtype=np.int64)
    bp.discrete_generation = True
    bp.extreme_speed_mode = 1  # with stochastic: one multinomial per generation
    adults = np.zeros((2, 2, Z))
    adults[:, 1] = [25.0, 50.0, 25.0]
    bp.initial_individual_count = adults
    wf = types.SimpleNamespace(**vars(params))
    wf.survival_rates, wf.mating_rates = np.ones((2, 2)), np.ones((2, 2))
    wf.reproduction_rates, wf.fertility = np.array([0.0, 1.0]), np.array([0.0, 1.0])
    wf.competition_weights = np.ones(2)
    wf.carrying_capacity, wf.eggs_per_female, wf.growth_mode = 200.0, 4.0, 1
    wf.viability_fitness = np.ones((2, 2, Z))
    wf.zygote_viability_fitness = np.ones((2, Z))  # neutral: only drift moves q
    return core.DiscreteEngineSession(bp, wf, seed=seed)


def allele_a_adults(row):
    per_genotype = row[1:].reshape(2, 2, Z)[:, 1].sum(axis=0)
    total = per_genotype.sum()
    q = (per_genotype[1] + 2.0 * per_genotype[2]) / (2.0 * total) if total > 0 else float("nan")
    return total, q


columns = [("expected", wright_fisher_session(False))] + [
    (f"seed {seed}", wright_fisher_session(True, seed)) for seed in (1, 2, 3)]
tables = [session.run(WF_GENERATIONS, WF_EVERY, True)[1] for _, session in columns]
print()
print(f"Wright-Fisher drift of allele a over {WF_GENERATIONS} generations "
      "(adults, speed mode 1 when drawn)")
print("   gen" + "".join(f" {f'N {name}':>11} {f'q {name}':>10}" for name, _ in columns))
for rows in zip(*tables):
    cells = "".join(f" {n:11.1f} {q:10.3f}" for n, q in map(allele_a_adults, rows))
    print(f"  {int(rows[0][0]):4d}{cells}")


# ---------------------------------------------------------------------------
# A ring of demes

RING, RING_TICKS, RING_EVERY = 12, 60, 6
ring_bp = blueprint(False)
ring_bp.n_demes = RING
ring_bp.migration_indptr = np.arange(0, 2 * RING + 1, 2, dtype=np.int64)
ring_bp.migration_dest_idx = np.array([(d + step) % RING for d in range(RING) for step in (1, -1)],
                                      dtype=np.int64)
ring_bp.migration_weights = np.full(2 * RING, 0.5)  # half to each neighbour
columns = {name: np.full(RING, float(getattr(params, name)))
           for name in ("carrying_capacity", "eggs_per_female", "sex_ratio",
                        "sperm_displacement_rate", "low_density_growth_rate")}
columns["growth_mode"] = np.full(RING, int(params.growth_mode), dtype=np.int64)
for name in ("survival_rates", "mating_rates", "reproduction_rates", "fertility",
             "competition_weights"):
    columns[name] = np.tile(np.asarray(getattr(params, name), dtype=np.float64).ravel(), RING)
columns["migration_rate"] = np.full(RING * 2 * A_AGES, 0.05)  # 5 % of every class leaves
genetics = {name: np.asarray(getattr(params, name), dtype=np.float64) for name in (
    "viability_fitness", "fecundity_fitness", "sexual_selection_fitness",
    "zygote_viability_fitness", "offspring_tensor", "meiosis_map",
    "female_ztype_compatibility", "male_ztype_compatibility")}
wild = np.zeros((RING, 2, A_AGES, Z))
wild[:, :, 1, 0] = 100.0
wild[0, :, 1, 2] = 100.0  # the release: aa adults of both sexes in deme 0
ring = core.HeterogeneousSpatialEngineSession(
    ring_bp, columns, [genetics], np.zeros(RING, dtype=np.int64), wild,
    np.zeros((RING, A_AGES, Z, Z)), 0, seed=7)


def allele_a_by_deme(session):
    counts = session.state_snapshot()[1].reshape(RING, 2, A_AGES, Z).sum(axis=(1, 2))
    return (counts[:, 1] + 2.0 * counts[:, 2]) / (2.0 * counts.sum(axis=1))


SHADES = " .:-=+*#%@"
print()
print(f"Allele a around a ring of {RING} demes after a release into deme 0 "
      f"(5 % migration per tick; shade = frequency, 0 to 1)")
print("  tick  " + "".join(f"{d:>3}" for d in range(RING)) + "   q in deme 0 and deme 6")
for tick in range(0, RING_TICKS + 1, RING_EVERY):
    if tick:
        ring.run_steps(RING_EVERY, 0)
    q = allele_a_by_deme(ring)
    shades = "".join(f"  {SHADES[min(int(x * len(SHADES)), len(SHADES) - 1)]}" for x in q)
    print(f"  {ring.current_tick():4d}  {shades}   {q[0]:.3f} {q[RING // 2]:.3f}")

"""A small example: one locus with two alleles A and a.

First the Mendelian offspring tensor of the three genotypes, then an
age-structured population of those genotypes advanced tick by tick, once with
expected values and once with seeded random draws. Zygotes carrying allele a
survive better, so a spreads while the carrying capacity caps the newborns.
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


def show(title, session, n_ticks=10):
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


show("expected values", core.EngineSession(blueprint(False), params))
show("random draws (seed 2024)", core.EngineSession(blueprint(True), params, seed=2024))

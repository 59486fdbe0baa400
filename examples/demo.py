"""A small example: the Mendelian offspring tensor of one locus with two alleles."""
import numpy as np

import _vessa_core as core

# Genotypes AA, Aa, aa; gametes A, a. Each genotype's gametes, females then males.
per_genotype = np.array([[1.0, 0.0], [0.5, 0.5], [0.0, 1.0]])
meiosis = np.stack([per_genotype, per_genotype])
# Zygote genotype from an egg gamete and a sperm gamete.
fusion = np.zeros((2, 2, 3))
fusion[0, 0, 0] = 1.0  # A + A -> AA
fusion[0, 1, 1] = 1.0  # A + a -> Aa
fusion[1, 0, 1] = 1.0  # a + A -> Aa
fusion[1, 1, 2] = 1.0  # a + a -> aa

tensor = core.compute_offspring_tensor(meiosis, fusion).reshape(3, 3, 3)
names = ["AA", "Aa", "aa"]
print("offspring shares (mother x father -> AA, Aa, aa)")
for m, mother in enumerate(names):
    for f, father in enumerate(names):
        shares = "  ".join(f"{x:.2f}" for x in tensor[m, f])
        print(f"  {mother} x {father}: {shares}")

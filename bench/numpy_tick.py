"""The benchmark model's tick written as vectorised NumPy over the whole state.

This is what a skilled user would write instead of the engine: plain array
code, no Python loop over genotypes (only the handful of lifecycle steps run
one after the other). The model is the one `bench.py` builds: one diploid
locus, adults from age 1, every fitness 1, growth mode 1 (the age-0 total is
capped at the carrying capacity), no hooks.

`NumpyTick(...).tick_expected()` follows the engine's expected-mode tick
step by step (mate choice, matings with sperm displacement, eggs over the
offspring tensor, sex split, zygote viability, age-0 regulation, survival
with stored sperm, aging) and agrees with it to rounding. `tick_integer()`
does the same work with NumPy's binomial, Poisson and multinomial draws:
the same distributions and the same number of draws per class, from NumPy's
own generator, so its numbers agree with the engine's only in distribution.
"""
import numpy as np

TOL = 1e-10
ONE = 0.9999999999


class NumpyTick:
    def __init__(self, n_ages, offspring, initial, seed=1, survival=0.8, eggs=10.0,
                 sex_ratio=0.5, displacement=0.1, capacity=20000.0):
        A = n_ages
        Z = initial.shape[-1]
        self.A, self.Z = A, Z
        self.O = np.asarray(offspring, dtype=np.float64).reshape(Z, Z, Z)
        self.F = initial[0].astype(np.float64).copy()
        self.M = initial[1].astype(np.float64).copy()
        self.S = np.zeros((A, Z, Z))
        self.adult = np.arange(1, A)
        self.mating = np.ones((2, A))
        self.reproduction = np.array([0.0] + [1.0] * (A - 1))
        self.fertility = np.array([0.0] + [1.0] * (A - 1))
        self.survival = np.full((2, A), survival)
        self.viability = np.ones((2, A, Z))
        self.fecundity = np.ones((2, Z))
        self.preference = np.ones((Z, Z))
        self.zygote = np.ones((2, Z))
        self.eggs = eggs
        self.sex_ratio = sex_ratio
        self.displacement = displacement
        self.capacity = capacity
        self.rng = np.random.default_rng(seed)

    # -- shared steps ------------------------------------------------------

    def _mate_choice(self):
        ad = self.adult
        avail = (self.M[ad] * self.mating[1, ad, None]).sum(axis=0)
        if avail.sum() == 0.0:
            return None
        P = self.preference * avail[None, :]
        t = P.sum(axis=1)
        keep = np.isfinite(t) & (t > TOL)
        P = np.where(keep[:, None], P / np.where(keep, t, 1.0)[:, None], 0.0)
        return P, keep

    def _age0_factor(self, total):
        return min(self.capacity / total, 1.0) if total > 0.0 else 1.0

    def _age_up(self):
        self.F[1:] = self.F[:-1].copy()
        self.M[1:] = self.M[:-1].copy()
        self.S[1:] = self.S[:-1].copy()
        self.F[0] = 0.0
        self.M[0] = 0.0
        self.S[0] = 0.0

    # -- expected values ---------------------------------------------------

    def tick_expected(self):
        ad = self.adult
        choice = self._mate_choice()
        if choice is not None:
            P, keep = choice
            p = np.clip(self.mating[0, ad], 0.0, 1.0)[:, None]           # (A', 1)
            r = self.displacement * p
            S = self.S[ad]                                                # (A', Z, Z)
            s = S.sum(axis=2)
            virgins = np.maximum(self.F[ad] - s, 0.0)
            displaced = r * s
            cut = (s > TOL) & (displaced > TOL)
            g = np.where(cut, np.minimum(displaced / np.where(s > 0, s, 1.0), 1.0), 0.0)
            S = S - g[..., None] * S
            T = virgins * p + displaced
            T = np.where((T > TOL) & keep[None, :], T, 0.0)
            S = P[None] * T[..., None] + S
            self.S[ad] = S
            # Eggs of every class of stored sperm, over the offspring tensor.
            rho = np.clip(self.reproduction[ad], 0.0, 1.0)
            phi = np.clip(self.fertility[ad], 0.0, 1.0)
            b = self.fecundity[1][None, :] * (self.fecundity[0] * max(self.eggs, 0.0))[:, None]
            E = (S * rho[:, None, None]) * (b[None] * phi[:, None, None])
            E = np.where(E > TOL, E, 0.0)
            X = np.tensordot(E.sum(axis=0), self.O, axes=([0, 1], [0, 1]))
            X = np.where(X > TOL, X, 0.0)
            females = self.sex_ratio * X
            self.F[0] = females * self.zygote[0]
            self.M[0] = (X - females) * self.zygote[1]
            self.S[0] = 0.0
        # Age-0 regulation, then survival of every class with its sperm.
        total = self.F[0].sum() + self.M[0].sum()
        if total > 0.0:
            scale = self._age0_factor(total) * total / total
            self.F[0] *= scale
            self.M[0] *= scale
        pf = self.viability[0] * self.survival[0][:, None]
        pm = self.viability[1] * self.survival[1][:, None]
        self.F *= pf
        self.S *= pf[..., None]
        self.M *= pm
        self._age_up()

    # -- integer draws -----------------------------------------------------

    def tick_integer(self):
        rng = self.rng
        ad = self.adult
        choice = self._mate_choice()
        if choice is not None:
            P, keep = choice
            p = np.clip(self.mating[0, ad], 0.0, 1.0)[:, None]
            r = self.displacement * p
            S = self.S[ad]
            s = S.sum(axis=2)
            virgins = np.maximum(self.F[ad] - s, 0.0)
            mated = rng.binomial(np.rint(virgins).astype(np.int64), np.broadcast_to(p, virgins.shape))
            drawn = np.where(S > TOL, S, 0.0)
            k = rng.binomial(np.rint(drawn).astype(np.int64), np.broadcast_to(r[..., None], S.shape))
            S = np.maximum(S - k, 0.0)
            T = mated + k.sum(axis=2)
            n = np.where((T > TOL) & keep[None, :], np.rint(T), 0).astype(np.int64)
            S = S + rng.multinomial(n, np.where(keep[:, None], P, 1.0 / self.Z))
            self.S[ad] = S
            rho = np.clip(self.reproduction[ad], 0.0, 1.0)
            phi = np.clip(self.fertility[ad], 0.0, 1.0)
            b = self.fecundity[1][None, :] * (self.fecundity[0] * max(self.eggs, 0.0))[:, None]
            females_laying = np.where(
                rho[:, None, None] < ONE,
                rng.binomial(np.rint(S).astype(np.int64),
                             np.broadcast_to(rho[:, None, None], S.shape)),
                np.rint(S))
            lam = np.maximum(b[None] * phi[:, None, None] * females_laying, 0.0)
            E = rng.poisson(lam)
            # The offspring tensor's rows of this model sum to 1: no thinning.
            split = rng.multinomial(E, np.broadcast_to(self.O, E.shape + (self.Z,)))
            X = split.sum(axis=(0, 1, 2)).astype(np.float64)
            X = np.where(X > TOL, X, 0.0)
            females = rng.binomial(X.astype(np.int64), self.sex_ratio).astype(np.float64)
            males = X - females
            self.F[0] = rng.binomial(females.astype(np.int64), np.clip(self.zygote[0], 0, 1))
            self.M[0] = rng.binomial(males.astype(np.int64), np.clip(self.zygote[1], 0, 1))
            self.S[0] = 0.0
        v = np.concatenate([np.rint(self.F[0]), np.rint(self.M[0])])
        total = v.sum()
        if total > 0.0:
            x = int(np.rint(self._age0_factor(total) * total))
            out = rng.multinomial(x, v / total) if x > 0 else np.zeros_like(v)
            self.F[0] = out[:self.Z]
            self.M[0] = out[self.Z:]
        pf = np.clip(self.viability[0] * self.survival[0][:, None], 0.0, 1.0)
        pm = np.clip(self.viability[1] * self.survival[1][:, None], 0.0, 1.0)
        S = self.S
        kept = rng.binomial(np.rint(S).astype(np.int64), np.broadcast_to(pf[..., None], S.shape))
        virgins = np.maximum(self.F - S.sum(axis=2), 0.0)
        self.F = (kept.sum(axis=2)
                  + rng.binomial(np.rint(virgins).astype(np.int64), pf)).astype(np.float64)
        self.S = kept.astype(np.float64)
        self.M = rng.binomial(np.rint(self.M).astype(np.int64), pm).astype(np.float64)
        self._age_up()

    def total(self):
        return self.F.sum() + self.M.sum()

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


def set_model_rates(model, A, Z, survival, eggs, sex_ratio, displacement):
    """The rates both NumPy ticks share: adults from age 1, one survival rate,
    neutral fitness and preferences."""
    model.adult = np.arange(1, A)
    model.mating = np.ones((2, A))
    model.reproduction = np.array([0.0] + [1.0] * (A - 1))
    model.fertility = np.array([0.0] + [1.0] * (A - 1))
    model.survival = np.full((2, A), survival)
    model.viability = np.ones((2, A, Z))
    model.fecundity = np.ones((2, Z))
    model.preference = np.ones((Z, Z))
    model.zygote = np.ones((2, Z))
    model.eggs = eggs
    model.sex_ratio = sex_ratio
    model.displacement = displacement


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
        set_model_rates(self, A, Z, survival, eggs, sex_ratio, displacement)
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


class NumpyDemesTick:
    """The same model over D demes at once, in expected values: the arrays
    gain a leading deme axis ((D, A, Z) counts per sex, (D, A, Z, Z) stored
    sperm), every deme has its own carrying capacity, and after the lifecycle
    a share of every class moves over a migration graph in CSR form (the
    out-edges of deme g are positions indptr[g] .. indptr[g + 1] - 1 of
    `dest` and `weights`). A class sends rate x weight of itself along each
    of its deme's edges and keeps the rest; females carry their stored sperm.
    """

    def __init__(self, n_ages, offspring, counts, sperm, capacity, indptr, dest, weights, rate,
                 survival=0.8, eggs=10.0, sex_ratio=0.5, displacement=0.1):
        A = n_ages
        D, _, _, Z = counts.shape
        self.A, self.Z, self.D = A, Z, D
        self.O = np.asarray(offspring, dtype=np.float64).reshape(Z * Z, Z)
        self.F = counts[:, 0].astype(np.float64).copy()
        self.M = counts[:, 1].astype(np.float64).copy()
        self.S = sperm.astype(np.float64).copy()
        self.capacity = np.asarray(capacity, dtype=np.float64)
        set_model_rates(self, A, Z, survival, eggs, sex_ratio, displacement)
        # The graph, gathered once: the edges in destination order with their
        # sources and weights, and where each destination's run of them starts.
        indptr = np.asarray(indptr, dtype=np.int64)
        dest = np.asarray(dest, dtype=np.int64)[:indptr[-1]]
        weights = np.asarray(weights, dtype=np.float64)[:indptr[-1]]
        source = np.repeat(np.arange(D), np.diff(indptr))
        order = np.argsort(dest, kind="stable")
        self.source, self.weights = source[order], weights[order]
        self.targets, self.starts = np.unique(dest[order], return_index=True)
        # What all of a deme's edges send is its share times their total weight.
        self.weight_sum = np.zeros(D)
        np.add.at(self.weight_sum, source, weights)
        self.rate = np.asarray(rate, dtype=np.float64).reshape(D, 2, A)

    def _arrivals(self, share):
        """What reaches every deme when each sends `share` (D, ...) times the
        weight of each of its edges."""
        moved = share[self.source] * self.weights.reshape((-1,) + (1,) * (share.ndim - 1))
        into = np.zeros_like(share)
        if len(self.targets):
            into[self.targets] = np.add.reduceat(moved, self.starts, axis=0)
        return into

    def _migrate(self):
        rf = self.rate[:, 0, :, None]
        virgins = self.F - self.S.sum(axis=3)
        virgins = np.where((virgins < 0.0) & (-virgins < 1e-9), 0.0, virgins)
        share_v = virgins * rf
        share_s = rf[..., None] * self.S
        share_m = self.M * self.rate[:, 1, :, None]
        w = self.weight_sum[:, None, None]
        stay_s = self.S - share_s * w[..., None]
        self.S = stay_s + self._arrivals(share_s)
        self.F = ((virgins - share_v * w) + stay_s.sum(axis=3)
                  + self._arrivals(share_v + share_s.sum(axis=3)))
        self.M = (self.M - share_m * w) + self._arrivals(share_m)

    def tick_expected(self):
        ad = self.adult
        F, M = self.F, self.M
        avail = (M[:, ad] * self.mating[1, ad, None]).sum(axis=1)         # (D, Z)
        mated = avail.sum(axis=1) != 0.0                                   # demes with males
        P = self.preference[None] * avail[:, None, :]
        t = P.sum(axis=2)
        keep = np.isfinite(t) & (t > TOL)
        P = np.where(keep[..., None], P / np.where(keep, t, 1.0)[..., None], 0.0)
        p = np.clip(self.mating[0, ad], 0.0, 1.0)[None, :, None]          # (1, A', 1)
        r = self.displacement * p
        S0 = self.S[:, ad]                                                 # (D, A', Z, Z)
        s = S0.sum(axis=3)
        virgins = np.maximum(F[:, ad] - s, 0.0)
        displaced = r * s
        cut = (s > TOL) & (displaced > TOL)
        g = np.where(cut, np.minimum(displaced / np.where(s > 0, s, 1.0), 1.0), 0.0)
        S = S0 - g[..., None] * S0
        T = virgins * p + displaced
        T = np.where((T > TOL) & keep[:, None, :], T, 0.0)
        S = P[:, None] * T[..., None] + S
        S = np.where(mated[:, None, None, None], S, S0)
        self.S[:, ad] = S
        rho = np.clip(self.reproduction[ad], 0.0, 1.0)
        phi = np.clip(self.fertility[ad], 0.0, 1.0)
        b = self.fecundity[1][None, :] * (self.fecundity[0] * max(self.eggs, 0.0))[:, None]
        E = (S * rho[None, :, None, None]) * (b[None, None] * phi[None, :, None, None])
        E = np.where(E > TOL, E, 0.0)
        X = E.sum(axis=1).reshape(self.D, -1) @ self.O                    # (D, Z)
        X = np.where((X > TOL) & mated[:, None], X, 0.0)
        females = self.sex_ratio * X
        F[:, 0] = np.where(mated[:, None], females * self.zygote[0], F[:, 0])
        M[:, 0] = np.where(mated[:, None], (X - females) * self.zygote[1], M[:, 0])
        self.S[:, 0] = np.where(mated[:, None, None], 0.0, self.S[:, 0])
        total = F[:, 0].sum(axis=1) + M[:, 0].sum(axis=1)
        positive = total > 0.0
        safe = np.where(positive, total, 1.0)
        scale = np.where(positive, np.minimum(self.capacity / safe, 1.0) * safe / safe, 1.0)
        F[:, 0] *= scale[:, None]
        M[:, 0] *= scale[:, None]
        pf = self.viability[0] * self.survival[0][:, None]
        pm = self.viability[1] * self.survival[1][:, None]
        F *= pf
        self.S *= pf[..., None]
        M *= pm
        for a in (F, M, self.S):
            a[:, 1:] = a[:, :-1].copy()
            a[:, 0] = 0.0
        self._migrate()

    def counts(self):
        """The stacked counts, (D, 2, A, Z)."""
        return np.stack([self.F, self.M], axis=1)

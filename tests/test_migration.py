"""migrate_csr_deterministic / migrate_csr_stochastic: results, draws and every refusal."""
import functools
import math
import struct

import numpy as np
import pytest

from _vessa_core import migrate_csr_deterministic, migrate_csr_stochastic
from conftest import (ConversionHook, Stream, changed_array, misaligned, ref_binomial, ref_unit,
                      resize, seed_words, set_layout)

DET_PARAMS = ["individual_count_all", "sperm_storage_all", "indptr", "dest_idx", "weights",
              "rate", "stay_after"]
STO_PARAMS = DET_PARAMS[:6] + ["seed", "continuous_sampling"]


def graph(out_edges):
    """CSR arrays from a list (one entry per source deme) of [(dest, weight), ...]."""
    indptr = [0]
    dest, weights = [], []
    for edges in out_edges:
        for d, w in edges:
            dest.append(d)
            weights.append(w)
        indptr.append(len(dest))
    return (np.array(indptr, dtype=np.int64), np.array(dest, dtype=np.int64),
            np.array(weights, dtype=np.float64))


def empty_state(n_demes, n_ages, n_ztypes):
    return (np.zeros((n_demes, 2, n_ages, n_ztypes)),
            np.zeros((n_demes, n_ages, n_ztypes, n_ztypes)))


def det(counts, sperm, out_edges, rate, stay_after=False):
    return migrate_csr_deterministic(counts, sperm, *graph(out_edges), np.asarray(rate, float),
                                     stay_after)


def sto(counts, sperm, out_edges, rate, seed=0, continuous=False):
    return migrate_csr_stochastic(counts, sperm, *graph(out_edges), np.asarray(rate, float),
                                  seed, continuous)


def reference_virgins(counts, sperm, g, i, f):
    """A female class's count less its stored sperm (summed in order); a
    shortfall below 1e-9 is rounding noise and reads as none."""
    stored = 0.0
    for m in range(sperm.shape[3]):
        stored += float(sperm[g, i, f, m])
    virgins = float(counts[g, 0, i, f]) - stored
    if virgins < 0 and -virgins < 1e-9:
        virgins = 0.0
    return virgins


def reference_deterministic(counts, sperm, indptr, dest, weights, rate):
    """The deterministic step written out in its order of additions, in plain float64."""
    n_demes, _, n_ages, n_z = counts.shape
    rate = rate.reshape(n_demes, 2, n_ages)
    oc = np.zeros_like(counts)
    osp = np.zeros_like(sperm)
    for g in range(n_demes):
        edges = [(int(dest[e]), float(weights[e])) for e in range(indptr[g], indptr[g + 1])]
        for i in range(n_ages):
            r = float(rate[g, 0, i])
            for f in range(n_z):
                virgins = reference_virgins(counts, sperm, g, i, f)
                if not edges:
                    oc[g, 0, i, f] += virgins
                    for m in range(n_z):
                        s = float(sperm[g, i, f, m])
                        osp[g, i, f, m] += s
                        oc[g, 0, i, f] += s
                    continue
                sent = 0.0
                for de, we in edges:
                    moved = we * (virgins * r)
                    oc[de, 0, i, f] += moved
                    sent += moved
                oc[g, 0, i, f] += virgins - sent
                for m in range(n_z):
                    s = float(sperm[g, i, f, m])
                    sent = 0.0
                    for de, we in edges:
                        moved = we * (r * s)
                        osp[de, i, f, m] += moved
                        oc[de, 0, i, f] += moved
                        sent += moved
                    osp[g, i, f, m] += s - sent
                    oc[g, 0, i, f] += s - sent
        for i in range(n_ages):
            r = float(rate[g, 1, i])
            for z in range(n_z):
                c = float(counts[g, 1, i, z])
                if not edges:
                    oc[g, 1, i, z] += c
                    continue
                sent = 0.0
                for de, we in edges:
                    moved = we * (r * c)
                    oc[de, 1, i, z] += moved
                    sent += moved
                oc[g, 1, i, z] += c - sent
    return oc, osp


def random_case(rng, integral=False, normalised=False):
    """Five demes, two ages, three genotypes; a self-edge, a repeated destination and a
    deme without edges; sperm never exceeding the female counts."""
    n_demes, n_ages, n_z = 5, 2, 3
    out_edges = [[(1, 0.5), (2, 0.3), (1, 0.2)], [(0, 0.7), (1, 0.3)], [], [(4, 1.0)],
                 [(0, 0.25), (3, 0.4), (2, 0.35)]]
    if not normalised:
        out_edges = [[(d, w * rng.uniform(0.5, 1.5)) for d, w in e] for e in out_edges]
    draw = (lambda size, hi: rng.integers(0, hi, size).astype(float)) if integral else (
        lambda size, hi: rng.uniform(0, hi, size))
    counts = draw((n_demes, 2, n_ages, n_z), 60)
    sperm = draw((n_demes, n_ages, n_z, n_z), 20)
    counts[:, 0] += sperm.sum(axis=3)
    rate = rng.uniform(0, 1, n_demes * 2 * n_ages)
    return counts, sperm, out_edges, rate


# ---------------------------------------------------------------------------
# Deterministic results


def test_female_class_carries_its_stored_sperm():
    counts, sperm = empty_state(2, 1, 2)
    counts[0, 0, 0, 0] = 10.0
    sperm[0, 0, 0] = [3.0, 2.0]
    oc, osp = det(counts, sperm, [[(1, 1.0)], []], [0.5, 0.0, 0.0, 0.0])
    # virgins 5: 2.5 of them leave, and half of each stored-sperm entry
    assert oc[1, 0, 0, 0] == 2.5 + 1.5 + 1.0
    assert list(osp[1, 0, 0]) == [1.5, 1.0]
    assert oc[0, 0, 0, 0] == 5.0
    assert list(osp[0, 0, 0]) == [1.5, 1.0]
    assert oc.sum() == 10.0 and osp.sum() == 5.0


def test_matches_the_order_of_additions_bit_for_bit():
    rng = np.random.default_rng(11)
    counts, sperm, out_edges, rate = random_case(rng)
    rate[3] = 1.25  # a rate above 1 leaves a negative source cell; kept as given
    oc, osp = det(counts, sperm, out_edges, rate)
    ref_c, ref_s = reference_deterministic(counts, sperm, *graph(out_edges), rate)
    np.testing.assert_array_equal(oc, ref_c)
    np.testing.assert_array_equal(osp, ref_s)
    assert (oc < 0).any()


@pytest.mark.parametrize("stochastic", [False, True])
def test_deme_without_edges_keeps_everything(stochastic):
    rng = np.random.default_rng(3)
    counts, sperm, _, rate = random_case(rng, integral=True)
    counts, sperm, rate = counts[:2], sperm[:2], rate[:8]
    rate[:] = 0.9
    edges = [[], []]
    oc, osp = sto(counts, sperm, edges, rate, seed=4) if stochastic else det(
        counts, sperm, edges, rate)
    np.testing.assert_array_equal(oc, counts)
    np.testing.assert_array_equal(osp, sperm)


RATE_ONE_RUNS = [
    lambda *a: det(*a),
    lambda *a: sto(*a, seed=1, continuous=False),
    lambda *a: sto(*a, seed=1, continuous=True),
]


@pytest.mark.parametrize("run", RATE_ONE_RUNS, ids=["deterministic", "integer", "continuous"])
def test_rate_one_over_one_edge_moves_everything(run):
    counts, sperm = empty_state(2, 2, 2)
    counts[0, 0] = [[7.0, 4.0], [3.0, 0.0]]
    counts[0, 1] = [[5.0, 2.0], [1.0, 9.0]]
    sperm[0, 0, 0] = [2.0, 1.0]
    sperm[0, 1, 0] = [0.0, 3.0]
    oc, osp = run(counts, sperm, [[(1, 1.0)], []], np.ones(8))
    if run is RATE_ONE_RUNS[2]:
        # The continuous split rescales gamma draws to the movers: exact up to rounding.
        check = lambda a, b: np.testing.assert_allclose(a, b, rtol=1e-15, atol=1e-14)
    else:
        check = np.testing.assert_array_equal
    check(oc[0], 0.0)
    check(osp[0], 0.0)
    check(oc[1], counts[0])
    check(osp[1], sperm[0])


def test_unnormalised_weights_deterministic_moves_their_sum():
    counts, sperm = empty_state(3, 1, 1)
    counts[0, 1, 0, 0] = 100.0
    oc, _ = det(counts, sperm, [[(1, 0.2), (2, 0.3)], [], []], np.ones(6))
    assert oc[:, 1, 0, 0].tolist() == [100.0 - (0.2 * 100.0 + 0.3 * 100.0), 0.2 * 100.0,
                                       0.3 * 100.0]


@pytest.mark.parametrize("excess, virgins", [(5e-10, 0.0), (2e-9, None)])
def test_virgins_tolerance(excess, virgins):
    counts, sperm = empty_state(2, 1, 1)
    s = 1.0 + excess
    sperm[0, 0, 0, 0] = s
    counts[0, 0, 0, 0] = 1.0
    v = 1.0 - s if virgins is None else virgins
    assert (v < 0) == (virgins is None)
    oc, osp = det(counts, sperm, [[(1, 1.0)], []], [0.5, 0.0, 0.0, 0.0])
    # Noise below 1e-9 counts as no virgins; larger negative virgins move as they are.
    assert oc[1, 0, 0, 0] == 0.0 + 1.0 * (v * 0.5) + 1.0 * (0.5 * s)
    assert oc[0, 0, 0, 0] == 0.0 + (v - 1.0 * (v * 0.5)) + (s - 1.0 * (0.5 * s))
    assert osp[1, 0, 0, 0] == 0.5 * s


def test_stay_after_has_no_effect():
    rng = np.random.default_rng(5)
    counts, sperm, out_edges, rate = random_case(rng)
    a = det(counts, sperm, out_edges, rate, stay_after=True)
    b = det(counts, sperm, out_edges, rate, stay_after=np.False_)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])


# ---------------------------------------------------------------------------
# Totals


def test_deterministic_conserves_totals_with_normalised_weights():
    rng = np.random.default_rng(8)
    counts, sperm, out_edges, rate = random_case(rng, normalised=True)
    oc, osp = det(counts, sperm, out_edges, rate)
    np.testing.assert_allclose(oc.sum(axis=0), counts.sum(axis=0), rtol=1e-12)
    np.testing.assert_allclose(osp.sum(axis=0), sperm.sum(axis=0), rtol=1e-12)


@pytest.mark.parametrize("continuous", [False, True])
def test_stochastic_conserves_totals(continuous):
    rng = np.random.default_rng(9)
    counts, sperm, out_edges, rate = random_case(rng, integral=True)
    oc, osp = sto(counts, sperm, out_edges, rate, seed=123, continuous=continuous)
    if continuous:
        np.testing.assert_allclose(oc.sum(axis=0), counts.sum(axis=0), rtol=1e-12, atol=1e-9)
        np.testing.assert_allclose(osp.sum(axis=0), sperm.sum(axis=0), rtol=1e-12, atol=1e-9)
    else:
        # Whole individuals move: totals exact, every cell integral and nonnegative,
        # and no female class holds more sperm entries than females.
        np.testing.assert_array_equal(oc.sum(axis=0), counts.sum(axis=0))
        np.testing.assert_array_equal(osp.sum(axis=0), sperm.sum(axis=0))
        np.testing.assert_array_equal(oc, np.round(oc))
        assert (oc >= 0).all() and (osp >= 0).all()
        assert (oc[:, 0] - osp.sum(axis=3) >= 0).all()
    assert not np.array_equal(oc, counts)


# ---------------------------------------------------------------------------
# Stochastic draws


@pytest.mark.parametrize("continuous", [False, True])
def test_seeded_calls_reproduce(continuous):
    rng = np.random.default_rng(21)
    counts, sperm, out_edges, rate = random_case(rng, integral=True)
    a = sto(counts, sperm, out_edges, rate, seed=77, continuous=continuous)
    b = sto(counts, sperm, out_edges, rate, seed=77, continuous=continuous)
    c = sto(counts, sperm, out_edges, rate, seed=78, continuous=continuous)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    assert not np.array_equal(a[0], c[0])


def test_each_deme_draws_from_seed_xor_deme():
    # Demes 0 and 1 are identical sources with sinks 2 and 3. Swapping the seed's low
    # bit swaps their streams, and so their arrivals.
    counts, sperm = empty_state(4, 1, 1)
    counts[:2, 1, 0, 0] = 500.0
    rate = [0.0, 0.5] * 2 + [0.0, 0.0] * 2
    edges = [[(2, 1.0)], [(3, 1.0)], [], []]
    a, _ = sto(counts, sperm, edges, rate, seed=40)
    b, _ = sto(counts, sperm, edges, rate, seed=41)
    assert a[2, 1, 0, 0] != a[3, 1, 0, 0]
    for i, j in ((0, 1), (1, 0), (2, 3), (3, 2)):
        np.testing.assert_array_equal(a[i], b[j])


def ref_one_to_two(word, exponent=0x3FF0000000000000):
    """The top 52 bits of a word as the fraction of a double with the given exponent."""
    return struct.unpack("<d", struct.pack("<Q", (word >> 12) | exponent))[0]


def ref_open_unit(stream):
    return ref_one_to_two(stream.next()) - (1.0 - 2.0**-53)


@functools.cache
def ref_ziggurat(r, v, normal):
    """256 layers: x0 = v / f(r), x1 = r, f(x[i+1]) = f(x[i]) + v / x[i], x256 = 0, and
    the density at every abscissa (1 at x256)."""
    f = (lambda x: math.exp(-x * x / 2.0)) if normal else (lambda x: math.exp(-x))
    f_inv = (lambda y: math.sqrt(-2.0 * math.log(y))) if normal else (lambda y: -math.log(y))
    x = [v / f(r), r] + [0.0] * 255
    for i in range(1, 255):
        x[i + 1] = f_inv(f(x[i]) + v / x[i])
    return x, [f(xi) for xi in x[:256]] + [1.0]


def ref_normal(stream):
    r = 3.654152885361009
    x_tab, f_tab = ref_ziggurat(r, 0.00492867323399, True)
    while True:
        w = stream.next()
        i = w & 0xFF
        u = ref_one_to_two(w, 0x4000000000000000) - 3.0
        x = u * x_tab[i]
        if abs(x) < x_tab[i + 1]:
            return x
        if i == 0:
            while True:
                a = math.log(ref_open_unit(stream)) / r
                b = math.log(ref_open_unit(stream))
                if -2.0 * b >= a * a:
                    return r - a if u >= 0.0 else a - r
        if math.exp(-x * x / 2.0) > f_tab[i + 1] + ref_unit(stream) * (f_tab[i] - f_tab[i + 1]):
            return x


def ref_exponential(stream):
    r = 7.69711747013105
    x_tab, f_tab = ref_ziggurat(r, 0.003949659822581557, False)
    while True:
        w = stream.next()
        i = w & 0xFF
        x = (ref_one_to_two(w) - (1.0 - 2.0**-53)) * x_tab[i]
        if x < x_tab[i + 1]:
            return x
        u = ref_unit(stream)
        if i == 0:
            return r - math.log(u)
        if math.exp(-x) > f_tab[i + 1] + u * (f_tab[i] - f_tab[i + 1]):
            return x


def ref_gamma(stream, shape):
    if shape >= 2.0**104:
        return shape
    if shape >= 1e8:
        g = ref_normal(stream) * math.sqrt(shape) + shape
        return 0.0 if g < 0.0 else g
    if shape <= 1e-10:
        return 0.0
    if shape == 1.0:
        return ref_exponential(stream)
    boost = ref_open_unit(stream) if shape < 1.0 else None
    d = (shape if boost is None else shape + 1.0) - 0.3333333333333333
    c = 1.0 / math.sqrt(9.0 * d)
    while True:
        w = 0.0
        while w <= 0.0:
            z = ref_normal(stream)
            w = c * z + 1.0
        v = w * w * w
        u = ref_open_unit(stream)
        z2 = z * z
        if (z2 * -0.0331) * z2 + 1.0 > u or math.log(u) < (math.log(v) + (1.0 - v)) * d + 0.5 * z2:
            return d * v if boost is None else d * (math.pow(boost, 1.0 / shape) * v)


def ref_continuous_binomial(stream, n, p):
    if p <= 1e-10:
        return 0.0
    if p >= 0.9999999999:
        return n
    if n <= 1.0000000001:
        return n * p
    g1 = ref_gamma(stream, max(p * (n - 1.0), 1e-10))
    g2 = ref_gamma(stream, max((1.0 - p) * (n - 1.0), 1e-10))
    return 0.0 if g1 == 0.0 else (g1 / (g2 + g1)) * n


def ref_round(x):
    """Round half away from zero to a whole count."""
    t = math.trunc(abs(x))
    return int(math.copysign(t + (1 if abs(x) - t >= 0.5 else 0), x))


def ref_movers(stream, x, r, continuous):
    if x <= 0 or r <= 0:
        return 0.0
    if r >= 1:
        return x
    if continuous:
        return ref_continuous_binomial(stream, x, r)
    return float(ref_binomial(stream, ref_round(x), r))


def ref_split(stream, movers, weights, continuous):
    """Split of drawn movers over one source's edges: conditional binomials of the
    rounded movers, or gamma shares rescaled to the movers."""
    amounts = [0.0] * len(weights)
    total = 0.0
    for w in weights:
        total += w
    if movers <= 0 or not weights or total <= 0.0:
        return amounts, 0.0
    inv = 1.0 / total
    shares = [w * inv for w in weights]
    if continuous and movers <= 1.0000000001:
        amounts = [q * movers for q in shares]
    elif continuous:
        g_sum = 0.0
        for i, q in enumerate(shares):
            shape = q * (movers - 1.0)
            amounts[i] = 0.0 if shape <= 1e-10 else ref_gamma(stream, shape)
            g_sum += amounts[i]
        if g_sum > 1e-10:
            scale = movers / g_sum
            amounts = [a * scale for a in amounts]
        else:
            amounts = [q * movers for q in shares]
        t = -0.0
        for a in amounts:
            t += a
        if t > 1e-10 and abs(t - movers) > max(movers, 1.0) * 1e-6:
            scale = movers / t
            amounts = [a * scale for a in amounts]
    else:
        n, mass = ref_round(movers), 1.0
        for i, pi in enumerate(shares[:-1]):
            if n <= 0:
                break
            if mass > 0.0 and pi > 0.0:
                k = ref_binomial(stream, n, min(max(pi / mass, 0.0), 1.0))
                amounts[i], n = float(k), n - k
            mass -= pi
        if n > 0:
            amounts[-1] = float(n)
    placed = -0.0
    for x in amounts:
        placed += x
    return amounts, placed


def ref_stay(amount, placed, continuous):
    """What stays at the source: in continuous mode a split that placed an ulp more than
    the amount leaves +0.0, never a negative amount."""
    stay = amount - placed
    return 0.0 if continuous and stay < 0 else stay


def reference_stochastic(counts, sperm, indptr, dest, weights, rate, seed, continuous):
    """The drawn step on streams seeded from seed ^ deme: per female class its virgins,
    then its stored-sperm entries by male genotype, then the male classes."""
    n_demes, _, n_ages, n_z = counts.shape
    rate = rate.reshape(n_demes, 2, n_ages)
    oc = np.zeros_like(counts)
    osp = np.zeros_like(sperm)
    for g in range(n_demes):
        stream = Stream(seed_words(seed ^ g))
        edges = range(indptr[g], indptr[g + 1])
        ws = [float(weights[e]) for e in edges]
        for i in range(n_ages):
            r = float(rate[g, 0, i])
            for f in range(n_z):
                virgins = reference_virgins(counts, sperm, g, i, f)
                moved = ref_movers(stream, virgins, r, continuous)
                amounts, placed = ref_split(stream, moved, ws, continuous)
                for e, x in zip(edges, amounts):
                    oc[dest[e], 0, i, f] += x
                oc[g, 0, i, f] += ref_stay(virgins, placed, continuous)
                for m in range(n_z):
                    s = float(sperm[g, i, f, m])
                    moved, placed = ref_movers(stream, s, r, continuous), 0.0
                    if ws and moved > 0:
                        amounts, placed = ref_split(stream, moved, ws, continuous)
                        for e, x in zip(edges, amounts):
                            osp[dest[e], i, f, m] += x
                            oc[dest[e], 0, i, f] += x
                    stay = ref_stay(s, placed, continuous)
                    osp[g, i, f, m] += stay
                    oc[g, 0, i, f] += stay
        for i in range(n_ages):
            r = float(rate[g, 1, i])
            for z in range(n_z):
                c = float(counts[g, 1, i, z])
                moved = ref_movers(stream, c, r, continuous)
                amounts, placed = ref_split(stream, moved, ws, continuous)
                for e, x in zip(edges, amounts):
                    oc[dest[e], 1, i, z] += x
                oc[g, 1, i, z] += ref_stay(c, placed, continuous)
    return oc, osp


@pytest.mark.parametrize("continuous", [False, True])
@pytest.mark.parametrize("seed", [0, 5, 2**64 - 1])
def test_draws_follow_the_word_order(seed, continuous):
    # Small classes keep every integer binomial in the inversion range, so the whole step
    # can be replayed word by word: rates of 0 and 1 draw nothing, 0.7 draws on 0.3 and
    # subtracts, 1e-17 takes the product method (and draws nothing in continuous mode,
    # as 0.99999999995 does); 2.5 individuals draw from 3 and 0.4 from none, or their
    # gamma shares; a deme without edges still draws its movers, weights summing to 0
    # place none, and the last edge takes what the earlier ones left.
    rng = np.random.default_rng(seed % 1000)
    n_demes, n_ages, n_z = 5, 2, 3
    out_edges = [[(1, 0.5), (2, 0.3), (1, 0.4)], [(0, 0.7)], [], [(4, 1.0), (0, 2.0)],
                 [(2, 0.5), (3, -0.5)]]
    counts = rng.integers(0, 12, (n_demes, 2, n_ages, n_z)).astype(float)
    sperm = rng.integers(0, 3, (n_demes, n_ages, n_z, n_z)).astype(float)
    sperm[:, 1] = 0.0
    counts[:, 0] += sperm.sum(axis=3)
    counts[0, 1, 0, :] = [2.5, 0.4, 1.0000000001]
    counts[1, 1, 1, 0] = 1.5
    rate = rng.choice([0.0, 1.0, 0.7, 1e-17, 0.3, 0.05, 0.99999999995], n_demes * 2 * n_ages)
    rate[:4] = [0.3, 0.7, 0.3, 1e-17]
    oc, osp = sto(counts, sperm, out_edges, rate, seed=seed, continuous=continuous)
    ref_c, ref_s = reference_stochastic(counts, sperm, *graph(out_edges), rate, seed,
                                        continuous)
    np.testing.assert_array_equal(oc, ref_c)
    np.testing.assert_array_equal(osp, ref_s)
    assert not np.array_equal(oc, counts)


# Graph shapes for the order of additions: a source sending to many distinct demes, sources
# sending to themselves and twice to one deme, and sources sending to distinct other demes
# only (with some that send nowhere).
ORDER_GRAPHS = {
    "hub": [[(d, 0.05 + 0.01 * d) for d in range(1, 12)]]
    + [[((g + 1) % 12, 0.4), ((g + 11) % 12, 0.3)] for g in range(1, 12)],
    "self_and_repeated": [
        [(g, 0.2), ((g + 1) % 12, 0.3), (g, 0.1), ((g + 1) % 12, 0.25)] if g % 2
        else [((g + 5) % 12, 0.6), ((g + 5) % 12, 0.2)] for g in range(12)],
    "distinct": [
        [((g + 1) % 12, 0.5), ((g + 7) % 12, 0.25), ((g + 3) % 12, 0.125)] if g % 4 else []
        for g in range(12)],
}


@pytest.mark.parametrize("form", ["deterministic", "integer", "continuous"])
@pytest.mark.parametrize("shape", sorted(ORDER_GRAPHS))
def test_every_graph_shape_keeps_the_order_of_additions(shape, form):
    # Small integral classes keep the integer binomials where the reference replays them.
    rng = np.random.default_rng(sorted(ORDER_GRAPHS).index(shape))
    out_edges = ORDER_GRAPHS[shape]
    n_demes = len(out_edges)
    counts = rng.integers(0, 12, (n_demes, 2, 2, 3)).astype(float)
    sperm = rng.integers(0, 3, (n_demes, 2, 3, 3)).astype(float)
    counts[:, 0] += sperm.sum(axis=3)
    rate = rng.choice([0.0, 0.3, 0.7, 0.05, 1.0], n_demes * 2 * 2)
    if form == "deterministic":
        got = det(counts, sperm, out_edges, rate)
        want = reference_deterministic(counts, sperm, *graph(out_edges), rate)
    else:
        continuous = form == "continuous"
        got = sto(counts, sperm, out_edges, rate, seed=9, continuous=continuous)
        want = reference_stochastic(counts, sperm, *graph(out_edges), rate, 9, continuous)
    assert [a.tobytes() for a in got] == [a.tobytes() for a in want]
    assert not np.array_equal(got[0], counts)


def test_continuous_split_never_leaves_a_negative_amount():
    # The split of 12.06 - 1.72 stored sperm places one ulp more than the source holds:
    # the plain difference is -2.2e-16, and +0.0 stays instead.
    c, s = migrate_csr_stochastic(np.array([9.15, 36.74, 22.81, 0.37]).reshape(2, 2, 1, 1),
                                  np.array([1.72, 12.06]).reshape(2, 1, 1, 1),
                                  np.array([0, 1, 2]), np.array([1, 0]), np.ones(2),
                                  np.array([0.96, 0.4, 0.0, 0.82]), 506, True)
    assert (c >= 0).all() and (s >= 0).all()
    assert s.ravel()[0] == 0.0 and math.copysign(1.0, s.ravel()[0]) == 1.0
    assert c.sum() == pytest.approx(9.15 + 36.74 + 22.81 + 0.37, rel=1e-14)
    assert s.sum() == pytest.approx(1.72 + 12.06, rel=1e-14)


def test_continuous_two_deme_sweep_has_no_negative_output():
    # Small exchanges between two demes at random rates and seeds: rounding in the split
    # must never leave a negative class behind, and the totals are kept to rounding.
    rng = np.random.default_rng(25)
    indptr, dest, weights = np.array([0, 1, 2]), np.array([1, 0]), np.ones(2)
    for trial in range(3000):
        counts = rng.uniform(0, 40, (2, 2, 1, 2)).round(2)
        sperm = np.zeros((2, 1, 2, 2))
        sperm[:, 0, :, :] = rng.uniform(0, 1, (2, 2, 2)) * counts[:, 0, 0, :, None] / 2
        sperm = sperm.round(2)
        rate = rng.uniform(0, 1, 4)
        c, s = migrate_csr_stochastic(counts, sperm, indptr, dest, weights, rate,
                                      int(rng.integers(0, 2**63)), True)
        assert (c >= 0).all() and (s >= 0).all(), trial
        assert c.sum() == pytest.approx(counts.sum(), rel=1e-12, abs=1e-12)
        assert s.sum() == pytest.approx(sperm.sum(), rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("continuous", [False, True])
def test_distribution_of_movers_and_split(continuous):
    # Males of 1000 leave at rate 0.3 over weights 0.2 and 0.3: about 300 leave and the
    # stochastic split sends them 0.4 : 0.6 (all movers placed, unlike the expected form).
    counts, sperm = empty_state(3, 1, 1)
    counts[0, 1, 0, 0] = 1000.0
    edges = [[(1, 0.2), (2, 0.3)], [], []]
    moved, first = [], []
    for seed in range(300):
        oc, _ = sto(counts, sperm, edges, [0.0, 0.3, 0, 0, 0, 0], seed=seed,
                    continuous=continuous)
        out = oc[1, 1, 0, 0] + oc[2, 1, 0, 0]
        assert oc[0, 1, 0, 0] + out == pytest.approx(1000.0, abs=1e-9)
        moved.append(out)
        first.append(oc[1, 1, 0, 0] / out)
    moved = np.array(moved)
    # Binomial(1000, 0.3): mean 300, sd 14.5; its mean over 300 seeds has sd 0.84.
    assert abs(moved.mean() - 300.0) < 5.0
    assert 9.0 < moved.std() < 21.0
    # Split share: sd of one share about 0.028, of its mean 0.0016.
    assert abs(np.mean(first) - 0.4) < 0.01
    if not continuous:
        np.testing.assert_array_equal(moved, np.round(moved))


def test_stochastic_rate_one_unnormalised_weights_places_all_movers():
    counts, sperm = empty_state(3, 1, 1)
    counts[0, 1, 0, 0] = 1000.0
    oc, _ = sto(counts, sperm, [[(1, 0.2), (2, 0.3)], [], []], np.ones(6), seed=2)
    assert oc[0, 1, 0, 0] == 0.0
    assert oc[1, 1, 0, 0] + oc[2, 1, 0, 0] == 1000.0


def test_stochastic_rate_zero_moves_nothing():
    rng = np.random.default_rng(4)
    counts, sperm, out_edges, rate = random_case(rng)
    rate[:] = 0.0
    for continuous in (False, True):
        oc, osp = sto(counts, sperm, out_edges, rate, seed=3, continuous=continuous)
        np.testing.assert_array_equal(osp, sperm)
        # The stay is virgins - 0 plus each entry - 0: the count up to summation order.
        np.testing.assert_allclose(oc, counts, rtol=1e-13)


def test_weights_summing_to_zero_place_nothing():
    counts, sperm = empty_state(3, 1, 1)
    counts[0, 1, 0, 0] = 50.0
    oc, _ = sto(counts, sperm, [[(1, 0.5), (2, -0.5)], [], []], np.ones(6), seed=1)
    assert oc[:, 1, 0, 0].tolist() == [50.0, 0.0, 0.0]


def test_integer_mode_draws_from_the_rounded_count():
    # 2.6 individuals at rate 1 send round(2.6) = 3 and keep -0.4: kept as it stands.
    counts, sperm = empty_state(2, 1, 1)
    counts[0, 1, 0, 0] = 2.6
    oc, _ = sto(counts, sperm, [[(1, 1.0)], []], np.ones(4), seed=0)
    assert oc[1, 1, 0, 0] == 3.0
    assert oc[0, 1, 0, 0] == 2.6 - 3.0


def test_seed_limits():
    counts, sperm = empty_state(1, 1, 1)
    args = [counts, sperm, *graph([[]]), np.zeros(2)]
    migrate_csr_stochastic(*args, 2**64 - 1, False)
    with pytest.raises(OverflowError) as e:
        migrate_csr_stochastic(*args, -1, False)
    assert not str(e.value).startswith("argument")
    with pytest.raises(OverflowError):
        migrate_csr_stochastic(*args, 2**64, False)


# ---------------------------------------------------------------------------
# Results and inputs


@pytest.mark.parametrize("stochastic", [False, True])
def test_inputs_unchanged_and_results_are_new(stochastic):
    rng = np.random.default_rng(6)
    counts, sperm, out_edges, rate = random_case(rng, integral=True)
    args = [counts, sperm, *graph(out_edges), rate]
    saved = [a.copy() for a in args]
    if stochastic:
        oc, osp = migrate_csr_stochastic(*args, 5, False)
    else:
        oc, osp = migrate_csr_deterministic(*args, False)
    for a, b in zip(args, saved):
        np.testing.assert_array_equal(a, b)
    for out, src in ((oc, counts), (osp, sperm)):
        assert out.dtype == np.float64 and out.shape == src.shape
        assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata
        assert not any(np.shares_memory(out, a) for a in args)
    oc[...] = -1.0
    osp[...] = -1.0
    for a, b in zip(args, saved):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("stochastic, continuous", [(False, False), (True, False), (True, True)])
def test_misaligned_inputs_give_the_aligned_results(stochastic, continuous):
    # Typed reads of such buffers would be undefined behaviour (the sanitized build halts).
    rng = np.random.default_rng(12)
    counts, sperm, out_edges, rate = random_case(rng, integral=True)
    args = [counts, sperm, *graph(out_edges), rate]
    if stochastic:
        run = lambda xs: migrate_csr_stochastic(*xs, 21, continuous)  # noqa: E731
    else:
        run = lambda xs: migrate_csr_deterministic(*xs, False)  # noqa: E731
    want = run(args)
    got = run([misaligned(a) for a in args])
    for w, g in zip(want, got):
        np.testing.assert_array_equal(g, w)
    assert want[0].sum() > 0


@pytest.mark.parametrize("shape", [(0, 3, 2), (2, 0, 2), (2, 3, 0)])
@pytest.mark.parametrize("stochastic", [False, True])
def test_empty_dimensions(shape, stochastic):
    n_demes, n_ages, n_z = shape
    counts, sperm = empty_state(n_demes, n_ages, n_z)
    args = [counts, sperm, np.zeros(n_demes + 1, np.int64), np.zeros(0, np.int64),
            np.zeros(0), np.zeros(n_demes * 2 * n_ages)]
    oc, osp = (migrate_csr_stochastic(*args, 1, True) if stochastic
               else migrate_csr_deterministic(*args, True))
    assert oc.shape == (n_demes, 2, n_ages, n_z) and oc.dtype == np.float64
    assert osp.shape == (n_demes, n_ages, n_z, n_z) and osp.dtype == np.float64


# ---------------------------------------------------------------------------
# Refusals


def base_args(stochastic=False):
    """Three demes, four ages, two genotypes, a valid ring graph."""
    counts, sperm = empty_state(3, 4, 2)
    counts[:, 1] = 1.0
    indptr, dest, weights = graph([[(1, 1.0)], [(2, 1.0)], [(0, 1.0)]])
    args = {"individual_count_all": counts, "sperm_storage_all": sperm, "indptr": indptr,
            "dest_idx": dest, "weights": weights, "rate": np.full(24, 0.5)}
    if stochastic:
        args.update(seed=3, continuous_sampling=False)
    else:
        args.update(stay_after=False)
    return args


def call(stochastic, **changes):
    args = base_args(stochastic)
    args.update(changes)
    fn = migrate_csr_stochastic if stochastic else migrate_csr_deterministic
    return fn(**args)


def fortran(a):
    return np.asfortranarray(a)


def stepped(a):
    big = np.zeros(a.shape[:-1] + (2 * a.shape[-1],), a.dtype)
    big[..., ::2] = a
    return big[..., ::2]


CONTIGUOUS = "The given array is not contiguous"

ARRAY_ERRORS = [
    # (changes, exception, message, exact): the first failing step wins.
    ({"individual_count_all": np.zeros((3, 2, 4))}, TypeError,
     "argument 'individual_count_all': ", False),
    ({"individual_count_all": [[[[0.0]]]]}, TypeError, "argument 'individual_count_all': ", False),
    ({"sperm_storage_all": np.zeros((3, 4, 2, 2), np.float32)}, TypeError,
     "argument 'sperm_storage_all': ", False),
    ({"indptr": np.array([0, 1, 2, 3], np.int32)}, TypeError, "argument 'indptr': ", False),
    ({"dest_idx": np.array([1.0, 2.0, 0.0])}, TypeError, "argument 'dest_idx': ", False),
    ({"weights": np.ones((3, 1))}, TypeError, "argument 'weights': ", False),
    ({"rate": np.full(24, 0.5, np.float32)}, TypeError, "argument 'rate': ", False),
    # conversion comes before any shape test, in declaration order
    ({"individual_count_all": np.zeros((3, 1, 4, 2)), "rate": np.zeros(24, np.float32)},
     TypeError, "argument 'rate': ", False),
    ({"sperm_storage_all": np.zeros(3), "indptr": np.zeros(4)}, TypeError,
     "argument 'sperm_storage_all': ", False),
    ({"individual_count_all": np.zeros((3, 1, 4, 2))}, ValueError,
     "individual_count_all must have shape (n_demes, 2, n_ages, n_ztypes), got [3, 1, 4, 2]",
     True),
    ({"sperm_storage_all": np.zeros((3, 4, 2, 3))}, ValueError,
     "sperm_storage_all must have shape (3, 4, 2, 2), got [3, 4, 2, 3]", True),
    ({"sperm_storage_all": np.zeros((2, 4, 2, 2))}, ValueError,
     "sperm_storage_all must have shape (3, 4, 2, 2), got [2, 4, 2, 2]", True),
    # shapes before layout
    ({"individual_count_all": fortran(np.zeros((3, 1, 4, 2)))}, ValueError,
     "individual_count_all must have shape", False),
    ({"sperm_storage_all": np.zeros((3, 4, 2, 3)), "weights": stepped(np.ones(3))}, ValueError,
     "sperm_storage_all must have shape", False),
    ({"individual_count_all": fortran(np.ones((3, 2, 4, 2)))}, ValueError, CONTIGUOUS, True),
    ({"individual_count_all": np.ones((3, 2, 4, 4))[..., ::2]}, ValueError, CONTIGUOUS, True),
    ({"sperm_storage_all": fortran(np.ones((3, 4, 2, 2)))}, ValueError, CONTIGUOUS, True),
    ({"sperm_storage_all": stepped(np.ones((3, 4, 2, 2)))}, ValueError, CONTIGUOUS, True),
    ({"indptr": stepped(np.array([0, 1, 2, 3]))}, ValueError, CONTIGUOUS, True),
    ({"dest_idx": np.array([2, 0, 1])[::-1]}, ValueError, CONTIGUOUS, True),
    ({"weights": stepped(np.ones(3))}, ValueError, CONTIGUOUS, True),
    ({"rate": stepped(np.ones(24))}, ValueError, CONTIGUOUS, True),
    # layout before the kernel's length checks
    ({"rate": stepped(np.ones(5))}, ValueError, CONTIGUOUS, True),
    ({"indptr": np.array([0, 1, 2]), "weights": stepped(np.ones(3))}, ValueError, CONTIGUOUS,
     True),
    ({"indptr": np.array([0, 1, 2])}, RuntimeError,
     "migration indptr length 3 does not match n_demes + 1 (4)", True),
    ({"indptr": np.array([0, 1, 2]), "rate": np.ones(5)}, RuntimeError,
     "migration indptr length 3 does not match n_demes + 1 (4)", True),
    ({"rate": np.ones(5)}, RuntimeError,
     "migration rate length 5 does not match (n_demes, 2, n_ages) = 24", True),
    # the lengths before the graph's contents
    ({"rate": np.ones(25), "dest_idx": np.array([1, 2, 9])}, RuntimeError,
     "migration rate length 25 does not match", False),
]


@pytest.mark.parametrize("stochastic", [False, True])
@pytest.mark.parametrize("changes, exc, message, exact", ARRAY_ERRORS)
def test_argument_and_shape_errors_in_order(stochastic, changes, exc, message, exact):
    with pytest.raises(exc) as e:
        call(stochastic, **changes)
    assert type(e.value) is exc
    if exact:
        assert str(e.value) == message
    else:
        assert str(e.value).startswith(message)


GRAPH_ERRORS = [
    (([-1, 1, 2, 3], [1, 2, 0]), "migration indptr[0] = -1 is negative"),
    (([0, -2, 2, 3], [1, 2, 0]), "migration indptr[1] = -2 is negative"),
    (([0, 2, 1, 3], [1, 2, 0]), "migration indptr[2] = 1 is below indptr[1] = 2"),
    (([0, 1, 2, 4], [1, 2, 0]), "migration indptr[3] = 4 exceeds the length of dest_idx (3)"),
    (([0, 1, 2, 2**62], [1, 2, 0]),
     f"migration indptr[3] = {2**62} exceeds the length of dest_idx (3)"),
    (([5, 5, 5, 5], [1, 2, 0]), "migration indptr[0] = 5 exceeds the length of dest_idx (3)"),
    (([0, 1, 2, 3], [1, 3, 0]), "migration dest_idx[1] = 3 is out of range for 3 demes"),
    (([0, 1, 2, 3], [1, 2, -1]), "migration dest_idx[2] = -1 is out of range for 3 demes"),
    (([0, 1, 2, 3], [-(2**63), 2, 0]),
     f"migration dest_idx[0] = {-(2**63)} is out of range for 3 demes"),
    # the first bad offset is reported, before any destination
    (([0, 3, 2, 3], [9, 2, 0]), "migration indptr[2] = 2 is below indptr[1] = 3"),
]


@pytest.mark.parametrize("stochastic", [False, True])
@pytest.mark.parametrize("csr, message", GRAPH_ERRORS)
def test_malformed_graph_is_refused_before_migration(stochastic, csr, message):
    indptr, dest = (np.array(x, np.int64) for x in csr)
    args = base_args(stochastic)
    saved = {k: v.copy() for k, v in args.items() if isinstance(v, np.ndarray)}
    with pytest.raises(ValueError) as e:
        call(stochastic, indptr=indptr, dest_idx=dest)
    assert str(e.value) == message
    for k, v in saved.items():
        np.testing.assert_array_equal(args[k], v)


@pytest.mark.parametrize("stochastic", [False, True])
def test_weights_shorter_than_the_edges_are_refused(stochastic):
    with pytest.raises(ValueError) as e:
        call(stochastic, weights=np.ones(2))
    assert str(e.value) == "migration indptr[3] = 3 exceeds the length of weights (2)"


@pytest.mark.parametrize("stochastic", [False, True])
def test_edges_no_deme_reaches_are_not_read(stochastic):
    # Entries outside indptr[0] .. indptr[-1] are never read, so their values do not matter.
    indptr = np.array([1, 2, 2, 2], np.int64)
    dest = np.array([-7, 2, 99], np.int64)
    weights = np.array([np.nan, 1.0, np.nan])
    oc, _ = call(stochastic, indptr=indptr, dest_idx=dest, weights=weights,
                 rate=np.ones(24))
    assert oc[0, 1].sum() == 0.0 and oc[2, 1].sum() == 16.0


def with_value(name, index, value):
    args = base_args(True)
    arr = args[name].copy()
    arr.reshape(-1)[index] = value
    return arr


NON_FINITE = [
    ("individual_count_all", 5, np.nan, "migration individual_count_all[5] = NaN is not finite"),
    ("individual_count_all", 0, np.inf, "migration individual_count_all[0] = inf is not finite"),
    ("sperm_storage_all", 7, -np.inf, "migration sperm_storage_all[7] = -inf is not finite"),
    ("weights", 2, np.nan, "migration weights[2] = NaN is not finite"),
    ("rate", 23, np.inf, "migration rate[23] = inf is not finite"),
]


@pytest.mark.parametrize("continuous", [False, True])
@pytest.mark.parametrize("name, index, value, message", NON_FINITE)
def test_stochastic_refuses_non_finite_values_before_any_draw(name, index, value, message,
                                                              continuous):
    bad = with_value(name, index, value)
    with pytest.raises(ValueError) as e:
        call(True, continuous_sampling=continuous, **{name: bad})
    assert str(e.value) == message


def test_stochastic_reports_the_first_non_finite_array_in_argument_order():
    with pytest.raises(ValueError, match=r"^migration sperm_storage_all\[0\] = NaN"):
        call(True, sperm_storage_all=with_value("sperm_storage_all", 0, np.nan),
             rate=with_value("rate", 0, np.nan))


def test_graph_errors_come_before_non_finite_values():
    with pytest.raises(ValueError, match=r"^migration dest_idx\[0\] = 9 is out of range"):
        call(True, dest_idx=np.array([9, 2, 0], np.int64),
             individual_count_all=with_value("individual_count_all", 0, np.nan))


@pytest.mark.parametrize("name, index, value, message", NON_FINITE)
def test_deterministic_migration_takes_non_finite_values_as_they_are(name, index, value, message):
    oc, os_ = call(False, **{name: with_value(name, index, value)})
    assert not (np.isfinite(oc).all() and np.isfinite(os_).all())


# ---------------------------------------------------------------------------
# Binding


def positional(stochastic):
    params = STO_PARAMS if stochastic else DET_PARAMS
    args = base_args(stochastic)
    return [args[p] for p in params]


@pytest.mark.parametrize("stochastic, n, message", [
    (False, 6, "migrate_csr_deterministic() missing 1 required positional argument: "
               "'stay_after'"),
    (False, 4, "migrate_csr_deterministic() missing 3 required positional arguments: "
               "'weights', 'rate', and 'stay_after'"),
    (True, 6, "migrate_csr_stochastic() missing 2 required positional arguments: "
              "'seed' and 'continuous_sampling'"),
    (False, 8, "migrate_csr_deterministic() takes 7 positional arguments but 8 were given"),
    (True, 9, "migrate_csr_stochastic() takes 8 positional arguments but 9 were given"),
])
def test_binder_messages(stochastic, n, message):
    args = positional(stochastic)
    args = (args + [None, None])[:n]
    fn = migrate_csr_stochastic if stochastic else migrate_csr_deterministic
    with pytest.raises(TypeError) as e:
        fn(*args)
    assert str(e.value) == message


def test_keyword_binding():
    args = positional(False)
    with pytest.raises(TypeError, match=r"^migrate_csr_deterministic\(\) got an unexpected "
                                        r"keyword argument 'seed'$"):
        migrate_csr_deterministic(*args, seed=1)
    with pytest.raises(TypeError, match=r"^migrate_csr_deterministic\(\) got multiple values "
                                        r"for argument 'rate'$"):
        migrate_csr_deterministic(*args, rate=args[5])
    by_name = migrate_csr_deterministic(**dict(zip(DET_PARAMS, args)))
    np.testing.assert_array_equal(by_name[0], migrate_csr_deterministic(*args)[0])


@pytest.mark.parametrize("stochastic, name, value, exc, prefixed", [
    (False, "stay_after", 1, TypeError, True),
    (False, "stay_after", None, TypeError, True),
    (True, "continuous_sampling", 0, TypeError, True),
    (True, "seed", 1.5, TypeError, True),
    (True, "seed", "3", TypeError, True),
    (True, "seed", -1, OverflowError, False),
])
def test_scalar_argument_kinds(stochastic, name, value, exc, prefixed):
    with pytest.raises(exc) as e:
        call(stochastic, **{name: value})
    assert type(e.value) is exc
    assert str(e.value).startswith(f"argument '{name}': ") == prefixed


def test_scalar_conversion_precedes_shape_checks():
    # seed is converted before the counts' shape is looked at
    with pytest.raises(OverflowError):
        call(True, seed=-1, individual_count_all=np.zeros((3, 1, 4, 2)))
    with pytest.raises(TypeError, match="^argument 'stay_after': "):
        call(False, stay_after=1, indptr=np.array([0]))


def test_numpy_booleans_accepted():
    a = call(True, continuous_sampling=np.True_)
    b = call(True, continuous_sampling=True)
    np.testing.assert_array_equal(a[0], b[0])
    call(False, stay_after=np.bool_(False))


def test_docstrings_and_signatures():
    assert migrate_csr_deterministic.__text_signature__ == "(" + ", ".join(DET_PARAMS) + ")"
    assert migrate_csr_stochastic.__text_signature__ == "(" + ", ".join(STO_PARAMS) + ")"
    d = migrate_csr_deterministic.__doc__
    s = migrate_csr_stochastic.__doc__
    assert d.startswith("Deterministic CSR migration exposed to Python.")
    assert s.startswith("Stochastic CSR migration exposed to Python.")
    for p in DET_PARAMS[:6]:
        assert p in d and p in s
    assert "stay_after" not in d
    assert "RNG seed." in s and "Use continuous sampling." in s and "New stacked arrays." in s
    assert migrate_csr_deterministic.__module__ == "_vessa_core"


def test_nan_rate_in_stochastic_mode_is_refused_not_a_sampler_failure():
    # NaN is outside what the samplers accept; the module function refuses it first.
    with pytest.raises(ValueError) as e:
        call(True, rate=np.full(24, np.nan))
    assert str(e.value) == "migration rate[0] = NaN is not finite"


# ---------------------------------------------------------------------------
# Arrays relaid by a later argument's conversion


def relaid_inputs():
    counts = np.arange(16.0).reshape(2, 2, 2, 2).copy()  # owns its buffer: resizable
    return (counts, np.zeros((2, 2, 2, 2)), np.array([0, 1, 2], np.int64),
            np.array([1, 0], np.int64), np.ones(2), np.full(8, 0.5))


@pytest.mark.parametrize("index, name", list(enumerate(STO_PARAMS[:6])))
@pytest.mark.parametrize("change", ["shape", "strides", "resize"])
def test_stochastic_migration_refuses_arrays_changed_by_the_seed(index, name, change):
    args = relaid_inputs()
    arr = args[index]
    action = {"shape": lambda: set_layout(arr, shape=arr.shape + (1,)),
              "strides": lambda: set_layout(arr, strides=(0,) * arr.ndim),
              "resize": lambda: resize(arr)}[change]()
    with pytest.raises(ValueError, match=changed_array(name)):
        migrate_csr_stochastic(*args, ConversionHook(action, 7), False)

#include "kernels/spatial.h"

#include "kernels/thread_pool.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/format.h"

namespace vessa {
namespace {

// Virgins this close below zero are rounding noise of the stored-sperm sum.
constexpr double kVirginNoise = 1e-9;

// Exact decimal text of a wide unsigned product (for length messages whose
// expected value may not fit in a size_t).
std::string to_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// n_demes * 2 * n_ages, saturating at the largest 128-bit value.
unsigned __int128 rate_length_wide(const MigrationDims& d) {
  unsigned __int128 r = 0;
  if (__builtin_mul_overflow(static_cast<unsigned __int128>(d.n_demes),
                             static_cast<unsigned __int128>(d.n_ages), &r) ||
      __builtin_mul_overflow(r, static_cast<unsigned __int128>(2), &r))
    return ~static_cast<unsigned __int128>(0);
  return r;
}

bool stacked_lengths(const MigrationDims& d, std::size_t& n_counts, std::size_t& n_sperm) {
  std::size_t da = 0, zz = 0, t = 0;
  if (__builtin_mul_overflow(d.n_demes, d.n_ages, &da)) return false;
  if (__builtin_mul_overflow(d.n_ztypes, d.n_ztypes, &zz)) return false;
  if (__builtin_mul_overflow(da, d.n_ztypes, &t) || __builtin_mul_overflow(t, 2, &n_counts))
    return false;
  return !__builtin_mul_overflow(da, zz, &n_sperm);
}

bool overlaps(std::span<const double> a, std::span<double> b) {
  if (a.empty() || b.empty()) return false;
  const auto a0 = reinterpret_cast<std::uintptr_t>(a.data());
  const auto b0 = reinterpret_cast<std::uintptr_t>(b.data());
  return a0 < b0 + b.size_bytes() && b0 < a0 + a.size_bytes();
}

// Caller guarantees (not data from the user): the state spans have the
// stacked lengths, and the results neither alias the inputs nor each other.
void check_buffers(const MigrationInput& in, const MigrationOutput& out) {
  std::size_t n_counts = 0, n_sperm = 0;
  if (!stacked_lengths(in.dims, n_counts, n_sperm) || in.counts.size() != n_counts ||
      in.sperm.size() != n_sperm || out.counts.size() != n_counts ||
      out.sperm.size() != n_sperm)
    invariant_failure("migration state buffers do not match the stacked dimensions");
  if (overlaps(in.counts, out.counts) || overlaps(in.sperm, out.counts) ||
      overlaps(in.counts, out.sperm) || overlaps(in.sperm, out.sperm) ||
      overlaps(std::span<const double>(out.counts), out.sperm))
    invariant_failure("migration results overlap their inputs");
}

Status check_graph_contents(const MigrationInput& in, std::size_t& max_degree) {
  const auto& g = in.graph;
  const std::size_t n_dest = g.dest_idx.size();
  const std::size_t n_weights = g.weights.size();
  max_degree = 0;
  for (std::size_t d = 0; d < g.indptr.size(); ++d) {
    const std::int64_t v = g.indptr[d];
    if (v < 0)
      return Error::value("migration indptr[" + std::to_string(d) + "] = " + std::to_string(v) +
                          " is negative");
    if (d > 0 && v < g.indptr[d - 1])
      return Error::value("migration indptr[" + std::to_string(d) + "] = " + std::to_string(v) +
                          " is below indptr[" + std::to_string(d - 1) +
                          "] = " + std::to_string(g.indptr[d - 1]));
    const auto u = static_cast<std::uint64_t>(v);
    if (u > n_dest)
      return Error::value("migration indptr[" + std::to_string(d) + "] = " + std::to_string(v) +
                          " exceeds the length of dest_idx (" + std::to_string(n_dest) + ")");
    if (u > n_weights)
      return Error::value("migration indptr[" + std::to_string(d) + "] = " + std::to_string(v) +
                          " exceeds the length of weights (" + std::to_string(n_weights) +
                          ")");
    if (d > 0)
      max_degree = std::max(max_degree, static_cast<std::size_t>(v - g.indptr[d - 1]));
  }
  // Only the edges some deme reaches are ever read.
  const auto first = static_cast<std::size_t>(g.indptr.front());
  const auto last = static_cast<std::size_t>(g.indptr.back());
  const auto n_demes = static_cast<std::uint64_t>(in.dims.n_demes);
  for (std::size_t e = first; e < last; ++e) {
    const std::int64_t de = g.dest_idx[e];
    if (de < 0 || static_cast<std::uint64_t>(de) >= n_demes)
      return Error::value("migration dest_idx[" + std::to_string(e) + "] = " +
                          std::to_string(de) + " is out of range for " +
                          std::to_string(in.dims.n_demes) + " demes");
  }
  return {};
}

// Index helpers over the flat stacked layouts.
struct Layout {
  std::size_t A, Z;
  std::size_t count(std::size_t g, std::size_t sex, std::size_t age) const {
    return ((g * 2 + sex) * A + age) * Z;
  }
  std::size_t sperm(std::size_t g, std::size_t age, std::size_t f) const {
    return ((g * A + age) * Z + f) * Z;
  }
  std::size_t rate(std::size_t g, std::size_t sex, std::size_t age) const {
    return (g * 2 + sex) * A + age;
  }
};

// One source deme's edges (already checked: in range, non-decreasing).
struct Edges {
  const std::int64_t* dest;
  const double* weight;
  std::size_t k;
};

Edges edges_of(const CsrGraph& g, std::size_t deme) {
  const auto b = static_cast<std::size_t>(g.indptr[deme]);
  const auto e = static_cast<std::size_t>(g.indptr[deme + 1]);
  return {g.dest_idx.data() + b, g.weights.data() + b, e - b};
}

// The virgins of a female class: its count less its stored-sperm entries.
double female_virgins(double c, const double* sperm_row, std::size_t Z) {
  double stored = 0.0;
  for (std::size_t m = 0; m < Z; ++m) stored += sperm_row[m];
  double virgins = c - stored;
  if (virgins < 0.0 && -virgins < kVirginNoise) virgins = 0.0;
  return virgins;
}

// The normalised shares of one source deme's edges, computed once per deme:
// the same values every class of the deme would compute for itself.
// Returns false when the movers cannot be placed (no edges, or weights
// summing to 0 or less; a NaN sum is not "0 or less" and goes on to the draw).
bool normalise_shares(const double* weights, std::size_t k, double* shares) {
  if (k == 0) return false;
  double sum = 0.0;
  for (std::size_t e = 0; e < k; ++e) {
    shares[e] = weights[e];
    sum += weights[e];
  }
  if (sum <= 0.0) return false;
  const double inv = 1.0 / sum;
  for (std::size_t e = 0; e < k; ++e) shares[e] = shares[e] * inv;
  return true;
}

// The split of x movers over prepared shares; `amounts` has k cells.
double split_prepared(RngStream& rng, double x, bool placeable, std::span<const double> shares,
                      SamplingMode mode, std::span<double> amounts) {
  std::fill(amounts.begin(), amounts.end(), 0.0);
  if (x <= 0.0 || !placeable) return 0.0;
  if (mode == SamplingMode::Continuous)
    continuous_multinomial(rng, x, shares, amounts);
  else
    sample_multinomial(rng, round_and_saturate(x), shares, amounts);
  double placed = -0.0;
  for (const double a : amounts) placed += a;
  return placed;
}

// What stays at the source after `placed` of `amount` left. In continuous
// mode the split over the destinations can place one ulp more than the
// amount; a class never holds a negative amount, so +0.0 stays then.
// Integer mode keeps the plain difference.
inline double residual(double amount, double placed, SamplingMode mode) {
  const double stay = amount - placed;
  return (mode == SamplingMode::Continuous && stay < 0.0) ? 0.0 : stay;
}

void run_stochastic(std::span<RngStream> streams, const MigrationInput& in, SamplingMode mode,
                    MigrationScratch& scratch, MigrationOutput out) {
  const std::size_t D = in.dims.n_demes, A = in.dims.n_ages, Z = in.dims.n_ztypes;
  const Layout L{A, Z};
  const double* counts = in.counts.data();
  const double* sperm = in.sperm.data();
  double* oc = out.counts.data();
  double* os = out.sperm.data();
  for (std::size_t g = 0; g < D; ++g) {
    RngStream& rng = streams[g];
    const Edges ed = edges_of(in.graph, g);
    const std::span<double> shares(scratch.shares.data(), ed.k);
    const std::span<double> amounts(scratch.amounts.data(), ed.k);
    const bool placeable = normalise_shares(ed.weight, ed.k, shares.data());
    for (std::size_t i = 0; i < A; ++i) {
      const double r = in.rate[L.rate(g, 0, i)];
      const std::size_t cg = L.count(g, 0, i);
      for (std::size_t f = 0; f < Z; ++f) {
        const std::size_t sg = L.sperm(g, i, f);
        const double virgins = female_virgins(counts[cg + f], sperm + sg, Z);
        const double movers = sample_binomial_stochastic(rng, virgins, r, mode);
        const double placed = split_prepared(rng, movers, placeable, shares, mode, amounts);
        for (std::size_t e = 0; e < ed.k; ++e)
          oc[L.count(static_cast<std::size_t>(ed.dest[e]), 0, i) + f] += amounts[e];
        oc[cg + f] += residual(virgins, placed, mode);
        for (std::size_t m = 0; m < Z; ++m) {
          const double s = sperm[sg + m];
          const double movers_s = sample_binomial_stochastic(rng, s, r, mode);
          double placed_s = 0.0;
          if (ed.k > 0 && movers_s > 0.0) {
            placed_s = split_prepared(rng, movers_s, placeable, shares, mode, amounts);
            for (std::size_t e = 0; e < ed.k; ++e) {
              const auto de = static_cast<std::size_t>(ed.dest[e]);
              os[L.sperm(de, i, f) + m] += amounts[e];
              oc[L.count(de, 0, i) + f] += amounts[e];
            }
          }
          const double stay = residual(s, placed_s, mode);
          os[sg + m] += stay;
          oc[cg + f] += stay;
        }
      }
    }
    for (std::size_t i = 0; i < A; ++i) {
      const double r = in.rate[L.rate(g, 1, i)];
      const std::size_t cg = L.count(g, 1, i);
      for (std::size_t z = 0; z < Z; ++z) {
        const double c = counts[cg + z];
        const double movers = sample_binomial_stochastic(rng, c, r, mode);
        const double placed = split_prepared(rng, movers, placeable, shares, mode, amounts);
        for (std::size_t e = 0; e < ed.k; ++e)
          oc[L.count(static_cast<std::size_t>(ed.dest[e]), 1, i) + z] += amounts[e];
        oc[cg + z] += residual(c, placed, mode);
      }
    }
  }
}


// ---------------------------------------------------------------------------
// The forms spread over a pool
//
// The stochastic form first draws, per source deme, what each of its edges
// carries and what stays, and keeps them by slot. Contributions of one source
// deme, in the serial forms' order: per female
// class (age i, genotype f) its virgins, then its stored sperm by male
// genotype m; then the male classes by age and genotype. Slot numbers:
//   female (i, f): (i * Z + f) * (1 + Z), its sperm m at + 1 + m
//   male (i, z):   A * Z * (1 + Z) + i * Z + z

struct Slots {
  std::size_t A, Z;
  std::size_t per_deme() const { return A * Z * (1 + Z) + A * Z; }
  std::size_t female(std::size_t i, std::size_t f) const { return (i * Z + f) * (1 + Z); }
  std::size_t male(std::size_t i, std::size_t z) const { return A * Z * (1 + Z) + i * Z + z; }
};

// Where source g keeps its contributions: `stays` (one per slot) and, for
// slot s and its j-th edge, the edge block at indptr[g] * S + s * k + j.
struct SourceOut {
  double* stays;
  double* edges;
  std::size_t k;
  double* edge_row(std::size_t slot) const { return edges + slot * k; }
};

SourceOut source_out(const MigrationInput& in, MigrationScratch& w, std::size_t g,
                     std::size_t S) {
  const auto b = static_cast<std::size_t>(in.graph.indptr[g]);
  const auto e = static_cast<std::size_t>(in.graph.indptr[g + 1]);
  return {w.stays.data() + g * S, w.edge_amounts.data() + b * S, e - b};
}

void stochastic_source(RngStream& rng, const MigrationInput& in, SamplingMode mode,
                       MigrationScratch& w, std::size_t g) {
  const std::size_t A = in.dims.n_ages, Z = in.dims.n_ztypes;
  const Layout L{A, Z};
  const Slots sl{A, Z};
  const SourceOut o = source_out(in, w, g, sl.per_deme());
  const Edges ed = edges_of(in.graph, g);
  thread_local std::vector<double> shares_buf;
  if (shares_buf.size() < std::max<std::size_t>(ed.k, 1)) shares_buf.resize(std::max<std::size_t>(ed.k, 1));
  const std::span<double> shares(shares_buf.data(), ed.k);
  const bool placeable = normalise_shares(ed.weight, ed.k, shares.data());
  const double* counts = in.counts.data();
  const double* sperm = in.sperm.data();
  auto split = [&](std::size_t slot, double movers) {
    return split_prepared(rng, movers, placeable, shares, mode, {o.edge_row(slot), ed.k});
  };
  for (std::size_t i = 0; i < A; ++i) {
    const double r = in.rate[L.rate(g, 0, i)];
    const std::size_t cg = L.count(g, 0, i);
    for (std::size_t f = 0; f < Z; ++f) {
      const std::size_t sg = L.sperm(g, i, f);
      const std::size_t slot = sl.female(i, f);
      const double virgins = female_virgins(counts[cg + f], sperm + sg, Z);
      const double movers = sample_binomial_stochastic(rng, virgins, r, mode);
      o.stays[slot] = residual(virgins, split(slot, movers), mode);
      for (std::size_t m = 0; m < Z; ++m) {
        const double sv = sperm[sg + m];
        const double movers_s = sample_binomial_stochastic(rng, sv, r, mode);
        double placed_s = 0.0;
        double* row = o.edge_row(slot + 1 + m);
        if (ed.k > 0 && movers_s > 0.0) {
          placed_s = split(slot + 1 + m, movers_s);
        } else {
          std::fill(row, row + ed.k, 0.0);  // nothing travels; adding +0.0 changes no sum
        }
        o.stays[slot + 1 + m] = residual(sv, placed_s, mode);
      }
    }
  }
  for (std::size_t i = 0; i < A; ++i) {
    const double r = in.rate[L.rate(g, 1, i)];
    const std::size_t cg = L.count(g, 1, i);
    for (std::size_t z = 0; z < Z; ++z) {
      const double c = counts[cg + z];
      const double movers = sample_binomial_stochastic(rng, c, r, mode);
      o.stays[sl.male(i, z)] = residual(c, split(sl.male(i, z), movers), mode);
    }
  }
}

// The incoming entries of every range of `block` consecutive destinations
// (see MigrationScratch), built in one pass over the sources in ascending
// order: each source's edges in edge order, then its own entry.
void build_incoming(const MigrationInput& in, std::size_t block, MigrationScratch& w) {
  const std::size_t D = in.dims.n_demes;
  const std::size_t n_ranges = (D + block - 1) / block;
  const auto& g = in.graph;
  std::vector<std::size_t>& offsets = w.incoming_offsets;
  offsets.assign(n_ranges + 1, 0);
  for (std::size_t src = 0; src < D; ++src) {
    ++offsets[src / block + 1];  // the own entry
    for (auto e = static_cast<std::size_t>(g.indptr[src]);
         e < static_cast<std::size_t>(g.indptr[src + 1]); ++e)
      ++offsets[static_cast<std::size_t>(g.dest_idx[e]) / block + 1];
  }
  for (std::size_t b = 0; b < n_ranges; ++b) offsets[b + 1] += offsets[b];
  w.incoming.resize(offsets[n_ranges]);
  w.incoming_fill.assign(offsets.begin(), offsets.end() - 1);
  std::size_t* fill = w.incoming_fill.data();
  MigrationScratch::Incoming* entries = w.incoming.data();
  for (std::size_t src = 0; src < D; ++src) {
    for (auto e = static_cast<std::size_t>(g.indptr[src]);
         e < static_cast<std::size_t>(g.indptr[src + 1]); ++e)
      entries[fill[static_cast<std::size_t>(g.dest_idx[e]) / block]++] = {
          src, static_cast<std::int64_t>(e)};
    entries[fill[src / block]++] = {src, -1};
  }
}

// One source's entries in a range: `n_edges` edge entries from `first`, then
// the own entry when `own` (the source lies in the range).
struct SourceGroup {
  std::size_t src;
  const MigrationScratch::Incoming* first;
  std::size_t n_edges;
  bool own;
};

// Calls visit(group) for each source reaching range b, in ascending order.
template <class Visit>
void for_each_source(const MigrationScratch& w, std::size_t b, Visit&& visit) {
  const MigrationScratch::Incoming* p = w.incoming.data() + w.incoming_offsets[b];
  const MigrationScratch::Incoming* const end = w.incoming.data() + w.incoming_offsets[b + 1];
  while (p < end) {
    const std::size_t src = p->source;
    const MigrationScratch::Incoming* stop = p;
    while (stop < end && stop->source == src) ++stop;
    const bool own = stop[-1].edge < 0;
    visit(SourceGroup{src, p, static_cast<std::size_t>(stop - p) - (own ? 1 : 0), own});
    p = stop;
  }
}

// Zeroes the cells of destinations [d0, d1) in both results: each range
// owns its rows, so no serial fill of the whole arrays is needed.
void zero_destinations(const Layout& L, std::size_t d0, std::size_t d1, MigrationOutput out) {
  std::fill(out.counts.data() + L.count(d0, 0, 0), out.counts.data() + L.count(d1, 0, 0), 0.0);
  std::fill(out.sperm.data() + L.sperm(d0, 0, 0), out.sperm.data() + L.sperm(d1, 0, 0), 0.0);
}

// The serial deterministic form of one source deme, restricted to the
// destinations [d0, d1): the same operations in the same order, with every
// amount that lands outside the range left out. A source inside the range
// (Own) walks all its edges, since what stays is the class less all it
// sends; a source outside it walks only its `n` edges into the range, in
// edge order, and keeps nothing there.
template <bool Own>
void deterministic_source_into(const MigrationInput& in, std::size_t src, std::size_t d0,
                               std::size_t d1, const std::int64_t* to_dest,
                               const double* to_weight, std::size_t n, MigrationOutput out) {
  const std::size_t A = in.dims.n_ages, Z = in.dims.n_ztypes;
  const Layout L{A, Z};
  const double* counts = in.counts.data();
  const double* sperm = in.sperm.data();
  double* oc = out.counts.data();
  double* os = out.sperm.data();
  const Edges ed = edges_of(in.graph, src);
  const std::size_t span = d1 - d0;
  // Sends weight * share along the walked edges; place(destination, moved)
  // adds it there. Returns what all of the source's edges send (Own only).
  auto send = [&](double share, auto&& place) {
    double sent = 0.0;
    if constexpr (Own) {
      for (std::size_t e = 0; e < ed.k; ++e) {
        const double moved = ed.weight[e] * share;
        const auto de = static_cast<std::size_t>(ed.dest[e]);
        if (de - d0 < span) place(de, moved);
        sent += moved;
      }
    } else {
      for (std::size_t j = 0; j < n; ++j)
        place(static_cast<std::size_t>(to_dest[j]), to_weight[j] * share);
    }
    return sent;
  };
  for (std::size_t i = 0; i < A; ++i) {
    const double r = in.rate[L.rate(src, 0, i)];
    const std::size_t cg = L.count(src, 0, i);
    for (std::size_t f = 0; f < Z; ++f) {
      const std::size_t sg = L.sperm(src, i, f);
      const double virgins = female_virgins(counts[cg + f], sperm + sg, Z);
      const double sent = send(virgins * r, [&](std::size_t de, double moved) {
        oc[L.count(de, 0, i) + f] += moved;
      });
      if constexpr (Own) oc[cg + f] += virgins - sent;
      for (std::size_t m = 0; m < Z; ++m) {
        const double s = sperm[sg + m];
        const double sent_s = send(r * s, [&](std::size_t de, double moved) {
          os[L.sperm(de, i, f) + m] += moved;
          oc[L.count(de, 0, i) + f] += moved;
        });
        if constexpr (Own) {
          const double stay = s - sent_s;
          os[sg + m] += stay;
          oc[cg + f] += stay;
        }
      }
    }
  }
  for (std::size_t i = 0; i < A; ++i) {
    const double r = in.rate[L.rate(src, 1, i)];
    const std::size_t cg = L.count(src, 1, i);
    for (std::size_t z = 0; z < Z; ++z) {
      const double c = counts[cg + z];
      const double sent = send(
          r * c, [&](std::size_t de, double moved) { oc[L.count(de, 1, i) + z] += moved; });
      if constexpr (Own) oc[cg + z] += c - sent;
    }
  }
}

// Each class sends rate * weight of itself along every edge and keeps the
// rest; a deme without edges keeps everything (x - 0.0 is x). The serial form
// is the range form with one range that holds every destination.
void run_deterministic(const MigrationInput& in, MigrationOutput out) {
  for (std::size_t g = 0; g < in.dims.n_demes; ++g)
    deterministic_source_into<true>(in, g, 0, in.dims.n_demes, nullptr, nullptr, 0, out);
}

// The deterministic form for range b, the destinations [b * block, ...): the
// serial form over the sources that reach the range, in ascending order, with
// only the amounts that land in the range placed. Every cell of the range
// then takes the serial form's additions in the serial form's order, so the
// bytes are the same for any split into ranges. Nothing is stored per source;
// sources whose edges stay close (a ring, a grid) are walked about once in
// all, plus the few beside each range.
void deterministic_range(const MigrationInput& in, const MigrationScratch& w, std::size_t block,
                         std::size_t b, MigrationOutput out) {
  const Layout L{in.dims.n_ages, in.dims.n_ztypes};
  const std::size_t d0 = b * block;
  const std::size_t d1 = std::min(in.dims.n_demes, d0 + block);
  zero_destinations(L, d0, d1, out);
  thread_local std::vector<std::int64_t> to_dest;
  thread_local std::vector<double> to_weight;
  for_each_source(w, b, [&](const SourceGroup& grp) {
    if (grp.own) {
      deterministic_source_into<true>(in, grp.src, d0, d1, nullptr, nullptr, 0, out);
      return;
    }
    if (to_dest.size() < grp.n_edges) {
      to_dest.resize(grp.n_edges);
      to_weight.resize(grp.n_edges);
    }
    for (std::size_t j = 0; j < grp.n_edges; ++j) {
      const auto e = static_cast<std::size_t>(grp.first[j].edge);
      to_dest[j] = in.graph.dest_idx[e];
      to_weight[j] = in.graph.weights[e];
    }
    deterministic_source_into<false>(in, grp.src, d0, d1, to_dest.data(), to_weight.data(),
                                     grp.n_edges, out);
  });
}

// Destinations per range of the deterministic form on `workers` workers:
// a few ranges per worker, so that the sources beside each range, which are
// walked twice, stay few.
std::size_t deterministic_block(std::size_t n_demes, std::size_t workers) {
  const std::size_t ranges = std::max<std::size_t>(workers * 4, 1);
  return std::max<std::size_t>((n_demes + ranges - 1) / ranges, 1);
}

// Destination d's cells in the stochastic form, from what the sources drew:
// summed source by source in the serial form's order.
void stochastic_destination(const MigrationInput& in, const MigrationScratch& w, std::size_t d,
                            MigrationOutput out) {
  const std::size_t A = in.dims.n_ages, Z = in.dims.n_ztypes;
  const Layout L{A, Z};
  const Slots sl{A, Z};
  const std::size_t S = sl.per_deme();
  double* oc = out.counts.data();
  double* os = out.sperm.data();
  zero_destinations(L, d, d + 1, out);
  for_each_source(w, d, [&](const SourceGroup& grp) {
    const auto b = static_cast<std::size_t>(in.graph.indptr[grp.src]);
    const std::size_t k = static_cast<std::size_t>(in.graph.indptr[grp.src + 1]) - b;
    const double* stays = w.stays.data() + grp.src * S;
    const double* edges = w.edge_amounts.data() + b * S;
    auto add_slot = [&](double& acc, std::size_t slot) {
      const double* row = edges + slot * k;
      for (std::size_t j = 0; j < grp.n_edges; ++j)
        acc += row[static_cast<std::size_t>(grp.first[j].edge) - b];
      if (grp.own) acc += stays[slot];
    };
    auto add_slot2 = [&](double& acc_s, double& acc, std::size_t slot) {
      const double* row = edges + slot * k;
      for (std::size_t j = 0; j < grp.n_edges; ++j) {
        const double v = row[static_cast<std::size_t>(grp.first[j].edge) - b];
        acc_s += v;
        acc += v;
      }
      if (grp.own) {
        acc_s += stays[slot];
        acc += stays[slot];
      }
    };
    for (std::size_t i = 0; i < A; ++i) {
      const std::size_t cd = L.count(d, 0, i);
      for (std::size_t f = 0; f < Z; ++f) {
        const std::size_t slot = sl.female(i, f);
        const std::size_t sd = L.sperm(d, i, f);
        double acc = oc[cd + f];
        add_slot(acc, slot);
        for (std::size_t m = 0; m < Z; ++m) add_slot2(os[sd + m], acc, slot + 1 + m);
        oc[cd + f] = acc;
      }
    }
    for (std::size_t i = 0; i < A; ++i) {
      const std::size_t cd = L.count(d, 1, i);
      for (std::size_t z = 0; z < Z; ++z) add_slot(oc[cd + z], sl.male(i, z));
    }
  });
}


Status check_streams(std::size_t n_streams, std::size_t n_demes) {
  if (n_streams != n_demes)
    return Error::runtime("migration requires " + std::to_string(n_demes) +
                          " per-deme RNG streams, got " + std::to_string(n_streams));
  return {};
}

Status check_lengths(const MigrationInput& in) {
  const MigrationDims& d = in.dims;
  const unsigned __int128 want_indptr = static_cast<unsigned __int128>(d.n_demes) + 1;
  if (static_cast<unsigned __int128>(in.graph.indptr.size()) != want_indptr)
    return Error::runtime("migration indptr length " + std::to_string(in.graph.indptr.size()) +
                          " does not match n_demes + 1 (" + to_decimal(want_indptr) + ")");
  const unsigned __int128 want_rate = rate_length_wide(d);
  if (static_cast<unsigned __int128>(in.rate.size()) != want_rate)
    return Error::runtime("migration rate length " + std::to_string(in.rate.size()) +
                          " does not match (n_demes, 2, n_ages) = " + to_decimal(want_rate));
  return {};
}

}  // namespace

void MigrationScratch::reserve_degree(std::size_t max_degree) {
  const std::size_t n = std::max<std::size_t>(max_degree, 1);
  if (shares.size() < n) shares.resize(n);
  if (amounts.size() < n) amounts.resize(n);
}

Result<std::size_t> check_csr_migration(const MigrationInput& in) {
  VESSA_TRY(check_lengths(in));
  std::size_t max_degree = 0;
  VESSA_TRY(check_graph_contents(in, max_degree));
  return max_degree;
}

Status csr_migration_deterministic(const MigrationInput& in, MigrationOutput out) {
  VESSA_TRY(check_csr_migration(in));
  check_buffers(in, out);
  std::fill(out.counts.begin(), out.counts.end(), 0.0);
  std::fill(out.sperm.begin(), out.sperm.end(), 0.0);
  run_deterministic(in, out);
  return {};
}

Status csr_migration_stochastic(std::span<RngStream> streams, const MigrationInput& in,
                                SamplingMode mode, MigrationScratch& scratch,
                                MigrationOutput out) {
  VESSA_TRY(check_lengths(in));
  VESSA_TRY(check_streams(streams.size(), in.dims.n_demes));
  std::size_t max_degree = 0;
  VESSA_TRY(check_graph_contents(in, max_degree));
  check_buffers(in, out);
  scratch.reserve_degree(max_degree);
  std::fill(out.counts.begin(), out.counts.end(), 0.0);
  std::fill(out.sperm.begin(), out.sperm.end(), 0.0);
  run_stochastic(streams, in, mode, scratch, out);
  return {};
}

Status csr_migration_deterministic(const MigrationInput& in, MigrationOutput out,
                                   MigrationScratch& scratch, ThreadPool& pool) {
  // On one thread the serial form is the cheaper way to the same result.
  if (pool.workers() == 1 || ThreadPool::in_task()) return csr_migration_deterministic(in, out);
  VESSA_TRY(check_csr_migration(in));
  check_buffers(in, out);
  const std::size_t block = deterministic_block(in.dims.n_demes, pool.workers());
  build_incoming(in, block, scratch);
  pool.parallel_for((in.dims.n_demes + block - 1) / block,
                    [&](std::size_t b) { deterministic_range(in, scratch, block, b, out); });
  return {};
}

Status csr_migration_stochastic(std::span<RngStream> streams, const MigrationInput& in,
                                SamplingMode mode, MigrationScratch& scratch,
                                MigrationOutput out, ThreadPool& pool) {
  if (pool.workers() == 1 || ThreadPool::in_task())
    return csr_migration_stochastic(streams, in, mode, scratch, out);
  VESSA_TRY(check_lengths(in));
  VESSA_TRY(check_streams(streams.size(), in.dims.n_demes));
  std::size_t max_degree = 0;
  VESSA_TRY(check_graph_contents(in, max_degree));
  check_buffers(in, out);
  const std::size_t S = Slots{in.dims.n_ages, in.dims.n_ztypes}.per_deme();
  scratch.stays.resize(in.dims.n_demes * S);
  scratch.edge_amounts.resize(static_cast<std::size_t>(in.graph.indptr.back()) * S);
  build_incoming(in, 1, scratch);
  pool.parallel_for(in.dims.n_demes,
                    [&](std::size_t g) { stochastic_source(streams[g], in, mode, scratch, g); });
  pool.parallel_for(in.dims.n_demes,
                    [&](std::size_t d) { stochastic_destination(in, scratch, d, out); });
  return {};
}

Status check_finite_migration_values(const MigrationInput& in) {
  const auto first_bad = [](std::span<const double> values, const char* name) -> Status {
    for (std::size_t i = 0; i < values.size(); ++i)
      if (!std::isfinite(values[i]))
        return Error::value(std::string("migration ") + name + "[" + std::to_string(i) +
                            "] = " + format_f64(values[i]) + " is not finite");
    return {};
  };
  VESSA_TRY(first_bad(in.counts, "individual_count_all"));
  VESSA_TRY(first_bad(in.sperm, "sperm_storage_all"));
  // Only the weights some deme reaches are read (the graph is checked).
  const auto& g = in.graph;
  const auto first = static_cast<std::size_t>(g.indptr.front());
  const auto last = static_cast<std::size_t>(g.indptr.back());
  for (std::size_t e = first; e < last; ++e)
    if (!std::isfinite(g.weights[e]))
      return Error::value("migration weights[" + std::to_string(e) + "] = " +
                          format_f64(g.weights[e]) + " is not finite");
  return first_bad(in.rate, "rate");
}

Status migrate_csr_stochastic_seeded(std::uint64_t seed, const MigrationInput& in,
                                     SamplingMode mode, MigrationOutput out) {
  // Checked before the streams are built, so a bad graph costs nothing.
  VESSA_ASSIGN(const std::size_t max_degree, check_csr_migration(in));
  // Inputs from outside a session are not validated state: a non-finite
  // value would break a sampler's precondition, so it is refused here.
  VESSA_TRY(check_finite_migration_values(in));
  std::vector<RngStream> streams = seed_deme_streams(seed, 0, in.dims.n_demes);
  MigrationScratch scratch;
  scratch.reserve_degree(max_degree);
  return csr_migration_stochastic(streams, in, mode, scratch, out);
}

double split_over_destinations(RngStream& rng, double x, std::span<const double> weights,
                               SamplingMode mode, std::span<double> shares,
                               std::span<double> amounts) {
  const std::size_t k = weights.size();
  if (shares.size() < k || amounts.size() < k)
    invariant_failure("split_over_destinations: work space smaller than the edge count");
  const bool placeable = normalise_shares(weights.data(), k, shares.data());
  return split_prepared(rng, x, placeable, shares.first(k), mode, amounts.first(k));
}

}  // namespace vessa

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

// Sends weight * `share` along each of the deme's edges in edge order:
// place(destination deme, moved) adds it there. Returns what was sent, summed
// in edge order (0 without edges).
template <class Place>
double send_over_edges(const Edges& ed, double share, Place&& place) {
  double sent = 0.0;
  for (std::size_t e = 0; e < ed.k; ++e) {
    const double moved = ed.weight[e] * share;
    place(static_cast<std::size_t>(ed.dest[e]), moved);
    sent += moved;
  }
  return sent;
}

// Each class sends rate * weight of itself along every edge and keeps the
// rest; a deme without edges keeps everything (x - 0.0 is x).
void run_deterministic(const MigrationInput& in, MigrationOutput out) {
  const std::size_t D = in.dims.n_demes, A = in.dims.n_ages, Z = in.dims.n_ztypes;
  const Layout L{A, Z};
  const double* counts = in.counts.data();
  const double* sperm = in.sperm.data();
  double* oc = out.counts.data();
  double* os = out.sperm.data();
  for (std::size_t g = 0; g < D; ++g) {
    const Edges ed = edges_of(in.graph, g);
    for (std::size_t i = 0; i < A; ++i) {
      const double r = in.rate[L.rate(g, 0, i)];
      const std::size_t cg = L.count(g, 0, i);
      for (std::size_t f = 0; f < Z; ++f) {
        const std::size_t sg = L.sperm(g, i, f);
        const double virgins = female_virgins(counts[cg + f], sperm + sg, Z);
        const double sent = send_over_edges(ed, virgins * r, [&](std::size_t de, double moved) {
          oc[L.count(de, 0, i) + f] += moved;
        });
        oc[cg + f] += virgins - sent;
        for (std::size_t m = 0; m < Z; ++m) {
          const double s = sperm[sg + m];
          const double sent_s = send_over_edges(ed, r * s, [&](std::size_t de, double moved) {
            os[L.sperm(de, i, f) + m] += moved;
            oc[L.count(de, 0, i) + f] += moved;
          });
          const double stay = s - sent_s;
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
        const double sent = send_over_edges(
            ed, r * c, [&](std::size_t de, double moved) { oc[L.count(de, 1, i) + z] += moved; });
        oc[cg + z] += c - sent;
      }
    }
  }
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
        oc[cg + f] += virgins - placed;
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
          const double stay = s - placed_s;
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
        oc[cg + z] += c - placed;
      }
    }
  }
}


// ---------------------------------------------------------------------------
// The forms spread over a pool
//
// Contributions of one source deme, in the serial forms' order: per female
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

void deterministic_source(const MigrationInput& in, MigrationScratch& w, std::size_t g) {
  const std::size_t A = in.dims.n_ages, Z = in.dims.n_ztypes;
  const Layout L{A, Z};
  const Slots sl{A, Z};
  const SourceOut o = source_out(in, w, g, sl.per_deme());
  const Edges ed = edges_of(in.graph, g);
  const double* counts = in.counts.data();
  const double* sperm = in.sperm.data();
  auto send = [&](std::size_t slot, double share) {
    double* row = o.edge_row(slot);
    return send_over_edges(ed, share, [&, e = std::size_t{0}](std::size_t, double moved) mutable {
      row[e++] = moved;
    });
  };
  for (std::size_t i = 0; i < A; ++i) {
    const double r = in.rate[L.rate(g, 0, i)];
    const std::size_t cg = L.count(g, 0, i);
    for (std::size_t f = 0; f < Z; ++f) {
      const std::size_t sg = L.sperm(g, i, f);
      const std::size_t slot = sl.female(i, f);
      const double virgins = female_virgins(counts[cg + f], sperm + sg, Z);
      o.stays[slot] = virgins - send(slot, virgins * r);
      for (std::size_t m = 0; m < Z; ++m) {
        const double sv = sperm[sg + m];
        o.stays[slot + 1 + m] = sv - send(slot + 1 + m, r * sv);
      }
    }
  }
  for (std::size_t i = 0; i < A; ++i) {
    const double r = in.rate[L.rate(g, 1, i)];
    const std::size_t cg = L.count(g, 1, i);
    for (std::size_t z = 0; z < Z; ++z) {
      const double c = counts[cg + z];
      o.stays[sl.male(i, z)] = c - send(sl.male(i, z), r * c);
    }
  }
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
      o.stays[slot] = virgins - split(slot, movers);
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
        o.stays[slot + 1 + m] = sv - placed_s;
      }
    }
  }
  for (std::size_t i = 0; i < A; ++i) {
    const double r = in.rate[L.rate(g, 1, i)];
    const std::size_t cg = L.count(g, 1, i);
    for (std::size_t z = 0; z < Z; ++z) {
      const double c = counts[cg + z];
      const double movers = sample_binomial_stochastic(rng, c, r, mode);
      o.stays[sl.male(i, z)] = c - split(sl.male(i, z), movers);
    }
  }
}

// The incoming lists: for destination d, its sources in ascending order,
// each with its edges to d in edge order and then, for d itself, the deme's
// own stays.
void build_incoming(const MigrationInput& in, MigrationScratch& w) {
  const std::size_t D = in.dims.n_demes;
  const auto& g = in.graph;
  w.incoming_offsets.assign(D + 1, 0);
  for (std::size_t src = 0; src < D; ++src) {
    ++w.incoming_offsets[src + 1];  // the own entry
    for (auto e = static_cast<std::size_t>(g.indptr[src]);
         e < static_cast<std::size_t>(g.indptr[src + 1]); ++e)
      ++w.incoming_offsets[static_cast<std::size_t>(g.dest_idx[e]) + 1];
  }
  for (std::size_t d = 0; d < D; ++d) w.incoming_offsets[d + 1] += w.incoming_offsets[d];
  w.incoming.resize(w.incoming_offsets[D]);
  std::vector<std::size_t> fill(w.incoming_offsets.begin(), w.incoming_offsets.end() - 1);
  for (std::size_t src = 0; src < D; ++src) {
    for (auto e = static_cast<std::size_t>(g.indptr[src]);
         e < static_cast<std::size_t>(g.indptr[src + 1]); ++e)
      w.incoming[fill[static_cast<std::size_t>(g.dest_idx[e])]++] = static_cast<std::int64_t>(e);
    w.incoming[fill[src]++] = -1 - static_cast<std::int64_t>(src);
  }
}

std::size_t source_of_edge(const CsrGraph& g, std::size_t e) {
  // indptr is non-decreasing: the source is the last deme whose range starts
  // at or before e and ends after it.
  const auto it = std::upper_bound(g.indptr.begin(), g.indptr.end(), static_cast<std::int64_t>(e));
  return static_cast<std::size_t>(it - g.indptr.begin()) - 1;
}

// Destination d's cells, summed over its incoming entries source by source.
void gather_destination(const MigrationInput& in, const MigrationScratch& w, std::size_t d,
                        MigrationOutput out) {
  const std::size_t A = in.dims.n_ages, Z = in.dims.n_ztypes;
  const Layout L{A, Z};
  const Slots sl{A, Z};
  const std::size_t S = sl.per_deme();
  const auto& g = in.graph;
  double* oc = out.counts.data();
  double* os = out.sperm.data();
  const std::size_t begin = w.incoming_offsets[d], end = w.incoming_offsets[d + 1];
  std::size_t pos = begin;
  while (pos < end) {
    // One source: its edges to d (in edge order), then its own stays if d is it.
    const std::int64_t first = w.incoming[pos];
    const std::size_t src = first < 0 ? static_cast<std::size_t>(-1 - first)
                                      : source_of_edge(g, static_cast<std::size_t>(first));
    std::size_t stop = pos;
    while (stop < end) {
      const std::int64_t item = w.incoming[stop];
      const std::size_t s2 = item < 0 ? static_cast<std::size_t>(-1 - item)
                                      : source_of_edge(g, static_cast<std::size_t>(item));
      if (s2 != src) break;
      ++stop;
    }
    const auto b = static_cast<std::size_t>(g.indptr[src]);
    const std::size_t k = static_cast<std::size_t>(g.indptr[src + 1]) - b;
    const double* stays = w.stays.data() + src * S;
    const double* edges = w.edge_amounts.data() + b * S;
    // The value of `slot` carried by one entry of this source.
    auto value = [&](std::int64_t item, std::size_t slot) {
      return item < 0 ? stays[slot] : edges[slot * k + (static_cast<std::size_t>(item) - b)];
    };
    for (std::size_t i = 0; i < A; ++i) {
      const std::size_t cd = L.count(d, 0, i);
      for (std::size_t f = 0; f < Z; ++f) {
        const std::size_t slot = sl.female(i, f);
        const std::size_t sd = L.sperm(d, i, f);
        double acc = oc[cd + f];
        for (std::size_t p = pos; p < stop; ++p) acc += value(w.incoming[p], slot);
        for (std::size_t m = 0; m < Z; ++m) {
          double acc_s = os[sd + m];
          for (std::size_t p = pos; p < stop; ++p) {
            const double v = value(w.incoming[p], slot + 1 + m);
            acc_s += v;
            acc += v;
          }
          os[sd + m] = acc_s;
        }
        oc[cd + f] = acc;
      }
    }
    for (std::size_t i = 0; i < A; ++i) {
      const std::size_t cd = L.count(d, 1, i);
      for (std::size_t z = 0; z < Z; ++z) {
        double acc = oc[cd + z];
        for (std::size_t p = pos; p < stop; ++p) acc += value(w.incoming[p], sl.male(i, z));
        oc[cd + z] = acc;
      }
    }
    pos = stop;
  }
}

void prepare_parallel(const MigrationInput& in, MigrationScratch& w) {
  const Slots sl{in.dims.n_ages, in.dims.n_ztypes};
  const std::size_t S = sl.per_deme();
  w.stays.resize(in.dims.n_demes * S);
  w.edge_amounts.resize(static_cast<std::size_t>(in.graph.indptr.back()) * S);
  build_incoming(in, w);
}

void gather_all(const MigrationInput& in, MigrationScratch& w, MigrationOutput out,
                ThreadPool& pool) {
  std::fill(out.counts.begin(), out.counts.end(), 0.0);
  std::fill(out.sperm.begin(), out.sperm.end(), 0.0);
  pool.parallel_for(in.dims.n_demes, [&](std::size_t d) { gather_destination(in, w, d, out); });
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
  prepare_parallel(in, scratch);
  pool.parallel_for(in.dims.n_demes, [&](std::size_t g) { deterministic_source(in, scratch, g); });
  gather_all(in, scratch, out, pool);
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
  prepare_parallel(in, scratch);
  pool.parallel_for(in.dims.n_demes,
                    [&](std::size_t g) { stochastic_source(streams[g], in, mode, scratch, g); });
  gather_all(in, scratch, out, pool);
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

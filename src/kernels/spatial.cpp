#include "kernels/spatial.h"

#include "kernels/thread_pool.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/format.h"
#include "common/vector_forms.h"

// The row passes below (`VESSA_CLONES`) are element-wise (every lane does
// what the scalar code does, no sums are reassociated), so the wider vectors
// of a processor that has them give the same bytes.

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

// ---------------------------------------------------------------------------
// Ranges of destinations
//
// Both forms add up every cell of a destination deme d in one order: source
// deme by source deme, ascending, and within source g:
//   - a female count (d, i, f): g's virgins of the class over g's edges to d
//     in edge order, then (g == d) what stays of them; then, for each male
//     genotype m in turn, g's stored sperm m of the class over the edges to
//     d, then (g == d) what stays of it;
//   - a stored-sperm cell (d, i, f, m): over the edges to d, then the stay;
//   - a male count (d, i, z): over the edges to d, then the stay.
// A range of destinations [d0, d1) zeroes its cells and takes the sources
// that reach it in ascending order, each adding what lands in the range.
// Since every cell then sees the same additions in the same order, the bytes
// do not depend on how the destinations are split into ranges; the serial
// forms are one range that holds every destination.
//
// What one source gives is kept by slot, in rows of S slots laid out like a
// deme's counts and then its stored sperm: the virgins of female class
// (i, f) at i * Z + f, the males (i, z) at A * Z + i * Z + z, the stored
// sperm (i, f, m) at 2 * A * Z + (i * Z + f) * Z + m. A row's first 2 * A * Z
// slots then go onto a deme's counts in one pass.

struct Slots {
  std::size_t AZ, AZZ;
  Slots(std::size_t A, std::size_t Z) : AZ(A * Z), AZZ(A * Z * Z) {}
  std::size_t per_deme() const { return AZ + AZ + AZZ; }
  std::size_t male() const { return AZ; }
  std::size_t sperm() const { return AZ + AZ; }
};

inline void add_row(double* __restrict dst, const double* __restrict src, std::size_t n) {
  for (std::size_t c = 0; c < n; ++c) dst[c] += src[c];
}

// row[c] = w * x[c]: what an edge of weight w carries of each share.
inline void scale_row(double* __restrict row, const double* __restrict x, double w,
                      std::size_t n) {
  for (std::size_t c = 0; c < n; ++c) row[c] = w * x[c];
}

inline void add_strided(double* __restrict dst, const double* __restrict src, std::size_t stride,
                        std::size_t n) {
  for (std::size_t c = 0; c < n; ++c) dst[c] += src[c * stride];
}

// An edge of one source that lands in the range: its destination and its
// position in dest_idx / weights.
struct Landing {
  std::size_t dest;
  std::size_t edge;
};

// Zeroes the cells of destinations [d0, d1) in both results: each range
// owns its rows, so no serial fill of the whole arrays is needed.
void zero_destinations(const Layout& L, std::size_t d0, std::size_t d1, MigrationOutput out) {
  std::fill(out.counts.data() + L.count(d0, 0, 0), out.counts.data() + L.count(d1, 0, 0), 0.0);
  std::fill(out.sperm.data() + L.sperm(d0, 0, 0), out.sperm.data() + L.sperm(d1, 0, 0), 0.0);
}

// Every destination's incoming entries, by range of `block` consecutive
// destinations (see MigrationScratch), built in one pass over the sources in
// ascending order: each source's edges in edge order, then its own entry.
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
  w.incoming_block = block;
}

// Calls add(source, own, landings) for every source that reaches range b of
// `block` destinations, in ascending order: `own` when the source lies in
// the range, `landings` its edges into the range in edge order. Without
// incoming lists (`w` null) the range holds every destination: every source
// is its own, with all its edges.
template <class Add>
void run_range(const MigrationInput& in, const MigrationScratch* w, std::size_t block,
               std::size_t b, MigrationOutput out, Add&& add) {
  const std::size_t D = in.dims.n_demes;
  const Layout L{in.dims.n_ages, in.dims.n_ztypes};
  const std::size_t d0 = w ? b * block : 0;
  const std::size_t d1 = w ? std::min(D, d0 + block) : D;
  zero_destinations(L, d0, d1, out);
  thread_local std::vector<Landing> lands;
  const auto& g = in.graph;
  if (!w) {
    for (std::size_t src = 0; src < D; ++src) {
      lands.clear();
      for (auto e = static_cast<std::size_t>(g.indptr[src]);
           e < static_cast<std::size_t>(g.indptr[src + 1]); ++e)
        lands.push_back({static_cast<std::size_t>(g.dest_idx[e]), e});
      add(src, true, std::span<const Landing>(lands));
    }
    return;
  }
  const MigrationScratch::Incoming* p = w->incoming.data() + w->incoming_offsets[b];
  const MigrationScratch::Incoming* const end = w->incoming.data() + w->incoming_offsets[b + 1];
  while (p < end) {
    const std::size_t src = p->source;
    lands.clear();
    bool own = false;
    for (; p < end && p->source == src; ++p) {
      if (p->edge < 0) {
        own = true;
      } else {
        const auto e = static_cast<std::size_t>(p->edge);
        lands.push_back({static_cast<std::size_t>(g.dest_idx[e]), e});
      }
    }
    add(src, own, std::span<const Landing>(lands));
  }
}

// Destinations per range on `workers` workers: a few ranges per worker, so
// that the sources beside each range, which are visited twice, stay few.
std::size_t range_block(std::size_t n_demes, std::size_t workers) {
  const std::size_t ranges = std::max<std::size_t>(workers * 4, 1);
  return std::max<std::size_t>((n_demes + ranges - 1) / ranges, 1);
}

// A class row onto one deme whose cells take nothing else from this source:
// each female count takes the virgins and then the stored sperm by male
// genotype in one chain, each male count its males.
inline void add_classes(double* __restrict dst, const double* __restrict row, std::size_t AZ,
                        std::size_t Z) {
  const double* sp = row + 2 * AZ;
  for (std::size_t c = 0; c < AZ; ++c) {
    double acc = dst[c] + row[c];
    for (std::size_t m = 0; m < Z; ++m) acc += sp[c * Z + m];
    dst[c] = acc;
  }
  add_row(dst + AZ, row + AZ, AZ);
}

// Whether the landings' destinations differ from each other and, for an own
// source, from the source: then every destination cell takes one row of
// this source (or its stays) and nothing else. Many landings are not sorted
// out here; they take the general order.
bool distinct_destinations(std::size_t g, bool own, std::span<const Landing> lands) {
  constexpr std::size_t kCompared = 8;
  if (lands.size() > kCompared) return false;
  for (std::size_t a = 0; a < lands.size(); ++a) {
    if (own && lands[a].dest == g) return false;
    for (std::size_t b = 0; b < a; ++b)
      if (lands[a].dest == lands[b].dest) return false;
  }
  return true;
}

// Adds what one source gives to the range, in the cell order above: `rows`
// holds an S-slot row for each of the source's edges (the row of edge e at
// (e - first_edge) * S), of which the landings' rows are added, and `stays`
// (own sources only) what stays at the source.
VESSA_CLONES
void add_source(const MigrationDims& dims, std::size_t g, bool own,
                std::span<const Landing> lands, const double* rows, std::size_t first_edge,
                const double* stays, MigrationOutput out) {
  const std::size_t A = dims.n_ages, Z = dims.n_ztypes;
  const Layout L{A, Z};
  const Slots sl{A, Z};
  const std::size_t S = sl.per_deme();
  const std::size_t AZ = sl.AZ;
  double* oc = out.counts.data();
  double* os = out.sperm.data();
  if (distinct_destinations(g, own, lands)) {
    for (const Landing& l : lands)
      add_classes(oc + L.count(l.dest, 0, 0), rows + (l.edge - first_edge) * S, AZ, Z);
    if (own) add_classes(oc + L.count(g, 0, 0), stays, AZ, Z);
  } else {
    // Virgins and males first, then the stored sperm by male genotype, each
    // over the landings in edge order and then the stays.
    for (const Landing& l : lands)
      add_row(oc + L.count(l.dest, 0, 0), rows + (l.edge - first_edge) * S, 2 * AZ);
    if (own) add_row(oc + L.count(g, 0, 0), stays, 2 * AZ);
    for (std::size_t m = 0; m < Z; ++m) {
      for (const Landing& l : lands)
        add_strided(oc + L.count(l.dest, 0, 0), rows + (l.edge - first_edge) * S + sl.sperm() + m,
                    Z, AZ);
      if (own) add_strided(oc + L.count(g, 0, 0), stays + sl.sperm() + m, Z, AZ);
    }
  }
  for (const Landing& l : lands)
    add_row(os + L.sperm(l.dest, 0, 0), rows + (l.edge - first_edge) * S + sl.sperm(), sl.AZZ);
  if (own) add_row(os + L.sperm(g, 0, 0), stays + sl.sperm(), sl.AZZ);
}

// ---------------------------------------------------------------------------
// The deterministic form
//
// Each class sends rate * weight of itself along every edge and keeps the
// rest. A source's row for edge e is weight[e] times its shares (rate times
// the class); every range the source reaches computes the rows of its
// landings with the same operations, and the range that holds the source
// computes them all and what stays: the class less the sum of its rows in
// edge order (a deme without edges keeps x - 0.0, which is x).

// One source's shares and virgins, its edge rows and what stays.
struct DeterministicRows {
  std::vector<double> x, virgins, rows, stays;
  void size_for(const Slots& sl, std::size_t k) {
    const std::size_t S = sl.per_deme();
    if (x.size() < S) {
      x.resize(S);
      stays.resize(S);
    }
    if (virgins.size() < sl.AZ) virgins.resize(sl.AZ);
    if (rows.size() < k * S) rows.resize(k * S);
  }
};

VESSA_CLONES
void deterministic_rows(const MigrationInput& in, std::size_t g, bool own,
                        std::span<const Landing> lands, DeterministicRows& R) {
  const std::size_t A = in.dims.n_ages, Z = in.dims.n_ztypes;
  const Layout L{A, Z};
  const Slots sl{A, Z};
  const std::size_t S = sl.per_deme();
  const Edges ed = edges_of(in.graph, g);
  R.size_for(sl, ed.k);
  double* x = R.x.data();
  double* virgins = R.virgins.data();
  const double* counts = in.counts.data();
  const double* sperm = in.sperm.data();
  for (std::size_t i = 0; i < A; ++i) {
    const double r = in.rate[L.rate(g, 0, i)];
    const double* c = counts + L.count(g, 0, i);
    const double* s = sperm + L.sperm(g, i, 0);
    double* xs = x + sl.sperm() + i * Z * Z;
    for (std::size_t k = 0; k < Z * Z; ++k) xs[k] = r * s[k];
    for (std::size_t f = 0; f < Z; ++f) {
      const double v = female_virgins(c[f], s + f * Z, Z);
      virgins[i * Z + f] = v;
      x[i * Z + f] = v * r;
    }
    const double rm = in.rate[L.rate(g, 1, i)];
    const double* cm = counts + L.count(g, 1, i);
    double* xm = x + sl.male() + i * Z;
    for (std::size_t z = 0; z < Z; ++z) xm[z] = rm * cm[z];
  }
  const auto b = static_cast<std::size_t>(in.graph.indptr[g]);
  double* rows = R.rows.data();
  if (!own) {
    for (const Landing& l : lands) scale_row(rows + (l.edge - b) * S, x, ed.weight[l.edge - b], S);
    return;
  }
  double* __restrict stays = R.stays.data();
  for (std::size_t k = 0; k < S; ++k) stays[k] = 0.0;  // the sums sent, until the stays
  for (std::size_t j = 0; j < ed.k; ++j) {
    scale_row(rows + j * S, x, ed.weight[j], S);
    add_row(stays, rows + j * S, S);
  }
  for (std::size_t k = 0; k < sl.AZ; ++k) stays[k] = virgins[k] - stays[k];
  const double* s = sperm + L.sperm(g, 0, 0);
  for (std::size_t k = 0; k < sl.AZZ; ++k) stays[sl.sperm() + k] = s[k] - stays[sl.sperm() + k];
  const double* cm = counts + L.count(g, 1, 0);
  for (std::size_t k = 0; k < sl.AZ; ++k) stays[sl.male() + k] = cm[k] - stays[sl.male() + k];
}

void deterministic_add(const MigrationInput& in, std::size_t g, bool own,
                       std::span<const Landing> lands, MigrationOutput out) {
  thread_local DeterministicRows R;
  deterministic_rows(in, g, own, lands, R);
  add_source(in.dims, g, own, lands, R.rows.data(),
             static_cast<std::size_t>(in.graph.indptr[g]), R.stays.data(), out);
}

// ---------------------------------------------------------------------------
// The stochastic form
//
// Every source deme first draws from its own stream, in the order of
// `csr_migration_stochastic`, what each of its edges carries and what stays,
// and keeps them by slot: the stays in `stays` at g * S, the amount edge e
// carries in `edge_amounts` at e * S. The ranges then add them up.

void stochastic_source(RngStream& rng, const MigrationInput& in, SamplingMode mode,
                       MigrationScratch& w, std::size_t g, std::span<double> shares_buf,
                       std::span<double> amounts_buf) {
  const std::size_t A = in.dims.n_ages, Z = in.dims.n_ztypes;
  const Layout L{A, Z};
  const Slots sl{A, Z};
  const std::size_t S = sl.per_deme();
  const Edges ed = edges_of(in.graph, g);
  const auto b = static_cast<std::size_t>(in.graph.indptr[g]);
  double* stays = w.stays.data() + g * S;
  double* edges = w.edge_amounts.data() + b * S;
  const std::span<double> shares = shares_buf.first(ed.k);
  const std::span<double> amounts = amounts_buf.first(ed.k);
  const bool placeable = normalise_shares(ed.weight, ed.k, shares.data());
  const double* counts = in.counts.data();
  const double* sperm = in.sperm.data();
  // Draws the split of `movers` and keeps each edge's amount at `slot`.
  auto split = [&](std::size_t slot, double movers) {
    const double placed = split_prepared(rng, movers, placeable, shares, mode, amounts);
    for (std::size_t j = 0; j < ed.k; ++j) edges[j * S + slot] = amounts[j];
    return placed;
  };
  for (std::size_t i = 0; i < A; ++i) {
    const double r = in.rate[L.rate(g, 0, i)];
    const std::size_t cg = L.count(g, 0, i);
    for (std::size_t f = 0; f < Z; ++f) {
      const std::size_t sg = L.sperm(g, i, f);
      const std::size_t vslot = i * Z + f;
      const double virgins = female_virgins(counts[cg + f], sperm + sg, Z);
      const double movers = sample_binomial_stochastic(rng, virgins, r, mode);
      stays[vslot] = residual(virgins, split(vslot, movers), mode);
      for (std::size_t m = 0; m < Z; ++m) {
        const std::size_t slot = sl.sperm() + vslot * Z + m;
        const double sv = sperm[sg + m];
        const double movers_s = sample_binomial_stochastic(rng, sv, r, mode);
        double placed_s = 0.0;
        if (ed.k > 0 && movers_s > 0.0) {
          placed_s = split(slot, movers_s);
        } else {
          // Nothing travels: adding +0.0 changes no sum (none can be -0.0,
          // since every sum starts at +0.0).
          for (std::size_t j = 0; j < ed.k; ++j) edges[j * S + slot] = 0.0;
        }
        stays[slot] = residual(sv, placed_s, mode);
      }
    }
  }
  for (std::size_t i = 0; i < A; ++i) {
    const double r = in.rate[L.rate(g, 1, i)];
    const std::size_t cg = L.count(g, 1, i);
    for (std::size_t z = 0; z < Z; ++z) {
      const std::size_t slot = sl.male() + i * Z + z;
      const double c = counts[cg + z];
      const double movers = sample_binomial_stochastic(rng, c, r, mode);
      stays[slot] = residual(c, split(slot, movers), mode);
    }
  }
}

void stochastic_add(const MigrationInput& in, const MigrationScratch& w, std::size_t g, bool own,
                    std::span<const Landing> lands, MigrationOutput out) {
  const std::size_t S = Slots{in.dims.n_ages, in.dims.n_ztypes}.per_deme();
  add_source(in.dims, g, own, lands, w.edge_amounts.data(), 0, w.stays.data() + g * S, out);
}

// Sizes the stochastic form's slot store for the graph.
void size_draw_store(const MigrationInput& in, MigrationScratch& w) {
  const std::size_t S = Slots{in.dims.n_ages, in.dims.n_ztypes}.per_deme();
  w.stays.resize(in.dims.n_demes * S);
  w.edge_amounts.resize(static_cast<std::size_t>(in.graph.indptr.back()) * S);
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

// The graph's contents check, skipped when `w` holds a copy of a graph that
// passed it and equals this one (a session migrates over the same graph
// every tick). A new graph also drops the incoming lists built for the old.
Result<std::size_t> check_graph_cached(const MigrationInput& in, MigrationScratch& w) {
  const auto& g = in.graph;
  MigrationScratch::CheckedGraph& c = w.checked;
  if (c.valid && c.n_demes == in.dims.n_demes && c.n_weights == g.weights.size() &&
      std::equal(g.indptr.begin(), g.indptr.end(), c.indptr.begin(), c.indptr.end()) &&
      std::equal(g.dest_idx.begin(), g.dest_idx.end(), c.dest_idx.begin(), c.dest_idx.end()))
    return c.max_degree;
  c.valid = false;
  w.incoming_block = 0;
  std::size_t max_degree = 0;
  VESSA_TRY(check_graph_contents(in, max_degree));
  c.indptr.assign(g.indptr.begin(), g.indptr.end());
  c.dest_idx.assign(g.dest_idx.begin(), g.dest_idx.end());
  c.n_demes = in.dims.n_demes;
  c.n_weights = g.weights.size();
  c.max_degree = max_degree;
  c.valid = true;
  return max_degree;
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
  run_range(in, nullptr, 0, 0, out, [&](std::size_t g, bool own, std::span<const Landing> lands) {
    deterministic_add(in, g, own, lands, out);
  });
  return {};
}

Status csr_migration_stochastic(std::span<RngStream> streams, const MigrationInput& in,
                                SamplingMode mode, MigrationScratch& scratch,
                                MigrationOutput out) {
  VESSA_TRY(check_lengths(in));
  VESSA_TRY(check_streams(streams.size(), in.dims.n_demes));
  VESSA_ASSIGN(const std::size_t max_degree, check_graph_cached(in, scratch));
  check_buffers(in, out);
  scratch.reserve_degree(max_degree);
  size_draw_store(in, scratch);
  for (std::size_t g = 0; g < in.dims.n_demes; ++g)
    stochastic_source(streams[g], in, mode, scratch, g, scratch.shares, scratch.amounts);
  run_range(in, nullptr, 0, 0, out, [&](std::size_t g, bool own, std::span<const Landing> lands) {
    stochastic_add(in, scratch, g, own, lands, out);
  });
  return {};
}

Status csr_migration_deterministic(const MigrationInput& in, MigrationOutput out,
                                   MigrationScratch& scratch, ThreadPool& pool) {
  // On one thread the serial form is the cheaper way to the same result.
  if (pool.workers() == 1 || ThreadPool::in_task()) return csr_migration_deterministic(in, out);
  VESSA_TRY(check_lengths(in));
  VESSA_TRY(check_graph_cached(in, scratch));
  check_buffers(in, out);
  const std::size_t block = range_block(in.dims.n_demes, pool.workers());
  if (scratch.incoming_block != block) build_incoming(in, block, scratch);
  pool.parallel_for((in.dims.n_demes + block - 1) / block, [&](std::size_t b) {
    run_range(in, &scratch, block, b, out,
              [&](std::size_t g, bool own, std::span<const Landing> lands) {
                deterministic_add(in, g, own, lands, out);
              });
  });
  return {};
}

Status csr_migration_stochastic(std::span<RngStream> streams, const MigrationInput& in,
                                SamplingMode mode, MigrationScratch& scratch,
                                MigrationOutput out, ThreadPool& pool) {
  if (pool.workers() == 1 || ThreadPool::in_task())
    return csr_migration_stochastic(streams, in, mode, scratch, out);
  VESSA_TRY(check_lengths(in));
  VESSA_TRY(check_streams(streams.size(), in.dims.n_demes));
  VESSA_ASSIGN(const std::size_t max_degree, check_graph_cached(in, scratch));
  check_buffers(in, out);
  size_draw_store(in, scratch);
  const std::size_t block = range_block(in.dims.n_demes, pool.workers());
  if (scratch.incoming_block != block) build_incoming(in, block, scratch);
  const std::size_t work = std::max<std::size_t>(max_degree, 1);
  pool.parallel_for(in.dims.n_demes, [&](std::size_t g) {
    // Split work space of this thread, as large as the largest out-degree.
    thread_local std::vector<double> shares, amounts;
    if (shares.size() < work) {
      shares.resize(work);
      amounts.resize(work);
    }
    stochastic_source(streams[g], in, mode, scratch, g, shares, amounts);
  });
  pool.parallel_for((in.dims.n_demes + block - 1) / block, [&](std::size_t b) {
    run_range(in, &scratch, block, b, out,
              [&](std::size_t g, bool own, std::span<const Landing> lands) {
                stochastic_add(in, scratch, g, own, lands, out);
              });
  });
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

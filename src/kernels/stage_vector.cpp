#include "kernels/stage_vector.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "common/vector_forms.h"
#include "kernels/finite_bits.h"
#include "kernels/rng.h"

#if VESSA_AVX2_FORMS
#include <immintrin.h>
#endif

// The AVX2 clone (or form, for the child lanes) is chosen at load time on a
// processor that has it; neither uses fused multiply-add (the flags forbid
// contraction), so both give the same bits. Where the AVX2 forms are not
// built (common/vector_forms.h), the baseline form is the only one; the C++
// tests run a second time against the baseline kernels of the test build.

namespace vessa {

using finite_bits::none_not_finite;
using finite_bits::not_finite_bit;

VESSA_CLONES bool all_finite(std::span<const double> values) {
  const double* const v = values.data();
  const std::size_t n = values.size();
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < n; ++i) seen |= not_finite_bit(v[i]);
  return none_not_finite(seen);
}

// The egg products of an age's Z x Z pairs, the first pass of both egg
// functions; inlined into each of their clones, so it vectorises in each.
[[gnu::always_inline]] static inline void pair_products(const double* sperm, std::size_t z, double rho,
                                                 double phi, const double* female_fecundity,
                                                 const double* fecundity_male, double* eggs) {
  for (std::size_t f = 0; f < z; ++f) {
    const double ff = female_fecundity[f];
    const double* const row = sperm + f * z;
    double* const out = eggs + f * z;
    for (std::size_t m = 0; m < z; ++m) {
      const double s = row[m];
      const double product = (s * rho) * (fecundity_male[m] * ff * phi);
      // Not `s <= 0`: s above 0 or NaN. A class without stored sperm has no
      // eggs; its product (perhaps inf or NaN) is dropped.
      out[m] = (s > 0.0 || s != s) ? product : 0.0;
    }
  }
}

VESSA_CLONES PairEggTotals expected_pair_eggs(const double* sperm, std::size_t n_ztypes,
                                              double rho, double phi,
                                              const double* female_fecundity,
                                              const double* fecundity_male,
                                              const std::uint64_t* row_length, double* eggs) {
  // Four short passes over the age's Z x Z block, each in a form the
  // vectoriser takes (it refuses a select on `s <= 0` under trapping math,
  // and a select that mixes a float test with an integer sum): both sides of
  // every choice are computed and one is kept, without a branch.
  const std::size_t z = n_ztypes;
  const std::size_t pairs = z * z;
  pair_products(sperm, z, rho, phi, female_fecundity, fecundity_male, eggs);
  const bool finite = all_finite(std::span<const double>(eggs, pairs));
  for (std::size_t p = 0; p < pairs; ++p) {
    const double e = eggs[p];
    eggs[p] = e > kZeroTolerance ? e : 0.0;
  }
  // A laid pair's egg number is not +0.0, whose bits are all zero.
  std::uint64_t laid_entries = 0;
  for (std::size_t p = 0; p < pairs; ++p) {
    const std::uint64_t laid = std::bit_cast<std::uint64_t>(eggs[p]) != 0 ? ~std::uint64_t{0} : 0;
    laid_entries += row_length[p] & laid;
  }
  return PairEggTotals{finite, laid_entries};
}

VESSA_CLONES PairEggTotals expected_pair_eggs_live(
    const double* sperm, std::size_t n_ztypes, double rho, double phi,
    const double* female_fecundity, const double* fecundity_male,
    const std::uint64_t* row_length, double* eggs, std::uint64_t* mother_bits,
    std::uint64_t* father_bits) {
  // The passes of `expected_pair_eggs`, the finiteness test folded into the
  // threshold's and the last one by row so that it also gathers the bits of
  // each row and column. (One fused pass does not vectorise: it mixes float
  // selects with integer sums.)
  const std::size_t z = n_ztypes;
  const std::size_t pairs = z * z;
  pair_products(sperm, z, rho, phi, female_fecundity, fecundity_male, eggs);
  std::uint64_t seen = 0;
  for (std::size_t p = 0; p < pairs; ++p) {
    const double e = eggs[p];
    seen |= not_finite_bit(e);
    eggs[p] = e > kZeroTolerance ? e : 0.0;
  }
  const bool finite = none_not_finite(seen);
  std::uint64_t laid_entries = 0;
  for (std::size_t f = 0; f < z; ++f) {
    const double* const out = eggs + f * z;
    const std::uint64_t* const length = row_length + f * z;
    std::uint64_t row_bits = 0;
    for (std::size_t m = 0; m < z; ++m) {
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(out[m]);
      const std::uint64_t laid = bits != 0 ? ~std::uint64_t{0} : 0;
      laid_entries += length[m] & laid;
      row_bits |= bits;
      father_bits[m] |= bits;
    }
    mother_bits[f] |= row_bits;
  }
  return PairEggTotals{finite, laid_entries};
}

VESSA_CLONES void expected_matings(const double* females, const double* stored,
                                   const double* choice, std::size_t n_ztypes, double p,
                                   double r, double* sperm) {
  const std::size_t z = n_ztypes;
  for (std::size_t f = 0; f < z; ++f) {
    double* const row = sperm + f * z;
    const double* const prow = choice + f * z;
    const double s = stored[f];
    const double diff = females[f] - s;
    const double virgins = diff > 0.0 ? diff : 0.0;
    const double mv = virgins * p;
    const double displaced = r * s;
    const bool displace = s > kZeroTolerance && displaced > kZeroTolerance;
    const double ratio = displaced / s;
    const double g = ratio < 1.0 ? ratio : 1.0;
    const double matings = mv + displaced;
    const bool mate = matings > kZeroTolerance;
    // Every entry takes its share (a row without mates its zeros); one pass
    // when both apply, with the same two operations per entry.
    if (displace && mate) {
      for (std::size_t m = 0; m < z; ++m) row[m] = prow[m] * matings + (row[m] - g * row[m]);
    } else if (displace) {
      for (std::size_t m = 0; m < z; ++m) row[m] = row[m] - g * row[m];
    } else if (mate) {
      for (std::size_t m = 0; m < z; ++m) row[m] = prow[m] * matings + row[m];
    }
  }
}

VESSA_CLONES void expected_survival(std::size_t n_ztypes, const double* viability_female,
                                    const double* viability_male, double rate_female,
                                    double rate_male, double* females, double* males,
                                    double* sperm) {
  const std::size_t z = n_ztypes;
  for (std::size_t g = 0; g < z; ++g) {
    const double pf = viability_female[g] * rate_female;
    const double pm = viability_male[g] * rate_male;
    females[g] = females[g] * pf;
    double* const row = sperm + g * z;
    for (std::size_t m = 0; m < z; ++m) row[m] = row[m] * pf;
    males[g] = pm * males[g];
  }
}

namespace {

constexpr std::size_t kLanes = OffspringRowIndex::kChildLanes;
static_assert(kLanes == 4, "the child lanes are walked four at a time");

}  // namespace

ChildLaneView child_lanes_of(const OffspringRowIndex& rows) {
  ChildLaneView v;
  if (rows.lane_row_start.empty()) return v;  // not indexed: nothing to walk
  v.n_ztypes = rows.n_ztypes;
  v.groups = rows.lane_row_start.size() - 1;
  v.child = rows.lane_child.data();
  v.row_start = rows.lane_row_start.data();
  v.pair = rows.lane_pair.data();
  v.value = rows.lane_value.data();
  v.entries = rows.lane_entries;
  return v;
}

ChildLaneView ChildLaneTable::view() const {
  ChildLaneView v;
  if (row_start.empty()) return v;
  v.n_ztypes = n_ztypes;
  v.groups = row_start.size() - 1;
  v.child = child.data();
  v.row_start = row_start.data();
  v.pair = pair.data();
  v.value = value.data();
  v.entries = pair.size();
  return v;
}

void ChildLaneTable::reserve(const OffspringRowIndex& rows) {
  const std::size_t z = rows.n_ztypes;
  const std::size_t entries = rows.child.size();
  const std::size_t groups = (z + kLanes - 1) / kLanes;
  // A group's rows are its longest child's entries, so the padded lanes
  // hold at most kLanes times the entries.
  child.reserve(groups * kLanes);
  row_start.reserve(groups + 1);
  pair.reserve(kLanes * entries);
  value.reserve(kLanes * entries);
  count_.reserve(z + 1);
  first_.reserve(z + 1);
  at_.reserve(z);
  by_child_pair_.reserve(entries);
  by_child_value_.reserve(entries);
  order_.reserve(z);
}

void ChildLaneTable::build(const OffspringRowIndex& rows, const std::uint8_t* mothers,
                           const std::uint8_t* fathers) {
  const std::size_t z = rows.n_ztypes;
  n_ztypes = z;
  child.clear();
  row_start.assign(1, 0);
  pair.clear();
  value.clear();
  if (rows.lane_row_start.empty()) return;
  // Each child's entries over the kept pairs, ascending pair: counted first
  // and then placed (a counting sort by child that keeps the pair order).
  std::vector<std::size_t>& count = count_;
  count.assign(z + 1, 0);
  for (std::size_t p = 0; p < z * z; ++p) {
    if (mothers[p / z] == 0 || fathers[p % z] == 0) continue;
    for (std::size_t k = rows.start[p]; k < rows.start[p + 1]; ++k) ++count[rows.child[k] + 1];
  }
  std::vector<std::size_t>& first = first_;
  first.assign(z + 1, 0);
  for (std::size_t c = 0; c < z; ++c) first[c + 1] = first[c] + count[c + 1];
  by_child_pair_.resize(first[z]);
  by_child_value_.resize(first[z]);
  at_.assign(first.begin(), first.end() - 1);
  for (std::size_t p = 0; p < z * z; ++p) {
    if (mothers[p / z] == 0 || fathers[p % z] == 0) continue;
    for (std::size_t k = rows.start[p]; k < rows.start[p + 1]; ++k) {
      const std::size_t c = rows.child[k];
      by_child_pair_[at_[c]] = static_cast<std::uint32_t>(p);
      by_child_value_[at_[c]] = rows.value[k];
      ++at_[c];
    }
  }
  // The children with entries by descending number of entries, ties in
  // child order, as the index groups them.
  std::vector<std::uint32_t>& order = order_;
  order.clear();
  for (std::size_t c = 0; c < z; ++c)
    if (count[c + 1] > 0) order.push_back(static_cast<std::uint32_t>(c));
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return count[a + 1] != count[b + 1] ? count[a + 1] > count[b + 1] : a < b;
  });
  const std::size_t groups = (order.size() + kLanes - 1) / kLanes;
  child.assign(groups * kLanes, static_cast<std::uint32_t>(z));
  for (std::size_t g = 0; g < groups; ++g) {
    std::size_t width = 0;
    for (std::size_t l = 0; l < kLanes && g * kLanes + l < order.size(); ++l) {
      const std::uint32_t c = order[g * kLanes + l];
      child[g * kLanes + l] = c;
      width = std::max(width, count[c + 1]);
    }
    for (std::size_t k = 0; k < width; ++k) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        const std::size_t c = child[g * kLanes + l];
        const bool real = c < z && k < count[c + 1];
        pair.push_back(real ? by_child_pair_[first[c] + k] : 0);
        value.push_back(real ? by_child_value_[first[c] + k] : 0.0);
      }
    }
    row_start.push_back(row_start.back() + width);
  }
}

// Four sums side by side, each in its own row order.
void add_by_child_lanes_scalar(const ChildLaneView& lanes, const double* eggs, double* x) {
  const std::size_t z = lanes.n_ztypes;
  const std::uint32_t* const child = lanes.child;
  const std::uint32_t* const pair = lanes.pair;
  const double* const value = lanes.value;
  for (std::size_t g = 0; g < lanes.groups; ++g) {
    const std::uint32_t* const c = child + g * kLanes;
    double sum[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) sum[l] = c[l] < z ? x[c[l]] : 0.0;
    const std::size_t end = lanes.row_start[g + 1];
    for (std::size_t k = lanes.row_start[g]; k < end; ++k) {
      const std::uint32_t* const p = pair + k * kLanes;
      const double* const v = value + k * kLanes;
      sum[0] = sum[0] + v[0] * eggs[p[0]];
      sum[1] = sum[1] + v[1] * eggs[p[1]];
      sum[2] = sum[2] + v[2] * eggs[p[2]];
      sum[3] = sum[3] + v[3] * eggs[p[3]];
    }
    for (std::size_t l = 0; l < kLanes; ++l)
      if (c[l] < z) x[c[l]] = sum[l];
  }
}

void add_by_child_lanes_scalar(const OffspringRowIndex& rows, const double* eggs, double* x) {
  add_by_child_lanes_scalar(child_lanes_of(rows), eggs, x);
}

namespace {

#if VESSA_AVX2_FORMS
#define VESSA_AVX2 VESSA_AVX2_TARGET __attribute__((always_inline)) inline

struct ChildLanes {
  std::size_t z;
  const std::uint32_t* child;
  const std::uint32_t* pair;
  const double* value;
  const double* eggs;
  double* x;
};

VESSA_AVX2 __m256d load_sums(const ChildLanes& cl, std::size_t g) {
  const std::uint32_t* const c = cl.child + g * kLanes;
  double sum[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) sum[l] = c[l] < cl.z ? cl.x[c[l]] : 0.0;
  return _mm256_loadu_pd(sum);
}

VESSA_AVX2 void store_sums(const ChildLanes& cl, std::size_t g, __m256d acc) {
  const std::uint32_t* const c = cl.child + g * kLanes;
  double sum[kLanes];
  _mm256_storeu_pd(sum, acc);
  for (std::size_t l = 0; l < kLanes; ++l)
    if (c[l] < cl.z) cl.x[c[l]] = sum[l];
}

VESSA_AVX2 __m256d lane_step(const ChildLanes& cl, __m256d acc, std::size_t k) {
  const std::uint32_t* const p = cl.pair + k * kLanes;
  const __m256d e = _mm256_set_pd(cl.eggs[p[3]], cl.eggs[p[2]], cl.eggs[p[1]], cl.eggs[p[0]]);
  const __m256d v = _mm256_loadu_pd(cl.value + k * kLanes);
  return _mm256_add_pd(acc, _mm256_mul_pd(v, e));
}

// The same sums, a lane per child: the lane's egg number (four loads, which
// measured faster than a gather instruction), a multiply and an add per lane,
// exactly the scalar operations. Two groups run side by side while both have
// rows, so that two chains of additions overlap.
VESSA_AVX2_TARGET void add_by_child_lanes_avx2(const ChildLaneView& lanes, const double* eggs,
                                                double* x) {
  const ChildLanes cl{lanes.n_ztypes, lanes.child, lanes.pair, lanes.value, eggs, x};
  const std::size_t* const row_start = lanes.row_start;
  const std::size_t groups = lanes.groups;
  std::size_t g = 0;
  for (; g + 2 <= groups; g += 2) {
    __m256d a = load_sums(cl, g);
    __m256d b = load_sums(cl, g + 1);
    std::size_t ka = row_start[g];
    const std::size_t ea = row_start[g + 1];
    std::size_t kb = ea;
    const std::size_t eb = row_start[g + 2];
    for (; ka < ea && kb < eb; ++ka, ++kb) {
      a = lane_step(cl, a, ka);
      b = lane_step(cl, b, kb);
    }
    for (; ka < ea; ++ka) a = lane_step(cl, a, ka);
    for (; kb < eb; ++kb) b = lane_step(cl, b, kb);
    store_sums(cl, g, a);
    store_sums(cl, g + 1, b);
  }
  for (; g < groups; ++g) {
    __m256d a = load_sums(cl, g);
    for (std::size_t k = row_start[g]; k < row_start[g + 1]; ++k) a = lane_step(cl, a, k);
    store_sums(cl, g, a);
  }
}
#endif

}  // namespace

void add_by_child_lanes(const ChildLaneView& lanes, const double* eggs, double* x) {
  if (lanes.groups == 0) return;
#if VESSA_AVX2_FORMS
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    add_by_child_lanes_avx2(lanes, eggs, x);
    return;
  }
#endif
  add_by_child_lanes_scalar(lanes, eggs, x);
}

void add_by_child_lanes(const OffspringRowIndex& rows, const double* eggs, double* x) {
  add_by_child_lanes(child_lanes_of(rows), eggs, x);
}

}  // namespace vessa

// Sums of count slices in NumPy's pairwise order.
//
// The count summaries reported to Python must equal NumPy's sum of the same
// float64 values bit for bit, so they are reduced in exactly the order of
// NumPy's pairwise summation: plain sums below 8 values, eight interleaved
// partial sums up to 128 values, and a split at half (rounded down to a
// multiple of 8) above that. Every other sum in the engine runs left to right.
#pragma once

#include <cstddef>
#include <span>

namespace vessa {

// Pairwise sum of n contiguous values; an empty slice gives +0.0. Never
// fails, allocates nothing.
double pairwise_sum(const double* values, std::size_t n);

inline double pairwise_sum(std::span<const double> values) {
  return pairwise_sum(values.data(), values.size());
}

// (total, female, male) of one deme's counts.
struct SexTotals {
  double total = 0.0;
  double female = 0.0;
  double male = 0.0;
};

// Of 2 x A x Z counts, females first: the pairwise sums of each half, and
// of all of it (one sum over every value, not female + male).
inline SexTotals sex_totals(std::span<const double> counts) {
  const std::size_t half = counts.size() / 2;
  SexTotals t;
  t.female = pairwise_sum(counts.first(half));
  t.male = pairwise_sum(counts.subspan(half));
  t.total = pairwise_sum(counts);
  return t;
}

}  // namespace vessa

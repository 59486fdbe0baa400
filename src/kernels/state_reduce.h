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

}  // namespace vessa

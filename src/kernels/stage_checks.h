// Bounds checks and small reads shared by the lifecycle stages of both
// population models.
//
// The sessions validate shapes once, at construction and on every state
// install; the stages only make sure that nothing they index can lie outside
// its vector, so that a caller's slip fails loudly (an internal invariant
// failure) instead of reading or writing foreign memory. All checks are O(1).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace vessa::stage_checks {

inline void require(bool ok, const char* what) {
  if (!ok) invariant_failure(what);
}

// Deme d's entry of a scalar column.
template <class T>
const T& scalar_entry(const std::vector<T>& column, std::uint64_t deme, const char* what) {
  require(deme < column.size(), what);
  return column[static_cast<std::size_t>(deme)];
}

// Deme d's block of `extent` values of a tensor column.
inline std::span<const double> deme_block(const std::vector<double>& column, std::uint64_t deme,
                                          std::size_t extent, const char* what) {
  if (extent == 0) return {};
  require(column.size() / extent > deme, what);
  return std::span<const double>(column).subspan(static_cast<std::size_t>(deme) * extent, extent);
}

inline void require_length(const std::vector<double>& v, std::uint64_t expected,
                           const char* what) {
  require(v.size() == expected, what);
}

// Left-to-right sum (the stages' order; only the count queries sum pairwise).
inline double sum_of(std::span<const double> values) {
  double total = 0.0;
  for (const double v : values) total = total + v;
  return total;
}

}  // namespace vessa::stage_checks

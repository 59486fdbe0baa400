// The value test of a state installed from outside (set_state, restore_state).
#pragma once

#include <cstdint>
#include <span>

#include "kernels/finite_bits.h"

namespace vessa {

// Every value finite and not below zero; -0.0 passes, NaN and the smallest
// negative subnormal fail. Only whether all pass matters to the callers, so
// the test is one branch-free pass the compiler vectorises.
inline bool all_finite_nonnegative(std::span<const double> values) {
  std::uint64_t seen = 0;
  for (const double v : values) seen |= finite_bits::negative_or_not_finite_bits(v);
  return finite_bits::none_negative_or_not_finite(seen);
}

}  // namespace vessa

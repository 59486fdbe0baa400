// The value test of a state installed from outside (set_state, restore_state).
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace vessa {

// Every value finite and not below zero; -0.0 passes, NaN and the smallest
// negative subnormal fail. Only whether all pass matters to the callers, so
// the test is one branch-free pass the compiler vectorises: a comparison of
// doubles would not vectorise while it may raise the invalid flag on a NaN.
// Adding +0.0 turns -0.0 into +0.0 and leaves every other value's sign and
// exponent as they are; then the sign-and-exponent field (the top 12 bits)
// is at most 0x7FE exactly for the finite nonnegative values, that is, the
// field plus one stays below 0x800. OR-ing those sums keeps bit 11 or 12
// clear exactly when every one of them does.
inline bool all_finite_nonnegative(std::span<const double> values) {
  std::uint64_t acc = 0;
  for (const double v : values) acc |= (std::bit_cast<std::uint64_t>(v + 0.0) >> 52) + 1;
  return (acc >> 11) == 0;
}

}  // namespace vessa

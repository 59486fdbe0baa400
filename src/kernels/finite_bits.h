// Branch-free finiteness tests on the bits of doubles.
//
// A comparison of doubles in a loop does not vectorise while it may raise
// the invalid flag on a NaN (trapping math), and a test that exits early
// does not vectorise at all. These tests map each value to an integer whose
// top bits say whether the value passes; the caller ORs them over all its
// values (an integer OR vectorises) and asks the OR once at the end; the
// tests are forced inline so that they vectorise in every clone of a loop
// built for several instruction sets. Only
// whether every value passes can be read from it, not which one failed.
#pragma once

#include <bit>
#include <cstdint>

namespace vessa::finite_bits {

// The exponent field and its lowest bit.
inline constexpr std::uint64_t kExponent = 0x7ff0000000000000ull;
inline constexpr std::uint64_t kExponentOne = 0x0010000000000000ull;

// An exponent field of all ones (infinity or NaN) carries into the sign bit
// when one is added to it; every other exponent stays below it. So the sign
// bit of this value is set exactly when `v` is not finite.
[[gnu::always_inline]] inline std::uint64_t not_finite_bit(double v) {
  return (std::bit_cast<std::uint64_t>(v) & kExponent) + kExponentOne;
}

// Whether no value whose `not_finite_bit`s were OR-ed into `seen` failed.
[[gnu::always_inline]] inline bool none_not_finite(std::uint64_t seen) { return (seen >> 63) == 0; }

// Finite and not below zero; -0.0 passes, NaN and the smallest negative
// subnormal fail. Adding +0.0 turns -0.0 into +0.0 and leaves every other
// value's sign and exponent as they are; then the sign-and-exponent field
// (the top 12 bits) is at most 0x7FE exactly for the finite nonnegative
// values, that is, the field plus one stays below 0x800 and keeps bits 11
// and 12 of this value clear.
[[gnu::always_inline]] inline std::uint64_t negative_or_not_finite_bits(double v) {
  return (std::bit_cast<std::uint64_t>(v + 0.0) >> 52) + 1;
}

// Whether no value whose `negative_or_not_finite_bits` were OR-ed into
// `seen` failed.
[[gnu::always_inline]] inline bool none_negative_or_not_finite(std::uint64_t seen) {
  return (seen >> 11) == 0;
}

}  // namespace vessa::finite_bits

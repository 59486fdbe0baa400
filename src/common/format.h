// Number formatting shared by every message the engine builds.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vessa {

// A float64 in the shortest decimal digits that read back as the same value,
// positional notation without exponent, no fractional part when integral:
// 1e12 -> "1000000000000", 1.0 -> "1", 0.5 -> "0.5", -0.0 -> "-0",
// NaN -> "NaN", +inf -> "inf", -inf -> "-inf".
std::string format_f64(double v);

// "2, 3" / "": decimal elements joined by ", ".
std::string join_decimal(std::span<const std::int64_t> values);
std::string join_decimal(std::span<const std::uint64_t> values);

// "[2, 3]" / "[]": the same in brackets.
inline std::string format_i64_list(std::span<const std::int64_t> values) {
  return "[" + join_decimal(values) + "]";
}
inline std::string format_u64_list(std::span<const std::uint64_t> values) {
  return "[" + join_decimal(values) + "]";
}

// Saturating product of element counts: a product that does not fit 64 bits
// gives UINT64_MAX, which no vector length can equal, so an overflowing
// expectation always reads as a length mismatch.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return saturating_mul(saturating_mul(a, b), c);
}

// A signed dimension taken as an element count. A negative dimension becomes
// a count no vector can reach (its two's-complement bits, above 2^63).
inline std::uint64_t dim_count(std::int64_t dim) { return static_cast<std::uint64_t>(dim); }

}  // namespace vessa

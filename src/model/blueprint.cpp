/*
 * Checks that a Blueprint's dimensions, vectors and migration graph agree before a session uses
 * it, and stores the execution switches. validate_blueprint runs three checks in a fixed order:
 * adult ages, then vector lengths, then the migration graph. It returns the first failure as a
 * value error naming the attribute and the expected and actual sizes, and it writes nothing.
 * Lengths are compared against dimension products formed in 128 bits, so a product that wraps past
 * 64 bits cannot match a real length.
 */
#include "model/blueprint.h"

#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "common/format.h"

namespace vessa {

namespace {

// Gives "Blueprint.<attr>: expected N elements, got M", with N printed as an unsigned 64-bit
// count.
Error length_error(const char* attr, std::uint64_t expected, std::size_t got) {
  return Error::value(std::string("Blueprint.") + attr + ": expected " + std::to_string(expected) +
                      " elements, got " + std::to_string(got));
}

// An expected run longer than this is printed in a bounded form: its first
// elements, an ellipsis and its last element. Shorter runs print exactly; the
// bound only keeps a span far beyond any real age axis from being spelled out
// (a million classes still print in full, a few megabytes of text).
constexpr __int128 kMaxPrintedRun = __int128{1} << 20;
constexpr std::int64_t kPrintedHead = 16;

// A zero or negative length prints "[]". For example, first 3 and length 4 print [3, 4, 5, 6]. A
// length above 2^20 prints the first 16 values, then an ellipsis, then first + length - 1.
std::string expected_run_text(std::int64_t first, __int128 length) {
  if (length <= 0) return "[]";
  const bool bounded = length > kMaxPrintedRun;
  std::vector<std::int64_t> run;
  for (__int128 i = 0; i < (bounded ? kPrintedHead : length); ++i)
    run.push_back(static_cast<std::int64_t>(first + i));
  if (!bounded) return format_i64_list(run);
  return "[" + join_decimal(run) + ", ..., " +
         std::to_string(static_cast<std::int64_t>(first + (length - 1))) + "]";
}

// adult_ages must be exactly new_adult_age, new_adult_age + 1, ..., n_ages - 1. For example,
// n_ages 5 and new_adult_age 2 require [2, 3, 4]. A new_adult_age at or past n_ages requires an
// empty vector.
Status check_adult_ages(const Blueprint& bp) {
  // Formed in 128 bits: A - new_adult_age may not fit 64.
  __int128 span = static_cast<__int128>(bp.n_ages) - static_cast<__int128>(bp.new_adult_age);
  __int128 expected_len = span > 0 ? span : 0;
  // The size test runs first, so the element loop reads only indices that exist, and it stops at
  // the first mismatch.
  bool ok = static_cast<__int128>(bp.adult_ages.size()) == expected_len;
  for (std::size_t i = 0; ok && i < bp.adult_ages.size(); ++i)
    ok = bp.adult_ages[i] == static_cast<std::int64_t>(bp.new_adult_age + static_cast<__int128>(i));
  if (ok) return {};
  return Error::value("Blueprint.adult_ages: expected " +
                      expected_run_text(bp.new_adult_age, expected_len) + ", got " +
                      format_i64_list(bp.adult_ages));
}

// A product of dimensions. It is printed as the 64-bit product read unsigned
// (2 * -1 * 2 prints as 18446744073709551612), but compared exactly, so a
// product beyond 64 bits never matches a length by wrapping onto it; such a
// product prints as the largest count.
struct DimProduct {
  __int128 exact = 0;
  bool fits = true;  // exact lies in [INT64_MIN, UINT64_MAX]

  std::uint64_t printed() const {
    return fits ? static_cast<std::uint64_t>(exact) : std::numeric_limits<std::uint64_t>::max();
  }
  // A product outside the 64-bit range matches no length, even one that equals its wrapped value.
  bool matches(std::size_t len) const { return fits && exact == static_cast<__int128>(len); }
};

DimProduct dim_product(std::initializer_list<std::int64_t> dims) {
  DimProduct p{1, true};
  bool overflow = false;
  // Once one step overflows, the short-circuit stops all further multiplications, and fits becomes
  // false. For example, dims {2, -1, 2} give exact -4, which fits and prints as
  // 18446744073709551612.
  for (std::int64_t d : dims) overflow = overflow || __builtin_mul_overflow(p.exact, d, &p.exact);
  constexpr __int128 lo = std::numeric_limits<std::int64_t>::min();
  constexpr __int128 hi = std::numeric_limits<std::uint64_t>::max();
  p.fits = !overflow && p.exact >= lo && p.exact <= hi;
  return p;
}

Status check_lengths(const Blueprint& bp) {
  const std::uint64_t z = dim_count(bp.n_ztypes);
  const std::uint64_t g = dim_count(bp.n_gtypes);
  if (bp.ztype_names.size() != z) return length_error("ztype_names", z, bp.ztype_names.size());
  if (bp.gtype_names.size() != g) return length_error("gtype_names", g, bp.gtype_names.size());
  if (bp.female_only_by_sex_chrom.size() != z)
    return length_error("female_only_by_sex_chrom", z, bp.female_only_by_sex_chrom.size());
  if (bp.male_only_by_sex_chrom.size() != z)
    return length_error("male_only_by_sex_chrom", z, bp.male_only_by_sex_chrom.size());
  // The count vector is indexed by sex, age and ztype, so it needs 2 * n_ages * n_ztypes values.
  const DimProduct n_ind = dim_product({2, bp.n_ages, bp.n_ztypes});
  if (!n_ind.matches(bp.initial_individual_count.size()))
    return length_error("initial_individual_count", n_ind.printed(),
                        bp.initial_individual_count.size());
  // An empty sperm storage is accepted; any other size must equal n_ages * n_ztypes * n_ztypes.
  if (!bp.initial_sperm_storage.empty()) {
    const DimProduct n_sperm = dim_product({bp.n_ages, bp.n_ztypes, bp.n_ztypes});
    if (!n_sperm.matches(bp.initial_sperm_storage.size()))
      return length_error("initial_sperm_storage", n_sperm.printed(),
                          bp.initial_sperm_storage.size());
  }
  return {};
}

Status check_migration(const Blueprint& bp) {
  const auto& indptr = bp.migration_indptr;
  // One deme with no indptr and no destinations means no migration. Destinations without an indptr
  // are reported as an indptr missing its 2 entries.
  if (bp.n_demes == 1 && indptr.empty()) {
    if (bp.migration_dest_idx.empty()) return {};
    return length_error("migration_indptr", 2, 0);
  }
  // n_demes + 1 in 64 bits; printed unsigned (INT64_MAX + 1 still fits).
  const std::uint64_t expected = dim_count(bp.n_demes) + 1;
  if (indptr.size() != expected) return length_error("migration_indptr", expected, indptr.size());
  // The vector is CSR-shaped: it starts at 0, never decreases, and its last entry equals both the
  // destination count and the weight count.
  if (indptr.empty() || indptr[0] != 0)
    return Error::value("Blueprint.migration_indptr must start at 0");
  if (auto pair = first_decreasing_pair(indptr))
    return Error::value("Blueprint.migration_indptr must be non-decreasing (" +
                        std::to_string(pair->first) + " > " + std::to_string(pair->second) + ")");
  const std::int64_t last = indptr.back();
  const auto n_dest = bp.migration_dest_idx.size();
  const auto n_w = bp.migration_weights.size();
  // last >= 0 here: the run starts at 0 and never decreases.
  if (static_cast<std::uint64_t>(last) != n_dest || static_cast<std::uint64_t>(last) != n_w)
    return Error::value("Blueprint.migration CSR: indptr ends at " + std::to_string(last) +
                        " but dest_idx has " + std::to_string(n_dest) + " and weights " +
                        std::to_string(n_w) + " entries");
  // Every destination must name a deme in [0, n_demes).
  for (std::int64_t d : bp.migration_dest_idx) {
    if (d < 0 || d >= bp.n_demes)
      return Error::value("Blueprint.migration_dest_idx: destination " + std::to_string(d) +
                          " out of range for " + std::to_string(dim_count(bp.n_demes)) + " demes");
  }
  return {};
}

}  // namespace

// Scans adjacent pairs from the front. For example, [0, 3, 2, 5] gives (3, 2). Fewer than two
// values give nullopt.
std::optional<std::pair<std::int64_t, std::int64_t>> first_decreasing_pair(
    std::span<const std::int64_t> values) {
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i - 1] > values[i]) return std::make_pair(values[i - 1], values[i]);
  return std::nullopt;
}

Status validate_blueprint(const Blueprint& bp) {
  VESSA_TRY(check_adult_ages(bp));
  VESSA_TRY(check_lengths(bp));
  VESSA_TRY(check_migration(bp));
  return {};
}

// Mode 0 passes this check; the Wright-Fisher generation itself rejects any mode outside 1 to 3
// when it runs.
Status check_extreme_speed_mode(std::int64_t mode) {
  if (mode < 0 || mode > 3) return Error::value("extreme_speed_mode must be between 0 and 3");
  return {};
}

Status apply_execution_flags(Blueprint& bp, const ExecutionFlags& flags) {
  // The mode is checked before any switch is written, so a refused call leaves all four switches
  // unchanged.
  VESSA_TRY(check_extreme_speed_mode(flags.extreme_speed_mode));
  bp.stochastic = flags.stochastic;
  bp.continuous_sampling = flags.continuous_sampling;
  bp.fixed_egg_count = flags.fixed_egg_count;
  bp.extreme_speed_mode = flags.extreme_speed_mode;
  return {};
}

Status check_new_adult_age(const Blueprint& bp) {
  // Both ends are inclusive, so new_adult_age equal to n_ages is accepted.
  if (bp.new_adult_age < 0 || bp.new_adult_age > bp.n_ages)
    return Error::value("Blueprint.new_adult_age " + std::to_string(bp.new_adult_age) +
                        " is outside [0, " + std::to_string(bp.n_ages) + "]");
  return {};
}

}  // namespace vessa

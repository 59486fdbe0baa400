/*
 * Tests validate_blueprint and its helpers, each starting from small_blueprint() and changing one
 * or two fields, so the exact error message shows which rule fires first. Adult ages must equal
 * the run from new_adult_age up to n_ages - 1, and a very long expected run is printed with its
 * middle elided. Vector lengths are compared against products of dimensions that are computed so
 * that overflow or a negative dimension never produces an accidental match. The migration CSR
 * rules, first_decreasing_pair, apply_execution_flags and check_new_adult_age are tested here too.
 */
#include <gtest/gtest.h>

#include "model/blueprint.h"
#include "model_fixtures.h"

namespace vessa {
namespace {

using testing::small_blueprint;

// The unmodified fixture must pass, so any failure in the other tests comes from that test's own
// changes.
TEST(ValidateBlueprint, SmallBlueprintIsValid) { EXPECT_TRUE(validate_blueprint(small_blueprint()).ok()); }

// The expected list is every integer in [new_adult_age, n_ages); with n_ages 4 and new_adult_age 2
// that is [2, 3].
TEST(ValidateBlueprint, AdultAgesMustBeTheRunFromNewAdultAge) {
  Blueprint bp = small_blueprint();
  bp.n_ages = 4;
  bp.new_adult_age = 2;
  bp.adult_ages = {1, 2};
  EXPECT_ERROR(validate_blueprint(bp), Value, "Blueprint.adult_ages: expected [2, 3], got [1, 2]");

  bp = small_blueprint();
  bp.new_adult_age = 3;  // at A: no adult ages
  bp.adult_ages = {};
  EXPECT_TRUE(validate_blueprint(bp).ok());
  // A start past n_ages also gives an empty run, so an empty adult_ages still passes.
  bp.new_adult_age = 7;
  EXPECT_TRUE(validate_blueprint(bp).ok());
  bp.adult_ages = {7};
  EXPECT_ERROR(validate_blueprint(bp), Value, "Blueprint.adult_ages: expected [], got [7]");

  bp = small_blueprint();
  // Nothing bounds the run from below here: a start of -1 with the fixture's three ages expects
  // [-1, 0, 1, 2].
  bp.new_adult_age = -1;
  bp.adult_ages = {-1, 0, 1, 2};
  EXPECT_TRUE(validate_blueprint(bp).ok());
}

// The expected run runs from INT64_MIN to INT64_MAX - 1, far too long to build. Only its head, an
// ellipsis and its last element are printed, and the message stays short.
TEST(ValidateBlueprint, HugeAdultSpanFailsWithBoundedList) {
  Blueprint bp = small_blueprint();
  bp.n_ages = INT64_MAX;
  bp.new_adult_age = INT64_MIN;  // a span of ~2^64 classes, never materialised
  bp.adult_ages = {0};
  auto s = validate_blueprint(bp);
  ASSERT_FALSE(s.ok());
  const std::string& m = s.error().message;
  // rfind with position 0 matches only at the start, so this checks a prefix.
  EXPECT_EQ(m.rfind("Blueprint.adult_ages: expected [-9223372036854775808, -9223372036854775807, ", 0), 0u) << m;
  EXPECT_NE(m.find(", ..., 9223372036854775806], got [0]"), std::string::npos) << m;
  EXPECT_LT(m.size(), 1000u);

  // A long but printable run stays exact.
  bp = small_blueprint();
  bp.n_ages = 1000;
  bp.new_adult_age = 0;
  bp.adult_ages = {};
  auto s2 = validate_blueprint(bp);
  ASSERT_FALSE(s2.ok());
  EXPECT_NE(s2.error().message.find(", 998, 999], got []"), std::string::npos);
  EXPECT_EQ(s2.error().message.find("..."), std::string::npos);

  // So does a run of a million classes; one class more is bounded.
  bp.n_ages = 1 << 20;
  auto s3 = validate_blueprint(bp);
  ASSERT_FALSE(s3.ok());
  EXPECT_EQ(s3.error().message.find("..."), std::string::npos);
  EXPECT_NE(s3.error().message.find(", 1048574, 1048575], got []"), std::string::npos);
  bp.n_ages = (1 << 20) + 1;
  EXPECT_ERROR(validate_blueprint(bp), Value,
               "Blueprint.adult_ages: expected [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, "
               "..., 1048576], got []");
}

// Each case breaks one length rule; its message gives the expected length, and the last case shows
// that the first failing rule is reported.
TEST(ValidateBlueprint, LengthRulesInOrder) {
  struct Case {
    void (*mutate)(Blueprint&);
    const char* message;
  };
  const Case cases[] = {
      {[](Blueprint& b) { b.ztype_names.pop_back(); }, "Blueprint.ztype_names: expected 2 elements, got 1"},
      {[](Blueprint& b) { b.gtype_names.push_back("X"); }, "Blueprint.gtype_names: expected 2 elements, got 3"},
      {[](Blueprint& b) { b.female_only_by_sex_chrom = {}; },
       "Blueprint.female_only_by_sex_chrom: expected 2 elements, got 0"},
      {[](Blueprint& b) { b.male_only_by_sex_chrom = {1}; },
       "Blueprint.male_only_by_sex_chrom: expected 2 elements, got 1"},
      {[](Blueprint& b) { b.initial_individual_count.resize(6); },
       "Blueprint.initial_individual_count: expected 12 elements, got 6"},
      {[](Blueprint& b) { b.initial_sperm_storage.assign(11, 0.0); },
       "Blueprint.initial_sperm_storage: expected 12 elements, got 11"},
      // Both names and counts wrong: the earlier rule is reported.
      {[](Blueprint& b) {
         b.gtype_names = {};
         b.initial_individual_count = {};
       },
       "Blueprint.gtype_names: expected 2 elements, got 0"},
  };
  // Every case starts from a fresh fixture, so each mutation is checked on its own.
  for (const auto& c : cases) {
    Blueprint bp = small_blueprint();
    c.mutate(bp);
    EXPECT_ERROR(validate_blueprint(bp), Value, c.message);
  }
  // Only the length of initial_sperm_storage is checked here; twelve zeros pass.
  Blueprint bp = small_blueprint();
  bp.initial_sperm_storage.assign(12, 0.0);
  EXPECT_TRUE(validate_blueprint(bp).ok());
}

TEST(ValidateBlueprint, OverflowingExpectationIsAMismatch) {
  Blueprint bp = small_blueprint();
  // 2 * A * Z wraps to 0 in 64-bit arithmetic; it must not match an empty vector.
  bp.n_ages = std::int64_t{1} << 62;
  bp.n_ztypes = 2;
  bp.new_adult_age = bp.n_ages;
  bp.adult_ages = {};
  bp.initial_individual_count = {};
  // The wrapped product is reported as UINT64_MAX and not as 0, so it can never equal a real size.
  EXPECT_ERROR(validate_blueprint(bp), Value,
               "Blueprint.initial_individual_count: expected 18446744073709551615 elements, got 0");

  // A product that fits 64 bits prints as that product read unsigned, also
  // when a dimension is negative; it still matches no length.
  bp = small_blueprint();
  // 2 * (-1) * 2 = -4, read unsigned as 2^64 - 4. adult_ages stays empty because the run [0, -1)
  // is empty.
  bp.n_ages = -1;
  bp.new_adult_age = 0;
  bp.adult_ages = {};
  EXPECT_ERROR(validate_blueprint(bp), Value,
               "Blueprint.initial_individual_count: expected 18446744073709551612 elements, got 12");
  bp.initial_individual_count = {};
  bp.initial_sperm_storage = {1.0};
  // With zero ztypes the count product is 0, so the empty count vector passes, and
  // initial_sperm_storage is the first rule to fail.
  bp.n_ztypes = 0;
  bp.ztype_names = {};
  bp.female_only_by_sex_chrom = {};
  bp.male_only_by_sex_chrom = {};
  EXPECT_ERROR(validate_blueprint(bp), Value, "Blueprint.initial_sperm_storage: expected 0 elements, got 1");
  // Above 2^63 but within 64 unsigned bits: the product itself.
  bp = small_blueprint();
  // 2 * (3 << 60) * 2 = 3 << 62, which is below 2^64 and is printed exactly.
  bp.n_ages = std::int64_t{3} << 60;
  bp.new_adult_age = bp.n_ages;
  bp.adult_ages = {};
  EXPECT_ERROR(validate_blueprint(bp), Value,
               "Blueprint.initial_individual_count: expected 13835058055282163712 elements, got 12");

  bp = small_blueprint();
  bp.n_ztypes = -1;  // a negative dimension never matches a real length
  EXPECT_ERROR(validate_blueprint(bp), Value, "Blueprint.ztype_names: expected 18446744073709551615 elements, got 2");
}

// Table of migration graph cases. With no indptr and no dest_idx the graph is skipped, even if
// weights are set. Otherwise indptr needs n_demes + 1 entries, must start at 0 and never decrease,
// its last value must equal the sizes of both dest_idx and weights, and every destination must lie
// in [0, n_demes).
TEST(ValidateBlueprint, MigrationGraphRules) {
  struct Case {
    std::int64_t n_demes;
    std::vector<std::int64_t> indptr, dest;
    std::vector<double> weights;
    const char* message;  // nullptr: valid
  };
  const Case cases[] = {
      {1, {}, {}, {}, nullptr},
      {1, {}, {0}, {}, "Blueprint.migration_indptr: expected 2 elements, got 0"},
      {1, {}, {}, {1, 2, 3}, nullptr},  // weights not examined without a graph
      {0, {0}, {}, {}, nullptr},
      {2, {0, 1}, {0}, {1}, "Blueprint.migration_indptr: expected 3 elements, got 2"},
      {2, {1, 1, 2}, {0, 1}, {1, 1}, "Blueprint.migration_indptr must start at 0"},
      {3, {0, 3, 2, 4}, {0, 1, 2, 0}, {1, 1, 1, 1}, "Blueprint.migration_indptr must be non-decreasing (3 > 2)"},
      {2, {0, 0, 2}, {0, 1}, {0.5, 0.5}, nullptr},
      {2, {0, 1, 3}, {0, 1, 1}, {1, 1},
       "Blueprint.migration CSR: indptr ends at 3 but dest_idx has 3 and weights 2 entries"},
      {3, {0, 1, 2, 3}, {1, -1, 0}, {1, 1, 1}, "Blueprint.migration_dest_idx: destination -1 out of range for 3 demes"},
      {3, {0, 1, 2, 3}, {1, 2, 3}, {1, 1, 1}, "Blueprint.migration_dest_idx: destination 3 out of range for 3 demes"},
      // n_demes + 1 does not overflow into a match.
      {INT64_MAX, {0}, {}, {}, "Blueprint.migration_indptr: expected 9223372036854775808 elements, got 1"},
      {-1, {}, {}, {}, "Blueprint.migration_indptr must start at 0"},
  };
  for (const auto& c : cases) {
    Blueprint bp = small_blueprint();
    bp.n_demes = c.n_demes;
    bp.migration_indptr = c.indptr;
    bp.migration_dest_idx = c.dest;
    bp.migration_weights = c.weights;
    // A null message marks a case that must validate.
    if (c.message)
      EXPECT_ERROR(validate_blueprint(bp), Value, c.message);
    else
      EXPECT_TRUE(validate_blueprint(bp).ok()) << validate_blueprint(bp).error().message;
  }
}

// Returns the first adjacent pair whose later element is strictly smaller; equal neighbours and
// sequences of length 0 or 1 give no pair.
TEST(FirstDecreasingPair, FindsTheFirstStrictDescent) {
  EXPECT_FALSE(first_decreasing_pair(std::vector<std::int64_t>{}));
  EXPECT_FALSE(first_decreasing_pair(std::vector<std::int64_t>{5}));
  EXPECT_FALSE(first_decreasing_pair(std::vector<std::int64_t>{0, 0, 1, 1}));
  auto p = first_decreasing_pair(std::vector<std::int64_t>{0, 4, 3, 2, 1});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, 4);
  EXPECT_EQ(p->second, 3);
}

// A mode outside [0, 3] is refused before anything is written, so the three booleans keep their
// defaults too.
TEST(ExecutionFlags, RefusedModeWritesNothing) {
  Blueprint bp = small_blueprint();
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{4}, INT64_MIN}) {
    EXPECT_ERROR(apply_execution_flags(bp, {true, true, true, bad}), Value,
                 "extreme_speed_mode must be between 0 and 3");
    EXPECT_EQ(bp.execution_flags(), (ExecutionFlags{false, false, false, 0}));
  }
  ASSERT_TRUE(apply_execution_flags(bp, {true, false, true, 3}).ok());
  EXPECT_EQ(bp.execution_flags(), (ExecutionFlags{true, false, true, 3}));
}

// new_adult_age may equal n_ages (3 in the fixture), so the accepted range is inclusive at both
// ends.
TEST(NewAdultAge, MustLieWithinTheAgeClasses) {
  Blueprint bp = small_blueprint();
  for (std::int64_t ok : {0, 1, 3}) {
    bp.new_adult_age = ok;
    EXPECT_TRUE(check_new_adult_age(bp).ok());
  }
  bp.new_adult_age = 4;
  EXPECT_ERROR(check_new_adult_age(bp), Value, "Blueprint.new_adult_age 4 is outside [0, 3]");
  bp.new_adult_age = -1;
  EXPECT_ERROR(check_new_adult_age(bp), Value, "Blueprint.new_adult_age -1 is outside [0, 3]");
}

}  // namespace
}  // namespace vessa

// The set_param commit: the bounds gate runs over every scratch value before
// anything is written, and only changed values leave an audit row.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernels/eco_context.h"
#include "model/ecology.h"
#include "model_fixtures.h"

namespace vessa {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One deme with carrying_capacity 1000, eggs 50, sex_ratio 0.5,
// sperm displacement 0.25 and low-density growth 2.
EcologyParams one_deme() {
  // Gives the five settable ids 0 to 4 distinct in-force values: 1000, 50, 0.5, 0.25 and 2.
  EcologyParams p = default_one_deme_ecology(3);
  p.carrying_capacity = {1000.0};
  p.eggs_per_female = {50.0};
  p.sex_ratio = {0.5};
  p.sperm_displacement_rate = {0.25};
  p.low_density_growth_rate = {2.0};
  return p;
}

struct Fixture {
  Blueprint bp;
  GeneticsTensors gen;
  EcologyParams eco = one_deme();
  // Tick 3 and phase 2 are what this context's journal rows carry until a test changes them.
  EcoContext ctx{bp, eco, gen, /*phase=*/2, /*deme=*/0, /*tick=*/3};
};

// Reads settable ids 0 to 4 of one deme, in id order, so a whole row can be compared at once.
std::vector<double> settable(const EcologyParams& p, std::uint64_t deme = 0) {
  std::vector<double> v;
  for (std::uint64_t i = 0; i < 5; ++i) v.push_back(read_settable_param(p, i, deme));
  return v;
}

TEST(CommitSetParam, ScratchOfValuesInForceWritesNoRow) {
  Fixture f;
  ScalarScratch s = read_scalar_scratch(f.eco, 0);
  EXPECT_EQ(std::vector<double>(s.values.begin(), s.values.end()),
            (std::vector<double>{1000.0, 50.0, 0.5, 0.25, 2.0}));
  // Every scratch value equals the one in force, so the commit adds no row.
  ASSERT_TRUE(commit_set_param(f.ctx, s).ok());
  EXPECT_TRUE(f.ctx.journal.empty());
  EXPECT_EQ(settable(f.eco), (std::vector<double>{1000.0, 50.0, 0.5, 0.25, 2.0}));
}

TEST(CommitSetParam, OnlyChangedValuesAreJournaled) {
  Fixture f;
  ScalarScratch s = read_scalar_scratch(f.eco, 0);
  s[0] = 500.0;
  ASSERT_TRUE(commit_set_param(f.ctx, s).ok());
  ASSERT_EQ(f.ctx.journal.size(), 1u);
  // The row reads tick 3, param id 0, old 1000, new 500, phase 2.
  EXPECT_EQ(f.ctx.journal[0], (EcoJournalRow{3, 0, 1000.0, 500.0, 2}));
  EXPECT_EQ(f.eco.carrying_capacity[0], 500.0);

  // A later commit appends in commit order and carries the context's current
  // tick and phase.
  f.ctx.tick = -4;
  // Changing tick and phase on the context is enough for the next rows to pick them up.
  f.ctx.phase_cursor = 4;
  s[2] = 0.75;
  s[4] = 1e6;
  // s[0] is still 500, equal to what is now in force, so only ids 2 and 4 leave rows, in id order.
  ASSERT_TRUE(commit_set_param(f.ctx, s).ok());
  ASSERT_EQ(f.ctx.journal.size(), 3u);
  EXPECT_EQ(f.ctx.journal[1], (EcoJournalRow{-4, 2, 0.5, 0.75, 4}));
  EXPECT_EQ(f.ctx.journal[2], (EcoJournalRow{-4, 4, 2.0, 1e6, 4}));
  EXPECT_EQ(settable(f.eco), (std::vector<double>{500.0, 50.0, 0.75, 0.25, 1e6}));
}

// One out-of-bounds value: the param id, the value put there, the tick the context reports, and
// the message expected.
struct Refusal {
  std::size_t id;
  double value;
  std::int64_t tick;
  const char* message;
};

class CommitRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CommitRefusal, GateRefusesAndWritesNothing) {
  const Refusal& r = GetParam();
  Fixture f;
  // The tick appears at the end of the refusal message.
  f.ctx.tick = r.tick;
  ScalarScratch s = read_scalar_scratch(f.eco, 0);
  // Valid changes on every other id: none of them may be written either.
  const double valid[5] = {10.0, 1.0, 0.1, 0.9, 3.0};
  for (std::size_t i = 0; i < 5; ++i) s[i] = valid[i];
  // The bad value overwrites the valid one at its id.
  s[r.id] = r.value;
  const Status st = commit_set_param(f.ctx, s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::Runtime);
  EXPECT_EQ(st.error().message, r.message);
  EXPECT_TRUE(f.ctx.journal.empty());
  EXPECT_EQ(settable(f.eco), (std::vector<double>{1000.0, 50.0, 0.5, 0.25, 2.0}));
  // The scratch keeps the rejected value.
  if (std::isnan(r.value))
    EXPECT_TRUE(std::isnan(s[r.id]));
  else
    EXPECT_EQ(s[r.id], r.value);
}

// Each message names the param, its closed bounds and the value as printed: NaN, inf and -inf by
// name, -0 with its sign, and the next double above 1e12 as 1000000000000.0001; -0 fails only
// because the growth rate's lower bound is 1.
INSTANTIATE_TEST_SUITE_P(
    Bounds, CommitRefusal,
    ::testing::Values(
        Refusal{2, 1.5, 7,
                "set_param value out of bounds: 'sex_ratio' requires a value in [0, 1], got 1.5 "
                "(tick 7)"},
        Refusal{4, 0.5, 0,
                "set_param value out of bounds: 'low_density_growth_rate' requires a value in "
                "[1, 1000000], got 0.5 (tick 0)"},
        Refusal{3, kNaN, 12,
                "set_param value out of bounds: 'sperm_displacement_rate' requires a value in "
                "[0, 1], got NaN (tick 12)"},
        Refusal{0, kInf, -2,
                "set_param value out of bounds: 'carrying_capacity' requires a value in "
                "[0, 1000000000000], got inf (tick -2)"},
        Refusal{0, std::nextafter(1e12, kInf), 1,
                "set_param value out of bounds: 'carrying_capacity' requires a value in "
                "[0, 1000000000000], got 1000000000000.0001 (tick 1)"},
        Refusal{1, -kInf, 5,
                "set_param value out of bounds: 'eggs_per_female' requires a value in "
                "[0, 1000000], got -inf (tick 5)"},
        Refusal{4, -0.0, 5,
                "set_param value out of bounds: 'low_density_growth_rate' requires a value in "
                "[1, 1000000], got -0 (tick 5)"}));

TEST(CommitSetParam, FirstRefusalInParamIdOrderIsReported) {
  Fixture f;
  ScalarScratch s = read_scalar_scratch(f.eco, 0);
  // Id 4 is set first, yet id 1 is reported, since the gate checks ids in order and stops at the
  // first refusal.
  s[4] = 0.0;
  s[1] = -1.0;
  const Status st = commit_set_param(f.ctx, s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "set_param value out of bounds: 'eggs_per_female' requires a value in [0, 1000000], "
            "got -1 (tick 3)");
}

TEST(CommitSetParam, NegativeZeroPassesAndIsStoredWithoutRow) {
  Fixture f;
  f.eco.eggs_per_female = {0.0};
  ScalarScratch s = read_scalar_scratch(f.eco, 0);
  // -0.0 equals the 0.0 in force, so no row is written, but its sign bit is still stored.
  s[1] = -0.0;
  ASSERT_TRUE(commit_set_param(f.ctx, s).ok());
  EXPECT_TRUE(f.ctx.journal.empty());
  EXPECT_TRUE(std::signbit(f.eco.eggs_per_female[0]));
}

TEST(CommitSetParam, NaNInForceCountsAsChange) {
  Fixture f;
  // NaN compares unequal to everything, so replacing a NaN in force with 0.5 counts as a change
  // and leaves a row whose old value is NaN.
  f.eco.sex_ratio = {kNaN};
  ScalarScratch s = read_scalar_scratch(f.eco, 0);
  s[2] = 0.5;
  ASSERT_TRUE(commit_set_param(f.ctx, s).ok());
  ASSERT_EQ(f.ctx.journal.size(), 1u);
  const EcoJournalRow& row = f.ctx.journal[0];
  EXPECT_EQ(row.param_id, 2u);
  EXPECT_TRUE(std::isnan(row.old_value));
  EXPECT_EQ(row.new_value, 0.5);
  EXPECT_EQ(f.eco.sex_ratio[0], 0.5);
}

TEST(CommitSetParam, WritesTheContextDemeOnly) {
  Blueprint bp;
  GeneticsTensors gen;
  EcologyParams eco = one_deme();
  // Each settable column gets a second deme copied from the first.
  for (auto* col : {&eco.carrying_capacity, &eco.eggs_per_female, &eco.sex_ratio,
                    &eco.sperm_displacement_rate, &eco.low_density_growth_rate})
    col->push_back(col->front());
  eco.n_demes = 2;
  // The context is for deme 1 at phase 0 and tick 9.
  EcoContext ctx(bp, eco, gen, 0, 1, 9);
  ScalarScratch s = read_scalar_scratch(eco, 1);
  s[0] = 7.0;
  ASSERT_TRUE(commit_set_param(ctx, s).ok());
  // Only index 1 of the column changes; deme 0 keeps 1000.
  EXPECT_EQ(eco.carrying_capacity, (std::vector<double>{1000.0, 7.0}));
  ASSERT_EQ(ctx.journal.size(), 1u);
  EXPECT_EQ(ctx.journal[0], (EcoJournalRow{9, 0, 1000.0, 7.0, 0}));
}

TEST(CommitSetParam, ShortScratchRowCommitsItsEntries) {
  Fixture f;
  // Only ids 0 and 1 are committed; id 0 is unchanged, so id 1 alone leaves a row.
  const double row[2] = {1000.0, 80.0};
  ASSERT_TRUE(commit_set_param(f.ctx, std::span<const double>(row, 2)).ok());
  ASSERT_EQ(f.ctx.journal.size(), 1u);
  EXPECT_EQ(f.ctx.journal[0], (EcoJournalRow{3, 1, 50.0, 80.0, 2}));
  // Ids 2 to 4, outside the row, keep their values.
  EXPECT_EQ(settable(f.eco), (std::vector<double>{1000.0, 80.0, 0.5, 0.25, 2.0}));
}

// The context remembers the last values it committed, where it wrote them,
// so that a boundary with nothing new can leave the commit out.
TEST(CommitSetParam, RemembersExactlyWhatItWrote) {
  Fixture f;
  f.eco.eggs_per_female = {0.0};
  ScalarScratch s = read_scalar_scratch(f.eco, 0);
  // Nothing is committed yet, so no scratch is held, even one equal to the values in force.
  EXPECT_FALSE(f.ctx.holds_committed(s.span()));
  ASSERT_TRUE(commit_set_param(f.ctx, s).ok());
  EXPECT_TRUE(f.ctx.holds_committed(s.span()));

  ScalarScratch other = s;
  other[1] = -0.0;  // equal to 0.0, but other bits: a commit would store them
  EXPECT_FALSE(f.ctx.holds_committed(other.span()));
  other = s;
  // The next double above 2.0 differs only in its last bit, which is enough to count as not held.
  other[4] = std::nextafter(2.0, 3.0);
  EXPECT_FALSE(f.ctx.holds_committed(other.span()));

  // Committing -0.0 stores it without a row, and then that is what is held.
  other = s;
  other[1] = -0.0;
  ASSERT_TRUE(commit_set_param(f.ctx, other).ok());
  EXPECT_TRUE(f.ctx.journal.empty());
  EXPECT_TRUE(std::signbit(f.eco.eggs_per_female[0]));
  EXPECT_TRUE(f.ctx.holds_committed(other.span()));
  // The record now holds -0.0, and the earlier scratch with +0.0 no longer matches.
  EXPECT_FALSE(f.ctx.holds_committed(s.span()));
}

TEST(CommitSetParam, ARefusalKeepsTheRecordOfTheLastCommit) {
  Fixture f;
  ScalarScratch s = read_scalar_scratch(f.eco, 0);
  ASSERT_TRUE(commit_set_param(f.ctx, s).ok());
  ScalarScratch bad = s;
  bad[0] = 2e12;
  // 2e12 is above the carrying_capacity bound, so the gate refuses before any write.
  EXPECT_FALSE(commit_set_param(f.ctx, bad).ok());
  EXPECT_FALSE(f.ctx.holds_committed(bad.span()));
  EXPECT_TRUE(f.ctx.holds_committed(s.span()));  // nothing was written
}

TEST(CommitSetParam, NoRecordWithoutAWholeWrite) {
  // A refused first commit, a short scratch row and a deme past the columns
  // (which writes nothing) leave no record.
  Fixture f;
  ScalarScratch bad = read_scalar_scratch(f.eco, 0);
  bad[2] = 1.5;
  // A refused first commit leaves the context with no record at all.
  EXPECT_FALSE(commit_set_param(f.ctx, bad).ok());
  EXPECT_FALSE(f.ctx.holds_committed(bad.span()));

  ScalarScratch s = read_scalar_scratch(f.eco, 0);
  ASSERT_TRUE(commit_set_param(f.ctx, s).ok());
  // A two-entry row is not a whole write, so it drops the record of the full commit before it.
  ASSERT_TRUE(commit_set_param(f.ctx, s.span().first(2)).ok());
  EXPECT_FALSE(f.ctx.holds_committed(s.span()));

  EcoContext past(f.bp, f.eco, f.gen, 0, /*deme=*/1, 0);
  // Deme 1 is past the one-deme columns: the commit succeeds, writes nothing and records nothing.
  ASSERT_TRUE(commit_set_param(past, s).ok());
  EXPECT_FALSE(past.holds_committed(s.span()));
}

TEST(CommitSetParam, TheRecordIsTiedToTheEcologyAndDemeWritten) {
  Fixture f;
  ScalarScratch s = read_scalar_scratch(f.eco, 0);
  ASSERT_TRUE(commit_set_param(f.ctx, s).ok());
  EcologyParams copy = f.eco;
  // A copy with equal values still does not match, since the record is tied to the ecology it
  // wrote.
  f.ctx.ecology = &copy;
  EXPECT_FALSE(f.ctx.holds_committed(s.span()));
  f.ctx.ecology = &f.eco;
  f.ctx.deme = 1;
  EXPECT_FALSE(f.ctx.holds_committed(s.span()));
  f.ctx.deme = 0;
  // Back on the ecology and deme written, the record matches again.
  EXPECT_TRUE(f.ctx.holds_committed(s.span()));
}

TEST(EcoContext, GeneticsInForcePrefersTheCandidate) {
  Fixture f;
  f.gen.female_ztype_compatibility = {1.0};
  // Without a candidate, the context returns the genetics it was built with.
  EXPECT_EQ(&f.ctx.genetics_in_force(), &f.gen);
  GeneticsTensors cand;
  cand.female_ztype_compatibility = {0.5};
  // Once a candidate is set, it is the one in force.
  f.ctx.genetics_candidate = cand;
  EXPECT_EQ(f.ctx.genetics_in_force().female_ztype_compatibility, (std::vector<double>{0.5}));
}

// A whole replacement of the ecology in force: a one-deme record is taken
// whole, a deme of a many-deme record only in its part of the columns; either
// way the record of the last commit is forgotten.
TEST(EcoContext, ReplaceEcologyWritesTheDemeAndForgetsTheCommit) {
  Blueprint bp;
  GeneticsTensors gen;
  EcologyParams eco = testing::demes_ecology(3);
  EcoContext ctx(bp, eco, gen, 2, /*deme=*/1, 4);
  // Survival rates are stored in equal blocks per deme, and deme 1 owns the second of three.
  const auto block = static_cast<std::ptrdiff_t>(eco.survival_rates.size() / 3);
  auto deme1_survival = [&] {
    return std::vector<double>(eco.survival_rates.begin() + block,
                               eco.survival_rates.begin() + 2 * block);
  };
  // deme_ecology gives a one-deme record holding deme 1's part of every column.
  EcologyParams mine = ctx.deme_ecology();
  EXPECT_EQ(mine.n_demes, 1u);
  EXPECT_EQ(mine.carrying_capacity, std::vector<double>{1100.0});
  EXPECT_EQ(mine.survival_rates, deme1_survival());

  ScalarScratch s = read_scalar_scratch(eco, 1);
  ASSERT_TRUE(commit_set_param(ctx, s).ok());
  ASSERT_TRUE(ctx.holds_committed(s.span()));
  mine.carrying_capacity = {77.0};
  for (double& v : mine.survival_rates) v = 0.25;
  // Only deme 1's entries of the three-deme columns are overwritten: carrying capacity 1000, 77,
  // 1200 after it.
  ctx.replace_ecology(mine);
  EXPECT_FALSE(ctx.remembers_commit());
  EXPECT_EQ(eco.n_demes, 3u);
  EXPECT_EQ(eco.carrying_capacity, (std::vector<double>{1000.0, 77.0, 1200.0}));
  EXPECT_EQ(deme1_survival(), std::vector<double>(static_cast<std::size_t>(block), 0.25));
  // Deme 0's block is left as the fixture made it.
  EXPECT_EQ(eco.survival_rates[0], testing::demes_ecology(3).survival_rates[0]);
  // Reading the deme back gives the replaced value.
  EXPECT_EQ(ctx.deme_ecology().carrying_capacity, std::vector<double>{77.0});

  Fixture f;
  EcologyParams whole = one_deme();
  whole.eggs_per_female = {12.0};
  whole.custom_slots[0]["k"] = TypedValue::boolean(true);
  ASSERT_TRUE(commit_set_param(f.ctx, read_scalar_scratch(f.eco, 0)).ok());
  // With one deme the replacement takes the whole record, custom slots included.
  f.ctx.replace_ecology(whole);
  EXPECT_FALSE(f.ctx.remembers_commit());
  EXPECT_EQ(f.eco.eggs_per_female, std::vector<double>{12.0});
  EXPECT_EQ(f.eco.custom_slots, whole.custom_slots);
}

}  // namespace
}  // namespace vessa

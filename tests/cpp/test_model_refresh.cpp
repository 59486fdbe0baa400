/*
 * Exercises the refresh of one deme: read-phase count checks, then apply_refresh. apply_refresh
 * checks every scalar, then every tensor entry against the column state the earlier entries would
 * leave. Only then does it write them all in list order, so any refusal leaves ecology, genetics
 * and custom slots untouched. equilibrium_declared tracks the equilibrium_distribution column per
 * deme: an empty value undeclares a deme, and undeclaring the last declared deme empties the
 * column. With several demes, a per-deme write into an empty column is refused.
 */
#include <gtest/gtest.h>

#include "model/ecology.h"
#include "model_fixtures.h"

namespace vessa {
namespace {

using testing::demes_ecology;
using testing::kNaN;
using testing::small_blueprint;
using testing::small_ecology;
using testing::small_genetics;

// Builds a pending scalar entry for a deme's named cell and turns a failed lookup into a test
// failure.
PendingRefresh::Scalar scalar(const EcologyParams& p, std::uint64_t deme, const char* name, double v) {
  auto cell = deme_scalar_cell(p, deme, name);
  if (!cell.ok()) ADD_FAILURE() << cell.error().message;
  return {name, *cell, v};
}

TEST(RefreshCounts, ReadPhaseChecks) {
  Blueprint bp = small_blueprint();
  // 8 is 2·Z·G for Z = 2, G = 2.
  EXPECT_TRUE(check_refresh_genetics_count(bp, "meiosis_map", 8).ok());
  EXPECT_ERROR(check_refresh_genetics_count(bp, "meiosis_map", 7), Value, "genetics meiosis_map: expected 8 elements, got 7");
  // The first argument sets the per-deme length, so fertility needs exactly 3 values and an empty
  // list is refused.
  EXPECT_TRUE(check_refresh_ecology_count(3, "fertility", 3).ok());
  EXPECT_ERROR(check_refresh_ecology_count(3, "fertility", 4), Value, "Params.fertility: expected 3 elements, got 4");
  EXPECT_ERROR(check_refresh_ecology_count(3, "fertility", 0), Value, "Params.fertility: expected 3 elements, got 0");
  // migration_rate and equilibrium_distribution accept an empty list, which clears the column
  // rather than counting as short.
  EXPECT_TRUE(check_refresh_ecology_count(3, "migration_rate", 0).ok());
  EXPECT_TRUE(check_refresh_ecology_count(3, "equilibrium_distribution", 0).ok());
}

TEST(ApplyRefresh, ValidatesEverythingBeforeWriting) {
  Blueprint bp = small_blueprint();
  EcologyParams p = small_ecology();
  GeneticsTensors g = small_genetics();
  const EcologyParams before = p;
  const GeneticsTensors gbefore = g;

  PendingRefresh r;
  r.scalars.push_back(scalar(p, 0, "carrying_capacity", 10.0));
  r.ecology_tensors.push_back({"fertility", {1, 1, 1}});
  // Every other entry is valid. The negative meiosis_map values fail the whole refresh before the
  // scalar, the fertility values or the custom slots are written.
  r.genetics_tensors.push_back({"meiosis_map", std::vector<double>(8, -1.0)});
  r.custom_slots = CustomSlots{{"a", TypedValue::integer(1)}};
  EXPECT_ERROR(apply_refresh(p, 0, std::move(r), &g), Value, "meiosis_map requires finite nonnegative values");
  EXPECT_EQ(p.carrying_capacity, before.carrying_capacity);
  EXPECT_EQ(p.fertility, before.fertility);
  // The custom slots are not installed either.
  EXPECT_TRUE(p.custom_slots[0].empty());
  EXPECT_EQ(g, gbefore);

  // Scalars are gated before tensors are checked.
  PendingRefresh r2;
  r2.ecology_tensors.push_back({"fertility", {kNaN, 1, 1}});
  // growth_mode holds integers, so 2.5 is refused here even though the NaN fertility entry is
  // queued too.
  r2.scalars.push_back(scalar(p, 0, "growth_mode", 2.5));
  EXPECT_ERROR(apply_refresh(p, 0, std::move(r2), &g), Value, "Invalid value for growth_mode: 2.5");
}

TEST(ApplyRefresh, CommitsInListOrder) {
  Blueprint bp = small_blueprint();
  EcologyParams p = small_ecology();
  // This slot is dropped, because the refresh's custom slots replace the deme's map rather than
  // merging into it.
  p.custom_slots[0]["old"] = TypedValue::real(1.0);
  GeneticsTensors g = small_genetics();

  PendingRefresh r;
  r.scalars.push_back(scalar(p, 0, "sex_ratio", 0.2));
  r.scalars.push_back(scalar(p, 0, "sex_ratio", 0.3));  // listed twice: the later wins
  // Stored as the integer 3.
  r.scalars.push_back(scalar(p, 0, "growth_mode", 3.0));
  // A non-empty equilibrium_distribution sets deme 0's declared flag.
  r.ecology_tensors.push_back({"equilibrium_distribution", {1, 2, 3, 4, 5, 6}});
  // An empty migration_rate list empties that column.
  r.ecology_tensors.push_back({"migration_rate", {}});
  r.genetics_tensors.push_back({"female_ztype_compatibility", {0.0, 1.0}});
  r.custom_slots = CustomSlots{{"new", TypedValue::integer(2)}};
  ASSERT_TRUE(apply_refresh(p, 0, std::move(r), &g).ok());

  EXPECT_EQ(p.sex_ratio, (std::vector<double>{0.3}));
  EXPECT_EQ(p.growth_mode, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(p.equilibrium_distribution, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(p.equilibrium_declared, (std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(p.migration_rate.empty());
  EXPECT_EQ(g.female_ztype_compatibility, (std::vector<double>{0.0, 1.0}));
  ASSERT_EQ(p.custom_slots[0].size(), 1u);
  EXPECT_EQ(p.custom_slots[0].at("new").as_int(), 2);
  // The committed record still passes validation with the same per-deme length of 3.
  EXPECT_TRUE(validate_ecology_params(p, 3).ok());

  // An empty equilibrium value undeclares the deme and empties the column.
  PendingRefresh u;
  u.ecology_tensors.push_back({"equilibrium_distribution", {}});
  ASSERT_TRUE(apply_refresh(p, 0, std::move(u), &g).ok());
  EXPECT_TRUE(p.equilibrium_distribution.empty());
  EXPECT_EQ(p.equilibrium_declared, (std::vector<std::uint8_t>{0}));
}

TEST(ApplyRefresh, UndeclaredColumnOfManyDemesIsRefusedBeforeAnyWrite) {
  Blueprint bp = small_blueprint();
  EcologyParams p = demes_ecology(3);
  const EcologyParams before = p;
  PendingRefresh r;
  r.scalars.push_back(scalar(p, 1, "carrying_capacity", 5.0));
  // With three demes the full column would be 18 = 3 × 6 values. It is empty, so one deme's block
  // has nowhere to go, and the carrying_capacity scalar listed earlier is not written either.
  r.ecology_tensors.push_back({"equilibrium_distribution", {1, 2, 3, 4, 5, 6}});
  EXPECT_ERROR(apply_refresh(p, 1, std::move(r), nullptr), Value,
               "Params.equilibrium_distribution: column holds 0 elements, expected 18; cannot write one deme of an "
               "undeclared column \u2014 declare equilibrium_distribution at build time to enable per-deme writes");
  EXPECT_EQ(p.carrying_capacity, before.carrying_capacity);

  // A declared column takes a per-deme write into the deme's block only.
  p.equilibrium_distribution.assign(18, 0.0);
  p.equilibrium_declared = {1, 0, 0};
  PendingRefresh ok;
  ok.ecology_tensors.push_back({"equilibrium_distribution", {1, 2, 3, 4, 5, 6}});
  ok.ecology_tensors.push_back({"fertility", {7, 8, 9}});
  // Both writes land in deme 1's blocks only: equilibrium elements 6 to 11 and fertility elements
  // 3 to 5. Deme 2's element 12 and its fertility 200, 201, 201 stay as they were, and deme 1
  // becomes declared.
  ASSERT_TRUE(apply_refresh(p, 1, std::move(ok), nullptr).ok());
  EXPECT_EQ(p.equilibrium_declared, (std::vector<std::uint8_t>{1, 1, 0}));
  EXPECT_EQ(p.equilibrium_distribution[6], 1.0);
  EXPECT_EQ(p.equilibrium_distribution[11], 6.0);
  EXPECT_EQ(p.equilibrium_distribution[12], 0.0);
  EXPECT_EQ(p.fertility, (std::vector<double>{0, 1, 1, 7, 8, 9, 200, 201, 201}));
}

TEST(ApplyRefresh, LaterEntriesSeeTheColumnEarlierOnesLeave) {
  Blueprint bp = small_blueprint();
  // Three demes, only deme 1 declared: undeclaring it empties the column, so
  // a following per-deme write meets an undeclared column.
  EcologyParams p = demes_ecology(3);
  p.equilibrium_distribution.assign(18, 0.5);
  p.equilibrium_declared = {0, 1, 0};
  const EcologyParams before = p;
  PendingRefresh r;
  r.ecology_tensors.push_back({"equilibrium_distribution", {}});
  r.ecology_tensors.push_back({"equilibrium_distribution", {1, 1, 1, 1, 1, 1}});
  // The second entry is checked against the empty column the first would leave, so the refresh
  // fails and neither the values nor the flags change.
  auto s = apply_refresh(p, 1, std::move(r), nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("column holds 0 elements, expected 18"), std::string::npos);
  EXPECT_EQ(p.equilibrium_distribution, before.equilibrium_distribution);
  EXPECT_EQ(p.equilibrium_declared, before.equilibrium_declared);

  // One deme: an empty column takes a whole-column write, and the repeat is
  // then an in-place overwrite.
  EcologyParams one = small_ecology();
  PendingRefresh w;
  // With one deme the whole column is one block, so the first write fills the empty column and the
  // second overwrites it in place; the later values win.
  w.ecology_tensors.push_back({"migration_rate", {1, 1, 1, 1, 1, 1}});
  w.ecology_tensors.push_back({"migration_rate", {2, 2, 2, 2, 2, 2}});
  ASSERT_TRUE(apply_refresh(one, 0, std::move(w), nullptr).ok());
  EXPECT_EQ(one.migration_rate, (std::vector<double>(6, 2.0)));
}

TEST(ApplyRefresh, DemeOutsideTheRecordIsRefused) {
  Blueprint bp = small_blueprint();
  EcologyParams p = demes_ecology(2);
  PendingRefresh r;
  r.ecology_tensors.push_back({"fertility", {1, 1, 1}});
  // Demes are numbered from 0, so deme 2 is one past the two columns.
  EXPECT_ERROR(apply_refresh(p, 2, std::move(r), nullptr), Value, "deme 2 out of range for 2 ecology columns");
}

}  // namespace
}  // namespace vessa

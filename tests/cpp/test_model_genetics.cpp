/*
 * Checks the named genetics tensors against small blueprints. Lengths come from the dimensions and
 * saturate on overflow. A write checks values, then the name, then the length, before it changes
 * anything. Whole-record validation names the first wrong member in member order. Tensors can also
 * be read, replaced and compared by name.
 */
#include <gtest/gtest.h>

#include "model/ecology.h"
#include "model_fixtures.h"

namespace vessa {
namespace {

using testing::kNaN;
using testing::small_blueprint;
using testing::small_genetics;

TEST(GeneticsTensorLen, FollowsTheDimensions) {
  Blueprint bp = small_blueprint();  // A=3, Z=2, G=2
  // Expected lengths in kGeneticsTensorNames order for A=3, Z=2, G=2: 12 is 2·A·Z, and both 8s fit
  // Z³ = 2·Z·G = 8.
  const std::uint64_t want[] = {12, 4, 4, 4, 8, 8, 2, 2};
  for (std::size_t i = 0; i < kNumGeneticsTensors; ++i)
    EXPECT_EQ(*genetics_tensor_len(bp, kGeneticsTensorNames[i]), want[i]) << kGeneticsTensorNames[i];
  EXPECT_ERROR(genetics_tensor_len(bp, "fertility"), Key, "unknown genetics tensor fertility");
  bp.n_ztypes = std::int64_t{1} << 22;  // Z^3 = 2^66 saturates
  EXPECT_EQ(*genetics_tensor_len(bp, "offspring_tensor"), UINT64_MAX);
}

TEST(WriteGeneticsTensor, ChecksInOrderAndKeepsOldContents) {
  Blueprint bp = small_blueprint();
  // With one z-type, fecundity_fitness must hold 2·Z = 2 values.
  bp.n_ztypes = 1;
  GeneticsTensors g;
  g.fecundity_fitness = {0.5, 0.5};
  // Negative zero counts as nonnegative and is stored with its sign.
  ASSERT_TRUE(write_genetics_tensor(g, bp, "fecundity_fitness", {1.0, -0.0}).ok());
  EXPECT_EQ(g.fecundity_fitness[0], 1.0);
  EXPECT_TRUE(std::signbit(g.fecundity_fitness[1]));

  // Values are checked before the name, so an unknown name carrying a NaN fails on the value, not
  // the key.
  EXPECT_ERROR(write_genetics_tensor(g, bp, "not_a_member", {kNaN}), Value,
               "not_a_member requires finite nonnegative values");
  // Names match case-sensitively.
  EXPECT_ERROR(write_genetics_tensor(g, bp, "Offspring_tensor", {1.0}), Key, "unknown genetics tensor Offspring_tensor");
  EXPECT_ERROR(write_genetics_tensor(g, bp, "fecundity_fitness", {1.0, 2.0, 3.0}), Value,
               "genetics fecundity_fitness: expected 2 elements, got 3");
  // Each refused write leaves the tensor's size and contents as they were.
  EXPECT_EQ(g.fecundity_fitness.size(), 2u);
  EXPECT_EQ(g.fecundity_fitness[0], 1.0);

  // With no g-types, meiosis_map has 2·Z·G = 0 elements, so only an empty write passes.
  bp.n_gtypes = 0;
  EXPECT_TRUE(write_genetics_tensor(g, bp, "meiosis_map", {}).ok());
  EXPECT_ERROR(write_genetics_tensor(g, bp, "meiosis_map", {0.5}), Value,
               "genetics meiosis_map: expected 0 elements, got 1");
}

TEST(ValidateGeneticsTensors, FirstWrongMemberInMemberOrder) {
  Blueprint bp = small_blueprint();
  GeneticsTensors g = small_genetics();
  EXPECT_TRUE(validate_genetics_tensors(g, bp).ok());
  // offspring_tensor is wrong too, but fecundity_fitness comes first in member order, so it is
  // reported until it is fixed.
  g.offspring_tensor = std::vector<double>(7, 0.5);
  g.fecundity_fitness.push_back(kNaN);  // values are not examined, the length is
  EXPECT_ERROR(validate_genetics_tensors(g, bp), Value, "genetics fecundity_fitness: expected 4 elements, got 5");
  g.fecundity_fitness.pop_back();
  EXPECT_ERROR(validate_genetics_tensors(g, bp), Value, "genetics offspring_tensor: expected 8 elements, got 7");
}

TEST(GeneticsTensors, AccessByNameAndEquality) {
  GeneticsTensors g = small_genetics();
  auto view = genetics_tensor(g, "meiosis_map");
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->size(), 8u);
  auto mut = genetics_tensor_mut(g, "male_ztype_compatibility");
  ASSERT_TRUE(mut.ok());
  mut->replace({1.0, 0.0});
  EXPECT_EQ(g.male_ztype_compatibility, (std::vector<double>{1.0, 0.0}));
  EXPECT_ERROR(genetics_tensor(g, "survival_rates"), Key, "unknown genetics tensor survival_rates");

  GeneticsTensors a = small_genetics(), b = small_genetics();
  EXPECT_EQ(a, b);
  b.viability_fitness[0] = -0.0;
  a.viability_fitness[0] = 0.0;
  EXPECT_EQ(a, b);  // -0.0 equals 0.0
  a.offspring_tensor = {0.5, 0.5, 0.5, kNaN, 0.5, 0.5, 0.5, 0.5};
  GeneticsTensors c = a;
  EXPECT_FALSE(a == c);  // a NaN is unequal even to its own copy
}

}  // namespace
}  // namespace vessa

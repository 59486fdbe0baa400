/*
 * Tests the value gate: check_scalar_bounds takes a field name and value and returns a Value error
 * for anything outside that field's rule. It also tests the settable-parameter tables, whose names
 * must line up with the scalar names in order, the finite-nonnegative scan for tensors, and the
 * exact-match classification of field names.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "model/ecology.h"
#include "model_fixtures.h"

namespace vessa {
namespace {

using testing::kInf;
using testing::kNaN;

// A null message marks a value that must pass.
struct GateCase {
  const char* name;
  double value;
  const char* message;  // nullptr: passes
};

// -0.0 meets a lower bound of 0 but not the bound of 1 on low_density_growth_rate. growth_mode
// accepts the integers 0 to 4. external_expected_eggs accepts -1 or any nonnegative value. A name
// outside the table accepts anything except NaN.
TEST(CheckScalarBounds, Table) {
  const double above_1e12 = std::nextafter(1e12, kInf);
  const GateCase cases[] = {
      {"carrying_capacity", 1e12, nullptr},
      {"carrying_capacity", above_1e12,
       "'carrying_capacity' requires a value in [0, 1000000000000], got 1000000000000.0001"},
      {"carrying_capacity", -0.0, nullptr},
      {"carrying_capacity", -1.0, "'carrying_capacity' requires a value in [0, 1000000000000], got -1"},
      {"eggs_per_female", -0.0, nullptr},
      {"eggs_per_female", 1e6, nullptr},
      {"eggs_per_female", kInf, "'eggs_per_female' requires a value in [0, 1000000], got inf"},
      {"sex_ratio", 1.0, nullptr},
      {"sex_ratio", kNaN, "'sex_ratio' requires a value in [0, 1], got NaN"},
      {"sperm_displacement_rate", 1.5, "'sperm_displacement_rate' requires a value in [0, 1], got 1.5"},
      {"low_density_growth_rate", 0.5, "'low_density_growth_rate' requires a value in [1, 1000000], got 0.5"},
      {"low_density_growth_rate", -0.0, "'low_density_growth_rate' requires a value in [1, 1000000], got -0"},
      {"low_density_growth_rate", -kInf, "'low_density_growth_rate' requires a value in [1, 1000000], got -inf"},
      {"growth_mode", 4.0, nullptr},
      {"growth_mode", -0.0, nullptr},
      {"growth_mode", 2.5, "Invalid value for growth_mode: 2.5"},
      {"growth_mode", 5.0, "Invalid value for growth_mode: 5"},
      {"growth_mode", -1.0, "Invalid value for growth_mode: -1"},
      {"growth_mode", kInf, "Invalid value for growth_mode: inf"},
      {"external_expected_eggs", -1.0, nullptr},
      {"external_expected_eggs", 0.0, nullptr},
      {"external_expected_eggs", 1e300, nullptr},
      {"external_expected_eggs", -0.5, "Invalid value for external_expected_eggs: -0.5"},
      {"external_expected_eggs", -kInf, "Invalid value for external_expected_eggs: -inf"},
      {"not_a_field", -123.0, nullptr},
      {"not_a_field", kNaN, "Invalid value for not_a_field: NaN"},
  };
  for (const auto& c : cases) {
    auto s = check_scalar_bounds(c.name, c.value);
    if (!c.message) {
      EXPECT_TRUE(s.ok()) << c.name << " " << c.value << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s.ok()) << c.name << " " << c.value;
      EXPECT_EQ(s.error().kind, ErrorKind::Value);
      EXPECT_EQ(s.error().message, c.message);
    }
  }
}

// For each settable id, both ends of its bounds are inside, NaN and the next double above the top
// are outside, and its name equals the scalar name at the same index.
TEST(CheckScalarBounds, SettableTableMatchesNamesAndMessages) {
  for (std::size_t id = 0; id < kNumSettable; ++id) {
    EXPECT_STREQ(kSettableNames[id], kScalarNames[id]);
    EXPECT_TRUE(settable_in_bounds(id, kSettableBounds[id].lowest));
    EXPECT_TRUE(settable_in_bounds(id, kSettableBounds[id].highest));
    EXPECT_FALSE(settable_in_bounds(id, kNaN));
    EXPECT_FALSE(settable_in_bounds(id, std::nextafter(kSettableBounds[id].highest, kInf)));
  }
  // Id 2 is sex_ratio, and its message uses the same wording as check_scalar_bounds.
  EXPECT_EQ(settable_range_message(2, 1.5), "'sex_ratio' requires a value in [0, 1], got 1.5");
}

// -0.0 counts as nonnegative and an empty vector passes, but any negative, NaN or infinite entry
// fails the whole vector.
TEST(CheckFiniteNonnegative, ScansEveryValue) {
  const std::vector<double> ok = {1.0, 0.0, -0.0};
  EXPECT_TRUE(check_finite_nonnegative("fertility", ok).ok());
  EXPECT_TRUE(check_finite_nonnegative("fertility", std::vector<double>{}).ok());
  for (double bad : {-1e-300, kNaN, kInf}) {
    const std::vector<double> v = {1.0, bad};
    EXPECT_ERROR(check_finite_nonnegative("fertility", v), Value, "fertility requires finite nonnegative values");
  }
}

// Matching is exact and case-sensitive, with no trimming. equilibrium_declared and n_demes are not
// addressable fields.
TEST(FieldNames, ClassificationIsExact) {
  for (const char* n : kScalarNames) EXPECT_EQ(classify_field(n), FieldKind::Scalar) << n;
  for (const char* n : kEcologyTensorNames) EXPECT_EQ(classify_field(n), FieldKind::EcologyTensor) << n;
  for (const char* n : kGeneticsTensorNames) EXPECT_EQ(classify_field(n), FieldKind::GeneticsTensor) << n;
  EXPECT_EQ(classify_field("custom_slots"), FieldKind::CustomSlots);
  for (const char* n : {"Fertility", "fertility ", "", "equilibrium_declared", "n_demes", "Offspring_tensor"})
    EXPECT_EQ(classify_field(n), FieldKind::Unknown) << n;
  EXPECT_TRUE(is_genetics_tensor_name("meiosis_map"));
  EXPECT_FALSE(is_genetics_tensor_name("fertility"));
  EXPECT_TRUE(is_ecology_tensor_name("migration_rate"));
  EXPECT_FALSE(is_ecology_tensor_name("meiosis_map"));
}

}  // namespace
}  // namespace vessa

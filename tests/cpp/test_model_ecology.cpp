/*
 * Tests the per-deme ecology columns in EcologyParams. A scalar field holds one entry per deme; a
 * tensor field holds one block per deme, whose size depends on n_ages. Covered here are cell
 * lookup by deme and name, numeric settable ids, cutting out one deme and storing it back,
 * single-tensor and batched scalar writes that are checked before anything is committed,
 * whole-object validation, and capture and restore of a section. demes_ecology(n) gives deme d a
 * carrying capacity of 1000 + 100·d and uses three ages throughout.
 */
#include <gtest/gtest.h>

#include "model/ecology.h"
#include "model_fixtures.h"

namespace vessa {
namespace {

using testing::demes_ecology;
using testing::kNaN;
using testing::small_ecology;
using testing::small_genetics;

// A batch of scalar writes, in the order they are applied.
using ScalarBatch = std::vector<std::pair<std::string, double>>;

// Builds start, start+1, …; for example iota(6, 56.0) is 56 to 61, deme 1's migration block when
// the full column is iota(18, 50.0).
std::vector<double> iota(std::size_t n, double start) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<double>(i);
  return v;
}

// The deme index is checked before the name. Tensor names are Value errors that point to
// tensor_write, while names that are not fields at all are Key errors.
TEST(DemeScalarCell, ChecksDemeFirstThenName) {
  EcologyParams p = demes_ecology(2);
  EXPECT_ERROR(deme_scalar_cell(p, 2, "sex_ratio"), Value, "deme 2 out of range for 2 ecology columns");
  EXPECT_ERROR(deme_scalar_cell(p, 5, "nonsense"), Value, "deme 5 out of range for 2 ecology columns");
  EXPECT_ERROR(deme_scalar_cell(p, 0, "meiosis_map"), Value, "meiosis_map is a tensor field; use tensor_write");
  EXPECT_ERROR(deme_scalar_cell(p, 0, "fertility"), Value, "fertility is a tensor field; use tensor_write");
  EXPECT_ERROR(deme_scalar_cell(p, 0, "custom_slots"), Key, "unknown params field custom_slots");

  // growth_mode is an integer column: the cell reads back as a double and the write lands only in
  // deme 1's entry.
  auto cell = deme_scalar_cell(p, 1, "growth_mode");
  ASSERT_TRUE(cell.ok());
  EXPECT_TRUE(cell->is_int);
  EXPECT_EQ(read_cell(p, *cell), 1.0);
  write_cell(p, *cell, 4.0);
  EXPECT_EQ(p.growth_mode, (std::vector<std::int64_t>{0, 4}));

  auto cc = deme_scalar_cell(p, 1, "carrying_capacity");
  ASSERT_TRUE(cc.ok());
  EXPECT_FALSE(cc->is_int);
  EXPECT_EQ(read_cell(p, *cc), 1100.0);
}

// The extent is the size of one deme's block for the given n_ages: A for fertility, 2A for
// survival_rates and migration_rate.
TEST(TensorExtent, ByName) {
  EXPECT_EQ(*ecology_tensor_extent(3, "fertility"), 3u);
  EXPECT_EQ(*ecology_tensor_extent(3, "survival_rates"), 6u);
  EXPECT_EQ(*ecology_tensor_extent(3, "migration_rate"), 6u);
  EXPECT_EQ(*ecology_tensor_extent(0, "equilibrium_distribution"), 0u);
  EXPECT_ERROR(ecology_tensor_extent(3, "sex_ratio"), Key, "unknown params field sex_ratio");
}

// Arguments are (params, id, deme). An out-of-range deme reads 0.0 and a write to it is ignored.
// Ids above 4 read the same column as id 4, but writing through them changes nothing.
TEST(SettableParam, ReadAndWriteNeverFail) {
  EcologyParams p = demes_ecology(2);
  EXPECT_EQ(read_settable_param(p, 0, 1), 1100.0);
  EXPECT_EQ(read_settable_param(p, 4, 0), 2.0);
  EXPECT_EQ(read_settable_param(p, 9, 0), 2.0);  // ids above 4 read low_density_growth_rate
  EXPECT_EQ(read_settable_param(p, 0, 2), 0.0);  // past the column
  const EcologyParams before = p;
  write_settable_param(p, 0, 2, 5.0);
  write_settable_param(p, 7, 0, 5.0);
  EXPECT_EQ(p.carrying_capacity, before.carrying_capacity);
  EXPECT_EQ(p.low_density_growth_rate, before.low_density_growth_rate);
  write_settable_param(p, 2, 1, 0.25);
  EXPECT_EQ(p.sex_ratio, (std::vector<double>{0.5, 0.25}));
}

// Arguments are (name, found, required), and the message gives the required count first.
TEST(CheckColumnEntries, ReportsRequiredThenFound) {
  EXPECT_TRUE(check_column_entries("sex_ratio", 3, 3).ok());
  EXPECT_ERROR(check_column_entries("sex_ratio", 2, 3), Value, "ecology column sex_ratio: expected 3 entries, got 2");
}

// Column layout is three demes of six entries each for equilibrium_distribution and
// migration_rate, so deme 1 owns positions 6 to 11.
TEST(OneDemeCopy, CutsEveryColumn) {
  EcologyParams p = demes_ecology(3);
  p.equilibrium_distribution = iota(18, 0.0);
  p.equilibrium_declared = {1, 0, 1};
  p.migration_rate = iota(18, 50.0);
  p.custom_slots[1]["k"] = TypedValue::integer(7);

  // The copy has one deme. Its custom slot map comes from deme 1, and it validates on its own with
  // three ages.
  EcologyParams v = extract_deme_ecology(p, 1);
  EXPECT_EQ(v.n_demes, 1u);
  EXPECT_EQ(v.carrying_capacity, (std::vector<double>{1100.0}));
  EXPECT_EQ(v.growth_mode, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(v.survival_rates, (std::vector<double>{100.9, 100.8, 100.7, 100.9, 100.8, 100.7}));
  EXPECT_EQ(v.fertility, (std::vector<double>{100, 101, 101}));
  // An undeclared deme gets an empty block rather than its stored zeros.
  EXPECT_TRUE(v.equilibrium_distribution.empty());  // undeclared deme
  EXPECT_EQ(v.equilibrium_declared, (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(v.migration_rate, iota(6, 56.0));
  ASSERT_EQ(v.custom_slots.size(), 1u);
  EXPECT_EQ(v.custom_slots[0].at("k").as_int(), 7);
  EXPECT_TRUE(validate_ecology_params(v, 3).ok());

  // Deme 2 is declared, so its block 12 to 17 is copied.
  EcologyParams v2 = extract_deme_ecology(p, 2);
  EXPECT_EQ(v2.equilibrium_distribution, iota(6, 12.0));

  // n_ages 0: every block empty.
  EcologyParams z = default_one_deme_ecology(0);
  EcologyParams zv = extract_deme_ecology(z, 0);
  EXPECT_TRUE(zv.survival_rates.empty());
  EXPECT_TRUE(zv.fertility.empty());
}

// A bad deme index throws rather than returning an error status.
TEST(OneDemeCopy, OutOfRangeDemeIsAnInvariantFailure) {
  EcologyParams p = demes_ecology(2);
  EXPECT_THROW(extract_deme_ecology(p, 2), InvariantFailure);
}

// A view that declares an equilibrium creates the column for all demes, zero-filled outside the
// stored deme.
TEST(StoreDemeEcology, DeclaringViewCreatesTheColumnForEveryDeme) {
  EcologyParams p = demes_ecology(3);
  EcologyParams v = extract_deme_ecology(p, 1);
  v.equilibrium_distribution = iota(6, 1.0);
  v.equilibrium_declared = {1};
  v.carrying_capacity = {7.0};
  v.custom_slots[0]["x"] = TypedValue::boolean(true);
  store_deme_ecology(p, 1, v);

  std::vector<double> want(18, 0.0);
  for (int i = 0; i < 6; ++i) want[6 + i] = 1.0 + i;
  EXPECT_EQ(p.equilibrium_distribution, want);
  EXPECT_EQ(p.equilibrium_declared, (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_EQ(p.carrying_capacity, (std::vector<double>{1000.0, 7.0, 1200.0}));
  EXPECT_TRUE(p.custom_slots[1].at("x").as_bool());
  EXPECT_TRUE(validate_ecology_params(p, 3).ok());

  // Undeclaring the last declared deme empties the column.
  EcologyParams u = extract_deme_ecology(p, 1);
  u.equilibrium_distribution.clear();
  u.equilibrium_declared = {0};
  store_deme_ecology(p, 1, u);
  EXPECT_TRUE(p.equilibrium_distribution.empty());
  EXPECT_EQ(p.equilibrium_declared, (std::vector<std::uint8_t>{0, 0, 0}));
}

// An empty migration_rate in a view never creates the column and never clears an existing one. A
// non-empty view creates it zero-filled, then writes its own block.
TEST(StoreDemeEcology, MigrationRateCreatedOnlyByANonEmptyView) {
  EcologyParams p = demes_ecology(2);
  EcologyParams v = extract_deme_ecology(p, 0);
  store_deme_ecology(p, 0, v);  // empty view column: nothing created
  EXPECT_TRUE(p.migration_rate.empty());
  v.migration_rate = iota(6, 1.0);
  store_deme_ecology(p, 1, v);
  std::vector<double> want(12, 0.0);
  for (int i = 0; i < 6; ++i) want[6 + i] = 1.0 + i;
  EXPECT_EQ(p.migration_rate, want);
  v.migration_rate.clear();
  store_deme_ecology(p, 1, v);
  EXPECT_EQ(p.migration_rate, want);
}

// read_scalar always reads deme 0. Tensor names are Key errors, and an object with no demes is a
// Value error.
TEST(ReadScalar, DemeZeroAndErrors) {
  EcologyParams p = small_ecology();
  p.growth_mode = {3};
  EXPECT_EQ(*read_scalar(p, "growth_mode"), 3.0);
  EXPECT_EQ(*read_scalar(p, "sex_ratio"), 0.5);
  EXPECT_ERROR(read_scalar(p, "fertility"), Key, "unknown or non-scalar params field fertility");
  EcologyParams empty;
  EXPECT_ERROR(read_scalar(empty, "sex_ratio"), Value, "params column is empty (n_demes == 0)");
}

// tensor_values searches both the ecology and the genetics names, while ecology_tensor_values
// refuses genetics names.
TEST(TensorValues, EcologyAndGeneticsNames) {
  EcologyParams p = small_ecology();
  GeneticsTensors g = small_genetics();
  EXPECT_EQ(tensor_values(p, g, "meiosis_map")->size(), 8u);
  EXPECT_EQ(tensor_values(p, g, "fertility")->size(), 3u);
  EXPECT_EQ(tensor_values(p, g, "equilibrium_distribution")->size(), 0u);
  EXPECT_ERROR(tensor_values(p, g, "carrying_capacity"), Key,
               "unknown or non-tensor params field carrying_capacity");
  EXPECT_ERROR(ecology_tensor_values(p, "meiosis_map"), Key, "unknown or non-tensor params field meiosis_map");
}

// Checks run in this order: the values are finite and nonnegative, the name is an ecology tensor,
// then the length. A failed write keeps the old column.
TEST(WriteEcologyTensor, ChecksInOrderAndKeepsOldColumnOnFailure) {
  EcologyParams p = small_ecology();
  const EcologyParams before = p;
  // These values pass the value check, so the name check is the one that reports.
  EXPECT_ERROR(write_ecology_tensor(p, 3, "carrying_capacity", {1, 2, 3}), Key,
               "unknown params field carrying_capacity");
  // Values are checked before the name.
  EXPECT_ERROR(write_ecology_tensor(p, 3, "carrying_capacity", {-1}), Value,
               "carrying_capacity requires finite nonnegative values");
  EXPECT_ERROR(write_ecology_tensor(p, 3, "meiosis_map", std::vector<double>(8, 0.0)), Key,
               "meiosis_map is a genetics tensor; route it to the session genetics bank");
  EXPECT_ERROR(write_ecology_tensor(p, 3, "fertility", {1, 2, 3, 4}), Value,
               "Params.fertility: expected 3 elements, got 4");
  EXPECT_ERROR(write_ecology_tensor(p, 3, "survival_rates", {1, kNaN, 1, 1, 1, 1}), Value,
               "survival_rates requires finite nonnegative values");
  EXPECT_EQ(p.fertility, before.fertility);
  EXPECT_EQ(p.survival_rates, before.survival_rates);

  ASSERT_TRUE(write_ecology_tensor(p, 3, "fertility", {3, 2, 1}).ok());
  EXPECT_EQ(p.fertility, (std::vector<double>{3, 2, 1}));
}

// Writing equilibrium_distribution sets deme 0's declared flag; writing an empty vector clears the
// flag and empties the column.
TEST(WriteEcologyTensor, OptionalColumns) {
  EcologyParams p = small_ecology();
  ASSERT_TRUE(write_ecology_tensor(p, 3, "equilibrium_distribution", iota(6, 1.0)).ok());
  EXPECT_EQ(p.equilibrium_declared, (std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(write_ecology_tensor(p, 3, "equilibrium_distribution", {}).ok());
  EXPECT_EQ(p.equilibrium_declared, (std::vector<std::uint8_t>{0}));
  EXPECT_TRUE(p.equilibrium_distribution.empty());

  // migration_rate accepts an empty write only while the column is empty. Once filled it needs a
  // full block.
  ASSERT_TRUE(write_ecology_tensor(p, 3, "migration_rate", {}).ok());  // empty into empty
  ASSERT_TRUE(write_ecology_tensor(p, 3, "migration_rate", iota(6, 0.0)).ok());
  EXPECT_ERROR(write_ecology_tensor(p, 3, "migration_rate", {}), Value,
               "Params.migration_rate: expected 6 elements, got 0");
  EXPECT_EQ(p.migration_rate, iota(6, 0.0));
}

// Every entry of a batch is checked before any is written, so the valid entries listed before a
// bad one are not applied either.
TEST(ApplyScalarWrites, BatchIsAtomic) {
  EcologyParams p = small_ecology();
  const EcologyParams before = p;
  const ScalarBatch with_tensor = {{"sex_ratio", 0.25}, {"survival_rates", 1.0}};
  EXPECT_ERROR(apply_scalar_writes(p, with_tensor), Value, "survival_rates is a tensor field; use tensor_write");
  const ScalarBatch with_unknown = {{"sex_ratio", 0.25}, {"nope", 1.0}};
  EXPECT_ERROR(apply_scalar_writes(p, with_unknown), Key, "unknown params field nope");
  const ScalarBatch gated = {{"carrying_capacity", 5.0}, {"low_density_growth_rate", 0.5}};
  EXPECT_ERROR(apply_scalar_writes(p, gated), Value,
               "'low_density_growth_rate' requires a value in [1, 1000000], got 0.5");
  const ScalarBatch bad_mode = {{"carrying_capacity", 5.0}, {"growth_mode", 2.5}};
  EXPECT_ERROR(apply_scalar_writes(p, bad_mode), Value, "Invalid value for growth_mode: 2.5");
  EXPECT_EQ(p.sex_ratio, before.sex_ratio);
  EXPECT_EQ(p.carrying_capacity, before.carrying_capacity);
  EXPECT_EQ(p.growth_mode, before.growth_mode);

  // -1 passes for external_expected_eggs (see the gate table).
  const ScalarBatch good = {{"carrying_capacity", 5.0}, {"growth_mode", 2.0}, {"external_expected_eggs", -1.0}};
  ASSERT_TRUE(apply_scalar_writes(p, good).ok());
  EXPECT_EQ(p.carrying_capacity, (std::vector<double>{5.0}));
  EXPECT_EQ(p.growth_mode, (std::vector<std::int64_t>{2}));
}

// The growth-rate floor is checked on the state the batch would produce, so even an empty batch
// fails while a bad value is in force. A batch that also replaces the rate succeeds.
TEST(ApplyScalarWrites, InForceGrowthRateRule) {
  EcologyParams p = small_ecology();
  p.low_density_growth_rate = {0.5};  // only the contract import can bring this in
  EXPECT_ERROR(apply_scalar_writes(p, ScalarBatch{}), Value, "low_density_growth_rate must be finite and at least 1.0");
  const ScalarBatch other = {{"sex_ratio", 0.1}};
  EXPECT_ERROR(apply_scalar_writes(p, other), Value, "low_density_growth_rate must be finite and at least 1.0");
  EXPECT_EQ(p.sex_ratio, (std::vector<double>{0.5}));
  const ScalarBatch fix = {{"sex_ratio", 0.1}, {"low_density_growth_rate", 3.0}};
  ASSERT_TRUE(apply_scalar_writes(p, fix).ok());
  EXPECT_EQ(p.low_density_growth_rate, (std::vector<double>{3.0}));

  // With no demes, deme 0 is out of range even for an empty batch.
  EcologyParams empty;
  EXPECT_ERROR(apply_scalar_writes(empty, ScalarBatch{}), Value, "deme 0 out of range for 0 ecology columns");
  const ScalarBatch one = {{"sex_ratio", 0.1}};
  EXPECT_ERROR(apply_scalar_writes(empty, one), Value, "deme 0 out of range for 0 ecology columns");
}

// Each case breaks one rule of validate_ecology_params on a fresh one-deme fixture; the last shows
// custom slots are checked before the scalar columns.
TEST(ValidateEcologyParams, RulesInOrder) {
  struct Case {
    void (*mutate)(EcologyParams&);
    const char* message;
  };
  const Case cases[] = {
      {[](EcologyParams& p) { p.equilibrium_declared = {}; },
       "equilibrium declaration presence does not match its columns"},
      {[](EcologyParams& p) { p.equilibrium_declared = {1}; },
       "equilibrium declaration presence does not match its columns"},
      {[](EcologyParams& p) { p.custom_slots.clear(); }, "custom-slot column must have one entry per deme"},
      {[](EcologyParams& p) { p.growth_mode = {1, 2}; }, "Params.growth_mode: expected 1 column entries, got 2"},
      {[](EcologyParams& p) { p.low_density_growth_rate = {kNaN}; },
       "low_density_growth_rate must be finite and at least 1.0"},
      {[](EcologyParams& p) { p.mating_rates.pop_back(); }, "Params.mating_rates: expected 6 elements, got 5"},
      {[](EcologyParams& p) { p.migration_rate = {1}; }, "Params.migration_rate: expected 6 elements, got 1"},
      // custom slots before the scalar columns
      {[](EcologyParams& p) {
         p.custom_slots.clear();
         p.sex_ratio.clear();
       },
       "custom-slot column must have one entry per deme"},
  };
  for (const auto& c : cases) {
    EcologyParams p = small_ecology();
    c.mutate(p);
    EXPECT_ERROR(validate_ecology_params(p, 3), Value, c.message);
  }
  EcologyParams p = small_ecology();
  p.growth_mode = {17};  // not range-tested here
  p.equilibrium_distribution = std::vector<double>(6, 0.0);
  p.equilibrium_declared = {0};  // a non-empty column puts no condition on the flags
  EXPECT_TRUE(validate_ecology_params(p, 3).ok());
  EXPECT_TRUE(validate_ecology_params(demes_ecology(3), 3).ok());
  // A negative n_ages gives an expected size that no real vector can have.
  EXPECT_ERROR(validate_ecology_params(small_ecology(), -1), Value,
               "Params.survival_rates: expected 18446744073709551615 elements, got 6");
}

TEST(EcologySection, CaptureAndRestoreRoundTrip) {
  EcologyParams p = small_ecology();
  p.growth_mode = {3};
  p.equilibrium_distribution = iota(6, 0.5);
  p.equilibrium_declared = {1};
  // Index 5 of the scalars is growth_mode. Index 5 of the tensors is equilibrium_distribution and
  // index 6 is migration_rate, which is still empty here.
  auto s = capture_ecology_section(p);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->scalars[5], 3.0);
  EXPECT_EQ(s->tensors[5], iota(6, 0.5));
  EXPECT_TRUE(s->tensors[6].empty());

  EcologyParams q = small_ecology();
  q.custom_slots[0]["keep"] = TypedValue::real(1.5);
  ASSERT_TRUE(restore_ecology_section(q, 3, *s).ok());
  EXPECT_EQ(q.growth_mode, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(q.equilibrium_distribution, p.equilibrium_distribution);
  EXPECT_EQ(q.equilibrium_declared, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(q.custom_slots[0].at("keep").as_float(), 1.5);  // sections carry no slots
}

// A restore is checked in full before it writes, so a refused restore leaves every column as it
// was.
TEST(EcologySection, FailedRestoreChangesNothing) {
  EcologyParams p = small_ecology();
  auto s = capture_ecology_section(p);
  ASSERT_TRUE(s.ok());
  // The migration column filled after the capture: an empty value is refused.
  EcologyParams q = p;
  q.migration_rate = iota(6, 1.0);
  q.carrying_capacity = {42.0};
  const EcologyParams before = q;
  EXPECT_ERROR(restore_ecology_section(q, 3, *s), Value, "Params.migration_rate: expected 6 elements, got 0");
  EXPECT_EQ(q.carrying_capacity, before.carrying_capacity);
  EXPECT_EQ(q.migration_rate, before.migration_rate);

  // A value the gate refuses, brought in by the contract import.
  EcologyParams r = small_ecology();
  r.carrying_capacity = {2e12};
  auto rs = capture_ecology_section(r);
  ASSERT_TRUE(rs.ok());
  EXPECT_ERROR(restore_ecology_section(r, 3, *rs), Value,
               "'carrying_capacity' requires a value in [0, 1000000000000], got 2000000000000");

  EcologyParams empty;
  EXPECT_ERROR(capture_ecology_section(empty), Value, "params column is empty (n_demes == 0)");
}

}  // namespace
}  // namespace vessa

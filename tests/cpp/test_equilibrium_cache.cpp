// The calibration cache answers exactly what the full calibration answers
// for the inputs in force, whichever input changed since the last request.
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernels/equilibrium.h"
#include "model/ecology.h"
#include "model_fixtures.h"

namespace vessa {
namespace {

using testing::demes_ecology;
using testing::small_blueprint;
using testing::small_ecology;

std::vector<std::uint64_t> bits(const EquilibriumMetrics& m) {
  return {std::bit_cast<std::uint64_t>(m.expected_competition_strength),
          std::bit_cast<std::uint64_t>(m.expected_survival_rate)};
}

// A small model whose calibration depends on every input that kEdits touches; each test builds a
// fresh one, so the edits never stack.
struct Model {
  Blueprint bp = small_blueprint();
  EcologyParams eco = small_ecology();
  Model() {
    // Two juvenile ages, so that every competition weight but the last counts.
    bp.new_adult_age = 2;
    eco.sex_ratio = {0.45};
    eco.fertility = {0.0, 1.0, 0.8};
    // Growth mode 3 is one of the calibrated modes, and with nothing declared the calibration
    // derives its own distribution.
    eco.growth_mode = {3};
    eco.equilibrium_declared = {0};
  }
};

// One named change to a Model; `what` labels the failure message of whichever edit broke the
// expectation.
struct Edit {
  const char* what;
  std::function<void(Model&)> apply;
};

// One edit per calibration input. The last two use values that ordinary double equality treats
// oddly: -0.0 compares equal to 0.0, and NaN compares equal to nothing, itself included.
const Edit kEdits[] = {
    {"carrying_capacity", [](Model& m) { m.eco.carrying_capacity[0] = 1500.0; }},
    {"eggs_per_female", [](Model& m) { m.eco.eggs_per_female[0] = 20.0; }},
    {"sex_ratio", [](Model& m) { m.eco.sex_ratio[0] = 0.3; }},
    {"external_expected_eggs", [](Model& m) { m.eco.external_expected_eggs[0] = 900.0; }},
    {"female age-0 survival", [](Model& m) { m.eco.survival_rates[0] = 0.5; }},
    {"male age-0 survival", [](Model& m) { m.eco.survival_rates[3] = 0.25; }},
    {"reproduction_rates", [](Model& m) { m.eco.reproduction_rates[2] = 0.5; }},
    {"fertility", [](Model& m) { m.eco.fertility[2] = 0.5; }},
    {"competition weight of age 0", [](Model& m) { m.eco.competition_weights[0] = 3.0; }},
    {"competition weight of age 1", [](Model& m) { m.eco.competition_weights[1] = 3.0; }},
    {"declared distribution",
     [](Model& m) {
       // Six values, one for each sex and each of the model's three ages, and the flag that makes
       // the calibration use them.
       m.eco.equilibrium_distribution = {400, 300, 200, 400, 300, 200};
       m.eco.equilibrium_declared = {1};
     }},
    {"new_adult_age", [](Model& m) { m.bp.new_adult_age = 1; }},
    {"has_sex_chromosomes", [](Model& m) { m.bp.has_sex_chromosomes = true; }},
    {"discrete_generation", [](Model& m) { m.bp.discrete_generation = true; }},
    {"a sign of zero", [](Model& m) { m.eco.reproduction_rates[0] = -0.0; }},
    {"a NaN", [](Model& m) { m.eco.survival_rates[1] = std::nan(""); }},
};

// The first request fills the cache and the second must return it unchanged. After the edit the
// cache must match a fresh full calibration twice, once as it notices the change and once as it
// reuses the new answer.
TEST(EquilibriumCache, EveryInputChangeIsSeen) {
  for (const Edit& e : kEdits) {
    Model m;
    EquilibriumCache cache;
    const EquilibriumMetrics before = cache.deme_metrics(m.bp, m.eco, 0).value();
    EXPECT_EQ(bits(cache.deme_metrics(m.bp, m.eco, 0).value()), bits(before)) << e.what;
    e.apply(m);
    const EquilibriumMetrics want = deme_equilibrium_metrics(m.bp, m.eco, 0).value();
    EXPECT_EQ(bits(cache.deme_metrics(m.bp, m.eco, 0).value()), bits(want)) << e.what;
    EXPECT_EQ(bits(cache.deme_metrics(m.bp, m.eco, 0).value()), bits(want)) << e.what;
  }
}

TEST(EquilibriumCache, TheEditsChangeTheCalibration) {
  // So that the test above is not met by an answer that never changes; the
  // one edit that cannot matter (the rate of an age that lays no eggs) is
  // named.
  for (const Edit& e : kEdits) {
    const std::string what = e.what;
    Model m;
    const auto before = bits(deme_equilibrium_metrics(m.bp, m.eco, 0).value());
    e.apply(m);
    const auto after = bits(deme_equilibrium_metrics(m.bp, m.eco, 0).value());
    // Reproduction rate 0 belongs to age 0, whose fertility is 0, so its sign cannot move the
    // calibration; the test above still requires the cache to answer correctly after it.
    if (what == "a sign of zero")
      EXPECT_EQ(after, before) << what;
    else
      EXPECT_NE(after, before) << what;
  }
}

TEST(EquilibriumCache, AlternatingDemesAndEcologies) {
  const Blueprint bp = small_blueprint();
  EcologyParams three = demes_ecology(3);
  const EcologyParams one = small_ecology();
  EquilibriumCache cache;
  // Deme 1 repeats, to check that a reused answer is correct. Deme 7 lies past the three demes,
  // but both paths must still give a value and agree. Each request switches between the two
  // ecologies, so the cache must notice that change every time.
  for (std::uint64_t deme : {0u, 1u, 1u, 2u, 0u, 7u, 2u}) {
    EXPECT_EQ(bits(cache.deme_metrics(bp, three, deme).value()),
              bits(deme_equilibrium_metrics(bp, three, deme).value()))
        << deme;
    EXPECT_EQ(bits(cache.deme_metrics(bp, one, 0).value()),
              bits(deme_equilibrium_metrics(bp, one, 0).value()));
  }
}

// A broken input must fail with the same error kind and message as the full calibration does.
TEST(EquilibriumCache, FailuresAreTheFullCalibrationsAndKeepNothing) {
  Model m;
  EquilibriumCache cache;
  const auto good = bits(cache.deme_metrics(m.bp, m.eco, 0).value());
  const Edit breaks[] = {
      {"short survival", [](Model& x) { x.eco.survival_rates.pop_back(); }},
      {"no carrying capacity", [](Model& x) { x.eco.carrying_capacity.clear(); }},
      {"declared without a distribution", [](Model& x) { x.eco.equilibrium_declared = {1}; }},
      {"one age", [](Model& x) { x.bp.n_ages = 1; }},
      {"adult age beyond", [](Model& x) { x.bp.new_adult_age = 4; }},
  };
  for (const Edit& e : breaks) {
    Model broken;
    e.apply(broken);
    const Result<EquilibriumMetrics> want = deme_equilibrium_metrics(broken.bp, broken.eco, 0);
    ASSERT_FALSE(want.ok()) << e.what;
    const Result<EquilibriumMetrics> got = cache.deme_metrics(broken.bp, broken.eco, 0);
    ASSERT_FALSE(got.ok()) << e.what;
    EXPECT_EQ(got.error().kind, want.error().kind) << e.what;
    EXPECT_EQ(got.error().message, want.error().message) << e.what;
    // After each failure, the unbroken model must still get the answer the cache held before it.
    EXPECT_EQ(bits(cache.deme_metrics(m.bp, m.eco, 0).value()), good) << e.what;
  }
}

}  // namespace
}  // namespace vessa

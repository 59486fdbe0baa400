// The discrete-generation session record on the shared run driver: the
// construction checks in order, and the two ticks a run can make, with a
// stand-in callback runner for a callback that commits a genetics candidate
// before the Wright-Fisher step (Python reaches that only with callbacks).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hooks/hook_program.h"
#include "hooks/interpreter.h"
#include "model/ecology.h"
#include "sessions/discrete_generation.h"
#include "sessions/population_run.h"
#include "hook_fixtures.h"
#include "model_fixtures.h"

namespace vessa {
namespace {

// The tiny two-age model (8 adult females, 4 adult males) with survival 1.
Result<DiscreteGenerationSession> tiny_discrete(Blueprint bp = testing::tiny_blueprint()) {
  EcologyParams eco = testing::tiny_ecology();
  eco.survival_rates.assign(4, 1.0);
  bp.extreme_speed_mode = 3;
  return make_discrete_generation_session(std::move(bp), std::move(eco),
                                          testing::tiny_genetics(), 5);
}

RunPlan plan(std::int64_t n_ticks, bool wright_fisher, std::int64_t record_interval = 0) {
  RunPlan p;
  p.n_ticks = n_ticks;
  p.record_interval = record_interval;
  p.wright_fisher = wright_fisher;
  return p;
}

TEST(DiscreteSession, ConstructionChecksComeInOrder) {
  Result<DiscreteGenerationSession> ok = tiny_discrete();
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->individual_count, (std::vector<double>{0, 8, 0, 4}));
  EXPECT_EQ(ok->execution_state, ExecutionState::Ready);
  EXPECT_EQ(ok->rng, seed_rng_stream(5));

  // Three ages with lengths to match pass every other check first.
  Blueprint three = testing::tiny_blueprint();
  three.n_ages = 3;
  three.new_adult_age = 5;  // refused only after the two-age check
  three.adult_ages = {};
  three.initial_individual_count.assign(6, 0.0);
  EcologyParams eco3 = default_one_deme_ecology(3);
  GeneticsTensors gen3 = testing::tiny_genetics();
  gen3.viability_fitness.assign(6, 1.0);
  Result<DiscreteGenerationSession> r =
      make_discrete_generation_session(three, eco3, gen3, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "discrete blueprint must have n_ages == 2, got 3");

  Blueprint late = testing::tiny_blueprint();
  late.new_adult_age = 3;  // a blueprint with no adult age
  late.adult_ages = {};
  r = tiny_discrete(late);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Value);
  EXPECT_EQ(r.error().message, "Blueprint.new_adult_age 3 is outside [0, 2]");
}

TEST(DiscreteSession, RunsBothTicksAndRecordsWithoutSperm) {
  for (const bool wf : {false, true}) {
    DiscreteGenerationSession s = std::move(tiny_discrete()).value();
    Result<RunResult> out = run_session(s, plan(2, wf, 1));
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->final_tick, 2);
    // 8 females lay 16 eggs, 8 of each sex, every generation.
    EXPECT_EQ(s.individual_count, (std::vector<double>{0, 8, 0, 8}));
    ASSERT_EQ(out->history.rows, 3u);
    ASSERT_EQ(out->history.cols, 5u);
    EXPECT_EQ(std::vector<double>(out->history.values.begin(), out->history.values.begin() + 5),
              (std::vector<double>{0, 0, 8, 0, 4}));
    EXPECT_EQ(s.execution_state, ExecutionState::Ready);
  }
}

TEST(DiscreteSession, WrightFisherTickFailsOnAnUnknownSpeedModeAfterFirst) {
  DiscreteGenerationSession s = std::move(tiny_discrete()).value();
  s.blueprint.extreme_speed_mode = 0;
  Result<RunResult> out = run_session(s, plan(1, true));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, ErrorKind::Kernel);
  EXPECT_EQ(out.error().message, "unrecognised extreme_speed_mode=0");
  EXPECT_EQ(s.execution_state, ExecutionState::Failed);
  EXPECT_EQ(s.phase_cursor, 0u);
  EXPECT_EQ(s.individual_count, (std::vector<double>{0, 8, 0, 4}));
}

// A transaction that commits fecundity 0.5 for the females into the tick.
Result<std::int32_t> halving_runner(const DemeCall& call, std::int64_t, std::uint64_t, void*) {
  GeneticsTensors g = call.context->genetics_in_force();
  g.fecundity_fitness = {0.5, 1.0};
  call.context->genetics_candidate = std::move(g);
  return std::int32_t{0};
}

TEST(DiscreteSession, WrightFisherStepReadsTheGeneticsCommittedAtFirst) {
  testing::CallbackRunnerScope scope(&halving_runner);
  DiscreteGenerationSession s = std::move(tiny_discrete()).value();
  s.hook_program = testing::callback_hook(HookEvent::first);
  Result<RunResult> out = run_session(s, plan(1, true));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(s.individual_count, (std::vector<double>{0, 4, 0, 4}));
  EXPECT_EQ(s.genetics.fecundity_fitness, (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(s.phase_cursor, 0u);
}

}  // namespace
}  // namespace vessa

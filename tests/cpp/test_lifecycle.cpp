// The lifecycle skeleton over a scripted stages object: the order of the
// phases and the phase cursor each stage runs in, where a hook stop, a stage
// error, an overflowed egg number and counts that are no longer finite end
// the tick, and the parameters each stage is handed. The two models' ticks on
// real stages are tested beside them (test_age_structured_tick.cpp,
// test_discrete_generation_tick.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "hook_fixtures.h"
#include "hooks/deme_call.h"
#include "hooks/hook_program.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "lifecycle/lifecycle.h"
#include "model_fixtures.h"

namespace vessa {
namespace {

// What a scripted stage does besides being recorded.
enum class Act { Nothing, Fail, OverflowEggs, PoisonCounts };

// Records every stage call as "name@cursor" (the context's phase cursor when
// the stage ran, or "-" without a context) and acts as scripted.
struct ScriptedStages {
  // Set by Deme::run before each tick; while it is null every call is labelled with "-" in place
  // of a cursor.
  EcoContext* context = nullptr;
  Act reproduction_act = Act::Nothing;
  Act survival_act = Act::Nothing;
  std::vector<std::string> calls;
  // Only reproduction and survival push here, so a completed tick leaves two entries and aging
  // adds none.
  std::vector<const EcologyParams*> ecology_seen;
  // Reported through eggs_not_finite(); the failure cases show that a true value ends the tick
  // after reproduction with the same message as counts that are no longer finite.
  bool overflowed = false;

  std::string at(const char* name) const {
    return std::string(name) + "@" +
           (context ? std::to_string(context->phase_cursor) : std::string("-"));
  }
  void record(const char* name, const DemeParamsView& p) {
    calls.push_back(at(name));
    ecology_seen.push_back(p.ecology);
  }
  // Fail returns a runtime error whose message is the stage name plus " refused", which the
  // failure cases match word for word.
  Status act(Act a, const DemeCall& call, const char* name) {
    switch (a) {
      case Act::Fail:
        return Error::runtime(std::string(name) + " refused");
      case Act::OverflowEggs:
        overflowed = true;
        return {};
      case Act::PoisonCounts:
        // Index 1 holds 8.0 in Deme::ind, so this turns a live count into infinity while the stage
        // still returns success; the lifecycle's own finiteness check must catch it.
        call.individual_count[1] = std::numeric_limits<double>::infinity();
        return {};
      case Act::Nothing:
        return {};
    }
    return {};
  }

  Status reproduction(const DemeCall& call, const DemeParamsView& p) {
    record("reproduction", p);
    return act(reproduction_act, call, "reproduction");
  }
  bool eggs_not_finite() const { return overflowed; }
  Status survival(const DemeCall& call, const DemeParamsView& p) {
    record("survival", p);
    return act(survival_act, call, "survival");
  }
  // Aging is handed no parameters view, so it cannot record an ecology pointer.
  void aging(const DemeCall&) { calls.push_back(at("aging")); }
};
// Checks at compile time that the scripted object meets the stage interface, so a signature
// mismatch breaks the build instead of a test.
static_assert(LifecycleStages<ScriptedStages>);

// The tiny model's records and one call on them at tick 3.
struct Deme {
  Blueprint bp = testing::tiny_blueprint();
  EcologyParams eco = testing::tiny_ecology();
  GeneticsTensors gen = testing::tiny_genetics();
  // Only indices 1 and 3 are nonzero, which gives PoisonCounts a live count to overwrite.
  std::vector<double> ind{0.0, 8.0, 0.0, 4.0};
  std::vector<double> sperm{0.0, 0.0};
  RngStream rng = seed_rng_stream(7);
  ScalarScratch scratch = read_scalar_scratch(eco, 0);

  // Pointing stages.context at ctx lets each call label read the cursor that run_lifecycle has
  // set; tick 3 is what appears in the failure messages.
  Result<std::int32_t> run(const HookProgram& p, EcoContext* ctx, ScriptedStages& stages) {
    stages.context = ctx;
    const DemeCall call = deme_call(p, bp, {.rng = rng,
                                            .individual_count = ind,
                                            .sperm_storage = sperm,
                                            .scratch = scratch.span()},
                                    {.tick = 3, .deme = 0, .context = ctx});
    // The view carries &eco, so a stage that still sees &eco when a context is present would show
    // the view was used over the context's ecology.
    return run_lifecycle(call, DemeParamsView{&eco, &gen, 0}, stages);
  }
};

TEST(Lifecycle, CompletedTickRunsTheStagesInOrderWithTheirPhases) {
  Deme d;
  const HookProgram none = empty_hook_program();
  EcoContext ctx(d.bp, d.eco, d.gen, 9, 0, 0);
  ScriptedStages stages;
  Result<std::int32_t> r = d.run(none, &ctx, stages);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), 0);
  // Stages run on odd cursors 1, 3 and 5; the stop cases show the hook events first, early and
  // late sit on the even cursors 0, 2 and 4 between them.
  EXPECT_EQ(stages.calls, (std::vector<std::string>{"reproduction@1", "survival@3", "aging@5"}));
  // After a full tick the cursor rests on the last phase, aging's 5, and does not move past it.
  EXPECT_EQ(ctx.phase_cursor, 5u);
  EXPECT_EQ(ctx.tick, 3);
  // With a context the stages read the context's ecology, not the view's.
  EXPECT_EQ(stages.ecology_seen,
            (std::vector<const EcologyParams*>{ctx.ecology, ctx.ecology}));
}

TEST(Lifecycle, WithoutAContextNothingIsMarkedAndTheStagesReadTheView) {
  Deme d;
  const HookProgram none = empty_hook_program();
  ScriptedStages stages;
  Result<std::int32_t> r = d.run(none, nullptr, stages);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), 0);
  EXPECT_EQ(stages.calls, (std::vector<std::string>{"reproduction@-", "survival@-", "aging@-"}));
  EXPECT_EQ(stages.ecology_seen, (std::vector<const EcologyParams*>{&d.eco, &d.eco}));
}

struct StopCase {
  HookEvent event;
  std::uint64_t cursor;
  std::vector<std::string> calls;
};

class LifecycleStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(LifecycleStop, AHookStopEndsTheTickAtItsEvent) {
  const StopCase& c = GetParam();
  Deme d;
  // The 1e9 threshold is set high so the stop fires as soon as its event is reached.
  const HookProgram stop = testing::one_op_program(c.event, HookOpKind::stop_if_below, 1e9);
  EcoContext ctx(d.bp, d.eco, d.gen, 9, 0, 0);
  ScriptedStages stages;
  Result<std::int32_t> r = d.run(stop, &ctx, stages);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // A hook stop is reported as a successful result of 1, not as an error; a completed tick returns
  // 0.
  EXPECT_EQ(r.value(), 1);
  EXPECT_EQ(ctx.phase_cursor, c.cursor);
  EXPECT_EQ(stages.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Events, LifecycleStop,
    ::testing::Values(StopCase{HookEvent::first, 0, {}},
                      StopCase{HookEvent::early, 2, {"reproduction@1"}},
                      StopCase{HookEvent::late, 4, {"reproduction@1", "survival@3"}}));

struct FailureCase {
  Act reproduction;
  Act survival;
  std::uint64_t cursor;
  std::string message;
  std::vector<std::string> calls;
};

class LifecycleFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LifecycleFailure, TheFirstFailureEndsTheTickInItsPhase) {
  const FailureCase& c = GetParam();
  Deme d;
  const HookProgram none = empty_hook_program();
  EcoContext ctx(d.bp, d.eco, d.gen, 9, 0, 0);
  ScriptedStages stages;
  stages.reproduction_act = c.reproduction;
  stages.survival_act = c.survival;
  Result<std::int32_t> r = d.run(none, &ctx, stages);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Runtime);  // the ticks mark it as a kernel failure
  EXPECT_EQ(r.error().message, c.message);
  EXPECT_EQ(ctx.phase_cursor, c.cursor);
  EXPECT_EQ(stages.calls, c.calls);
}

// The cursor stays on the failing stage's phase, 1 or 3, and no later stage runs; the egg flag and
// poisoned counts both yield the same "no longer finite" message naming the stage and tick.
INSTANTIATE_TEST_SUITE_P(
    Stages, LifecycleFailure,
    ::testing::Values(
        FailureCase{Act::Fail, Act::Nothing, 1, "reproduction refused", {"reproduction@1"}},
        FailureCase{Act::OverflowEggs, Act::Nothing, 1,
                    "population counts are no longer finite after reproduction at tick 3",
                    {"reproduction@1"}},
        FailureCase{Act::PoisonCounts, Act::Nothing, 1,
                    "population counts are no longer finite after reproduction at tick 3",
                    {"reproduction@1"}},
        FailureCase{Act::Nothing, Act::Fail, 3, "survival refused",
                    {"reproduction@1", "survival@3"}},
        FailureCase{Act::Nothing, Act::PoisonCounts, 3,
                    "population counts are no longer finite after survival at tick 3",
                    {"reproduction@1", "survival@3"}}));

}  // namespace
}  // namespace vessa
